// Create Patch Theme from Grid: the click's checks and prompts, the patch
// raster of a hand grid (patches, class, area and perimeter), its name in
// the save folder, its unique-value renderer, and the patch counts of the
// sample grid against fragstat's NP.
#include <gtest/gtest.h>
#include <fmt/format.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <sstream>

#include "RasterFixtures.h"
#include "RasterOpsSupport.h"
#include "TestFiles.h"
#include "fragstat/fragstat.h"
#include "host/FileReplace.h"
#include "host/Interrupt.h"
#include "host/map/FeatureLayer.h"
#include "host/map/RasterLayer.h"
#include "host/table/Workspace.h"
#include "raster/Classes/clsGridCreatePatch.h"
#include "tests/support/FaultInjection.h"
#include "tests/support/TestUi.h"

namespace h = korvane::host;
namespace fs = std::filesystem;
using korvane::test::GridSpec;
using korvane::test::TempFolder;
using korvane::test::tableRows;

namespace {

// The NoData value of the hand grids. It is passed to grid4 with the cells, and the value tables
// count 7 + 4 + 3 = 14 of the 16 cells, which leaves out the two X cells.
constexpr double X = -9;

// Classes that touch at corners; grid values 1 and 2 share the class "oak".
h::RasterLayerPtr handGrid(TempFolder& tmp, const std::string& name = "g.tif") {
    // The cells are four rows of four, read row by row: 1 1 2 2, then 1 2 1 2, then 3 3 1 X, then
    // 3 X 1 1. With four neighbours, value 1 falls in two patches (3 and 4 cells) and value 2 in
    // two (3 cells and the lone 2 that touches the others only at corners). With eight neighbours,
    // each value is one patch.
    GridSpec g = korvane::test::grid4({1, 1, 2, 2, 1, 2, 1, 2, 3, 3, 1, X, 3, X, 1, 1}, X);
    auto r = h::RasterDataset::open(korvane::test::writeGrid(tmp.file(name), g));
    // The table's rows are not in value order (1, 3, 2). In the patch tables, Link is the 0-based
    // row of a patch's grid value in this table: value 1 gives 0, value 3 gives 1 and value 2
    // gives 2. The counts 7, 4 and 3 match the cells.
    korvane::test::writeValueTable(*r, {{"Value", h::FieldInteger, 0, 9, 0}, {"Count", h::FieldInteger, 0, 9, 0},
                                        {"KIND", h::FieldString, 8, 0, 0}},
                                   {{1, 7, "oak"}, {3, 3, "pine"}, {2, 4, "oak"}});
    return std::make_shared<h::RasterLayer>(r);
}

// Each test builds its own fixture: an interface driven by queued lines, an input folder and an
// output folder, and the command created against the application.
struct Patch {
    TestUi ui;
    TempFolder in, out;
    h::Application& app = h::Application::instance();
    kv::clsG_createPatch cmd;
    Patch() { cmd.OnCreate(&app); }
    h::MapPtr map() { return app.document()->focusMap(); }
    // Adds the hand grid to the focus map and makes it the selected layer, which is the one layer
    // a click works on.
    h::RasterLayerPtr selectGrid() {
        auto g = handGrid(in);
        map()->addLayer(g);
        app.document()->setSelectedLayer(g);
        return g;
    }
    // Answers the three prompts of a click.
    void click(const std::string& field, const std::string& method) {
        // Queues six lines for the three forms in order: the class field, the grouping method
        // (quoted because the method names hold spaces), then the save folder. Each form is closed
        // by OK.
        ui.driver.addLines({"choose lstDataSet " + field, "click OKButton", "choose lstDataSet \"" + method + "\"",
                            "click OKButton", "set Dir1 " + out.path(), "click OKButton"});
        cmd.OnClick();
    }
    // The result is found by name. A patch layer's name holds " by ", and the first such layer in
    // the map's order is returned, or null if there is none.
    h::RasterLayerPtr added() {
        for (auto& l : map()->layers())
            if (l->name().find(" by ") != std::string::npos) return std::dynamic_pointer_cast<h::RasterLayer>(l);
        return nullptr;
    }
};

// Lists the names in the scratch folder. The tests compare it before and after a run to show that
// a run, whether it succeeds or is refused, leaves nothing there.
std::vector<std::string> scratchFiles() {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(h::scratchFolder())) out.push_back(e.path().filename().string());
    return out;
}

}  // namespace

TEST(PatchRasterName, TheLayerNameOrItsStagesNeverAnExistingDataset) {
    // The cases show the rules. A suffix _1, _2, … is added while the name is taken by a file, a
    // folder or a sidecar such as the .vat.dbf. A name without extension (a GRID) is cut so that
    // with its suffix it has 13 characters, as in averyveryve_1 and averyveryv_10. A stage name
    // keeps only what comes before its first '.'. Names holding a path separator are refused.
    struct Case {
        const char* layer;
        std::vector<std::string> existing;  // files; a trailing '/' makes a folder
        const char* name;                   // "" refused
    } cases[] = {
        {"landscape.tif", {}, "landscape.tif"},
        {"landscape.tif", {"landscape.tif"}, "landscape_1.tif"},
        {"landscape.tif", {"landscape.tif.vat.dbf"}, "landscape_1.tif"},
        {"landscape.tif",
         {"landscape.tif", "landscape_1.tif", "landscape_2.tif", "landscape_3.tif", "landscape_4.tif",
          "landscape_5.tif", "landscape_6.tif", "landscape_7.tif", "landscape_8.tif", "landscape_9.tif"},
         "landscape_10.tif"},
        {"stands", {"stands/"}, "stands_1"},
        {"stands.img", {"stands.img"}, "stands_1.img"},
        {"averyveryverylongname", {}, "averyveryverylongname"},
        {"averyveryverylongname", {"averyveryverylongname/"}, "averyveryve_1"},
        {"averyveryverylongname",
         {"averyveryverylongname/", "averyveryve_1/", "averyveryve_2/", "averyveryve_3/", "averyveryve_4/",
          "averyveryve_5/", "averyveryve_6/", "averyveryve_7/", "averyveryve_8/", "averyveryve_9/"},
         "averyveryv_10"},
        // Text after the first "." that names no format goes: a GRID.
        {"by.tiff", {"by.tiff"}, "by"},
        {"landscape.tif by OldValue", {}, "landscape"},
        {"landscape.tif by OldValue", {"landscape/"}, "landscape_1"},
        {"H.TIF", {}, "H"},
        {"a.b.tif", {}, "a"},
        {"x..y.tif", {}, "x"},
        {"../up", {}, ""},
        {"a/b", {}, ""},
        {"a\\b", {}, ""},
    };
    // Each case gets a fresh folder that holds just its existing files and folders.
    for (const Case& c : cases) {
        TempFolder tmp;
        for (const std::string& e : c.existing) {
            if (e.back() == '/') fs::create_directory(tmp.file(e.substr(0, e.size() - 1)));
            else korvane::test::writeText(tmp.file(e), "x");
        }
        std::string why;
        // A refused name comes back empty with the reason in why. An accepted name comes back with
        // why empty, and the second check ties the two together.
        std::optional<std::string> name = kv::PatchRasterName(tmp.path(), c.layer, why);
        EXPECT_EQ(name.value_or(""), c.name) << c.layer;
        EXPECT_EQ(why.empty(), name.has_value()) << c.layer;
    }
}

TEST(PatchTheme, TheClickRefusesWhatItCannotGroup) {
    struct Case {
        const char* what;
        int layers;  // 0: none; 1: a feature layer selected; 2: a grid, nothing selected
        std::string message;
    } cases[] = {
        {"empty map", 0, "There are no layers loaded.  Cannot continue."},
        {"feature layer", 1, "Layer must be a grid layer to create patch from."},
        {"no selection", 2, "You need to have one, and only one, layer selected."},
    };
    // Each case runs in a new fixture. The refusal must be a plain message with no error report,
    // and it is reached with no prompt answered.
    for (const Case& c : cases) {
        Patch p;
        if (c.layers == 1) {
            auto fc = h::ShapefileWorkspace::open(p.in.path())
                          .createFeatureClass("shapes", {{"ID", h::FieldInteger, 0, 9, 0}}, h::ShapeType::Polygon);
            auto l = std::make_shared<h::FeatureLayer>(fc, "shapes");
            p.map()->addLayer(l);
            p.app.document()->setSelectedLayer(l);
        } else if (c.layers == 2) {
            p.map()->addLayer(handGrid(p.in));
        }
        p.cmd.OnClick();
        ASSERT_FALSE(p.ui.driver.messages.empty()) << c.what;
        EXPECT_EQ(p.ui.driver.messages.back().text, c.message) << c.what;
        EXPECT_TRUE(p.ui.driver.errorReports.empty()) << c.what;
    }
}

TEST(PatchTheme, CancellingAPromptBuildsNothing) {
    {
        Patch p;
        p.selectGrid();
        p.ui.driver.echoForms = true;
        p.cmd.OnClick();  // the class-field list is cancelled
        EXPECT_EQ(p.ui.out.str().find("Clumping Method"), std::string::npos);
    }
    Patch p;
    p.selectGrid();
    p.ui.driver.echoForms = true;
    // The field is chosen, the method form is cancelled and the folder form gets only OK. Without
    // a method nothing is built: the map keeps only the grid and the output folder stays empty.
    p.ui.driver.addLines({"choose lstDataSet KIND", "click OKButton", "click CancelButton", "click OKButton"});
    p.cmd.OnClick();  // no method: the folder is still asked for
    EXPECT_NE(p.ui.out.str().find("Select Folder to Save New Grid in"), std::string::npos);
    EXPECT_EQ(p.map()->layerCount(), 1);
    EXPECT_TRUE(fs::is_empty(p.out.path()));
}

TEST(PatchTheme, PatchesByGridValueWithClassAreaPerimeterAndOneColourPerClass) {
    struct Case {
        const char* method;
        std::vector<std::string> rows;  // Value Count Link KIND Area Perimeter (then the colour)
    } cases[] = {
        {"4N - Use Orthogonals",
         {"1 3 0 oak 300 80", "2 3 2 oak 300 80", "3 1 2 oak 100 40", "4 4 0 oak 400 100", "5 3 1 pine 300 80"}},
        {"8N - Use Diagonals", {"1 7 0 oak 700 180", "2 4 2 oak 400 120", "3 3 1 pine 300 80"}},
    };
    for (const Case& c : cases) {
        Patch p;
        p.selectGrid();
        korvane::test::FolderSnapshot input(p.in.path());
        auto before = scratchFiles();
        // The count of renderers built is read before the click, so that only this run's renderers
        // are counted.
        const size_t built = kv::testing::PatchRenderersBuilt();
        p.click("KIND", c.method);
        EXPECT_TRUE(p.ui.driver.errorReports.empty()) << c.method;
        // One renderer gives the table its colours and the layer its classes.
        EXPECT_EQ(kv::testing::PatchRenderersBuilt() - built, 1u) << c.method;
        auto layer = p.added();
        ASSERT_TRUE(layer) << c.method;
        EXPECT_EQ(layer->name(), "g.tif by KIND");
        EXPECT_EQ(layer->raster()->path(), p.out.file("g.tif"));
        ASSERT_TRUE(layer->renderer());
        EXPECT_EQ(layer->renderer()->field, "KIND");
        ASSERT_EQ(layer->renderer()->classes.size(), 2u);  // oak once, though two grid values carry it
        EXPECT_EQ(layer->renderer()->classes[0].label, "oak");
        EXPECT_EQ(layer->renderer()->classes[1].label, "pine");
        EXPECT_NE(layer->renderer()->classes[0].colour, layer->renderer()->classes[1].colour);
        // Each row ends in Red, Green and Blue: its class's colour in the renderer.
        std::vector<std::string> rows = tableRows(*layer->raster());
        ASSERT_EQ(rows.size(), c.rows.size()) << c.method;
        for (size_t i = 0; i < rows.size(); ++i) {
            // A row's expected colour is the renderer's first class for oak rows and its second
            // class for pine rows, the label order just checked.
            const bool oak = c.rows[i].find("oak") != std::string::npos;
            const h::Rgb rgb = layer->renderer()->classes[oak ? 0 : 1].colour;
            EXPECT_EQ(rows[i], fmt::format("{} {} {} {}", c.rows[i], rgb.red, rgb.green, rgb.blue)) << c.method;
        }
        // The input grid and its table are untouched, and the scratch folder holds what it held
        // before.
        EXPECT_TRUE(input.sameAsNow()) << input.differences();
        EXPECT_EQ(scratchFiles(), before) << c.method;
    }
}

TEST(PatchTheme, AValueClassFieldIsOldValueAndAMissingOneFallsBackToValue) {
    {
        Patch p;
        std::ostringstream progress;
        p.ui.driver.progressOut = &progress;
        p.selectGrid();
        // With Value as the class field, the layer is named by OldValue, the column under which
        // the grid values are kept.
        p.click("Value", "8N - Use Diagonals");
        ASSERT_TRUE(p.added());
        EXPECT_EQ(p.added()->name(), "g.tif by OldValue");
        // No window shows its design-time label; the area and perimeter
        // stage has its own, between the grouping and the save.
        EXPECT_EQ(progress.str().find("Process Progess"), std::string::npos) << progress.str();
        // The three stage headings must appear in this order. A missing heading is npos, the
        // largest size_t, which breaks the chain of comparisons.
        const size_t grouping = progress.str().find("Grouping the cells into patches\n");
        const size_t areas = progress.str().find("Calculating Area and Perimeter\n0...10...");
        const size_t saving = progress.str().find("Saving the patch raster g.tif\n");
        EXPECT_TRUE(grouping < areas && areas < saving && saving != std::string::npos) << progress.str();
        // The third patch of the eight-neighbour grouping is value 3: 3 cells, Link 1, OldValue 3,
        // area 300 and perimeter 80. These are three cells of 100 square units in an L, with eight
        // outer edges of 10.
        EXPECT_EQ(tableRows(*p.added()->raster())[2].rfind("3 3 1 3 300 80 ", 0), 0u);
    }
    Patch p;
    auto g = p.selectGrid();
    // SPECIES is not in the value table, so a warning is shown and the patches are made by Value.
    // The true argument gives the eight-neighbour rows, as the click with "8N - Use Diagonals"
    // does.
    p.cmd.RunClumper(g, "SPECIES", true, p.out.path());
    ASSERT_FALSE(p.ui.driver.messages.empty());
    EXPECT_EQ(p.ui.driver.messages[0].text, "Cannot find SPECIES field in the Grid.\r\nUsing Value field instead");
    EXPECT_EQ(p.ui.driver.messages[0].title, "Missing Field");
    ASSERT_TRUE(p.added());
    EXPECT_EQ(tableRows(*p.added()->raster())[2].rfind("3 3 1 3 300 80 ", 0), 0u);
}

// The patches are made from the cells' values: a value table whose counts
// are all 0 (older than the cells, or made by software that writes no
// counts) still gives every patch; one that does not list a value the cells
// hold is refused, naming the values, and nothing is written.
TEST(PatchTheme, AValueTableThatDisagreesWithTheCellsIsNeverFollowedSilently) {
    struct Case {
        const char* what;
        std::vector<std::vector<h::Value>> table;
        std::string says;  // empty: the patches are made
    } cases[] = {
        {"counts of 0", {{1, 0, "oak"}, {3, 0, "pine"}, {2, 0, "oak"}}, ""},
        {"a value missing", {{1, 7, "oak"}, {3, 3, "pine"}},
         "The value table of g.tif ({}/g.tif.vat.dbf) does not list the value 2 that its cells hold: the table is "
         "older than the cells.  Add the missing values to it, or remove it to have it built anew from the cells.  "
         "Nothing was written."},
    };
    // Each case writes the same hand grid with its own value table, so the cells stay the same and
    // only the table disagrees with them.
    auto check = [](const Case& c) {
        SCOPED_TRACE(c.what);
        Patch p;
        GridSpec g = korvane::test::grid4({1, 1, 2, 2, 1, 2, 1, 2, 3, 3, 1, X, 3, X, 1, 1}, X);
        auto r = h::RasterDataset::open(korvane::test::writeGrid(p.in.file("g.tif"), g));
        korvane::test::writeValueTable(*r, {{"Value", h::FieldInteger, 0, 9, 0}, {"Count", h::FieldInteger, 0, 9, 0},
                                            {"KIND", h::FieldString, 8, 0, 0}},
                                       c.table);
        auto layer = std::make_shared<h::RasterLayer>(r);
        p.map()->addLayer(layer);
        auto before = scratchFiles();
        p.cmd.RunClumper(layer, "KIND", true, p.out.path());
        EXPECT_TRUE(p.ui.driver.errorReports.empty());
        if (c.says.empty()) {
            for (const auto& m : p.ui.driver.messages) ADD_FAILURE() << m.text;
            ASSERT_TRUE(p.added());
            const std::vector<std::string> rows = tableRows(*p.added()->raster());
            // These are the rows of the eight-neighbour click on the intact table. The counts 7, 4
            // and 3 come from the cells, not from the table's zeros.
            const std::vector<std::string> want = {"1 7 0 oak 700 180 ", "2 4 2 oak 400 120 ", "3 3 1 pine 300 80 "};
            ASSERT_EQ(rows.size(), want.size());
            for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(rows[i].rfind(want[i], 0), 0u) << rows[i];
        } else {
            ASSERT_FALSE(p.ui.driver.messages.empty());
            // The {} in the expected text is the input folder, where the value table lies.
            EXPECT_EQ(p.ui.driver.messages.back().text, fmt::format(fmt::runtime(c.says), p.in.path()));
            EXPECT_FALSE(p.added());
            // The run is refused before any write: the output folder stays empty and the scratch
            // folder stays as it was.
            EXPECT_TRUE(fs::is_empty(p.out.path()));
        }
        EXPECT_EQ(scratchFiles(), before);
    };
    for (const Case& c : cases) check(c);
}

TEST(PatchTheme, LargePatchesKeepEveryDigitOfAreaAndPerimeter) {
    Patch p;
    GridSpec g = korvane::test::grid4({1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2}, X);
    // Fifteen cells of value 1 surround one cell of value 2 in the corner. The patch has area 15 ×
    // 3333.3² = 166663333.35, and perimeter 16 × 3333.3 because the corner notch does not lengthen
    // the outline. The 1e-4 tolerance asks for thirteen significant digits.
    g.cellX = g.cellY = 3333.3;
    g.originY = 4 * 3333.3;
    auto grid = std::make_shared<h::RasterLayer>(h::RasterDataset::open(korvane::test::writeGrid(p.in.file("big.tif"), g)));
    // The written grid has no value table, so one is built from the cells before the run.
    grid->raster()->buildValueTable();
    p.map()->addLayer(grid);
    p.cmd.RunClumper(grid, "Value", true, p.out.path());
    ASSERT_TRUE(p.added());
    // Row 0 is the patch of value 1, the first patch met when the cells are read row by row.
    auto row = p.added()->raster()->attributeTable()->row(0);
    EXPECT_NEAR(h::toDouble(row->value("Area")), 15 * 3333.3 * 3333.3, 1e-4);
    EXPECT_NEAR(h::toDouble(row->value("Perimeter")), 16 * 3333.3, 1e-4);
}

TEST(PatchTheme, AnExistingFileOfTheLayerNameIsNeverReplaced) {
    Patch p;
    p.selectGrid();
    // g.tif is taken by a file that is not a raster and g_1 by a sidecar alone, so the result goes
    // to g_2.tif. The text "not a raster" is 12 bytes, so the size check shows that g.tif is left
    // as it was written.
    korvane::test::writeText(p.out.file("g.tif"), "not a raster");
    korvane::test::writeText(p.out.file("g_1.tif.aux.xml"), "<PAMDataset/>");
    p.click("KIND", "8N - Use Diagonals");
    ASSERT_TRUE(p.added());
    EXPECT_EQ(p.added()->raster()->path(), p.out.file("g_2.tif"));
    EXPECT_EQ(korvane::test::readBytes(p.out.file("g.tif")).size(), 12u);
}

TEST(PatchTheme, ALayerNameThatIsAPathIsRefusedBeforeAnythingIsBuilt) {
    Patch p;
    auto g = p.selectGrid();
    // A layer name that points outside the save folder is refused with "Cannot Continue". Nothing
    // is written in the save folder, its parent or the scratch folder.
    g->setName("../escape.tif");
    auto before = scratchFiles();
    p.click("KIND", "8N - Use Diagonals");
    ASSERT_FALSE(p.ui.driver.messages.empty());
    EXPECT_EQ(p.ui.driver.messages.back().title, "Cannot Continue");
    EXPECT_FALSE(p.added());
    EXPECT_TRUE(fs::is_empty(p.out.path()));
    EXPECT_FALSE(fs::exists(fs::path(p.out.path()).parent_path() / "escape.tif"));
    EXPECT_EQ(scratchFiles(), before);
}

TEST(PatchTheme, AFailedSaveShowsTheWorkingRasterAndLeavesTheFolder) {
    Patch p;
    p.selectGrid();
    // The last file of the save (its table) cannot be put in place.
    h::testing::failAt(h::testing::Step::Rename, EIO, "g.tif.vat.dbf");
    p.click("KIND", "8N - Use Diagonals");
    h::testing::clearFaults();
    ASSERT_TRUE(p.added());
    // The save failed, yet the layer is added. It points at the working raster, not at the save
    // folder, and holds the three patches of the eight-neighbour grouping. The save folder is left
    // with no files at all.
    EXPECT_NE(p.added()->raster()->path(), p.out.file("g.tif"));
    EXPECT_EQ(tableRows(*p.added()->raster()).size(), 3u);
    for (auto& e : fs::directory_iterator(p.out.path())) ADD_FAILURE() << e.path();
}

// The scratch folder goes when korvane exits: an unsaved result that the
// document refers to is kept beside the document, under a marked name, and
// the message says where.
TEST(PatchTheme, AnUnsavedResultIsKeptBesideTheDocument) {
    Patch p;
    p.selectGrid();
    TempFolder docs;
    // The document's folder is where the kept result must go. Its file name holds "g.kvunsaved-",
    // and the message's text names the full path.
    p.app.document()->setFolder(docs.path());
    auto before = scratchFiles();
    h::testing::failAt(h::testing::Step::Rename, EIO, "g.tif.vat.dbf");
    p.click("KIND", "8N - Use Diagonals");
    h::testing::clearFaults();
    auto layer = p.added();
    ASSERT_TRUE(layer);
    const std::string kept = layer->raster()->path();
    EXPECT_EQ(fs::path(kept).parent_path(), fs::path(docs.path()));
    EXPECT_NE(fs::path(kept).filename().string().find("g.kvunsaved-"), std::string::npos) << kept;
    EXPECT_EQ(tableRows(*layer->raster()).size(), 3u);
    ASSERT_FALSE(p.ui.driver.messages.empty());
    EXPECT_EQ(p.ui.driver.messages.back().title, "Patch Raster Not Saved");
    EXPECT_NE(p.ui.driver.messages.back().text.find(kept), std::string::npos);
    EXPECT_EQ(scratchFiles(), before);
    for (auto& e : fs::directory_iterator(p.out.path())) ADD_FAILURE() << e.path();
}

TEST(PatchTheme, PatchCountsOfTheSampleAreFragstatsNumberOfPatches) {
    auto grid = h::RasterDataset::open(std::string(KV_SAMPLE_DIR) + "/landscape.tif");
    korvane::fragstat::ClassGrid cells;
    cells.rows = grid->height();
    cells.cols = grid->width();
    grid->readBlocks([&](const h::RasterBlock& b) {
        // NoData cells, read as NaN, are given to fragstat as -9999. The other cells are cast to
        // whole class values.
        for (double v : b.cells) cells.cells.push_back(std::isnan(v) ? -9999 : static_cast<int32_t>(v));
    });
    // The counts are compared with four neighbours, then with eight. diags makes fragstat join
    // cells at corners, as eightNeighbours does for the grouping.
    for (bool eight : {false, true}) {
        h::RegionGroupOptions o;
        o.eightNeighbours = eight;
        h::RasterAnalysisEnvironment env;
        auto patches = h::regionGroup(grid, o, env);
        korvane::fragstat::Params params;
        params.cell_size = grid->cellSizeX();
        params.diags = eight;
        params.nndist = false;
        auto results = korvane::fragstat::compute(cells, params);
        auto np = results.landscape[korvane::fragstat::Code::NP];
        ASSERT_TRUE(np);
        // The patch raster's table has one row per patch, so its row count is the patch count.
        EXPECT_EQ(static_cast<double>(patches->attributeTable()->rowCount()), *np) << eight;
    }
}

// A patch layer is named "g.tif by KIND": its own patch raster is the GRID
// "g", which can be saved, and grouping it again gives the same patches.
TEST(PatchTheme, APatchLayerCanBePatchedAgainAndSaved) {
    Patch p;
    p.selectGrid();
    p.click("KIND", "8N - Use Diagonals");
    auto first = p.added();
    ASSERT_TRUE(first);
    // The patch layer is removed, added again and selected, so the second click takes it as its
    // grid.
    p.map()->deleteLayer(first);
    p.map()->addLayer(first);
    p.app.document()->setSelectedLayer(first);
    p.click("Value", "8N - Use Diagonals");
    EXPECT_TRUE(p.ui.driver.errorReports.empty());
    for (const auto& m : p.ui.driver.messages) ADD_FAILURE() << m.text;
    auto second = p.added();
    ASSERT_TRUE(second && second != first);
    // The second name extends the first. Its patch raster is the GRID "g", the part of "g.tif by
    // KIND" before its first '.'.
    EXPECT_EQ(second->name(), "g.tif by KIND by OldValue");
    EXPECT_EQ(second->raster()->path(), p.out.file("g"));
    // Value, Count, Link, OldValue, Area, Perimeter, then the renderer's colour.
    const std::vector<std::string> rows = tableRows(*second->raster());
    // The first raster's values 1, 2 and 3 are grouped again into the same three patches. Link
    // follows the order of the first raster's table (0, 1, 2), and OldValue is the first raster's
    // patch value.
    const std::vector<std::string> want = {"1 7 0 1 700 180 ", "2 4 1 2 400 120 ", "3 3 2 3 300 80 "};
    ASSERT_EQ(rows.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(rows[i].rfind(want[i], 0), 0u) << rows[i];
}

// Grids that cannot give patches say why and write nothing: floating-point
// cells, too many values, cells that cannot be read, every cell NoData.
TEST(PatchTheme, GridsWithoutPatchesSayWhyAndWriteNothing) {
    struct Case {
        const char* what;
        GDALDataType type;
        int size;
        bool damaged, noData;
        std::string says;
    } cases[] = {
        {"float", GDT_Float32, 4, false, false, "f.tif has no fields in it: it has no value table (floating-point cells)"},
        {"many values", GDT_Int32, 260, false, false,
         "f.tif has no fields in it: it has no value table (more than 65536 distinct values)"},
        {"damaged", GDT_Int16, 256, true, false, "f.tif has no fields in it: it has no value table (Cannot read the cells of "},
        {"all NoData", GDT_Int16, 4, false, true,
         "f.tif has no cells with a value (every cell is NoData): there are no patches to make.  Nothing was written."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Patch p;
        GridSpec g;
        g.columns = g.rows = c.size;
        g.type = c.type;
        g.originY = c.size * 10;
        // i % (size × size) is i itself, so every cell holds its own value. At size 260 that gives
        // 67600 distinct values, past 65536.
        for (int i = 0; i < c.size * c.size; ++i) g.cells.push_back(c.noData ? -1 : i % (c.size * c.size));
        if (c.noData) g.noData = -1;
        const std::string path = korvane::test::writeGrid(p.in.file("f.tif"), g);
        // Halving the file leaves cells that cannot be read.
        if (c.damaged) fs::resize_file(path, fs::file_size(path) / 2);
        auto layer = h::openRasterLayer(path);
        p.map()->addLayer(layer);
        p.app.document()->setSelectedLayer(layer);
        auto before = scratchFiles();
        // The first three grids are refused by the click itself, with no prompt answered. The
        // all-NoData grid is run straight through RunClumper on Value.
        if (c.noData) {
            p.cmd.RunClumper(layer, "Value", true, p.out.path());
        } else {
            p.cmd.OnClick();
        }
        ASSERT_FALSE(p.ui.driver.messages.empty());
        // Only the start of the message is compared, because in the damaged case the reason goes
        // on with text from the reader.
        EXPECT_EQ(p.ui.driver.messages.back().text.substr(0, c.says.size()), c.says);
        EXPECT_TRUE(p.ui.driver.errorReports.empty());
        EXPECT_FALSE(p.added());
        EXPECT_TRUE(fs::is_empty(p.out.path()));
        EXPECT_EQ(scratchFiles(), before);
    }
}

// Area and Perimeter of a grid in degrees would be in square degrees and
// degrees: asked first, and No (the default) builds nothing.
TEST(PatchTheme, AGridInGeographicCoordinatesIsAskedAboutFirst) {
    for (const char* answer : {"No", "Yes"}) {
        Patch p;
        GridSpec g = korvane::test::grid4({1, 1, 2, 2, 1, 2, 1, 2, 3, 3, 1, X, 3, X, 1, 1}, X);
        g.epsg = 4326;
        g.cellX = g.cellY = 0.01;
        g.originX = 10;
        g.originY = 50;
        auto layer = h::openRasterLayer(korvane::test::writeGrid(p.in.file("geo.tif"), g));
        p.map()->addLayer(layer);
        // The answer is queued for the "Geographic Coordinates" question. It comes first, as
        // messages[0], before anything is built, and only Yes adds a patch layer.
        p.ui.driver.addLines({std::string("answer ") + answer});
        p.cmd.RunClumper(layer, "Value", true, p.out.path());
        ASSERT_FALSE(p.ui.driver.messages.empty());
        EXPECT_EQ(p.ui.driver.messages[0].title, "Geographic Coordinates");
        EXPECT_NE(p.ui.driver.messages[0].text.find("'geo.tif' is in geographic coordinates"), std::string::npos);
        EXPECT_EQ(static_cast<bool>(p.added()), std::string(answer) == "Yes");
    }
}

// A signal while the patch theme works in the scratch folder: the process
// ends by the signal, the scratch folder is gone, nothing is saved.
TEST(PatchTheme, ASignalDuringTheRunLeavesNoScratchAndNoOutput) {
    for (int sig : {SIGTERM, SIGHUP}) {
        SCOPED_TRACE(sigabbrev_np(sig));
        TempFolder out, tmp;
        auto outcome = korvane::test::runUntilSignalled(sig, [&](std::string& why) {
            ::setenv("TMPDIR", tmp.path().c_str(), 1);
            h::interrupt::install();
            Patch p;
            // The hook serves as the progress stream's buffer. It sends the signal once the
            // scratch folder under tmp is in use, so the signal lands mid-run.
            korvane::test::SignalOnceScratchIsUsed hook(tmp.path());
            std::ostream progress(&hook);
            p.ui.driver.progressOut = &progress;
            p.selectGrid();
            p.ui.driver.addLines({"choose lstDataSet KIND", "click OKButton", "choose lstDataSet \"8N - Use Diagonals\"",
                                  "click OKButton", "set Dir1 " + out.path(), "click OKButton"});
            p.cmd.OnClick();
            // If the run returns without being stopped, the child reports a failure: exit code 1
            // with the reason in why.
            h::interrupt::parkIfStopping();
            why = "the run was not stopped";
            return 1;
        });
        // The child must end by the signal itself, with the output folder empty and no korvane
        // folder left under tmp.
        EXPECT_EQ(outcome.signal, sig) << korvane::test::describe(outcome);
        EXPECT_TRUE(fs::is_empty(out.path()));
        EXPECT_EQ(korvane::test::korvaneFoldersIn(tmp.path()), std::vector<std::string>{});
    }
}
