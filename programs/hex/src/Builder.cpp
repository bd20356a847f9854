/*
 * Reads the input's extent and linear units through GDAL, covers that extent with a hexagon grid,
 * streams each hexagon's ring to a ShapeWriter, copies the input's .prj and writes the log.
 * runCommandLine parses the two numbers and calls build. It then writes the log whether or not the
 * build succeeded, as long as the five arguments were given. build turns each failure it meets,
 * including std::bad_alloc, into an Outcome, so the log gets a code. GDAL's error handler is
 * pushed for the run and popped by a local object's destructor on every return path.
 */
#include "hex/Builder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <new>
#include <string>

#include <cpl_error.h>
#include <gdal.h>
#include <ogr_api.h>
#include <ogr_srs_api.h>

#include "hex/ShapeWriter.h"

namespace hex {

namespace sfs = std::filesystem;

namespace {

constexpr double kSquareMetresPerHectare = 10000.0;
// Beyond this many "_Z" only the uniform readings are tried.
constexpr size_t kMaxMixedMarks = 8;

// Writes the log whole. It is made beside the user's files under a name the
// caller chose: a link planted under that name is not followed, and nothing
// but a plain file of its own (no other name links to it) is written.
bool writeLog(const std::string& log, const std::string& text) {
    const char* why = nullptr;
    // O_TRUNC is left out on purpose: the file is emptied only after fstat shows a regular file
    // with one link, so a hard-linked file is never cut short. O_NOFOLLOW turns a symlink into
    // ELOOP. O_NONBLOCK makes opening a FIFO with no reader fail with ENXIO instead of hanging.
    int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
    struct stat st {};
    if (fd < 0) {
        why = errno == ELOOP ? "it is a symbolic link"
              : errno == ENXIO || errno == EISDIR ? "it is not a plain file of its own"
                                                  : std::strerror(errno);
    } else if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) {
        why = "it is not a plain file of its own";
    } else if (::ftruncate(fd, 0) != 0) {
        why = std::strerror(errno);
    } else {
        // Loops over partial writes and retries after EINTR. A zero return counts as failure so
        // the loop cannot spin forever.
        for (size_t at = 0; at < text.size() && !why;) {
            ssize_t n = ::write(fd, text.data() + at, text.size() - at);
            if (n > 0)
                at += static_cast<size_t>(n);
            else if (n == 0 || errno != EINTR)
                why = n == 0 ? "nothing written" : std::strerror(errno);
        }
    }
    // A close error is reported only when nothing failed earlier, so the first reason is the one
    // printed.
    if (fd >= 0 && ::close(fd) != 0 && !why) why = std::strerror(errno);
    if (why) std::fprintf(stderr, "hex: cannot write the log %s: %s\n", log.c_str(), why);
    return !why;
}

std::string trimmed(const std::string& s) {
    const char* blanks = " \t";
    auto b = s.find_first_not_of(blanks);
    if (b == std::string::npos) return {};
    // For "  12 ", b is 2 and the last non-blank is at 3, so this yields substr(2, 2), which is
    // "12".
    return s.substr(b, s.find_last_not_of(blanks) - b + 1);
}

// A quoted argument as some shells leave it.
std::string unquoted(const std::string& s) {
    // Strips a single pair, and only when both ends are quotes; a lone quote stays.
    if (s.size() >= 2 && s.front() == '"' && s.back() == '"') return s.substr(1, s.size() - 2);
    return s;
}

bool isFile(const std::string& path) {
    std::error_code ec;
    return sfs::is_regular_file(path, ec);
}

// With no features, extent stays all zeros. metresPerUnit stays 1.0 unless a projected coordinate
// system gives a usable factor.
struct Input {
    Extent extent{0, 0, 0, 0};
    bool empty = true;
    double metresPerUnit = 1.0;
};

// Opens the shapefile and reads its extent and linear units.
bool readInput(const std::string& path, Input* in) {
    GDALAllRegister();
    const char* drivers[] = {"ESRI Shapefile", nullptr};
    // Only the shapefile driver is allowed, so no other format is opened at this path.
    GDALDatasetH ds = GDALOpenEx(path.c_str(), GDAL_OF_VECTOR | GDAL_OF_READONLY, drivers, nullptr, nullptr);
    if (!ds) return false;
    bool ok = false;
    // A dataset without a layer counts as unopened.
    if (OGRLayerH layer = GDALDatasetGetLayerCount(ds) > 0 ? GDALDatasetGetLayer(ds, 0) : nullptr) {
        ok = true;
        OGREnvelope env;
        // The extent is read only when the forced count finds at least one feature.
        if (OGR_L_GetFeatureCount(layer, TRUE) > 0 && OGR_L_GetExtent(layer, &env, TRUE) == OGRERR_NONE) {
            in->extent = {env.MinX, env.MinY, env.MaxX, env.MaxY};
            in->empty = false;
        }
        // Geographic coordinate systems keep the factor 1.0.
        if (OGRSpatialReferenceH srs = OGR_L_GetSpatialRef(layer); srs && OSRIsProjected(srs)) {
            double m = OSRGetLinearUnits(srs, nullptr);
            if (m > 0 && std::isfinite(m)) in->metresPerUnit = m;
        }
    }
    GDALClose(ds);
    return ok;
}

// "data/roads.shp" becomes "data/roads.prj".
std::string withExtension(const std::string& shp, const char* ext) {
    sfs::path p(shp);
    p.replace_extension(ext);
    return p.string();
}

}  // namespace

bool parseNumber(const std::string& text, double* value) {
    std::string t = trimmed(text);
    if (t.empty()) return false;
    char* end = nullptr;
    errno = 0;
    double v = std::strtod(t.c_str(), &end);
    // The whole trimmed text must be consumed, so "2.5x" fails; "1e400" fails through ERANGE.
    if (end != t.c_str() + t.size() || errno == ERANGE || !std::isfinite(v)) return false;
    // strtod also reads "0x1p3", "inf" and "nan"; a typed number is decimal.
    if (t.find_first_of("xXnNiI") != std::string::npos) return false;
    *value = v;
    return true;
}

// For "roads_Zhp" the single mark gives "roads.shp", "roads.Shp" and "roads_Zhp", in that order.
std::vector<std::string> inputCandidates(const std::string& argument) {
    std::vector<size_t> marks;
    // The search resumes after each mark, so the marks never overlap.
    for (size_t i = argument.find("_Z"); i != std::string::npos; i = argument.find("_Z", i + 2)) marks.push_back(i);
    std::vector<std::string> out;
    auto reading = [&](auto choose) {
        std::string s = argument;
        for (size_t j = 0; j < marks.size(); ++j) {
            const char* r = choose(j);
            s[marks[j]] = r[0];
            s[marks[j] + 1] = r[1];
        }
        // Drops a reading already listed, since mixed readings repeat the uniform ones.
        for (const auto& o : out)
            if (o == s) return;
        out.push_back(s);
    };
    static const char* kReadings[] = {".s", ".S", "_Z"};
    for (const char* r : kReadings) reading([&](size_t) { return r; });
    // With zero or one mark the three uniform readings already cover every case. With two marks
    // the 9 mixed combinations add 6 new paths, 9 in all. The bound keeps it at most 3^8 = 6561
    // combinations.
    if (marks.size() > 1 && marks.size() <= kMaxMixedMarks) {
        size_t combos = 1;
        for (size_t j = 0; j < marks.size(); ++j) combos *= 3;
        for (size_t n = 0; n < combos; ++n)
            reading([&](size_t j) {
                size_t v = n;
                // Picks base-3 digit j of n, so each combination sets mark j from its own digit.
                for (size_t k = 0; k < j; ++k) v /= 3;
                return kReadings[v % 3];
            });
    }
    return out;
}

Outcome build(const std::string& inputArgument, const std::string& outputBase, double hectares, double offset) {
    try {
        std::string inputPath;
        // The first candidate that is a regular file wins, in the order inputCandidates gives.
        for (const auto& c : inputCandidates(inputArgument))
            if (isFile(c)) {
                inputPath = c;
                break;
            }
        Input in;
        if (inputPath.empty() || !readInput(inputPath, &in))
            return {Code::InputNotOpened, "cannot open the input shapefile " + inputArgument};

        // Hectares become square map units. With metres, 1 ha is 10000. With feet (0.3048 m), it
        // is 10000 / 0.09290304 ≈ 107639 square feet.
        const double area = hectares * kSquareMetresPerHectare / (in.metresPerUnit * in.metresPerUnit);
        // Checked before HexGrid is built. Any failing code other than TooMany gets the
        // larger-than-extent text.
        Code check = checkTessellation(in.extent, area, offset);
        if (check != Code::Success) {
            return {check, check == Code::TooMany ? "more than 10000000 hexagons, or an area that is not positive"
                                                  : "the hexagon is larger than the extent of the input"};
        }
        HexGrid grid(in.extent, area, offset);

        ShapeWriter writer;
        if (Code c = writer.create(outputBase); c != Code::Success)
            return {c, "cannot create the output " + outputBase + " (.shp, .shx, .dbf; none may exist yet)"};
        grid.forEach([&](int64_t c, int64_t r) { writer.add(grid.ring(c, r)); });
        if (Code c = writer.finish(); c != Code::Success) return {c, "cannot write the output " + outputBase};

        // Tries ".prj" and then ".PRJ". With neither present, the output has no .prj and no note
        // is added.
        std::string prj = withExtension(inputPath, ".prj");
        if (!isFile(prj)) prj = withExtension(inputPath, ".PRJ");
        std::string note;
        if (isFile(prj)) {
            std::error_code ec;
            // A failed copy only adds a note; the outcome stays Success.
            sfs::copy_file(prj, outputBase + ".prj", sfs::copy_options::overwrite_existing, ec);
            if (ec) note = "; the coordinate system (.prj) could not be copied";
        }
        return {Code::Success, std::to_string(writer.written()) + " hexagons of side " + std::to_string(grid.side()) +
                                   " written to " + outputBase + ".shp" + note};
    } catch (const std::bad_alloc&) {
        // Only std::bad_alloc is caught here; other exceptions leave build.
        return {Code::OutOfMemory, "out of memory"};
    }
}

// Returns 0 for help and version, and 2 for a wrong argument count without writing a log. It
// returns 1 when the build fails or the log cannot be written.
int runCommandLine(const std::vector<std::string>& args) {
    // GDAL keeps quiet while the builder runs. The handler is this thread's
    // and is taken off again, so a caller's own stays as it was.
    CPLPushErrorHandler(CPLQuietErrorHandler);
    // The destructor pops the handler on every return below, so the caller's handler is restored.
    struct QuietEnds {
        ~QuietEnds() { CPLPopErrorHandler(); }
    } quietEnds;
    const char* usage = "usage: hex INPUT.shp OUTPUT LOG AREA_HECTARES OFFSET\n"
                        "  covers the extent of INPUT.shp with regular hexagons of AREA_HECTARES hectares\n"
                        "  (OFFSET from 0 to 1) written to OUTPUT; the result code goes to LOG.\n"
                        "  --help prints this text, --version the version.\n";
    if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
        std::fputs(usage, stdout);
        return 0;
    }
    if (args.size() == 1 && args[0] == "--version") {
        std::printf("hex %d.%d.%d\n", KORVANE_VERSION_MAJOR, KORVANE_VERSION_MINOR, KORVANE_VERSION_REVISION);
        return 0;
    }
    if (args.size() != 5) {
        std::fputs(usage, stderr);
        return 2;
    }
    const std::string log = unquoted(args[2]);
    Outcome result;
    double hectares = 0, offset = 0;
    if (!parseNumber(args[3], &hectares) || !parseNumber(args[4], &offset))
        result = {Code::BadArguments, "the area and the offset must be numbers"};
    else
        result = build(unquoted(args[0]), unquoted(args[1]), hectares, offset);

    // The log is the code's value as one char, a space, the detail, then CRLF.
    const bool logged = writeLog(log, std::string(1, static_cast<char>(result.code)) + " " + result.detail + "\r\n");
    if (result.code != Code::Success) std::fprintf(stderr, "hex: %s\n", result.detail.c_str());
    return result.code == Code::Success && logged ? 0 : 1;
}

}  // namespace hex
