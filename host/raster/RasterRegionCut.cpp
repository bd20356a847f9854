// The cut of a class grid to a region, written straight as fragstat's float
// grid: the grid's cells read, masked by the region's shapes and converted
// strip by strip, with no intermediate raster.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>

#include "host/FileReplace.h"
#include "host/Failure.h"
#include "host/raster/RasterImpl.h"
#include "host/raster/RasterOperatorsImpl.h"

namespace korvane::host {

namespace {
// Writes the cells of an integer grid that fall in a window as a raw float grid (a .flt file and
// its .hdr), setting cells outside the selected shapes to no data, and returns the count of each
// value after that masking. A FeatureBurner rasterizes the shapes onto the window, and a
// LatticeReader reads the grid on that same window. forEachStrip hands both of them the same rows,
// so their two buffers line up cell for cell. Each strip is masked, converted, counted and
// appended to the .flt in order, and the header is written only once the cell file has closed.
constexpr const char* kCut = "cutToFloatGrid";

// The cut's cells: a new file of the caller's working folder, written
// strip by strip from the start.
class ScratchFile {
public:
    // O_EXCL turns an existing file at the path into an error rather than a file to overwrite, and
    // the system's reason goes into the failure message.
    explicit ScratchFile(std::string path) : path_(std::move(path)) {
        fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd_ < 0) fail(err::PathNotFound, kCut, "Cannot write " + path_ + ": " + std::strerror(errno));
    }
    // Closes the descriptor only when close() has not run, and ignores any error here, so a caller
    // that must know the cells reached the file calls close().
    ~ScratchFile() {
        if (fd_ >= 0) ::close(fd_);
    }
    ScratchFile(const ScratchFile&) = delete;
    ScratchFile& operator=(const ScratchFile&) = delete;
    void write(std::string_view bytes) { writeAllTo(fd_, bytes, path_); }
    // fd_ is cleared before the close, so the destructor never closes the same descriptor a second
    // time, even when fail throws.
    void close() {
        const int fd = fd_;
        fd_ = -1;
        if (::close(fd) != 0) fail(err::PathNotFound, kCut, "Cannot write " + path_ + ": " + std::strerror(errno));
    }

private:
    std::string path_;
    int fd_ = -1;
};

}  // namespace

// UInt32 grids are refused because the cut reads cells into int32_t, which cannot hold every
// UInt32 value.
bool cutsToFloatGrid(const RasterDataset& grid) {
    return grid.isIntegerGrid() && grid.pixelType() != PixelType::UInt32;
}

std::vector<ValueCount> cutToFloatGrid(const RasterDataset& grid, const FeatureClassPtr& features,
                                       const SelectionSet* selection, const RasterLattice& window,
                                       const std::string& base) {
    if (!cutsToFloatGrid(grid))
        fail(err::HostInvalidArg, kCut, "The raster " + grid.path() + " is not a single-band integer raster.");
    if (!features) fail(err::HostInvalidArg, kCut, "No shapes to cut by.");
    if (window.columns <= 0 || window.rows <= 0)
        fail(err::HostInvalidArg, kCut, "The window has no cells: its extent is empty.");
    ops::FeatureBurner burner(window);
    ops::addShapes(burner, features, selection);
    ops::LatticeReader reader(grid, window);
    ops::ValueCounts counts;
    // The .flt must not already exist, since ScratchFile opens it with O_EXCL.
    ScratchFile flt(base + ".flt");
    std::vector<int32_t> ints;
    std::vector<double> covered;
    std::vector<float> out;
    static_assert(sizeof(float) == 4);
    // r is the strip's first row, n its row count and size its cell count, so all three buffers
    // are sized to the strip.
    ops::forEachStrip(window, [&](int64_t r, int64_t n, size_t size) {
        ints.resize(size);
        covered.resize(size);
        out.resize(size);
        reader.readInt(r, n, ints.data());
        burner.burn(r, n, covered.data());
        for (size_t i = 0; i < size; ++i) {
            // A NaN from the burner marks a cell that no shape covers. For example, a covered cell
            // of class 3 becomes 3.0f, while an uncovered cell or a grid no-data cell becomes
            // -9999, the header's NODATA_value.
            if (std::isnan(covered[i])) ints[i] = kIntegerNoData;
            out[i] = ints[i] == kIntegerNoData ? -9999.0f : static_cast<float>(ints[i]);
        }
        // The counts see the masked values, so a cell outside the shapes arrives as kIntegerNoData
        // rather than as its value in the grid.
        counts.add(ints.data(), size);
        flt.write(std::string_view(reinterpret_cast<const char*>(out.data()), size * sizeof(float)));
    });
    flt.close();
    // The lower-left y is derived from the top edge. For example, ymax 1000 with cellY 30 and 10
    // rows gives a yllcorner of 700.
    data::writeNewFile(base + ".hdr",
                       data::floatGridHeader(window.columns, window.rows, window.xmin,
                                             window.ymax - window.cellY() * static_cast<double>(window.rows),
                                             window.cellSize));
    std::vector<ValueCount> values;
    for (auto [v, c] : counts.sorted()) values.push_back({v, c});
    return values;
}

}  // namespace korvane::host
