// Clip Grids to Polygon Theme and Intersect (Combine) Grids: the lists they
// offer, the layers they find, what a failed save leaves, and the grids they
// make from hand grids and hand polygons.
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <filesystem>

#include <gdal_priv.h>

#include "RasterFixtures.h"
#include "RasterOpsSupport.h"
#include "TestFiles.h"
#include "host/FileReplace.h"
#include "host/Interrupt.h"
#include "host/map/FeatureLayer.h"
#include "host/map/RasterLayer.h"
#include "host/table/Workspace.h"
#include "raster/Classes/clsG_Clip.h"
#include "raster/Classes/clsG_Intersect.h"
#include "tests/support/FaultInjection.h"
#include "tests/support/TestUi.h"

namespace h = korvane::host;
namespace fs = std::filesystem;
using korvane::test::cellsOf;
using korvane::test::GridSpec;
using korvane::test::N;
using korvane::test::TempFolder;
using korvane::test::tableRows;

namespace {

// Writes the 16 values as a grid4 spec with -9 as NoData and the given x origin, then opens the
// file as a raster layer. A non-zero originX gives a grid whose cells do not line up with one at
// 0.
h::RasterLayerPtr gridLayer(TempFolder& tmp, const std::string& file, std::vector<double> cells, double originX = 0) {
    GridSpec g = korvane::test::grid4(std::move(cells), -9, originX);
    return std::make_shared<h::RasterLayer>(h::RasterDataset::open(korvane::test::writeGrid(tmp.file(file), g)));
}

// Read row by row, the rows are 1 1 2 2, 1 3 3 2, 4 4 -9 2 and 4 4 4 4, and the -9 is the NoData
// cell.
const std::vector<double> kGrid = {1, 1, 2, 2, 1, 3, 3, 2, 4, 4, -9, 2, 4, 4, 4, 4};

// Lists what the scratch folder holds, so a test can check that a run leaves the same names before
// and after.
std::vector<std::string> scratchFiles() {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(h::scratchFolder())) out.push_back(e.path().filename().string());
    return out;
}

// Bundles the scripted UI, a data folder for inputs, an output folder, and the application whose
// focus map the commands read.
struct Tool {
    TestUi ui;
    TempFolder data, out;
    h::Application& app = h::Application::instance();
    h::MapPtr map() { return app.document()->focusMap(); }
    // A polygon layer of two squares: the west half of the grid's top rows
    // and the east half.
    h::FeatureLayerPtr polygons(const std::string& name = "zones") {
        // Both squares get ZONE 1, so the clip depends only on their shapes. The west square
        // covers x 0–18 and y 18–40, and the east square covers x 22–40 and y 22–40.
        auto fc = h::ShapefileWorkspace::open(data.path())
                      .createFeatureClass(name, {{"ZONE", h::FieldInteger, 0, 9, 0}}, h::ShapeType::Polygon);
        for (const char* wkt : {"POLYGON((0 40,18 40,18 18,0 18,0 40))", "POLYGON((22 40,40 40,40 22,22 22,22 40))"}) {
            auto f = fc->createFeature();
            f->setShape(h::Geometry::fromWkt(wkt));
            f->setValue("ZONE", 1);
            f->store();
        }
        fc->flush();
        return std::make_shared<h::FeatureLayer>(fc, name);
    }
    // Returns the text of the last message box, or an empty string if none was shown.
    std::string lastMessage() { return ui.driver.messages.empty() ? "" : ui.driver.messages.back().text; }
    // Searches every layer, group members included. A match by name that is not a raster layer
    // gives null, just as no match does.
    h::RasterLayerPtr layerOf(const std::string& name) {
        for (auto& l : map()->allLayers())
            if (l->name() == name) return std::dynamic_pointer_cast<h::RasterLayer>(l);
        return nullptr;
    }
};

// A fresh command is hooked and the scripted lines are queued before the click, because the
// dialogs read them while OnClick runs.
template <class Command>
void click(Tool& t, const std::vector<std::string>& lines) {
    Command cmd;
    cmd.OnCreate(&t.app);
    t.ui.driver.addLines(lines);
    cmd.OnClick();
}

}  // namespace

// Adding 1 to the selection leaves only the east square selected. Only cells whose centres it
// covers keep their values: the top two rows' east columns 2 2 and 3 2. The table then counts
// value 2 three times and value 3 once.
TEST(ClipGrids, TheSelectedPolygonsCutTheGridByCellCentresWithNoFileBesideThem) {
    Tool t;
    t.map()->addLayer(gridLayer(t.data, "g.tif", kGrid));
    // The polygon layer sits in a group layer: it is found all the same.
    auto group = std::make_shared<h::GroupLayer>("Zones group");
    auto zones = t.polygons();
    group->layers().push_back(zones);
    t.map()->addLayer(group);
    zones->selectionSet().add(1);
    // The snapshot shows that no file was written beside the input grid or the shapefile.
    korvane::test::FolderSnapshot data(t.data.path());
    auto before = scratchFiles();
    click<kv::clsG_Clip>(t, {"choose lstDataSet g.tif", "click OKButton", "choose lstDataSet zones", "click OKButton",
                             "file " + t.out.file("cut.tif")});
    EXPECT_TRUE(t.ui.driver.errorReports.empty());
    auto cut = t.layerOf("cut.tif");
    ASSERT_TRUE(cut);
    EXPECT_EQ(cellsOf(*cut->raster()), (std::vector<int32_t>{N, N, 2, 2, N, N, 3, 2, N, N, N, N, N, N, N, N}));
    EXPECT_EQ(tableRows(*cut->raster()), (std::vector<std::string>{"2 3", "3 1"}));
    EXPECT_TRUE(data.sameAsNow()) << data.differences();
    EXPECT_EQ(scratchFiles(), before);

    // No selection: every polygon.
    zones->clearSelection();
    click<kv::clsG_Clip>(t, {"choose lstDataSet g.tif", "click OKButton", "choose lstDataSet zones", "click OKButton",
                             "file " + t.out.file("all.tif")});
    ASSERT_TRUE(t.layerOf("all.tif"));
    // Both squares together keep the top two rows, 1 1 2 2 and 1 3 3 2. The lower rows fall
    // outside them and become NoData.
    EXPECT_EQ(cellsOf(*t.layerOf("all.tif")->raster()),
              (std::vector<int32_t>{1, 1, 2, 2, 1, 3, 3, 2, N, N, N, N, N, N, N, N}));
}

// The saved GeoTIFF is compressed with DEFLATE, which every libtiff and
// GDAL reads, in tiles of 256 x 256 cells.
TEST(ClipGrids, TheSavedGeoTiffIsDeflateCompressedInTiles) {
    Tool t;
    t.map()->addLayer(gridLayer(t.data, "g.tif", kGrid));
    t.map()->addLayer(t.polygons());
    click<kv::clsG_Clip>(t, {"choose lstDataSet g.tif", "click OKButton", "choose lstDataSet zones", "click OKButton",
                             "file " + t.out.file("cut.tif")});
    ASSERT_TRUE(t.layerOf("cut.tif")) << t.lastMessage();
    // The file is opened with plain GDAL, not through the host's raster classes, to read its
    // storage options.
    GDALDataset* ds = static_cast<GDALDataset*>(GDALOpen(t.out.file("cut.tif").c_str(), GA_ReadOnly));
    ASSERT_TRUE(ds);
    const char* compression = ds->GetMetadataItem("COMPRESSION", "IMAGE_STRUCTURE");
    EXPECT_STREQ(compression, "DEFLATE");
    int bx = 0, by = 0;
    ds->GetRasterBand(1)->GetBlockSize(&bx, &by);
    EXPECT_EQ(bx, 256);
    EXPECT_EQ(by, 256);
    GDALClose(ds);
}

TEST(ClipGrids, EmptyListsAndFailedSavesAddNothing) {
    {
        Tool t;
        t.map()->addLayer(gridLayer(t.data, "g.tif", kGrid));
        t.map()->addLayer(gridLayer(t.data, "h.tif", kGrid));
        // With two grids and no polygon layer, the run stops with a message after the grid has
        // been chosen.
        click<kv::clsG_Clip>(t, {"choose lstDataSet g.tif", "click OKButton"});
        EXPECT_EQ(t.lastMessage(), "The map has no polygon layer to clip with.");
        EXPECT_TRUE(t.ui.driver.errorReports.empty());
    }
    {
        Tool t;
        t.map()->addLayer(t.polygons("a"));
        t.map()->addLayer(t.polygons("b"));
        // With only polygon layers, no lines are queued: the message comes before any list is
        // shown.
        click<kv::clsG_Clip>(t, {});
        EXPECT_EQ(t.lastMessage(), "The map has no grid layer to clip.");
    }
    // A save that fails half-way adds nothing, keeps an older dataset of the
    // name as it was and leaves no working raster behind.
    Tool t;
    t.map()->addLayer(gridLayer(t.data, "g.tif", kGrid));
    t.map()->addLayer(t.polygons());
    korvane::test::writeText(t.out.file("cut.tif"), "older");
    korvane::test::FolderSnapshot out(t.out.path());
    auto before = scratchFiles();
    // Making the rename fail with EIO makes the save fail at its last step, so the older "cut.tif"
    // must be left unchanged and no scratch file may remain.
    h::testing::failAt(h::testing::Step::Rename, EIO);
    click<kv::clsG_Clip>(t, {"choose lstDataSet g.tif", "click OKButton", "choose lstDataSet zones", "click OKButton",
                             "file " + t.out.file("cut.tif")});
    h::testing::clearFaults();
    EXPECT_EQ(t.map()->layerCount(), 2);
    EXPECT_NE(t.lastMessage().find("Make Permanent Raster:"), std::string::npos);
    EXPECT_TRUE(out.sameAsNow()) << out.differences();
    EXPECT_EQ(scratchFiles(), before);
    // An extension the save refuses: its message, nothing added.
    click<kv::clsG_Clip>(t, {"choose lstDataSet g.tif", "click OKButton", "choose lstDataSet zones", "click OKButton",
                             "file " + t.out.file("cut.TIF")});
    EXPECT_EQ(t.lastMessage(), "Make Permanent Raster: Unsupported file extension");
    EXPECT_EQ(t.map()->layerCount(), 2);
}

TEST(ClipGrids, AnExistingFileIsReplacedOnlyAfterTheUserSaysYes) {
    Tool t;
    t.map()->addLayer(gridLayer(t.data, "g.tif", kGrid));
    t.map()->addLayer(t.polygons());
    korvane::test::writeText(t.out.file("cut.tif"), "mine");
    korvane::test::FolderSnapshot out(t.out.path());
    const std::vector<std::string> pick = {"choose lstDataSet g.tif", "click OKButton", "choose lstDataSet zones",
                                           "click OKButton", "file " + t.out.file("cut.tif")};
    auto lines = pick;
    // Answering No keeps the existing file byte for byte and adds no layer, and the prompt shows
    // the full path.
    lines.push_back("answer No");
    click<kv::clsG_Clip>(t, lines);
    EXPECT_EQ(t.lastMessage(), t.out.file("cut.tif") + " already exists.\r\nDo you want to replace it?");
    EXPECT_TRUE(out.sameAsNow()) << out.differences();
    EXPECT_FALSE(t.layerOf("cut.tif"));
    lines = pick;
    lines.push_back("answer Yes");
    click<kv::clsG_Clip>(t, lines);
    ASSERT_TRUE(t.layerOf("cut.tif"));
    EXPECT_EQ(cellsOf(*t.layerOf("cut.tif")->raster()),
              (std::vector<int32_t>{1, 1, 2, 2, 1, 3, 3, 2, N, N, N, N, N, N, N, N}));
}

// A first run writes a real cut.tif. A child process then clips a grid of all 7s to the same name
// and is killed at the rename of that file. The parent's snapshot must still match.
TEST(ClipGrids, AKillBeforeTheSaveLeavesTheOlderDatasetWhole) {
    TempFolder out;
    {
        Tool t;
        t.map()->addLayer(gridLayer(t.data, "g.tif", kGrid));
        t.map()->addLayer(t.polygons());
        click<kv::clsG_Clip>(t, {"choose lstDataSet g.tif", "click OKButton", "choose lstDataSet zones",
                                 "click OKButton", "file " + out.file("cut.tif")});
        ASSERT_TRUE(t.layerOf("cut.tif"));
    }
    korvane::test::FolderSnapshot before(out.path());
    // Killed before the first file of the new dataset is put in place.
    for (const char* file : {"cut.tif"}) {
        // The killed child's folders (its data, its scratch folder) are made
        // in one of this process, which goes with the test.
        TempFolder childTmp;
        // TMPDIR points the child's scratch folder into a folder this process owns, so it is
        // removed even though the child never cleans up.
        auto outcome = korvane::test::runInChild([&](std::string&) {
            ::setenv("TMPDIR", childTmp.path().c_str(), 1);
            Tool t;
            t.map()->addLayer(gridLayer(t.data, "g.tif", {7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7}));
            t.map()->addLayer(t.polygons());
            h::testing::killAt(h::testing::Step::Rename, file);
            click<kv::clsG_Clip>(t, {"choose lstDataSet g.tif", "click OKButton", "choose lstDataSet zones",
                                     "click OKButton", "file " + out.file("cut.tif")});
            return 0;
        });
        EXPECT_EQ(outcome.signal, SIGKILL) << file;
        EXPECT_TRUE(before.sameAsNow()) << file << ": " << before.differences();
    }
}

// The clip holds the grid's values in the grid's own cell type; polygons
// that cover no cell centre write nothing.
TEST(ClipGrids, TheClipKeepsTheCellTypeAndAnEmptyLayerWritesNothing) {
    // The clip is checked for Float32, Int16 and Byte grids that have no NoData value, and the
    // output cell type must match the input's.
    for (GDALDataType type : {GDT_Float32, GDT_Int16, GDT_Byte}) {
        Tool t;
        GridSpec g = korvane::test::grid4({1, 1, 2, 2, 1, 3, 3, 2, 4, 4, 5, 2, 4, 4, 4, 4}, 99);
        g.type = type;
        g.noData.reset();
        auto grid = h::openRasterLayer(korvane::test::writeGrid(t.data.file("g.tif"), g));
        t.map()->addLayer(grid);
        t.map()->addLayer(t.polygons());
        click<kv::clsG_Clip>(t, {"choose lstDataSet g.tif", "click OKButton", "choose lstDataSet zones",
                                 "click OKButton", "file " + t.out.file("cut.tif")});
        auto cut = t.layerOf("cut.tif");
        ASSERT_TRUE(cut) << t.lastMessage();
        EXPECT_EQ(cut->raster()->pixelType(), grid->raster()->pixelType()) << GDALGetDataTypeName(type);
        EXPECT_EQ(cellsOf(*cut->raster()), (std::vector<int32_t>{1, 1, 2, 2, 1, 3, 3, 2, N, N, N, N, N, N, N, N}))
            << GDALGetDataTypeName(type);
    }
    // A polygon layer with no features covers no cell centre, so the run only shows a message: the
    // output folder stays empty and no scratch file is left.
    Tool t;
    t.map()->addLayer(gridLayer(t.data, "g.tif", kGrid));
    auto fc = h::ShapefileWorkspace::open(t.data.path())
                  .createFeatureClass("none", {{"ZONE", h::FieldInteger, 0, 9, 0}}, h::ShapeType::Polygon);
    t.map()->addLayer(std::make_shared<h::FeatureLayer>(fc, "none"));
    auto before = scratchFiles();
    click<kv::clsG_Clip>(t, {"choose lstDataSet g.tif", "click OKButton", "choose lstDataSet none", "click OKButton",
                             "file " + t.out.file("cut.tif")});
    EXPECT_EQ(t.lastMessage(),
              "The clip of g.tif by none has no cells with a value (every cell is NoData): no polygon covers the "
              "centre of any of its cells.  Nothing was written.");
    EXPECT_TRUE(fs::is_empty(t.out.path()));
    EXPECT_EQ(scratchFiles(), before);
}

// The landscape and ages values pair up cell by cell, and each new pair gets the next number in
// row order. So (1,5) is 1, (2,5) is 2, (3,5) is 3, (3,6) is 4, (2,6) is 5 and (4,7) is 6. A cell
// that is NoData in either grid stays NoData.
TEST(CombineGrids, PairsNumberedFromTheLayersOwnDatasets) {
    Tool t;
    auto a = gridLayer(t.data, "landscape.tif", kGrid);
    auto b = gridLayer(t.data, "ages.tif", {5, 5, 5, 5, 5, 5, 6, 6, 7, 7, 7, -9, 7, 7, 7, 7});
    // Renamed in the map, and one inside a group layer.
    a->setName("Forest types");
    auto group = std::make_shared<h::GroupLayer>("Ages");
    group->layers().push_back(b);
    t.map()->addLayer(a);
    t.map()->addLayer(group);
    click<kv::clsG_Intersect>(t, {"choose lstDataSet \"Forest types\"", "click OKButton", "choose lstDataSet ages.tif",
                                  "click OKButton", "file " + t.out.file("both.tif")});
    EXPECT_TRUE(t.ui.driver.errorReports.empty());
    auto both = t.layerOf("both.tif");
    ASSERT_TRUE(both);
    EXPECT_EQ(cellsOf(*both->raster()), (std::vector<int32_t>{1, 1, 2, 2, 1, 3, 4, 5, 6, 6, N, N, 6, 6, 6, 6}));
    // Each row is VALUE, COUNT, landscape and ages. For example, "1 3 1 5" is pair (1,5) found in
    // three cells.
    EXPECT_EQ(tableRows(*both->raster()), (std::vector<std::string>{"1 3 1 5", "2 2 2 5", "3 1 3 5", "4 1 3 6",
                                                                    "5 1 2 6", "6 6 4 7"}));
    // The pair columns are named after the datasets' file stems, not the map names, so "Forest
    // types" gives a column called landscape.
    auto names = both->raster()->attributeTable()->fields().names();
    EXPECT_EQ(std::vector<std::string>(names.begin() + 1, names.end()),
              (std::vector<std::string>{"VALUE", "COUNT", "landscape", "ages"}));
}

TEST(CombineGrids, TooFewOrMisalignedGridsGetAMessage) {
    {
        Tool t;
        t.map()->addLayer(gridLayer(t.data, "g.tif", kGrid));
        t.map()->addLayer(t.polygons());
        // A polygon layer does not count as a second grid.
        click<kv::clsG_Intersect>(t, {"choose lstDataSet g.tif", "click OKButton"});
        EXPECT_EQ(t.lastMessage(), "The map has no second grid layer to combine with g.tif.");
        EXPECT_TRUE(t.ui.driver.errorReports.empty());
    }
    Tool t;
    t.map()->addLayer(gridLayer(t.data, "g.tif", kGrid));
    // Shifting h.tif's origin by 5 means its cells do not line up with g.tif's. Nothing is written
    // and no layer is added.
    t.map()->addLayer(gridLayer(t.data, "h.tif", kGrid, 5));
    click<kv::clsG_Intersect>(t, {"choose lstDataSet g.tif", "click OKButton", "choose lstDataSet h.tif",
                                  "click OKButton", "file " + t.out.file("both.tif")});
    EXPECT_NE(t.lastMessage().find("The grids cannot be combined: the cells of h.tif do not line up"),
              std::string::npos);
    EXPECT_EQ(t.map()->layerCount(), 2);
    EXPECT_TRUE(fs::is_empty(t.out.path()));
}

// A signal while Clip and Combine work in the scratch folder: the process
// ends by the signal, the scratch folder is gone and nothing is written
// beside the output.
TEST(ClipGrids, ASignalDuringTheRunLeavesNoScratchAndNoOutput) {
    for (int sig : {SIGINT, SIGTERM}) {
        for (const char* tool : {"clip", "combine"}) {
            SCOPED_TRACE(std::string(tool) + " " + sigabbrev_np(sig));
            TempFolder out, tmp;
            const std::string tool_ = tool;
            auto outcome = korvane::test::runUntilSignalled(sig, [&](std::string& why) {
                ::setenv("TMPDIR", tmp.path().c_str(), 1);
                h::interrupt::install();
                Tool t;
                // The driver's progress output goes through this hook, which is bound to the
                // child's scratch parent folder.
                korvane::test::SignalOnceScratchIsUsed hook(tmp.path());
                std::ostream progress(&hook);
                t.ui.driver.progressOut = &progress;
                t.map()->addLayer(gridLayer(t.data, "g.tif", kGrid));
                if (tool_ == "clip") {
                    t.map()->addLayer(t.polygons());
                    click<kv::clsG_Clip>(t, {"choose lstDataSet g.tif", "click OKButton", "choose lstDataSet zones",
                                             "click OKButton", "file " + out.file("cut.tif")});
                } else {
                    t.map()->addLayer(gridLayer(t.data, "h.tif", kGrid));
                    click<kv::clsG_Intersect>(t, {"choose lstDataSet g.tif", "click OKButton",
                                                  "choose lstDataSet h.tif", "click OKButton",
                                                  "file " + out.file("both.tif")});
                }
                // The lines after this call run only if the signal did not end the process. The
                // child then returns 1 with the reason in why, and the outcome check fails.
                h::interrupt::parkIfStopping();
                why = "the run was not stopped: " + t.lastMessage();
                return 1;
            });
            EXPECT_EQ(outcome.signal, sig) << korvane::test::describe(outcome);
            EXPECT_TRUE(fs::is_empty(out.path()));
            // No scratch folder made by the run may remain under the child's TMPDIR.
            EXPECT_EQ(korvane::test::korvaneFoldersIn(tmp.path()), std::vector<std::string>{});
        }
    }
}
