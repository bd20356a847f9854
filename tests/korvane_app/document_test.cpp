// korvane as a command-line tool across runs on one map document, run in
// this process one after another: layers that share a name, the commands
// that only read, control characters in names and script lines, a dialog
// printed once its activation has filled it, the data commands chained
// through one document; and the conventions every program of the toolkit
// keeps (--version, --help).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cpl_error.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "KorvaneRun.h"
#include "fragstat/fragstat.h"
#include "hex/Builder.h"

namespace {

using namespace kvtest;
using kvtest::korvane;   // before the namespace korvane

// The lines of a dialog's first print: from its first heading up to the next.
std::string firstPrintOf(const std::string& text, const std::string& heading) {
    std::string first;
    int prints = 0;
    for (const auto& line : linesOf(text)) {
        if (line.rfind(heading, 0) == 0) ++prints;
        if (prints == 1) first += line + "\n";
    }
    return first;
}

// The two landscapes a/landscape.shp and b/landscape.shp on one map, added
// in that order (so b's is #1), in a folder of the case's own.
class TwoLayersOfOneName : public testing::Test {
protected:
    void SetUp() override {
        copyLandscape("a", "landscape");
        copyLandscape("b", "landscape");
        const Outcome first = k({"add", "a/landscape.shp"});
        ASSERT_EQ(first.code, 0) << said(first);
        second_ = k({"add", "b/landscape.shp"});
        ASSERT_EQ(second_.code, 0) << said(second_);
    }

    Outcome k(std::vector<std::string> args, const std::string& input = "") {
        args.insert(args.begin(), {"--doc", "doc.json"});
        return korvane(std::move(args), input);
    }

    TempFolder folder_{"kv-app-doc"};
    WorkIn here_{folder_.path};
    Outcome second_;   // the second add's
};

// The shared name is told when it arises; a command that names a layer
// takes a position or a path, a dialog's list an entry's position.
TEST_F(TwoLayersOfOneName, AreToldOnceAndTakenByPositionOrPath) {
    EXPECT_TRUE(anyLineMatches(second_,
                               "warning: the map holds 2 layers named \"landscape\" \\(#1 landscape \\(.*/b/"
                               "landscape.shp\\), #2 landscape \\(.*/a/landscape.shp\\)\\); the dialogs .* use the "
                               "first, #1"))
        << said(second_);

    Outcome o = k({"toc", "landscape"});
    EXPECT_EQ(o.code, 2) << "an ambiguous name was taken\n" << said(o);
    EXPECT_TRUE(anyLineMatches(o, "2 layers are named \"landscape\"; name one by its position \\(#N\\) or its path"))
        << said(o);
    EXPECT_TRUE(anyLineMatches(o, "^  #2 landscape \\(.*/a/landscape.shp\\)$")) << said(o);

    o = k({"toc", "#2"});
    EXPECT_EQ(o.code, 0) << said(o);
    EXPECT_TRUE(anyLineMatches(o, "^selected landscape$")) << said(o);
    EXPECT_FALSE(anyLineMatches(o, "warning")) << "the shared name was told when it arose\n" << said(o);

    o = k({"status"});
    EXPECT_EQ(o.code, 0) << said(o);
    EXPECT_TRUE(anyLineMatches(o, "^selected landscape \\(#2\\)$")) << said(o);
    EXPECT_FALSE(anyLineMatches(o, "warning")) << said(o);
    EXPECT_TRUE(anyLineMatches(o, "^#1 layer landscape \\(feature, .*/b/landscape.shp\\)$")) << said(o);

    o = k({"toc", (folder_.path / "b/./landscape.shp").string()});
    EXPECT_EQ(o.code, 0) << said(o);
    o = k({"status"});
    EXPECT_TRUE(anyLineMatches(o, "^selected landscape \\(#1\\)$")) << said(o);

    o = k({"select", "a/landscape.shp", "FORTYPE = 'Pine'"});
    EXPECT_EQ(o.code, 0) << said(o);
    EXPECT_TRUE(anyLineMatches(o, "^landscape: [0-9]+ features selected$")) << said(o);
    EXPECT_NE(readFile("doc.json").find("\"selection\""), std::string::npos);

    // A script cannot pick one of two equal list entries by name, only by position.
    writeFile("dup.kvs", "choose lstLayers landscape\n");
    o = k({"run", "Spatial Statistics", "--script", "dup.kvs"});
    EXPECT_EQ(o.code, 2) << "an ambiguous list entry was taken\n" << said(o);
    EXPECT_TRUE(anyLineMatches(
        o, "lstLayers has several entries \"landscape\" \\(#1, #2\\); choose one by its position"))
        << said(o);
    writeFile("pos.kvs", "choose lstLayers #2\nshow\n");
    o = k({"run", "Spatial Statistics", "--script", "pos.kvs"});
    EXPECT_EQ(o.code, 0) << "a list entry by position failed\n" << said(o);
    EXPECT_TRUE(anyLineMatches(o, "lstLayers +ListBox +\\{\"landscape\", \\*\"landscape\"}")) << said(o);
}

TEST_F(TwoLayersOfOneName, ReadOnlyCommandsLeaveTheDocumentAsItIs) {
    const timespec old[2] = {{946684800, 0}, {946684800, 0}};   // 2000-01-01
    ASSERT_EQ(::utimensat(AT_FDCWD, "doc.json", old, 0), 0);
    const std::string before = readFile("doc.json");
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"status"}, {"menu"}, {"show-table", "#1"}, {"show-table", kSample + "/regions.dbf"}}) {
        const Outcome o = k(args);
        EXPECT_EQ(o.code, 0) << args[0] << "\n" << said(o);
    }
    EXPECT_EQ(readFile("doc.json"), before) << "a read-only command wrote the document";
    struct stat st {};
    ASSERT_EQ(::stat("doc.json", &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, old[1].tv_sec) << "a read-only command wrote the document";

    const Outcome o = k({"show-table", "#2"});
    EXPECT_EQ(o.code, 0) << said(o);
    EXPECT_TRUE(anyLineMatches(o, "^FORTYPE")) << said(o);
}

// The dialog is printed after its activation filled it: its list holds the
// layers and its check box the state the activation gave it.
TEST_F(TwoLayersOfOneName, ADialogIsPrintedOnceItsActivationHasFilledIt) {
    const Outcome o = k({"run", "Spatial Statistics", "--script", "-"}, "click cmdCancel\n");
    EXPECT_EQ(o.code, 0) << said(o);
    const std::string first = firstPrintOf(o.out, "[frmSpatialStat]");
    EXPECT_TRUE(lineMatches(first, "lstLayers +ListBox +\\{\"landscape\", \"landscape\"}")) << said(o);
    EXPECT_TRUE(lineMatches(first, "chkHectares +CheckBox +\\[x] State areas in hectares$")) << said(o);
}

// A name shared later is told alone, not with one told before.
TEST(SharedLayerNames, ANameSharedLaterIsToldAlone) {
    TempFolder folder("kv-app-doc");
    WorkIn here(folder.path);
    copyLandscape("a", "landscape");
    copyLandscape("b", "landscape");
    copyLandscape("c", "other");
    for (const char* layer : {"a/landscape.shp", "b/landscape.shp", "c/other.shp"}) {
        const Outcome o = korvane({"--doc", "shared.json", "add", layer});
        ASSERT_EQ(o.code, 0) << said(o);
    }
    const Outcome o = korvane({"--doc", "shared.json", "add", "c/other.shp"});
    EXPECT_EQ(o.code, 0) << said(o);
    EXPECT_TRUE(anyLineMatches(o, "warning: the map holds 2 layers named \"other\"")) << said(o);
    EXPECT_FALSE(anyLineMatches(o, "named \"landscape\"")) << said(o);
}

// Control characters in a layer's name, a script line and a batch file line
// are printed escaped, never raw.
TEST(ControlCharacters, ArePrintedEscaped) {
    TempFolder folder("kv-app-doc");
    WorkIn here(folder.path);
    const std::string name = "red\x1b[31mname";
    copyLandscape("c", name);
    std::string printed;
    auto k = [&](std::vector<std::string> args, const std::string& input = "") {
        args.insert(args.begin(), {"--doc", "esc.json"});
        Outcome o = korvane(std::move(args), input);
        printed += o.out + o.err;
        return o;
    };

    Outcome o = k({"add", "c/" + name + ".shp"});
    EXPECT_EQ(o.code, 0) << said(o);
    EXPECT_TRUE(anyLineMatches(o, "layer red\\\\x1b\\[31mname \\(feature")) << said(o);
    o = k({"status"});
    EXPECT_EQ(o.code, 0) << said(o);
    o = k({"run", "Spatial Statistics", "--script", "-"}, "show\x07\n");
    EXPECT_TRUE(anyLineMatches(o, "> show\\\\x07")) << said(o);
    EXPECT_TRUE(anyLineMatches(o, "lstLayers +ListBox +\\{\"red\\\\x1b\\[31mname\"}")) << said(o);

    // A batch line with a control character, through the batch dialog's viewer.
    libraryFolder("libs", (folder.path / "runs.kv").string());
    writeFile("runs.kv", "RunSpatialStats ArcMapHook, x\x1b]0;title\x07, y\r\n");
    o = k({"--libs", (folder.path / "libs").string(), "run", "Set and Run Batch Processes", "--script", "-"},
          "click cmdView\n");
    EXPECT_TRUE(anyLineMatches(o, "RunSpatialStats ArcMapHook, x\\\\x1b]0;title\\\\x07, y")) << said(o);

    EXPECT_EQ(printed.find('\x1b'), std::string::npos) << "a raw escape reached the output:\n" << printed;
    EXPECT_EQ(printed.find('\x07'), std::string::npos) << "a raw bell reached the output:\n" << printed;
}

// A file whose name is not UTF-8 (Latin-1 bytes): the map document holds
// names as UTF-8 only, so the add is refused naming it, the stored document
// kept byte for byte (exit 6), never a library's raw error.
TEST(ControlCharacters, ANameThatIsNotUtf8IsRefusedByTheDocument) {
    TempFolder folder("kv-app-doc");
    WorkIn here(folder.path);
    const std::string name = "l\xe9nd";
    copyLandscape("c", name);
    ASSERT_EQ(korvane({"--doc", "d.json", "add", kSample + "/regions.shp"}).code, 0);
    const std::string stored = readFile("d.json");
    const Outcome o = korvane({"--doc", "d.json", "add", "c/" + name + ".shp"});
    EXPECT_EQ(o.code, 6) << said(o);
    EXPECT_TRUE(hasExactLine(o.err, "korvane: The map document d.json could not be saved (the name l\\xe9nd is not "
                                    "UTF-8 text, which is all a map document holds; rename the file to use it); the "
                                    "stored one is kept."));
    EXPECT_EQ(o.err.find("json.exception"), std::string::npos) << said(o);
    EXPECT_EQ(readFile("d.json"), stored);
    EXPECT_EQ(korvane({"--doc", "d.json", "status"}).code, 0);
}

// The data commands chained through one document: add a layer and a table,
// select by a where clause (a bad one refused, the selection kept), select
// the layer in the table of contents, show a table.
TEST(DataCommands, ChainThroughOneDocument) {
    TempFolder folder("kv-app-doc");
    WorkIn here(folder.path);
    auto k = [](std::vector<std::string> args) {
        args.insert(args.begin(), {"--doc", "doc.json"});
        return korvane(std::move(args));
    };

    Outcome o = k({"add", kSample + "/landscape.shp"});
    ASSERT_EQ(o.code, 0) << said(o);
    EXPECT_TRUE(lineMatches(o.out, "^\\+ layer landscape \\(feature, .*landscape.shp\\)$")) << said(o);
    EXPECT_TRUE(lineMatches(o.out, "^~ map units metres \\(9\\)$")) << said(o);

    o = k({"add", kSample + "/regions.dbf"});
    ASSERT_EQ(o.code, 0) << said(o);
    EXPECT_TRUE(lineMatches(o.out, "^\\+ table regions")) << said(o);

    o = k({"select", "landscape", "FORTYPE = 'Pine'"});
    ASSERT_EQ(o.code, 0) << said(o);
    int selected = -1;
    for (const auto& line : linesOf(o.out)) {
        std::smatch m;
        if (std::regex_match(line, m, std::regex("landscape: ([0-9]+) features selected"))) selected = std::stoi(m[1]);
    }
    EXPECT_GT(selected, 0) << said(o);

    // A text field compared with an unquoted value is refused; the selection stays.
    o = k({"select", "landscape", "FORTYPE = Pine"});
    EXPECT_NE(o.code, 0) << said(o);
    EXPECT_TRUE(lineMatches(o.err, "Invalid where clause")) << said(o);
    o = k({"status"});
    EXPECT_EQ(o.code, 0) << said(o);
    EXPECT_TRUE(lineMatches(o.out, "^#1 layer landscape")) << said(o);
    EXPECT_NE(readFile("doc.json").find("\"selection\""), std::string::npos);

    o = k({"toc", "landscape"});
    EXPECT_EQ(o.code, 0) << said(o);
    EXPECT_TRUE(lineMatches(o.out, "^selected landscape$")) << said(o);
    o = k({"status"});
    EXPECT_EQ(o.code, 0) << said(o);
    EXPECT_TRUE(lineMatches(o.out, "^selected landscape \\(#1\\)$")) << said(o);

    o = k({"show-table", kSample + "/regions.dbf"});
    EXPECT_EQ(o.code, 0) << said(o);
    EXPECT_TRUE(lineMatches(o.out, "^REGION\tREGIONID")) << said(o);
    EXPECT_TRUE(lineMatches(o.out, "^North\t1")) << said(o);
}

// What a call prints on the process's standard output (file descriptor 1),
// for a program that writes there through C's stdout.
std::string printedOnStdout(const std::function<void()>& call) {
    std::fflush(stdout);
    const int saved = ::dup(STDOUT_FILENO);
    std::FILE* capture = std::tmpfile();
    if (saved < 0 || !capture) throw std::runtime_error("cannot capture standard output");
    ::dup2(::fileno(capture), STDOUT_FILENO);
    call();
    std::fflush(stdout);
    ::dup2(saved, STDOUT_FILENO);
    ::close(saved);
    std::string text;
    std::rewind(capture);
    for (int c; (c = std::fgetc(capture)) != EOF;) text += static_cast<char>(c);
    std::fclose(capture);
    return text;
}

struct Printed {
    int code = -1;
    std::string out, err;
};

// Each program's command line, as its main runs it.
const std::vector<std::pair<std::string, std::function<Printed(const std::string&)>>> kPrograms = {
    {"korvane",
     [](const std::string& option) {
         const Outcome o = korvane({option});
         return Printed{o.code, o.out + o.stray, o.err};
     }},
    {"fragstat",
     [](const std::string& option) {
         std::ostringstream out, err;
         const std::vector<std::string> args = {option};
         const int code = korvane::fragstat::run(args, out, err);
         return Printed{code, out.str(), err.str()};
     }},
    {"hex",
     [](const std::string& option) {
         // hex quietens GDAL's messages for the process; this one keeps its own.
         const CPLErrorHandler before = CPLSetErrorHandler(CPLQuietErrorHandler);
         Printed p;
         p.out = printedOnStdout([&] { p.code = hex::runCommandLine({option}); });
         CPLSetErrorHandler(before);
         return p;
     }},
};

// --version prints the version and --help the usage, on standard output,
// both with exit 0.
TEST(ProgramConventions, VersionAndHelpOnStandardOutput) {
    for (const auto& [program, run] : kPrograms) {
        for (const auto& [option, want] : std::vector<std::pair<std::string, std::string>>{
                 {"--version", "^" + program + " [0-9]+\\.[0-9]+\\.[0-9]+$"}, {"--help", "[Uu]sage"}}) {
            SCOPED_TRACE(program + " " + option);
            const Printed p = run(option);
            EXPECT_EQ(p.code, 0) << p.err;
            EXPECT_TRUE(lineMatches(p.out, want)) << "standard output:\n" << p.out;
        }
    }
}

// An environment variable set while this lives.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value) : name_(name) {
        if (const char* v = std::getenv(name)) old_ = v;
        ::setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv() {
        if (old_) ::setenv(name_, old_->c_str(), 1);
        else ::unsetenv(name_);
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* name_;
    std::optional<std::string> old_;
};

// A file added a second time is listed as a new layer; the document is the
// one $KORVANE_DOC names.
TEST(ProgramConventions, AFileAddedTwiceIsListedAsANewLayer) {
    TempFolder folder("kv-app-doc");
    WorkIn here(folder.path);
    const ScopedEnv doc("KORVANE_DOC", (folder.path / "doc.json").string());
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round);
        const Outcome o = korvane({"add", kSample + "/landscape.tif"});
        EXPECT_EQ(o.code, 0) << said(o);
        EXPECT_TRUE(lineMatches(o.out, "^\\+ layer landscape.tif ")) << said(o);
    }
    EXPECT_TRUE(fs::exists(folder.path / "doc.json"));
}

}  // namespace
