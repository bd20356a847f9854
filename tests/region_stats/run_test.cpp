// Whole region statistics runs on the sample (data/sample: landscape.tif by
// regions.shp, standage.tif as the response), driven through the dialog as a
// user drives it: each region's rows equal fragstat's own output for that
// region's grid cut by hand (GDAL's rasterizer, cell-centre rule), the
// regions' areas add up to the grid's, the join and its export, the
// response summary, and the refusals that leave every file as it was.
#include <csignal>
#include <unistd.h>
#include <sys/wait.h>
#include <gtest/gtest.h>

#include <gdal_alg.h>
#include <gdal_priv.h>
#include <ogrsf_frmts.h>

#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <streambuf>

#include <fmt/format.h>

#include "FaultInjection.h"
#include "LockHandshake.h"
#include "host/table/Workspace.h"
#include "GridSession.h"
#include "RasterFixtures.h"
#include "RasterOpsSupport.h"
#include "TestFiles.h"
#include "fragstat/fragstat.h"
#include "host/Application.h"
#include "host/Document.h"
#include "host/FileReplace.h"
#include "host/OutputLock.h"
#include "host/Forms.h"
#include "host/Ui.h"
#include "host/map/FeatureLayer.h"
#include "host/raster/Raster.h"
#include "host/map/RasterLayer.h"
#include "host/table/Table.h"
#include "host/table/Workspace.h"
#include "raster/Classes/GridCommand.h"
#include "raster/Classes/clsG_RegionStats.h"
#include "raster/Forms/frmGridRegionStats.h"
#include "raster/Modules/modFragStats.h"
#include "raster/Modules/modRegionStats.h"

namespace {

namespace fs = std::filesystem;
namespace h = korvane::host;

class RegionSession : public korvane::test::GridSession<kv::clsG_RegionStats> {
public:
    RegionSession() : korvane::test::GridSession<kv::clsG_RegionStats>(KV_SAMPLE_DIR, "kv-regionstats") {}
    h::RasterLayerPtr addGrid(const std::string& name) {
        h::RasterLayerPtr layer = h::openRasterLayer(sample(name));
        map()->addLayer(layer);
        return layer;
    }
    h::FeatureLayerPtr addRegions() {
        h::FeatureLayerPtr layer = h::openFeatureLayer(sample("regions.shp"));
        map()->addLayer(layer);
        return layer;
    }
    std::string messages() const {
        std::string t;
        for (const auto& m : driver.messages) t += m.text + "\n";
        for (const auto& r : driver.errorReports) t += "report: " + r + "\n";
        return t;
    }
    // A run of the dialog on the sample, landscape and class level.
    void run(const std::string& table, const std::string& regionField = "REGION", bool response = false,
             const std::string& grid = "landscape.tif", const std::string& classField = "Value") {
        open();
        std::vector<std::string> lines = {"choose cboClassLayer " + grid,        "choose cboClass " + classField,
                                          "choose cboRegionLayer regions",       "choose cboRegion " + regionField,
                                          "click chkLandscape",                  "click txtTableName",
                                          "file " + table};
        if (response) {
            lines.push_back("click chkCaptureResponseLayer");
            lines.push_back("choose cboResponseLayer standage.tif");
        }
        lines.push_back("click cmdOk");
        act(lines);
    }
};

// ---- the command and the dialog ------------------------------------------------------------------

TEST(RegionStatsCommand, EnabledNeedsAFeatureLayerAndAUsableGrid) {
    RegionSession s;
    EXPECT_EQ(s.command.Name(), "gridRegionStats");
    EXPECT_EQ(s.command.Caption(), "Spatial Statistics (by Regions)");
    s.command.OnClick();
    ASSERT_EQ(s.driver.messages.size(), 1u);
    EXPECT_EQ(s.driver.messages[0].text, "There are no layers loaded.  Cannot continue.");
    EXPECT_EQ(s.command.dialog(), nullptr);
    s.addGrid("landscape.tif");
    kv::SetMapLayersChanged(true);
    EXPECT_FALSE(s.command.Enabled());   // one layer
    s.addRegions();
    EXPECT_TRUE(s.command.Enabled());
    kv::SetMapLayersChanged(false);
    s.map()->deleteLayer(s.map()->layer(1));   // the grid
    EXPECT_TRUE(s.command.Enabled());          // cached until the flag is set
    s.map()->addLayer(h::openFeatureLayer(s.sample("landscape.shp")));
    kv::SetMapLayersChanged(true);
    EXPECT_FALSE(s.command.Enabled());         // two feature layers, no grid
    kv::SetMapLayersChanged(false);
}

TEST(RegionStatsDialog, LoadSelectsSingleLayersAndOkChecksInOrder) {
    RegionSession s;
    s.addGrid("landscape.tif");
    s.addRegions();
    kv::frmGridRegionStats& d = s.open();
    EXPECT_EQ(d.caption(), "Regions Statistics");
    EXPECT_EQ(d.get<h::ComboBox>("cboClassLayer").text(), "landscape.tif");
    EXPECT_EQ(d.get<h::ComboBox>("cboRegionLayer").text(), "regions");
    EXPECT_GE(d.get<h::ComboBox>("cboRegion").find("REGION"), 0);
    EXPECT_FALSE(d.get<h::Control>("cboResponseLayer").enabled());
    EXPECT_FALSE(d.get<h::Control>("optAppend").enabled());
    EXPECT_EQ(d.get<h::TextBox>("txtMPI").text(), "1000000");
    EXPECT_EQ(d.get<h::TextBox>("txtBoundaryInfl").text(), "1");
    s.act({"click cmdOk", "choose cboClass Value", "click cmdOk", "choose cboRegion REGION", "click cmdOk",
           "click chkCaptureResponseLayer", "click txtTableName", "file " + s.path("t.dbf"), "click cmdOk"});
    std::vector<std::string> titles, texts;
    for (const auto& m : s.driver.messages) texts.push_back(m.text), titles.push_back(m.title);
    EXPECT_EQ(texts, (std::vector<std::string>{"A class field needs to be chosen first",
                                               "A region needs to be chosen first",
                                               "A table needs to be selected first",
                                               "A response layer needs to be selected to continue"}));
    EXPECT_EQ(titles, std::vector<std::string>(4, "Missing Information"));
    // A new table: Overwrite, both disabled; nothing was written.
    EXPECT_TRUE(d.get<h::OptionButton>("optOverwrite").value());
    EXPECT_FALSE(d.get<h::Control>("optOverwrite").enabled());
    EXPECT_FALSE(fs::exists(s.path("t.dbf")));
    // An existing table: Append without a question; Overwrite asks, and No goes back to Append.
    std::ofstream(s.path("old.dbf")) << "x";
    s.driver.messages.clear();
    s.act({"click txtTableName", "file " + s.path("old.dbf")});
    EXPECT_TRUE(d.get<h::OptionButton>("optAppend").value());
    EXPECT_TRUE(d.get<h::Control>("optOverwrite").enabled());
    EXPECT_TRUE(s.driver.messages.empty());
    s.act({"click optOverwrite", "answer No"});
    ASSERT_EQ(s.driver.messages.size(), 1u);
    EXPECT_EQ(s.driver.messages[0].text, "Are you sure you want to overwrite all the data in this file?");
    EXPECT_EQ(s.driver.messages[0].title, "Confirm Overwrite");
    EXPECT_TRUE(d.get<h::OptionButton>("optAppend").value());
}

// ---- the region grid cut by hand ---------------------------------------------------------------

struct HandCut {
    int x0 = 0, y0 = 0, columns = 0, rows = 0;
    std::vector<uint8_t> inside;   // 1 where the region covers the cell's centre
};

// The region's window of whole cells of the 10 m sample lattice and its cells.
HandCut cutRegion(const std::string& shp, const std::string& field, const std::string& value) {
    GDALAllRegister();
    HandCut cut;
    auto* ds = static_cast<GDALDataset*>(GDALOpenEx(shp.c_str(), GDAL_OF_VECTOR, nullptr, nullptr, nullptr));
    OGRLayer* layer = ds->GetLayer(0);
    std::vector<OGRGeometry*> shapes;
    OGREnvelope env;
    bool first = true;
    for (auto& f : *layer) {
        if (f->GetFieldAsString(field.c_str()) != value) continue;
        OGREnvelope e;
        f->GetGeometryRef()->getEnvelope(&e);
        if (first) env = e;
        else env.Merge(e);
        first = false;
        shapes.push_back(f->GetGeometryRef()->clone());
    }
    cut.x0 = static_cast<int>(std::floor((env.MinX - 600000) / 10));
    cut.y0 = static_cast<int>(std::floor((5055000 - env.MaxY) / 10));
    cut.columns = static_cast<int>(std::ceil((env.MaxX - 600000) / 10)) - cut.x0;
    cut.rows = static_cast<int>(std::ceil((5055000 - env.MinY) / 10)) - cut.y0;
    GDALDriver* mem = GetGDALDriverManager()->GetDriverByName("MEM");
    GDALDataset* grid = mem->Create("", cut.columns, cut.rows, 1, GDT_Byte, nullptr);
    double gt[6] = {600000.0 + cut.x0 * 10, 10, 0, 5055000.0 - cut.y0 * 10, 0, -10};
    grid->SetGeoTransform(gt);
    int band = 1;
    std::vector<double> burn(shapes.size(), 1.0);
    std::vector<OGRGeometryH> handles(shapes.begin(), shapes.end());
    EXPECT_EQ(GDALRasterizeGeometries(grid, 1, &band, static_cast<int>(handles.size()), handles.data(), nullptr,
                                      nullptr, burn.data(), nullptr, nullptr, nullptr),
              CE_None);
    cut.inside.resize(static_cast<size_t>(cut.columns) * cut.rows);
    EXPECT_EQ(grid->GetRasterBand(1)->RasterIO(GF_Read, 0, 0, cut.columns, cut.rows, cut.inside.data(), cut.columns,
                                               cut.rows, GDT_Byte, 0, 0),
              CE_None);
    GDALClose(grid);
    for (OGRGeometry* g : shapes) delete g;
    GDALClose(ds);
    return cut;
}

// The cells of a grid in the cut, NoData (-9999) outside the region.
std::vector<float> cellsOf(const std::string& tif, const HandCut& cut) {
    auto* ds = static_cast<GDALDataset*>(GDALOpen(tif.c_str(), GA_ReadOnly));
    std::vector<float> cells(static_cast<size_t>(cut.columns) * cut.rows);
    EXPECT_EQ(ds->GetRasterBand(1)->RasterIO(GF_Read, cut.x0, cut.y0, cut.columns, cut.rows, cells.data(), cut.columns,
                                             cut.rows, GDT_Float32, 0, 0),
              CE_None);
    GDALClose(ds);
    for (size_t i = 0; i < cells.size(); ++i)
        if (!cut.inside[i]) cells[i] = -9999;
    return cells;
}

// fragstat's own output for the hand-cut grid, with the run's parameters.
kv::FragStatsOutput fragstatOn(const HandCut& cut, const std::vector<float>& cells, const std::string& base,
                               bool landscape) {
    {
        std::ofstream flt(base + ".flt", std::ios::binary);
        flt.write(reinterpret_cast<const char*>(cells.data()), static_cast<std::streamsize>(cells.size() * 4));
        std::ofstream hdr(base + ".hdr");
        hdr << "ncols " << cut.columns << "\nnrows " << cut.rows << "\nxllcorner " << 600000 + cut.x0 * 10
            << "\nyllcorner " << 5055000 - (cut.y0 + cut.rows) * 10
            << "\ncellsize 10\nNODATA_value -9999\nbyteorder LSBFIRST\n";
    }
    std::vector<std::string> args = {base + ".flt", base, "10", "10", "7", std::to_string(cut.rows),
                                     std::to_string(cut.columns), "-9999", "$", "$", "$", "$", "1", "y",
                                     "1000000", "n", "NO", "$"};
    std::ostringstream err;
    EXPECT_EQ(korvane::fragstat::run(args, err), 0) << err.str();
    return kv::ReadFragStatsOutput(base + (landscape ? ".land" : ".class"));
}

const char* const kRegions[] = {"North", "East", "South", "West", "Central"};

std::string columnOf(const std::string& field) {
    static const std::map<std::string, std::string> m = {{"NumP", "NP"},    {"TLA", "TA"},     {"PSCoV", "PSCV"},
                                                         {"MCA", "MCA2"},   {"CASD", "CASD2"}, {"CACoV", "CACV2"},
                                                         {"SDI", "SHDI"},   {"SEI", "SHEI"}};
    auto it = m.find(field);
    return it == m.end() ? field : it->second;
}

TEST(RegionStatsRun, EachRegionsRowsEqualFragstatOnItsHandCutGrid) {
    RegionSession s;
    s.addGrid("landscape.tif");
    s.addRegions();
    const std::string table = s.path("regions-stats.dbf");
    s.run(table);
    ASSERT_TRUE(s.driver.errorReports.empty()) << s.messages();
    h::TablePtr t = h::Table::open(table);
    ASSERT_GT(t->rowCount(), 0) << s.messages();

    std::map<std::string, double> caOfClass;
    double ta = 0;
    for (int k = 0; k < 5; ++k) {
        const std::string region = kRegions[k];
        HandCut cut = cutRegion(s.path("regions.shp"), "REGION", region);
        std::vector<float> cells = cellsOf(s.path("landscape.tif"), cut);
        for (bool landscape : {true, false}) {
            kv::FragStatsOutput own = fragstatOn(cut, cells, s.path(fmt::format("own{}{}", k, landscape)), landscape);
            ASSERT_TRUE(own.ok()) << own.problem;
            const kv::FragStatsBlock& b = own.blocks[0];
            std::vector<h::RowPtr> mine;
            h::Cursor rows = t->search(nullptr, false);
            while (h::RowPtr r = rows.next())
                if (h::toText(r->value("REGION")) == region && (h::toText(r->value("Class")) == "All") == landscape)
                    mine.push_back(r);
            ASSERT_EQ(mine.size(), b.rows.size()) << region;
            for (size_t i = 0; i < mine.size(); ++i) {
                EXPECT_EQ(h::toDouble(mine[i]->value("Run")), k + 1) << region;
                if (!landscape) {
                    EXPECT_EQ(h::toText(mine[i]->value("Class")), b.rows[i][b.column("TYPE")]);
                }
                int compared = 0;
                for (int32_t f = t->findField("ClassHist") + 1; f < t->fields().count(); ++f) {
                    const std::string name = t->fields().field(f).name;
                    const int32_t c = b.column(columnOf(name));
                    if (c < 0) continue;
                    const std::string& token = b.rows[i][static_cast<size_t>(c)];
                    const h::Value& v = mine[i]->value(f);
                    if (token == ".") EXPECT_TRUE(h::isNull(v)) << region << " " << name;
                    else EXPECT_NEAR(h::toDouble(v), std::stod(token), 0.0051) << region << " " << name;
                    ++compared;
                }
                EXPECT_GE(compared, landscape ? 25 : 20);
                if (landscape) ta += h::toDouble(mine[i]->value("TLA"));
                else caOfClass[h::toText(mine[i]->value("Class"))] += h::toDouble(mine[i]->value("CA"));
            }
        }
    }
    // The regions tile the grid: their areas add up to the grid's (README cell counts, in hectares).
    EXPECT_NEAR(ta, 2500, 0.05);
    const std::map<std::string, double> whole = {{"10", 834.08}, {"20", 478.82}, {"30", 239.19},
                                                 {"40", 257.35}, {"50", 442.68}, {"60", 247.88}};
    for (const auto& [cls, ca] : whole) EXPECT_NEAR(caOfClass[cls], ca, 0.05) << cls;
}

// A grid of 6 x 4 cells of 10 m, cut in two regions of 3 columns (N: NoData,
// -9999):
//
//         West   |  East
//     r0: 1 1 2  |  2 2 3
//     r1: 1 N 1  |  2 3 3
//     r2: 1 1 1  |  1 1 3
//     r3: 3 2 2  |  1 1 3
//
// West's rows against counts made by hand, not by the engine the run uses.
// Patches join through corners too. The NoData cell inside class 1 is
// outside the landscape: its four sides are landscape boundary, which the
// default boundary influence (1) counts whole as edge.
TEST(RegionStatsRun, OneRegionsMetricsEqualTheirHandCount) {
    RegionSession s;
    GDALAllRegister();
    OGRSpatialReference utm;
    utm.importFromEPSG(26917);
    char* wkt = nullptr;
    utm.exportToWkt(&wkt);
    const std::string srs = wkt;
    CPLFree(wkt);
    {
        const int16_t cells[] = {1, 1, 2, 2, 2, 3,  //
                                 1, -9999, 1, 2, 3, 3,  //
                                 1, 1, 1, 1, 1, 3,  //
                                 3, 2, 2, 1, 1, 3};
        GDALDriver* tiff = GetGDALDriverManager()->GetDriverByName("GTiff");
        GDALDataset* ds = tiff->Create(s.path("tiny.tif").c_str(), 6, 4, 1, GDT_Int16, nullptr);
        ASSERT_TRUE(ds);
        double gt[6] = {600000, 10, 0, 5055000, 0, -10};
        ds->SetGeoTransform(gt);
        ds->SetProjection(srs.c_str());
        ds->GetRasterBand(1)->SetNoDataValue(-9999);
        ASSERT_EQ(ds->GetRasterBand(1)->RasterIO(GF_Write, 0, 0, 6, 4, const_cast<int16_t*>(cells), 6, 4, GDT_Int16, 0,
                                                 0),
                  CE_None);
        GDALClose(ds);
    }
    {
        const h::SpatialReference sr = h::SpatialReference::fromWkt(srs);
        auto fc = h::ShapefileWorkspace::open(s.dir.string())
                      .createFeatureClass("halves", {{"REGION", h::FieldString, 16, 0, 0}}, h::ShapeType::Polygon, &sr);
        for (auto [name, x] : {std::pair<const char*, double>{"West", 600000}, {"East", 600030}}) {
            auto f = fc->createFeature();
            f->setShape(h::Geometry::polygon({{{x, 5054960}, {x, 5055000}, {x + 30, 5055000}, {x + 30, 5054960}}}));
            f->setValue("REGION", std::string(name));
            f->store();
        }
        fc->close();
    }
    s.map()->addLayer(h::openRasterLayer(s.path("tiny.tif")));
    s.map()->addLayer(h::openFeatureLayer(s.path("halves.shp")));
    const std::string table = s.path("stats.dbf");
    s.open();
    s.act({"choose cboClassLayer tiny.tif", "choose cboClass Value", "choose cboRegionLayer halves",
           "choose cboRegion REGION", "click chkLandscape", "click txtTableName", "file " + table, "click cmdOk"});
    ASSERT_TRUE(s.driver.errorReports.empty()) << s.messages();

    std::map<std::string, h::RowPtr> west;   // by class, "All" for the landscape
    h::Cursor rows = h::Table::open(table)->search(nullptr, false);
    while (h::RowPtr r = rows.next())
        if (h::toText(r->value("REGION")) == "West") west[h::toText(r->value("Class"))] = r;
    ASSERT_EQ(west.size(), 4u) << s.messages();   // classes 1, 2, 3 and the landscape
    ASSERT_TRUE(west.count("All") && west.count("1"));
    const h::Row& land = *west["All"];
    // NP: class 1 is one patch (its cells round the NoData cell join), class
    // 2 two (r0c2 alone; r3c1-r3c2), class 3 one (r3c0): 4.
    EXPECT_EQ(h::toDouble(land.value("NumP")), 4);
    // TA: 12 cells less the NoData cell, 11 x 100 m2 = 0.11 ha.
    EXPECT_NEAR(h::toDouble(land.value("TLA")), 0.11, 1e-9);
    // TE, in cell sides: between classes r0c1|r0c2, r3c0|r3c1 across and
    // r0c2/r1c2, r2c0/r3c0, r2c1/r3c1, r2c2/r3c2 down: 6; the region's outline
    // 2 x (3 + 4) = 14 and the NoData cell's 4: 18 boundary sides, counted
    // whole. (6 + 18) x 10 m = 240 m; ED = 240 m / 0.11 ha = 2181.818 m/ha,
    // held to two decimals.
    EXPECT_NEAR(h::toDouble(land.value("TE")), 240, 1e-9);
    EXPECT_NEAR(h::toDouble(land.value("ED")), 2181.82, 1e-6);
    // SHDI of the shares 7/11, 3/11 and 1/11 (the NoData cell has none):
    // -(7/11 ln 7/11 + 3/11 ln 3/11 + 1/11 ln 1/11) = 0.28763 + 0.35435 + 0.21799 = 0.8600.
    EXPECT_NEAR(h::toDouble(land.value("SDI")), 0.8600, 1e-4);
    // Class 1 alone: its edges against classes 2 and 3 are 5 of the 6; its
    // boundary sides are 7 of the outline and all 4 of the NoData cell:
    // (5 + 11) x 10 m = 160 m.
    const h::Row& one = *west["1"];
    EXPECT_EQ(h::toDouble(one.value("NumP")), 1);
    EXPECT_NEAR(h::toDouble(one.value("CA")), 0.07, 1e-9);
    EXPECT_NEAR(h::toDouble(one.value("TE")), 160, 1e-9);
}

TEST(RegionStatsRun, TheJoinCarriesThisCallsClassAreasWithTheRegionsShapes) {
    RegionSession s;
    s.addGrid("landscape.tif");
    h::FeatureLayerPtr regions = s.addRegions();
    // Join.dbf and a lone Join1.shp are there: the export is Join2.
    std::ofstream(s.path("Join.dbf")) << "x";
    std::ofstream(s.path("Join1.shp")) << "x";
    const std::string table = s.path("stats.dbf");
    s.run(table);
    s.run(table);   // appended: the join shows the second call's values, not twice them
    ASSERT_TRUE(s.driver.errorReports.empty()) << s.messages();
    ASSERT_TRUE(fs::exists(s.path("Join2.shp"))) << s.messages();
    ASSERT_TRUE(fs::exists(s.path("Join3.shp")));
    h::FeatureClassPtr joined = h::FeatureClass::open(s.path("Join3.shp"));
    EXPECT_EQ(joined->fields().names(), (std::vector<std::string>{"FID", "Shape", "REGION", "REGIONID", "Class-10",
                                                                  "Class-20", "Class-30", "Class-40", "Class-50",
                                                                  "Class-60"}));
    ASSERT_TRUE(joined->spatialReference());
    EXPECT_EQ(joined->shapeType(), h::ShapeType::Polygon);
    double total = 0;
    h::Cursor rows = joined->search(nullptr, false);
    int64_t n = 0;
    while (h::RowPtr r = rows.next()) {
        ++n;
        EXPECT_NEAR(r->shape().area(), regions->featureClass()->row(r->oid())->shape().area(), 1e-3);
        for (int32_t f = 4; f < joined->fields().count(); ++f) total += h::toDouble(r->value(f));
    }
    EXPECT_EQ(n, 5);
    EXPECT_NEAR(total, 2500, 0.05);
    // The map: three tables per call and one layer per call; the region layer without its join.
    EXPECT_EQ(s.map()->tables().size(), 6u);
    EXPECT_FALSE(regions->join());
    EXPECT_EQ(s.map()->layer(0)->name(), "Regions analysis of landscape.tif (Value) by regions");
    // The cross-tab rows of the second call equal the first's.
    h::TablePtr area = h::Table::open(s.path("SStatsByRgns--ClassAreaCrosstab.dbf"));
    std::map<std::string, std::vector<std::string>> byRun;
    h::Cursor c = area->search(nullptr, false);
    while (h::RowPtr r = c.next()) byRun[h::toText(r->value("Run"))].push_back(h::toText(r->value("Class-10")));
    EXPECT_EQ(byRun["0"], byRun["1"]);
    EXPECT_EQ(byRun.size(), 2u);
}

TEST(RegionStatsRun, TheResponseSummaryIsJoinedWithItsMeanAsMeanResponse) {
    RegionSession s;
    s.addGrid("landscape.tif");
    s.addGrid("standage.tif");
    s.addRegions();
    s.run(s.path("stats.dbf"), "REGIONID", true);
    ASSERT_TRUE(s.driver.errorReports.empty()) << s.messages();
    ASSERT_TRUE(fs::exists(s.path("Join.shp"))) << s.messages();
    h::LayerPtr layer = s.map()->layer(0);
    EXPECT_FALSE(layer->visible());
    EXPECT_EQ(layer->fieldAlias("Mean"), "MeanResponse");
    h::FeatureClassPtr joined = h::FeatureClass::open(s.path("Join.shp"));
    for (const char* gone : {"MIN", "MAX", "COUNT", "SUM", "STD", "MEDIAN"}) EXPECT_LT(joined->findField(gone), 0) << gone;
    ASSERT_GE(joined->findField("MEAN"), 0);
    // The summary's field keeps its own name, letter case included.
    EXPECT_EQ(joined->fields().field(joined->findField("MEAN")).name, "Mean");
    h::Cursor rows = joined->search(nullptr, false);
    while (h::RowPtr r = rows.next()) {
        const int id = static_cast<int>(h::toDouble(r->value("REGIONID")));
        HandCut cut = cutRegion(s.path("regions.shp"), "REGIONID", std::to_string(id));
        std::vector<float> cells = cellsOf(s.path("standage.tif"), cut);
        double sum = 0;
        int64_t count = 0;
        for (float v : cells)
            if (v != -9999) sum += v, ++count;
        EXPECT_NEAR(h::toDouble(r->value("MEAN")), sum / count, 1e-6) << id;
    }
    // No zonal table is left in the output folder.
    for (const auto& e : fs::directory_iterator(s.dir))
        EXPECT_EQ(e.path().filename().string().find("RgnStats"), std::string::npos) << e.path();

    // The response layer gone from the map: said, and the class areas are joined instead.
    kv::frmGridRegionStats& d = *s.command.dialog();
    for (const h::LayerPtr& l : s.map()->layers())
        if (l->name() == "standage.tif") {
            s.map()->deleteLayer(l);
            break;
        }
    s.driver.messages.clear();
    ASSERT_TRUE(d.RunGridRegionStats("landscape.tif", "Value", "regions", "REGIONID", "LC", true, "CA, TE, %LAND",
                                     s.path("stats.dbf"), true, "False"))
        << s.messages();
    EXPECT_EQ(s.driver.messages.front().text, "Could not find Response theme standage.tif");
    h::FeatureClassPtr areas = h::FeatureClass::open(s.path("Join1.shp"));
    EXPECT_GE(areas->findField("Class-10"), 0);
    EXPECT_LT(areas->findField("MEAN"), 0);
    EXPECT_FALSE(s.map()->layer(0)->visible());
}

// While a region's results are read, the second status line shows each
// value as column :: token, as the files hold it: one "%LAND" line per class
// row of the table.
TEST(RegionStatsRun, TheStatusLineShowsEachValueAsItIsRead) {
    RegionSession s;
    s.addGrid("landscape.tif");
    s.addRegions();
    kv::frmGridRegionStats& d = s.open();
    struct Watch : h::ScriptDriver {
        using h::ScriptDriver::ScriptDriver;
        std::vector<std::string> values;
        void controlChanged(h::Control& c) override {
            auto* l = dynamic_cast<h::Label*>(&c);
            if (l && c.name() == "lblStatus2" && l->caption().find(" :: ") != std::string::npos)
                values.push_back(l->caption());
            h::ScriptDriver::controlChanged(c);
        }
    } watch{s.out};
    watch.echoForms = false;
    h::setUi(&watch);
    const bool ran = d.RunGridRegionStats("landscape.tif", "Value", "regions", "REGION", "LC", true, "CA, TE, %LAND",
                                          s.path("stats.dbf"), false, "False");
    h::setUi(&s.driver);
    ASSERT_TRUE(ran) << s.messages();
    ASSERT_FALSE(watch.values.empty());
    int64_t land = 0;
    for (const std::string& v : watch.values) {
        EXPECT_TRUE(v.rfind("CA :: ", 0) == 0 || v.rfind("TE :: ", 0) == 0 || v.rfind("%LAND :: ", 0) == 0) << v;
        EXPECT_EQ(v.find(' ', v.find(":: ") + 3), std::string::npos) << v;   // one token
        land += v.rfind("%LAND :: ", 0) == 0;
    }
    int64_t classRows = 0;
    h::TablePtr table = h::Table::open(s.path("stats.dbf"));
    h::Cursor c = table->search(nullptr, false);
    while (h::RowPtr r = c.next()) classRows += h::toText(r->value("Class")) != "All";
    EXPECT_EQ(land, classRows);
    EXPECT_GT(classRows, 0);
}

// Text keys with quotes and fractional keys each select their own regions;
// regions without a value are left out, said once, and have no values in the join.
TEST(RegionStatsRun, QuotedTextFractionalAndNullKeysKeepTheirRegions) {
    RegionSession s;
    s.addGrid("landscape.tif");
    h::FeatureLayerPtr regions = s.addRegions();
    {
        h::FeatureClassPtr fc = regions->featureClass();
        fc->addFields({{"OWNER", h::FieldString, 20, 0, 0}, {"SHARE", h::FieldDouble, 0, 8, 2}});
        const char* owners[] = {"O'Brien", "Crown", nullptr, "O'Brien", "Crown"};
        h::Cursor rows = fc->update(nullptr, false);
        int k = 0;
        while (h::RowPtr r = rows.next()) {
            if (owners[k]) r->setValue("OWNER", std::string(owners[k]));
            r->setValue("SHARE", 0.25 + k % 2);
            rows.updateRow(*r);
            ++k;
        }
        fc->flush();
    }
    const std::string table = s.path("owners.dbf");
    s.run(table, "OWNER");
    ASSERT_TRUE(s.driver.errorReports.empty()) << s.messages();
    h::TablePtr t = h::Table::open(table);
    EXPECT_EQ(t->fields().field(t->findField("OWNER")), (h::FieldDef{"OWNER", h::FieldString, 20, 0, 0}));
    std::map<std::string, double> ta;
    h::Cursor rows = t->search(nullptr, false);
    while (h::RowPtr r = rows.next())
        if (h::toText(r->value("Class")) == "All") ta[h::isNull(r->value("OWNER")) ? "<null>" : h::toText(r->value("OWNER"))] += h::toDouble(r->value("TLA"));
    ASSERT_EQ(ta.size(), 2u) << s.messages();
    EXPECT_NEAR(ta["O'Brien"] + ta["Crown"], 2500 - 481.9, 1.0);   // all but South's 4,818,983 m2 (README)
    EXPECT_EQ(s.driver.messages.back().text,
              "1 feature of regions without a value of OWNER (null) was left out of the run and of the join.");
    EXPECT_EQ(s.driver.messages.back().title, "Regions Left Out");
    {
        h::FeatureClassPtr joined = h::FeatureClass::open(s.path("Join.shp"));
        h::Cursor jr = joined->search(nullptr, false);
        int64_t blank = 0;
        while (h::RowPtr r = jr.next())
            if (h::isNull(r->value("OWNER"))) {
                ++blank;
                for (const char* cls : {"Class-10", "Class-20"}) EXPECT_TRUE(h::isNull(r->value(cls))) << cls;
            }
        EXPECT_EQ(blank, 1);
    }

    const std::string shares = s.path("shares.dbf");
    s.run(shares, "SHARE");
    ASSERT_TRUE(s.driver.errorReports.empty()) << s.messages();
    h::TablePtr st = h::Table::open(shares);
    EXPECT_EQ(st->fields().field(st->findField("SHARE")), (h::FieldDef{"SHARE", h::FieldDouble, 0, 8, 2}));
    std::set<double> keys;
    h::Cursor sr = st->search(nullptr, false);
    while (h::RowPtr r = sr.next()) keys.insert(h::toDouble(r->value("SHARE")));
    EXPECT_EQ(keys, (std::set<double>{0.25, 1.25}));
}

// A region is its value's features within the selection: with every
// feature in one region, selecting two of them measures those two, as a
// layer whose other features are in a region of their own does.
TEST(RegionStatsRun, ARegionIsItsValuesFeaturesWithinTheSelection) {
    auto areaOfA = [](bool selectTwo) {
        RegionSession s;
        s.addGrid("landscape.tif");
        h::FeatureLayerPtr regions = s.addRegions();
        h::FeatureClassPtr fc = regions->featureClass();
        fc->addFields({{"PART", h::FieldString, 4, 0, 0}});
        h::Cursor rows = fc->update(nullptr, false);
        while (h::RowPtr r = rows.next()) {
            const bool two = r->oid() == 1 || r->oid() == 3;
            r->setValue("PART", std::string(selectTwo || two ? "A" : "B"));
            rows.updateRow(*r);
        }
        fc->flush();
        if (selectTwo) regions->selectionSet().add(std::vector<int64_t>{1, 3});
        const std::string table = s.path("parts.dbf");
        s.run(table, "PART");
        EXPECT_TRUE(s.driver.errorReports.empty()) << s.messages();
        std::map<std::string, double> ta;
        h::Cursor c = h::Table::open(table)->search(nullptr, false);
        while (h::RowPtr r = c.next())
            if (h::toText(r->value("Class")) == "All") ta[h::toText(r->value("PART"))] += h::toDouble(r->value("TLA"));
        EXPECT_EQ(ta.size(), selectTwo ? 1u : 2u);
        return ta["A"];
    };
    const double two = areaOfA(true);
    EXPECT_GT(two, 0);
    EXPECT_LT(two, 2500 - 1);   // not the whole layer
    EXPECT_EQ(two, areaOfA(false));
}

// An Int16 GeoTIFF on the sample's corner (UTM 17N), cells of 10 m wide
// and cellY high, row by row from the top.
void writeInt16Grid(const std::string& path, int columns, int rows, double cellY, std::vector<int16_t> cells) {
    GDALAllRegister();
    GDALDriver* gtiff = GetGDALDriverManager()->GetDriverByName("GTiff");
    GDALDataset* ds = gtiff->Create(path.c_str(), columns, rows, 1, GDT_Int16, nullptr);
    double gt[6] = {600000, 10, 0, 5055000, 0, -cellY};
    ds->SetGeoTransform(gt);
    OGRSpatialReference sr;
    sr.importFromEPSG(26917);
    ds->SetSpatialRef(&sr);
    EXPECT_EQ(ds->GetRasterBand(1)->RasterIO(GF_Write, 0, 0, columns, rows, cells.data(), columns, rows, GDT_Int16, 0, 0),
              CE_None);
    GDALClose(ds);
}

// Inputs that cannot give a region's figures are refused before any write:
// cells that are not square (the grid statistics' refusal), a region layer
// without features, one whose selected features have no region value.
TEST(RegionStatsRun, NonSquareCellsAndRegionLayersWithoutRegionsWriteNothing) {
    RegionSession s;
    {
        std::vector<int16_t> cells(500 * 417, 10);
        for (size_t i = 0; i < cells.size(); i += 3) cells[i] = 20;
        writeInt16Grid(s.path("tall.tif"), 500, 417, 12, cells);
        s.map()->addLayer(h::openRasterLayer(s.path("tall.tif")));
    }
    s.addGrid("landscape.tif");
    h::FeatureLayerPtr regions = s.addRegions();
    h::FeatureClassPtr none = h::ShapefileWorkspace::open(s.dir.string())
                                  .createFeatureClass("none", {{"REGION", h::FieldString, 16, 0, 0}},
                                                      h::ShapeType::Polygon,
                                                      &*regions->featureClass()->spatialReference());
    s.map()->addLayer(std::make_shared<h::FeatureLayer>(none, "none"));
    regions->featureClass()->addFields({{"EMPTY", h::FieldString, 8, 0, 0}});
    regions->featureClass()->flush();
    kv::frmGridRegionStats& d = s.open();
    const std::string table = s.path("stats.dbf");
    struct Case {
        const char *grid, *regions, *field;
        std::string says;
    } cases[] = {
        {"tall.tif", "regions", "REGION",
         "The cells of tall.tif are 10 by 12 map units.  fragstat measures square cells only, so its areas and edges "
         "would be wrong.\r\nResample the raster to square cells.  Cannot continue."},
        {"landscape.tif", "none", "REGION",
         "The region layer none has no features, so there is no region to run.  Nothing was written."},
        {"landscape.tif", "regions", "EMPTY",
         "No feature of the region layer regions has a value of EMPTY, so there is no region to run.  Nothing was "
         "written."},
    };
    for (const Case& c : cases) {
        korvane::test::FolderSnapshot before(s.dir);
        const auto scratch = korvane::test::FolderSnapshot::read(h::scratchFolder());
        s.driver.messages.clear();
        EXPECT_FALSE(d.RunGridRegionStats(c.grid, "Value", c.regions, c.field, "LC", true, "CA, TE, %LAND", table,
                                          false, "False"));
        ASSERT_EQ(s.driver.messages.size(), 1u) << s.messages();
        EXPECT_EQ(s.driver.messages[0].text, c.says);
        EXPECT_TRUE(s.driver.errorReports.empty()) << s.messages();
        EXPECT_TRUE(before.sameAsNow()) << before.differences();
        EXPECT_EQ(korvane::test::FolderSnapshot::read(h::scratchFolder()), scratch);
        EXPECT_TRUE(s.map()->tables().empty());
    }
}

// The run-number limit says what it is and what to do, for a new table and
// for one appended to.
TEST(RegionStatsRun, TheRunNumberLimitSaysWhatItIsAndWhatToDo) {
    korvane::test::TempFolder tmp;
    const std::string fresh = tmp.file("new.dbf");
    kv::GridStatsTableState s = kv::CheckRegionStatsTable(fresh, false, 1000, "REGION");
    EXPECT_EQ(s.refusal,
              "The Run field of the region statistics table holds run numbers up to 999, one per region value, and "
              "the run has 1000 region values.\r\nSelect the regions of at most 999 values in the region layer and "
              "write each selection to a table of its own.  Cannot continue.");
    EXPECT_TRUE(kv::CheckRegionStatsTable(fresh, false, 999, "REGION").refusal.empty());
}
TEST(RegionStatsRun, RefusalsLeaveEveryFileAndTheSelectionAsTheyWere) {
    RegionSession s;
    s.addGrid("landscape.tif");
    h::FeatureLayerPtr regions = s.addRegions();
    regions->selectionSet().add(std::vector<int64_t>{1, 3});
    kv::frmGridRegionStats& d = s.open();
    const std::string table = s.path("stats.dbf");
    // A selection of two regions: only they get rows, runs 1 and 2.
    ASSERT_TRUE(d.RunGridRegionStats("landscape.tif", "Value", "regions", "REGION", "C", true, "CA, TE, %LAND", table,
                                     true, "False"))
        << s.messages();
    EXPECT_EQ(regions->selectionSet().ids(), (std::vector<int64_t>{1, 3}));
    {
        h::TablePtr t = h::Table::open(table);
        std::set<std::string> seen;
        h::Cursor c = t->search(nullptr, false);
        while (h::RowPtr r = c.next()) seen.insert(h::toText(r->value("REGION")) + h::toText(r->value("Run")));
        EXPECT_EQ(seen, (std::set<std::string>{"East1", "West2"}));
    }
    const std::string scratch = h::scratchFolder();
    const auto scratchBefore = korvane::test::FolderSnapshot::read(scratch);
    korvane::test::FolderSnapshot before(s.dir);
    s.driver.messages.clear();
    {
        // Run numbers 998 and on: 998 + the 2 selected regions pass 999.
        h::TablePtr t = h::Table::open(table);
        h::Cursor c = t->update(nullptr, false);
        while (h::RowPtr r = c.next()) {
            r->setValue("Run", 998);
            c.updateRow(*r);
        }
        t->flush();
    }
    regions->featureClass()->addField({"CLASS", h::FieldString, 8, 0, 0});
    regions->featureClass()->flush();
    korvane::test::FolderSnapshot high(s.dir);
    EXPECT_FALSE(d.RunGridRegionStats("landscape.tif", "Value", "regions", "REGION", "C", true, "CA, TE", table, true,
                                      "False"));
    ASSERT_EQ(s.driver.messages.size(), 1u) << s.messages();
    EXPECT_NE(s.driver.messages[0].text.find("up to 999"), std::string::npos) << s.messages();
    EXPECT_TRUE(high.sameAsNow()) << high.differences();
    EXPECT_EQ(regions->selectionSet().ids(), (std::vector<int64_t>{1, 3}));
    // Unknown layers and fields.
    s.driver.messages.clear();
    EXPECT_FALSE(d.RunGridRegionStats("nothing", "Value", "regions", "REGION", "C", true, "CA, TE", table, false, "False"));
    EXPECT_FALSE(d.RunGridRegionStats("landscape.tif", "Nope", "regions", "REGION", "C", true, "CA, TE", table, false, "False"));
    EXPECT_FALSE(d.RunGridRegionStats("landscape.tif", "Value", "nothing", "REGION", "C", true, "CA, TE", table, false, "False"));
    EXPECT_FALSE(d.RunGridRegionStats("landscape.tif", "Value", "regions", "NOPE", "C", true, "CA, TE", table, false, "False"));
    // A list without the cross-tabulated metrics; a region field named like a field of the table.
    EXPECT_FALSE(d.RunGridRegionStats("landscape.tif", "Value", "regions", "REGION", "C", true, "CA, NumP", table,
                                      false, "False"));
    EXPECT_FALSE(d.RunGridRegionStats("landscape.tif", "Value", "regions", "CLASS", "C", true, "CA, TE", table,
                                      false, "False"));
    EXPECT_EQ(s.messages(),
              "Could not find raster layer nothing\n"
              "Cannot find field 'Nope' in the grid.  Cannot continue.\n"
              "Could not find region layer nothing\n"
              "Cannot find field 'NOPE' in the feature layer.  Cannot continue.\n"
              "The cross-tabulations sum the metrics CA and TE: the list must hold both.  Cannot continue.\n"
              "The region field CLASS has the name of another field of the statistics table.  Cannot continue.\n");
    EXPECT_TRUE(high.sameAsNow()) << high.differences();
    // Every temporary grid of the runs is gone.
    EXPECT_EQ(korvane::test::FolderSnapshot::read(scratch), scratchBefore);
}

// A table that cannot be put in place (a failing fsync, close or rename of
// its new version) stays as it was, and nothing else is written.
// Regions that share an edge through a row (or a column) of cell centres
// take each of those cells once: the metrics and the class-area cross-tab
// of a 4 x 4 grid (10 m cells, class 1 in the west half, 2 in the east)
// split in two add up to the grid's 0.16 ha. Counted by hand: split at
// y = 15 (the third row's centres go north) North 12 cells, South 4; split
// at x = 25 (the third column's centres go east) West 8 of class 1, East 8
// of class 2.
TEST(RegionStatsRun, RegionsSharingAnEdgeThroughCellCentresAddUpToTheGrid) {
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::array<double, 4>>> regions;   // name, xmin ymin xmax ymax
        std::map<std::string, std::map<std::string, double>> area;            // region -> Class -> CA (ha)
    } cases[] = {
        {"rows",
         {{"North", {0, 15, 40, 40}}, {"South", {0, 0, 40, 15}}},
         {{"North", {{"1", 0.06}, {"2", 0.06}}}, {"South", {{"1", 0.02}, {"2", 0.02}}}}},
        {"columns", {{"West", {0, 0, 25, 40}}, {"East", {25, 0, 40, 40}}}, {{"West", {{"1", 0.08}}}, {"East", {{"2", 0.08}}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RegionSession s;
        korvane::test::GridSpec g;
        g.columns = g.rows = 4;
        g.originX = 0;
        g.originY = 40;
        g.withSrs = false;
        g.cells = {1, 1, 2, 2, 1, 1, 2, 2, 1, 1, 2, 2, 1, 1, 2, 2};
        s.map()->addLayer(h::openRasterLayer(korvane::test::writeGrid(s.path("halves.tif"), g)));
        {
            h::FeatureClassPtr fc = h::ShapefileWorkspace::open(s.dir.string())
                                        .createFeatureClass("regions", {{"REGION", h::FieldString, 8, 0, 0}},
                                                            h::ShapeType::Polygon);
            for (const auto& [name, box] : c.regions) {
                const auto& [x0, y0, x1, y1] = box;
                auto f = fc->createFeature();
                f->setShape(h::Geometry::fromWkt(
                    fmt::format("POLYGON(({0} {1},{0} {3},{2} {3},{2} {1},{0} {1}))", x0, y0, x1, y1)));
                f->setValue("REGION", name);
                f->store();
            }
            fc->flush();
        }
        s.map()->addLayer(h::openFeatureLayer(s.path("regions.shp")));
        const std::string table = s.path("stats.dbf");
        s.run(table, "REGION", false, "halves.tif");
        ASSERT_TRUE(s.driver.errorReports.empty()) << s.messages();
        ASSERT_TRUE(fs::exists(table)) << s.messages();
        std::map<std::string, std::map<std::string, double>> area;
        h::Cursor rows = h::Table::open(table)->search(nullptr, false);
        while (h::RowPtr r = rows.next())
            if (h::toText(r->value("Class")) != "All")
                area[h::toText(r->value("REGION"))][h::toText(r->value("Class"))] = h::toDouble(r->value("CA"));
        EXPECT_EQ(area, c.area);
        // The class-area cross-tab: each region's classes, summing to the grid.
        double total = 0;
        h::TablePtr cross = h::Table::open(s.path("SStatsByRgns--ClassAreaCrosstab.dbf"));
        h::Cursor crossRows = cross->search(nullptr, false);
        while (h::RowPtr r = crossRows.next())
            for (const char* column : {"Class-1", "Class-2"})
                if (cross->findField(column) >= 0 && !h::isNull(r->value(column))) total += h::toDouble(r->value(column));
        EXPECT_NEAR(total, 0.16, 1e-9);
    }
}

// As the grid statistics: a grid with negative classes (fragstat's border
// cells; the 3 x 3 map 1 1 -1 / 1 1 -1 / 2 2 -1) and a class field whose
// names cannot tell the grid's values apart are refused before any region
// is cut, naming the values; nothing is written.
TEST(RegionStatsRun, NegativeClassesAndAClassFieldWithoutOwnNamesAreRefusedFirst) {
    struct Case {
        const char* grid;
        int columns;
        std::vector<double> cells;
        const char* classField;
        std::vector<std::pair<int, std::string>> names;   // a value table with NAME, when any
        const char* says;
    } cases[] = {
        {"negative.tif", 3, {1, 1, -1, 1, 1, -1, 2, 2, -1}, "Value", {}, "has negative class values (-1)."},
        {"named.tif", 3, {41, 42, 43, 90, 41, 90}, "NAME",
         {{41, "Forest"}, {42, "Forest"}, {43, "Forest"}, {90, "Water"}}, "\"Forest\" for the values 41, 42, 43"},
    };
    for (const Case& c : cases) {
        RegionSession s;
        korvane::test::GridSpec g;
        g.columns = c.columns;
        g.rows = static_cast<int>(c.cells.size()) / c.columns;
        g.cells = c.cells;
        const std::string grid = korvane::test::writeGrid(s.path(c.grid), g);
        if (!c.names.empty()) {
            std::vector<std::vector<h::Value>> rows;
            for (const auto& [value, name] : c.names) rows.push_back({value, value == 41 || value == 90 ? 2 : 1, name});
            korvane::test::writeValueTable(*h::RasterDataset::open(grid),
                                           {{"Value", h::FieldInteger, 0, 9, 0},
                                            {"Count", h::FieldInteger, 0, 9, 0},
                                            {"NAME", h::FieldString, 20, 0, 0}},
                                           rows);
        }
        s.map()->addLayer(h::openRasterLayer(grid));
        s.addRegions();
        korvane::test::FolderSnapshot before(s.dir);
        s.run(s.path("stats.dbf"), "REGION", false, c.grid, c.classField);
        ASSERT_FALSE(s.driver.messages.empty()) << c.grid;
        EXPECT_EQ(s.driver.messages.back().title, "Cannot Continue") << s.messages();
        EXPECT_NE(s.driver.messages.back().text.find(c.says), std::string::npos) << s.messages();
        EXPECT_TRUE(before.sameAsNow()) << c.grid << ": " << before.differences();
        EXPECT_TRUE(s.driver.errorReports.empty()) << s.messages();
    }
}

TEST(RegionStatsRun, AFailedReplacementLeavesTheTableAsItWas) {
    namespace ht = korvane::host::testing;
    RegionSession s;
    s.addGrid("landscape.tif");
    s.addRegions();
    kv::frmGridRegionStats& d = s.open();
    const std::string table = s.path("stats.dbf");
    ASSERT_TRUE(d.RunGridRegionStats("landscape.tif", "Value", "regions", "REGION", "LC", true, "CA, TE, %LAND",
                                     table, true, "False"))
        << s.messages();
    for (ht::Step step : {ht::Step::Fsync, ht::Step::Close, ht::Step::Rename}) {
        korvane::test::FolderSnapshot before(s.dir);
        s.driver.messages.clear();
        ht::failAt(step, EIO, "stats.dbf");
        EXPECT_FALSE(d.RunGridRegionStats("landscape.tif", "Value", "regions", "REGION", "LC", true, "CA, TE, %LAND",
                                          table, true, "False"));
        ht::clearFaults();
        EXPECT_TRUE(before.sameAsNow()) << before.differences();
        ASSERT_FALSE(s.driver.messages.empty());
        EXPECT_NE(s.driver.messages.back().text.find("It is as it was before the run."), std::string::npos)
            << s.messages();
        EXPECT_TRUE(korvane::test::temporariesIn(s.dir).empty());
    }
}

// Two callers that run the dialog `runs` times each on the table, at once:
// both start while another run holds the table's lock, and both say that
// they wait for it (so their runs certainly overlap); each ends well.
void runTwoCallersAtOnce(RegionSession& s, const std::string& table, int runs) {
    int waits[2];
    ASSERT_EQ(::pipe(waits), 0);
    std::vector<korvane::test::StartedChild> callers;
    {
        korvane::test::OutputLockHolder holder(table);
        for (int c = 0; c < 2; ++c)
            callers.push_back(korvane::test::startChild([&](std::string& why) {
                ::close(waits[0]);
                korvane::test::tellWhenWaitingForALock(waits[1]);
                for (int i = 0; i < runs; ++i) s.run(table);
                if (!s.driver.errorReports.empty()) return why = s.messages(), 1;
                return 0;
            }));
        ::close(waits[1]);
        EXPECT_EQ(korvane::test::waitsTold(waits[0], 2), 2) << "both callers wait for the table";
    }
    ::close(waits[0]);
    for (korvane::test::StartedChild& c : callers) {
        const korvane::test::ChildOutcome o = korvane::test::finishChild(c);
        EXPECT_TRUE(o.exited && o.code == 0) << korvane::test::describe(o);
    }
}

// The table holds `calls` calls of the dialog on the sample's five regions:
// every region of every call has a run number of its own (1 to 5 x calls),
// each with the rows of one region (its 6 classes and the landscape), and
// each call's 5 numbers in a block of their own.
void expectCallsOfFiveRegions(const std::string& table, int calls) {
    std::map<int, std::set<std::string>> regionsOfRun;
    std::map<int, int> rowsOfRun;
    h::Cursor c = h::Table::open(table)->search(nullptr, false);
    int total = 0;
    while (h::RowPtr r = c.next()) {
        const int run = static_cast<int>(h::toDouble(r->value("Run")));
        regionsOfRun[run].insert(h::toText(r->value("REGION")));
        ++rowsOfRun[run];
        ++total;
    }
    EXPECT_EQ(total, 35 * calls);
    std::map<int, int> expected;
    for (int run = 1; run <= 5 * calls; ++run) expected[run] = 7;
    EXPECT_EQ(rowsOfRun, expected);
    for (const auto& [run, regions] : regionsOfRun) EXPECT_EQ(regions.size(), 1u) << "run " << run;
    for (int call = 0; call < calls && static_cast<int>(regionsOfRun.size()) == 5 * calls; ++call) {
        std::set<std::string> regions;
        for (int run = 5 * call + 1; run <= 5 * call + 5; ++run) regions.insert(*regionsOfRun[run].begin());
        EXPECT_EQ(regions, (std::set<std::string>{"North", "East", "South", "West", "Central"})) << "call " << call;
    }
    EXPECT_FALSE(fs::exists(table + ".kvtmp-lock"));
}

TEST(RegionStatsRun, TwoRunsAppendingTogetherKeepEveryRowWithRunsOfTheirOwn) {
    RegionSession s;
    s.addGrid("landscape.tif");
    s.addRegions();
    const std::string table = s.path("stats.dbf");
    s.run(table);   // the table both append to (the dialog appends from now on)
    runTwoCallersAtOnce(s, table, 3);
    expectCallsOfFiveRegions(table, 7);
}

// Two runs into a table that does not exist yet (the dialog chooses
// Overwrite): the run that waited finds the table the other made and
// appends to it, as it would run after it.
TEST(RegionStatsRun, TwoRunsIntoANewTableAtOnceKeepBothRunsRows) {
    RegionSession s;
    s.addGrid("landscape.tif");
    s.addRegions();
    const std::string table = s.path("new.dbf");
    runTwoCallersAtOnce(s, table, 1);
    expectCallsOfFiveRegions(table, 2);
}

// What is written to it goes on to `to`; at the notice of a run that waits
// for another run's lock, a byte is written to `fd` (once).
class TellWhenWaiting : public std::streambuf {
public:
    TellWhenWaiting(std::streambuf* to, int fd) : to_(to), fd_(fd) {}

protected:
    int overflow(int c) override {
        if (c == traits_type::eof()) return traits_type::not_eof(c);
        const char ch = static_cast<char>(c);
        note(&ch, 1);
        return to_->sputc(ch);
    }
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        note(s, static_cast<size_t>(n));
        return to_->sputn(s, n);
    }

private:
    void note(const char* s, size_t n) {
        if (told_) return;
        seen_.append(s, n);
        if (seen_.find("waiting for it to finish") == std::string::npos) return;
        (void)!::write(fd_, "w", 1);
        told_ = true;
    }
    std::streambuf* to_;
    int fd_;
    std::string seen_;
    bool told_ = false;
};

// A run on another table of the folder that is choosing its join's name at
// the same time (here: holds the lock on the join names and then makes Join)
// is waited for, and this run's join takes the next name.
TEST(RegionStatsRun, TwoRunsInOneFolderNeverTakeOneJoinName) {
    RegionSession s;
    s.addGrid("landscape.tif");
    s.addRegions();
    int ready[2], waiting[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(waiting), 0);
    const pid_t other = ::fork();
    ASSERT_GE(other, 0);
    if (other == 0) {
        ::close(waiting[1]);
        h::OutputLock names(fs::path(s.path("Join.shp")));
        (void)!::write(ready[1], "x", 1);
        // Goes on once this run waits for the lock (or has ended without it).
        char w;
        while (::read(waiting[0], &w, 1) < 0 && errno == EINTR) {
        }
        for (const char* ext : {".shp", ".shx", ".dbf"}) std::ofstream(s.path(std::string("Join") + ext)) << "other";
        ::_exit(0);
    }
    ::close(waiting[0]);
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    {
        TellWhenWaiting tell(std::cerr.rdbuf(), waiting[1]);
        std::streambuf* was = std::cerr.rdbuf(&tell);
        s.run(s.path("stats.dbf"));
        std::cerr.rdbuf(was);
    }
    ::close(waiting[1]);
    int status = 0;
    ASSERT_EQ(::waitpid(other, &status, 0), other);
    ::close(ready[0]);
    ::close(ready[1]);
    ASSERT_TRUE(s.driver.errorReports.empty()) << s.messages();
    EXPECT_TRUE(fs::exists(s.path("Join1.shp"))) << s.messages();
    std::ifstream theirs(s.path("Join.shp"));
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(theirs), std::istreambuf_iterator<char>()), "other");   // the other run's join is as it made it
    EXPECT_FALSE(fs::exists(s.path("Join.shp.kvtmp-lock")));
}

TEST(RegionStatsRun, AKillWhileTheJoinIsWrittenLeavesNoJoinOrAWholeOne) {
    namespace ht = korvane::host::testing;
    RegionSession s;
    s.addGrid("landscape.tif");
    s.addRegions();
    // Killed at any flush of the join's files after the first: the export is
    // written once, so only a join without the fields it leaves out is seen.
    for (int skip : {0, 1, 2}) {
        korvane::test::ChildOutcome o = korvane::test::runInChild([&](std::string& why) {
            ht::killAt(ht::Step::Fsync, "Join.dbf", skip);
            s.run(s.path("stats.dbf"));
            if (!s.driver.errorReports.empty()) return why = s.messages(), 1;
            return 0;
        });
        EXPECT_TRUE(o.signal == SIGKILL || (o.exited && o.code == 0)) << korvane::test::describe(o);
        if (fs::exists(s.path("Join.dbf"))) {
            h::FeatureClassPtr joined = h::FeatureClass::open(s.path("Join.shp"));
            for (const char* left : {"OID_", "Name", "RunDate", "Run", "Class-All"})
                EXPECT_LT(joined->findField(left), 0) << "skip " << skip << ": " << left;
            joined.reset();
            h::ShapefileWorkspace::open(s.dir.string()).deleteDataset("Join");
        }
    }
}

// fragstat failing, leaving out a file or writing a malformed one: the
// run ends with a message before anything is written, whatever region it
// reached.
TEST(RegionStatsRun, AFailedOrBrokenFragstatRunWritesNothing) {
    RegionSession s;
    s.addGrid("landscape.tif");
    h::FeatureLayerPtr regions = s.addRegions();
    kv::frmGridRegionStats& d = s.open();
    fs::create_directory(s.dir / "out");
    fs::create_directory(s.dir / "bin");
    const std::string table = (s.dir / "out" / "stats.dbf").string();
    ASSERT_TRUE(d.RunGridRegionStats("landscape.tif", "Value", "regions", "REGION", "LC", true, "CA, TE, %LAND",
                                     table, true, "False"))
        << s.messages();
    korvane::test::FolderSnapshot before(s.dir / "out");
    struct Case {
        const char* what;
        const char* script;
        const char* says;
    } cases[] = {
        {"exits with an error after writing its files",
         "printf 'LID TA\\nx 25\\n' > \"$2.land\"; printf 'LID TYPE CA TE %%LAND\\nx 10 3 1 5\\n' > \"$2.class\"; exit 3",
         "FRAGSTATS failed to run or successfully complete"},
        {"leaves out the class file", "printf 'LID TA\\nx 25\\n' > \"$2.land\"",
         "FRAGSTATS failed to run or successfully complete"},
        // Regions run side by side: the count of runs is taken under a lock.
        {"fails at the fourth region",
         "exec 9<\"$0\"; flock 9; n=$(ls \"$(dirname \"$0\")\" | wc -l); touch \"$(dirname \"$0\")/ran$n\"; "
         "flock -u 9; [ $n -gt 3 ] && exit 1; "
         "printf 'LID TA\\nx 25\\n' > \"$2.land\"; printf 'LID TYPE CA TE %%LAND\\nx 10 3 1 5\\n' > \"$2.class\"",
         "FRAGSTATS failed to run or successfully complete"},
        {"writes a short line",
         "printf 'LID TA\\nx 25\\n' > \"$2.land\"; printf 'LID TYPE CA TE %%LAND\\nx 10 3\\n' > \"$2.class\"",
         "is malformed"},
    };
    // The scratch folder is made before $TMPDIR points here (a run that
    // needs no scratch raster does not make it, and the check below asks for it).
    (void)h::scratchFolder();
    korvane::test::TempFolderHere tmp(s.dir / "tmp");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (const auto& e : fs::directory_iterator(s.dir / "bin")) fs::remove(e.path());
        korvane::test::FragStatsStandIn standIn(s.dir / "bin", c.script);
        s.driver.messages.clear();
        EXPECT_FALSE(d.RunGridRegionStats("landscape.tif", "Value", "regions", "REGION", "LC", true,
                                          "CA, TE, %LAND", table, true, "False"));
        ASSERT_FALSE(s.driver.messages.empty());
        EXPECT_NE(s.driver.messages.back().text.find(c.says), std::string::npos) << s.messages();
        EXPECT_TRUE(s.driver.errorReports.empty()) << s.messages();
        EXPECT_TRUE(before.sameAsNow()) << before.differences();
        EXPECT_EQ(regions->selectionSet().count(), 5);
        // The region's mask and cut grid are gone: the folder holds only the
        // file whose lock tells other runs that it is in use.
        EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(h::scratchFolder()), fs::directory_iterator()),
                  std::vector<fs::path>{fs::path(h::scratchFolder()) / ".live"});
        EXPECT_TRUE(tmp.entries().empty());                 // and so is the region's fragstat folder
        if (std::string(c.what) == "fails at the fourth region") {   // three regions ran well before it (and
            // the fifth may have been started beside the fourth)
            EXPECT_GE(std::distance(fs::directory_iterator(s.dir / "bin"), fs::directory_iterator()), 5);
        }
    }
}

// A scratch disk without room for a region's grid: the cut is refused before
// it is written, with a message that names the scratch folder's disk, never
// one that says the export succeeded; the table is not written. $TMPDIR is a
// tmpfs of 64 KiB of its own.
TEST(RegionStatsRun, AScratchDiskWithoutRoomIsNamedBeforeTheCut) {
    RegionSession s;
    s.addGrid("landscape.tif");
    s.addRegions();
    kv::frmGridRegionStats& d = s.open();
    fs::create_directory(s.dir / "out");
    const std::string table = (s.dir / "out" / "stats.dbf").string();
    korvane::test::FolderSnapshot before(s.dir / "out");
    const fs::path disk = s.dir / "disk";
    korvane::test::ChildOutcome o = korvane::test::runOnFullDisk(disk, 64 * 1024, [&](std::string& why) {
        ::setenv("TMPDIR", disk.c_str(), 1);
        if (d.RunGridRegionStats("landscape.tif", "Value", "regions", "REGION", "LC", true, "CA, TE", table, false,
                                 "False")) {
            why = "the run succeeded";
            return 1;
        }
        const std::string said = s.messages();
        if (said.find("of disk space, but the disk of the scratch folder " + disk.string() + "/korvane-fragstat.") ==
                std::string::npos ||
            said.find("exported successfully") != std::string::npos) {
            why = said;
            return 1;
        }
        return 0;
    });
    if (o.skipped) GTEST_SKIP() << o.message;
    EXPECT_TRUE(o.exited && o.code == 0) << korvane::test::describe(o);
    EXPECT_TRUE(before.sameAsNow()) << before.differences();
}

// A grid that fragstat cannot take (cells of -9999, its NoData, in the north
// half) is refused before any region is cut, as the grid statistics refuse
// it: nothing is written. (A region whose fragstat run gives no output ends
// the run before any write: AFailedOrBrokenFragstatRunWritesNothing.)
TEST(RegionStatsRun, AGridWithCellsOfTheNoDataClassIsRefusedBeforeAnyRegion) {
    RegionSession s;
    {
        std::vector<int16_t> cells(500 * 500, 1);
        for (int i = 0; i < 500 * 250; ++i) cells[static_cast<size_t>(i)] = -9999;   // the north half
        writeInt16Grid(s.path("odd.tif"), 500, 500, 10, cells);
        s.map()->addLayer(h::openRasterLayer(s.path("odd.tif")));
    }
    h::FeatureLayerPtr regions = s.addRegions();
    kv::frmGridRegionStats& d = s.open();
    korvane::test::FolderSnapshot before(s.dir);
    const int64_t selected = regions->selectionSet().count();
    EXPECT_FALSE(d.RunGridRegionStats("odd.tif", "Value", "regions", "REGION", "LC", true, "CA, TE", s.path("t.dbf"), false,
                                      "False"));
    ASSERT_FALSE(s.driver.messages.empty());
    EXPECT_EQ(s.driver.messages.back().text,
              "The raster odd.tif has cells of class -9999, the value that marks cells outside the landscape in the "
              "grid handed to fragstat.\r\nReclassify them to another value.  Cannot continue.");
    EXPECT_EQ(s.driver.messages.size(), 1u) << s.messages();
    EXPECT_TRUE(before.sameAsNow()) << before.differences();
    EXPECT_EQ(regions->selectionSet().count(), selected);   // as it was: no region was selected
    EXPECT_FALSE(regions->join());
}

}  // namespace
