// The map view as a picture: the sample map (landscape raster, its patch
// raster, the regions outlined) drawn and written as a PNG with its world
// file, the patch raster's colours in its own files, a paletted raster, and
// lines seen through windows of any size.
#include <gtest/gtest.h>

#include <array>
#include <gdal_priv.h>
#include <gdal_rat.h>
#include <ogrsf_frmts.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <set>

#include "FaultInjection.h"
#include "RasterFixtures.h"
#include "RasterOpsSupport.h"
#include "TestFiles.h"
#include "host/Document.h"
#include "host/FileReplace.h"
#include "host/Failure.h"
#include "host/map/FeatureLayer.h"
#include "host/map/MapView.h"
#include "host/map/RasterLayer.h"
#include "raster/Classes/clsGridCreatePatch.h"
#include "tests/support/TestUi.h"

namespace h = korvane::host;
using korvane::test::TempFolder;

namespace {

struct SampleMap {
    TestUi ui;
    TempFolder out;
    h::Application& app = h::Application::instance();
    kv::clsG_createPatch cmd;
    h::RasterLayerPtr patches;
    SampleMap() {
        cmd.OnCreate(&app);
        auto grid = h::openRasterLayer(std::string(KV_SAMPLE_DIR) + "/landscape.tif");
        map()->addLayer(grid);
        cmd.RunClumper(grid, "Value", true, out.path());
        for (auto& l : map()->layers())
            if (l->name().find(" by ") != std::string::npos) patches = std::dynamic_pointer_cast<h::RasterLayer>(l);
        map()->addLayer(h::openFeatureLayer(std::string(KV_SAMPLE_DIR) + "/regions.shp"));
    }
    h::MapPtr map() { return app.document()->focusMap(); }
};

std::set<uint32_t> rendererColours(const h::UniqueValueRenderer& r) {
    std::set<uint32_t> s;
    for (auto& c : r.classes) s.insert(uint32_t{c.colour.red} << 16 | uint32_t{c.colour.green} << 8 | c.colour.blue);
    return s;
}

// The colour of a class value as the renderer's class list in the document
// holds it: the first class of that value, searched one by one.
std::optional<h::Rgb> classColour(const h::UniqueValueRenderer& r, const h::Value& v) {
    for (const auto& c : r.classes) {
        const bool same = h::isNumber(c.value) && h::isNumber(v) ? h::toDouble(c.value) == h::toDouble(v)
                                                                 : h::toText(c.value) == h::toText(v);
        if (!h::isNull(v) && same) return c.colour;
    }
    return std::nullopt;
}

// The class value of each cell value, from the raster's value table.
std::map<double, h::Value> classOfCell(h::RasterDataset& raster, const std::string& field) {
    std::map<double, h::Value> classes;
    h::TablePtr t = raster.attributeTable();
    if (!t) return classes;
    const int32_t value = t->findField("Value"), cls = t->findField(field);
    if (value < 0 || cls < 0) return classes;
    h::Cursor c = t->search(nullptr, false);
    while (h::RowPtr row = c.next()) classes[h::toDouble(row->value(value))] = row->value(cls);
    return classes;
}

}  // namespace

TEST(MapView, EveryPatchPixelHasARendererColourAndOutsideIsTransparent) {
    SampleMap s;
    ASSERT_TRUE(s.patches && s.patches->renderer());
    const std::set<uint32_t> colours = rendererColours(*s.patches->renderer());
    const h::Envelope e = s.patches->raster()->extent();
    // Half the raster's width again on each side, at another aspect.
    h::ViewRequest req;
    req.width = 400;
    req.height = 300;
    req.extent = h::Envelope{e.xmin - e.width() / 2, e.ymin, e.xmax + e.width() / 2, e.ymax, false};
    h::Picture pic = h::drawMap(*s.map(), req);
    ASSERT_EQ(pic.width, 400);
    ASSERT_EQ(pic.height, 300);
    const double px = pic.extent.width() / pic.width;
    size_t inside = 0, outlined = 0;
    for (int64_t j = 0; j < pic.height; ++j)
        for (int64_t i = 0; i < pic.width; ++i) {
            const uint8_t* p = pic.pixel(i, j);
            double x = pic.extent.xmin + (i + 0.5) * px, y = pic.extent.ymax - (j + 0.5) * px;
            bool in = x > e.xmin && x < e.xmax && y > e.ymin && y < e.ymax;
            uint32_t rgb = uint32_t{p[0]} << 16 | uint32_t{p[1]} << 8 | p[2];
            if (in) {
                ASSERT_EQ(p[3], 255) << i << "," << j;
                if (rgb == 0) ++outlined;
                else ASSERT_TRUE(colours.count(rgb)) << i << "," << j << " " << rgb;
                ++inside;
            } else if (x < e.xmin - px || x > e.xmax + px) {
                ASSERT_EQ(p[3], 0) << i << "," << j;  // nothing there: transparent
            }
        }
    EXPECT_GT(inside, 20000u);
    EXPECT_GT(outlined, 100u);  // the regions are outlined

    // Under a few pixels well inside one patch (the 3 x 3 cells round the
    // pixel's centre alike, as GDAL reads them from the patch raster), the
    // pixel has exactly the colour of that cell's class.
    {
        const h::UniqueValueRenderer& renderer = *s.patches->renderer();
        const std::map<double, h::Value> classes = classOfCell(*s.patches->raster(), renderer.field);
        ASSERT_FALSE(classes.empty());
        GDALDataset* ds = static_cast<GDALDataset*>(GDALOpen(s.patches->raster()->dataPath().c_str(), GA_ReadOnly));
        ASSERT_TRUE(ds);
        double gt[6];
        ASSERT_EQ(ds->GetGeoTransform(gt), CE_None);
        int checked = 0;
        for (int64_t j = 55; j < pic.height; j += 23)
            for (int64_t i = 105; i < pic.width; i += 19) {
                const double x = pic.extent.xmin + (i + 0.5) * px, y = pic.extent.ymax - (j + 0.5) * px;
                const int col = static_cast<int>(std::floor((x - gt[0]) / gt[1]));
                const int row = static_cast<int>(std::floor((y - gt[3]) / gt[5]));
                if (col < 1 || row < 1 || col + 1 >= ds->GetRasterXSize() || row + 1 >= ds->GetRasterYSize()) continue;
                int32_t cells[9];
                ASSERT_EQ(ds->GetRasterBand(1)->RasterIO(GF_Read, col - 1, row - 1, 3, 3, cells, 3, 3, GDT_Int32, 0, 0),
                          CE_None);
                if (std::any_of(cells, cells + 9, [&](int32_t v) { return v != cells[4]; })) continue;
                const uint8_t* p = pic.pixel(i, j);
                if (p[0] == 0 && p[1] == 0 && p[2] == 0) continue;   // a region's outline
                auto cls = classes.find(cells[4]);
                ASSERT_NE(cls, classes.end()) << "cell value " << cells[4];
                const std::optional<h::Rgb> want = classColour(renderer, cls->second);
                ASSERT_TRUE(want) << "class " << h::toText(cls->second);
                EXPECT_EQ((h::Rgb{p[0], p[1], p[2]}), *want)
                    << i << "," << j << ": cell " << cells[4] << ", class " << h::toText(cls->second);
                ++checked;
            }
        GDALClose(ds);
        EXPECT_GE(checked, 10);
    }

    const std::string png = s.out.file("view.png");
    h::writePng(pic, png);
    GDALDataset* ds = static_cast<GDALDataset*>(GDALOpen(png.c_str(), GA_ReadOnly));
    ASSERT_TRUE(ds);
    EXPECT_EQ(ds->GetRasterXSize(), 400);
    EXPECT_EQ(ds->GetRasterYSize(), 300);
    EXPECT_EQ(ds->GetRasterCount(), 4);
    GDALClose(ds);
    for (auto& f : std::filesystem::directory_iterator(s.out.path()))
        EXPECT_FALSE(h::isKorvaneTemporary(f.path())) << f.path();
}

// A window of a micrometre at each corner of the patch raster, inside its
// corner cell, is drawn whole in that cell's class colour, as the whole map
// draws the cell.
TEST(MapView, AWindowInsideOneCellIsThatCellsColour) {
    SampleMap s;
    ASSERT_TRUE(s.patches && s.patches->renderer());
    const h::UniqueValueRenderer& renderer = *s.patches->renderer();
    const std::map<double, h::Value> classes = classOfCell(*s.patches->raster(), renderer.field);
    h::Map map;
    map.addLayer(s.patches);
    const h::Envelope e = s.patches->raster()->extent();
    GDALDataset* ds = static_cast<GDALDataset*>(GDALOpen(s.patches->raster()->dataPath().c_str(), GA_ReadOnly));
    ASSERT_TRUE(ds);
    const int columns = ds->GetRasterXSize(), rows = ds->GetRasterYSize();
    constexpr double kSide = 1e-6;
    struct Corner {
        bool right, top;
    };
    for (const Corner c : {Corner{false, false}, Corner{true, false}, Corner{false, true}, Corner{true, true}}) {
        SCOPED_TRACE(std::string(c.top ? "top " : "bottom ") + (c.right ? "right" : "left"));
        const double x0 = c.right ? e.xmax - kSide : e.xmin, y0 = c.top ? e.ymax - kSide : e.ymin;
        h::ViewRequest req;
        req.width = 120;
        req.height = 90;
        req.extent = h::Envelope{x0, y0, x0 + kSide, y0 + kSide, false};
        const h::Picture pic = h::drawMap(map, req);
        int32_t cell = 0;
        ASSERT_EQ(ds->GetRasterBand(1)->RasterIO(GF_Read, c.right ? columns - 1 : 0, c.top ? 0 : rows - 1, 1, 1, &cell,
                                                 1, 1, GDT_Int32, 0, 0),
                  CE_None);
        auto cls = classes.find(cell);
        ASSERT_NE(cls, classes.end()) << "cell value " << cell;
        const std::optional<h::Rgb> want = classColour(renderer, cls->second);
        ASSERT_TRUE(want);
        ASSERT_EQ(pic.width, 120);
        ASSERT_EQ(pic.height, 90);
        // The picture is wider than the window: only its pixels over the
        // raster are drawn.
        const double px = pic.extent.width() / pic.width;
        int drawn = 0;
        for (int64_t j = 0; j < pic.height; ++j)
            for (int64_t i = 0; i < pic.width; ++i) {
                const double x = pic.extent.xmin + (i + 0.5) * px, y = pic.extent.ymax - (j + 0.5) * px;
                if (x <= e.xmin || x >= e.xmax || y <= e.ymin || y >= e.ymax) continue;
                const uint8_t* p = pic.pixel(i, j);
                ASSERT_EQ((std::array<int, 4>{p[0], p[1], p[2], p[3]}),
                          (std::array<int, 4>{want->red, want->green, want->blue, 255}))
                    << "pixel " << i << "," << j;
                ++drawn;
            }
        EXPECT_GE(drawn, 90 * 90);
    }
    GDALClose(ds);
}

// A picture that cannot be written whole leaves the one before it as it was
// and no temporary beside it.
TEST(MapView, AFailedWriteLeavesTheOldPicture) {
    SampleMap s;
    h::ViewRequest req;
    req.width = 200;
    req.height = 150;
    h::Picture pic = h::drawMap(*s.map(), req);
    const std::string png = s.out.file("view.png");
    h::writePng(pic, png);
    const auto before = std::filesystem::file_size(png);
    pic.rgba.assign(pic.rgba.size(), 0xff);
    for (h::testing::Step step : {h::testing::Step::Fsync, h::testing::Step::Close, h::testing::Step::Rename}) {
        h::testing::failAt(step, ENOSPC, "view.png");
        EXPECT_THROW(h::writePng(pic, png), h::Failure);
        h::testing::clearFaults();
        EXPECT_EQ(std::filesystem::file_size(png), before);
        for (auto& f : std::filesystem::directory_iterator(s.out.path()))
            EXPECT_FALSE(h::isKorvaneTemporary(f.path())) << f.path();
    }
}

TEST(MapView, RefusesWhatItCannotDraw) {
    SampleMap s;
    h::ViewRequest far;
    far.extent = h::Envelope{0, 0, 10, 10, false};
    EXPECT_THROW(h::drawMap(*s.map(), far), h::Failure);
    h::ViewRequest huge;
    huge.width = h::kMaxPictureSide + 1;
    EXPECT_THROW(h::drawMap(*s.map(), huge), h::Failure);
    h::Map empty;
    EXPECT_THROW(h::drawMap(empty, h::ViewRequest{}), h::Failure);
}

TEST(RendererColours, ThePatchTableCarriesTheRendererColours) {
    SampleMap s;
    ASSERT_TRUE(s.patches && s.patches->renderer());
    const h::UniqueValueRenderer& renderer = *s.patches->renderer();
    h::TablePtr t = s.patches->raster()->attributeTable();
    ASSERT_TRUE(t);
    int32_t cls = t->findField("OldValue"), r = t->findField("Red"), g = t->findField("Green"), b = t->findField("Blue");
    const int32_t value = t->findField("Value"), count = t->findField("Count");
    ASSERT_GE(r, 0);
    h::Cursor c = t->search(nullptr, true);
    std::vector<std::array<int, 6>> table;
    while (h::RowPtr row = c.next()) {
        auto want = classColour(renderer, row->value(cls));
        ASSERT_TRUE(want);
        EXPECT_EQ(h::toDouble(row->value(r)), want->red);
        EXPECT_EQ(h::toDouble(row->value(g)), want->green);
        EXPECT_EQ(h::toDouble(row->value(b)), want->blue);
        table.push_back({static_cast<int>(h::toDouble(row->value(value))),
                         static_cast<int>(h::toDouble(row->value(count))),
                         static_cast<int>(h::toDouble(row->value(cls))), want->red, want->green, want->blue});
    }
    EXPECT_GT(table.size(), 0u);
    // GDAL sees, in this order, the value, its cell count, the class the
    // patch is of (so that other software labels patches by what they are)
    // and its colour; the other fields stay in the value table.
    s.patches->raster()->close();
    const std::string path = s.patches->raster()->dataPath();
    GDALDataset* ds = static_cast<GDALDataset*>(GDALOpen(path.c_str(), GA_ReadOnly));
    ASSERT_TRUE(ds);
    const GDALRasterAttributeTable* rat = ds->GetRasterBand(1)->GetDefaultRAT();
    ASSERT_TRUE(rat);
    struct Column {
        std::string name;
        GDALRATFieldType type;
        GDALRATFieldUsage usage;
        bool operator==(const Column&) const = default;
    };
    std::vector<Column> columns;
    for (int k = 0; k < rat->GetColumnCount(); ++k)
        columns.push_back({rat->GetNameOfCol(k), rat->GetTypeOfCol(k), rat->GetUsageOfCol(k)});
    const std::vector<Column> want = {{"Value", GFT_Integer, GFU_MinMax},   {"Count", GFT_Integer, GFU_PixelCount},
                                      {"OldValue", GFT_Integer, GFU_Generic}, {"Red", GFT_Integer, GFU_Red},
                                      {"Green", GFT_Integer, GFU_Green},      {"Blue", GFT_Integer, GFU_Blue}};
    ASSERT_EQ(columns, want);
    ASSERT_EQ(rat->GetRowCount(), static_cast<int>(table.size()));
    for (int row = 0; row < rat->GetRowCount(); ++row)
        for (int k = 0; k < 6; ++k)
            EXPECT_EQ(rat->GetValueAsInt(row, k), table[static_cast<size_t>(row)][static_cast<size_t>(k)])
                << "row " << row << " column " << k;
    GDALClose(ds);
    // The sidecars together stay within three times the value table.
    namespace fs = std::filesystem;
    const std::string cpg = fs::path(path + ".vat.dbf").replace_extension(".cpg").string();
    const auto vat = fs::file_size(path + ".vat.dbf");
    EXPECT_LE(fs::file_size(path + ".aux.xml") + vat + (fs::exists(cpg) ? fs::file_size(cpg) : 0), 3 * vat);
}

// A class field of text is the GDAL table's Name column: what other software
// labels the patches with.
TEST(RendererColours, ATextClassIsTheGdalTablesNameColumn) {
    TestUi ui;
    TempFolder in, out;
    h::Application& app = h::Application::instance();
    kv::clsG_createPatch cmd;
    cmd.OnCreate(&app);
    korvane::test::GridSpec g;
    g.columns = g.rows = 2;
    g.cells = {1, 2, 2, 1};
    auto r = h::RasterDataset::open(korvane::test::writeGrid(in.file("g.tif"), g));
    korvane::test::writeValueTable(*r, {{"Value", h::FieldInteger, 0, 9, 0}, {"Count", h::FieldInteger, 0, 9, 0},
                                        {"KIND", h::FieldString, 8, 0, 0}},
                                   {{1, 2, "oak"}, {2, 2, "pine"}});
    auto layer = std::make_shared<h::RasterLayer>(r);
    app.document()->focusMap()->addLayer(layer);
    cmd.RunClumper(layer, "KIND", false, out.path());
    GDALDataset* ds = static_cast<GDALDataset*>(GDALOpen(out.file("g.tif").c_str(), GA_ReadOnly));
    ASSERT_TRUE(ds);
    const GDALRasterAttributeTable* rat = ds->GetRasterBand(1)->GetDefaultRAT();
    ASSERT_TRUE(rat);
    std::vector<std::string> names;
    for (int k = 0; k < rat->GetColumnCount(); ++k) names.push_back(rat->GetNameOfCol(k));
    EXPECT_EQ(names, (std::vector<std::string>{"Value", "Count", "KIND", "Red", "Green", "Blue"}));
    const int label = rat->GetColOfUsage(GFU_Name);
    ASSERT_EQ(label, 2);
    std::vector<std::string> kinds;
    for (int row = 0; row < rat->GetRowCount(); ++row) kinds.push_back(rat->GetValueAsString(row, label));
    // Four patches (four neighbours), numbered row by row.
    EXPECT_EQ(kinds, (std::vector<std::string>{"oak", "pine", "pine", "oak"}));
    GDALClose(ds);
}

namespace {

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

// The picture written on a full disk, with the free space at the points of
// its size (none, half, one block short, room to spare): the old picture and
// world file byte-identical, no temporary, and the picture recorded as a
// failed write where it cannot fit; the new ones whole, byte for byte as
// written, where there is room. (The PNG driver
// did not report its failed last write: at one level a picture cut short
// replaced the old one.)
TEST(MapView, APictureOnAFullDiskIsWholeOrTheOldOne) {
    namespace kt = korvane::test;
    SampleMap s;
    const h::Picture pic = h::drawMap(*s.map(), h::ViewRequest{});  // 1200 pixels wide
    h::writePng(pic, s.out.file("roomy.png"));
    const std::string wantPng = slurp(s.out.file("roomy.png")), wantWorld = slurp(s.out.file("roomy.wld"));
    ASSERT_GT(wantPng.size(), 8192u);
    h::ViewRequest small;
    small.width = 40;
    const h::Picture old = h::drawMap(*s.map(), small);

    const std::filesystem::path disk = std::filesystem::path(s.out.path()) / "disk";
    const std::string png = (disk / "map.png").string();
    constexpr int kRefused = 0, kWritten = 10;
    const std::vector<uint64_t> points = kt::fullDiskPoints(wantPng.size());
    for (uint64_t free : points) {
        SCOPED_TRACE(free);
        kt::ChildOutcome o = kt::runOnFullDisk(disk, 512 * 1024, [&](std::string& why) {
            h::writePng(old, png);
            kt::fillDisk(disk, free);
            kt::FolderSnapshot before(disk);
            h::clearFailedWrites();
            try {
                h::writePng(pic, png);
            } catch (const h::Failure& f) {
                if (!before.sameAsNow()) why = "the old picture changed: " + before.differences();
                else if (!kt::temporariesIn(disk).empty()) why = "a temporary was left";
                else if (h::failedWrites().empty()) why = "no failed write recorded: " + f.description();
                else return kRefused;
                return 1;
            }
            const std::string got = slurp(png);
            if (got != wantPng) why = "the picture is not whole (" + std::to_string(got.size()) + " bytes)";
            else if (slurp(h::worldFileOf(png)) != wantWorld) why = "the world file is not whole";
            else if (!kt::temporariesIn(disk).empty()) why = "a temporary was left";
            else return kWritten;
            return 1;
        });
        if (o.skipped) GTEST_SKIP() << o.message;
        ASSERT_TRUE(o.exited && (o.code == kRefused || o.code == kWritten)) << kt::describe(o);
        EXPECT_EQ(o.code, free == points.back() ? kWritten : kRefused);
    }
}

// The world file beside the picture places it where it was drawn (GDAL reads
// it with the picture), and it is replaced with the picture, never alone: a
// picture that cannot be put in place leaves the old picture and world file,
// or neither where there were none.
TEST(MapView, TheWorldFilePlacesThePictureAndGoesWithIt) {
    SampleMap s;
    h::ViewRequest req;
    req.width = 300;
    req.height = 200;
    req.extent = h::Envelope{601000, 5051000, 603000, 5052000, false};
    const h::Picture pic = h::drawMap(*s.map(), req);
    const std::string png = s.out.file("view.png");
    h::writePng(pic, png);
    EXPECT_EQ(h::worldFileOf(png), s.out.file("view.wld"));
    GDALDataset* ds = static_cast<GDALDataset*>(GDALOpen(png.c_str(), GA_ReadOnly));
    ASSERT_TRUE(ds);
    double gt[6] = {};
    ASSERT_EQ(ds->GetGeoTransform(gt), CE_None);
    GDALClose(ds);
    // 300 x 200 pixels of 2000 / 300 m show 2000 x 1333.3 m around the
    // extent's centre.
    const double pixel = 2000.0 / 300;
    EXPECT_DOUBLE_EQ(gt[0], 601000);
    EXPECT_DOUBLE_EQ(gt[1], pixel);
    EXPECT_EQ(gt[2], 0);
    EXPECT_DOUBLE_EQ(gt[3], 5051500 + pixel * 100);
    EXPECT_EQ(gt[4], 0);
    EXPECT_DOUBLE_EQ(gt[5], -pixel);

    h::Picture other = pic;
    other.extent = h::Envelope{0, 0, 300, 200, false};
    korvane::test::FolderSnapshot before(s.out.path());
    for (const std::string& name : {std::string("view.png"), std::string("fresh.png")}) {
        h::testing::failAt(h::testing::Step::Rename, EIO, name);
        EXPECT_THROW(h::writePng(other, s.out.file(name)), h::Failure) << name;
        h::testing::clearFaults();
        EXPECT_TRUE(before.sameAsNow()) << name << "\n" << before.differences();
        EXPECT_TRUE(korvane::test::temporariesIn(s.out.path()).empty()) << name;
    }
}

// A raster without a renderer that carries a colour table of its own (a
// paletted GeoTIFF) is drawn in the table's colours, NoData transparent:
// not as a grey stretch.
TEST(MapView, APalettedRasterIsDrawnWithItsColourTable) {
    TempFolder dir;
    const std::string tif = dir.file("palette.tif");
    {
        GDALAllRegister();
        GDALDriver* gtiff = GetGDALDriverManager()->GetDriverByName("GTiff");
        ASSERT_TRUE(gtiff);
        GDALDataset* ds = gtiff->Create(tif.c_str(), 4, 1, 1, GDT_Byte, nullptr);
        ASSERT_TRUE(ds);
        double gt[6] = {100, 10, 0, 200, 0, -10};
        ds->SetGeoTransform(gt);
        GDALColorTable table;
        const GDALColorEntry entries[] = {{200, 0, 0, 255}, {0, 150, 0, 255}, {0, 0, 90, 255}, {7, 7, 7, 255}};
        for (int k = 0; k < 4; ++k) table.SetColorEntry(k, &entries[k]);
        ds->GetRasterBand(1)->SetColorTable(&table);
        ds->GetRasterBand(1)->SetNoDataValue(3);
        uint8_t cells[] = {2, 0, 1, 3};
        ASSERT_EQ(ds->GetRasterBand(1)->RasterIO(GF_Write, 0, 0, 4, 1, cells, 4, 1, GDT_Byte, 0, 0, nullptr), CE_None);
        GDALClose(ds);
    }
    h::Map map;
    map.addLayer(h::openRasterLayer(tif));
    h::ViewRequest req;
    req.width = 4;
    req.height = 1;
    const h::Picture pic = h::drawMap(map, req);
    ASSERT_EQ(pic.width, 4);
    const std::vector<std::array<int, 4>> want = {{0, 0, 90, 255}, {200, 0, 0, 255}, {0, 150, 0, 255}, {0, 0, 0, 0}};
    for (int64_t i = 0; i < 4; ++i) {
        const uint8_t* p = pic.pixel(i, 0);
        EXPECT_EQ((std::array<int, 4>{p[0], p[1], p[2], p[3]}), want[static_cast<size_t>(i)]) << "pixel " << i;
    }
}

// A raster without renderer or colour table is drawn in greys over the range
// of its values; a NoData cell is not drawn and stays transparent.
TEST(MapView, TheNoDataCellOfAPlainRasterStaysTransparent) {
    TempFolder dir;
    korvane::test::GridSpec g;
    g.columns = g.rows = 2;
    g.type = GDT_Int32;
    g.cells = {1, 2, 3, -9999};
    g.noData = -9999;
    h::Map map;
    map.addLayer(h::openRasterLayer(korvane::test::writeGrid(dir.file("plain.tif"), g)));
    h::ViewRequest req;
    req.width = 2;
    req.height = 2;
    const h::Picture pic = h::drawMap(map, req);
    ASSERT_EQ(pic.width, 2);
    ASSERT_EQ(pic.height, 2);
    const std::array<int, 4> want[2][2] = {{{0, 0, 0, 255}, {128, 128, 128, 255}}, {{255, 255, 255, 255}, {0, 0, 0, 0}}};
    for (int64_t j = 0; j < 2; ++j)
        for (int64_t i = 0; i < 2; ++i) {
            const uint8_t* p = pic.pixel(i, j);
            EXPECT_EQ((std::array<int, 4>{p[0], p[1], p[2], p[3]}), want[j][i]) << "pixel " << i << "," << j;
        }
}

// A line is drawn where it crosses the picture whatever the zoom: through a
// window of a micrometre as through one of a hundred metres, the rows of
// the picture show the triangle's diagonal (x = y, a third of a pixel off
// the pixels' corners) at its place and nothing else; the rasterizer steps
// from pixel to pixel, so a row at the picture's edge may miss it. (At a
// great zoom the line's far ends lay billions of pixels away: the
// rasterizer spent seconds on them and drew nothing.)
TEST(MapView, ALineIsDrawnWhereItCrossesAnyWindow) {
    TempFolder dir;
    const std::string shp = dir.file("triangle.shp");
    {
        GDALAllRegister();
        GDALDriver* driver = GetGDALDriverManager()->GetDriverByName("ESRI Shapefile");
        ASSERT_TRUE(driver);
        GDALDataset* ds = driver->Create(shp.c_str(), 0, 0, 0, GDT_Unknown, nullptr);
        ASSERT_TRUE(ds);
        OGRLayer* layer = ds->CreateLayer("triangle", nullptr, wkbPolygon, nullptr);
        OGRFieldDefn id("Id", OFTInteger);
        layer->CreateField(&id);
        OGRFeature* f = OGRFeature::CreateFeature(layer->GetLayerDefn());
        OGRLinearRing ring;
        ring.addPoint(0, 0);
        ring.addPoint(1000, 1000);
        ring.addPoint(1000, 0);
        ring.closeRings();
        OGRPolygon triangle;
        triangle.addRing(&ring);
        f->SetGeometry(&triangle);
        f->SetField("Id", 1);
        ASSERT_EQ(layer->CreateFeature(f), OGRERR_NONE);
        OGRFeature::DestroyFeature(f);
        GDALClose(ds);
    }
    h::Map map;
    map.addLayer(h::openFeatureLayer(shp));
    for (double half : {5e-7, 0.5, 50.0}) {
        SCOPED_TRACE(half);
        h::ViewRequest req;
        req.width = 100;
        req.height = 100;
        const double third = 2 * half / 100 / 3;
        req.extent = h::Envelope{500 - half, 500 - half + third, 500 + half, 500 + half + third, false};
        const h::Picture pic = h::drawMap(map, req);
        const double pixel = pic.extent.width() / 100;
        int rows = 0;
        for (int64_t j = 0; j < 100; ++j) {
            const double y = pic.extent.ymax - (j + 0.5) * pixel;
            const double column = (y - pic.extent.xmin) / pixel;  // where x = y
            int drawn = 0;
            for (int64_t i = 0; i < 100; ++i) {
                if (pic.pixel(i, j)[3] == 0) continue;
                ++drawn;
                EXPECT_LE(std::fabs(i + 0.5 - column), 1.5) << "pixel " << i << "," << j;
            }
            rows += drawn > 0;
        }
        EXPECT_GE(rows, 98);
    }
}
