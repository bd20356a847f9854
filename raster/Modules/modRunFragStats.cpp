/*
 * Runs the external fragstat program on a raster exported as a float grid, and explains its
 * failures. RunFragStats checks the source's cell size and class values and may ask the user about
 * disk space. It refuses an export that wouldn't fit the scratch disk, then exports the grid and
 * starts or runs fragstat with output captured into fragstat.err. The exit code and that text go
 * into a FragStatsRunInfo, either directly or later through WaitForFragStats.
 * FragStatsMissingOutputMessage and FragStatsExitReport turn that info into messages. A test can
 * replace the program path, which FragStatsProgram reads on each run.
 */
#include "raster/Modules/modRunFragStats.h"

#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <optional>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "fragstat/fragstat.h"
#include "host/Failure.h"
#include "host/System.h"
#include "host/Ui.h"
#include "shared/App.h"
#include "shared/ErrorHandling.h"

namespace kv {

namespace fragstat = korvane::fragstat;
namespace h = korvane::host;
namespace hfs = korvane::host::fs;

namespace {
constexpr const char* kCRLF = "\r\n";
// The largest whole number from which on a 32-bit float no longer holds
// every whole number exactly.
constexpr int64_t kFloatExact = 16777216;
}  // namespace

namespace {
// The bytes free to this user on the disk that holds `folder`; nothing when
// its file system tells no sizes (some report none at all).
std::optional<uint64_t> FreeBytes(const std::string& folder) {
    struct statvfs v {};
    // A file system reporting 0 total blocks is treated as telling no sizes.
    if (::statvfs(folder.c_str(), &v) != 0 || v.f_blocks == 0) return std::nullopt;
    // f_bavail counts blocks free to unprivileged users; multiplied by the fragment size f_frsize
    // it gives bytes.
    return static_cast<uint64_t>(v.f_bavail) * static_cast<uint64_t>(v.f_frsize);
}

// Less free than this after fragstat failed: its output did not fit.
constexpr uint64_t kNearlyFull = 1 << 20;

// Matches the C library's own texts for "no space" and "quota exceeded", as strerror gives them in
// the running locale.
bool SaysDiskFull(const std::string& text) {
    return text.find(std::strerror(ENOSPC)) != std::string::npos ||
           text.find(std::strerror(EDQUOT)) != std::string::npos;
}

// Decimal units with one decimal: 1,500,000 bytes is "1.5 MB", and 999 is "999 bytes".
std::string SizeText(uint64_t bytes) {
    if (bytes >= 1000ull * 1000 * 1000) return fmt::format("{:.1f} GB", static_cast<double>(bytes) / 1e9);
    if (bytes >= 1000ull * 1000) return fmt::format("{:.1f} MB", static_cast<double>(bytes) / 1e6);
    if (bytes >= 1000) return fmt::format("{:.1f} kB", static_cast<double>(bytes) / 1e3);
    return fmt::format("{} bytes", bytes);
}

std::string MakeRoom() {
    return std::string(kCRLF) + "Make room on it, or set TMPDIR to a folder on a disk with more free space.";
}

// A function-local static, so the override exists before any use. Empty means the fragstat beside
// the application.
std::string& programInstead() {
    static std::string program;
    return program;
}
}  // namespace

std::string FragStatsMissingOutputMessage(bool TrackErrors, const std::string& folder, const FragStatsRunInfo* info) {
    if (info && !folder.empty()) {
        // A failed export is reported before anything about fragstat itself.
        if (info->scratchFull)
            return fmt::format("The raster was not exported for FRAGSTATS: the disk of the scratch folder {} has no "
                               "room for it, so no FRAGSTATS output file was created.{}",
                               folder, MakeRoom());
        // Free space is measured now, after the failure, and only when exitCode is not -1. Without
        // sizes from the file system, only the error text can show a full disk.
        const std::optional<uint64_t> free = info->exitCode != -1 ? FreeBytes(folder) : std::nullopt;
        if (info->exitCode != -1 && (SaysDiskFull(info->errorText) || (free && *free < kNearlyFull)))
            return fmt::format("FRAGSTATS could not write its output: the disk of the scratch folder {} is full{}, "
                               "so no FRAGSTATS output file was created.{}",
                               folder, free ? " (" + SizeText(*free) + " free)" : std::string(), MakeRoom());
    }
    std::string text =
        "The raster file was exported successfully, but FRAGSTATS failed to run or successfully complete, so no "
        "FRAGSTATS output file was created.  ";
    // TrackErrors picks the advice: reclassify when errors were tracked, else turn on verbose
    // tracking.
    text += TrackErrors ? "This suggests that the file is too large, or too complex, for PC Fragstats.  Try "
                          "RECLASSIFYING to set a larger cell size, and/or fewer classes "
                        : "Select the Verbose Error Tracking box to help trace the problem";
    return text;
}

std::string FragStatsExitReport(const FragStatsRunInfo& info, const std::string& folder) {
    // Example: exit code 2 with empty error text gives "fragstat ended with exit code 2", a line
    // break, and the folder.
    return fmt::format("{}{}fragstat ended with exit code {}{}{}{}The files of the run are in {}", kCRLF, kCRLF,
                       info.exitCode, info.errorText.empty() ? "" : ": ", info.errorText, kCRLF, folder);
}

std::optional<GridStatsFile> ReadGridStatsFile(const std::string& path, bool landscape) {
    GridStatsFile file;
    file.landscape = landscape;
    file.output = ReadFragStatsOutput(path);
    // On a malformed file the user is told and nullopt comes back, so the caller writes nothing to
    // the table.
    if (file.output.ok()) return file;
    MsgBox(fmt::format("The fragstat output {} is malformed: {}.{}Nothing was written to the table.", path,
                       file.output.problem, kCRLF),
           h::mb::Exclamation, "Malformed Output");
    return std::nullopt;
}

namespace {
std::string FragStatsErrorFile(const FragStatsFolder& folder) { return hfs::BuildPath(folder.path(), "fragstat.err"); }

void NoteFragStatsExit(const FragStatsFolder& folder, int32_t code, FragStatsRunInfo* info) {
    // With no info to fill, nothing is read.
    if (!info) return;
    const std::string errors = FragStatsErrorFile(folder);
    info->exitCode = code;
    // A missing error file leaves the text empty. Trailing CR and LF are trimmed so the text sits
    // within one line of the exit report.
    info->errorText = hfs::FileExists(errors) ? hfs::ReadAll(errors) : std::string();
    while (!info->errorText.empty() && (info->errorText.back() == '\n' || info->errorText.back() == '\r'))
        info->errorText.pop_back();
}
}  // namespace

void WaitForFragStats(h::StartedProgram& program, const FragStatsFolder& folder, FragStatsRunInfo* info) {
    // For a program started with options.started: its exit is recorded the same way as a run
    // RunFragStats waited for itself.
    NoteFragStatsExit(folder, program.wait(), info);
}

std::string FragStatsProgram() {
    return programInstead().empty() ? hfs::BuildPath(App::Path(), "fragstat") : programInstead();
}

void testing::UseFragStatsProgram(std::string program) { programInstead() = std::move(program); }

double FragStatsMegabytes(int64_t rows, int64_t cols) {
    // 64-bit: a 20,000 x 20,000 grid is 1.6 thousand million bytes.
    const int64_t bytes = rows * cols * 4;
    return static_cast<double>(bytes) / 1000.0 / 1000.0;
}

std::string FragStatsSpaceQuestion(const FragStatsSource& source, int64_t classes, double cellSize,
                                   const std::string& folder) {
    const double mb = FragStatsMegabytes(source.rows, source.cols);
    std::string text = fmt::format("Grid has {} rows and {} columns, {} classes, and a cell size of {} .", source.rows,
                                   source.cols, classes, NumberText(cellSize));
    // From 1000 MB on, the amount is divided by 1000 and shown in GB.
    if (mb >= 1000)
        text += "This operation will require " + NumberText(mb / 1000) +
                "GB of free space on the drive where your temp disk is located. ";
    else
        text += "This operation will require " + NumberText(mb) +
                " MB of free space on the drive where your temp disk is located. ";
    text += "  If the drive runs out of space, no FRAGSTATS output will be reported.";
    text += "  The binary image file, and raw FRAGSTATS output are located in " + folder + kCRLF + kCRLF + "CONTINUE?";
    return text;
}

std::string FragStatsSourceProblem(const FragStatsSource& source, const std::vector<int64_t>& classValues) {
    // !(x > 0) also rejects NaN, and isfinite rejects infinity.
    if (!(source.cellX > 0) || !(source.cellY > 0) || !std::isfinite(source.cellX) || !std::isfinite(source.cellY))
        return fmt::format("The raster {} has no usable cell size.  Cannot continue.", source.name);
    const double larger = std::max(source.cellX, source.cellY);
    // The relative difference must stay within one part in a million: cells of 30 by 30.0001
    // differ by about 3.3e-6 and are refused.
    if (std::abs(source.cellX - source.cellY) / larger > 1e-6)
        return fmt::format(
            "The cells of {} are {} by {} map units.  fragstat measures square cells only, so its areas and "
            "edges would be wrong.{}Resample the raster to square cells.  Cannot continue.",
            source.name, NumberText(source.cellX), NumberText(source.cellY), kCRLF);
    std::vector<int64_t> beyond;
    bool noData = false;
    for (int64_t v : classValues) {
        // -9999 is checked before the range and negative tests, so its own message wins although
        // it is negative too.
        if (v == -9999) noData = true;
        // 16777216 is still accepted; 16777217 or -16777217 is refused.
        if (v > kFloatExact || v < -kFloatExact) beyond.push_back(v);
    }
    if (noData)
        return fmt::format(
            "The raster {} has cells of class -9999, the value that marks cells outside the landscape in the "
            "grid handed to fragstat.{}Reclassify them to another value.  Cannot continue.",
            source.name, kCRLF);
    if (!beyond.empty())
        return fmt::format(
            "The raster {} has class values beyond {} (such as {}), which the float grid handed to fragstat "
            "cannot hold exactly.{}Reclassify them to smaller values.  Cannot continue.",
            source.name, kFloatExact, beyond.front(), kCRLF);
    // fragstat reads a cell of class -k as a border cell of class k outside
    // the landscape: it would leave such cells out of every value.
    std::set<int64_t> negative;
    for (int64_t v : classValues)
        if (v < 0) negative.insert(v);
    if (!negative.empty()) {
        // The ten nearest to 0 by name, then how many more.
        std::vector<std::string> named;
        // Walks from the negative nearest 0 downwards and inserts at the front, so the list reads
        // ascending. For -1 to -12 it names -10 to -1, then "and 2 more".
        for (auto v = negative.rbegin(); v != negative.rend() && named.size() < 10; ++v)
            named.insert(named.begin(), std::to_string(*v));
        if (negative.size() > named.size()) named.push_back(fmt::format("and {} more", negative.size() - named.size()));
        return fmt::format(
            "The raster {} has negative class values ({}). fragstat reads a cell of class -k as a border cell "
            "of class k outside the landscape, so these cells would be left out of every value.{}Reclassify "
            "them to values of 0 or more.  Cannot continue.",
            source.name, fmt::join(named, ", "), kCRLF);
    }
    return {};
}

// The cast truncates toward zero. A table without a Value field gives an empty list, and
// FragStatsSourceProblem then runs only its cell-size checks.
std::vector<int64_t> ValueTableClasses(h::Table& valueTable) {
    std::vector<int64_t> values;
    const int32_t at = valueTable.findField("Value");
    if (at < 0) return values;
    h::Cursor rows = valueTable.search(nullptr, true);
    while (h::RowPtr r = rows.next())
        if (!h::isNull(r->value(at))) values.push_back(static_cast<int64_t>(h::toDouble(r->value(at))));
    return values;
}

std::string FragStatsExportSpaceProblem(const std::string& name, int64_t rows, int64_t cols,
                                        const std::string& folder, const std::string& flt) {
    const std::optional<uint64_t> free = FreeBytes(folder);
    // When the free space or the size can't be known, nothing is refused and the export goes
    // ahead.
    if (!free || rows <= 0 || cols <= 0) return {};
    // The cells, 4 bytes each, and a block for the header.
    const uint64_t need = static_cast<uint64_t>(rows) * static_cast<uint64_t>(cols) * 4 + 4096;
    // A grid already written there (a region's cut) takes its room from the free space.
    uint64_t there = 0;
    std::error_code ec;
    if (!flt.empty())
        if (const auto size = std::filesystem::file_size(flt, ec); !ec) there = static_cast<uint64_t>(size);
    // there >= need is tested first, so need - there cannot wrap. Example: 1000 x 1000 cells need
    // 4,004,096 bytes; an existing grid of 4,000,000 bytes leaves 4,096 that must be free.
    if (there >= need || need - there <= *free) return {};
    return fmt::format("The grid {} exported for FRAGSTATS ({} rows, {} columns) needs {} of disk space, but the "
                       "disk of the scratch folder {} has {} free.{}  Cannot continue.",
                       name, rows, cols, SizeText(need), folder, SizeText(*free), MakeRoom());
}

std::string RunFragStats(FragStatsFolder& folder, const FragStatsSource& source, bool blnMnn, bool blnCwed,
                         bool blnDiag, const std::string& bufferDistance, const std::string& MPIValue,
                         const std::string& BoundaryInfluence, const std::string& CWEDFileName, bool TrackErrors,
                         const FragStatsOptions& options, FragStatsRunInfo* info) {
    // result stays empty on every early return, so a caller can tell a run that reached fragstat
    // by a non-empty base path.
    std::string result;
    Procedure proc(options.procedureName, options.modulePath, TopLevel);
    proc.run([&] {
        proc.line = __LINE__;
        FragStatsCommand command;
        command.program = FragStatsProgram();

        // The weight file: a missing one is warned about and left out.
        if (!CWEDFileName.empty() && blnCwed) {
            if (hfs::FileExists(CWEDFileName)) {
                command.weightFile = CWEDFileName;
            } else {
                MsgBox("Cannot find weight file '" + CWEDFileName + "'.  Ignoring Metric.", h::mb::Exclamation,
                       "Missing Information");
            }
        }
        proc.line = __LINE__;
        command.base = folder.base();
        // A path holding a double quote throws out of run. An empty weight file path passes.
        for (const std::string& path : {command.base, command.weightFile, command.program})
            if (path.find('"') != std::string::npos)
                h::fail(h::err::InvalidCall, "Korvane", "A path with a double quote cannot be handed to fragstat: " + path);

        proc.line = __LINE__;
        command.rows = source.rows;
        command.cols = source.cols;
        // The smaller of the two sides is taken; the check below refuses cells differing by more
        // than one part in a million.
        command.cellSize = source.cellX < source.cellY ? source.cellX : source.cellY;
        // Without a classValues callback the class checks see an empty list.
        std::vector<int64_t> classes = source.classValues ? source.classValues() : std::vector<int64_t>{};
        std::string problem = FragStatsSourceProblem(source, classes);
        if (!problem.empty()) {
            MsgBox(problem, h::mb::Exclamation, "Cannot Continue");
            return;
        }

        // The question is asked only on verbose runs that ask for confirmation. Answering No ends
        // the run with an empty result.
        if (options.confirmSpace && TrackErrors) {
            proc.line = __LINE__;
            std::set<int64_t> distinct(classes.begin(), classes.end());
            std::string question = FragStatsSpaceQuestion(source, static_cast<int64_t>(distinct.size()),
                                                          command.cellSize, folder.path());
            if (MsgBox(question, h::mb::YesNo, "Space Requirements") == h::mb::No) {
                MsgBox("User chose to quit", h::mb::OKOnly);
                return;
            }
        }

        proc.line = __LINE__;
        command.bufferDistance = bufferDistance;
        command.MPIValue = MPIValue;
        command.BoundaryInfluence = BoundaryInfluence;
        command.diag = blnDiag;
        command.mnn = blnMnn;

        // The export, refused before it begins when it would not fit.
        proc.line = __LINE__;
        const std::string flt = command.base + ".flt";
        // An existing .flt at that path counts toward the room already held. A refusal sets
        // scratchFull so the later message blames the scratch disk.
        const std::string space = FragStatsExportSpaceProblem(source.name, source.rows, source.cols, folder.path(), flt);
        if (!space.empty()) {
            if (info) info->scratchFull = true;
            MsgBox(space, h::mb::Exclamation, "Not Enough Disk Space");
            return;
        }
        std::string exportError;
        // Only host Failures are caught here. Their description is tested below for disk-full
        // text; other exceptions pass through.
        try {
            source.exportGrid(flt);
        } catch (const h::Failure& f) {
            exportError = f.description();
        }
        if (SaysDiskFull(exportError)) {
            if (info) info->scratchFull = true;
            MsgBox(fmt::format("The grid {} could not be exported to {}: the disk of the scratch folder {} is full.{}",
                               source.name, flt, folder.path(), MakeRoom()),
                   h::mb::Exclamation, "Not Enough Disk Space");
            return;
        }
        // An export that raised nothing but left no file also counts as failed; it is reported
        // only on verbose runs.
        if (!exportError.empty() || !hfs::FileExists(flt)) {
            if (TrackErrors)
                kv::MsgBox("Raster was not exported to " + flt + ".  Check available disk space" +
                           (exportError.empty() ? std::string() : kCRLF + exportError),
                       h::mb::OKOnly, "Conversion Failed", h::AfterBox::Stops);
            return;
        }
        // A verbose run's progress: the run goes on.
        if (TrackErrors) kv::MsgBox("Raster successfully exported to " + flt, h::mb::OKOnly, {}, h::AfterBox::GoesOn);

        proc.line = __LINE__;
        // info keeps the command line without the second argument. The user sees the variant built
        // with true.
        if (info) info->commandLine = FragStatsCommandLine(command);
        if (TrackErrors)
            kv::MsgBox(FragStatsCommandLine(command, true), h::mb::OKOnly, "FRAGSTATS command line string",
                   h::AfterBox::GoesOn);

        proc.line = __LINE__;
        h::Shell shell;
        // Its output lies in the run's own folder, which the run reads and
        // (unless verbose) removes: nothing there is to outlive a crash, so
        // fragstat need not sync it to the disk.
        const std::vector<std::string> scratch{std::string(fragstat::kScratchVariable) + "=1"};
        // With options.started, fragstat is started and not waited for, so the caller must call
        // WaitForFragStats to record its exit. Otherwise the run waits here.
        if (options.started) {
            *options.started = shell.StartCapturing(FragStatsCommandLine(command), FragStatsErrorFile(folder), scratch);
        } else {
            // Its progress comes on a pipe of its own, never into the error
            // file that a failure's message quotes.
            const int32_t code =
                options.showProgress
                    ? shell.RunCapturingProgress(FragStatsCommandLine(command), FragStatsErrorFile(folder),
                                                 fragstat::kProgressVariable, scratch)
                    : shell.RunCapturing(FragStatsCommandLine(command), FragStatsErrorFile(folder), scratch);
            NoteFragStatsExit(folder, code, info);
        }
        // The base is returned whatever fragstat's exit code; callers judge success from info and
        // the output files.
        result = command.base;
    });
    return result;
}

}  // namespace kv
