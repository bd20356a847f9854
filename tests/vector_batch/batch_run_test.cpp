// The batch runner against the runs it replays: a line written by the
// Spatial Statistics or core-area writer and run from the batch file gives
// what the direct call gives. Also the reading of single lines and the
// configuration-file writer.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "FaultInjection.h"
#include "host/Application.h"
#include "host/FileReplace.h"
#include "host/Failure.h"
#include "host/System.h"
#include "host/Ui.h"
#include "host/map/FeatureLayer.h"
#include "host/table/Value.h"
#include "host/table/Workspace.h"
#include "shared/ErrorHandling.h"
#include "vector/Forms/frmBatch.h"
#include "vector/Forms/frmCores.h"
#include "vector/Forms/frmSpatialStat.h"
#include "vector/Modules/modKorvaneIni.h"

namespace h = korvane::host;
namespace sfs = std::filesystem;

namespace {

using Rows = std::map<std::string, std::map<std::string, double>>;

// Reads the file in binary mode, so CR LF endings are compared byte for byte; a file that cannot
// be opened yields an empty string.
std::string readAll(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// Each test gets a fresh document whose map is in metres, a scripted user whose messages and error
// reports the tests inspect, and a folder of its own under the temporary directory.
class BatchRun : public ::testing::Test {
protected:
    void SetUp() override {
        driver.echoForms = false;
        // The runner's messages and error reports land in the driver's lists; TearDown removes the
        // driver again.
        h::setUi(&driver);
        app().setDocument(std::make_shared<h::Document>());
        map()->setMapUnits(h::UnitMeters);
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        // The process id and the test name keep the folder apart from other test processes and
        // other tests; removing it first clears what an earlier killed run left behind.
        dir = (sfs::temp_directory_path() / ("kv-batch-" + std::to_string(::getpid()) + "-" + info->name())).string();
        sfs::remove_all(dir);
        sfs::create_directories(dir);
    }
    void TearDown() override {
        // A new document drops the map's layers before the folder that holds their shapefiles is
        // removed.
        app().setDocument(std::make_shared<h::Document>());
        h::setUi(nullptr);
        sfs::remove_all(dir);
    }
    static h::Application& app() { return h::Application::instance(); }
    // The map belongs to whichever document is current, so it must be looked up after SetUp
    // replaces the document, not kept.
    static h::MapPtr map() { return app().document()->focusMap(); }
    std::string file(const std::string& name) const { return dir + "/" + name; }

    // Every test uses the same batch file name in its folder; an empty list writes a file with no
    // lines.
    void writeBatch(const std::vector<std::string>& lines) const { h::fs::WriteTextFile(file("runs.kv"), lines); }
    void runBatch() { kv::RunBatchFile(&app(), file("runs.kv")); }

    // The numeric values of the rows of one run of a statistics table, by class.
    static Rows rowsOfRun(const std::string& table, int run) {
        // Keyed by class text, then by field name. A run number the table lacks gives an empty
        // map, which lets a test show that no extra run was added.
        Rows rows;
        auto t = h::Table::open(table);
        h::Cursor c = t->search(nullptr, false);
        while (h::RowPtr r = c.next()) {
            if (h::toDouble(r->value("Run")) != run) continue;
            auto& values = rows[h::toText(r->value("Class"))];
            // Every numeric column except Run and OID is kept, so two runs compare on all their
            // statistics without naming them; the text Class column fails isNumber and is left
            // out.
            for (const auto& f : t->fields().all())
                if (h::isNumber(r->value(f.name)) && f.name != "Run" && f.name != "OID") values[f.name] = h::toDouble(r->value(f.name));
        }
        return rows;
    }

    // A layer of two squares, 10 x 10 and 20 x 20, with the ID field PATCH.
    void addSquares() {
        // The shapefile is written into the test's folder, where the core-area runs also write
        // their output.
        auto fc = h::ShapefileWorkspace::open(dir).createFeatureClass("squares", {{"PATCH", h::FieldInteger, 0, 9, 0}},
                                                                      h::ShapeType::Polygon);
        // The squares have areas 100 and 400 and lie 20 units apart, so their buffers stay
        // separate.
        const char* wkt[] = {"POLYGON ((0 0, 10 0, 10 10, 0 10, 0 0))", "POLYGON ((30 0, 50 0, 50 20, 30 20, 30 0))"};
        for (int i = 0; i < 2; ++i) {
            auto f = fc->createFeature();
            f->setShape(h::Geometry::fromWkt(wkt[i]));
            // PATCH is 1 for the small square and 2 for the large one, so each core row can be
            // matched to its source.
            f->setValue("PATCH", i + 1);
            f->store();
        }
        fc->flush();
        // The layer's name is the one the CreateCores lines give; after this the map holds one
        // layer.
        map()->addLayer(std::make_shared<h::FeatureLayer>(fc, "squares"));
    }
    // PATCH, Patch_Area and Core_Area of every row of a core shapefile, and its area.
    static std::vector<std::vector<double>> coreRows(const std::string& path) {
        std::vector<std::vector<double>> rows;
        auto layer = h::openFeatureLayer(path);
        auto c = layer->featureClass()->search(nullptr, false);
        // Rows are kept in cursor order and the shape's area is included, so equal vectors mean
        // the same rows, values and geometry in the same order.
        while (auto f = c.next())
            rows.push_back({h::toDouble(f->value("PATCH")), h::toDouble(f->value("Patch_Area")),
                            h::toDouble(f->value("Core_Area")), f->shape().area()});
        return rows;
    }

    std::ostringstream out;
    h::ScriptDriver driver{out};
    std::string dir;
};

}  // namespace

// Runs both the class-level and the landscape-level form: the direct call adds run 1 and the two
// saved lines add runs 2 and 3, all equal.
TEST_F(BatchRun, ASavedStatisticsRunAddsTheRunTheDirectCallAdds) {
    map()->addLayer(h::openFeatureLayer(std::string(KV_SAMPLE_DIR) + "/landscape.shp"));
    const std::string table = file("stats.dbf");
    for (bool landscape : {false, true}) {
        SCOPED_TRACE(landscape ? "landscape" : "class");
        // Removing the table in each pass makes the run numbers start again at 1.
        sfs::remove(table);
        kv::SpatialStatsRequest r;
        r.ThemeName = "landscape";
        r.ClassField = "FORTYPE";
        r.NewTableFileName = table;
        r.blnAppend = false;   // a saved run appends all the same
        r.CheckedBoxes = {"chkMeanShapeIndex", "chkTotalEdge", "chkMeanPatchSize", "chkNumOfPatches",
                          "chkClassArea"};
        // The landscape form also asks for Shannon's diversity, and its table gains the "All" row
        // checked below.
        if (landscape) r.CheckedBoxes.insert(r.CheckedBoxes.begin(), "chkShannonsDiversity");
        r.blnLandscape = landscape;
        r.blnAsHectares = true;

        // The seventh argument, true, appends to the table, as a saved line does.
        kv::frmSpatialStat direct;
        direct.setArcMapHook(&app());
        direct.RunSpatialStats(&app(), r.ThemeName, r.ClassField, r.blnRaster, r.blnAddNewLayerToMap,
                               r.NewTableFileName, true, r.CheckedBoxes, r.blnLandscape, r.blnAsHectares);
        // Two lines naming the same table add two runs, in file order.
        writeBatch({kv::SpatialStatsBatchLine(r), kv::SpatialStatsBatchLine(r)});
        runBatch();
        ASSERT_TRUE(driver.errorReports.empty()) << driver.errorReports.front();

        // Run 1 is the direct call; runs 2 and 3 are the two batch lines, and an empty run 4 shows
        // the batch added exactly two runs.
        Rows first = rowsOfRun(table, 1);
        ASSERT_FALSE(first.empty());
        EXPECT_EQ(first.count("All"), landscape ? 1u : 0u);
        EXPECT_EQ(rowsOfRun(table, 2), first);
        EXPECT_EQ(rowsOfRun(table, 3), first);
        EXPECT_TRUE(rowsOfRun(table, 4).empty());
    }
    // With the map units set in SetUp, neither pass shows any message.
    EXPECT_TRUE(driver.messages.empty()) << driver.messages.front().text;
}

TEST_F(BatchRun, ASavedCoreAreaRunWritesTheCoresTheDirectCallWrites) {
    addSquares();
    kv::frmCores direct;
    direct.setArcMapHook(&app());
    direct.CreateCores(dir, "direct", "squares", "PATCH", 2.5, true, false);

    // The same arguments as the direct call, with only the output name changed.
    kv::CoreAreaRequest r{dir, "replayed", "squares", "PATCH", 2.5, true, false};
    // The command word in another letter case runs like the written form.
    std::string line = kv::CoreAreaBatchLine(r);
    // "CreateCores" has 11 characters, so only the command word changes case and the arguments
    // stay as written.
    line.replace(0, 11, "createCORES");
    writeBatch({line});
    runBatch();
    EXPECT_TRUE(driver.errorReports.empty()) << driver.errorReports.front();

    // One core per square; the replayed file must match it row for row, area included, and
    // exactly.
    auto expected = coreRows(file("direct.shp"));
    ASSERT_EQ(expected.size(), 2u);
    EXPECT_EQ(coreRows(file("replayed.shp")), expected);
    EXPECT_EQ(map()->layerCount(), 1);   // add to map was off
}

TEST_F(BatchRun, SkippedLinesLetTheRunGoOnAndAFailingLineEndsItThroughTheHandler) {
    addSquares();
    // Builds a CreateCores line on the squares layer; rest holds the arguments after the ID field.
    auto cores = [&](const std::string& name, const std::string& rest) {
        return "CreateCores " + dir + ", " + name + ", squares, PATCH, " + rest;
    };
    struct Case {
        const char* what;
        std::string bad;
        const char* description;   // part of the error report; empty: the line is skipped
    };
    // An empty description means the run reports no error and the line after the bad one still
    // runs. Most of these lines are passed over, but "flag as number" runs and writes numeric.shp,
    // checked after the loop.
    const Case cases[] = {
        {"empty line", "", ""},
        {"leading blank", " " + cores("lead", "1, True, False"), ""},
        {"other word", "Comment " + cores("other", "1, True, False"), ""},
        {"no blank", "CreateCores", ""},
        {"unknown NIL list", "RunSpatialStats ArcMapHook, nothing, FORTYPE, False, False, " + file("t.dbf") +
                                 ", True, [NIL], False, False",
         ""},
        {"flag as number", cores("numeric", "1, -1, 0"), ""},
        {"flag word", cores("word", "1, Yes, False"), "Type mismatch"},
        {"number word", cores("number", "wide, True, False"), "Type mismatch"},
        {"too few arguments", "CreateCores " + dir + ", short, squares", "Subscript out of range"},
        {"list never closed, any word", "Note [a,b", "no closing"},
        {"list closed before opened", "Note ]a,[b", "no closing"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        driver.errorReports.clear();
        driver.messages.clear();
        // Only the before and after outputs are removed, so their existence reflects this case
        // alone, while numeric.shp stays for the final check.
        for (const char* n : {"before", "after"}) sfs::remove(file(std::string(n) + ".shp"));
        writeBatch({cores("before", "1, True, False"), c.bad, cores("after", "1, True, False")});
        // The runner's caller reports at the top: the dialog's Run button.
        kv::Procedure top("cmdRun_Click", "Forms/frmBatch", kv::TopLevel);
        // The top-level procedure turns a failure thrown inside the runner into one error report
        // that names this procedure and form.
        top.run([&] { runBatch(); });

        // Lines run in file order, so the line before the bad one has always run.
        EXPECT_TRUE(sfs::exists(file("before.shp")));
        if (*c.description) {
            ASSERT_EQ(driver.errorReports.size(), 1u);
            EXPECT_NE(driver.errorReports[0].find(c.description), std::string::npos) << driver.errorReports[0];
            EXPECT_NE(driver.errorReports[0].find("cmdRun_Click Forms/frmBatch"), std::string::npos);
            // A failing line ends the run, so the line after it never writes its output.
            EXPECT_FALSE(sfs::exists(file("after.shp")));
        } else {
            EXPECT_TRUE(driver.errorReports.empty()) << driver.errorReports.front();
            EXPECT_TRUE(sfs::exists(file("after.shp")));
        }
    }
    // The flags -1 and 0 convert as numbers to true and false, so that line ran and wrote its
    // shapefile.
    EXPECT_TRUE(sfs::exists(file("numeric.shp")));
}

TEST_F(BatchRun, AMissingFileIsReportedAndAnEmptyOneRunsNothing) {
    runBatch();
    ASSERT_EQ(driver.messages.size(), 1u);
    // The first run finds no file: one message, titled "File not found".
    EXPECT_EQ(driver.messages[0].text, "The batch file '" + file("runs.kv") + "' could not be found.  Aborting.");
    EXPECT_EQ(driver.messages[0].title, "File not found");
    writeBatch({});
    runBatch();
    // An empty batch file adds no message and no error report.
    EXPECT_EQ(driver.messages.size(), 1u);
    EXPECT_TRUE(driver.errorReports.empty());
}

TEST(BatchLine, ArgumentsAndTheListAreReadAsStored) {
    // The command is the word before the first blank; the arguments are split at commas and
    // trimmed, so " Forest " becomes "Forest", while the bracketed list stays one argument holding
    // its inner text.
    auto p = kv::ParseBatchLine("RunSpatialStats ArcMapHook,  Forest , COVER, False, True, /o/s.dbf, True, "
                                "[chkA, chkB,chkC], False, True");
    EXPECT_EQ(p.command, "RunSpatialStats");
    EXPECT_EQ(p.args, (std::vector<std::string>{"ArcMapHook", "Forest", "COVER", "False", "True", "/o/s.dbf", "True",
                                                "chkA, chkB,chkC", "False", "True"}));
    // One flag per argument; only the eighth, the bracketed list, is a list.
    EXPECT_EQ(p.isList, (std::vector<bool>{false, false, false, false, false, false, false, true, false, false}));
    // The items are not trimmed: a blank after a comma stays with the item.
    EXPECT_EQ(p.list, (std::vector<std::string>{"chkA", " chkB", "chkC"}));

    // A list as the last argument is read the same way; "[x]" gives the single item "x".
    auto last = kv::ParseBatchLine("Run a, [x]");
    EXPECT_EQ(last.args.size(), 2u);
    EXPECT_TRUE(last.isList[1]);
    EXPECT_EQ(last.list, std::vector<std::string>{"x"});
    // Without a blank after the word, or with a blank before it, the command is empty, as for the
    // skipped lines of the batch runs.
    EXPECT_EQ(kv::ParseBatchLine("CreateCores").command, "");
    EXPECT_EQ(kv::ParseBatchLine(" CreateCores a, b").command, "");
}

TEST(BatchLine, FlagsAndNumbersConvertAsStoredValuesDo) {
    // Words compare without regard to case, and a number is true unless it is zero: "2.5" gives
    // true, "0" false.
    const std::pair<const char*, bool> flags[] = {{"True", true}, {"false", false}, {"TRUE", true}, {"0", false},
                                                  {"-1", true},   {"2.5", true},    {"FaLsE", false}};
    for (auto [text, value] : flags) EXPECT_EQ(kv::BatchFlag(text), value) << text;
    // Anything else throws the host's Failure, as "Yes" does.
    for (const char* bad : {"Yes", "", "1x", "T"}) EXPECT_THROW(kv::BatchFlag(bad), h::Failure) << bad;

    // A decimal point and an exponent are accepted; a decimal comma, inf, nan, a trailing unit or
    // an empty text all throw.
    const std::pair<const char*, double> numbers[] = {{"50", 50}, {"12.5", 12.5}, {"-3", -3}, {"1e2", 100}};
    for (auto [text, value] : numbers) EXPECT_EQ(kv::BatchNumber(text), value) << text;
    for (const char* bad : {"", "12,5", "inf", "nan", "5m"}) EXPECT_THROW(kv::BatchNumber(bad), h::Failure) << bad;
}

TEST(KorvaneIniWriter, StoresAfterEverySectionLineAndKeepsTheOthers) {
    struct Case {
        const char* what;
        std::vector<std::string> lines, expected;
    };
    // Each line equal to "[KorvaneBatch]" has the line after it replaced, whatever it held
    // ("/b.kv" too), or a line appended when the section ends the file. The match is exact, so
    // "[korvanebatch]" and a trailing blank leave every line as it was.
    const Case cases[] = {
        {"one section among others",
         {"; settings", "", "[Other]", "Location=/x.kv", "[KorvaneBatch]", "Location = /old.kv", "tail"},
         {"; settings", "", "[Other]", "Location=/x.kv", "[KorvaneBatch]", "Location=/new.kv", "tail"}},
        {"two sections", {"[KorvaneBatch]", "Location=/a.kv", "[KorvaneBatch]", "/b.kv"},
         {"[KorvaneBatch]", "Location=/new.kv", "[KorvaneBatch]", "Location=/new.kv"}},
        {"section as last line", {"x", "[KorvaneBatch]"}, {"x", "[KorvaneBatch]", "Location=/new.kv"}},
        {"no section line", {"[korvanebatch]", "Location=/a.kv", "[KorvaneBatch] "},
         {"[korvanebatch]", "Location=/a.kv", "[KorvaneBatch] "}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(kv::LinesWithBatchLocation(c.lines, "/new.kv"), c.expected) << c.what;
}

TEST(KorvaneIniWriter, RewritesTheFileWholeWithCrLfAndRefusesAReadOnlyOne) {
    // A file name in the temporary directory, made distinct by the process id.
    const std::string ini =
        (sfs::temp_directory_path() / ("kv-batch-ini-" + std::to_string(::getpid()) + ".ini")).string();
    // More lines than a 16-bit counter holds, the last without its line end.
    std::string content = "[KorvaneBatch]\r\nLocation=/old.kv\n";
    // Each line here already ends in CR LF.
    for (int i = 0; i < 40000; ++i) content += "k" + std::to_string(i) + "=v\r\n";
    content += "end";
    std::ofstream(ini, std::ios::binary) << content;

    // The second line's LF-only ending and the unterminated last line both come back with CR LF.
    kv::WriteBatchLocation(ini, "/runs/new.kv");
    std::string expected = "[KorvaneBatch]\r\nLocation=/runs/new.kv\r\n";
    for (int i = 0; i < 40000; ++i) expected += "k" + std::to_string(i) + "=v\r\n";
    expected += "end\r\n";
    EXPECT_EQ(readAll(ini), expected);
    EXPECT_EQ(kv::ReadBatchLocation(ini).location, "/runs/new.kv");

    // Through a link in a folder of the user's alone (one in a folder others
    // can write is not followed): the linked file is rewritten, the link stays.
    std::string own = (sfs::temp_directory_path() / "kv-batch-ini-XXXXXX").string();
    // mkdtemp makes the folder with mode 0700, so only this user can write to it.
    ASSERT_NE(::mkdtemp(own.data()), nullptr);
    const std::string link = own + "/Korvane.ini";
    sfs::create_symlink(ini, link);
    // The write goes through the link to the file it names.
    kv::WriteBatchLocation(link, "/runs/linked.kv");
    EXPECT_TRUE(sfs::is_symlink(link));
    EXPECT_EQ(kv::ReadBatchLocation(ini).location, "/runs/linked.kv");
    sfs::remove_all(own);
    // Puts the earlier location back so that the file again matches expected for the comparison
    // after the refused write.
    kv::WriteBatchLocation(ini, "/runs/new.kv");

    h::fs::SetReadOnly(ini, true);
    // The refused rewrite throws, and the following comparison shows the content untouched.
    EXPECT_THROW(kv::WriteBatchLocation(ini, "/other.kv"), h::Failure);
    h::fs::SetReadOnly(ini, false);
    EXPECT_EQ(readAll(ini), expected);
    sfs::remove(ini);
}

TEST(DefaultBatchFolder, IsMadeOnFirstWriteOnlyForTheBuildsDefaultFile) {
    // Under the temporary directory, so the test never touches the real data folder.
    const sfs::path root = sfs::temp_directory_path() / ("kv-batch-folder-" + std::to_string(::getpid()));
    sfs::remove_all(root);
    const std::string defaultFile = (root / "data" / "Korvane" / "Korvane.kv").string();
    // The build names a file in the user's data folder but does not make the folder.
    EXPECT_EQ(sfs::path(kv::DefaultBatchFile()).filename(), "Korvane.kv");

    // Another location with a missing folder stays missing (the writer then
    // shows its invalid-location message).
    kv::MakeDefaultBatchFolder((root / "elsewhere" / "Korvane.kv").string(), defaultFile);
    EXPECT_FALSE(sfs::exists(root / "elsewhere"));
    EXPECT_FALSE(sfs::exists(root / "data"));

    // The default file, also spelt with a redundant part, gets its folder.
    kv::MakeDefaultBatchFolder((root / "data" / "." / "Korvane" / "Korvane.kv").string(), defaultFile);
    EXPECT_TRUE(sfs::is_directory(root / "data" / "Korvane"));
    EXPECT_FALSE(sfs::exists(defaultFile));   // the file itself is the writer's
    sfs::remove_all(root);
}

// A location that begins with the folder $XDG_DATA_HOME (the installed
// Korvane.ini's) lies in the data folder of the user who runs; any other is
// a path as it stands, the read file's as well.
TEST(BatchLocationResolved, TheUsersDataFolderStandsForXdgDataHome) {
    namespace kt = korvane::test;
    struct Case {
        const char* name;
        const char* xdg;   // nullptr: unset
        const char* home;
        std::string location, expected;
    } cases[] = {
        {"XDG_DATA_HOME set", "/data/u", "/home/u", "$XDG_DATA_HOME/Korvane/Korvane.kv", "/data/u/Korvane/Korvane.kv"},
        {"XDG_DATA_HOME unset", nullptr, "/home/u", "$XDG_DATA_HOME/Korvane/Korvane.kv",
         "/home/u/.local/share/Korvane/Korvane.kv"},
        {"XDG_DATA_HOME empty", "", "/home/u", "$XDG_DATA_HOME/k.kv", "/home/u/.local/share/k.kv"},
        {"XDG_DATA_HOME not a full path", "rel", "/home/u", "$XDG_DATA_HOME/k.kv", "/home/u/.local/share/k.kv"},
        {"an explicit location", "/data/u", "/home/u", "/runs/k.kv", "/runs/k.kv"},
        {"another name that begins so", "/data/u", "/home/u", "$XDG_DATA_HOMEX/k.kv", "$XDG_DATA_HOMEX/k.kv"},
        {"the token not first", "/data/u", "/home/u", "/x/$XDG_DATA_HOME/k.kv", "/x/$XDG_DATA_HOME/k.kv"},
    };
    // The ini is rewritten for each case so that the location read from the file can be checked
    // against the resolved one.
    const sfs::path dir = sfs::temp_directory_path() / ("kv-batch-resolved-" + std::to_string(::getpid()));
    sfs::create_directories(dir);
    const std::string ini = (dir / "Korvane.ini").string();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::ofstream(ini, std::ios::binary) << "[KorvaneBatch]\r\nLocation=" << c.location << "\r\n";
        // The environment is changed only in a child process, so later tests see the real
        // XDG_DATA_HOME and HOME; why carries the mismatch back to describe().
        kt::ChildOutcome o = kt::runInChild([&](std::string& why) {
            if (c.xdg)
                ::setenv("XDG_DATA_HOME", c.xdg, 1);
            else
                ::unsetenv("XDG_DATA_HOME");
            ::setenv("HOME", c.home, 1);
            const std::string resolved = kv::ResolvedBatchLocation(c.location);
            const std::string read = kv::ReadBatchLocation(ini).location;
            // Both the resolved value and the one read from the file must give the expected path;
            // with XDG_DATA_HOME unset and HOME /home/u, that is
            // /home/u/.local/share/Korvane/Korvane.kv.
            if (resolved == c.expected && read == c.expected) return 0;
            why = "resolved " + resolved + ", read " + read;
            return 1;
        });
        // Passes only if the child exited normally with code 0.
        EXPECT_TRUE(o.exited && o.code == 0) << kt::describe(o);
    }
    sfs::remove_all(dir);
}

// The ini writer goes through the replace helper: a failing step, a kill or a
// file-size limit leaves the old file byte-identical and no temporary; a
// rewrite keeps the file's mode.
TEST(KorvaneIniWriter, AFailedRewriteLeavesTheOldFile) {
    namespace ht = korvane::host::testing;
    namespace kt = korvane::test;
    const sfs::path dir = sfs::temp_directory_path() / ("kv-batch-ini-faults-" + std::to_string(::getpid()));
    sfs::remove_all(dir);
    sfs::create_directories(dir);
    const std::string ini = (dir / "Korvane.ini").string();
    // A long line makes the file several thousand bytes, larger than the file-size limit used
    // below.
    std::ofstream(ini, std::ios::binary) << "[KorvaneBatch]\r\nLocation=/old.kv\r\n" << std::string(3000, 'c') << "\r\n";
    // A mode other than the usual default, so the final check shows the rewrite kept it.
    ASSERT_EQ(::chmod(ini.c_str(), 0640), 0);
    kt::FolderSnapshot before(dir);
    // Fails, then kills, each step of the replace helper in turn; a failed rename reports a
    // read-only file system, the other steps a full disk.
    for (ht::Step step : {ht::Step::Write, ht::Step::Fsync, ht::Step::Close, ht::Step::Rename}) {
        SCOPED_TRACE(static_cast<int>(step));
        ht::failAt(step, step == ht::Step::Rename ? EROFS : ENOSPC, "Korvane.ini");
        EXPECT_THROW(kv::WriteBatchLocation(ini, "/new.kv"), h::Failure);
        ht::clearFaults();
        EXPECT_TRUE(before.sameAsNow()) << before.differences();
        EXPECT_TRUE(kt::temporariesIn(dir).empty());
        // A kill at the same step must leave the old file as it was.
        kt::ChildOutcome o = kt::runInChild([&](std::string&) {
            ht::killAt(step, "Korvane.ini");
            kv::WriteBatchLocation(ini, "/new.kv");
            return 0;
        });
        EXPECT_EQ(o.signal, SIGKILL) << kt::describe(o);
        EXPECT_TRUE(before.sameAsNow()) << before.differences();
        // Whatever the killed child left is removed, so the next step starts from the snapshot's
        // folder.
        for (const std::string& t : kt::temporariesIn(dir)) sfs::remove(dir / t);
    }
    // With a 1000-byte limit the rewritten file cannot be written whole; the child exits 0 only if
    // the rewrite throws Failure.
    kt::ChildOutcome o = kt::runWithFileSizeLimit(1000, [&](std::string& why) {
        try {
            kv::WriteBatchLocation(ini, "/new.kv");
        } catch (const h::Failure&) {
            return 0;
        }
        why = "the rewrite did not fail";
        return 1;
    });
    EXPECT_TRUE(o.exited && o.code == 0) << kt::describe(o);
    EXPECT_TRUE(before.sameAsNow()) << before.differences();
    EXPECT_TRUE(kt::temporariesIn(dir).empty());
    // Without faults the rewrite succeeds, and the next checks show the new location and the 0640
    // mode.
    kv::WriteBatchLocation(ini, "/new.kv");
    EXPECT_EQ(kv::ReadBatchLocation(ini).location, "/new.kv");
    struct stat st;
    ASSERT_EQ(::stat(ini.c_str(), &st), 0);
    // The mask keeps the permission, setuid, setgid and sticky bits and drops the file-type bits.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    sfs::remove_all(dir);
}
