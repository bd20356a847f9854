// The analysis commands through korvane as a user runs them, on copies of
// the sample in a folder of the case's own: Dissolve Polygons and Intersect
// Polygons filled in by scripts, Spatial Statistics (by Regions) from the
// shipped scripts, and Spatial Statistics (FragStats Interface) on both
// sample grids against fragstat run on its own. The outputs are read back
// with OGR and with korvane's show-table.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gdal_priv.h>
#include <gdal_utils.h>
#include <ogrsf_frmts.h>
#include <gtest/gtest.h>

#include "KorvaneRun.h"
#include "host/System.h"
#include "host/TableEvents.h"

namespace {

using namespace kvtest;
using kvtest::korvane;   // found before the namespace korvane

const char* const kSampleCrs = "NAD83 / UTM zone 17N";

bool says(const Outcome& o, const std::string& text) {
    return o.out.find(text) != std::string::npos || o.err.find(text) != std::string::npos;
}

// korvane run COMMAND with these script lines, written to run.kvs.
Outcome runScript(const std::string& doc, const std::string& command, const std::vector<std::string>& lines) {
    std::string script;
    for (const auto& l : lines) script += l + "\n";
    writeFile("run.kvs", script);
    return korvane({"--doc", doc, "run", command, "--script", "run.kvs"});
}

// A shapefile's one layer, opened read-only with OGR.
class Shapefile {
public:
    explicit Shapefile(const std::string& path) {
        GDALAllRegister();
        const char* drivers[] = {"ESRI Shapefile", nullptr};
        ds_.reset(GDALDataset::Open(path.c_str(), GDAL_OF_VECTOR | GDAL_OF_READONLY, drivers));
        if (ds_ && ds_->GetLayerCount() == 1) layer_ = ds_->GetLayer(0);
    }
    bool opened() const { return layer_ != nullptr; }
    OGRLayer& layer() const { return *layer_; }
    GIntBig count() const { return layer_->GetFeatureCount(); }
    std::string crs() const {
        const OGRSpatialReference* srs = layer_->GetSpatialRef();
        return srs && srs->GetName() ? srs->GetName() : "(none)";
    }
    // The field of that name, letter case and all (OGR's own look-up ignores case).
    const OGRFieldDefn* field(const std::string& name) const {
        OGRFeatureDefn* defn = layer_->GetLayerDefn();
        for (int i = 0; i < defn->GetFieldCount(); ++i)
            if (name == defn->GetFieldDefn(i)->GetNameRef()) return defn->GetFieldDefn(i);
        return nullptr;
    }

private:
    GDALDatasetUniquePtr ds_;
    OGRLayer* layer_ = nullptr;
};

bool hasFieldOfType(const Shapefile& shp, const char* name, OGRFieldType type) {
    const OGRFieldDefn* f = shp.field(name);
    return f && f->GetType() == type;
}

// ---------------------------------------------------------------------------
// Dissolve Polygons and Intersect Polygons on copies of the sample: the tool
// dialogs are filled in by scripts; a run ends well and shows neither an
// error report nor a message box. Area and Perimeter go into the results
// only: the inputs' tables are left as they were.

class DissolveIntersect : public testing::Test {
protected:
    void SetUp() override {
        copySample("landscape.");
        copySample("regions.");
        must({"--doc", doc, "add", "landscape.shp"});
    }
    void TearDown() override {
        for (const char* table : {"landscape.dbf", "regions.dbf"})
            EXPECT_EQ(readFile(table), readFile(kSample + "/" + table)) << table << " was changed";
    }

    Outcome run(const std::string& command, const std::vector<std::string>& lines) {
        Outcome o = runScript(doc, command, lines);
        EXPECT_EQ(o.code, 0) << said(o);
        EXPECT_FALSE(says(o, "Error report") || says(o, "Message box")) << "unexpected message:\n" << said(o);
        return o;
    }
    std::string at(const std::string& name) const { return (folder_.path / name).string(); }

    // The output opens with the sample's coordinate system and holds `count` features.
    void expectOutput(const Shapefile& shp, const std::string& name, GIntBig count) {
        ASSERT_TRUE(shp.opened()) << name << " does not open";
        EXPECT_EQ(shp.count(), count) << name;
        EXPECT_EQ(shp.crs(), kSampleCrs) << name;
    }

    const std::string doc = "doc.json";

private:
    TempFolder folder_{"kv-dissolve"};
    WorkIn here_{folder_.path};
};

// By FORTYPE, multipart chosen in the dialog: one feature per type with the
// README's area (Area is single precision).
TEST_F(DissolveIntersect, ByTypeMultipartGivesOneFeaturePerTypeWithItsArea) {
    const Outcome o = run("Dissolve Polygons", {"choose in_features landscape", "select dissolve_field FORTYPE",
                                                "click multi_part", "set out_feature_class " + at("bytype.shp"),
                                                "click cmdOK"});
    EXPECT_TRUE(says(o, "+ layer bytype")) << said(o);
    ASSERT_NO_FATAL_FAILURE(expectOutput(Shapefile("bytype.shp"), "bytype", 6));

    const std::map<std::string, double> want = {{"Pine", 8339153.73},  {"Black Spruce", 4786938.48},
                                                {"Birch", 2393863.07}, {"Aspen", 2575642.67},
                                                {"Mixed", 4427194.64}, {"Wetland", 2477207.40}};
    const Shown t = showTable(doc, "bytype.dbf");
    const size_t type = t.column("FORTYPE"), area = t.column("Area");
    EXPECT_EQ(t.rows.size(), 6u);
    for (const auto& row : t.rows) {
        const auto w = want.find(Shown::at(row, type));
        ASSERT_NE(w, want.end()) << Shown::at(row, type);
        EXPECT_NEAR(std::atof(Shown::at(row, area).c_str()), w->second, 1) << w->first;
    }
}

// The preset single parts: same-type patches never share an edge, so every
// polygon stays a feature of its own.
TEST_F(DissolveIntersect, SinglePartsByTypeKeepEveryPatch) {
    run("Dissolve Polygons", {"choose in_features landscape", "select dissolve_field FORTYPE",
                              "set out_feature_class " + at("parts.shp"), "click cmdOK"});
    ASSERT_NO_FATAL_FAILURE(expectOutput(Shapefile("parts.shp"), "parts", 302));
    EXPECT_EQ(showTable(doc, "parts.dbf").header, (std::vector<std::string>{"FORTYPE", "Area", "Perimeter"}));
}

// No dissolve field: the whole 5 km x 5 km square, one polygon without holes.
TEST_F(DissolveIntersect, WithoutAFieldTheWholeSquare) {
    run("Dissolve Polygons", {"choose in_features landscape", "set out_feature_class " + at("whole.shp"),
                              "click cmdOK"});
    const Shapefile whole("whole.shp");
    ASSERT_NO_FATAL_FAILURE(expectOutput(whole, "whole", 1));
    whole.layer().ResetReading();
    const OGRFeatureUniquePtr f(whole.layer().GetNextFeature());
    ASSERT_TRUE(f && f->GetGeometryRef());
    const OGRGeometry* g = f->GetGeometryRef();
    ASSERT_EQ(wkbFlatten(g->getGeometryType()), wkbPolygon) << g->getGeometryName();
    EXPECT_EQ(g->toPolygon()->getNumInteriorRings(), 0);

    const Shown t = showTable(doc, "whole.dbf");
    ASSERT_FALSE(t.rows.empty());
    EXPECT_EQ(Shown::at(t.rows.back(), 1), "25000000");
}

// Landscape x regions: the pieces cover the overlap (the whole extent) and
// carry both inputs' attributes; no Area field is added.
TEST_F(DissolveIntersect, IntersectCoversTheOverlapWithBothInputsFields) {
    must({"--doc", doc, "add", "regions.shp"});
    const Outcome o = run("Intersect Polygons", {"select in_features landscape",
                                                 "select in_features landscape regions",
                                                 "set out_feature_class " + at("inter.shp"), "click cmdOK"});
    EXPECT_TRUE(says(o, "+ layer inter")) << said(o);
    const Shapefile inter("inter.shp");
    ASSERT_TRUE(inter.opened());
    EXPECT_EQ(inter.crs(), kSampleCrs);
    EXPECT_TRUE(inter.field("FORTYPE")) << "inter has no FORTYPE";
    EXPECT_TRUE(inter.field("REGION")) << "inter has no REGION";
    EXPECT_FALSE(inter.field("Area")) << "inter got an Area field";
    double total = 0;
    inter.layer().ResetReading();
    while (const OGRFeatureUniquePtr f{inter.layer().GetNextFeature()})
        if (OGRGeometry* g = f->GetGeometryRef()) total += OGR_G_Area(OGRGeometry::ToHandle(g));
    EXPECT_GT(total, 24999999.9);
    EXPECT_LT(total, 25000000.1);
}

// ---------------------------------------------------------------------------
// Spatial Statistics (by Regions) from the sample scripts: the region
// statistics table, the cross-tabs and the join shapefile with the regions'
// polygons, their coordinate system and the cross-tab columns; then with the
// response grid, appended, into Join1 with the mean stand age.

TEST(RegionStatsThroughKorvane, TheJoinAndThenTheResponseAppended) {
    TempFolder folder("kv-region-stats");
    WorkIn here(folder.path);
    for (const char* prefix : {"landscape.tif", "standage.tif", "regions."}) copySample(prefix);
    fs::create_directory("output");
    const std::string doc = folder.path / "doc.json";
    for (const char* layer : {"landscape.tif", "standage.tif", "regions.shp"}) must({"--doc", doc, "add", layer});

    const Outcome first =
        korvane({"--doc", doc, "run", "Spatial Statistics (by Regions)", "--script", kScripts + "/region-stats.kvs"});
    ASSERT_EQ(first.code, 0) << said(first);
    EXPECT_FALSE(says(first, "Error report")) << said(first);
    EXPECT_TRUE(says(first, "+ layer Regions analysis of landscape.tif (Value) by regions")) << said(first);
    // Five regions, a landscape row and six class rows each.
    EXPECT_EQ(showTable(doc, "output/region-stats.dbf").rows.size(), 35u);
    // The regions' class areas add up to the grid's (834.08 ha of class 10).
    const Shown crosstab = showTable(doc, "output/SStatsByRgns--ClassAreaCrosstab.dbf");
    const size_t class10 = crosstab.column("Class-10");
    double sum = 0;
    for (const auto& row : crosstab.rows) sum += std::atof(Shown::at(row, class10).c_str());
    char printed[32];
    std::snprintf(printed, sizeof printed, "%.2f", sum);
    EXPECT_STREQ(printed, "834.08");

    {
        const Shapefile join("output/Join.shp");
        ASSERT_TRUE(join.opened());
        EXPECT_EQ(join.layer().GetGeomType(), wkbPolygon);
        EXPECT_EQ(join.count(), 5);
        EXPECT_EQ(join.crs(), kSampleCrs);
        EXPECT_TRUE(hasFieldOfType(join, "REGION", OFTString));
        for (const char* name : {"Class-10", "Class-60"}) {
            const OGRFieldDefn* f = join.field(name);
            ASSERT_TRUE(f) << name;
            EXPECT_EQ(f->GetType(), OFTReal) << name;
            EXPECT_EQ(f->GetWidth(), 30) << name;
            EXPECT_EQ(f->GetPrecision(), 2) << name;
        }
        for (const char* dropped : {"Class-All", "Name", "RunDate", "Run", "OID_", "REGION_1"})
            EXPECT_FALSE(join.field(dropped)) << "a dropped field is there: " << dropped;
    }

    // With the response grid, appended: runs 6 to 10, the join Join1 with Mean.
    const Outcome second = korvane(
        {"--doc", doc, "run", "Spatial Statistics (by Regions)", "--script", kScripts + "/region-stats-response.kvs"});
    ASSERT_EQ(second.code, 0) << said(second);
    EXPECT_FALSE(says(second, "Error report")) << said(second);
    EXPECT_TRUE(says(second, "alias Mean = MeanResponse")) << said(second);
    // The cross-tabs are added to the map again, and said so as the first time.
    for (const char* t : {"HistogramTable", "ClassAreaCrosstab", "TotalEdgeCrosstab"})
        EXPECT_TRUE(anyLineMatches(second, std::string("^\\+ table SStatsByRgns--") + t + " "))
            << "the second " << t << " is not reported\n" << said(second);
    {
        const Shapefile join("output/Join1.shp");
        ASSERT_TRUE(join.opened());
        EXPECT_EQ(join.count(), 5);
        EXPECT_EQ(join.crs(), kSampleCrs);
        EXPECT_TRUE(hasFieldOfType(join, "Mean", OFTReal));
    }
    // The third field is the run: the highest is written as 10.
    std::string last;
    for (const auto& row : showTable(doc, "output/region-stats.dbf").rows)
        if (last.empty() || std::atof(Shown::at(row, 2).c_str()) > std::atof(last.c_str())) last = Shown::at(row, 2);
    EXPECT_EQ(last, "10") << "the last run";
}

// ---------------------------------------------------------------------------
// Spatial Statistics (FragStats Interface) from a form script, on a copy of a
// sample grid by its class field, landscape and class level, Select All.
// Every metric field of the table must hold fragstat's own .land/.class
// value to the field's two decimals, under the field name of the rename map,
// for fragstat run on its own on the same grid with the same parameters (the
// grid converted by GDAL, not by korvane).

struct GridCase {
    std::string grid, field;
    std::map<std::string, std::string> classNames;   // empty when the classes are the values themselves
};

void PrintTo(const GridCase& c, std::ostream* os) { *os << c.grid; }

// fragstat's columns stored under another field name; SIDI is stored in SHEI
// and SHEI in SEI.
const std::map<std::string, std::string> kRename = {
    {"%LAND", "ZLAND"}, {"C%LAND", "C_LAND"}, {"SIDI", "SHEI"}, {"MCA2", "MCA"},  {"CACV2", "CACOV"}, {"CASD2", "CASD"},
    {"TA", "TLA"},      {"NP", "NUMP"},       {"PSCV", "PSCOV"}, {"SHDI", "SDI"}, {"SHEI", "SEI"}};

// What fragstat wrote: each row's key (All for the landscape, else the class
// or its name) -> the level it came from (1 landscape, 2 class) and its
// values by field name.
struct OwnRow {
    int level = 0;
    std::map<std::string, std::string> values;
};

void readOwn(const std::string& path, int level, const GridCase& c, std::map<std::string, OwnRow>& own) {
    std::vector<std::string> head;
    for (const auto& line : linesOf(readFile(path))) {
        std::istringstream words(line);
        std::vector<std::string> tok;
        for (std::string w; words >> w;) tok.push_back(w);
        if (tok.empty()) continue;
        if (tok[0] == "LID") {
            head = tok;
            continue;
        }
        ASSERT_GE(tok.size(), 2u) << path << ": " << line;
        std::string key = level == 1 ? "All" : tok[1];
        if (level == 2 && c.classNames.count(key)) key = c.classNames.at(key);
        EXPECT_FALSE(own.count(key)) << "fragstat row " << key << " twice";
        OwnRow& row = own[key];
        row.level = level;
        for (size_t i = 1; i < tok.size() && i < head.size(); ++i) {
            if (head[i] == "TYPE") continue;
            const auto r = kRename.find(head[i]);
            row.values[r == kRename.end() ? head[i] : r->second] = tok[i];
        }
    }
}

class GridStatsThroughKorvane : public testing::TestWithParam<GridCase> {};

TEST_P(GridStatsThroughKorvane, EveryMetricIsFragstatsOwnValue) {
    const GridCase& c = GetParam();
    TempFolder folder("kv-gridcli");
    WorkIn here(folder.path);
    copySample(c.grid);
    const std::string base = c.grid.substr(0, c.grid.find('.'));
    const std::string doc = (folder.path / (base + ".json")).string();
    must({"--doc", doc, "add", c.grid});
    writeFile(base + ".kvs", "choose lstLayers " + c.grid + "\nchoose cboClass " + c.field +
                                 "\nclick chkLandscape\nclick cmdSelectAll\nclick chkVerbose\nclick txtOutputTableName"
                                 "\nfile " + base + "-stats.dbf\nclick cmdOK\nclick cmdCancel\n");
    const Outcome run =
        korvane({"--doc", doc, "run", "Spatial Statistics (FragStats Interface)", "--script", base + ".kvs"});
    ASSERT_EQ(run.code, 0) << said(run);
    ASSERT_TRUE(says(run, "Grid spatial statistics was successful.")) << said(run);
    const Shown table = showTable(doc, base + "-stats.dbf");

    // fragstat alone: cell size 10 (also the buffer distance), float grid,
    // NoData -9999, boundary influence 1, 8 neighbours, the dialog's MPI
    // threshold, nearest-neighbour distances on, no patch file.
    const std::string own = (folder.path / ("own-" + base)).string();
    {
        GDALAllRegister();
        const GDALDatasetUniquePtr grid(GDALDataset::Open(c.grid.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY));
        ASSERT_TRUE(grid) << c.grid;
        char* argv[] = {const_cast<char*>("-of"), const_cast<char*>("EHdr"), const_cast<char*>("-ot"),
                        const_cast<char*>("Float32"), nullptr};
        GDALTranslateOptions* options = GDALTranslateOptionsNew(argv, nullptr);
        int failed = 0;
        GDALDatasetH out = GDALTranslate((own + ".flt").c_str(), GDALDataset::ToHandle(grid.get()), options, &failed);
        GDALTranslateOptionsFree(options);
        ASSERT_TRUE(out && !failed) << "cannot convert " << c.grid;
        GDALClose(out);
    }
    const int alone = korvane::host::Shell().RunCapturing(
        "\"" + kProgramFolder + "/fragstat\" \"" + own + ".flt\" \"" + own +
            "\" 10 10 7 500 500 -9999 $ $ $ $ 1 y 1000000 y NO $",
        own + ".err");
    ASSERT_EQ(alone, 0) << "fragstat alone on " << c.grid << ":\n" << readFile(own + ".err");

    std::map<std::string, OwnRow> fragstat;
    readOwn(own + ".land", 1, c, fragstat);
    readOwn(own + ".class", 2, c, fragstat);

    for (const auto& f : table.header) EXPECT_NE(f, "SIDI") << "a field SIDI";
    std::set<std::string> done;
    size_t compared = 0;
    for (const auto& row : table.rows) {
        const std::string key = Shown::at(row, 3);
        const auto o = fragstat.find(key);
        if (o == fragstat.end()) {
            ADD_FAILURE() << "table row " << key << " is not in fragstat output";
            continue;
        }
        const std::string run = Shown::at(row, 2);
        EXPECT_TRUE(!run.empty() && std::atof(run.c_str()) == o->second.level) << "row " << key << " Run " << run;
        done.insert(key);
        for (size_t i = 4; i < table.header.size(); ++i) {
            const std::string& f = table.header[i];
            const std::string value = Shown::at(row, i);
            const auto t = o->second.values.find(f);
            if (t == o->second.values.end()) {
                EXPECT_EQ(value, "") << key << " " << f << ": fragstat has no such value";
            } else if (t->second == ".") {
                EXPECT_EQ(value, "") << key << " " << f << ": fragstat did not compute it";
            } else {
                char* end = nullptr;
                const double theirs = std::strtod(t->second.c_str(), &end);
                ASSERT_EQ(*end, '\0') << key << " " << f << ": fragstat wrote " << t->second;
                EXPECT_FALSE(value.empty()) << key << " " << f << ": fragstat " << t->second;
                EXPECT_NEAR(std::atof(value.c_str()), theirs, 0.00501) << key << " " << f;
                ++compared;
            }
        }
    }
    for (const auto& [key, row] : fragstat) EXPECT_TRUE(done.count(key)) << "fragstat row " << key << " not in the table";
    EXPECT_GE(compared, table.rows.size() * 20) << "values compared over " << table.rows.size() << " rows";
}

INSTANTIATE_TEST_SUITE_P(
    SampleGrids, GridStatsThroughKorvane,
    testing::Values(GridCase{"landscape.tif", "Value", {}},
                    GridCase{"standage.tif", "AGECLASS",
                             {{"1", "Regeneration"}, {"2", "Young"}, {"3", "Immature"}, {"4", "Mature"},
                              {"5", "Old Growth"}}}),
    [](const testing::TestParamInfo<GridCase>& info) { return info.param.grid.substr(0, info.param.grid.find('.')); });

// ---------------------------------------------------------------------------
// A run reads its output table once: the second, appending run of Spatial
// Statistics (FragStats Interface) on the sample checks the table for being
// a statistics table once, opens it once, reads its last run once and takes
// its lock once; a first run of Spatial Statistics checks and locks its table
// once and puts it in place at most three times, its metric fields added in
// one rewrite. Counted by the host's table events (a temporary version of
// the table counts as the table, except for opens).

struct TableCountCase {
    std::string name;
    std::string layer, script, table;   // the sample layer, the shipped script and the table it writes
    bool appending;                     // counted on the second run, else on the first
    int64_t checks, opens, lastRunReads, locks, maxCommits;
};

void PrintTo(const TableCountCase& c, std::ostream* os) { *os << c.name; }

class OutputTableOnce : public testing::TestWithParam<TableCountCase> {};

TEST_P(OutputTableOnce, TheRunReadsItsTableOnce) {
    namespace ht = korvane::host::testing;
    const TableCountCase& c = GetParam();
    TempFolder folder("kv-table-once");
    WorkIn here(folder.path);
    fs::create_directory("output");
    const std::string doc = (folder.path / "doc.json").string();
    must({"--doc", doc, "add", kSample + "/" + c.layer});
    auto run = [&] { return korvane({"--doc", doc, "run", c.name, "--script", kScripts + "/" + c.script}); };
    size_t rows = 0;
    if (c.appending) {
        const Outcome first = run();
        ASSERT_EQ(first.code, 0) << said(first);
        rows = showTable(doc, c.table).rows.size();
    }

    ht::recordTableEvents(true);
    const Outcome counted = run();
    const fs::path table = folder.path / c.table;
    std::map<std::string, int64_t> n;
    for (const auto& [what, event] : {std::pair{"checks", ht::TableEvent::OutputCheck}, {"opens", ht::TableEvent::Open},
                                      {"last-run reads", ht::TableEvent::LastRunRead}, {"locks", ht::TableEvent::Lock},
                                      {"commits", ht::TableEvent::Commit},
                                      {"integrity checks", ht::TableEvent::IntegrityCheck}})
        n[what] = ht::tableEvents(event, table);
    ht::recordTableEvents(false);
    ASSERT_EQ(counted.code, 0) << said(counted);
    const size_t after = showTable(doc, c.table).rows.size();
    EXPECT_EQ(after, 2 * rows + (c.appending ? 0 : after)) << "the second run appends";

    std::string all;
    for (const auto& [what, k] : n) all += " " + what + " " + std::to_string(k);
    EXPECT_EQ(n["checks"], c.checks) << all;
    EXPECT_EQ(n["opens"], c.opens) << all;
    EXPECT_EQ(n["last-run reads"], c.lastRunReads) << all;
    EXPECT_EQ(n["locks"], c.locks) << all;
    EXPECT_LE(n["commits"], c.maxCommits) << all;
}

INSTANTIATE_TEST_SUITE_P(
    SampleRuns, OutputTableOnce,
    testing::Values(TableCountCase{"Spatial Statistics (FragStats Interface)", "landscape.tif", "grid-stats.kvs",
                                   "output/landscape-grid-stats.dbf", true, 1, 1, 1, 1, 1},
                    // Its one open: the new table, reopened for the map's table list.
                    TableCountCase{"Spatial Statistics", "landscape.shp", "spatial-stats.kvs",
                                   "output/landscape-stats.dbf", false, 1, 1, 0, 1, 3}),
    [](const testing::TestParamInfo<TableCountCase>& info) {
        return std::string(info.param.layer.ends_with(".tif") ? "Grid" : "Vector");
    });

}  // namespace
