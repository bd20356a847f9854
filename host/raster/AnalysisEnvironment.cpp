/*
 * Validates and stores the cell size and extent settings, and turns them into an output grid.
 * outputLattice uses the environment's cell size and extent where they are explicit values, else
 * those of derivedFrom. It then pushes each edge outward onto the cell lattice of the snap raster,
 * or of derivedFrom, and counts whole cells. Each setExtent call replaces the snap raster, so
 * setExtentFrom clears it.
 */
#include "host/raster/AnalysisEnvironment.h"

#include <cmath>

#include "host/Failure.h"

namespace korvane::host {

namespace {
constexpr const char* kSource = "RasterAnalysisEnvironment";

// Rounds to whole cells of the lattice that starts at origin, outward:
// a bound within a millionth of a cell of a lattice line stays on it.
double snapDown(double v, double origin, double cell) {
    // Example with origin 0 and cell 10: v = -5 gives floor(-0.5) = -1, so -10, while v =
    // 29.999999 gives floor(3.0) = 3, so 30.
    return origin + std::floor((v - origin) / cell + 1e-6) * cell;
}
// Example with origin 0 and cell 10: v = 21 gives ceil(2.1) = 3, so 30, while v = 30.000001 stays
// 30.
double snapUp(double v, double origin, double cell) { return origin + std::ceil((v - origin) / cell - 1e-6) * cell; }
}  // namespace

Envelope RasterLattice::extent() const {
    Envelope e;
    e.xmin = xmin;
    e.ymax = ymax;
    e.xmax = xmin + cellSize * static_cast<double>(columns);
    e.ymin = ymax - cellY() * static_cast<double>(rows);
    e.empty = columns == 0 || rows == 0;
    return e;
}

void RasterAnalysisEnvironment::getCellSize(int32_t& kind, double& size) const {
    kind = cellKind_;
    size = cellKind_ == EnvValue ? cellSize_ : 0.0;
}

void RasterAnalysisEnvironment::setCellSize(int32_t kind, double size) {
    if (kind == EnvValue && !(size > 0 && std::isfinite(size)))
        fail(err::HostInvalidArg, kSource, "A cell size must be a positive number.");
    if (kind != EnvValue && kind != EnvMaxOf && kind != EnvMinOf)
        fail(err::HostInvalidArg, kSource, "Not a cell size setting.");
    cellKind_ = kind;
    cellSize_ = kind == EnvValue ? size : 0.0;
    // Cells become square again; setCellSizeFrom sets a separate height only after this call.
    cellHeight_ = cellSize_;
}

void RasterAnalysisEnvironment::setCellSizeFrom(const RasterDataset& raster) {
    setCellSize(EnvValue, raster.cellSizeX());
    if (raster.cellSizeY() > 0 && std::isfinite(raster.cellSizeY())) cellHeight_ = raster.cellSizeY();
}

bool RasterAnalysisEnvironment::getExtent(int32_t& kind, Envelope& extent) const {
    kind = extentKind_;
    if (extentKind_ != EnvValue) return false;
    extent = extent_;
    return true;
}

void RasterAnalysisEnvironment::setExtent(int32_t kind, const Envelope& extent, const RasterDatasetPtr& snapRaster) {
    // The negated comparisons also reject NaN bounds.
    if (kind == EnvValue && (extent.empty || !(extent.xmax > extent.xmin) || !(extent.ymax > extent.ymin)))
        fail(err::HostInvalidArg, kSource, "An extent must not be empty.");
    if (kind != EnvValue && kind != EnvIntersectionOf && kind != EnvUnionOf)
        fail(err::HostInvalidArg, kSource, "Not an extent setting.");
    extentKind_ = kind;
    extent_ = kind == EnvValue ? extent : Envelope{};
    snap_ = snapRaster;
}

void RasterAnalysisEnvironment::setExtentFrom(const RasterDataset& raster) { setExtent(EnvValue, raster.extent()); }

RasterLattice RasterAnalysisEnvironment::outputLattice(const RasterDataset& derivedFrom) const {
    // The snap raster supplies only the lattice origin, never the cell size.
    const RasterDataset& grid = snap_ ? *snap_ : derivedFrom;
    RasterLattice l;
    l.cellSize = cellKind_ == EnvValue ? cellSize_ : derivedFrom.cellSizeX();
    // A height of 0 makes cellY() use the width, giving square cells.
    l.cellHeight = cellKind_ == EnvValue ? cellHeight_ : derivedFrom.cellSizeY();
    const double cellY = l.cellY();
    Envelope want = extentKind_ == EnvValue ? extent_ : derivedFrom.extent();
    Envelope origin = grid.extent();
    l.xmin = snapDown(want.xmin, origin.xmin, l.cellSize);
    l.ymax = snapUp(want.ymax, origin.ymax, cellY);
    double xmax = snapUp(want.xmax, origin.xmin, l.cellSize);
    double ymin = snapDown(want.ymin, origin.ymax, cellY);
    // llround absorbs rounding error in the quotient: xmin 0, xmax 30 and cell 10 give 3 columns.
    l.columns = std::max<int64_t>(0, std::llround((xmax - l.xmin) / l.cellSize));
    l.rows = std::max<int64_t>(0, std::llround((l.ymax - ymin) / cellY));
    return l;
}

}  // namespace korvane::host
