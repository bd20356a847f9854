// The program's flow: command line, grid, metrics, output files.
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <ostream>
#include <sstream>

#include "engine.h"
#include "output_files.h"
#include "fragstat/fragstat.h"
#include "text.h"

namespace korvane::fragstat {
namespace {

namespace fs = std::filesystem;

using detail::OutputFile;

OutputFile patch_file(const Results& r, const Params& p, const std::string& base, const std::string& lid) {
    OutputFile f{base + ".patch", "LID PID TYPE AREA PERIM SHAPE FRAC CORE NCORE CAI NEAR PROXIM", {}};
    const double c = p.cell_size, ha = c * c / 1e4;
    for (const auto& rec : r.patches) {
        const auto cells = static_cast<double>(rec.cells);
        // The perimeter is the number of cell sides on the patch edge times the side length, and
        // FRAC is computed from that perimeter and the area.
        const double a_m2 = cells * c * c, per = static_cast<double>(rec.perimeter_sides) * c;
        const double frac = detail::patch_fractal(per, a_m2);
        // SHAPE is 0.25 times the edge sides over the square root of the cell count, so a square
        // block gives 1: one cell has 4 sides (0.25·4/1), and a 2×2 block has 8 (0.25·8/2). CAI is
        // core cells as a percentage of all cells.
        f.lines.push_back(fmt::format(
            "{} {} {} {} {} {} {} {} {} {} {} {}", lid, rec.id, rec.type, format_value(cells * ha, false),
            format_value(per, false),
            format_value(0.25 * static_cast<double>(rec.perimeter_sides) / std::sqrt(cells), false),
            format_value(frac, false), format_value(static_cast<double>(rec.core_cells) * ha, false), rec.cores,
            format_value(100.0 * static_cast<double>(rec.core_cells) / cells, false),
            format_value(rec.nearest, false), format_value(rec.proximity, false)));
    }
    return f;
}

// Where the run tells how far it is: the descriptor named in the
// environment by the program that started it, when it is open for writing;
// -1 otherwise.
int progress_descriptor() {
    // An unset or empty variable means no progress output.
    const char* text = std::getenv(kProgressVariable);
    if (!text || !*text) return -1;
    int fd = -1;
    const char* end = text + std::char_traits<char>::length(text);
    auto [stop, ec] = std::from_chars(text, end, fd);
    // from_chars must consume the whole text, so "7x" or " 7" give -1. Descriptors 0 to 2, and
    // negatives such as "-3", are refused so progress lines never mix into the standard streams.
    if (ec != std::errc() || stop != end || fd <= 2) return -1;
    // F_GETFL fails on a descriptor that is not open, and a read-only one cannot take the lines.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || (flags & O_ACCMODE) == O_RDONLY) return -1;
    return fd;
}

// Writes the share done as a line on fd whenever it rises by a thousandth.
class ProgressLines {
public:
    explicit ProgressLines(int fd) : fd_(fd) {}
    void operator()(double share) {
        // The share is clamped to [0,1] and truncated to thousandths. Because written_ starts at
        // -1, the first call writes even at 0 ("0.000"); after that only a rise is written, so
        // 0.4567 followed by 0.4569 writes "0.456" once.
        const int permille = static_cast<int>(std::clamp(share, 0.0, 1.0) * 1000.0);
        if (fd_ < 0 || permille <= written_) return;
        written_ = permille;
        const std::string line = fmt::format("{}.{:03}\n", permille / 1000, permille % 1000);
        // Loops over partial writes and retries on EINTR. A zero-length or failed write sets fd_
        // to -1, and every later call returns at once.
        for (size_t at = 0; at < line.size();) {
            const ssize_t n = ::write(fd_, line.data() + at, line.size() - at);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {   // a write that fails: the run goes on without
                fd_ = -1;
                return;
            }
            at += static_cast<size_t>(n);
        }
    }

private:
    int fd_;
    int written_ = -1;
};

}  // namespace

Params params_from(const Options& o, std::optional<WeightTable> weights) {
    Params p;
    p.cell_size = o.cell_size;
    p.edge_depth = o.edge_depth;
    p.bwt = o.bwt;
    p.diags = o.diags;
    p.prox_dist = o.prox_dist;
    p.nndist = o.nndist;
    p.max_classes = o.max_classes;
    p.weights = std::move(weights);
    p.patch_records = o.patch_stats;
    p.threads = o.threads;
    return p;
}

// Exit codes: 0 for help, version or success; 2 for a command-line error, printed with the usage
// text; 1 for any other caught failure. --help and --version count only as the sole argument;
// otherwise the arguments go to parse_command_line.
int run(std::span<const std::string> args, std::ostream& out, std::ostream& err) {
    if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
        out << usage_text();
        return 0;
    }
    if (args.size() == 1 && args[0] == "--version") {
        out << "fragstat " << KORVANE_VERSION_MAJOR << "." << KORVANE_VERSION_MINOR << "." << KORVANE_VERSION_REVISION
            << "\n";
        return 0;
    }
    Options o;
    try {
        o = parse_command_line(args);
    } catch (const UsageError& e) {
        err << "fragstat: " << e.what() << "\n" << usage_text();
        return 2;
    }
    auto warn = [&](const std::string& m) { err << "fragstat: warning: " << m << "\n"; };
    try {
        if (o.id_image) warn("the patch id image is not supported; ignored");
        if (o.desc_file) warn("the class descriptor file is not supported; classes are named by their values");
        std::optional<WeightTable> weights;
        if (o.weight_file) {
            // An unreadable weight file only warns; weights stays empty and the run goes on.
            if (auto content = text::read_file(*o.weight_file)) {
                std::vector<std::string> w;
                weights = parse_weight_file(*content, o.background, w);
                for (const auto& m : w) warn(m);
            } else {
                warn(fmt::format("cannot read the weight file '{}'; CWED is not computed", *o.weight_file));
            }
        }
        const auto grid = open_grid(o);
        Params p = params_from(o, std::move(weights));
        // Held by shared_ptr so that the callback handed to compute and the final call after
        // write_all share one written_ count. Thus "1.000" is written at most once.
        auto progress = std::make_shared<ProgressLines>(progress_descriptor());
        p.progress = [progress](double share) { (*progress)(share); };
        const Results r = compute(*grid, p);
        for (const auto& m : r.warnings) warn(m);

        const std::string lid = lid_token(o.in_image);
        std::vector<OutputFile> files;
        // The `.land` file is always written, while `.class` and `.patch` are written only when
        // asked for; write_all takes them together as one set.
        files.push_back({o.out_base + ".land", land_header(), {land_line(r, lid)}});
        if (o.class_stats) files.push_back({o.out_base + ".class", class_header(), class_lines(r, lid)});
        if (o.patch_stats) files.push_back(patch_file(r, p, o.out_base, lid));
        detail::write_all(files);
        (*progress)(1.0);
        return 0;
    } catch (const InputError& e) {
        err << "fragstat: " << e.what() << "\n";
    } catch (const std::bad_alloc&) {
        err << "fragstat: not enough memory for this grid\n";
    } catch (const std::exception& e) {
        err << "fragstat: " << e.what() << "\n";
    }
    return 1;
}

// Sends both the normal output and the errors to err.
int run(std::span<const std::string> args, std::ostream& err) { return run(args, err, err); }

}  // namespace korvane::fragstat
