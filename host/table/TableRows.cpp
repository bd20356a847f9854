// The rows of a table: counting, reading, checking and writing them (straight
// into the .dbf, through the appender or through the driver), and Row.
#include "host/table/Table.h"

#include <fmt/format.h>

#include <algorithm>
#include <cfloat>
#include <charconv>
#include <climits>
#include <cmath>
#include <fstream>

#include "host/Failure.h"
#include "host/gdal/GdalSupport.h"
#include "host/table/TableImpl.h"

namespace korvane::host {

namespace {

constexpr const char* kSource = "Table";

}  // namespace

// Counts through the driver with forced counting, so the result is exact even when no quick count
// is available; liveRowCount subtracts the deleted records from it.
int64_t Table::Impl::recordCount(const char* source) {
    gdal::ErrorTrap trap;
    return lyr(source).GetFeatureCount(TRUE);
}

// Must leave the driver's copy of the record current before it marks it. Gathered direct records
// are flushed first, and a record written straight into the file is re-read by dropping and
// reopening the dataset.
void Table::Impl::deleteRecord(int64_t oid, const char* source) {
    prepareWrite(source);
    readyForDriverWrite(source);
    // The driver marks the record in its copy of it, which must be current.
    flushRecords();
    if (isDirty(oid)) {
        releaseDataset();
        lyr(source);
    }
    gdal::ErrorTrap trap;
    // Set before the delete, so that even a failed delete makes the next writeDirect sync the
    // driver before touching the file.
    driverWrote = true;
    if (layer->DeleteFeature(oid) != OGRERR_NONE)
        fail(err::HostGeneric, source, gdal::describe(fmt::format("Cannot delete row {} of {}", oid, name), trap));
    deletedThisSession = true;
    // The list of deleted ids grows on demand: deleting row 10 when it holds 4 entries resizes it
    // to 11. writeDirect then refuses that row.
    if (oid >= 0) {
        if (static_cast<size_t>(oid) >= deletedIds.size()) deletedIds.resize(static_cast<size_t>(oid) + 1);
        deletedIds[static_cast<size_t>(oid)] = true;
    }
    // An unknown count is left unknown, so liveRowCount will recount it from the file.
    if (deletedKnown) ++deleted;
}

namespace {

// Records of a dBASE file that carry the deletion mark.
int64_t deletedRecords(const std::string& dbf) {
    std::ifstream in(dbf, std::ios::binary);
    unsigned char h[32];
    // A file shorter than its 32-byte header counts as having no deleted records.
    if (!in.read(reinterpret_cast<char*>(h), 32)) return 0;
    // dBASE header fields, little-endian: the record count in bytes 4–7, the header length in 8–9
    // and the record length in 10–11.
    uint32_t records = h[4] | (h[5] << 8) | (h[6] << 16) | (static_cast<uint32_t>(h[7]) << 24);
    uint32_t headerLen = h[8] | (h[9] << 8);
    uint32_t recordLen = h[10] | (h[11] << 8);
    if (recordLen == 0) return 0;
    in.seekg(headerLen);
    // Reads up to 4096 records at a time: records of 100 bytes give a 409,600-byte block.
    std::vector<char> block(static_cast<size_t>(recordLen) * 4096);
    int64_t marked = 0;
    uint32_t left = records;
    while (left > 0) {
        uint32_t n = std::min<uint32_t>(left, 4096);
        // A short read stops the scan and returns what has been counted so far.
        if (!in.read(block.data(), static_cast<std::streamsize>(n) * recordLen)) break;
        // The first byte of each record is its deletion flag.
        for (uint32_t i = 0; i < n; ++i) marked += block[static_cast<size_t>(i) * recordLen] == '*';
        left -= n;
    }
    return marked;
}

}  // namespace

// The deleted count is found once and then kept up to date by deleteRecord and rewriteFields. The
// first count flushes direct writes and syncs the driver, so the scanned file holds every change.
int64_t Table::Impl::liveRowCount(const char* source) {
    int64_t records = recordCount(source);
    if (!deletedKnown) {
        flushRecords();
        gdal::ErrorTrap trap;
        if (update) layer->SyncToDisk();
        deleted = deletedRecords(workingBase() + ".dbf");
        deletedKnown = true;
    }
    return records - deleted;
}

// With only set, just those field indices are read and the others keep what the row held; the
// indexes below offset are never read from the feature. Index 0 always gets the record's id.
void Table::Impl::readValues(OGRFeature& f, Row& row, const std::vector<int32_t>* only) const {
    size_t n = static_cast<size_t>(fields.count());
    if (row.values_.size() != n) row.values_.resize(n);
    row.set_.clear();
    row.oid_ = f.GetFID();
    row.values_[0] = static_cast<int32_t>(row.oid_);
    auto one = [&](int32_t i) {
        if (i < offset) return;
        int ogr = i - offset;
        Value& v = row.values_[static_cast<size_t>(i)];
        if (!f.IsFieldSetAndNotNull(ogr)) {
            v = std::monostate{};
            return;
        }
        switch (fields.all()[static_cast<size_t>(i)].type) {
            case FieldSmallInteger:
            case FieldInteger: {
                GIntBig x = f.GetFieldAsInteger64(ogr);
                // Integers outside the int32 range are kept as doubles rather than truncated.
                if (x >= INT32_MIN && x <= INT32_MAX)
                    v = static_cast<int32_t>(x);
                else
                    v = static_cast<double>(x);
                break;
            }
            case FieldSingle: v = static_cast<float>(f.GetFieldAsDouble(ogr)); break;
            case FieldDouble: v = f.GetFieldAsDouble(ogr); break;
            case FieldDate: {
                // Only the date part is kept; the time parts are read and discarded.
                int y = 0, m = 0, d = 0, h, mi, tz;
                float s;
                f.GetFieldAsDateTime(ogr, &y, &m, &d, &h, &mi, &s, &tz);
                v = Date{y, m, d};
                break;
            }
            default: {
                const char* s = f.GetFieldAsString(ogr);
                // Reuses the string the slot already holds, so reading row after row into one Row
                // avoids new allocations.
                if (auto* str = std::get_if<std::string>(&v))
                    str->assign(s);
                else
                    v = std::string(s);
            }
        }
    };
    if (only) {
        for (int32_t i : *only) one(i);
    } else {
        for (int32_t i = offset; i < static_cast<int32_t>(n); ++i) one(i);
    }
}

void Table::Impl::readShape(OGRFeature& f, Row& row) const {
    // The shape read here counts as unchanged, which lets writeDirect still write the row straight
    // into the file.
    row.shapeSet_ = false;
    if (!featureClass) return;
    OGRGeometry* g = f.GetGeometryRef();
    if (!g || g->IsEmpty()) {
        row.shape_.clear();
        return;
    }
    auto& buf = row.shape_.wkbBuffer();
    buf.resize(g->WkbSize());
    // Stored as little-endian ISO WKB; fill reads the same variant back.
    g->exportToWkb(wkbNDR, buf.data(), wkbVariantIso);
    row.shape_.wkbChanged();
}

namespace {

// Characters the value takes in its dBASE column.
size_t storedWidth(const FieldDef& fd, const Value& v) {
    char text[1024];
    // An integer's width is its digit count with the sign: -123 takes 4.
    if (auto p = std::get_if<int32_t>(&v)) return static_cast<size_t>(std::to_chars(text, text + sizeof text, *p).ptr - text);
    if (fd.type == FieldSingle || fd.type == FieldDouble) {
        double d = toDouble(v);
        // A fractional field is written with scale decimals, so 3.14159 at scale 2 takes 4
        // characters ("3.14"). The formatted text is the fallback when fixedLength gives 0.
        size_t n = data::fixedLength(d, fd.scale);
        return n > 0 ? n : fmt::format("{:.{}f}", d, fd.scale).size();
    }
    if (auto p = std::get_if<std::string>(&v)) return p->size();
    // Dates and other types take no width here.
    return 0;
}

void checkWidth(const FieldDef& fd, const Value& v) {
    if (isNull(v)) return;
    // Text is measured against its length and numbers against their precision. A width of 0 means
    // no limit, and dates are never checked.
    int width = fd.type == FieldString ? fd.length : fd.precision;
    if (fd.type != FieldDate && width > 0 && storedWidth(fd, v) > static_cast<size_t>(width))
        fail(err::HostInvalidArg, kSource,
             fmt::format("The value {} does not fit the field {} ({} characters wide).", toText(v), fd.name, width));
}

}  // namespace

void Table::Impl::checkWidths(const Row& row, bool onlySet) const {
    for (int32_t i = offset; i < fields.count(); ++i) {
        // Values an update does not set are written as the file holds them.
        if (onlySet && !(static_cast<size_t>(i) < row.set_.size() && row.set_[static_cast<size_t>(i)])) continue;
        checkWidth(fields.all()[static_cast<size_t>(i)], row.values_[static_cast<size_t>(i)]);
    }
}

// Every non-null value is written, and every null one is set null. A float is widened to double.
void Table::Impl::fill(OGRFeature& f, const Row& row) const {
    checkWidths(row, false);
    for (int32_t i = offset; i < fields.count(); ++i) {
        const Value& v = row.values_[static_cast<size_t>(i)];
        int ogr = i - offset;
        if (isNull(v)) {
            f.SetFieldNull(ogr);
            continue;
        }
        if (auto p = std::get_if<int32_t>(&v))
            f.SetField(ogr, *p);
        else if (auto p = std::get_if<float>(&v))
            f.SetField(ogr, static_cast<double>(*p));
        else if (auto p = std::get_if<double>(&v))
            f.SetField(ogr, *p);
        else if (auto p = std::get_if<std::string>(&v))
            f.SetField(ogr, p->c_str());
        else if (auto p = std::get_if<Date>(&v))
            f.SetField(ogr, p->year, p->month, p->day);
    }
    // An empty shape leaves the feature without geometry.
    if (featureClass && !row.shape_.isEmpty()) {
        OGRGeometry* g = nullptr;
        const auto& wkb = row.shape_.wkb();
        if (OGRGeometryFactory::createFromWkb(wkb.data(), nullptr, &g, wkb.size(), wkbVariantIso) != OGRERR_NONE || !g)
            fail(err::HostInvalidArg, kSource, "The shape cannot be stored.");
        // The feature takes ownership of the geometry created from the WKB.
        f.SetGeometryDirectly(g);
    }
}

bool Table::Impl::writeDirect(const Row& row) {
    // False means the caller falls back to the driver. That happens for a changed shape, an
    // unstored row, a row of the wrong size, or a record deleted this session.
    if (!data::directDbfWrites() || row.shapeSet_ || row.oid_ < 0) return false;
    if (row.values_.size() != static_cast<size_t>(fields.count())) return false;
    if (static_cast<size_t>(row.oid_) < deletedIds.size() && deletedIds[static_cast<size_t>(row.oid_)]) return false;
    if (!records) {
        // The record writer is tried only once: after a failure every update goes through the
        // driver.
        if (recordsTried) return false;
        recordsTried = true;
        gdal::ErrorTrap trap;
        // The driver writes out what it holds before the writer opens the file, so the writer
        // starts from current contents.
        if (layer->SyncToDisk() != OGRERR_NONE) return false;
        driverWrote = false;
        records = data::DbfRecordWriter::open(workingBase() + ".dbf", *layer);
        if (!records) return false;
    } else if (driverWrote) {
        // What the driver holds goes to the file first, so that it cannot
        // later overwrite these records with older contents.
        gdal::ErrorTrap trap;
        if (layer->SyncToDisk() != OGRERR_NONE) return false;
        // The writer re-reads the record count, since the driver may have added records.
        records->refreshCount();
        driverWrote = false;
    }
    size_t n = static_cast<size_t>(fields.count() - offset);
    // Only the fields the update set are formatted; the others keep their
    // stored bytes, whatever the driver would make of them.
    std::vector<bool> only(n, false);
    for (size_t i = 0; i < n; ++i) {
        size_t at = i + static_cast<size_t>(offset);
        only[i] = at < row.set_.size() && row.set_[at];
    }
    if (!records->put(row.oid_, row.values_.data() + offset, n, &only)) return false;
    // Marked so that a later delete through the driver reopens the dataset and sees these bytes.
    markDirty(row.oid_);
    ++data::directDbfCounts().records;
    return true;
}

void Table::Impl::finishAppending() {
    // Moving the appender out leaves the member empty even if the flush fails.
    std::unique_ptr<data::ShapefileAppender> a = std::move(appender);
    a->flush();
}

int64_t Table::Impl::appendRow(const Row& row) {
    // Returns -1 when appending is not possible, and writeRow then inserts through the driver.
    // Only polygon feature classes qualify, and one refusal stops every later attempt.
    if (appendRefused || !featureClass || shapeType != ShapeType::Polygon || !data::directDbfWrites()) return -1;
    if (row.values_.size() != static_cast<size_t>(fields.count())) return -1;
    if (!appender) {
        prepareWrite(kSource);
        readyForDriverWrite(kSource);
        // The driver writes out what it holds and lets go of the files.
        flushRecords();
        {
            gdal::ErrorTrap trap;
            if (layer->SyncToDisk() != OGRERR_NONE) {
                appendRefused = true;
                return -1;
            }
        }
        auto a = data::ShapefileAppender::open(workingBase(), *layer);
        if (!a) {
            appendRefused = true;
            return -1;
        }
        // Once the appender owns the files, the driver's dataset is released so the two never
        // write at once.
        releaseDataset();
        appender = std::move(a);
    }
    checkWidths(row, false);
    // A negative id means the appender refused the row; later inserts then go through the driver.
    int64_t id = appender->append(row.shape_, row.values_.data() + offset, row.values_.size() - static_cast<size_t>(offset));
    if (id < 0)
        appendRefused = true;
    else
        ++data::directDbfCounts().appended;
    return id;
}

int64_t Table::Impl::writeRow(const Row& row, bool insert) {
    // An insert tries the appender first. An update checks only the fields it set and then tries
    // the direct write; both fall back to the driver.
    if (insert) {
        int64_t id = appendRow(row);
        if (id >= 0) return id;
    }
    prepareWrite(kSource);
    if (!insert) {
        checkWidths(row, true);
        if (writeDirect(row)) return row.oid_;
    }
    // Gathered records go first, so that the driver's writes land after them.
    flushRecords();
    readyForDriverWrite(kSource);
    FeatureHandle f(OGRFeature::CreateFeature(layer->GetLayerDefn()));
    fill(*f, row);
    gdal::ErrorTrap trap;
    OGRErr e;
    driverWrote = true;
    if (insert) {
        // The null id lets the driver assign the new record's id, which is returned below.
        f->SetFID(OGRNullFID);
        e = layer->CreateFeature(f.get());
    } else {
        f->SetFID(row.oid_);
        e = layer->SetFeature(f.get());
    }
    // A trapped GDAL error fails the write even when the call itself returned success.
    if (e != OGRERR_NONE || trap.any())
        failWrite(base + ".dbf", err::HostGeneric, kSource, gdal::describe("Cannot store the row in " + name, trap));
    return f->GetFID();
}

int64_t Table::rowCount(const QueryFilter* filter) {
    // Without a where clause the live count is used; otherwise every matching row is counted
    // through a cursor.
    if (!filter || filter->whereClause.empty()) return impl_->liveRowCount("Table.rowCount");
    Cursor c = search(filter, true);
    int64_t n = 0;
    while (c.next()) ++n;
    return n;
}

RowPtr Table::row(int64_t oid) {
    impl_->lyr("Table.row");
    FeatureHandle f;
    // Ids outside the record count are not passed to the driver; they fail the same way as a
    // record the driver cannot return.
    if (oid >= 0 && oid < impl_->recordCount("Table.row")) {
        impl_->readyToRead(oid);
        gdal::ErrorTrap trap;
        f.reset(impl_->lyr("Table.row").GetFeature(oid));
    }
    if (!f) fail(err::HostInvalidArg, "Table.row", fmt::format("There is no row {} in {}.", oid, name()));
    auto r = std::make_shared<Row>();
    r->table_ = shared_from_this();
    impl_->readValues(*f, *r, nullptr);
    impl_->readShape(*f, *r);
    return r;
}

RowPtr Table::createRow() {
    impl_->lyr("Table.createRow");
    auto r = std::make_shared<Row>();
    r->table_ = shared_from_this();
    // Every value starts default-constructed, one slot per field, including those below offset.
    r->values_.resize(static_cast<size_t>(impl_->fields.count()));
    return r;
}

// ---- Row --------------------------------------------------------------------

const Fields& Row::fields() const { return table_->fields(); }

const Value& Row::value(int32_t index) const {
    if (index < 0 || static_cast<size_t>(index) >= values_.size())
        fail(err::HostInvalidArg, "Row", fmt::format("There is no field at index {}.", index));
    return values_[static_cast<size_t>(index)];
}

const Value& Row::value(std::string_view fieldName) const {
    int32_t i = table_->findField(fieldName);
    if (i < 0) fail(err::HostInvalidArg, "Row", "There is no field " + std::string(fieldName) + ".");
    return values_[static_cast<size_t>(i)];
}

namespace {

// A null value passes unchanged for every field type.
Value coerce(const FieldDef& fd, Value v) {
    if (isNull(v)) return v;
    auto refuse = [&](const std::string& why) -> Value {
        fail(err::HostInvalidArg, "Row.setValue", "Cannot set the field " + fd.name + " to " + toText(v) + ": " + why + ".");
    };
    // The value as a number: a date is refused, a text must read as one.
    auto number = [&]() -> double {
        if (std::holds_alternative<Date>(v)) refuse("a date is not a number");
        double d;
        if (auto s = std::get_if<std::string>(&v)) {
            if (!parseNumber(*s, d)) refuse("the text is not a number");
            return d;
        }
        return toDouble(v);
    };
    switch (fd.type) {
        case FieldSmallInteger:
        case FieldInteger: {
            // Rounded half away from zero, so 2.5 becomes 3 and -2.5 becomes -3. The text "12"
            // becomes 12, and a short integer outside -32768..32767 is refused.
            double d = number();
            double r = std::round(d);
            double lo = fd.type == FieldSmallInteger ? -32768.0 : static_cast<double>(INT32_MIN);
            double hi = fd.type == FieldSmallInteger ? 32767.0 : static_cast<double>(INT32_MAX);
            if (!(r >= lo && r <= hi)) return refuse("the number is out of the field's range");
            return static_cast<int32_t>(r);
        }
        case FieldSingle:
        case FieldDouble: {
            double d = number();
            if (!std::isfinite(d)) return refuse("the number is not finite");
            if (fd.type == FieldDouble) return d;
            // A single takes any finite double up to FLT_MAX in magnitude, with the precision a
            // float has.
            if (std::fabs(d) > FLT_MAX) return refuse("the number is out of the field's range");
            return static_cast<float>(d);
        }
        case FieldString:
            if (std::holds_alternative<std::string>(v)) return v;
            // Numbers and dates become their text, for example a date as YYYY-MM-DD.
            return toText(v);
        case FieldDate: {
            if (std::holds_alternative<Date>(v)) return v;
            Date d;
            if (auto s = std::get_if<std::string>(&v); s && parseDate(*s, d)) return d;
            return refuse("a date field takes dates (YYYY-MM-DD)");
        }
        default: return refuse("the field cannot be set");
    }
}

}  // namespace

// Refuses the id and shape fields, coerces the value to the field's type and then checks that it
// fits the field's width. rewriteFields uses it for the values it adds.
Value valueForField(const FieldDef& field, Value v) {
    if (field.type == FieldOID || field.type == FieldGeometry)
        fail(err::HostInvalidArg, "Row.setValue", "The field " + field.name + " cannot be set.");
    Value out = coerce(field, std::move(v));
    checkWidth(field, out);
    return out;
}

void Row::setValue(int32_t index, Value v) {
    // field checks the index, so values_ is never indexed out of range below.
    const FieldDef& fd = fields().field(index);
    if (index < TableAccess::impl(*table_).offset)
        fail(err::HostInvalidArg, "Row.setValue", "The field " + fd.name + " cannot be set.");
    values_[static_cast<size_t>(index)] = coerce(fd, std::move(v));
    // set_ grows on demand. The mark makes updates format and width-check this field and keep the
    // stored bytes of the others.
    if (set_.size() < values_.size()) set_.resize(values_.size(), false);
    set_[static_cast<size_t>(index)] = true;
}

void Row::setValue(std::string_view fieldName, Value v) {
    int32_t i = table_->findField(fieldName);
    if (i < 0) fail(err::HostInvalidArg, "Row.setValue", "There is no field " + std::string(fieldName) + ".");
    setValue(i, std::move(v));
}

void Row::setShape(Geometry g) {
    auto& t = TableAccess::impl(*table_);
    if (!t.featureClass) fail(err::HostInvalidArg, "Row.setShape", "A table row has no shape.");
    if (!g.isEmpty()) {
        ShapeType have = g.type();
        // A multipoint class also takes a single point; an empty shape fits any class.
        bool fits = have == t.shapeType || (t.shapeType == ShapeType::Multipoint && have == ShapeType::Point);
        if (!fits)
            fail(err::HostInvalidArg, "Row.setShape",
                 std::string("A ") + shapeTypeName(have) + " cannot be stored in a " + shapeTypeName(t.shapeType) +
                     " feature class.");
    }
    shape_ = std::move(g);
    // A set shape makes writeDirect decline, so the row is stored through the appender or the
    // driver.
    shapeSet_ = true;
}

void Row::store() {
    auto& t = TableAccess::impl(*table_);
    // A negative id marks a row not yet stored: it is inserted, and the new id is written into
    // field 0.
    if (oid_ < 0) {
        oid_ = t.writeRow(*this, true);
        values_[0] = static_cast<int32_t>(oid_);
    } else {
        t.writeRow(*this, false);
    }
}

void Row::deleteRow() {
    if (oid_ < 0) fail(err::HostInvalidArg, "Row.deleteRow", "The row has not been stored.");
    TableAccess::impl(*table_).deleteRecord(oid_, "Row.deleteRow");
}

}  // namespace korvane::host
