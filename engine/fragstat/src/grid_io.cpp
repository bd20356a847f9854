// Reading class grids: the binary float grid with its `.hdr` sidecar, and a
// plain text grid.
#include <fmt/format.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <bit>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "fragstat/fragstat.h"
#include "text.h"

namespace korvane::fragstat {
namespace {

// Rows and columns are 32-bit in the cell lists; cell counts are 64-bit.
int64_t checked_cells(int64_t rows, int64_t cols) {
    // A grid with no cells is rejected first. Each side is then capped at INT32_MAX, so the
    // product can be at most about 2^62 and rows * cols cannot overflow int64_t.
    if (rows <= 0 || cols <= 0) throw InputError("the grid has no cells");
    if (rows > INT32_MAX || cols > INT32_MAX)
        throw InputError(fmt::format("a grid of {} x {} cells is larger than supported ({} rows or columns)", rows,
                                     cols, INT32_MAX));
    return rows * cols;
}

// A dimension from the command line and one from the header must agree when both are present. For
// example, 100 and 100 give 100, 100 and 120 throw, and a single value is used as it is. With
// neither, the error names `what`.
int64_t pick_dimension(std::optional<int64_t> given, std::optional<int64_t> header, const char* what) {
    if (given && header && *given != *header)
        throw InputError(fmt::format("the command line gives {} {} but the grid header says {}", *given, what,
                                     *header));
    if (given) return *given;
    if (header) return *header;
    throw InputError(fmt::format("the number of {} is given neither on the command line nor in a header", what));
}

// The flat cell index becomes a 1-based row and column. For example, index 1005 with 1000 columns
// reports row 2, column 6.
[[noreturn]] void bad_cell(int64_t index, int64_t cols, const std::exception& e) {
    throw InputError(fmt::format("cell at row {}, column {}: {}", index / cols + 1, index % cols + 1, e.what()));
}

// Both values are rounded to float before comparing, as the binary grid stores floats. A
// background of 0.1 given as a double therefore still matches the 0.1f read from the file.
bool same_float(double a, double b) { return static_cast<float>(a) == static_cast<float>(b); }

// A float grid read row by row from its file (pread, so that strips can be
// read by several threads at once).
class FloatGridRows final : public GridRows {
public:
    // Bytes are swapped only when the header's byte order differs from this machine's. The file is
    // opened once and stays open for the object's lifetime. pread with explicit offsets leaves no
    // shared file position to move, so several threads can read strips at once.
    FloatGridRows(const Options& o, const GridHeader& header, int64_t r, int64_t c)
        : path_(o.in_image), background_(o.background), nodata_(header.nodata),
          swap_((header.byte_order == ByteOrder::Big) != (std::endian::native == std::endian::big)) {
        rows = r;
        cols = c;
        fd_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd_ < 0) throw InputError(fmt::format("cannot open the grid '{}'", path_));
    }
    ~FloatGridRows() override { ::close(fd_); }

    // The raw cells are read into `out` itself, a chunk at a time, and each
    // chunk's cells are turned into codes where they lie (the same 4 bytes a
    // cell): no buffer of its own to fault in, and the bits are still in
    // the cache when they are converted.
    void read(int64_t first, int64_t count, int32_t* out) const override {
        // Each chunk is 65536 cells, which is 256 KiB of raw bytes read before that chunk is
        // converted.
        constexpr int64_t kChunk = int64_t{1} << 16;
        const int64_t n = count * cols;
        const int64_t base = first * cols;
        uint32_t last_bits = 0;
        int32_t last_code = 0;
        bool have_last = false;
        for (int64_t done = 0; done < n;) {
            const int64_t k = std::min<int64_t>(kChunk, n - done);
            int32_t* cells = out + done;
            auto* dst = reinterpret_cast<char*>(cells);
            int64_t got = 0;
            // Short reads are continued at the byte where they stopped, and EINTR is retried. A
            // zero return means the file is shorter than the rows asked for. The offset is the
            // cell's byte position: first row 2 with 1000 columns starts at byte 8000.
            while (got < k * 4) {
                const ssize_t m = ::pread(fd_, dst + got, static_cast<size_t>(k * 4 - got),
                                          static_cast<off_t>((base + done) * 4 + got));
                if (m < 0 && errno == EINTR) continue;
                if (m < 0) throw InputError(fmt::format("cannot read the grid '{}': {}", path_, std::strerror(errno)));
                if (m == 0) throw InputError(fmt::format("the grid '{}' ends early", path_));
                got += m;
            }
            // Each 4-byte slot is read as raw bits and then overwritten with its cell code in the
            // same place.
            for (int64_t i = 0; i < k; ++i) {
                uint32_t bits;
                std::memcpy(&bits, &cells[i], 4);
                if (swap_) bits = __builtin_bswap32(bits);
                // The last bit pattern and its code are remembered, so a run of identical cells
                // costs one conversion. The comparison is on bits, so +0 and -0 are converted
                // separately.
                if (!have_last || bits != last_bits) {
                    float v;
                    std::memcpy(&v, &bits, 4);
                    try {
                        last_code = cell_code(v, background_, nodata_);
                    } catch (const InputError& e) {
                        // A conversion error is reported with the cell's row and column in the
                        // whole grid, not its place in this strip.
                        bad_cell(base + done + i, cols, e);
                    }
                    last_bits = bits;
                    have_last = true;
                }
                cells[i] = last_code;
            }
            done += k;
        }
    }

private:
    std::string path_;
    double background_;
    std::optional<double> nodata_;
    bool swap_;
    int fd_ = -1;
};

// The grid is held by reference, so it must outlive this reader. Its cell vector must hold exactly
// rows * cols values.
class MemoryGridRows final : public GridRows {
public:
    explicit MemoryGridRows(const ClassGrid& g) : g_(g) {
        rows = g.rows;
        cols = g.cols;
        if (static_cast<int64_t>(g.cells.size()) != rows * cols)
            throw InputError("the grid's cell count does not match its size");
    }
    // Rows [first, first + count) are copied out as flat cells. The caller keeps the range inside
    // the grid.
    void read(int64_t first, int64_t count, int32_t* out) const override {
        std::copy_n(g_.cells.begin() + first * cols, count * cols, out);
    }

private:
    const ClassGrid& g_;
};

// Same, owning its grid.
class OwnedGridRows final : public GridRows {
public:
    // g_ is declared before view_, so the grid has been moved in before view_ binds to it and
    // checks its size. Swapping the declaration order would bind view_ to an unconstructed grid.
    explicit OwnedGridRows(ClassGrid g) : g_(std::move(g)), view_(g_) {
        rows = g_.rows;
        cols = g_.cols;
    }
    void read(int64_t first, int64_t count, int32_t* out) const override { view_.read(first, count, out); }

private:
    ClassGrid g_;
    MemoryGridRows view_;
};

// The header is looked for beside the grid with its extension replaced, first as .hdr and then as
// .HDR. For example, land.flt looks for land.hdr. The first that exists is parsed; with none, a
// default header is used.
std::unique_ptr<GridRows> open_float_grid(const Options& o) {
    namespace fs = std::filesystem;
    fs::path grid_path(o.in_image);
    GridHeader header;
    for (const char* ext : {".hdr", ".HDR"}) {
        fs::path hdr = grid_path;
        hdr.replace_extension(ext);
        std::error_code ec;
        if (!fs::exists(hdr, ec)) continue;
        auto text = text::read_file(hdr);
        if (!text) throw InputError(fmt::format("cannot read the grid header '{}'", hdr.string()));
        try {
            header = parse_grid_header(*text);
        } catch (const InputError& e) {
            throw InputError(fmt::format("grid header '{}': {}", hdr.string(), e.what()));
        }
        break;
    }
    const int64_t rows = pick_dimension(o.rows, header.rows, "rows");
    const int64_t cols = pick_dimension(o.cols, header.cols, "columns");
    const int64_t n = checked_cells(rows, cols);

    std::error_code ec;
    if (!fs::is_regular_file(grid_path, ec)) throw InputError(fmt::format("cannot find the grid '{}'", o.in_image));
    const auto size = fs::file_size(grid_path, ec);
    if (ec) throw InputError(fmt::format("cannot read the grid '{}'", o.in_image));
    // The file must hold exactly 4 bytes per cell. For example, 100 x 200 cells need 80000 bytes,
    // and any other size is rejected before the file is opened for reading.
    if (size != static_cast<uintmax_t>(n) * 4)
        throw InputError(fmt::format("the grid '{}' holds {} bytes, but {} x {} float cells need {}", o.in_image,
                                     size, rows, cols, n * 4));
    return std::make_unique<FloatGridRows>(o, header, rows, cols);
}

// Matching ignores case. The text parser uses this to decide that a leading line is header rather
// than data.
bool is_header_key(std::string_view key) {
    static const char* keys[] = {"ncols",     "nrows",     "xllcorner", "yllcorner",    "xllcenter", "yllcenter",
                                 "cellsize",  "nodata_value", "byteorder", "dx",        "dy",        "nbits",
                                 "nbands",    "layout",    "pixeltype", "ulxmap",       "ulymap",    "xdim",
                                 "ydim",      "nodata",    "bandrowbytes", "totalrowbytes", "bandgapbytes"};
    std::string k = text::lower(key);
    return std::any_of(std::begin(keys), std::end(keys), [&](const char* s) { return k == s; });
}

}  // namespace

// The order of tests matters. NaN is caught first, because comparisons with it always fail. The
// background comes next: a non-negative background is interior background and a negative one is
// outside. Extra no-data follows, and only after these are infinities rejected. A value must lie
// within 1e-3 of a whole number, so 3.0004 gives 3 and 3.01 throws.
int32_t cell_code(double value, double background, std::optional<double> extra_nodata) {
    if (std::isnan(value)) return kOutsideCell;
    if (same_float(value, background)) return background >= 0 ? kInteriorBackgroundCell : kOutsideCell;
    if (extra_nodata && same_float(value, *extra_nodata)) return kOutsideCell;
    if (!std::isfinite(value)) throw InputError("the value is infinite");
    const double r = std::nearbyint(value);
    if (std::fabs(value - r) > 1e-3) throw InputError(fmt::format("the value {} is not a whole class code", value));
    if (r > INT32_MAX || r < -static_cast<double>(INT32_MAX - 1))
        throw InputError(fmt::format("the value {} is outside the range of class codes", value));
    return static_cast<int32_t>(r);
}

// Each non-empty line is a key followed by a value, and a line holding only a key is an error.
// Keys not handled here are ignored, and a repeated key keeps its last value. ncols and nrows must
// be positive whole numbers.
GridHeader parse_grid_header(std::string_view content) {
    GridHeader h;
    std::istringstream in{std::string(content)};
    std::string line;
    int line_no = 0;
    while (std::getline(in, line)) {
        ++line_no;
        auto f = text::fields(line, false);
        if (f.empty()) continue;
        if (f.size() < 2) throw InputError(fmt::format("line {}: '{}' has no value", line_no, text::trim(line)));
        const std::string key = text::lower(f[0]);
        auto need_count = [&]() {
            auto v = text::to_int(f[1]);
            if (!v || *v <= 0) throw InputError(fmt::format("line {}: {} '{}' is not a positive whole number",
                                                            line_no, f[0], f[1]));
            return *v;
        };
        auto need_number = [&]() {
            auto v = text::to_double(f[1]);
            if (!v) throw InputError(fmt::format("line {}: {} '{}' is not a number", line_no, f[0], f[1]));
            return *v;
        };
        if (key == "ncols") {
            h.cols = need_count();
        } else if (key == "nrows") {
            h.rows = need_count();
        } else if (key == "cellsize") {
            h.cell_size = need_number();
        } else if (key == "nodata_value" || key == "nodata") {
            h.nodata = need_number();
        } else if (key == "byteorder") {
            const std::string v = text::lower(f[1]);
            if (v == "lsbfirst" || v == "i" || v == "intel" || v == "lsb")
                h.byte_order = ByteOrder::Little;
            else if (v == "msbfirst" || v == "m" || v == "motorola" || v == "msb")
                h.byte_order = ByteOrder::Big;
            else
                throw InputError(fmt::format("line {}: unknown byte order '{}'", line_no, f[1]));
        }
        // Georeferencing keys (xllcorner, ...) do not matter to the metrics.
    }
    return h;
}

// Leading lines whose first field is a header key are collected and parsed as a header. The first
// other non-empty line starts the data, and all values are gathered in reading order.
ClassGrid parse_ascii_grid(std::string_view content, std::optional<int64_t> rows, std::optional<int64_t> cols,
                           double background) {
    GridHeader header;
    std::string header_text;
    std::vector<double> values;
    int64_t data_lines = 0, width = -1;
    bool ragged = false, in_header = true;
    size_t pos = 0;
    int64_t line_no = 0;
    // The loop also takes a final line with no trailing newline. When the text ends in a newline,
    // the last pass sees an empty line past the end and stops there.
    while (pos <= content.size()) {
        size_t end = content.find('\n', pos);
        if (end == std::string_view::npos) end = content.size();
        std::string_view line = content.substr(pos, end - pos);
        pos = end + 1;
        ++line_no;
        auto f = text::fields(line, true);
        if (f.empty()) continue;
        if (in_header && is_header_key(f[0])) {
            header_text.append(line).push_back('\n');
            continue;
        }
        in_header = false;
        ++data_lines;
        if (width < 0) width = static_cast<int64_t>(f.size());
        else if (width != static_cast<int64_t>(f.size())) ragged = true;
        for (auto tok : f) {
            auto v = text::to_double(tok);
            if (!v) {
                // When a token is not a number, "nan" in any case is still accepted as a NaN cell.
                if (text::lower(tok) == "nan") v = std::nan("");
                else throw InputError(fmt::format("line {}: '{}' is not a number", line_no, tok));
            }
            values.push_back(*v);
        }
        if (end == content.size()) break;
    }
    header = parse_grid_header(header_text);
    // Dimensions come from the layout only when neither the caller nor the header gives them and
    // every data line has the same width. For example, three lines of four values make a 3 x 4
    // grid; ragged lines need explicit dimensions.
    if (!rows && !header.rows && !ragged && data_lines > 0) rows = data_lines;
    if (!cols && !header.cols && !ragged && width > 0) cols = width;
    ClassGrid g;
    g.rows = pick_dimension(rows, header.rows, "rows");
    g.cols = pick_dimension(cols, header.cols, "columns");
    const int64_t n = checked_cells(g.rows, g.cols);
    // Only the total count is checked, so with given dimensions the values may wrap across lines
    // in any way.
    if (static_cast<int64_t>(values.size()) != n)
        throw InputError(fmt::format("the text grid holds {} values, but {} x {} cells need {}", values.size(),
                                     g.rows, g.cols, n));
    g.cells.resize(static_cast<size_t>(n));
    for (int64_t i = 0; i < n; ++i) {
        try {
            // The header's no-data value is passed as the extra no-data value.
            g.cells[i] = cell_code(values[i], background, header.nodata);
        } catch (const InputError& e) {
            bad_cell(i, g.cols, e);
        }
    }
    return g;
}

std::unique_ptr<GridRows> grid_rows(const ClassGrid& grid) { return std::make_unique<MemoryGridRows>(grid); }

// A float grid is read lazily through pread. A text grid is parsed whole into memory, and the
// returned reader owns it.
std::unique_ptr<GridRows> open_grid(const Options& o) {
    if (o.data_type == DataType::FloatGrid) return open_float_grid(o);
    auto text = text::read_file(o.in_image);
    if (!text) throw InputError(fmt::format("cannot read the grid '{}'", o.in_image));
    return std::make_unique<OwnedGridRows>(parse_ascii_grid(*text, o.rows, o.cols, o.background));
}

// Every row is read in one call into a fresh ClassGrid.
ClassGrid read_grid(const Options& o) {
    const auto src = open_grid(o);
    ClassGrid g;
    g.rows = src->rows;
    g.cols = src->cols;
    g.cells.resize(static_cast<size_t>(g.rows * g.cols));
    src->read(0, g.rows, g.cells.data());
    return g;
}

}  // namespace korvane::fragstat
