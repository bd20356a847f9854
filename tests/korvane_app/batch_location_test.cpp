// The batch file's location as the installed Korvane.ini gives it: the data
// folder of the user who runs, whoever built korvane; and a Korvane.ini that
// cannot be rewritten when another batch file is chosen.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "FaultInjection.h"
#include "KorvaneRun.h"

namespace {

using namespace kvtest;
using kvtest::korvane;   // before the namespace korvane
namespace kt = korvane::test;

const std::vector<std::string> kAddToBatch{"choose lstLayers landscape", "choose cboClass FORTYPE",
                                           "click txtOutputTableName", "file stats.dbf", "click cmdBatch"};

std::string script(const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& l : lines) text += l + "\n";
    return text;
}

// The last line of `text` that shows the batch dialog's location box.
std::string lastLocationBox(const std::string& text) {
    std::string found;
    for (const auto& line : linesOf(text))
        if (line.find("txtBatchFileName") != std::string::npos) found = line;
    return found;
}

// Add to Batch with the Korvane.ini that the build installs beside the
// library, run by a user whose home (or $XDG_DATA_HOME) is not the
// builder's: the line goes to Korvane/Korvane.kv in that user's data
// folder, made on the first write, and the batch dialog shows that file.
TEST(BatchLocation, TheInstalledKorvaneIniNamesTheBatchFileOfTheUserWhoRuns) {
    for (bool xdg : {false, true}) {
        SCOPED_TRACE(xdg ? "$XDG_DATA_HOME set" : "$HOME only");
        TempFolder work("kv-batch-location");
        WorkIn here(work.path);
        copySample("landscape.");
        libraryFolder("libs");
        fs::copy_file(kProgramFolder + "/Korvane.ini", "libs/Korvane.ini");
        const std::string installed = readFile("libs/Korvane.ini");
        const fs::path batch =
            xdg ? work.path / "data" / "Korvane" / "Korvane.kv" : work.path / "home" / ".local/share/Korvane/Korvane.kv";
        const kt::ChildOutcome out = kt::runInChild([&](std::string& why) {
            ::setenv("HOME", (work.path / "home").c_str(), 1);
            if (xdg)
                ::setenv("XDG_DATA_HOME", (work.path / "data").c_str(), 1);
            else
                ::unsetenv("XDG_DATA_HOME");
            must({"--doc", "doc.json", "add", "landscape.shp"});
            Outcome o = korvane({"--libs", "libs", "--doc", "doc.json", "run", "Spatial Statistics", "--script", "-"},
                                script(kAddToBatch));
            if (o.code != 0) {
                why = "Add to Batch: " + said(o);
                return 1;
            }
            o = korvane({"--libs", "libs", "--doc", "doc.json", "run", "Set and Run Batch Processes", "--script", "-"},
                        "show\n");
            if (lastLocationBox(o.out).find("\"" + batch.string() + "\"") == std::string::npos) {
                why = "the batch dialog shows another location: " + said(o);
                return 1;
            }
            return 0;
        });
        EXPECT_TRUE(out.exited && out.code == 0) << kt::describe(out);
        const auto lines = linesOf(readFile(batch));
        ASSERT_EQ(lines.size(), 1u) << batch;
        EXPECT_EQ(lines[0].rfind("RunSpatialStats ArcMapHook, landscape, FORTYPE, ", 0), 0u) << lines[0];
        EXPECT_EQ(readFile("libs/Korvane.ini"), installed);
    }
}

// Another batch file chosen in the batch dialog while Korvane.ini cannot be
// rewritten: the failed write is reported and korvane exits 7; the file is
// as it was, and the dialog goes on showing the location in force.
TEST(BatchLocation, AKorvaneIniThatCannotBeRewrittenKeepsTheLocationInForce) {
    TempFolder work("kv-batch-location");
    WorkIn here(work.path);
    copySample("landscape.");
    must({"--doc", "doc.json", "add", "landscape.shp"});
    const std::string old = (work.path / "old.kv").string();
    libraryFolder("libs", old);
    ASSERT_EQ(::chmod("libs/Korvane.ini", 0444), 0);
    const std::string before = readFile("libs/Korvane.ini");
    const Outcome o = korvane({"--libs", "libs", "--doc", "doc.json", "run", "Set and Run Batch Processes", "--script",
                               "-"},
                              script({"click cmdChangeFile", "file " + (work.path / "new.kv").string(), "show"}));
    EXPECT_EQ(o.code, 7) << said(o);
    EXPECT_TRUE(anyLineMatches(o, "Korvane.ini")) << said(o);
    EXPECT_EQ(readFile("libs/Korvane.ini"), before);
    EXPECT_NE(lastLocationBox(o.out).find("\"" + old + "\""), std::string::npos) << said(o);
    EXPECT_EQ(kt::temporariesIn(work.path / "libs"), std::vector<std::string>{});
}

}  // namespace
