/*
 * Supports one run of the external fragstat program: a private scratch folder that removes itself,
 * the argument list built from a FragStatsCommand, a range check of the typed parameters, and a
 * parser for the program's output. The folder is made and registered in the constructor and
 * removed in the destructor unless keep() was called; base() names the files inside it. Parsing
 * splits the output into header blocks with their data lines and stops at the first malformed
 * line, returning what it has with a problem message, so callers check ok() before using blocks.
 */
#include "raster/Modules/modFragStats.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include <fmt/format.h>

#include "host/Failure.h"
#include "host/FileReplace.h"
#include "host/Interrupt.h"
#include "host/System.h"
#include "host/table/Value.h"

namespace kv {

namespace h = korvane::host;
namespace stdfs = std::filesystem;

// ---- the run's folder ---------------------------------------------------------

FragStatsFolder::FragStatsFolder(h::fs::FolderRemover* removal) : removal_(removal) {
    // Mode 0700, under a name nobody else holds, with the process id in it.
    path_ = h::interrupt::makeScratchFolder(h::fs::GetTempFolder(), "korvane-fragstat.", signalId_);
    // An empty path is treated as failure; the message adds the text of the current errno.
    if (path_.empty())
        h::fail(h::err::PathNotFound, "Korvane",
                fmt::format("Cannot make a working folder in {}: {}.", h::fs::GetTempFolder(), std::strerror(errno)));
    h::addWorkingFolder(path_);
}

FragStatsFolder::~FragStatsFolder() {
    // A kept folder is left on disk.
    if (keep_ || path_.empty()) return;
    if (removal_) {
        // Still known to the interrupt watcher until the remover has taken it
        // (the name holds this process's id: nobody else makes it meanwhile);
        // its lock goes now, so that a run of many folders holds few.
        h::interrupt::letGo(signalId_);
        removal_->remove(path_);
        return;
    }
    // Without a remover the folder is deleted here. Errors go into ec, so remove_all does not
    // throw from the destructor. The interrupt registration is forgotten only after the deletion.
    std::error_code ec;
    h::interrupt::letGo(signalId_);
    stdfs::remove_all(path_, ec);
    h::interrupt::forget(signalId_);
}

void FragStatsFolder::keep() {
    // A second call does nothing, so the folder is marked with the interrupt watcher only once.
    if (keep_) return;
    keep_ = true;
    h::interrupt::keepFolder(path_, signalId_);
}

std::string FragStatsFolder::base() const { return h::fs::BuildPath(path_, "frag_av"); }

// ---- the command line -----------------------------------------------------------

std::string NumberText(double x) { return fmt::format("{}", x); }

namespace {
std::string quoted(const std::string& s) { return "\"" + s + "\""; }
std::string orDefault(const std::string& typed, const std::string& fallback) {
    return typed.empty() ? fallback : typed;
}
}  // namespace

// The cell size text is also the buffer distance default: cellSize 30 with an empty bufferDistance
// gives "30" in both fields.
std::vector<std::string> FragStatsFields(const FragStatsCommand& c) {
    const std::string cell = NumberText(c.cellSize);
    return {
        quoted(c.program),
        quoted(c.base + ".flt"),
        quoted(c.base),
        cell,
        orDefault(c.bufferDistance, cell),
        "7",
        std::to_string(c.rows),
        std::to_string(c.cols),
        "-9999",
        "$",
        quoted(orDefault(c.weightFile, "$")),
        "$",
        "$",
        orDefault(c.BoundaryInfluence, "1"),
        c.diag ? "y" : "n",
        orDefault(c.MPIValue, "1000000000"),
        c.mnn ? "y" : "n",
        "NO",
        "$",
    };
}

std::string FragStatsCommandLine(const FragStatsCommand& c, bool display) {
    std::string line;
    for (const std::string& field : FragStatsFields(c)) {
        // The separator goes before every field but the first; in display mode it is CR LF and a
        // space, giving one field per line.
        if (!line.empty()) line += display ? "\r\n " : " ";
        line += field;
    }
    return line;
}

// ---- the analysis parameters -------------------------------------------------------

std::string FragStatsParameterProblem(const std::string& bufferDistance, const std::string& MPIValue,
                                      const std::string& BoundaryInfluence) {
    // The references bind to the function's parameters, which outlive the loop.
    struct Check {
        const char* what;
        const std::string& text;
        double max;
    } checks[] = {
        {"MPI Threshold", MPIValue, HUGE_VAL},
        {"Buffer Distance", bufferDistance, HUGE_VAL},
        {"Boundary Influence", BoundaryInfluence, 1.0},
    };
    for (const Check& c : checks) {
        // An empty text is skipped, because the command line then uses its default.
        if (c.text.empty()) continue;
        double v = 0;
        bool number = h::parseNumber(c.text, v);
        // A text that does not parse, is negative, or exceeds max fails. For example, a Boundary
        // Influence of "1.5" fails against max 1, while "0.5" passes.
        if (number && v >= 0 && v <= c.max) continue;
        // Only the boundary influence has max 1.0, so that value selects the wording. Only the
        // first failing parameter is reported.
        std::string range = c.max == 1.0 ? "a number from 0 to 1" : "a number of 0 or more";
        return fmt::format("The {} '{}' is not {}.\r\nSet it with Set Analysis Parameters.  Cannot continue.", c.what,
                           c.text, range);
    }
    return {};
}

// ---- the output files -----------------------------------------------------------------

namespace {
// The six ASCII whitespace characters; trimming therefore also drops the CR of a CRLF line.
bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

std::string_view trimmed(std::string_view s) {
    size_t b = 0, e = s.size();
    while (b < e && blank(s[b])) ++b;
    while (e > b && blank(s[e - 1])) --e;
    return s.substr(b, e - b);
}
}  // namespace

int32_t FragStatsBlock::column(std::string_view name) const {
    for (size_t i = 0; i < columns.size(); ++i)
        if (columns[i] == name) return static_cast<int32_t>(i);
    return -1;
}

std::vector<std::string> SplitFragStatsLine(std::string_view line) {
    std::vector<std::string> tokens;
    line = trimmed(line);
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && blank(line[i])) ++i;
        size_t start = i;
        while (i < line.size() && !blank(line[i])) ++i;
        // Guards against an empty token when the scan ends on blanks.
        if (i > start) tokens.emplace_back(line.substr(start, i - start));
    }
    return tokens;
}

bool IsFragStatsHeader(std::string_view line) {
    line = trimmed(line);
    // The blank after "LID" is required, so "LIDX ..." is not a header, and a line that is only
    // "LID" fails the size test.
    return line.size() > 3 && line.substr(0, 3) == "LID" && blank(line[3]);
}

FragStatsOutput ParseFragStatsOutput(std::string_view text) {
    FragStatsOutput out;
    size_t lineNo = 0;
    size_t at = 0;
    // The `<=` processes the piece after the last newline. For "a\nb" (size 3) the first pass
    // reads "a" and sets at to 2, and the second reads "b" and sets at to 4, which ends the loop.
    // A trailing newline yields an empty piece, which is skipped.
    while (at <= text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = trimmed(text.substr(at, end - at));
        at = end + 1;
        ++lineNo;
        if (line.empty()) continue;
        std::vector<std::string> tokens = SplitFragStatsLine(line);
        // Each header line opens a new block; a repeated column name stops the parse at once.
        if (IsFragStatsHeader(line)) {
            std::set<std::string> seen;
            for (const std::string& t : tokens) {
                if (!seen.insert(t).second) {
                    out.problem = fmt::format("line {}: the column {} appears twice in the header", lineNo, t);
                    return out;
                }
            }
            out.blocks.push_back({std::move(tokens), {}});
            continue;
        }
        if (out.blocks.empty()) {
            out.problem = fmt::format("line {}: a data line before the header line", lineNo);
            return out;
        }
        FragStatsBlock& block = out.blocks.back();
        // Every data line must have exactly as many tokens as its block's header.
        if (tokens.size() != block.columns.size()) {
            out.problem = fmt::format("line {}: {} values under a header of {} columns", lineNo, tokens.size(),
                                      block.columns.size());
            return out;
        }
        block.rows.push_back(std::move(tokens));
    }
    // Text with only blank lines, or none at all, is reported as having no header.
    if (out.blocks.empty()) out.problem = "the file has no header line";
    return out;
}

FragStatsOutput ReadFragStatsOutput(const std::string& path) {
    // Binary mode reads the bytes as they are; CR characters are dropped later by trimming.
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        FragStatsOutput out;
        out.problem = "the file cannot be read";
        return out;
    }
    std::ostringstream ss;
    ss << in.rdbuf();
    // Only bad() counts as a read error here; reaching the end of the file is normal.
    if (in.bad()) {
        FragStatsOutput out;
        out.problem = "the file cannot be read to its end";
        return out;
    }
    return ParseFragStatsOutput(ss.str());
}

bool FragStatsValue(const std::string& token, std::optional<double>& out) {
    // "." is accepted as a value that is absent, so the caller gets true with an empty optional.
    if (token == ".") {
        out.reset();
        return true;
    }
    double v = 0;
    if (!h::parseNumber(token, v)) return false;
    out = v;
    return true;
}

}  // namespace kv
