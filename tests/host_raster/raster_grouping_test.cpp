// Region grouping, zonal geometry, combine and remap on small hand grids.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "RasterFixtures.h"
#include "RasterOpsSupport.h"
#include "TestFiles.h"
#include "host/Failure.h"
#include "host/Progress.h"
#include "host/raster/RasterOperators.h"

namespace h = korvane::host;
using korvane::test::cellsOf;
using korvane::test::GridSpec;
using korvane::test::N;
using korvane::test::TempFolder;
using korvane::test::tableRows;
using korvane::test::writeGrid;

namespace {

// NoData of every grid built by grid(); such cells show as N in the expected ids.
constexpr double X = -9;  // NoData of the hand grids

// Writes a grid with NoData X and square cells of size cell. An originY below zero means the
// default, rows × 10, which puts the bottom edge at y 0 for 10 m cells: 4 rows give a top at 40. A
// negative originY of its own therefore cannot be asked for.
h::RasterDatasetPtr grid(TempFolder& tmp, const std::string& name, int columns, int rows, std::vector<double> cells,
                         double originX = 0, double cell = 10, double originY = -1) {
    GridSpec g;
    g.columns = columns;
    g.rows = rows;
    g.originX = originX;
    g.originY = originY < 0 ? rows * 10 : originY;
    g.cellX = g.cellY = cell;
    g.noData = X;
    g.cells = std::move(cells);
    return h::RasterDataset::open(writeGrid(tmp.file(name), g));
}

// One line a zone, its value, area and perimeter, in the table's row order.
std::vector<std::string> geometryRows(const h::ZonalGeometryTable& t) {
    std::vector<std::string> out;
    for (const auto& z : t.rows()) out.push_back(fmt::format("{} {} {}", z.value, z.area, z.perimeter));
    return out;
}

// Two classes that touch at corners, NoData among them.
const std::vector<double> kCorners = {1, 1, 2, 2,  //
                                      1, 2, 1, 2,  //
                                      3, 3, 1, X,  //
                                      3, X, 1, 1};

}  // namespace

// Ids go by the first cell of each region in row order. With four neighbours the 1 at row 1,
// column 2 touches other 1s only at corners, so it starts region 4; with eight it joins region 1,
// giving 7 cells. The perimeter counts every cell edge not shared with a cell of the same region:
// the seven 1s have 28 edges less 2 × 5 shared ones, 18, times 10 m, 180.
TEST(RegionGroup, FourAndEightNeighboursNumberRegionsByTheirFirstCell) {
    struct Case {
        bool eight;
        std::vector<int32_t> ids;
        // Rows of the patches' table: id, cell count and the value the patch was grouped from, so
        // "5 3 3" is patch 5 of three cells of 3.
        std::vector<std::string> table;
        std::vector<std::string> geometry;
    } cases[] = {
        {false,
         {1, 1, 2, 2, 1, 3, 4, 2, 5, 5, 4, N, 5, N, 4, 4},
         {"1 3 1", "2 3 2", "3 1 2", "4 4 1", "5 3 3"},
         {"1 300 80", "2 300 80", "3 100 40", "4 400 100", "5 300 80"}},
        {true,
         {1, 1, 2, 2, 1, 2, 1, 2, 3, 3, 1, N, 3, N, 1, 1},
         {"1 7 1", "2 4 2", "3 3 3"},
         {"1 700 180", "2 400 120", "3 300 80"}},
    };
    for (const Case& c : cases) {
        TempFolder tmp;
        auto in = grid(tmp, "in.tif", 4, 4, kCorners);
        h::RegionGroupOptions o;
        o.eightNeighbours = c.eight;
        h::RasterAnalysisEnvironment env;
        auto patches = h::regionGroup(in, o, env);
        EXPECT_EQ(cellsOf(*patches), c.ids) << c.eight;
        EXPECT_EQ(tableRows(*patches), c.table) << c.eight;
        h::ZonalGeometryTable geometry = h::zonalGeometry(*patches);
        EXPECT_EQ(geometryRows(geometry), c.geometry) << c.eight;
        // find gives a pointer to the zone of that value, or null for a value no zone has.
        ASSERT_NE(geometry.find(3), nullptr);
        EXPECT_EQ(geometry.find(3)->value, 3);
        EXPECT_EQ(geometry.find(99), nullptr);
        // The patches keep the input's coordinate system.
        EXPECT_EQ(patches->spatialReference()->wkt, in->spatialReference()->wkt);
    }
}

// Grouping the codes of the values, with the table handed back and the
// geometry measured while the ids are written, gives what a remap, a
// grouping and the zonal geometry of its result give (values left out of
// the codes become NoData), with no table beside the result.
TEST(RegionGroup, CodesTableAndGeometryInOnePassAgreeWithTheSteps) {
    TempFolder tmp;
    auto in = grid(tmp, "in.tif", 4, 4, kCorners);
    // Codes 1 and 2 both map to 7 while 3 is left out, so the 3s become NoData and the 1s and 2s
    // group as one value.
    const std::unordered_map<int64_t, int32_t> codes = {{1, 7}, {2, 7}};
    h::RasterAnalysisEnvironment env;
    // The steps: a remap, then a grouping with default options, whose zonal geometry is measured
    // afterwards.
    auto steps = h::regionGroup(h::remap(in, codes, env), {}, env);

    h::RegionGroupOptions o;
    o.codes = &codes;
    h::RasterTableRows table;
    h::ZonalGeometryTable geometry;
    o.table = &table;
    o.geometry = &geometry;
    // The one pass takes the codes, table and geometry through pointers in the options and fills
    // the last two as the ids are written.
    auto onePass = h::regionGroup(in, o, env);
    EXPECT_EQ(cellsOf(*onePass), cellsOf(*steps));
    EXPECT_EQ(geometryRows(geometry), geometryRows(h::zonalGeometry(*steps)));
    std::vector<std::string> rows;
    // Only the first three columns of each row are compared with the rows of the table the steps'
    // grid carries.
    for (const auto& r : table.rows) rows.push_back(fmt::format("{} {} {}", h::toText(r[0]), h::toText(r[1]), h::toText(r[2])));
    EXPECT_EQ(rows, tableRows(*steps));
    // With the table handed back, the result grid itself carries none.
    EXPECT_EQ(onePass->attributeTable(), nullptr);
}

// The ring of eight 1s has an outer edge of 120 m and an inner one of 40 m: 160 whether the hole
// holds zone 2 or NoData, so an edge on NoData counts like one on another zone. Values below zero
// and beyond 16 bits are zones as well.
TEST(ZonalGeometry, HolesNoDataAndTheOutsideAreEdges) {
    struct Case {
        const char* what;
        std::vector<double> cells;
        std::vector<std::string> geometry;
    } cases[] = {
        {"a zone in a hole", {1, 1, 1, 1, 2, 1, 1, 1, 1}, {"1 800 160", "2 100 40"}},
        {"a NoData hole", {1, 1, 1, 1, X, 1, 1, 1, 1}, {"1 800 160"}},
        {"touching zones", {1, 1, 2, 1, 1, 2, 3, 3, 3}, {"1 400 80", "2 200 60", "3 300 80"}},
        {"zones of any value", {-5, 70000, 70000, -5, -5, X, 2000000000, 2000000000, X},
         {"-5 300 80", "70000 200 60", "2000000000 200 60"}},
    };
    for (const Case& c : cases) {
        TempFolder tmp;
        EXPECT_EQ(geometryRows(h::zonalGeometry(*grid(tmp, "z.tif", 3, 3, c.cells))), c.geometry) << c.what;
    }
}

// A table handed back with its rows made as they are read gives the rows
// of the table held; the bar's first half is the labelling pass, which
// writes nothing, its second the rows written.
TEST(RegionGroup, RowsMadeAsReadAreTheRowsHeldAndTheBarCoversBothPasses) {
    TempFolder tmp;
    auto in = grid(tmp, "in.tif", 4, 4, kCorners);
    h::RasterAnalysisEnvironment env;
    // No capture: the vector made inside the lambda is its own, handed to every row() call, not
    // the outer made table.
    auto rowsOf = [](const h::RasterTableRows& t) {
        std::vector<std::string> out;
        std::vector<h::Value> made;
        for (size_t r = 0; r < t.rowCount(); ++r) {
            std::string line;
            for (const h::Value& v : t.row(r, made)) line += h::toText(v) + " ";
            out.push_back(line);
        }
        return out;
    };
    h::RegionGroupOptions o;
    h::RasterTableRows held, made;
    o.table = &held;
    // With default options held gets its rows stored.
    h::regionGroup(in, o, env);
    o.table = &made;
    // With madeRows set the rows are not stored: made gives them only when asked, which the empty
    // rows vector below checks.
    o.madeRows = true;
    std::vector<double> shares;
    h::RasterDatasetPtr out;
    {
        // The scope's callback records each share of the bar reported during the second grouping
        // only.
        h::ProgressScope scope([&](double share) { shares.push_back(share); });
        out = h::regionGroup(in, o, env);
    }
    EXPECT_TRUE(made.rows.empty());
    EXPECT_EQ(rowsOf(made), rowsOf(held));
    EXPECT_EQ(rowsOf(made).size(), 3u);  // eight neighbours: 1, 2 and 3 are one patch each
    EXPECT_EQ(out->attributeTable(), nullptr);
    EXPECT_EQ(shares, (std::vector<double>{0.5, 1.0}));  // one strip a pass
}

// With withinZones off, values no longer separate regions: every cell with data joins one region
// through four neighbours, and only the two NoData cells stay N.
TEST(RegionGroup, OutsideZonesEveryCellWithDataIsOneValue) {
    TempFolder tmp;
    h::RegionGroupOptions o;
    o.withinZones = false;
    o.eightNeighbours = false;
    h::RasterAnalysisEnvironment env;
    auto patches = h::regionGroup(grid(tmp, "in.tif", 4, 4, kCorners), o, env);
    EXPECT_EQ(cellsOf(*patches), (std::vector<int32_t>{1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, N, 1, N, 1, 1}));
}

// a spans x 0 to 30 and y 0 to 20; b spans x 10 to 40 and y -10 to 20. Their common extent, x 10
// to 30 and y 0 to 20, is 2 by 2 cells. The pairs there are (1,5), (2,5), (NoData,6) and (2,5):
// the first pair gets 1, the repeated one 2, and NoData in a gives N. Table rows read id, count,
// a's value, b's value.
TEST(Combine, TuplesNumberedByFirstCellOverTheCommonExtent) {
    TempFolder tmp;
    auto a = grid(tmp, "landscape_one.tif", 3, 2, {1, 1, 2, 1, X, 2});
    // Starts one cell east of a, and reaches a row further south.
    auto b = grid(tmp, "landscape_two.tif", 3, 3, {5, 5, 7, 6, 5, 7, 9, 9, 9}, 10, 10, 20);
    h::RasterAnalysisEnvironment env;
    auto c = h::combine({a, b}, env);
    EXPECT_EQ(c->extent().xmin, 10);
    EXPECT_EQ(c->width(), 2);
    EXPECT_EQ(c->height(), 2);
    EXPECT_EQ(cellsOf(*c), (std::vector<int32_t>{1, 2, N, 2}));
    EXPECT_EQ(tableRows(*c), (std::vector<std::string>{"1 1 1 5", "2 2 2 5"}));
    // The first field is skipped; each grid's name becomes a field cut to dBASE's ten characters,
    // and the second name, which would repeat landscape_, ends in 1 instead.
    auto fields = c->attributeTable()->fields().names();
    EXPECT_EQ(std::vector<std::string>(fields.begin() + 1, fields.end()),
              (std::vector<std::string>{"VALUE", "COUNT", "landscape_", "landscape1"}));
}

TEST(Combine, GridsThatDoNotLineUpAreRefused) {
    TempFolder tmp;
    auto a = grid(tmp, "a.tif", 3, 2, {1, 1, 2, 1, 1, 2});
    struct Case {
        const char* what;
        h::RasterDatasetPtr other;
    } cases[] = {
        {"half a cell east", grid(tmp, "b.tif", 3, 2, {1, 1, 1, 1, 1, 1}, 5)},
        {"other cell size", grid(tmp, "c.tif", 3, 2, {1, 1, 1, 1, 1, 1}, 0, 5)},
        {"no overlap", grid(tmp, "d.tif", 3, 2, {1, 1, 1, 1, 1, 1}, 100)},
    };
    h::RasterAnalysisEnvironment env;
    // A shift of half a cell and another cell size are alignment problems; grids that line up but
    // do not overlap give no alignment problem yet are still refused by combine.
    for (const Case& c : cases) {
        EXPECT_THROW(h::combine({a, c.other}, env), h::Failure) << c.what;
        EXPECT_EQ(h::alignmentProblem({a, c.other}).empty(), std::string(c.what) == "no overlap") << c.what;
    }
    // A single grid is refused as well.
    EXPECT_THROW(h::combine({a}, env), h::Failure);
}

TEST(Remap, ValuesLeftOutOfTheRemapBecomeNoData) {
    TempFolder tmp;
    h::RasterAnalysisEnvironment env;
    // 3 is absent from the map and becomes N like the NoData cell; 0 is a value, not NoData, and
    // gets a row of its own with count 2.
    auto r = h::remap(grid(tmp, "g.tif", 3, 2, {1, 2, 3, X, 2, 1}), {{1, 0}, {2, 10}}, env);
    EXPECT_EQ(cellsOf(*r), (std::vector<int32_t>{0, 10, N, N, 10, 0}));
    EXPECT_EQ(tableRows(*r), (std::vector<std::string>{"0 2", "10 2"}));
}
