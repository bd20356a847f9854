// The one-pass readers of band 0: the value counts of an integer raster,
// the float-grid export, and the GDAL form of an attribute table.
#include <gdal_priv.h>
#include <gdal_rat.h>
#include <cpl_minixml.h>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>
#include <cstring>
#include <functional>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string_view>
#include <type_traits>
#include <vector>

#include "host/Failure.h"
#include "host/FileReplace.h"
#include "host/Progress.h"
#include "host/System.h"
#include "host/table/DbfFile.h"
#include "host/gdal/GdalSupport.h"
#include "host/raster/RasterImpl.h"
#include "host/table/DatasetAccess.h"

namespace korvane::host {

namespace stdfs = std::filesystem;

namespace {

// Reads band 0 of a raster in strips of whole GDAL blocks, and on that single pass counts distinct
// integer values, tests for any cell with data, lists values absent from a value table, or exports
// a float grid through a file replacement. It also turns value tables into GDAL raster attribute
// tables, either as GDAL objects or streamed straight to .aux.xml text; gdalColumns picks the
// columns for both forms, so they agree. Other helpers decide whether an existing .aux.xml holds
// nothing but such a table, edit band 1's node of that XML, and write .dbf value tables, with a
// fast direct path and a driver fallback.
constexpr const char* kSource = "RasterDataset";

// The records a value table's writer gathers before it writes them.
constexpr size_t kDbfWriteBytes = size_t{4} << 20;

// Counts of distinct 64-bit keys: open addressing, linear probing, a fixed
// table four times the largest number of entries kept.
class ValueCounter {
public:
    // The capacity is the smallest power of two that is at least 16 and at least 4 times
    // maxEntries plus 4. For example, 100 entries need 404 slots, giving 512 and a mask of 511.
    // Keeping the table at most about a quarter full means a probe always reaches an empty slot.
    explicit ValueCounter(int64_t maxEntries) : max_(maxEntries) {
        size_t cap = 16;
        while (cap < static_cast<size_t>(maxEntries) * 4 + 4) cap <<= 1;
        keys_.resize(cap);
        counts_.assign(cap, 0);
        mask_ = cap - 1;
    }
    // False when one more distinct value would pass the limit.
    bool add(int64_t key, int64_t n) {
        // A slot whose count is 0 is empty, so a new key must arrive with n greater than 0, or its
        // slot would read as free.
        size_t i = hash(key) & mask_;
        while (counts_[i] != 0) {
            if (keys_[i] == key) {
                counts_[i] += n;
                return true;
            }
            i = (i + 1) & mask_;
        }
        // The limit applies only to new keys, so values already held keep accumulating after it is
        // reached.
        if (size_ >= max_) return false;
        keys_[i] = key;
        counts_[i] = n;
        ++size_;
        return true;
    }
    // Scans every slot and returns the held values in ascending order.
    std::vector<ValueCount> sorted() const {
        std::vector<ValueCount> out;
        out.reserve(static_cast<size_t>(size_));
        for (size_t i = 0; i < keys_.size(); ++i)
            if (counts_[i]) out.push_back({keys_[i], counts_[i]});
        std::sort(out.begin(), out.end(), [](const ValueCount& a, const ValueCount& b) { return a.value < b.value; });
        return out;
    }

private:
    static size_t hash(int64_t k) {
        // A multiplicative hash, with the high bits folded down so that the low bits kept by mask_
        // depend on the whole key.
        uint64_t x = static_cast<uint64_t>(k) * 0x9E3779B97F4A7C15ull;
        return static_cast<size_t>(x ^ (x >> 29));
    }
    std::vector<int64_t> keys_;
    std::vector<int64_t> counts_;
    size_t mask_ = 0;
    int64_t size_ = 0;
    int64_t max_;
};

// Reads band 0 block by block into a buffer of T (GDAL converts), calling
// visit(cells, count, firstRow, rows).
template <class T, class Visit>
void readTyped(RasterDataset::Impl& m, GDALDataType type, Visit&& visit,
               const std::function<void(int64_t, int64_t)>& progress) {
    GDALRasterBand& b = m.band0();
    // step is the number of rows in one block strip, and the buffer holds that many full rows.
    int64_t step = data::blockRows(m, b);
    std::vector<T> buf(static_cast<size_t>(step * m.width));
    for (int64_t r = 0; r < m.height; r += step) {
        // The last strip may be shorter. For example, with a height of 1000 and a step of 256,
        // strips start at 0, 256, 512 and 768, and the last one has 232 rows.
        int64_t rows = std::min(step, m.height - r);
        // The trap collects the GDAL error messages of this read so that they can go into the
        // failure text.
        gdal::ErrorTrap trap;
        if (b.RasterIO(GF_Read, 0, static_cast<int>(r), static_cast<int>(m.width), static_cast<int>(rows), buf.data(),
                       static_cast<int>(m.width), static_cast<int>(rows), type, 0, 0, nullptr) != CE_None)
            fail(err::HostGeneric, kSource, gdal::describe("Cannot read the cells of " + m.path, trap));
        // A visit that returns false stops the reading.
        if constexpr (std::is_same_v<decltype(visit(buf.data(), size_t{}, r, rows)), bool>) {
            // Returning here also skips the progress call for that strip.
            if (!visit(buf.data(), static_cast<size_t>(rows * m.width), r, rows)) return;
        } else {
            visit(buf.data(), static_cast<size_t>(rows * m.width), r, rows);
        }
        // A one-pass reader needs no block twice: dropping the strip's
        // blocks from GDAL's cache keeps the memory of a pass independent of
        // the raster's size. Blocks of a raster open for writing may be
        // waiting to be written, so they stay.
        if (m.handle().GetAccess() == GA_ReadOnly) b.FlushCache(false);
        // Reports the rows read so far out of the total.
        if (progress) progress(r + rows, m.height);
    }
}

std::string tooMany(const RasterDataset& r, int64_t maxEntries) {
    return fmt::format("no value table: more than {} distinct values", maxEntries);
}

}  // namespace

// Counts each distinct cell value of an integer raster, leaving out the no-data value. Once a new
// value would pass maxEntries, the count stops and fails.
std::vector<ValueCount> countValues(const RasterDataset& raster, int64_t maxEntries,
                                    const std::function<void(int64_t, int64_t)>& progress) {
    RasterDataset::Impl& m = RasterAccess::impl(raster);
    if (!raster.isIntegerGrid())
        fail(err::HostInvalidArg, kSource, "The raster " + m.path + " is not a single-band integer raster.");
    ValueCounter counter(maxEntries);
    bool over = false;
    std::optional<int64_t> nd;
    // No-data is excluded only when it is integral and within int64 range, since 9.2e18 lies just
    // below 2^63. A no-data of -9999.0 gives -9999, while 0.5 gives none, so then no cell is
    // skipped.
    if (m.noData && std::floor(*m.noData) == *m.noData && std::fabs(*m.noData) < 9.2e18)
        nd = static_cast<int64_t>(*m.noData);
    // Equal neighbouring cells are added as one run. For example, the cells 5,5,5,7 make add(5,3)
    // and then add(7,1).
    auto countRun = [&](auto* cells, size_t n) {
        size_t i = 0;
        while (i < n && !over) {
            auto v = cells[i];
            size_t j = i + 1;
            while (j < n && cells[j] == v) ++j;
            int64_t key = static_cast<int64_t>(v);
            // A false from add means a new value passed the limit, which ends the loop over this
            // strip.
            if (!(nd && key == *nd) && !counter.add(key, static_cast<int64_t>(j - i))) over = true;
            i = j;
        }
    };
    // Fails after the strip in which the limit was passed, before any later strip is read.
    auto stopWhenOver = [&] {
        if (over) fail(err::HostInvalidArg, kSource, tooMany(raster, maxEntries));
    };
    // UInt32 cells are read as uint32_t, so values above INT32_MAX keep their true value as int64
    // keys.
    if (m.pixelType == PixelType::UInt32) {
        readTyped<uint32_t>(m, GDT_UInt32, [&](uint32_t* c, size_t n, int64_t, int64_t) { countRun(c, n); stopWhenOver(); },
                            progress);
    } else {
        readTyped<int32_t>(m, GDT_Int32, [&](int32_t* c, size_t n, int64_t, int64_t) { countRun(c, n); stopWhenOver(); },
                           progress);
    }
    return counter.sorted();
}

// Reads cells as doubles; a NaN cell or a cell equal to no-data does not count as having a value.
bool hasCellWithValue(const RasterDataset& raster) {
    RasterDataset::Impl& m = RasterAccess::impl(raster);
    // Read until the first cell with a value: a grid with data near its top
    // costs one block.
    bool found = false;
    readTyped<double>(m, GDT_Float64, [&](const double* cells, size_t n, int64_t, int64_t) {
        for (size_t i = 0; i < n && !found; ++i)
            found = !std::isnan(cells[i]) && !(m.noData && cells[i] == *m.noData);
        // Returning false once a cell is found stops readTyped.
        return !found;
    }, {});
    return found;
}

// Values in the Value field are rounded to integers. A table without a Value field lists nothing,
// so every value the raster holds is returned as missing.
std::vector<int64_t> valuesMissingFromTable(const RasterDataset& raster, Table& table,
                                            const std::function<void(int64_t, int64_t)>& progress) {
    std::vector<int64_t> listed;
    const int32_t valueField = table.findField("Value");
    if (valueField >= 0) {
        Cursor rows = table.search(nullptr, true);
        while (RowPtr r = rows.next()) {
            const Value& v = r->value(valueField);
            if (isNumber(v)) listed.push_back(std::llround(toDouble(v)));
        }
    }
    std::sort(listed.begin(), listed.end());
    std::vector<int64_t> missing;
    // A table may list more values than one Korvane builds.
    const int64_t most = std::max<int64_t>(kMaxValueTableEntries, static_cast<int64_t>(listed.size()));
    for (const ValueCount& vc : countValues(raster, most, progress))
        if (!std::binary_search(listed.begin(), listed.end(), vc.value)) missing.push_back(vc.value);
    return missing;
}

// ---------------------------------------------------------------- export

namespace {

// fmt's default form is the shortest text that reads back to the same double.
std::string number(double v) { return fmt::format("{}", v); }

}  // namespace

// The header's NODATA_value of -9999 is the same value the writers put into no-data cells.
std::string data::floatGridHeader(int64_t columns, int64_t rows, double xmin, double ymin, double cellSize) {
    return fmt::format(
        "ncols         {}\nnrows         {}\nxllcorner     {}\nyllcorner     {}\ncellsize      {}\n"
        "NODATA_value  -9999\nbyteorder     LSBFIRST\n",
        columns, rows, number(xmin), number(ymin), number(cellSize));
}

void exportFloatGrid(const RasterDataset& raster, const std::string& base,
                     const std::function<void(int64_t, int64_t)>& progress) {
    RasterDataset::Impl& m = RasterAccess::impl(raster);
    double cs = m.cellX;
    // A float grid carries one cellsize, so the cells must be square within a relative tolerance
    // of 1e-9.
    if (std::fabs(m.cellX - m.cellY) > 1e-9 * std::max(m.cellX, m.cellY))
        fail(err::HostInvalidArg, kSource,
             fmt::format("The cells of {} are not square ({} by {}); a float grid holds one cell size.", m.path,
                         m.cellX, m.cellY));
    std::string flt = base + ".flt", hdr = base + ".hdr";
    const std::string header = data::floatGridHeader(m.width, m.height, m.extent.xmin, m.extent.ymin, cs);

    // A bare file name has an empty parent path, which means the current folder.
    std::string folder = stdfs::path(flt).parent_path().empty() ? "." : stdfs::path(flt).parent_path().string();
    if (!fs::FolderExists(folder)) fail(err::PathNotFound, kSource, "The folder does not exist: " + folder);
    if (fs::IsReadOnly(folder)) failWrite(flt, err::HostAccessDenied, kSource, "Cannot write " + flt + ": the folder is read-only.");
    // The cells go to temporary(0) and the header to temporary(1); commit is reached only after
    // both have been written.
    FileReplacement files({flt, hdr}, NamedBy::User);
    const std::string tmp = files.temporary(0).string();
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);   // new: never through a link
    if (fd < 0) failWrite(flt, err::PathNotFound, kSource, "Cannot write " + flt + ": " + std::strerror(errno));
    std::vector<float> fbuf;
    auto write = [&](const float* p, size_t n) {
        writeAllTo(fd, std::string_view(reinterpret_cast<const char*>(p), n * sizeof(float)), tmp);
    };
    static_assert(sizeof(float) == 4);
    try {
        // UInt32 rasters take the double path below, along with the float rasters.
        bool integer = isIntegerPixelType(m.pixelType) && m.pixelType != PixelType::UInt32;
        if (integer) {
            std::optional<int32_t> nd;
            // no-data is matched only when it is integral and fits in int32; otherwise no cell is
            // treated as no-data on this path.
            if (m.noData && std::floor(*m.noData) == *m.noData && *m.noData >= INT32_MIN && *m.noData <= INT32_MAX)
                nd = static_cast<int32_t>(*m.noData);
            readTyped<int32_t>(
                m, GDT_Int32,
                [&](int32_t* c, size_t n, int64_t, int64_t) {
                    fbuf.resize(n);
                    if (nd) {
                        int32_t d = *nd;
                        for (size_t i = 0; i < n; ++i) fbuf[i] = c[i] == d ? -9999.0f : static_cast<float>(c[i]);
                    } else {
                        for (size_t i = 0; i < n; ++i) fbuf[i] = static_cast<float>(c[i]);
                    }
                    write(fbuf.data(), n);
                },
                progress);
        } else {
            // On the double path, both NaN cells and cells equal to no-data become -9999.
            std::optional<double> nd = m.noData;
            readTyped<double>(
                m, GDT_Float64,
                [&](double* c, size_t n, int64_t, int64_t) {
                    fbuf.resize(n);
                    for (size_t i = 0; i < n; ++i) {
                        double v = c[i];
                        fbuf[i] = (std::isnan(v) || (nd && v == *nd)) ? -9999.0f : static_cast<float>(v);
                    }
                    write(fbuf.data(), n);
                },
                progress);
        }
    } catch (...) {
        ::close(fd);
        throw;
    }
    // An error from close is reported as a failed write of the .flt.
    if (::close(fd) != 0) failWrite(flt, err::PathNotFound, kSource, "Cannot write " + flt + ": " + std::strerror(errno));
    data::writeNewFile(files.temporary(1).string(), header);
    files.commit();
}

// ---------------------------------------------------------------- GDAL tables

namespace {

// How the fields of a table become the columns of a GDAL table: the fields
// kept, with their GDAL type and usage.
struct GdalColumn {
    // The index of the column's field in the table's field list.
    size_t field;
    GDALRATFieldType type;
    GDALRATFieldUsage usage;
};

// A table that carries a renderer's colours (writeRendererColours: Red,
// Green and Blue) gives other software what it needs to label and draw each
// value: Value, Count, the class field the colours go by (classField, when
// known) and the colours. A patch theme's table runs to a row a patch; its
// other fields stay in the value table itself.
std::vector<GdalColumn> gdalColumns(const std::vector<FieldDef>& fields, const std::string& classField) {
    // OID and geometry fields are skipped. String and Date fields become strings, Single and
    // Double become reals, and every other field becomes an integer. Usage follows the name:
    // Value, Count, integer Red, Green or Blue, and strings as names.
    std::vector<GdalColumn> cols;
    int colours = 0;
    for (size_t i = 0; i < fields.size(); ++i) {
        const FieldDef& f = fields[i];
        if (f.type == FieldOID || f.type == FieldGeometry) continue;
        GDALRATFieldType type = f.type == FieldString || f.type == FieldDate ? GFT_String
                                : f.type == FieldSingle || f.type == FieldDouble ? GFT_Real
                                                                                 : GFT_Integer;
        const bool colour = type == GFT_Integer;
        GDALRATFieldUsage usage = sameFieldName(f.name, "Value")             ? GFU_MinMax
                                  : sameFieldName(f.name, "Count")           ? GFU_PixelCount
                                  : colour && sameFieldName(f.name, "Red")   ? GFU_Red
                                  : colour && sameFieldName(f.name, "Green") ? GFU_Green
                                  : colour && sameFieldName(f.name, "Blue")  ? GFU_Blue
                                  : type == GFT_String                       ? GFU_Name
                                                                             : GFU_Generic;
        if (usage == GFU_Red || usage == GFU_Green || usage == GFU_Blue) ++colours;
        cols.push_back({i, type, usage});
    }
    // Once all three colour columns are present, only Value, Count, the colours and the class
    // field are kept. For example, with fields OID, Value, Count, Class, Red, Green, Blue and Area
    // and a classField of Class, Area is dropped.
    if (colours == 3)
        std::erase_if(cols, [&](const GdalColumn& c) {
            return c.usage != GFU_MinMax && c.usage != GFU_PixelCount && c.usage != GFU_Red &&
                   c.usage != GFU_Green && c.usage != GFU_Blue &&
                   (classField.empty() || !sameFieldName(fields[c.field].name, classField));
        });
    return cols;
}

// A null becomes 0, and a number is rounded to the nearest integer.
int gdalInteger(const Value& v) { return isNull(v) ? 0 : static_cast<int>(std::llround(toDouble(v))); }
double gdalReal(const Value& v) { return isNull(v) ? 0.0 : toDouble(v); }

// A number of a table held in memory as the table gives it back once its
// .dbf holds it: with the column's decimals.
double asStored(const FieldDef& f, double v) {
    // Only finite Single or Double values with a precision are changed: they are written with
    // f.scale decimals and read back. An n of 0 means no text was produced, and v is kept.
    if ((f.type != FieldDouble && f.type != FieldSingle) || f.precision <= 0 || !std::isfinite(v)) return v;
    char text[512];
    size_t n = data::formatFixed(v, f.scale, text, sizeof text - 1);
    if (n == 0) return v;
    text[n] = '\0';
    return std::strtod(text, nullptr);
}

// rowAt(r) returns a row indexed like fields, or nullptr after the last row, and r counts up from
// 0.
template <class RowAt>
GDALDefaultRasterAttributeTable makeGdalTable(const std::vector<FieldDef>& fields, const std::string& classField,
                                              RowAt&& rowAt) {
    GDALDefaultRasterAttributeTable rat;
    std::vector<GdalColumn> cols = gdalColumns(fields, classField);
    for (const GdalColumn& c : cols) rat.CreateColumn(fields[c.field].name.c_str(), c.type, c.usage);
    int r = 0;
    while (const std::vector<Value>* row = rowAt(r)) {
        for (size_t k = 0; k < cols.size(); ++k) {
            const Value& v = (*row)[cols[k].field];
            int col = static_cast<int>(k);
            switch (cols[k].type) {
                case GFT_Integer: rat.SetValue(r, col, gdalInteger(v)); break;
                case GFT_Real: rat.SetValue(r, col, gdalReal(v)); break;
                default: rat.SetValue(r, col, toText(v).c_str());
            }
        }
        ++r;
    }
    rat.SetTableType(GRTT_THEMATIC);
    return rat;
}

}  // namespace

// The lambda ignores its index and relies on being called once per row, in order. The pointer it
// returns refers to values, which is refilled on every call.
GDALDefaultRasterAttributeTable data::toGdalTable(Table& t, const std::string& classField) {
    const std::vector<FieldDef>& fields = t.fields().all();
    Cursor c = t.search(nullptr, true);
    std::vector<Value> values;
    return makeGdalTable(fields, classField, [&](int) -> const std::vector<Value>* {
        RowPtr row = c.next();
        if (!row) return nullptr;
        values.clear();
        for (size_t i = 0; i < fields.size(); ++i) values.push_back(row->value(static_cast<int32_t>(i)));
        return &values;
    });
}

// Numbers go through asStored, so this table matches what the .dbf gives back once it is written.
GDALDefaultRasterAttributeTable data::toGdalTable(const RasterTableRows& table) {
    std::vector<Value> values, made;
    return makeGdalTable(table.fields, table.classField, [&](int r) -> const std::vector<Value>* {
        if (static_cast<size_t>(r) >= table.rowCount()) return nullptr;
        values = table.row(static_cast<size_t>(r), made);
        for (size_t k = 0; k < values.size() && k < table.fields.size(); ++k)
            if (!isNull(values[k]) && isNumber(values[k])) values[k] = Value(asStored(table.fields[k], toDouble(values[k])));
        return &values;
    });
}

namespace {

// Writes the new auxiliary XML file at auxPath with the rows that rowAt(r)
// gives (nullptr after the last) as band 1's attribute table: a line a
// field definition and a line a row, as GDAL reads it back.
template <class RowAt>
void writeGdalTableXmlRows(const std::string& auxPath, const std::vector<FieldDef>& fields,
                           const std::string& classField, RowAt&& rowAt, size_t rowCount = 0) {
    // O_EXCL: the .aux.xml must be a new file.
    int fd = ::open(auxPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) failWrite(auxPath, err::PathNotFound, kSource, "Cannot write " + auxPath + ": " + std::strerror(errno));
    std::string out;
    // Writes only once the buffer holds at least 1 MiB, or at the end.
    auto drain = [&](bool last) {
        if (out.size() < (size_t{1} << 20) && !last) return;
        writeAllTo(fd, out, auxPath);
        out.clear();
    };
    auto escaped = [&](const std::string& text) {
        // Quotes are left as they are, since the text goes into element content and not into
        // attributes.
        char* e = CPLEscapeString(text.c_str(), -1, CPLES_XML_BUT_QUOTES);
        out += e ? e : "";
        CPLFree(e);
    };
    try {
        std::vector<GdalColumn> cols = gdalColumns(fields, classField);
        out += "<PAMDataset>\n<PAMRasterBand band=\"1\">\n<GDALRasterAttributeTable tableType=\"thematic\">\n";
        for (size_t k = 0; k < cols.size(); ++k) {
            out += fmt::format("<FieldDefn index=\"{}\"><Name>", k);
            escaped(fields[cols[k].field].name);
            // Type and usage are written as the numbers of GDAL's enums.
            out += fmt::format("</Name><Type>{}</Type><Usage>{}</Usage></FieldDefn>\n", static_cast<int>(cols[k].type),
                               static_cast<int>(cols[k].usage));
        }
        char number[64];
        for (size_t r = 0;; ++r) {
            const std::vector<Value>* row = rowAt(r);
            if (!row) break;
            fmt::format_to(std::back_inserter(out), "<Row index=\"{}\">", r);
            for (const GdalColumn& c : cols) {
                const Value& v = (*row)[c.field];
                out += "<F>";
                switch (c.type) {
                    case GFT_Integer: fmt::format_to(std::back_inserter(out), "{}", gdalInteger(v)); break;
                    case GFT_Real:
                        // %.16g keeps enough digits for the stored value to read back unchanged.
                        std::snprintf(number, sizeof number, "%.16g", asStored(fields[c.field], gdalReal(v)));
                        out += number;
                        break;
                    default: escaped(toText(v));
                }
                out += "</F>";
            }
            out += "</Row>\n";
            // Progress is reported only when the buffer is about to be written and the row count
            // is known.
            if (out.size() >= (size_t{1} << 20) && rowCount)
                reportProgress(static_cast<double>(r + 1) / static_cast<double>(rowCount));
            drain(false);
        }
        out += "</GDALRasterAttributeTable>\n</PAMRasterBand>\n</PAMDataset>\n";
        drain(true);
        if (rowCount) reportProgress(1.0);
    } catch (...) {
        ::close(fd);
        std::error_code ec;
        stdfs::remove(auxPath, ec);
        throw;
    }
    if (::close(fd) != 0) {
        std::error_code ec;
        stdfs::remove(auxPath, ec);
        failWrite(auxPath, err::PathNotFound, kSource, "Cannot write " + auxPath + ": " + std::strerror(errno));
    }
}

}  // namespace

void data::writeGdalTableXml(const std::string& auxPath, const RasterTableRows& table) {
    std::vector<Value> made;
    // The row count is passed along so that progress can be reported.
    writeGdalTableXmlRows(auxPath, table.fields, table.classField, [&](size_t r) -> const std::vector<Value>* {
        return r < table.rowCount() ? &table.row(r, made) : nullptr;
    }, table.rowCount());
}

void data::writeGdalTableXml(const std::string& auxPath, Table& table, const std::string& classField) {
    const std::vector<FieldDef>& fields = table.fields().all();
    Cursor c = table.search(nullptr, true);
    std::vector<Value> values;
    // A cursor gives no row count, so this form reports no progress.
    writeGdalTableXmlRows(auxPath, fields, classField, [&](size_t) -> const std::vector<Value>* {
        RowPtr row = c.next();
        if (!row) return nullptr;
        values.clear();
        for (size_t i = 0; i < fields.size(); ++i) values.push_back(row->value(static_cast<int32_t>(i)));
        return &values;
    });
}

// Returns OnlyTable only when the file is a single PAMDataset holding a single PAMRasterBand for
// band 1, whose only child is one attribute table. It returns None when the file is absent, and
// More on any error or on anything else in the file.
data::AuxContents data::auxContents(const std::string& auxPath) {
    std::error_code ec;
    if (!stdfs::exists(auxPath, ec)) return ec ? AuxContents::More : AuxContents::None;
    std::ifstream in(auxPath, std::ios::binary);
    if (!in) return AuxContents::More;
    // The file is read in chunks: the text before the table and after it is
    // kept (a little, or the file holds more than a table), the table only
    // searched for its end. Text cannot hold '<' unescaped, so the names
    // are found only as elements, short of comments and CDATA ("<!"),
    // which leave the file to GDAL.
    static const std::string open = "<GDALRasterAttributeTable", close = "</GDALRasterAttributeTable>";
    // The text kept before and after the table is limited to 64 KiB each.
    constexpr size_t kOutside = size_t{1} << 16;
    enum { Before, Inside, After } state = Before;
    std::string before, inside, after;
    std::vector<char> chunk(size_t{1} << 20);
    while (in) {
        in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
        const std::string_view text(chunk.data(), static_cast<size_t>(in.gcount()));
        if (state == Before) {
            // The search starts open.size() characters back, so an opening tag split across two
            // chunks is still found.
            const size_t from = before.size() > open.size() ? before.size() - open.size() : 0;
            before.append(text);
            const size_t at = before.find(open, from);
            if (at == std::string::npos) {
                if (before.size() > kOutside) return AuxContents::More;
                continue;
            }
            inside.assign(before, at + open.size());
            before.resize(at);
            state = Inside;
        } else if (state == Inside) {
            inside.append(text);
        } else {
            after.append(text);
        }
        if (state == Inside) {
            const size_t end = inside.find(close);
            const std::string_view table(inside.data(), end == std::string::npos ? inside.size() : end);
            // A comment or CDATA section, or a second opening tag, inside the table leaves the
            // file to GDAL.
            if (table.find("<!") != std::string_view::npos || table.find(open) != std::string_view::npos)
                return AuxContents::More;
            if (end == std::string::npos) {
                // Only the tail that may begin the closing tag is kept.
                inside.erase(0, inside.size() > close.size() ? inside.size() - close.size() : 0);
                continue;
            }
            after.assign(inside, end + close.size());
            inside.clear();
            state = After;
        }
        if (after.size() > kOutside) return AuxContents::More;
    }
    if (in.bad()) return AuxContents::More;
    if (state != After) return AuxContents::More;
    if (before.find("<!") != std::string::npos || after.find("<!") != std::string::npos ||
        after.find(open) != std::string::npos)
        return AuxContents::More;
    // The rest, with a mark where the table stood: a dataset node holding
    // band 1's node, which holds nothing but the mark.
    const std::string rest = before + "<KorvaneTableMark/>" + after;
    gdal::ErrorTrap trap;  // a file GDAL would not read either is left to it
    std::unique_ptr<CPLXMLNode, decltype(&CPLDestroyXMLNode)> root(CPLParseXMLString(rest.c_str()),
                                                                     &CPLDestroyXMLNode);
    if (!root || trap.any()) return AuxContents::More;
    auto elementsOf = [](const CPLXMLNode* parent, std::vector<const CPLXMLNode*>& out) {
        for (const CPLXMLNode* n = parent->psChild; n; n = n->psNext) {
            if (n->eType == CXT_Attribute) continue;
            // Any text or comment child makes the file hold more than the table.
            if (n->eType != CXT_Element) return false;  // text or a comment
            out.push_back(n);
        }
        return true;
    };
    const CPLXMLNode* dataset = nullptr;
    // The only top-level nodes allowed are an ?xml declaration and exactly one PAMDataset.
    for (const CPLXMLNode* n = root.get(); n; n = n->psNext) {
        if (n->eType == CXT_Element && std::strcmp(n->pszValue, "?xml") == 0) continue;
        if (dataset || n->eType != CXT_Element || std::strcmp(n->pszValue, "PAMDataset") != 0) return AuxContents::More;
        dataset = n;
    }
    std::vector<const CPLXMLNode*> bands, marks;
    if (!dataset || !elementsOf(dataset, bands) || bands.size() != 1) return AuxContents::More;
    const CPLXMLNode* band = bands[0];
    if (std::strcmp(band->pszValue, "PAMRasterBand") != 0 || std::strcmp(CPLGetXMLValue(band, "band", ""), "1") != 0)
        return AuxContents::More;
    if (!elementsOf(band, marks) || marks.size() != 1 || std::strcmp(marks[0]->pszValue, "KorvaneTableMark") != 0)
        return AuxContents::More;
    return AuxContents::OnlyTable;
}

// Parses the existing file when it is a regular file, and starts a fresh PAMDataset when the parse
// fails or the root is not a PAMDataset. The last PAMRasterBand for band 1, where a missing band
// attribute counts as 1, is handed to edit, and a band node is created when none exists. The
// result is returned as text; nothing is written to disk.
std::string data::auxXmlWithBand1(const std::string& auxPath, const std::function<void(CPLXMLNode* band)>& edit) {
    std::error_code ec;
    CPLXMLNode* root = stdfs::is_regular_file(auxPath, ec) ? CPLParseXMLFile(auxPath.c_str()) : nullptr;
    if (root && (root->eType != CXT_Element || std::strcmp(root->pszValue, "PAMDataset") != 0)) {
        CPLDestroyXMLNode(root);
        root = nullptr;
    }
    if (!root) root = CPLCreateXMLNode(nullptr, CXT_Element, "PAMDataset");
    CPLXMLNode* band = nullptr;
    for (CPLXMLNode* n = root->psChild; n; n = n->psNext)
        if (n->eType == CXT_Element && std::strcmp(n->pszValue, "PAMRasterBand") == 0 &&
            std::strcmp(CPLGetXMLValue(n, "band", "1"), "1") == 0)
            band = n;
    if (!band) {
        band = CPLCreateXMLNode(root, CXT_Element, "PAMRasterBand");
        CPLAddXMLAttributeAndValue(band, "band", "1");
    }
    try {
        edit(band);
    } catch (...) {
        CPLDestroyXMLNode(root);
        throw;
    }
    char* text = CPLSerializeXMLTree(root);
    std::string out = text ? text : "";
    CPLFree(text);
    CPLDestroyXMLNode(root);
    return out;
}

// Writes the header through the driver, then appends records directly; if direct writing is not
// possible or fails, it rebuilds the file through the driver.
void data::writeDbfRows(const std::string& dbfPath, const RasterTableRows& table) {
    TablePtr out = createDbf(dbfPath, table.fields);
    try {
        // The driver writes the header; the records are gathered and written
        // together after it lets go of the file.
        out->flush();
        std::unique_ptr<DbfRecordWriter> direct = directRecordWriter(*out, dbfPath);
        const Fields& fields = out->fields();
        std::vector<int32_t> idx;
        for (const FieldDef& f : table.fields) idx.push_back(fields.find(f.name));
        // The columns in file order: the table's own fields after its object id.
        std::vector<Value> made;
        bool inOrder = direct != nullptr;
        // The table's fields must be the file's last columns, in the same order. For example, a
        // file with 4 columns, an object id followed by 3 fields, needs idx to be 1, 2, 3.
        for (size_t k = 0; k < idx.size() && inOrder; ++k) inOrder = idx[k] == fields.count() - static_cast<int32_t>(idx.size()) + static_cast<int32_t>(k);
        if (inOrder) {
            out->close();
            // Written a few megabytes at a time, so that the records of a big
            // table are never all held at once.
            for (size_t r = 0; r < table.rowCount(); ++r) {
                const std::vector<Value>& row = table.row(r, made);
                // A false from append means a value the direct writer cannot reproduce, which
                // switches to the driver.
                if (!direct->append(row.data(), row.size())) {
                    inOrder = false;
                    break;
                }
                if (direct->appendedBytes() >= kDbfWriteBytes) {
                    direct->flushAppended();
                    reportProgress(static_cast<double>(r + 1) / static_cast<double>(table.rowCount()));
                }
            }
        }
        if (inOrder) {
            direct->flushAppended();
            reportProgress(1.0);
            direct.reset();
            forgetDataset(dbfPath);
            return;
        }
        // A value the direct writer does not reproduce: the driver writes them all.
        direct.reset();
        out->close();
        // The file is removed and created again, so the driver writes every record from an empty
        // table.
        removeDbf(dbfPath);
        out = createDbf(dbfPath, table.fields);
        InsertCursor ins = out->insert(true);
        RowPtr buf = ins.createRowBuffer();
        for (size_t r = 0; r < table.rowCount(); ++r) {
            const std::vector<Value>& row = table.row(r, made);
            for (size_t k = 0; k < row.size(); ++k) buf->setValue(idx[k], row[k]);
            ins.insertRow(*buf);
            // Progress is reported every 4096 rows.
            if ((r + 1) % 4096 == 0) reportProgress(static_cast<double>(r + 1) / static_cast<double>(table.rowCount()));
        }
        ins.flush();
        out->flush();
        out->close();
        reportProgress(1.0);
        forgetDataset(dbfPath);
    } catch (...) {
        out->close();
        removeDbf(dbfPath);
        throw;
    }
}

// Only the first child with the same name is replaced, and the parent takes ownership of child.
void data::replaceXmlChild(CPLXMLNode* parent, CPLXMLNode* child) {
    if (CPLXMLNode* old = CPLGetXMLNode(parent, child->pszValue)) {
        CPLRemoveXMLChild(parent, old);
        CPLDestroyXMLNode(old);
    }
    CPLAddXMLChild(parent, child);
}

// Writes a palette to band 1 of the .aux.xml. c1 to c3 come from each colour, or from a default
// Colour when an entry is absent. c4 is 255 for a present entry and 0 for an absent one.
void RasterDataset::writeColourTable(const std::vector<std::optional<Colour>>& entries) {
    const std::string aux = impl_->dataPath + ".aux.xml";
    replaceFileContents(aux, data::auxXmlWithBand1(aux, [&](CPLXMLNode* band) {
        data::replaceXmlChild(band, CPLCreateXMLElementAndValue(nullptr, "ColorInterp", "Palette"));
        CPLXMLNode* ct = CPLCreateXMLNode(nullptr, CXT_Element, "ColorTable");
        for (const std::optional<Colour>& c : entries) {
            CPLXMLNode* e = CPLCreateXMLNode(ct, CXT_Element, "Entry");
            Colour rgb = c.value_or(Colour{});
            for (size_t k = 0; k < rgb.size(); ++k)
                CPLAddXMLAttributeAndValue(e, fmt::format("c{}", k + 1).c_str(), std::to_string(rgb[k]).c_str());
            CPLAddXMLAttributeAndValue(e, "c4", c ? "255" : "0");
        }
        data::replaceXmlChild(band, ct);
    }));
    impl_->closeHandle();
}

// The serialized table node replaces any attribute table already in band 1.
std::string data::gdalTableXml(Table& t, const std::string& auxPath, const std::string& classField) {
    GDALDefaultRasterAttributeTable rat = toGdalTable(t, classField);
    CPLXMLNode* ratNode = rat.Serialize();
    if (!ratNode) fail(err::HostGeneric, kSource, "Cannot describe the attribute table of " + t.path());
    return auxXmlWithBand1(auxPath, [&](CPLXMLNode* band) { replaceXmlChild(band, ratNode); });
}

// OID and geometry fields are dropped, and values are copied by field name. Only a Failure removes
// the partly written .dbf.
void data::copyTableTo(Table& t, const std::string& dbfPath) {
    std::vector<FieldDef> defs;
    for (const FieldDef& f : t.fields().all())
        if (f.type != FieldOID && f.type != FieldGeometry) defs.push_back(f);
    TablePtr out = createDbf(dbfPath, defs);
    try {
        InsertCursor ins = out->insert(true);
        RowPtr buf = ins.createRowBuffer();
        Cursor c = t.search(nullptr, true);
        while (RowPtr r = c.next()) {
            for (const FieldDef& f : defs) buf->setValue(f.name, r->value(f.name));
            ins.insertRow(*buf);
        }
        ins.flush();
        out->flush();
        out->close();
    } catch (const Failure&) {
        out->close();
        removeDbf(dbfPath);
        throw;
    }
}

}  // namespace korvane::host
