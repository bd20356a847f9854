#pragma once
// korvane's command lines run in the test's own process through runKorvane:
// the run's streams and exit code, a folder of its own that is the current
// folder (with $TMPDIR in it) while a case runs, copies of the sample, and
// tables as show-table prints them. The test programs of this folder share
// them. The program folder, the sample and the scripts are the test
// program's KV_KORVANE_DIR, KV_SAMPLE_DIR, KV_SCRIPTS_DIR and KV_TEST_DATA_DIR.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "programs/korvane/Korvane.h"

namespace kvtest {

namespace fs = std::filesystem;

inline const std::string kSample = KV_SAMPLE_DIR;
inline const std::string kTestData = KV_TEST_DATA_DIR;
inline const std::string kScripts = KV_SCRIPTS_DIR;
inline const std::string kProgramFolder = KV_KORVANE_DIR;

struct Outcome {
    int code = -1;
    std::string out, err;
    std::string stray;   // what reached std::cout past the run's own streams
};

// Swaps a standard stream's buffer while it lives.
class Redirect {
public:
    Redirect(std::ostream& stream, std::streambuf* to) : stream_(stream), old_(stream.rdbuf(to)) {}
    ~Redirect() { stream_.rdbuf(old_); }
    Redirect(const Redirect&) = delete;
    Redirect& operator=(const Redirect&) = delete;

private:
    std::ostream& stream_;
    std::streambuf* old_;
};

// Writes what it is given to two buffers.
class TeeBuf : public std::streambuf {
public:
    TeeBuf(std::streambuf* a, std::streambuf* b) : a_(a), b_(b) {}

protected:
    int overflow(int c) override {
        if (c == traits_type::eof()) return traits_type::not_eof(c);
        const char ch = static_cast<char>(c);
        return a_->sputc(ch) == traits_type::eof() || b_->sputc(ch) == traits_type::eof() ? traits_type::eof() : c;
    }
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        const std::streamsize a = a_->sputn(s, n);
        const std::streamsize b = b_->sputn(s, n);
        return std::min(a, b);
    }
    int sync() override { return a_->pubsync() == 0 && b_->pubsync() == 0 ? 0 : -1; }

private:
    std::streambuf* a_;
    std::streambuf* b_;
};

// korvane ARGS in the current folder, standard input `input` (no terminal).
// The host's own lines to std::cerr are taken as the run's; anything on
// std::cout is a line that missed the run's streams. What the run writes to
// its standard error also goes to `errAsWritten` as it is written, where one
// is given (a test's handshake with a run that waits).
inline Outcome korvane(std::vector<std::string> args, const std::string& input = "",
                       std::streambuf* errAsWritten = nullptr) {
    args.insert(args.begin(), "korvane");
    std::istringstream in(input);
    std::ostringstream out, err, stray;
    TeeBuf tee(err.rdbuf(), errAsWritten);
    std::ostream errBoth(errAsWritten ? static_cast<std::streambuf*>(&tee) : err.rdbuf());
    Outcome o;
    {
        Redirect cerr(std::cerr, errBoth.rdbuf());
        Redirect cout(std::cout, stray.rdbuf());
        o.code = korvane::app::runKorvane(args, {in, out, errBoth, false}, kProgramFolder);
    }
    o.out = out.str();
    o.err = err.str();
    o.stray = stray.str();
    return o;
}

// The run's exit code and what it printed, for a failure message.
inline std::string said(const Outcome& o) {
    return "exit " + std::to_string(o.code) + "\nstdout:\n" + o.out + "stderr:\n" + o.err;
}

inline std::string readFile(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), {}};
}

inline void writeFile(const fs::path& p, const std::string& text) {
    if (p.has_parent_path()) fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

// The sample's files whose names start with `prefix` ("landscape." or
// "landscape.tif"), copied into `to`.
inline void copySample(const std::string& prefix, const fs::path& to = ".") {
    for (const auto& e : fs::directory_iterator(kSample))
        if (e.path().filename().string().rfind(prefix, 0) == 0) fs::copy_file(e.path(), to / e.path().filename());
}

inline void copyLandscape(const fs::path& folder, const std::string& name) {
    fs::create_directories(folder);
    for (const char* ext : {".shp", ".shx", ".dbf", ".prj"})
        fs::copy_file(kSample + "/landscape" + ext, folder / (name + ext));
}

// A library folder of its own: the vector library, and a Korvane.ini that
// points its batch file at `batch` (none without).
inline void libraryFolder(const fs::path& folder, const std::string& batch = "") {
    fs::create_directories(folder);
    fs::copy_file(kProgramFolder + "/libKorvane93.so", folder / "libKorvane93.so");
    if (!batch.empty()) writeFile(folder / "Korvane.ini", "[KorvaneBatch]\r\nLocation=" + batch + "\r\n");
}

inline std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream s(text);
    for (std::string line; std::getline(s, line);) lines.push_back(line);
    return lines;
}

// How many lines of `text` match `pattern` (an extended regex, as grep -E).
inline int linesMatching(const std::string& text, const std::string& pattern) {
    const std::regex re(pattern, std::regex::extended);
    int n = 0;
    for (const auto& line : linesOf(text)) n += std::regex_search(line, re) ? 1 : 0;
    return n;
}

inline bool lineMatches(const std::string& text, const std::string& pattern) {
    return linesMatching(text, pattern) > 0;
}

// Whether `text` holds `line` as one of its lines, as it stands.
inline testing::AssertionResult hasExactLine(const std::string& text, const std::string& line) {
    for (const auto& l : linesOf(text))
        if (l == line) return testing::AssertionSuccess();
    return testing::AssertionFailure() << "expected the line \"" << line << "\" in:\n" << text;
}

inline bool anyLineMatches(const Outcome& o, const std::string& pattern) {
    return lineMatches(o.out, pattern) || lineMatches(o.err, pattern);
}

// A new folder of its own, removed with everything in it at the end.
class TempFolder {
public:
    explicit TempFolder(const char* prefix) {
        std::string tmpl = (fs::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
        if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
        path = tmpl;
    }
    ~TempFolder() {
        std::error_code ec;
        for (auto& e : fs::recursive_directory_iterator(path, ec))
            fs::permissions(e.path(), fs::perms::owner_write, fs::perm_options::add, ec);
        fs::remove_all(path, ec);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    fs::path path;
};

// A folder is the current folder, with $TMPDIR in it, while this lives.
class WorkIn {
public:
    explicit WorkIn(const fs::path& folder) : old_(fs::current_path()) {
        if (const char* t = std::getenv("TMPDIR")) oldTmp_ = t;
        fs::current_path(folder);
        fs::create_directories(folder / "tmp");
        ::setenv("TMPDIR", (folder / "tmp").c_str(), 1);
    }
    ~WorkIn() {
        fs::current_path(old_);
        if (oldTmp_) ::setenv("TMPDIR", oldTmp_->c_str(), 1);
        else ::unsetenv("TMPDIR");
    }
    WorkIn(const WorkIn&) = delete;
    WorkIn& operator=(const WorkIn&) = delete;

private:
    fs::path old_;
    std::optional<std::string> oldTmp_;
};

inline void must(std::vector<std::string> args) {
    const Outcome o = korvane(std::move(args));
    if (o.code != 0) throw std::runtime_error("setting up: " + o.out + o.err);
}

// A table as show-table prints it: the header's fields, then the rows.
struct Shown {
    std::vector<std::string> header;
    std::vector<std::vector<std::string>> rows;

    size_t column(const std::string& name) const {
        for (size_t i = 0; i < header.size(); ++i)
            if (header[i] == name) return i;
        ADD_FAILURE() << "no field " << name;
        return header.size();
    }
    // A row's value, empty past its last field.
    static std::string at(const std::vector<std::string>& row, size_t i) { return i < row.size() ? row[i] : ""; }
};

inline std::vector<std::string> fieldsOf(const std::string& line, char separator) {
    std::vector<std::string> fields;
    std::string field;
    std::istringstream s(line);
    while (std::getline(s, field, separator)) fields.push_back(field);
    if (!line.empty() && line.back() == separator) fields.emplace_back();
    return fields;
}

// korvane show-table TABLE on the map document doc.
inline Shown showTable(const std::string& doc, const std::string& table) {
    const Outcome o = korvane({"--doc", doc, "show-table", table});
    EXPECT_EQ(o.code, 0) << said(o);
    Shown shown;
    const auto all = linesOf(o.out);
    if (all.empty()) return shown;
    shown.header = fieldsOf(all[0], '\t');
    for (size_t i = 1; i < all.size(); ++i) shown.rows.push_back(fieldsOf(all[i], '\t'));
    return shown;
}

}  // namespace kvtest
