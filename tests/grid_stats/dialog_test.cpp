// The Grid Spatial Statistics dialog and its command, driven as a user
// drives them: the command's cached Enabled and its clicks, the dialog's
// level rules, Select buttons, messages and map events, and whole runs on the
// sample grid whose table values equal fragstat's own.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gdal_priv.h>
#include <gdal_rat.h>
#include <gdal_utils.h>

#include "FaultInjection.h"
#include "GridSession.h"
#include "RasterFixtures.h"
#include "RasterOpsSupport.h"
#include "fragstat/fragstat.h"
#include "host/Application.h"
#include "host/Document.h"
#include "host/FileReplace.h"
#include "host/Forms.h"
#include "host/Interrupt.h"
#include "host/Ui.h"
#include "host/raster/Raster.h"
#include "host/map/RasterLayer.h"
#include "host/table/Table.h"
#include "host/table/Workspace.h"
#include "raster/Classes/GridCommand.h"
#include "raster/Classes/clsG_SpatialStats.h"
#include "raster/Classes/clsGridCreatePatch.h"
#include "raster/Forms/frmGridSpatialStats.h"
#include "raster/Modules/modFragStats.h"
#include "raster/Modules/modGridStatsTable.h"
#include "raster/Modules/modRunFragStats.h"

namespace {

namespace fs = std::filesystem;
namespace h = korvane::host;

// A scripted user, a fresh document, the sample grid copied into a private
// folder, and the command created as the host creates it.
class GridSession : public korvane::test::GridSession<kv::clsG_SpatialStats> {
public:
    GridSession() : korvane::test::GridSession<kv::clsG_SpatialStats>(KV_SAMPLE_DIR) {}
    h::RasterLayerPtr addSample(const std::string& name) {
        h::RasterLayerPtr layer = h::openRasterLayer(sample(name));
        map()->addLayer(layer);
        return layer;
    }
    std::string table(const std::string& name) const { return path(name); }
};

using korvane::test::TempFolderHere;

bool checked(kv::frmGridSpatialStats& d, const char* box) { return d.get<h::CheckBox>(box).checked(); }
bool enabled(kv::frmGridSpatialStats& d, const char* box) { return d.get<h::Control>(box).enabled(); }

// ---- the command ----------------------------------------------------------------------------

TEST(GridSpatialStatsCommand, CachedEnabledClicksAndDialogs) {
    GridSession s;
    EXPECT_EQ(s.command.Name(), "gridSpatialStats");
    EXPECT_EQ(s.command.Caption(), "Spatial Statistics (FragStats Interface)");
    // An empty map: a click refuses.
    s.command.OnClick();
    ASSERT_EQ(s.driver.messages.size(), 1u);
    EXPECT_EQ(s.driver.messages[0].text, "There are no layers loaded.  Cannot continue.");
    EXPECT_EQ(s.command.dialog(), nullptr);

    s.addSample("landscape.tif");
    EXPECT_FALSE(s.command.Enabled());   // the flag has not been set: the cached False
    kv::SetMapLayersChanged(true);
    EXPECT_TRUE(s.command.Enabled());
    kv::SetMapLayersChanged(false);
    s.map()->clearLayers();
    EXPECT_TRUE(s.command.Enabled());    // cached until the flag is set again
    kv::SetMapLayersChanged(true);
    EXPECT_FALSE(s.command.Enabled());
    kv::SetMapLayersChanged(false);

    // Two clicks open two dialogs, each with its own choices.
    s.addSample("landscape.tif");
    kv::frmGridSpatialStats& first = s.open();
    first.get<h::CheckBox>("chkLandscape").setValue(h::Checked);
    kv::frmGridSpatialStats& second = s.open();
    EXPECT_NE(&first, &second);
    EXPECT_TRUE(first.loaded());
    EXPECT_TRUE(second.loaded());
    EXPECT_FALSE(checked(second, "chkLandscape"));
    EXPECT_EQ(s.command.openDialogs(), 2u);
    EXPECT_EQ(first.owner(), h::Application::instance().hWnd());
    first.get<h::CommandButton>("cmdCancel").click();
    EXPECT_EQ(s.command.openDialogs(), 1u);

    // No hook: refused before the map is read.
    kv::clsG_SpatialStats unhooked;
    s.driver.messages.clear();
    unhooked.OnClick();
    ASSERT_EQ(s.driver.messages.size(), 1u);
    EXPECT_EQ(s.driver.messages[0].text, "Error with ArcMap hook");
    EXPECT_EQ(s.driver.messages[0].title, "Cannot Continue");
}

// ---- the dialog's rules -------------------------------------------------------------------------

TEST(GridSpatialStatsDialog, LevelRulesAndSelectButtons) {
    GridSession s;
    s.addSample("landscape.tif");
    kv::frmGridSpatialStats& d = s.open();
    EXPECT_EQ(d.caption(), "Spatial Statistics for Grids");
    EXPECT_EQ(d.get<h::ListBox>("lstLayers").items(), (std::vector<std::string>{"landscape.tif"}));
    EXPECT_TRUE(checked(d, "chkClass"));
    EXPECT_FALSE(checked(d, "chkLandscape"));
    EXPECT_FALSE(enabled(d, "optAppend"));
    EXPECT_EQ(d.get<h::TextBox>("txtMPI").text(), "1000000");
    EXPECT_EQ(d.get<h::TextBox>("txtBoundaryInfl").text(), "1");
    int checkedAtLoad = 0;
    for (const kv::GridMetricBox& b : kv::kGridMetricBoxes) checkedAtLoad += checked(d, b.name) ? 1 : 0;
    EXPECT_EQ(checkedAtLoad, 18);
    const char* landscapeOnly[] = {"chkAdditionalLandscape", "chkShannonsDiversity", "chkShannonsEvenness"};
    const char* never[] = {"chkMedianPatchSize", "chkMeanEdge", "chkMeanPerimAreaRatio"};

    // Landscape unchecked: Select All leaves its three boxes alone.
    s.act({"click cmdSelectAll"});
    for (const char* b : landscapeOnly) EXPECT_FALSE(checked(d, b)) << b;
    for (const char* b : never) EXPECT_FALSE(checked(d, b)) << b;
    EXPECT_TRUE(checked(d, "chkVerbose"));
    EXPECT_TRUE(checked(d, "chkAdditionalClass"));
    // Checking Landscape enables them unchecked.
    s.act({"click chkLandscape"});
    for (const char* b : landscapeOnly) {
        EXPECT_TRUE(enabled(d, b)) << b;
        EXPECT_FALSE(checked(d, b)) << b;
    }
    // Unchecking Class unchecks and disables Additional Class Metrics.
    s.act({"click chkClass"});
    EXPECT_FALSE(checked(d, "chkAdditionalClass"));
    EXPECT_FALSE(enabled(d, "chkAdditionalClass"));
    s.act({"click chkClass"});
    EXPECT_TRUE(enabled(d, "chkAdditionalClass"));
    EXPECT_FALSE(checked(d, "chkAdditionalClass"));

    s.act({"click cmdSelectNone"});
    for (const kv::GridMetricBox& b : kv::kGridMetricBoxes) EXPECT_FALSE(checked(d, b.name)) << b.name;
    s.act({"click cmdSelectBasic"});
    for (const kv::GridMetricBox& b : kv::kGridMetricBoxes)
        EXPECT_EQ(checked(d, b.name), b.basic && !b.alwaysDisabled) << b.name;
    for (const char* b : never) EXPECT_FALSE(enabled(d, b)) << b;
}

TEST(GridSpatialStatsDialog, ChosenStatsOfTheDefaultsAndOfBothAdditionalBoxes) {
    std::vector<std::string> defaults = {"Errtrack", "CACV2", "MCA2", "CASD2", "TCA", "TCAI", "CAD",
                                         "AWMSI",    "MSI",   "MPFD", "AWMPFD", "TE",  "ED",   "MPS",
                                         "NP",       "PSCV",  "PSSD", "TA",    "CA"};
    EXPECT_EQ(kv::BuildChosenStats(defaults), defaults);
    std::vector<std::string> additional = kv::BuildChosenStats(
        {"Errtrack", kv::kGridMetricBoxes[1].codes, kv::kGridMetricBoxes[2].codes, "TE"});
    EXPECT_EQ(additional, (std::vector<std::string>{"Errtrack", "CACV1", "CASD1", "%LAND", "C%LAND", "DLFD", "LPI",
                                                    "LSI", "MCAI", "MCA1", "NCA", "MSIDI", "PR", "PRD", "SIDI",
                                                    "SIEI", "MSIEI", "TE"}));
    EXPECT_EQ(kv::BuildChosenStats({"A, B,  C", "B"}), (std::vector<std::string>{"A", "B", "C"}));

    // SearchArray: the index, -1 for a code that is not there (0 is Errtrack's).
    kv::frmGridSpatialStats d;
    EXPECT_EQ(d.SearchArray(defaults, "Errtrack"), 0);
    EXPECT_EQ(d.SearchArray(defaults, "CA"), 18);
    EXPECT_EQ(d.SearchArray(defaults, "MNN"), -1);
    EXPECT_EQ(d.SearchArray({}, "CA"), -1);
}

TEST(GridSpatialStatsDialog, RunChecksTheirOrderAndMessages) {
    GridSession s;
    s.addSample("landscape.tif");
    kv::frmGridSpatialStats& d = s.open();
    const std::string table = s.table("t.dbf");
    s.act({"click cmdOK"});
    s.act({"choose lstLayers landscape.tif", "click chkClass", "click cmdOK"});
    s.act({"click chkClass", "set cboClass \"\"", "click cmdOK"});
    s.act({"choose cboClass Value", "click cmdOK"});
    s.act({"click txtOutputTableName", "file " + table, "click cmdSelectNone", "click cmdOK"});
    std::vector<std::string> want = {
        "You need to a layer to analyze.",
        "You need to have at least Landscape or Class chosen to be analyzed by",
        "You need to a class to analyze by.",
        "You need to choose the name of the output table first.",
        "At least one statistic must be chosen.",
    };
    EXPECT_EQ(s.messageTexts(), want);
    EXPECT_EQ(s.driver.messages[0].title, "Missing Data");
    EXPECT_EQ(s.driver.messages[1].title, "Missing Choice");
    EXPECT_FALSE(fs::exists(table));

    // A missing CWED file is emptied here with a warning, and the run goes on.
    s.driver.messages.clear();
    d.get<h::TextBox>("txtCWEDFilename").setText((s.dir / "none.csv").string());
    s.act({"click chkTotalEdge", "click cmdOK"});
    ASSERT_GE(s.driver.messages.size(), 2u);
    EXPECT_EQ(s.driver.messages[0].text, (s.dir / "none.csv").string() + " could not be found.  Using no file instead.");
    EXPECT_EQ(d.get<h::TextBox>("txtCWEDFilename").text(), "");
    EXPECT_EQ(s.driver.messages.back().text, "Grid spatial statistics was successful.");
    EXPECT_TRUE(enabled(d, "optAppend"));
    EXPECT_TRUE(enabled(d, "optOverwrite"));

    // Overwrite is confirmed; No keeps Append.
    s.act({"click optOverwrite", "answer No"});
    EXPECT_TRUE(d.get<h::OptionButton>("optAppend").value());

    // A parameter that is no number in its range is refused before the
    // export, naming it; the table is left as it was.
    korvane::test::FolderSnapshot before(s.dir);
    s.driver.messages.clear();
    d.get<h::TextBox>("txtBoundaryInfl").setText("1.5");
    s.act({"click cmdOK"});
    ASSERT_EQ(s.driver.messages.size(), 2u);
    EXPECT_NE(s.driver.messages[0].text.find("Boundary Influence '1.5'"), std::string::npos);
    EXPECT_EQ(s.driver.messages[1].text, "Grid spatial statistics was not successful.");
    EXPECT_TRUE(before.sameAsNow()) << before.differences();

    // The verbose box alone counts as a chosen statistic: the run starts and
    // asks about the space; declined, it leaves no folder behind.
    d.get<h::TextBox>("txtBoundaryInfl").setText("1");
    s.driver.messages.clear();
    TempFolderHere tmp(s.dir / "tmp");
    s.act({"click cmdSelectNone", "click chkVerbose", "click cmdOK", "answer No"});
    ASSERT_GE(s.driver.messages.size(), 1u);
    EXPECT_EQ(s.driver.messages[0].title, "Space Requirements");
    EXPECT_TRUE(tmp.entries().empty());
}

TEST(GridSpatialStatsDialog, MapEventsRefillTheLayerListUntilTheDialogCloses) {
    GridSession s;
    s.addSample("landscape.tif");
    kv::frmGridSpatialStats& d = s.open();
    s.act({"choose lstLayers landscape.tif"});
    EXPECT_EQ(d.get<h::ComboBox>("cboClass").listCount() > 0, true);
    auto second = h::openRasterLayer(s.sample("landscape.tif"));
    second->setName("second");
    s.map()->addLayer(second);
    auto& lst = d.get<h::ListBox>("lstLayers");
    EXPECT_EQ(lst.items(), (std::vector<std::string>{"second", "landscape.tif"}));
    EXPECT_EQ(lst.listIndex(), -1);
    EXPECT_GT(d.get<h::ComboBox>("cboClass").listCount(), 0);   // the class list stays
    s.map()->deleteLayer(second);
    EXPECT_EQ(lst.items(), (std::vector<std::string>{"landscape.tif"}));
    d.get<h::CommandButton>("cmdCancel").click();
    EXPECT_FALSE(d.loaded());
    EXPECT_TRUE(s.map()->itemAdded.empty());
    EXPECT_TRUE(s.map()->itemDeleted.empty());
    s.map()->addLayer(second);   // no handler left to reach the closed dialog
    EXPECT_TRUE(s.driver.errorReports.empty());
}

// ---- whole runs ---------------------------------------------------------------------------------------

// fragstat's own output for the grid, with the run's parameters.
kv::FragStatsOutput fragstatOwn(const h::RasterDataset& raster, const std::string& dir, bool landscape) {
    const std::string base = dir + (landscape ? "/own_land" : "/own_class");
    h::exportFloatGrid(raster, base);
    std::vector<std::string> args = {base + ".flt", base, "10", "10", "7", fmt::format("{}", raster.height()),
                                     fmt::format("{}", raster.width()), "-9999", "$", "$", "$", "$", "1", "y",
                                     "1000000", "y", "NO", "$"};
    std::ostringstream err;
    EXPECT_EQ(korvane::fragstat::run(args, err), 0) << err.str();
    return kv::ReadFragStatsOutput(base + (landscape ? ".land" : ".class"));
}

TEST(GridSpatialStatsRun, TheSampleGridsTableHoldsFragstatsOwnValues) {
    GridSession s;
    h::RasterLayerPtr layer = s.addSample("landscape.tif");
    s.open();
    const std::string table = s.table("grid.dbf");
    s.act({"choose lstLayers landscape.tif", "choose cboClass Value", "click chkLandscape", "click cmdSelectAll",
           "click chkVerbose", "click txtOutputTableName", "file " + table, "click cmdOK"});
    ASSERT_EQ(s.driver.messages.back().text, "Grid spatial statistics was successful.")
        << fmt::format("{}", fmt::join(s.messageTexts(), "\n"));
    EXPECT_TRUE(s.driver.errorReports.empty());

    h::TablePtr t = h::Table::open(table);
    const kv::GridFieldRenames renames = kv::GridFieldRenameMap();
    for (bool landscape : {true, false}) {
        kv::FragStatsOutput own = fragstatOwn(*layer->raster(), s.dir.string(), landscape);
        ASSERT_TRUE(own.ok()) << own.problem;
        const kv::FragStatsBlock& b = own.blocks[0];
        h::Cursor rows = t->search(nullptr, false);
        std::vector<h::RowPtr> mine;
        while (h::RowPtr r = rows.next())
            if ((h::toText(r->value("Class")) == "All") == landscape) mine.push_back(r);
        ASSERT_EQ(mine.size(), b.rows.size());
        for (size_t i = 0; i < mine.size(); ++i) {
            EXPECT_EQ(h::toDouble(mine[i]->value("Run")), landscape ? 1 : 2);
            if (!landscape) {
                EXPECT_EQ(h::toText(mine[i]->value("Class")), b.rows[i][b.column("TYPE")]);
            }
            int compared = 0;
            for (size_t c = 0; c < b.columns.size(); ++c) {
                const std::string& column = b.columns[c];
                int32_t at = t->findField(kv::GridFieldName(renames, column));
                if (column == "LID" || column == "TYPE" || at < 0) continue;
                const h::Value& v = mine[i]->value(at);
                const std::string& token = b.rows[i][c];
                if (token == ".") {
                    EXPECT_TRUE(h::isNull(v)) << column;
                } else {
                    EXPECT_NEAR(h::toDouble(v), std::round(std::stod(token) * 100) / 100, 0.0051) << column;
                }
                ++compared;
            }
            EXPECT_GE(compared, landscape ? 30 : 25);
        }
    }
    // The rename map's fields, SIDI in SHEI and SHEI in SEI.
    for (const char* f : {"TLA", "NUMP", "PSCOV", "ZLAND", "C_LAND", "MCA", "CASD", "CACOV", "SDI", "SEI", "SHEI"})
        EXPECT_GE(t->findField(f), 0) << f;
    EXPECT_LT(t->findField("SIDI"), 0);
}

TEST(GridSpatialStatsRun, AClassFieldNamesTheClassesOfTheRows) {
    GridSession s;
    h::RasterLayerPtr layer = s.addSample("landscape.tif");
    {
        // The forest-type names of the sample as a class field of the grid's table.
        h::TablePtr vat = layer->raster()->attributeTable();
        ASSERT_TRUE(vat);
        vat->addField({"FORTYPE", h::FieldString, 16, 0, 0});
        const std::map<int32_t, std::string> names = {{10, "Pine"},  {20, "Black Spruce"}, {30, "Birch"},
                                                      {40, "Aspen"}, {50, "Mixed"},        {60, "Wetland"}};
        h::Cursor rows = vat->update(nullptr, false);
        while (h::RowPtr r = rows.next()) {
            r->setValue("FORTYPE", names.at(static_cast<int32_t>(h::toDouble(r->value("Value")))));
            rows.updateRow(*r);
        }
        vat->flush();
    }
    kv::frmGridSpatialStats& d = s.open();
    s.act({"choose lstLayers landscape.tif"});
    EXPECT_GE(d.get<h::ComboBox>("cboClass").find("FORTYPE"), 0);
    EXPECT_LT(d.get<h::ComboBox>("cboClass").find("OBJECTID"), 0);
    const std::string table = s.table("named.dbf");
    s.act({"choose cboClass FORTYPE", "click txtOutputTableName", "file " + table, "click cmdOK"});
    ASSERT_EQ(s.driver.messages.back().text, "Grid spatial statistics was successful.")
        << fmt::format("{}", fmt::join(s.messageTexts(), "\n"));
    std::map<std::string, double> area;
    h::Cursor rows = h::Table::open(table)->search(nullptr, false);
    while (h::RowPtr r = rows.next()) area[h::toText(r->value("Class"))] = h::toDouble(r->value("CA"));
    // Cell counts of data/sample/README.md at 10 m cells, in hectares.
    EXPECT_EQ(area, (std::map<std::string, double>{{"Pine", 834.08}, {"Black Spruce", 478.82}, {"Birch", 239.19},
                                                   {"Aspen", 257.35}, {"Mixed", 442.68}, {"Wetland", 247.88}}));
}

// fragstat reads a cell of class -k as a border cell of class k outside the
// landscape. The 3 x 3 map 1 1 -1 / 1 1 -1 / 2 2 -1 of 10 m cells has 9 cells
// (0.09 ha) of 3 classes; measured, it would give TLA 0.06 and PR 2 without a
// word. It is refused before anything is exported or written, naming -1.
TEST(GridSpatialStatsRun, NegativeClassValuesAreRefusedBeforeTheRun) {
    GridSession s;
    korvane::test::GridSpec g;
    g.columns = g.rows = 3;
    g.cells = {1, 1, -1, 1, 1, -1, 2, 2, -1};
    h::RasterLayerPtr layer = h::openRasterLayer(korvane::test::writeGrid(s.path("negative.tif"), g));
    s.map()->addLayer(layer);
    kv::frmGridSpatialStats& d = s.open();
    const std::string table = s.table("negative.dbf");
    korvane::test::FolderSnapshot before(s.dir);
    TempFolderHere tmp(s.dir / "tmp");   // where fragstat's folder would be made
    EXPECT_FALSE(d.RunGridSpatialStats(layer->name(), "Value", true, table, true, {"Errtrack", "TA", "CA", "PR"}, false,
                                       "", "", "", "", "LC", true));
    ASSERT_EQ(s.driver.messages.size(), 1u) << fmt::format("{}", fmt::join(s.messageTexts(), "\n"));
    EXPECT_EQ(s.driver.messages[0].title, "Cannot Continue");
    EXPECT_NE(s.driver.messages[0].text.find("has negative class values (-1)."), std::string::npos)
        << s.driver.messages[0].text;
    EXPECT_NE(s.driver.messages[0].text.find("border cell"), std::string::npos) << s.driver.messages[0].text;
    EXPECT_TRUE(before.sameAsNow()) << before.differences();
    EXPECT_FALSE(fs::exists(table));
    EXPECT_TRUE(tmp.entries().empty());
    EXPECT_TRUE(s.driver.errorReports.empty());
}

// A class field names the rows: every value of the grid's cells needs a
// name of its own in the 40 bytes of Class. Names that repeat, values
// without a row and empty names are refused before the run, naming them and
// pointing to the Value field; Value itself never is.
TEST(GridSpatialStatsRun, AClassFieldThatCannotTellTheValuesApartIsRefused) {
    const std::string x40(40, 'x');
    struct Case {
        const char* what;
        std::vector<std::pair<int, std::string>> names;   // the value table's rows
        std::vector<std::string> says;
    } cases[] = {
        {"repeated", {{41, "Forest"}, {42, "Forest"}, {43, "Forest"}, {90, "Water"}},
         {"\"Forest\" for the values 41, 42, 43"}},
        {"no row", {{41, "Deciduous"}, {42, "Evergreen"}, {43, "Mixed"}}, {"90"}},
        {"empty", {{41, "Deciduous"}, {42, "Evergreen"}, {43, "Mixed"}, {90, ""}},
         {"an empty name for the values 90"}},
        {"40 bytes", {{41, x40 + "1"}, {42, x40 + "2"}, {43, "Mixed"}, {90, "Water"}}, {"the values 41, 42"}},
    };
    int k = 0;
    for (const Case& c : cases) {
        GridSession s;
        korvane::test::GridSpec g;
        g.columns = 3;
        g.rows = 2;
        g.cells = {41, 42, 43, 90, 41, 90};
        const std::string grid = korvane::test::writeGrid(s.path("named" + std::to_string(k++) + ".tif"), g);
        {
            std::vector<std::vector<h::Value>> rows;
            for (const auto& [value, name] : c.names) rows.push_back({value, value == 41 || value == 90 ? 2 : 1, name});
            korvane::test::writeValueTable(*h::RasterDataset::open(grid),
                                           {{"Value", h::FieldInteger, 0, 9, 0},
                                            {"Count", h::FieldInteger, 0, 9, 0},
                                            {"NAME", h::FieldString, 60, 0, 0}},
                                           rows);
        }
        h::RasterLayerPtr layer = h::openRasterLayer(grid);
        s.map()->addLayer(layer);
        kv::frmGridSpatialStats& d = s.open();
        const std::string table = s.table("named.dbf");
        korvane::test::FolderSnapshot before(s.dir);
        EXPECT_FALSE(d.RunGridSpatialStats(layer->name(), "NAME", true, table, true, {"Errtrack", "TA", "CA"}, false,
                                           "", "", "", "", "LC", true))
            << c.what;
        ASSERT_EQ(s.driver.messages.size(), 1u) << c.what << ": " << fmt::format("{}", fmt::join(s.messageTexts(), "\n"));
        const std::string& text = s.driver.messages[0].text;
        EXPECT_EQ(text.find("The class field NAME of " + layer->name() + " cannot name the rows"), 0u) << text;
        for (const std::string& said : c.says) EXPECT_NE(text.find(said), std::string::npos) << c.what << ": " << text;
        EXPECT_NE(text.find("Choose the Value field"), std::string::npos) << text;
        EXPECT_TRUE(before.sameAsNow()) << c.what << ": " << before.differences();
        // The values themselves name the rows at once.
        s.driver.messages.clear();
        EXPECT_TRUE(d.RunGridSpatialStats(layer->name(), "Value", true, table, true, {"Errtrack", "TA", "CA"}, false,
                                          "", "", "", "", "LC", true))
            << c.what << ": " << fmt::format("{}", fmt::join(s.messageTexts(), "\n"));
        EXPECT_TRUE(s.driver.errorReports.empty()) << c.what;
    }
}

TEST(GridSpatialStatsRun, RefusalsLeaveTheTableAsItWas) {
    GridSession s;
    s.addSample("landscape.tif");
    kv::frmGridSpatialStats& d = s.open();
    const std::string table = s.table("grid.dbf");
    const std::vector<std::string> chosen = {"Errtrack", "TA", "CA", "NP"};
    ASSERT_TRUE(d.RunGridSpatialStats("landscape.tif", "Value", true, table, true, chosen, false, "", "", "", "", "LC",
                                      true));
    korvane::test::FolderSnapshot before(s.dir);
    s.driver.messages.clear();
    // Unknown layer and field; a space question declined; overwrite and
    // append alike leave the old table whole.
    EXPECT_FALSE(d.RunGridSpatialStats("nothing", "Value", true, table, false, chosen, false, "", "", "", "", "LC", true));
    EXPECT_FALSE(d.RunGridSpatialStats("landscape.tif", "NoSuch", true, table, false, chosen, false, "", "", "", "",
                                       "LC", true));
    s.driver.addLines({"answer No"});
    EXPECT_FALSE(d.RunGridSpatialStats("landscape.tif", "Value", true, table, false, chosen, true, "", "", "", "", "LC",
                                       true));
    EXPECT_FALSE(d.RunGridSpatialStats("landscape.tif", "Value", true, table, false, chosen, false, "-3", "", "", "",
                                       "LC", true));
    std::vector<std::string> texts = s.messageTexts();
    ASSERT_GE(texts.size(), 5u);
    EXPECT_EQ(texts[0], "Could not find layer nothing");
    EXPECT_EQ(texts[1], "Cannot find field 'NoSuch' in the grid.  Cannot continue.");
    EXPECT_NE(texts[2].find("Grid has 500 rows and 500 columns, 6 classes, and a cell size of 10 ."), std::string::npos);
    EXPECT_EQ(texts[3], "User chose to quit");
    EXPECT_NE(texts[4].find("Buffer Distance '-3'"), std::string::npos);
    EXPECT_TRUE(before.sameAsNow()) << before.differences();
    EXPECT_TRUE(s.driver.errorReports.empty());

    // A table name without .dbf is that name with it; a class-only run appends run 3.
    ASSERT_TRUE(d.RunGridSpatialStats("landscape.tif", "Value", true, s.table("grid"), true, chosen, false, "", "", "",
                                      "", "C", true));
    double largest = 0;
    h::Cursor rows = h::Table::open(table)->search(nullptr, false);
    while (h::RowPtr r = rows.next()) largest = std::max(largest, h::toDouble(r->value("Run")));
    EXPECT_EQ(largest, 3);
}

// A scratch disk without room for the export: a run, verbose or not, says
// that the disk of its scratch folder has too little room, naming the folder,
// before "not successful", and writes no byte of the export or the table.
// $TMPDIR is a tmpfs of 256 KiB of its own; the sample's export needs 1 MB.
TEST(GridSpatialStatsRun, AScratchDiskWithoutRoomIsNamed) {
    GridSession s;
    s.addSample("landscape.tif");
    s.open();
    const std::string table = s.table("grid.dbf");
    const fs::path disk = s.dir / "disk";
    korvane::test::ChildOutcome o = korvane::test::runOnFullDisk(disk, 256 * 1024, [&](std::string& why) {
        ::setenv("TMPDIR", disk.c_str(), 1);
        for (const char* verbose : {"", "click chkVerbose"}) {
            s.driver.messages.clear();
            s.act({"choose lstLayers landscape.tif", "choose cboClass Value", "click txtOutputTableName",
                   "file " + table});
            if (*verbose) s.act({verbose, "click cmdOK", "answer Yes"});
            else s.act({"click cmdOK"});
            const std::vector<std::string> texts = s.messageTexts();
            const std::string all = fmt::format("{}", fmt::join(texts, "\n"));
            const size_t refused = all.find("needs 1.0 MB of disk space, but the disk of the scratch folder " +
                                            disk.string() + "/korvane-fragstat.");
            if (refused == std::string::npos || texts.empty() ||
                texts.back() != "Grid spatial statistics was not successful.") {
                why = std::string(*verbose ? "verbose" : "not verbose") + ":\n" + all;
                return 1;
            }
            if (!korvane::test::korvaneFoldersIn(disk).empty()) {
                why = "a folder was left in the scratch folder";
                return 1;
            }
        }
        return 0;
    });
    if (o.skipped) GTEST_SKIP() << o.message;
    EXPECT_TRUE(o.exited && o.code == 0) << korvane::test::describe(o);
    EXPECT_FALSE(fs::exists(table));
}

// A raster in other units than metres is run only when the user says so.
TEST(GridSpatialStatsRun, GeographicAndFootRastersAskBeforeTheRun) {
    struct Case {
        int epsg;
        double cell;
        const char* says;
    } cases[] = {
        {4326, 0.001, "is in geographic coordinates (degrees)"},
        {2263, 10, "is in feet: fragstat takes the cell size as metres"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.epsg);
        GridSession s;
        korvane::test::GridSpec spec;
        spec.columns = spec.rows = 4;
        spec.type = GDT_Int16;
        spec.cells = {1, 1, 2, 2, 1, 1, 2, 2, 2, 2, 1, 2, 2, 2, 2, 1};
        spec.epsg = c.epsg;
        spec.cellX = spec.cellY = c.cell;
        spec.originX = c.epsg == 4326 ? -79.5 : 1000000;
        spec.originY = c.epsg == 4326 ? 43.7 : 200000;
        h::RasterLayerPtr layer = h::openRasterLayer(korvane::test::writeGrid((s.dir / "odd.tif").string(), spec));
        s.map()->addLayer(layer);
        kv::frmGridSpatialStats& d = s.open();
        fs::create_directory(s.dir / "out");
        const std::string table = (s.dir / "out" / "odd.dbf").string();
        const std::vector<std::string> chosen = {"Errtrack", "TA", "CA", "NP"};
        korvane::test::FolderSnapshot before(s.dir / "out");
        s.driver.addLines({"answer No"});
        EXPECT_FALSE(d.RunGridSpatialStats("odd.tif", "Value", true, table, true, chosen, false, "", "", "", "", "LC",
                                           true));
        ASSERT_EQ(s.driver.messages.size(), 1u) << fmt::format("{}", fmt::join(s.messageTexts(), "\n"));
        EXPECT_EQ(s.driver.messages[0].title, "Map Units");
        EXPECT_NE(s.driver.messages[0].text.find(c.says), std::string::npos) << s.driver.messages[0].text;
        EXPECT_TRUE(before.sameAsNow()) << before.differences();
        s.driver.addLines({"answer Yes"});
        EXPECT_TRUE(d.RunGridSpatialStats("odd.tif", "Value", true, table, true, chosen, false, "", "", "", "", "LC",
                                          true));
        EXPECT_TRUE(fs::exists(table));
    }
}

using StandIn = korvane::test::FragStatsStandIn;

// The sample grid's dialog with a table of one run of a few metrics in
// out/grid.dbf.
struct FirstRun {
    GridSession s;
    kv::frmGridSpatialStats& d;
    const std::string table;
    const std::vector<std::string> chosen = {"Errtrack", "TA", "CA", "NP"};
    bool made;
    FirstRun()
        : d((s.addSample("landscape.tif"), s.open())),
          table((fs::create_directory(s.dir / "out"), (s.dir / "out" / "grid.dbf").string())),
          made(d.RunGridSpatialStats("landscape.tif", "Value", true, table, true, chosen, false, "", "", "", "", "LC",
                                     true)) {}
};

TEST(GridSpatialStatsRun, AFailedOrBrokenFragstatRunWritesNothing) {
    FirstRun first;
    auto& [s, d, table, chosen, made] = first;
    ASSERT_TRUE(made);
    TempFolderHere tmp(s.dir / "tmp");
    korvane::test::FolderSnapshot before(s.dir / "out");

    struct Case {
        const char* what;
        const char* script;
        const char* says;   // part of the last message
    } cases[] = {
        {"exits with an error after writing its files",
         "printf 'LID TA NP\\nx 25 6\\n' > \"$2.land\"; printf 'LID TYPE CA NP\\nx 10 3 1\\n' > \"$2.class\"; "
         "echo 'out of patch numbers' >&2; exit 3",
         "Select the Verbose Error Tracking box to help trace the problem"},
        {"leaves out the class file", "printf 'LID TA NP\\n%s 25 6\\n' \"$1\" > \"$2.land\"",
         "FRAGSTATS failed to run or successfully complete"},
        {"writes a short line", "printf 'LID TA NP\\nx 25 6\\n' > \"$2.land\"; printf 'LID TYPE CA NP\\nx 10 3\\n' > \"$2.class\"",
         "3 values under a header of 4"},
        {"writes data before the header",
         "printf 'LID TA NP\\nx 25 6\\n' > \"$2.land\"; printf 'x 10 3 1\\nLID TYPE CA NP\\n' > \"$2.class\"",
         "before the header"},
        {"writes a token that is no number",
         "printf 'LID TA NP\\nx 25 6\\n' > \"$2.land\"; printf 'LID TYPE CA NP\\nx 10 many 1\\n' > \"$2.class\"",
         "is not a number"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        StandIn standIn(s.dir / "tmp", c.script);
        for (bool append : {true, false}) {
            s.driver.messages.clear();
            EXPECT_FALSE(d.RunGridSpatialStats("landscape.tif", "Value", true, table, append, chosen, false, "", "",
                                               "", "", "LC", true));
            ASSERT_FALSE(s.driver.messages.empty());
            EXPECT_NE(s.driver.messages.back().text.find(c.says), std::string::npos) << s.driver.messages.back().text;
            EXPECT_TRUE(s.driver.errorReports.empty());
            // The run's own folder is gone; the table is as it was.
            EXPECT_EQ(tmp.entries(), (std::vector<std::string>{(s.dir / "tmp" / "fragstat-stand-in").string()}));
            EXPECT_TRUE(before.sameAsNow()) << before.differences();
        }
    }

    // Verbose: the space question and the failure name the run's folder,
    // which is kept; the failure gives fragstat's exit code and error text.
    // fragstat is told that its output folder is the run's scratch.
    StandIn standIn(s.dir / "tmp", "echo \"out of patch numbers (scratch $FRAGSTAT_SCRATCH_OUTPUT)\" >&2; exit 3");
    s.driver.messages.clear();
    s.driver.addLines({"answer Yes"});
    EXPECT_FALSE(d.RunGridSpatialStats("landscape.tif", "Value", true, table, true, chosen, true, "", "", "", "", "LC",
                                       true));
    std::string kept;
    for (const std::string& e : tmp.entries())
        if (e.find("korvane-fragstat.") != std::string::npos) kept = e;
    ASSERT_NE(kept, "");
    ASSERT_GE(s.driver.messages.size(), 2u);
    EXPECT_EQ(s.driver.messages.front().title, "Space Requirements");
    EXPECT_NE(s.driver.messages.front().text.find(kept), std::string::npos);
    const std::string& failure = s.driver.messages.back().text;
    EXPECT_NE(failure.find("fragstat ended with exit code 3: out of patch numbers (scratch 1)"), std::string::npos)
        << failure;
    EXPECT_NE(failure.find("The files of the run are in " + kept), std::string::npos) << failure;
    EXPECT_TRUE(fs::exists(fs::path(kept) / "frag_av.flt"));
    fs::remove_all(kept);
    EXPECT_TRUE(before.sameAsNow()) << before.differences();

    // A good run whose table cannot be put in place is reported as a failure.
    StandIn good(s.dir / "tmp",
                 "printf 'LID TA NP\\nx 25 6\\n' > \"$2.land\"; printf 'LID TYPE CA NP\\nx 10 3 1\\n' > \"$2.class\"");
    s.driver.messages.clear();
    korvane::host::testing::failAt(korvane::host::testing::Step::Rename, ENOSPC, ".dbf");
    EXPECT_FALSE(d.RunGridSpatialStats("landscape.tif", "Value", true, table, true, chosen, false, "", "", "", "", "LC",
                                       true));
    korvane::host::testing::clearFaults();
    ASSERT_FALSE(s.driver.messages.empty());
    EXPECT_EQ(s.driver.messages.back().title, "File Access Error");
    EXPECT_NE(s.driver.messages.back().text.find("It is as it was before the run."), std::string::npos);
    EXPECT_TRUE(before.sameAsNow()) << before.differences();
    EXPECT_TRUE(korvane::test::temporariesIn(s.dir / "out").empty());
}

// Korvane's progress lines as they are drawn. Once the fragstat stage's
// line has reached 50 %, it lets the stand-in go on by writing a line into
// the stand-in's pipe (the stand-in waits for it before it ends).
class ProgressWatch : public std::stringbuf {
public:
    explicit ProgressWatch(fs::path pipe) : pipe_(std::move(pipe)) {}
    bool released = false;

protected:
    int sync() override {
        const std::string text = str();
        const size_t stage = text.find("Running fragstat on");
        if (!released && stage != std::string::npos && text.find("50", stage) != std::string::npos) {
            released = true;
            std::ofstream(pipe_) << "go\n";   // opens once the stand-in reads
        }
        return 0;
    }

private:
    fs::path pipe_;
};

// fragstat's progress reaches korvane's progress lines while it runs: the
// stand-in tells half, then ends only once korvane has drawn it. What it
// writes on its error output is the failure's text; its progress is not.
TEST(GridSpatialStatsRun, FragstatsProgressIsDrawnWhileItRunsAndNeverInAFailure) {
    GridSession s;
    s.addSample("landscape.tif");
    kv::frmGridSpatialStats& d = s.open();
    fs::create_directory(s.dir / "out");
    const std::string table = (s.dir / "out" / "grid.dbf").string();
    TempFolderHere tmp(s.dir / "tmp");
    const fs::path pipe = s.dir / "go";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    ProgressWatch watch(pipe);
    std::ostream lines(&watch);
    s.driver.progressOut = &lines;
    StandIn standIn(s.dir / "tmp",
                    fmt::format("echo 0.5 >&\"${}\"\n"
                                "if timeout 60 sh -c 'read go < \"$0\"' '{}'; then\n"
                                "  echo 'out of patch numbers' >&2; exit 3\n"
                                "fi\n"
                                "echo 'no progress was drawn' >&2; exit 4",
                                korvane::fragstat::kProgressVariable, pipe.string()));
    s.driver.addLines({"answer Yes"});
    EXPECT_FALSE(d.RunGridSpatialStats("landscape.tif", "Value", true, table, false, {"Errtrack", "TA", "CA", "NP"},
                                       true, "", "", "", "", "LC", true));
    s.driver.progressOut = nullptr;
    EXPECT_TRUE(watch.released) << watch.str();
    ASSERT_FALSE(s.driver.messages.empty());
    const std::string& failure = s.driver.messages.back().text;
    EXPECT_NE(failure.find("fragstat ended with exit code 3: out of patch numbers\r\n"), std::string::npos)
        << failure;
    EXPECT_EQ(failure.find("0.5"), std::string::npos) << failure;
    EXPECT_FALSE(fs::exists(table));
    for (const std::string& e : tmp.entries())
        if (e.find("korvane-fragstat.") != std::string::npos) fs::remove_all(e);
}

}  // namespace

// A grid whose every cell is NoData has no landscape: said, nothing written.
TEST(GridSpatialStatsRun, AnAllNoDataGridWritesNothing) {
    GridSession s;
    korvane::test::GridSpec g;
    g.columns = g.rows = 4;
    g.type = GDT_Int16;
    g.noData = -1;
    g.cells.assign(16, -1);
    s.map()->addLayer(h::openRasterLayer(korvane::test::writeGrid((s.dir / "empty.tif").string(), g)));
    kv::frmGridSpatialStats& d = s.open();
    const std::string table = s.table("grid.dbf");
    korvane::test::FolderSnapshot before(s.dir);
    EXPECT_FALSE(d.RunGridSpatialStats("empty.tif", "Value", true, table, false, {"TA", "CA", "NP"}, false, "", "",
                                       "", "", "LC", true));
    ASSERT_FALSE(s.driver.messages.empty());
    EXPECT_EQ(s.driver.messages.back().text,
              "empty.tif has no cells with a value (every cell is NoData): there is no landscape to measure.  Nothing "
              "was written.");
    EXPECT_TRUE(before.sameAsNow()) << before.differences();
}

namespace {

// The class areas of a grid statistics table, by class.
std::map<std::string, double> classAreas(const std::string& table) {
    std::map<std::string, double> area;
    h::Cursor rows = h::Table::open(table)->search(nullptr, false);
    while (h::RowPtr r = rows.next()) area[h::toText(r->value("Class"))] = h::toDouble(r->value("CA"));
    return area;
}

// A GeoTIFF copy through GDAL's own translation, compressed as the README
// advises for software without ZSTD; GDAL carries the attribute table over.
void gdalCopy(const std::string& from, const std::string& to) {
    GDALAllRegister();
    GDALDatasetH in = GDALOpen(from.c_str(), GA_ReadOnly);
    ASSERT_TRUE(in) << from;
    const char* argv[] = {"-co", "COMPRESS=DEFLATE", nullptr};
    GDALTranslateOptions* options = GDALTranslateOptionsNew(const_cast<char**>(argv), nullptr);
    int failed = 0;
    GDALDatasetH out = GDALTranslate(to.c_str(), in, options, &failed);
    GDALTranslateOptionsFree(options);
    ASSERT_TRUE(out && !failed) << to;
    GDALClose(out);
    GDALClose(in);
}

}  // namespace

// What a grid holds is read from its cells: a value table without counts
// (a GDAL table of values and class names made by other software, the copy
// of a patch raster made with gdal_translate) or with counts that lie is
// measured as the cells say, never refused as all NoData.
TEST(GridSpatialStatsRun, TablesWithoutOrWithWrongCountsAreMeasuredByTheCells) {
    const std::vector<std::string> chosen = {"TA", "CA", "NP"};
    std::map<std::string, double> reference;
    {
        GridSession s;
        s.addSample("landscape.tif");
        kv::frmGridSpatialStats& d = s.open();
        ASSERT_TRUE(d.RunGridSpatialStats("landscape.tif", "Value", true, s.table("ref.dbf"), false, chosen, false,
                                          "", "", "", "", "C", true));
        reference = classAreas(s.table("ref.dbf"));
        ASSERT_EQ(reference.size(), 6u);
    }
    for (const char* how : {"GDAL table of names", "counts of 0", "DEFLATE copy of a patch raster"}) {
        SCOPED_TRACE(how);
        GridSession s;
        const std::string what = how;
        std::string tif = s.sample("landscape.tif");
        std::string layerName = "landscape.tif";
        if (what == "GDAL table of names") {
            fs::remove(tif + ".vat.dbf");
            GDALAllRegister();
            auto* ds = static_cast<GDALDataset*>(GDALOpen(tif.c_str(), GA_Update));
            ASSERT_TRUE(ds);
            GDALDefaultRasterAttributeTable rat;
            rat.CreateColumn("Value", GFT_Integer, GFU_MinMax);
            rat.CreateColumn("Name", GFT_String, GFU_Name);
            const std::pair<int, const char*> names[] = {{1, "Pine"}, {2, "Black Spruce"}, {3, "Birch"},
                                                         {4, "Aspen"}, {5, "Mixed"}, {6, "Wetland"}};
            for (int r = 0; r < 6; ++r) {
                rat.SetValue(r, 0, names[r].first);
                rat.SetValue(r, 1, names[r].second);
            }
            ds->GetRasterBand(1)->SetDefaultRAT(&rat);
            GDALClose(ds);
        } else if (what == "counts of 0") {
            h::TablePtr vat = h::Table::open(tif + ".vat.dbf");
            h::Cursor rows = vat->update(nullptr, false);
            while (h::RowPtr r = rows.next()) {
                r->setValue("Count", 0);
                rows.updateRow(*r);
            }
            vat->flush();
            vat->close();
        } else {
            // The patch raster of the sample, copied by GDAL: its .tif and .aux.xml, no value table.
            kv::clsG_createPatch patch;
            patch.OnCreate(&h::Application::instance());
            h::RasterLayerPtr grid = h::openRasterLayer(tif);
            s.map()->addLayer(grid);
            fs::create_directory(s.dir / "patches");
            patch.RunClumper(grid, "Value", true, (s.dir / "patches").string());
            ASSERT_TRUE(fs::exists(s.dir / "patches" / "landscape.tif"))
                << fmt::format("{}", fmt::join(s.messageTexts(), "\n"));
            s.map()->clearLayers();
            gdalCopy((s.dir / "patches" / "landscape.tif").string(), (s.dir / "copy.tif").string());
            ASSERT_FALSE(fs::exists(s.dir / "copy.tif.vat.dbf"));
            layerName = "copy.tif";
            tif = (s.dir / "copy.tif").string();
        }
        s.map()->addLayer(h::openRasterLayer(tif));
        kv::frmGridSpatialStats& d = s.open();
        s.driver.messages.clear();
        const std::string table = s.table("grid.dbf");
        const bool ran = d.RunGridSpatialStats(layerName, "Value", true, table, false, chosen, false, "", "", "", "",
                                               "C", true);
        EXPECT_TRUE(ran) << fmt::format("{}", fmt::join(s.messageTexts(), "\n"));
        if (!ran) continue;
        if (what == "DEFLATE copy of a patch raster") {
            // A class a patch: the patches' areas add up to the sample's.
            double total = 0, want = 0;
            for (const auto& [k, a] : classAreas(table)) total += a;
            for (const auto& [k, a] : reference) want += a;
            EXPECT_NEAR(total, want, 0.01);
        } else {
            EXPECT_EQ(classAreas(table), reference);
        }
    }
}

TEST(GridSpatialStatsRun, AFailureInsideTheRunIsReportedUnderItsProcedure) {
    GridSession s;
    h::RasterLayerPtr layer = s.addSample("landscape.tif");
    {
        // A value table whose values are no whole numbers: the run stops
        // while it reads them, before anything is written.
        h::TablePtr vat = layer->raster()->attributeTable();
        ASSERT_TRUE(vat);
        vat->deleteField("Value");
        vat->addField({"Value", h::FieldDouble, 0, 12, 1});
        h::Cursor rows = vat->update(nullptr, false);
        while (h::RowPtr r = rows.next()) {
            r->setValue("Value", 10.5);
            rows.updateRow(*r);
        }
        vat->flush();
    }
    kv::frmGridSpatialStats& d = s.open();
    const std::string table = s.table("grid.dbf");
    korvane::test::FolderSnapshot before(s.dir);
    EXPECT_FALSE(d.RunGridSpatialStats("landscape.tif", "Value", true, table, false, {"TA", "CA", "NP"}, false, "",
                                       "", "", "", "LC", true));
    ASSERT_EQ(s.driver.errorReports.size(), 1u);
    const std::string& report = s.driver.errorReports[0];
    EXPECT_NE(report.find("\tRunGridSpatialStats Forms/frmGridSpatialStats Line : "), std::string::npos) << report;
    EXPECT_NE(report.find("The raster table holds the value 10.5, which is no 32-bit whole number."),
              std::string::npos)
        << report;
    EXPECT_TRUE(before.sameAsNow()) << before.differences();
}

namespace {

// A signal while the grid is exported for fragstat (before fragstat starts)
// and while the appended table is put in place: the process ends by the
// signal, the run's folder and the table's lock and temporaries are gone, no
// fragstat was started, and the table is as it was or as the finished
// commit leaves it (both runs' rows).
TEST(GridSpatialStatsRun, ASignalBeforeFragstatOrDuringTheCommitLeavesOneWholeTable) {
    FirstRun first;
    auto& [s, d, table, chosen, made] = first;
    ASSERT_TRUE(made);
    const int64_t rows = h::Table::open(table)->rowCount();
    korvane::test::FolderSnapshot before(s.dir / "out");
    TempFolderHere tmp(s.dir / "tmp");
    for (bool duringCommit : {false, true}) {
        SCOPED_TRACE(duringCommit ? "during the commit" : "during the export");
        const fs::path started = s.dir / "fragstat-started";
        std::optional<StandIn> standIn;
        if (!duringCommit) standIn.emplace(s.dir, "touch " + started.string() + "; exit 3");
        auto outcome = korvane::test::runUntilSignalled(SIGTERM, [&](std::string& why) {
            h::interrupt::install();
            korvane::test::SignalOnceScratchIsUsed hook(tmp.path, "korvane-fragstat.");
            std::ostream progress(&hook);
            if (duringCommit)
                h::testing::signalAt(h::testing::Step::Rename, SIGTERM, ".dbf");
            else
                s.driver.progressOut = &progress;
            d.RunGridSpatialStats("landscape.tif", "Value", true, table, true, chosen, false, "", "", "", "", "LC",
                                  true);
            h::interrupt::parkIfStopping();
            why = "the run was not stopped";
            return 1;
        });
        EXPECT_EQ(outcome.signal, SIGTERM) << korvane::test::describe(outcome);
        EXPECT_EQ(korvane::test::korvaneFoldersIn(tmp.path), std::vector<std::string>{});
        EXPECT_EQ(korvane::test::temporariesIn(s.dir / "out"), std::vector<std::string>{});
        EXPECT_FALSE(fs::exists(started));
        if (duringCommit)
            EXPECT_EQ(h::Table::open(table)->rowCount(), 2 * rows);
        else
            EXPECT_TRUE(before.sameAsNow()) << before.differences();
    }
}

}  // namespace
