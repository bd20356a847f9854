// Zonal statistics as a table on a hand grid: the statistics of each zone,
// text zones, the NoData rule and one row per zone that holds cells; and the
// rule for a cell centre on an edge that two regions share.
#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <set>

#include <fmt/format.h>

#include "RasterFixtures.h"
#include "TestFiles.h"
#include "host/raster/Raster.h"
#include "host/raster/RasterOperators.h"
#include "host/table/Workspace.h"
#include "host/raster/ZonalStatistics.h"

namespace h = korvane::host;
using korvane::test::GridSpec;
using korvane::test::TempFolder;
using korvane::test::writeGrid;

namespace {

// Zones over a 4 x 4 grid of 10 m cells (north-west corner (0, 40)): the
// west half "west" (ZONE 1), the east half "east" (ZONE 2), and a square
// beyond the grid (ZONE 3, no cells).
struct Zones {
    TempFolder tmp;
    h::FeatureClassPtr fc;
    Zones() {
        auto ws = h::ShapefileWorkspace::open(tmp.path());
        fc = ws.createFeatureClass("zones", {{"ZONE", h::FieldInteger, 0, 4, 0}, {"NAME", h::FieldString, 8, 0, 0}},
                                   h::ShapeType::Polygon);
        const std::tuple<int, const char*, const char*> rows[] = {
            {1, "west", "POLYGON((0 0,20 0,20 40,0 40,0 0))"},
            {2, "east", "POLYGON((20 0,40 0,40 40,20 40,20 0))"},
            {3, "away", "POLYGON((100 100,120 100,120 120,100 120,100 100))"},
        };
        for (const auto& [zone, name, wkt] : rows) {
            auto f = fc->createFeature();
            f->setShape(h::Geometry::fromWkt(wkt));
            f->setValue("ZONE", zone);
            f->setValue("NAME", std::string(name));
            f->store();
        }
        fc->flush();
    }
};

std::vector<std::string> rowsOf(h::Table& t) {
    std::vector<std::string> out;
    h::Cursor c = t.search(nullptr, false);
    while (h::RowPtr r = c.next()) {
        std::string line;
        for (int32_t i = 1; i < t.fields().count(); ++i) line += (i > 1 ? " " : "") + h::toText(r->value(i));
        out.push_back(line);
    }
    return out;
}

std::set<std::filesystem::path> scratchEntries() {
    std::set<std::filesystem::path> entries;
    for (const auto& e : std::filesystem::directory_iterator(h::scratchFolder())) entries.insert(e.path());
    return entries;
}

}  // namespace

TEST(ZonalStatistics, EachZoneInOnePassWithItsKeyFieldAndTheNoDataRule) {
    Zones z;
    GridSpec g;
    g.columns = 4;
    g.rows = 4;
    g.originX = 0;
    g.originY = 40;
    g.noData = -1;
    g.withSrs = false;
    // west: 1 1 / 2 2 / 3 3 / 5 1  east: 4 4 / 4 -1 / 6 6 / 6 6
    g.cells = {1, 1, 4, 4, 2, 2, 4, -1, 3, 3, 6, 6, 5, 1, 6, 6};
    auto values = h::RasterDataset::open(writeGrid(z.tmp.file("v.tif"), g));
    h::RasterAnalysisEnvironment env;
    struct Case {
        const char* field;
        bool ignoreNoData;
        std::vector<std::string> rows;
    } cases[] = {
        // Count Area Min Max Range Mean Std Sum Variety Majority Minority Median
        {"ZONE", true,
         {"1 8 800 1 5 4 2.25 1.299038 18 4 1 5 2", "2 7 700 4 6 2 5.142857 0.989743 36 2 6 4 6"}},
        {"ZONE", false, {"1 8 800 1 5 4 2.25 1.299038 18 4 1 5 2", "2            "}},
        {"NAME", true,
         {"east 7 700 4 6 2 5.142857 0.989743 36 2 6 4 6", "west 8 800 1 5 4 2.25 1.299038 18 4 1 5 2"}},
    };
    // What the scratch folder held before (other tests of this process may
    // have left rasters there on purpose).
    const std::set<std::filesystem::path> scratchBefore = scratchEntries();
    int k = 0;
    for (const Case& c : cases) {
        const std::string out = z.tmp.file("zonal" + std::to_string(k++) + ".dbf");
        h::TablePtr t = h::zonalStatisticsAsTable(z.fc, c.field, values, c.ignoreNoData, out, env);
        EXPECT_EQ(t->fields().field(1), z.fc->fields().field(z.fc->findField(c.field)));
        EXPECT_EQ(t->fields().names(),
                  (std::vector<std::string>{"OID", c.field, "Count", "Area", "Min", "Max", "Range", "Mean", "Std",
                                            "Sum", "Variety", "Majority", "Minority", "Median"}));
        EXPECT_EQ(rowsOf(*t), c.rows) << c.field << " " << c.ignoreNoData;
    }
    // The zone grid it rasterized is gone.
    EXPECT_EQ(scratchEntries(), scratchBefore);
}

// ---- regions that share an edge through a row of cell centres ------------------------------------

namespace {

// Rectangles (xmin, ymin, xmax, ymax) as polygons of one feature class with
// ZONE 1, 2, ... in order.
h::FeatureClassPtr rectangles(const TempFolder& tmp, const std::string& name,
                              const std::vector<std::array<double, 4>>& boxes) {
    auto ws = h::ShapefileWorkspace::open(tmp.path());
    h::FeatureClassPtr fc =
        ws.createFeatureClass(name, {{"ZONE", h::FieldInteger, 0, 4, 0}}, h::ShapeType::Polygon);
    int zone = 0;
    for (const auto& [x0, y0, x1, y1] : boxes) {
        auto f = fc->createFeature();
        f->setShape(h::Geometry::fromWkt(fmt::format("POLYGON(({0} {1},{0} {3},{2} {3},{2} {1},{0} {1}))", x0, y0, x1, y1)));
        f->setValue("ZONE", ++zone);
        f->store();
    }
    fc->flush();
    return fc;
}

}  // namespace

// A cell whose centre lies on an edge that two regions share is taken into
// exactly one of them: inside on a region's left or bottom edge, outside on
// its right or top edge. So regions that tile a block add up to the block,
// in the cut of the class grid (the regions' metrics and cross-tabs) and in
// the zonal statistics alike.
TEST(RegionCut, ACentreOnASharedEdgeCountsInOneRegion) {
    TempFolder tmp;
    struct Case {
        const char* what;
        int side;                                   // cells of the square grid (10 m cells, corner (0, 0))
        std::vector<std::array<double, 4>> boxes;   // the regions
        std::vector<int64_t> cells;                 // counted by hand, region by region
    } cases[] = {
        // A 4 x 4 grid split through the centres of its third row from the
        // top (y = 15): the row goes to the region above.
        {"rows", 4, {{0, 15, 40, 40}, {0, 0, 40, 15}}, {12, 4}},
        // ... and through the centres of its third column (x = 25): the
        // column goes to the region on the right.
        {"columns", 4, {{0, 0, 25, 40}, {25, 0, 40, 40}}, {8, 8}},
        // Four tiles of a 10 x 10 block cut at x = 45 and y = 55: columns
        // 5..35 west (4), 45..95 east (6); rows 5..45 south (5), 55..95 north (5).
        {"tiles", 10, {{0, 0, 45, 55}, {45, 0, 100, 55}, {0, 55, 45, 100}, {45, 55, 100, 100}}, {20, 30, 20, 30}},
    };
    int k = 0;
    for (const Case& c : cases) {
        GridSpec g;
        g.columns = g.rows = c.side;
        g.originX = 0;
        g.originY = 10.0 * c.side;
        g.withSrs = false;
        g.cells.assign(static_cast<size_t>(c.side * c.side), 7);
        const std::string name = std::string(c.what) + std::to_string(k++);
        auto grid = h::RasterDataset::open(writeGrid(tmp.file(name + ".tif"), g));
        const h::RasterLattice lattice = h::latticeOf(*grid);
        std::vector<int64_t> cut, zonal;
        int64_t cutTotal = 0;
        for (size_t r = 0; r < c.boxes.size(); ++r) {
            h::FeatureClassPtr one = rectangles(tmp, name + "r" + std::to_string(r), {c.boxes[r]});
            const std::string base = tmp.file(name + "cut" + std::to_string(r));
            int64_t n = 0;
            for (const h::ValueCount& v : h::cutToFloatGrid(*grid, one, nullptr, lattice, base)) n += v.count;
            cut.push_back(n);
            cutTotal += n;
        }
        EXPECT_EQ(cut, c.cells) << c.what;
        EXPECT_EQ(cutTotal, static_cast<int64_t>(c.side) * c.side) << c.what;
        h::FeatureClassPtr all = rectangles(tmp, name + "all", c.boxes);
        h::TablePtr t = h::zonalStatisticsAsTable(all, "ZONE", grid, true, tmp.file(name + "zonal.dbf"),
                                                  h::RasterAnalysisEnvironment{});
        h::Cursor rows = t->search(nullptr, false);
        while (h::RowPtr r = rows.next()) zonal.push_back(static_cast<int64_t>(h::toDouble(r->value("Count"))));
        EXPECT_EQ(zonal, c.cells) << c.what;
    }
}
