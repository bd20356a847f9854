// The shared machinery of the raster operators, features to raster,
// extraction by a mask and remap.
#include "host/raster/RasterOperatorsImpl.h"

#include <gdal_alg.h>
#include <ogr_geometry.h>
#include <ogr_spatialref.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <filesystem>
#include <map>
#include <set>
#include <unistd.h>

#include "host/Failure.h"
#include "host/FileReplace.h"
#include "host/gdal/GdalSupport.h"
#include "host/raster/RasterImpl.h"

namespace korvane::host {

namespace stdfs = std::filesystem;

// The raster's own lattice, taken straight from the dataset: its left and top edges anchor the
// cells, and its columns and rows are the raster's. A LatticeReader over it maps each column and
// row to the same-numbered source cell, since every centre falls half a cell inside its own source
// cell.
RasterLattice latticeOf(const RasterDataset& raster) {
    RasterLattice l;
    Envelope e = raster.extent();
    l.xmin = e.xmin;
    l.ymax = e.ymax;
    l.cellSize = raster.cellSizeX();
    l.cellHeight = raster.cellSizeY();
    l.columns = raster.width();
    l.rows = raster.height();
    return l;
}

// A missing reference on either side matches anything. Identical WKT text matches without parsing.
// Otherwise both are parsed: text that either side cannot parse is a mismatch. The rest are
// compared with axis order ignored, both the data-to-CRS axis mapping and the order of geographic
// systems' axes.
bool sameCoordinateSystem(const std::optional<SpatialReference>& a, const std::optional<SpatialReference>& b) {
    if (!a || !b) return true;
    if (a->wkt == b->wkt) return true;
    OGRSpatialReference sa, sb;
    if (sa.importFromWkt(a->wkt.c_str()) != OGRERR_NONE || sb.importFromWkt(b->wkt.c_str()) != OGRERR_NONE)
        return false;
    const char* options[] = {"IGNORE_DATA_AXIS_TO_SRS_AXIS_MAPPING=YES", "CRITERION=EQUIVALENT_EXCEPT_AXIS_ORDER_GEOGCRS",
                             nullptr};
    return sa.IsSame(&sb, options) != 0;
}

namespace ops {

// About 2^22 (4,194,304) cells a strip, in whole runs of kTileRows rows, and never fewer than
// kTileRows rows. Example: 10,000 columns give 419 rows, which are then cut down to a multiple of
// kTileRows, or raised to kTileRows when 419 is fewer. Zero or negative columns count as one.
int64_t stripRows(int64_t columns) {
    int64_t rows = std::max<int64_t>(1, (int64_t{1} << 22) / std::max<int64_t>(1, columns));
    return rows < kTileRows ? kTileRows : rows / kTileRows * kTileRows;
}

// The environment's output reference wins when it is set; otherwise the result keeps the input's.
std::optional<SpatialReference> outputCrs(const RasterAnalysisEnvironment& env,
                                          const std::optional<SpatialReference>& input) {
    return env.outSpatialReference ? env.outSpatialReference : input;
}

// ---------------------------------------------------------------- reader

LatticeReader::LatticeReader(const RasterDataset& raster, const RasterLattice& lattice)
    : raster_(raster), lattice_(lattice) {
    // Each lattice column's centre x is mapped to the raster column that holds it: the floor of
    // its offset from the raster's left edge over the raster's cell width, or -1 when that falls
    // outside [0, width). Example: raster xmin 100, cell 10, width 5: a centre at 125 gives
    // floor(2.5) = 2; one at 155 gives 5, outside, so -1.
    Envelope e = raster.extent();
    sourceColumn_.resize(static_cast<size_t>(lattice.columns));
    for (int64_t c = 0; c < lattice.columns; ++c) {
        double x = lattice.xmin + (static_cast<double>(c) + 0.5) * lattice.cellSize;
        double sc = std::floor((x - e.xmin) / raster.cellSizeX());
        int64_t s = sc >= 0 && sc < static_cast<double>(raster.width()) ? static_cast<int64_t>(sc) : -1;
        sourceColumn_[static_cast<size_t>(c)] = s;
        if (s >= 0) {
            // lastColumn_ below zero means no source column has been found yet, so the first one
            // found seeds firstColumn_. After the loop it means the lattice misses the raster's
            // columns altogether.
            if (lastColumn_ < 0) firstColumn_ = s;
            firstColumn_ = std::min(firstColumn_, s);
            lastColumn_ = std::max(lastColumn_, s);
        }
    }
    // True only when the lattice has the raster's width and column c maps to column c throughout;
    // read then needs no window buffer.
    sameColumns_ = lattice.columns == raster.width();
    for (int64_t c = 0; c < lattice.columns && sameColumns_; ++c) sameColumns_ = sourceColumn_[static_cast<size_t>(c)] == c;
}

namespace {

// Strips of a stream (whole rows, or many cells) are read once, top down:
// GDAL need not keep their blocks. Narrow windows (a region's cut) stay in
// the block cache, which is bounded, so that windows over the same rows
// read them once.
void dropStripBlocks(RasterDataset::Impl& m, int64_t rows, int64_t columns) {
    // A strip counts as a stream when it spans the raster's full width or holds at least 2^22
    // cells. Band 0's cached blocks are then flushed; narrower, smaller windows leave them cached.
    if (columns >= m.width || rows * columns >= (int64_t{1} << 22)) m.band0().FlushCache();
}

}  // namespace

// The rows' counterpart of the constructor's column map. Lattice row centres step down from ymax
// by the lattice's cell height, and are mapped to source rows counted down from the raster's top
// edge. lo and hi are the least and greatest source rows hit; both stay -1 when no row falls
// inside the raster.
void LatticeReader::sourceRows(int64_t firstRow, int64_t rows, std::vector<int64_t>& srcRow, int64_t& lo,
                               int64_t& hi) const {
    Envelope e = raster_.extent();
    srcRow.resize(static_cast<size_t>(rows));
    lo = -1, hi = -1;
    for (int64_t r = 0; r < rows; ++r) {
        double y = lattice_.ymax - (static_cast<double>(firstRow + r) + 0.5) * lattice_.cellY();
        double sr = std::floor((e.ymax - y) / raster_.cellSizeY());
        int64_t s = sr >= 0 && sr < static_cast<double>(raster_.height()) ? static_cast<int64_t>(sr) : -1;
        srcRow[static_cast<size_t>(r)] = s;
        if (s >= 0) {
            lo = lo < 0 ? s : std::min(lo, s);
            hi = std::max(hi, s);
        }
    }
}

template <class T>
void LatticeReader::read(int64_t firstRow, int64_t rows, T* out, T none, bool clearNoData) {
    const int64_t cols = lattice_.columns;
    // out is filled first, so every early return below leaves a strip of none.
    std::fill(out, out + rows * cols, none);
    if (lastColumn_ < 0) return;
    std::vector<int64_t> srcRow;
    int64_t lo = -1, hi = -1;
    sourceRows(firstRow, rows, srcRow, lo, hi);
    if (lo < 0) return;
    RasterDataset::Impl& m = RasterAccess::impl(raster_);
    const int64_t w = lastColumn_ - firstColumn_ + 1;
    const int64_t h = hi - lo + 1;
    // GDAL converts the source cells to the requested type, whatever the band's own type.
    GDALDataType type = std::is_same_v<T, int32_t> ? GDT_Int32 : GDT_Float64;
    std::optional<double> nd;
    if (clearNoData) nd = m.noData;
    std::optional<int32_t> ndInt;
    // Integer cells are compared with NoData only when it is a whole number within the long
    // integer range.
    if (nd && std::floor(*nd) == *nd && *nd >= INT32_MIN && *nd <= INT32_MAX) ndInt = static_cast<int32_t>(*nd);
    // With source rows rising top down, these tests mean row r of the strip is source row lo + r.
    // The request is then the raster's own rows and columns, so GDAL reads straight into out.
    if (sameColumns_ && h == rows && srcRow.front() == lo && srcRow.back() == hi) {
        // The lattice is the raster's own here: read straight into out.
        gdal::ErrorTrap trap;
        if (m.band0().RasterIO(GF_Read, 0, static_cast<int>(lo), static_cast<int>(cols), static_cast<int>(rows), out,
                               static_cast<int>(cols), static_cast<int>(rows), type, 0, 0, nullptr) != CE_None)
            fail(err::HostGeneric, "RasterOperators", gdal::describe("Cannot read the cells of " + m.path, trap));
        dropStripBlocks(m, rows, cols);
        const size_t n = static_cast<size_t>(rows * cols);
        // NoData cells become none after the read. In the double case a NaN cell needs no work,
        // because readDouble's none is NaN.
        if constexpr (std::is_same_v<T, int32_t>) {
            if (ndInt)
                for (size_t i = 0; i < n; ++i)
                    if (out[i] == *ndInt) out[i] = none;
        } else {
            if (nd)
                for (size_t i = 0; i < n; ++i)
                    if (out[i] == *nd) out[i] = none;
        }
        return;
    }
    // One buffer for each cell type is kept in the reader and reused from strip to strip, so
    // repeated reads do not reallocate.
    std::vector<T>& buf = [&]() -> std::vector<T>& {
        if constexpr (std::is_same_v<T, int32_t>) return intBuf_;
        else return doubleBuf_;
    }();
    // One window, spanning every source column and row the strip needs, is read at once. Its cells
    // are then scattered to the lattice cells that map to them; finer lattice cells can share one
    // source cell.
    buf.resize(static_cast<size_t>(w * h));
    gdal::ErrorTrap trap;
    if (m.band0().RasterIO(GF_Read, static_cast<int>(firstColumn_), static_cast<int>(lo), static_cast<int>(w),
                           static_cast<int>(h), buf.data(), static_cast<int>(w), static_cast<int>(h), type, 0, 0,
                           nullptr) != CE_None)
        fail(err::HostGeneric, "RasterOperators", gdal::describe("Cannot read the cells of " + m.path, trap));
    dropStripBlocks(m, h, w);
    for (int64_t r = 0; r < rows; ++r) {
        int64_t s = srcRow[static_cast<size_t>(r)];
        if (s < 0) continue;
        // Source row s lies at s - lo within the window, and source column sc at sc -
        // firstColumn_.
        const T* src = buf.data() + (s - lo) * w;
        T* dst = out + r * cols;
        for (int64_t c = 0; c < cols; ++c) {
            int64_t sc = sourceColumn_[static_cast<size_t>(c)];
            if (sc < 0) continue;
            T v = src[sc - firstColumn_];
            if constexpr (std::is_same_v<T, int32_t>) {
                if (ndInt && v == *ndInt) continue;
            } else {
                // A NaN source cell is skipped like NoData, leaving none in place.
                if (std::isnan(v) || (nd && v == *nd)) continue;
            }
            dst[c] = v;
        }
    }
}

// Empty integer cells read as kIntegerNoData.
void LatticeReader::readInt(int64_t firstRow, int64_t rows, int32_t* out) {
    read<int32_t>(firstRow, rows, out, kIntegerNoData);
}
// Empty real cells read as NaN.
void LatticeReader::readDouble(int64_t firstRow, int64_t rows, double* out) {
    read<double>(firstRow, rows, out, std::nan(""));
}

// When this is true, MaskRows asks readPresent which cells have data, rather than reading every
// cell as a double.
bool LatticeReader::readsPresence() const {
    // Cells of these types convert to long integers exactly and none is NaN.
    // A signed byte is read as GDAL reads it, unsigned, as readDouble does.
    switch (RasterAccess::impl(raster_).band0().GetRasterDataType()) {
        case GDT_Byte:
        case GDT_UInt16:
        case GDT_Int16:
        case GDT_Int32: return true;
        default: return false;
    }
}

// keep[i] becomes 1 where lattice cell i lies on a raster cell that has data, and 0 elsewhere.
void LatticeReader::readPresent(int64_t firstRow, int64_t rows, uint8_t* keep) {
    const int64_t cols = lattice_.columns;
    const size_t n = static_cast<size_t>(rows * cols);
    const std::optional<double> nd = RasterAccess::impl(raster_).noData;
    // With a whole long integer NoData, the raw cells are read with NoData itself as the fill. A
    // NoData cell and a cell off the raster then look alike, and both are dropped. Example: with
    // NoData 0, a cell of 7 is kept; a cell of 0, or one beyond the raster's edge, is not.
    if (nd && std::floor(*nd) == *nd && *nd >= INT32_MIN && *nd <= INT32_MAX) {
        // The raw cells, NoData among them, and NoData where the raster
        // does not reach.
        const auto none = static_cast<int32_t>(*nd);
        cells_.resize(n);
        read<int32_t>(firstRow, rows, cells_.data(), none, false);
        for (size_t i = 0; i < n; ++i) keep[i] = cells_[i] != none;
        return;
    }
    // No cell equals NoData (there is none, or it is no long integer): every
    // cell of the raster has data, and none is read.
    std::fill(keep, keep + n, 0);
    if (lastColumn_ < 0) return;
    std::vector<int64_t> srcRow;
    int64_t lo = -1, hi = -1;
    sourceRows(firstRow, rows, srcRow, lo, hi);
    for (int64_t r = 0; r < rows; ++r) {
        if (srcRow[static_cast<size_t>(r)] < 0) continue;
        for (int64_t c = 0; c < cols; ++c) keep[r * cols + c] = sourceColumn_[static_cast<size_t>(c)] >= 0;
    }
}

// ---------------------------------------------------------------- burner

namespace {
// The share of a cell by which the burner's centres are moved right and up.
constexpr double kCentreNudge = 1e-7;
}  // namespace

// The burner owns the geometries that add creates and frees them in its destructor.
FeatureBurner::FeatureBurner(const RasterLattice& lattice) : lattice_(lattice) {}

FeatureBurner::~FeatureBurner() {
    for (OGRGeometry* g : shapes_) OGRGeometryFactory::destroyGeometry(g);
}

// Empty WKB and empty geometries are dropped. WKB that cannot be parsed throws, after any partial
// geometry is freed. Each shape's y extent is kept so that burn can skip shapes away from a strip.
// areal_ is cleared by the first shape that is neither a curve polygon nor a multisurface, and add
// never sets it again.
void FeatureBurner::add(const std::vector<uint8_t>& wkb, double value) {
    if (wkb.empty()) return;
    OGRGeometry* g = nullptr;
    if (OGRGeometryFactory::createFromWkb(wkb.data(), nullptr, &g, wkb.size()) != OGRERR_NONE || !g) {
        if (g) OGRGeometryFactory::destroyGeometry(g);
        fail(err::HostInvalidArg, "RasterOperators", "A shape cannot be read.");
    }
    if (g->IsEmpty()) {
        OGRGeometryFactory::destroyGeometry(g);
        return;
    }
    OGREnvelope e;
    g->getEnvelope(&e);
    const OGRwkbGeometryType type = wkbFlatten(g->getGeometryType());
    areal_ = areal_ && (OGR_GT_IsSubClassOf(type, wkbCurvePolygon) || OGR_GT_IsSubClassOf(type, wkbMultiSurface));
    shapes_.push_back(g);
    values_.push_back(value);
    ymin_.push_back(e.MinY);
    ymax_.push_back(e.MaxY);
}

// The strip's cells start as NaN, and the shapes take their values where they cover a centre. Only
// shapes whose y extent meets the strip's band of rows, edges included, are handed to GDAL.
void FeatureBurner::burn(int64_t firstRow, int64_t rows, double* out) {
    const int64_t cols = lattice_.columns;
    std::fill(out, out + rows * cols, std::nan(""));
    double top = lattice_.ymax - static_cast<double>(firstRow) * lattice_.cellY();
    double bottom = top - static_cast<double>(rows) * lattice_.cellY();
    std::vector<OGRGeometryH> pick;
    std::vector<double> burn;
    for (size_t i = 0; i < shapes_.size(); ++i)
        if (ymax_[i] >= bottom && ymin_[i] <= top) {
            pick.push_back(OGRGeometry::ToHandle(shapes_[i]));
            burn.push_back(values_[i]);
        }
    if (pick.empty()) return;
    // The shapes are burnt straight into out (NaN already), through a
    // memory band over it: no strip of GDAL's own to fill and copy.
    GDALDriver* mem = GetGDALDriverManager()->GetDriverByName("MEM");
    gdal::ErrorTrap trap;
    // A MEM dataset with no band, to which a band is added over out itself. The data pointer goes
    // in as text, the pixel offset is the 8 bytes of a double, and the line offset is a row of
    // doubles. Example: 1,000 columns give LINEOFFSET=8000.
    std::unique_ptr<GDALDataset> ds(
        mem ? mem->Create("", static_cast<int>(cols), static_cast<int>(rows), 0, GDT_Float64, nullptr) : nullptr);
    char pointer[64] = {};
    CPLPrintPointer(pointer, out, sizeof(pointer) - 1);
    const std::string dataPointer = std::string("DATAPOINTER=") + pointer;
    const std::string lineOffset = fmt::format("LINEOFFSET={}", cols * int64_t{sizeof(double)});
    const char* bandOptions[] = {dataPointer.c_str(), "PIXELOFFSET=8", lineOffset.c_str(), nullptr};
    if (!ds || ds->AddBand(GDT_Float64, const_cast<char**>(bandOptions)) != CE_None)
        fail(err::HostGeneric, "RasterOperators", gdal::describe("Cannot make a strip to rasterize into", trap));
    // A centre that lies on a polygon's edge is taken as if a hair right of
    // and above it: inside a polygon whose left or bottom edge it is,
    // outside one whose right or top edge it is. Polygons that share an
    // edge through a row or column of centres then take each of those cells
    // once, never both (GDAL's own tie rule gives a row on a shared
    // horizontal edge to both). The hair is far below a cell and far above
    // the coordinates' rounding. Points and lines are burnt as they lie.
    const double nudge = areal_ ? kCentreNudge : 0;
    // The hair is in map units: a cell 30 units wide gives 30 × 1e-7 = 3e-6.
    const double hairX = lattice_.cellSize * nudge, hairY = lattice_.cellY() * nudge;
    // A north-up transform for the strip alone: its top edge is the strip's first row, and its
    // origin is moved by the hair right and up.
    double gt[6] = {lattice_.xmin + hairX, lattice_.cellSize, 0, top + hairY, 0, -lattice_.cellY()};
    ds->SetGeoTransform(gt);
    int band = 1;
    // GDAL burns each picked shape's value into the cells it covers. Under GDAL's default replace
    // rule, a later shape overwrites an earlier one where they overlap.
    if (GDALRasterizeGeometries(GDALDataset::ToHandle(ds.get()), 1, &band, static_cast<int>(pick.size()), pick.data(),
                                nullptr, nullptr, burn.data(), nullptr, nullptr, nullptr) != CE_None)
        fail(err::HostGeneric, "RasterOperators", gdal::describe("Cannot rasterize the shapes", trap));
}

// Every row of the selection, or of the whole class when there is none, is burnt as 1.0, for a
// mask that asks only where a feature lies.
void addShapes(FeatureBurner& burner, const FeatureClassPtr& features, const SelectionSet* selection) {
    Cursor c = selection ? selection->search(nullptr, true) : features->search(nullptr, true);
    while (RowPtr row = c.next()) burner.add(row->shape().wkb(), 1.0);
}

// ---------------------------------------------------------------- mask

MaskRows::MaskRows(const GeoDataset& mask, const RasterLattice& lattice) : lattice_(lattice) {
    // A raster mask is read through a reader on the same lattice. A feature mask is burnt shape by
    // shape. A null pointer leaves both unset.
    if (auto* r = std::get_if<RasterDatasetPtr>(&mask); r && *r) {
        raster_ = std::make_unique<LatticeReader>(**r, lattice);
        presence_ = raster_->readsPresence();
    } else if (auto* f = std::get_if<FeatureClassPtr>(&mask); f && *f) {
        burner_ = std::make_unique<FeatureBurner>(lattice);
        addShapes(*burner_, *f, nullptr);
    }
}

// keep_ gets one byte a cell: 1 where the mask has data. Integer-typed raster masks take the
// presence path. Other masks are read or burnt as doubles and kept where they are not NaN.
void MaskRows::fill(int64_t firstRow, int64_t rows) {
    const size_t n = static_cast<size_t>(rows * lattice_.columns);
    keep_.resize(n);
    if (presence_) {
        raster_->readPresent(firstRow, rows, keep_.data());
        return;
    }
    cells_.resize(n);
    if (raster_) raster_->readDouble(firstRow, rows, cells_.data());
    else burner_->burn(firstRow, rows, cells_.data());
    for (size_t i = 0; i < n; ++i) keep_[i] = !std::isnan(cells_[i]);
}

// An inactive mask keeps every cell. Otherwise the filled bytes are swapped into keep, so keep_
// takes the caller's old vector and reuses its storage on the next call.
void MaskRows::read(int64_t firstRow, int64_t rows, std::vector<uint8_t>& keep) {
    if (!active()) {
        keep.assign(static_cast<size_t>(rows * lattice_.columns), 1);
        return;
    }
    fill(firstRow, rows);
    keep.swap(keep_);
}

// Cells the mask drops become kIntegerNoData. cells must hold rows × columns entries, as many as
// keep_ after fill.
void MaskRows::apply(int64_t firstRow, int64_t rows, int32_t* cells) {
    if (!active()) return;
    fill(firstRow, rows);
    for (size_t i = 0; i < keep_.size(); ++i)
        if (!keep_[i]) cells[i] = kIntegerNoData;
}

// The real-valued twin: cells the mask drops become NaN.
void MaskRows::apply(int64_t firstRow, int64_t rows, double* cells) {
    if (!active()) return;
    fill(firstRow, rows);
    constexpr double none = std::numeric_limits<double>::quiet_NaN();
    for (size_t i = 0; i < keep_.size(); ++i)
        if (!keep_[i]) cells[i] = none;
}

// A mask that is not set, or a mask or grid with no reference, passes. A mismatch needs both
// references set, so the message can name both.
void checkMaskCrs(const GeoDataset& mask, const std::optional<SpatialReference>& crs, const char* source) {
    std::optional<SpatialReference> m;
    std::string name;
    if (auto* r = std::get_if<RasterDatasetPtr>(&mask); r && *r) {
        m = (*r)->spatialReference();
        name = (*r)->path();
    } else if (auto* f = std::get_if<FeatureClassPtr>(&mask); f && *f) {
        m = (*f)->spatialReference();
        name = (*f)->path();
    }
    if (!sameCoordinateSystem(m, crs))
        fail(err::HostInvalidArg, source,
             "The mask " + name + " is in another coordinate system (" + m->name + ") than the grid (" + crs->name +
                 ").");
}

// ---------------------------------------------------------------- value tables

ValueTableRows valueCountRows(const std::vector<std::pair<int64_t, int64_t>>& counts) {
    // One Value and Count row for each pair, in the order given.
    ValueTableRows t;
    t.fields = data::valueTableFields();
    t.rows.reserve(counts.size());
    for (auto [v, n] : counts) {
        // Count is a long integer field, so a value covering more than INT32_MAX cells cannot be
        // recorded and throws.
        if (n > INT32_MAX)
            fail(err::HostInvalidArg, "RasterOperators",
                 fmt::format("The value {} covers {} cells, more than a long integer Count field holds.", v, n));
        t.rows.push_back({Value(static_cast<int32_t>(v)), Value(static_cast<int32_t>(n))});
    }
    return t;
}

// Cells equal to kIntegerNoData are not counted.
void ValueCounts::add(const int32_t* cells, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (cells[i] != kIntegerNoData) ++slots_.at(cells[i]);
}

// Pairs of value and count, taken from slots_' own sorted listing, for the values seen at least
// once.
std::vector<std::pair<int64_t, int64_t>> ValueCounts::sorted() const {
    std::vector<std::pair<int64_t, int64_t>> out;
    for (auto [v, n] : slots_.sorted([](int64_t n) { return n > 0; })) out.emplace_back(v, n);
    return out;
}

// ---------------------------------------------------------------- writer

namespace {

// Names are built from the process id and a counter shared by every thread, and the counter moves
// on until no file of that name exists. An existence check that errors is taken as no file.
std::string scratchName() {
    static std::atomic<int64_t> n{0};
    std::string folder = scratchFolder();
    for (;;) {
        std::string p = fmt::format("{}/op{}_{}.tif", folder, ::getpid(), ++n);
        std::error_code ec;
        if (!stdfs::exists(p, ec)) return p;
    }
}

}  // namespace

// Long integer cells with kIntegerNoData, or doubles with NaN.
CellType defaultCellType(bool integer) {
    return integer ? CellType{GDT_Int32, static_cast<double>(kIntegerNoData)} : CellType{GDT_Float64, std::nan("")};
}

// Floats keep their type with NaN as NoData; Int32 and the types not listed take the default.
// Byte, UInt16 and Int16 keep their type when a NoData value can be found within it. Example: a
// byte grid whose table lists 0 to 200 and has no NoData takes 255, because 0 is used.
CellType cellTypeOf(const RasterDataset& input) {
    switch (input.pixelType()) {
        case PixelType::Float32: return {GDT_Float32, std::nan("")};
        case PixelType::Float64: return {GDT_Float64, std::nan("")};
        case PixelType::Int32: return defaultCellType(true);
        default: break;
    }
    double lo = 0, hi = 0;
    GDALDataType type = GDT_Int32;
    switch (input.pixelType()) {
        case PixelType::UInt8: type = GDT_Byte, lo = 0, hi = 255; break;
        case PixelType::UInt16: type = GDT_UInt16, lo = 0, hi = 65535; break;
        case PixelType::Int16: type = GDT_Int16, lo = -32768, hi = 32767; break;
        default: return defaultCellType(true);
    }
    // A NoData the type can hold, as a whole number, is kept as it is.
    if (std::optional<double> nd = input.noData(); nd && *nd >= lo && *nd <= hi && std::floor(*nd) == *nd)
        return {type, *nd};
    // A value no cell holds: the value table lists every value there is.
    TablePtr table = const_cast<RasterDataset&>(input).attributeTable();
    const int32_t at = table ? table->findField("Value") : -1;
    if (at < 0) return defaultCellType(true);
    // One flag for each value the type can hold: 256 for a byte, 65,536 for 16 bits.
    std::vector<bool> used(static_cast<size_t>(hi - lo + 1), false);
    Cursor rows = table->search(nullptr, true);
    while (RowPtr r = rows.next()) {
        if (isNull(r->value(at))) continue;
        const double v = toDouble(r->value(at));
        // Table values outside the type's range cannot occur as cells and are ignored.
        if (v >= lo && v <= hi) used[static_cast<size_t>(v - lo)] = true;
    }
    // The type's lowest value first (-32768, 0), then its highest.
    for (double v : {lo, hi})
        if (!used[static_cast<size_t>(v - lo)]) return {type, v};
    // When both ends are taken, the lowest unused value in between is used.
    for (size_t k = 0; k < used.size(); ++k)
        if (!used[k]) return {type, lo + static_cast<double>(k)};
    // When every value of the type is listed, the cells are widened to long integers.
    return defaultCellType(true);
}

GridWriter::GridWriter(const std::string& outPath, const RasterLattice& lattice, bool integer,
                       const std::optional<SpatialReference>& sr, const char* source, std::optional<CellType> cells)
    : source_(source), lattice_(lattice), integer_(integer), cells_(cells ? *cells : defaultCellType(integer)),
      keep_(!outPath.empty()) {
    gdal::init();
    // GDAL takes sizes as int, so a lattice beyond INT32_MAX columns or rows is refused here,
    // before any file is made.
    if (lattice.columns <= 0 || lattice.rows <= 0)
        fail(err::HostInvalidArg, source, "The output grid has no cells: its extent is empty.");
    if (lattice.columns > INT32_MAX || lattice.rows > INT32_MAX)
        fail(err::HostInvalidArg, source, "The output grid is too large.");
    std::error_code ec;
    if (outPath.empty()) {
        path_ = scratchName();
    } else {
        if (data::lowerExt(outPath) != ".tif")
            fail(err::HostInvalidArg, source, "An operator writes a GeoTIFF (.tif), not " + outPath + ".");
        stdfs::path parent = stdfs::path(outPath).parent_path();
        if (!parent.empty() && !stdfs::is_directory(parent, ec))
            fail(err::PathNotFound, source, "The folder does not exist: " + parent.string());
        path_ = outPath;
    }
    // The data file and each sidecar name must be free; a dangling link counts as taken too, since
    // is_symlink finds one that exists misses.
    for (const char* suffix : {"", ".vat.dbf", ".aux.xml", ".vat.cpg"})
        if (stdfs::exists(path_ + suffix, ec) || stdfs::is_symlink(path_ + suffix, ec))
            fail(err::HostGeneric, source, "A file named " + path_ + suffix + " exists; an operator never replaces one.");
    GDALDriver* drv = GetGDALDriverManager()->GetDriverByName("GTiff");
    // A working result in the scratch folder is read once or twice and
    // gone: it is not compressed. One the caller keeps is, on every core.
    std::vector<const char*> options = {"TILED=YES", "BLOCKXSIZE=256", "BLOCKYSIZE=256", "BIGTIFF=IF_SAFER"};
    if (!outPath.empty())
        for (const char* o : {"COMPRESS=DEFLATE", "ZLEVEL=1", "NUM_THREADS=ALL_CPUS"}) options.push_back(o);
    options.push_back(nullptr);
    gdal::ErrorTrap trap;
    {
        gdal::NoAuxiliaryFile noAux;
        ds_ = drv ? drv->Create(path_.c_str(), static_cast<int>(lattice.columns), static_cast<int>(lattice.rows), 1,
                                cells_.type, const_cast<char**>(options.data()))
                  : nullptr;
    }
    // A failed create still removes whatever was left under the name before the error is raised.
    if (!ds_) {
        cleanup();
        failWrite(path_, err::HostGeneric, source, gdal::describe("Cannot write " + path_, trap));
    }
    // North-up: the top edge is ymax and rows step down by the lattice's cell height.
    double gt[6] = {lattice.xmin, lattice.cellSize, 0, lattice.ymax, 0, -lattice.cellY()};
    ds_->SetGeoTransform(gt);
    // A reference whose WKT does not parse is left off the file without an error.
    if (sr && !sr->wkt.empty()) {
        OGRSpatialReference s;
        if (s.importFromWkt(sr->wkt.c_str()) == OGRERR_NONE) ds_->SetSpatialRef(&s);
    }
    // NoData is the cell type's own, so the default integer writer marks kIntegerNoData and a
    // narrow type marks the value cellTypeOf chose.
    GDALRasterBand* b = ds_->GetRasterBand(1);
    b->SetNoDataValue(cells_.noData);
}

// A writer that never finished, whether from a throw in mid-stream or a caller that gave up,
// removes its files.
GridWriter::~GridWriter() {
    if (!finished_) cleanup();
}

// Closes the dataset if it is open, drops any open dataset of the path, and removes the data file
// with its table and sidecars.
void GridWriter::cleanup() {
    if (ds_) {
        gdal::ErrorTrap trap;
        GDALClose(GDALDataset::ToHandle(ds_));
        ds_ = nullptr;
    }
    if (path_.empty()) return;
    data::forgetRaster(path_);
    data::removeDbf(path_ + ".vat.dbf");
    std::error_code ec;
    for (const char* suffix : {"", ".aux.xml", ".vat.cpg"}) stdfs::remove(path_ + suffix, ec);
}

// Strips come as long integers whatever the output type. Example: a byte output with NoData 255
// gets 255 wherever a strip holds kIntegerNoData, through the reused recoded_ buffer.
void GridWriter::write(int64_t firstRow, int64_t rows, const int32_t* cells) {
    if (cells_.noData != static_cast<double>(kIntegerNoData)) {
        // An output of a narrower type marks empty cells with its own NoData.
        const int32_t none = static_cast<int32_t>(cells_.noData);
        recoded_.assign(cells, cells + rows * lattice_.columns);
        for (int32_t& c : recoded_)
            if (c == kIntegerNoData) c = none;
        cells = recoded_.data();
    }
    gdal::ErrorTrap trap;
    // An integer strip written to a real-valued writer fails like a failed write.
    if (!integer_ || ds_->GetRasterBand(1)->RasterIO(GF_Write, 0, static_cast<int>(firstRow),
                                                     static_cast<int>(lattice_.columns), static_cast<int>(rows),
                                                     const_cast<int32_t*>(cells), static_cast<int>(lattice_.columns),
                                                     static_cast<int>(rows), GDT_Int32, 0, 0, nullptr) != CE_None)
        failWrite(path_, err::HostGeneric, source_, gdal::describe("Cannot write " + path_, trap));
    written(firstRow + rows);
}

// Strips sized by stripRows end on a kTileRows boundary, so each one flushes. The last rows flush
// however many there are.
void GridWriter::written(int64_t rowsDone) {
    // Whole rows of tiles are done: they are written out and leave GDAL's
    // cache, so that memory does not grow with the grid.
    if (rowsDone % kTileRows != 0 && rowsDone != lattice_.rows) return;
    gdal::ErrorTrap trap;
    ds_->FlushCache();
    if (trap.failed()) failWrite(path_, err::HostGeneric, source_, gdal::describe("Cannot write " + path_, trap));
}

// Real cells are written as given: NaN already marks empty cells.
void GridWriter::write(int64_t firstRow, int64_t rows, const double* cells) {
    gdal::ErrorTrap trap;
    if (ds_->GetRasterBand(1)->RasterIO(GF_Write, 0, static_cast<int>(firstRow), static_cast<int>(lattice_.columns),
                                        static_cast<int>(rows), const_cast<double*>(cells),
                                        static_cast<int>(lattice_.columns), static_cast<int>(rows), GDT_Float64, 0, 0,
                                        nullptr) != CE_None)
        failWrite(path_, err::HostGeneric, source_, gdal::describe("Cannot write " + path_, trap));
    written(firstRow + rows);
}

// The dataset is closed first, so its data is on disk before any table is written beside it or the
// file is reopened.
RasterDatasetPtr GridWriter::finish(const ValueTableRows* table) {
    {
        gdal::ErrorTrap trap;
        bool ok = false;
        {
            gdal::NoAuxiliaryFile noAux;
            ds_->FlushCache();
            GDALClose(GDALDataset::ToHandle(ds_));
            // GDAL reports a failed write of the file through its error handler.
            ok = !trap.failed();
        }
        ds_ = nullptr;
        // The trap is checked both inside and after the guard's scope, so an error reported as the
        // guard ends also fails the write.
        if (!ok || trap.failed()) failWrite(path_, err::HostGeneric, source_, gdal::describe("Cannot write " + path_, trap));
    }
    if (table) {
        data::writeDbfRows(path_ + ".vat.dbf", *table);
        // The GDAL copy of the table is for other software: a working result
        // in the scratch folder goes without it (a saved copy gets its own).
        if (keep_) data::writeGdalTableXml(path_ + ".aux.xml", *table);
    }
    // The result counts the auxiliary file as its own only when this writer wrote one. finished_
    // is set after the reopen, so a throw up to here leaves the destructor to remove the files.
    RasterDatasetPtr r = RasterAccess::open(path_, table && keep_);
    finished_ = true;
    return r;
}

}  // namespace ops

// ---------------------------------------------------------------- features to raster

namespace {
constexpr const char* kFeatures = "featuresToRaster";
}

RasterDatasetPtr featuresToRaster(const FeatureClassPtr& features, const SelectionSet* selection,
                                  const std::string& field, const RasterLattice& lattice,
                                  const RasterAnalysisEnvironment& env, const std::string& outPath,
                                  const std::optional<SpatialReference>& crs) {
    // Each check below runs before any file is written.
    if (!features) fail(err::HostInvalidArg, kFeatures, "No features to rasterize.");
    int32_t fi = features->fields().find(field);
    if (fi < 0) fail(err::HostInvalidArg, kFeatures, "The features have no field " + field + ".");
    const FieldDef def = features->fields().field(fi);
    // Text fields are coded as long integers; small integer, integer and object id fields burn as
    // long integers; single and double fields give a real-valued grid.
    bool text = def.type == FieldString;
    bool integer = def.type == FieldSmallInteger || def.type == FieldInteger || def.type == FieldOID;
    bool real = def.type == FieldSingle || def.type == FieldDouble;
    if (!text && !integer && !real)
        fail(err::HostInvalidArg, kFeatures, "The field " + field + " holds neither numbers nor text.");
    // The grid's reference is the environment's output reference, else the one passed in. Features
    // with no reference, or a grid with none, pass the check.
    std::optional<SpatialReference> target = env.outSpatialReference ? env.outSpatialReference : crs;
    if (!sameCoordinateSystem(features->spatialReference(), target))
        fail(err::HostInvalidArg, kFeatures,
             "The features " + features->path() + " are in another coordinate system than the grid.");
    // With neither given, the grid takes the features' own reference.
    std::optional<SpatialReference> outSr = target ? target : features->spatialReference();
    ops::checkMaskCrs(env.mask, outSr, kFeatures);
    if (lattice.columns <= 0 || lattice.rows <= 0)
        fail(err::HostInvalidArg, kFeatures, "The output grid has no cells: its extent is empty.");

    // A fresh cursor for each pass over the rows: the text codes need one pass and the burner
    // another.
    auto rows = [&] { return selection ? selection->search(nullptr, true) : features->search(nullptr, true); };
    std::map<std::string, int32_t> codes;
    // Each distinct non-empty text gets a code from 1 up, in the map's sorted order. Example: oak,
    // ash, elm give ash 1, elm 2, oak 3.
    if (text) {
        Cursor c = rows();
        while (RowPtr r = c.next()) {
            const Value& v = r->value(fi);
            if (isNull(v) || toText(v).empty()) continue;
            codes.emplace(toText(v), 0);
        }
        int32_t n = 0;
        for (auto& [t, code] : codes) code = ++n;
    }
    ops::FeatureBurner burner(lattice);
    {
        Cursor c = rows();
        while (RowPtr r = c.next()) {
            const Value& v = r->value(fi);
            // Null values are skipped, and so are empty texts, which have no code.
            if (isNull(v)) continue;
            double value;
            if (text) {
                auto it = codes.find(toText(v));
                if (it == codes.end()) continue;
                value = it->second;
            } else {
                value = toDouble(v);
                // NaN and infinite values burn nothing.
                if (!std::isfinite(value)) continue;
                // Values at or below kIntegerNoData, or above INT32_MAX, cannot be told apart from
                // empty cells or held in a long integer, and throw.
                if (integer && (value <= kIntegerNoData || value > INT32_MAX))
                    fail(err::HostInvalidArg, kFeatures,
                         fmt::format("The value {} of {} does not fit a long integer grid.", value, field));
            }
            burner.add(r->shape().wkb(), value);
        }
    }
    // Text and integer fields give a long integer grid with a value table; real fields give a
    // real-valued grid without one.
    bool intOut = !real;
    ops::MaskRows mask(env.mask, lattice);
    ops::GridWriter out(outPath, lattice, intOut, outSr, kFeatures);
    ops::ValueCounts counts;
    std::vector<double> cells;
    std::vector<int32_t> ints;
    // Each strip is burnt, cut by the environment's mask, rounded to long integers where the grid
    // is integer, counted and written.
    ops::forEachStrip(lattice, [&](int64_t r, int64_t n, size_t size) {
        cells.resize(size);
        burner.burn(r, n, cells.data());
        mask.apply(r, n, cells.data());
        if (intOut) {
            ints.resize(size);
            for (size_t i = 0; i < size; ++i)
                ints[i] = std::isnan(cells[i]) ? kIntegerNoData : static_cast<int32_t>(std::llround(cells[i]));
            counts.add(ints.data(), size);
            out.write(r, n, ints.data());
        } else {
            out.write(r, n, cells.data());
        }
    });
    if (!intOut) return out.finish(nullptr);
    ops::ValueTableRows table = ops::valueCountRows(counts.sorted());
    // The text field is added to the value table, and each row's Value, a code, is turned back
    // into its text. Index 0 is left unused because codes start at 1. Example: a Value of 2 gets
    // elm.
    if (text) {
        FieldDef f = def;
        f.name = def.name;
        table.fields.push_back(f);
        std::vector<std::string> byCode(codes.size() + 1);
        for (auto& [t, code] : codes) byCode[static_cast<size_t>(code)] = t;
        for (auto& row : table.rows) row.push_back(Value(byCode[static_cast<size_t>(std::get<int32_t>(row[0]))]));
    }
    return out.finish(&table);
}

// ---------------------------------------------------------------- extract by mask

namespace {

constexpr const char* kExtract = "extractByMask";

// The value table of an integer result cut from source: source's rows (its
// class fields) for the values left, with the new counts; values the source
// table lacks get Value and Count only.
ops::ValueTableRows keepSourceRows(RasterDataset& source, const std::vector<std::pair<int64_t, int64_t>>& counts) {
    // The table starts as Value and Count rows from the new counts.
    ops::ValueTableRows t = ops::valueCountRows(counts);
    TablePtr src = source.attributeTable();
    if (!src) return t;
    const Fields& sf = src->fields();
    int32_t vi = sf.find("Value");
    if (vi < 0) return t;
    std::vector<int32_t> extra;
    // Every other source field is carried over except object ids, geometry, Value and Count.
    for (int32_t i = 0; i < sf.count(); ++i) {
        const FieldDef& f = sf.field(i);
        if (f.type == FieldOID || f.type == FieldGeometry || i == vi || sameFieldName(f.name, "Count")) continue;
        extra.push_back(i);
        t.fields.push_back(f);
    }
    // Source rows are keyed by their Value rounded to a whole number. A value listed twice keeps
    // its first row, since emplace does not replace one.
    std::unordered_map<int64_t, std::vector<Value>> byValue;
    Cursor c = src->search(nullptr, true);
    while (RowPtr r = c.next()) {
        const Value& v = r->value(vi);
        if (isNull(v)) continue;
        std::vector<Value> vals;
        for (int32_t i : extra) vals.push_back(r->value(i));
        byValue.emplace(static_cast<int64_t>(std::llround(toDouble(v))), std::move(vals));
    }
    for (auto& row : t.rows) {
        // A value with no source row is padded with default Values to the table's width.
        auto it = byValue.find(std::get<int32_t>(row[0]));
        if (it != byValue.end()) row.insert(row.end(), it->second.begin(), it->second.end());
        else row.resize(t.fields.size());
    }
    return t;
}

}  // namespace

RasterDatasetPtr extractByMask(const RasterDatasetPtr& values, const GeoDataset& mask,
                               const RasterAnalysisEnvironment& env, const std::string& outPath) {
    // Each check below runs before any file is written.
    if (!values) fail(err::HostInvalidArg, kExtract, "No grid to extract from.");
    if (!isSet(mask)) fail(err::HostInvalidArg, kExtract, "No mask to extract by.");
    if (values->bandCount() != 1)
        fail(err::HostInvalidArg, kExtract, "The grid " + values->path() + " has more than one band.");
    std::optional<SpatialReference> outSr = ops::outputCrs(env, values->spatialReference());
    // Both masks are checked against the grid's own reference, not the output's, because their
    // cells are laid on the grid's lattice.
    ops::checkMaskCrs(mask, values->spatialReference(), kExtract);
    ops::checkMaskCrs(env.mask, values->spatialReference(), kExtract);
    // The lattice comes from the environment, so the result covers the extent and cell size it
    // sets, and cells off the source stay empty.
    RasterLattice lattice = env.outputLattice(*values);
    bool integer = values->isIntegerGrid();
    ops::LatticeReader reader(*values, lattice);
    // The given mask and the environment's mask are both applied, one after the other; a cell must
    // survive both to keep its value.
    ops::MaskRows byMask(mask, lattice), byEnv(env.mask, lattice);
    // The values keep their cell type.
    ops::GridWriter out(outPath, lattice, integer, outSr, kExtract, ops::cellTypeOf(*values));
    ops::ValueCounts counts;
    std::vector<int32_t> ints;
    std::vector<double> cells;
    ops::forEachStrip(lattice, [&](int64_t r, int64_t n, size_t size) {
        if (integer) {
            ints.resize(size);
            reader.readInt(r, n, ints.data());
            byMask.apply(r, n, ints.data());
            byEnv.apply(r, n, ints.data());
            counts.add(ints.data(), size);
            out.write(r, n, ints.data());
        } else {
            cells.resize(size);
            reader.readDouble(r, n, cells.data());
            byMask.apply(r, n, cells.data());
            byEnv.apply(r, n, cells.data());
            out.write(r, n, cells.data());
        }
    });
    // A real-valued result has no value table.
    if (!integer) return out.finish(nullptr);
    // The counts are of the cells left after both masks, and the table keeps the source's class
    // fields for those values.
    ops::ValueTableRows table = keepSourceRows(*values, counts.sorted());
    return out.finish(&table);
}

// ---------------------------------------------------------------- remap

RasterDatasetPtr remap(const RasterDatasetPtr& input, const std::unordered_map<int64_t, int32_t>& codes,
                       const RasterAnalysisEnvironment& env, const std::string& outPath) {
    // Each check below runs before any file is written.
    constexpr const char* kRemap = "remap";
    if (!input || !input->isIntegerGrid())
        fail(err::HostInvalidArg, kRemap, "Only a single-band integer grid can be remapped.");
    // A code equal to kIntegerNoData would read back as an empty cell, so it is refused.
    for (auto [from, to] : codes)
        if (to == kIntegerNoData) fail(err::HostInvalidArg, kRemap, "A remap code cannot be the NoData value.");
    ops::checkMaskCrs(env.mask, input->spatialReference(), kRemap);
    // The result lies on the environment's lattice and is written as long integers with the
    // default NoData.
    RasterLattice lattice = env.outputLattice(*input);
    ops::LatticeReader reader(*input, lattice);
    ops::MaskRows byEnv(env.mask, lattice);
    ops::GridWriter out(outPath, lattice, true, ops::outputCrs(env, input->spatialReference()), kRemap);
    ops::ValueCounts counts;
    std::vector<int32_t> ints;
    // Runs of one value are common in class grids: the last lookup is kept.
    ops::forEachStrip(lattice, [&](int64_t r, int64_t n, size_t size) {
        ints.resize(size);
        reader.readInt(r, n, ints.data());
        byEnv.apply(r, n, ints.data());
        // The last lookup starts at kIntegerNoData. Empty cells are skipped before any lookup, so
        // the first cell with data always looks its value up.
        int32_t lastIn = kIntegerNoData, lastOut = kIntegerNoData;
        for (size_t i = 0; i < size; ++i) {
            int32_t v = ints[i];
            if (v == kIntegerNoData) continue;
            if (v != lastIn) {
                auto it = codes.find(v);
                lastIn = v;
                // A value with no code becomes empty. Example: with only 3 mapped to 1, the cells
                // 3, 3, 5 become 1, 1 and empty, with one lookup for both 3s.
                lastOut = it == codes.end() ? kIntegerNoData : it->second;
            }
            ints[i] = lastOut;
        }
        counts.add(ints.data(), size);
        out.write(r, n, ints.data());
    });
    // The table lists the new codes with their cell counts.
    ops::ValueTableRows table = ops::valueCountRows(counts.sorted());
    return out.finish(&table);
}

}  // namespace korvane::host
