// Band 0's attribute table: built in one pass, kept in the sidecar dBASE
// file and in GDAL's auxiliary file, read back from either.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>

#include <cpl_minixml.h>
#include <fmt/format.h>
#include <gdal_priv.h>
#include <gdal_rat.h>

#include "RasterFixtures.h"
#include "RasterOpsSupport.h"
#include "TestFiles.h"
#include "host/Failure.h"
#include "host/Progress.h"
#include "host/raster/Raster.h"
#include "host/raster/RasterImpl.h"
#include "host/map/RasterLayer.h"
#include "host/raster/RasterWorkspace.h"
#include "host/table/TableImpl.h"

namespace h = korvane::host;
using korvane::test::GridSpec;
using korvane::test::TempFolder;
using korvane::test::writeGrid;

namespace {

struct Entry {
    int64_t value;
    int64_t count;
    bool operator==(const Entry&) const = default;
};

std::vector<Entry> entries(h::Table& t) {
    std::vector<Entry> out;
    h::Cursor c = t.search(nullptr, true);
    while (h::RowPtr r = c.next())
        out.push_back({static_cast<int64_t>(h::toDouble(r->value("Value"))),
                       static_cast<int64_t>(h::toDouble(r->value("Count")))});
    return out;
}

GridSpec classes() {
    GridSpec s;
    s.columns = 4;
    s.rows = 3;
    s.cells = {7, 7, 3, -5, 7, 3, 3, -9999, 100000, 7, -9999, -5};
    s.noData = -9999;
    return s;
}

// Gives the GeoTIFF `tif` the GDAL attribute table `rat`, written by GDAL.
void setGdalTable(const std::string& tif, GDALDefaultRasterAttributeTable& rat) {
    auto* ds = static_cast<GDALDataset*>(GDALOpen(tif.c_str(), GA_Update));
    ASSERT_TRUE(ds);
    ds->GetRasterBand(1)->SetDefaultRAT(&rat);
    GDALClose(ds);
}

const std::vector<Entry> kClasses = {{-5, 2}, {3, 3}, {7, 4}, {100000, 1}};

}  // namespace

TEST(ValueTable, BuiltOnceIntoTheSidecarAndTheGdalTable) {
    TempFolder tmp;
    std::string tif = writeGrid(tmp.file("c.tif"), classes());
    {
        auto r = h::RasterDataset::open(tif);
        EXPECT_FALSE(r->hasAttributeTable());
        EXPECT_EQ(r->tableStatus(), "no value table");
        ASSERT_TRUE(r->buildValueTable());
        h::TablePtr t = r->attributeTable();
        ASSERT_TRUE(t);
        EXPECT_EQ(t->path(), tmp.file("c.tif.vat.dbf"));
        EXPECT_EQ(t->oidFieldName(), "ObjectID");
        EXPECT_EQ(t->fields().field(t->findField("Value")).type, h::FieldInteger);
        EXPECT_EQ(t->fields().field(t->findField("Count")).type, h::FieldInteger);
        EXPECT_EQ(entries(*t), kClasses);
    }
    // Other software sees the same table in the auxiliary file.
    std::vector<std::pair<int, int>> gdal = korvane::test::readGdalRat(tif);
    std::vector<std::pair<int, int>> expected = {{-5, 2}, {3, 3}, {7, 4}, {100000, 1}};
    EXPECT_EQ(gdal, expected);
    // Reopened, the sidecar is read, not rebuilt.
    auto before = std::filesystem::last_write_time(tmp.file("c.tif.vat.dbf"));
    auto r = h::RasterDataset::open(tif);
    ASSERT_TRUE(r->buildValueTable());
    EXPECT_EQ(entries(*r->attributeTable()), kClasses);
    EXPECT_EQ(std::filesystem::last_write_time(tmp.file("c.tif.vat.dbf")), before);
}

TEST(ValueTable, TheSidecarWinsOverTheGdalTable) {
    TempFolder tmp;
    std::string tif = writeGrid(tmp.file("c.tif"), classes());
    {
        auto r = h::RasterDataset::open(tif);
        r->buildValueTable();
        // A class field added through the host's table paths.
        h::TablePtr t = r->attributeTable();
        t->addField({"CLASS", h::FieldString, 12, 0, 0});
        h::Cursor c = t->update(nullptr, false);
        while (h::RowPtr row = c.next()) {
            row->setValue("CLASS", h::Value(std::string("k") + h::toText(row->value("Value"))));
            c.updateRow(*row);
        }
        t->flush();
    }
    // A stale GDAL table with other counts.
    korvane::test::writeGdalRat(tif, {{1, 99, "stale"}});
    auto r = h::RasterDataset::open(tif);
    h::TablePtr t = r->attributeTable();
    ASSERT_TRUE(t);
    EXPECT_EQ(entries(*t), kClasses);
    EXPECT_EQ(t->fields().names(), (std::vector<std::string>{"ObjectID", "Value", "Count", "CLASS"}));
    r->writeGdalAttributeTable();
    auto gdal = korvane::test::readGdalRat(tif);
    EXPECT_EQ(gdal.size(), 4u);
}

TEST(ValueTable, AGdalTableIsReadWhenThereIsNoSidecar) {
    TempFolder tmp;
    for (const char* name : {"c.tif", "c.img"}) {
        GridSpec s = classes();
        if (std::string(name) == "c.img") s.driver = "HFA";
        std::string path = writeGrid(tmp.file(name), s);
        korvane::test::writeGdalRat(path, {{-5, 2, "Pine"}, {3, 3, "Birch"}, {7, 4, "Aspen"}, {100000, 1, "Mixed"}});
        auto r = h::RasterDataset::open(path);
        h::TablePtr t = r->attributeTable();
        ASSERT_TRUE(t) << name;
        EXPECT_EQ(entries(*t), kClasses) << name;
        // IMAGINE files keep a name column as "Class_Names" (a dBASE field of ten characters).
        int32_t f = t->findField(std::string(name) == "c.img" ? "Class_Name" : "ForestType");
        ASSERT_GE(f, 0) << name;
        h::Cursor c = t->search(nullptr, true);
        h::RowPtr first = c.next();
        EXPECT_EQ(h::toText(first->value(f)), "Pine") << name;
        EXPECT_TRUE(std::filesystem::exists(std::string(path) + ".vat.dbf")) << name;
    }
}

// A GDAL table is taken with the cells' counts, whatever counts it carries:
// none (a table of class names, as GDAL's own API writes one), counts that
// lie, or a list that lacks a value of the cells (that value gets a row of
// its own). Its other columns are kept.
TEST(ValueTable, AGdalTableGetsItsCountsFromTheCells) {
    struct Case {
        const char* what;
        bool withCount;
        std::vector<std::pair<int, const char*>> rows;  // value, name
        int lie;                                         // the count written, when withCount
    } cases[] = {
        {"no count column", false, {{-5, "Pine"}, {3, "Birch"}, {7, "Aspen"}, {100000, "Mixed"}}, 0},
        {"counts that lie", true, {{-5, "Pine"}, {3, "Birch"}, {7, "Aspen"}, {100000, "Mixed"}}, 0},
        {"a value not listed", false, {{-5, "Pine"}, {3, "Birch"}, {7, "Aspen"}}, 0},
        {"a value without cells", true, {{-5, "Pine"}, {3, "Birch"}, {7, "Aspen"}, {9, "Gone"}, {100000, "Mixed"}}, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempFolder tmp;
        std::string tif = writeGrid(tmp.file("c.tif"), classes());
        {
            GDALDefaultRasterAttributeTable rat;
            rat.CreateColumn("Value", GFT_Integer, GFU_MinMax);
            rat.CreateColumn("Name", GFT_String, GFU_Name);
            if (c.withCount) rat.CreateColumn("Count", GFT_Integer, GFU_PixelCount);
            for (size_t i = 0; i < c.rows.size(); ++i) {
                rat.SetValue(static_cast<int>(i), 0, c.rows[i].first);
                rat.SetValue(static_cast<int>(i), 1, c.rows[i].second);
                if (c.withCount) rat.SetValue(static_cast<int>(i), 2, c.lie);
            }
            ASSERT_NO_FATAL_FAILURE(setGdalTable(tif, rat));
        }
        auto r = h::RasterDataset::open(tif);
        h::TablePtr t = r->attributeTable();
        ASSERT_TRUE(t);
        std::vector<Entry> want = kClasses;
        if (std::string(c.what) == "a value without cells") want.insert(want.begin() + 3, Entry{9, 0});
        EXPECT_EQ(entries(*t), want);
        std::vector<std::string> names;
        h::Cursor rows = t->search(nullptr, true);
        while (h::RowPtr row = rows.next()) names.push_back(h::toText(row->value("Name")));
        std::vector<std::string> wantNames;
        for (const auto& [v, n] : c.rows) wantNames.push_back(n);
        if (std::string(c.what) == "a value not listed") wantNames.push_back("");
        EXPECT_EQ(names, wantNames);
        EXPECT_TRUE(h::valuesMissingFromTable(*r, *t).empty());
    }
}

// A value listed twice has its cells counted once, on its first row; a
// table of ranges (a Min column) keeps the counts it states, since its rows
// are no single values the cells could be counted by.
TEST(ValueTable, RepeatedValuesAndRangesAreNotCountedAgain) {
    struct Case {
        const char* what;
        GDALRATFieldUsage usage;
        std::vector<std::pair<int, int>> rows;  // value, count written
        std::vector<Entry> want;
    } cases[] = {
        {"a value listed twice", GFU_MinMax, {{-5, 0}, {3, 0}, {3, 0}, {7, 0}, {100000, 0}},
         {{-5, 2}, {3, 3}, {3, 0}, {7, 4}, {100000, 1}}},
        {"ranges of values", GFU_Min, {{-10, 2}, {0, 7}, {50000, 1}}, {{-10, 2}, {0, 7}, {50000, 1}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempFolder tmp;
        std::string tif = writeGrid(tmp.file("c.tif"), classes());
        {
            GDALDefaultRasterAttributeTable rat;
            rat.CreateColumn("Low", GFT_Integer, c.usage);
            rat.CreateColumn("Count", GFT_Integer, GFU_PixelCount);
            for (size_t i = 0; i < c.rows.size(); ++i) {
                rat.SetValue(static_cast<int>(i), 0, c.rows[i].first);
                rat.SetValue(static_cast<int>(i), 1, c.rows[i].second);
            }
            ASSERT_NO_FATAL_FAILURE(setGdalTable(tif, rat));
        }
        h::TablePtr t = h::RasterDataset::open(tif)->attributeTable();
        ASSERT_TRUE(t);
        EXPECT_EQ(entries(*t), c.want);
    }
}

// An IMAGINE file whose table is too large for its driver to copy (over a
// million cells of table) is read as it stands, with its own counts.
TEST(ValueTable, ATableTheDriverDoesNotCopyIsReadAsItStands) {
    TempFolder tmp;
    const std::string img = tmp.file("big.img");
    {
        GDALAllRegister();
        GDALDriver* hfa = GetGDALDriverManager()->GetDriverByName("HFA");
        ASSERT_TRUE(hfa);
        std::unique_ptr<GDALDataset> ds(hfa->Create(img.c_str(), 10, 10, 1, GDT_Int32, nullptr));
        ASSERT_TRUE(ds);
        std::vector<int32_t> cells(100, 7);
        ASSERT_EQ(ds->GetRasterBand(1)->RasterIO(GF_Write, 0, 0, 10, 10, cells.data(), 10, 10, GDT_Int32, 0, 0),
                  CE_None);
        GDALDefaultRasterAttributeTable rat;
        rat.CreateColumn("Value", GFT_Integer, GFU_MinMax);
        rat.CreateColumn("Count", GFT_Integer, GFU_PixelCount);
        for (int c = 0; c < 4; ++c) rat.CreateColumn(fmt::format("X{}", c).c_str(), GFT_Integer, GFU_Generic);
        const int rows = 200000;
        rat.SetRowCount(rows);
        for (int r = 0; r < rows; ++r) {
            rat.SetValue(r, 0, r);
            rat.SetValue(r, 1, r == 7 ? 100 : 0);
        }
        ASSERT_EQ(ds->GetRasterBand(1)->SetDefaultRAT(&rat), CE_None);
    }
    auto r = h::RasterDataset::open(img);
    h::TablePtr t = r->attributeTable();
    ASSERT_TRUE(t);
    EXPECT_EQ(t->rowCount(), 200000);
}

// What the cells hold against a table: the values it does not list, and
// whether any cell has a value at all, read from the cells.
TEST(ValueTable, TheCellsSayWhatTheGridHolds) {
    TempFolder tmp;
    auto r = h::RasterDataset::open(writeGrid(tmp.file("c.tif"), classes()));
    korvane::test::writeValueTable(*r, {{"Value", h::FieldInteger, 0, 9, 0}, {"Count", h::FieldInteger, 0, 9, 0}},
                                   {{3, 0}, {8, 0}});
    EXPECT_EQ(h::valuesMissingFromTable(*r, *r->attributeTable()), (std::vector<int64_t>{-5, 7, 100000}));
    EXPECT_TRUE(h::hasCellWithValue(*r));
    GridSpec none = classes();
    none.cells.assign(none.cells.size(), -9999);
    EXPECT_FALSE(h::hasCellWithValue(*h::RasterDataset::open(writeGrid(tmp.file("none.tif"), none))));
    // NaN cells of a float grid are no value either.
    GridSpec nan = classes();
    nan.type = GDT_Float32;
    nan.noData.reset();
    nan.cells.assign(nan.cells.size(), std::nan(""));
    EXPECT_FALSE(h::hasCellWithValue(*h::RasterDataset::open(writeGrid(tmp.file("nan.tif"), nan))));
    nan.cells.back() = 2.5;
    EXPECT_TRUE(h::hasCellWithValue(*h::RasterDataset::open(writeGrid(tmp.file("nan2.tif"), nan))));
}

TEST(ValueTable, AReadOnlyFolderKeepsTheTableOutOfIt) {
    TempFolder tmp;
    std::filesystem::create_directory(tmp.file("ro"));
    std::string tif = writeGrid(tmp.file("ro/c.tif"), classes());
    korvane::test::setReadOnly(tmp.file("ro"), true);
    {
        auto r = h::RasterDataset::open(tif);
        ASSERT_TRUE(r->buildValueTable());
        EXPECT_EQ(entries(*r->attributeTable()), kClasses);
        EXPECT_EQ(r->attributeTable()->path().rfind(h::scratchFolder(), 0), 0u);
    }
    std::vector<std::string> names;
    for (auto& e : std::filesystem::directory_iterator(tmp.file("ro"))) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"c.tif"});
    // Reopened in the same process, the table built before is found again.
    auto r = h::RasterDataset::open(tif);
    EXPECT_TRUE(r->hasAttributeTable());
    korvane::test::setReadOnly(tmp.file("ro"), false);
}

TEST(ValueTable, NoTableForFloatsSeveralBandsOrTooManyValues) {
    TempFolder tmp;
    GridSpec f;
    f.type = GDT_Float32;
    f.cells = {1.5, 2, 3, 4, 5, 6};
    auto fr = h::RasterDataset::open(writeGrid(tmp.file("f.tif"), f));
    EXPECT_FALSE(fr->isIntegerGrid());
    EXPECT_FALSE(fr->buildValueTable());
    EXPECT_FALSE(fr->hasAttributeTable());
    EXPECT_NE(fr->tableStatus().find("floating-point"), std::string::npos);

    GridSpec two;
    two.bands = 2;
    auto tr = h::RasterDataset::open(writeGrid(tmp.file("two.tif"), two));
    EXPECT_FALSE(tr->buildValueTable());
    EXPECT_NE(tr->tableStatus().find("several bands"), std::string::npos);

    GridSpec many;
    many.columns = 300;
    many.rows = 220;  // 66,000 distinct values
    for (int i = 0; i < many.columns * many.rows; ++i) many.cells.push_back(i);
    auto mr = h::RasterDataset::open(writeGrid(tmp.file("many.tif"), many));
    EXPECT_FALSE(mr->buildValueTable());
    EXPECT_NE(mr->tableStatus().find("65536"), std::string::npos) << mr->tableStatus();
    EXPECT_FALSE(std::filesystem::exists(tmp.file("many.tif.vat.dbf")));
    EXPECT_EQ(h::countValues(*mr, 70000).size(), 66000u);
}

// Band 1's attribute table in an auxiliary file's text, as GDAL reads it:
// each column's name, type and usage, then each row's values as text.
std::vector<std::string> gdalTableIn(const std::string& text) {
    CPLXMLNode* root = CPLParseXMLString(text.c_str());
    EXPECT_TRUE(root) << text.substr(0, 400);
    if (!root) return {};
    std::vector<std::string> out;
    CPLXMLNode* node = CPLGetXMLNode(root, "=PAMDataset.PAMRasterBand.GDALRasterAttributeTable");
    GDALDefaultRasterAttributeTable rat;
    if (node && rat.XMLInit(node, "") == CE_None) {
        for (int c = 0; c < rat.GetColumnCount(); ++c)
            out.push_back(fmt::format("{} {} {}", rat.GetNameOfCol(c), static_cast<int>(rat.GetTypeOfCol(c)),
                                      static_cast<int>(rat.GetUsageOfCol(c))));
        for (int r = 0; r < rat.GetRowCount(); ++r)
            for (int c = 0; c < rat.GetColumnCount(); ++c) out.push_back(rat.GetValueAsString(r, c));
    }
    CPLDestroyXMLNode(root);
    return out;
}

std::string textOf(const std::string& path) {
    std::vector<uint8_t> bytes = korvane::test::readBytes(path);
    return std::string(bytes.begin(), bytes.end());
}

// Value and Count, a text field and a number with decimals.
std::vector<h::FieldDef> kindAndAreaFields() {
    return {{"Value", h::FieldInteger, 0, 11, 0},
            {"Count", h::FieldInteger, 0, 11, 0},
            {"Kind", h::FieldString, 16, 0, 0},
            {"Area", h::FieldDouble, 0, 20, 5}};
}

// A value table held in memory is written with the bytes the driver writes
// for the same rows, and its GDAL copy is the table GDAL gives read back
// from that file: numbers with the column's decimals, text escaped. A table
// with a renderer's colours gives GDAL the value, its count, the class field
// the colours go by and the colours.
TEST(ValueTable, RowsHeldInMemoryAreWrittenAsTheDriverAndGdalWriteThem) {
    TempFolder tmp;
    h::RasterTableRows t;
    t.fields = kindAndAreaFields();
    t.rows = {{h::Value(1), h::Value(12), h::Value(std::string("a & <b> \"c\" 'd'")), h::Value(0.1 + 0.2)},
              {h::Value(2), h::Value(3), h::Value(std::string()), h::Value(12345678.123456789)},
              {h::Value(-7), h::Value(1), h::Value(), h::Value()},
              {h::Value(100000), h::Value(2), h::Value(std::string("\xc3\xa9t\xc3\xa9")), h::Value(1e-7)}};
    const std::string mine = tmp.file("mine.dbf"), driver = tmp.file("driver.dbf");
    h::data::writeDbfRows(mine, t);
    {
        h::TablePtr d = h::data::createDbf(driver, t.fields);
        h::InsertCursor ins = d->insert(true);
        h::RowPtr buf = ins.createRowBuffer();
        for (const auto& row : t.rows) {
            for (size_t k = 0; k < row.size(); ++k) buf->setValue(t.fields[k].name, row[k]);
            ins.insertRow(*buf);
        }
        ins.flush();
        d->flush();
        d->close();
        h::data::forgetDataset(driver);
    }
    EXPECT_EQ(korvane::test::readBytes(mine), korvane::test::readBytes(driver));

    const std::string aux = tmp.file("mine.aux.xml");
    h::data::writeGdalTableXml(aux, t);
    h::TablePtr back = h::Table::open(mine);
    const std::vector<std::string> read = gdalTableIn(textOf(aux));
    EXPECT_EQ(read.size(), 4u + 4u * 4u);
    EXPECT_EQ(read, gdalTableIn(h::data::gdalTableXml(*back, "")));
    const std::string fromTable = tmp.file("table.aux.xml");
    h::data::writeGdalTableXml(fromTable, *back);
    EXPECT_EQ(textOf(fromTable), textOf(aux));

    h::RasterTableRows coloured = t;
    for (const char* channel : {"Red", "Green", "Blue"}) coloured.fields.push_back({channel, h::FieldSmallInteger, 0, 3, 0});
    for (size_t r = 0; r < coloured.rows.size(); ++r)
        for (int k = 0; k < 3; ++k) coloured.rows[r].push_back(h::Value(static_cast<int32_t>(r * 60 + k)));
    const std::string colouredAux = tmp.file("coloured.aux.xml");
    h::data::writeGdalTableXml(colouredAux, coloured);
    EXPECT_EQ(gdalTableIn(textOf(colouredAux)),
              (std::vector<std::string>{"Value 0 5", "Count 0 1", "Red 0 6", "Green 0 7", "Blue 0 8",
                                        "1", "12", "0", "1", "2",            "2", "3", "60", "61", "62",
                                        "-7", "1", "120", "121", "122",      "100000", "2", "180", "181", "182"}));
    const std::string compact = textOf(colouredAux);   // a line a row
    EXPECT_EQ(std::count(compact.begin(), compact.end(), '\n'), 3 + 5 + 4 + 3) << compact;
    // With the class field the colours go by: it comes between Count and
    // the colours, a Name column as it is text.
    coloured.classField = "Kind";
    const std::string labelledAux = tmp.file("labelled.aux.xml");
    h::data::writeGdalTableXml(labelledAux, coloured);
    const std::vector<std::string> labelled = gdalTableIn(textOf(labelledAux));
    EXPECT_EQ(std::vector<std::string>(labelled.begin(), labelled.begin() + 12),
              (std::vector<std::string>{"Value 0 5", "Count 0 1", "Kind 2 2", "Red 0 6", "Green 0 7", "Blue 0 8", "1",
                                        "12", "a & <b> \"c\" 'd'", "0", "1", "2"}));
}

// A table whose rows are made as they are written (a patch theme's) gives
// the files the same rows held in memory give, renderer colours included;
// saved with a raster, its writing fills the save's one bar to the end
// after the cells, in steps (the .dbf a few megabytes at a time, the GDAL
// copy a megabyte at a time).
TEST(ValueTable, RowsMadeAsTheyAreWrittenGiveTheFilesOfRowsHeld) {
    TempFolder tmp;
    h::RasterTableRows held;
    held.fields = kindAndAreaFields();
    const std::string kinds[] = {"oak", "pine", ""};
    for (int32_t r = 0; r < 100000; ++r)
        held.rows.push_back({h::Value(r + 1), h::Value(r % 7 + 1), r % 3 == 2 ? h::Value() : h::Value(kinds[r % 3]),
                             h::Value(r * 900.0 + 0.125)});
    h::RasterTableRows made;
    made.fields = held.fields;
    made.madeRows = held.rows.size();
    made.makeRow = [&](size_t r, std::vector<h::Value>& row) { row = held.rows[r]; };
    h::UniqueValueRenderer renderer;
    renderer.field = "Kind";
    renderer.classes = {{h::Value(std::string("oak")), "oak", {10, 20, 30}}, {h::Value(std::string("pine")), "pine", {40, 50, 60}}};
    h::addRendererColours(held, renderer);
    h::addRendererColours(made, renderer);
    ASSERT_EQ(made.fields.size(), 7u);
    EXPECT_TRUE(made.rows.empty());

    h::data::writeDbfRows(tmp.file("held.dbf"), held);
    h::data::writeDbfRows(tmp.file("made.dbf"), made);
    EXPECT_EQ(korvane::test::readBytes(tmp.file("made.dbf")), korvane::test::readBytes(tmp.file("held.dbf")));
    h::data::writeGdalTableXml(tmp.file("held.aux.xml"), held);
    h::data::writeGdalTableXml(tmp.file("made.aux.xml"), made);
    EXPECT_EQ(textOf(tmp.file("made.aux.xml")), textOf(tmp.file("held.aux.xml")));

    GridSpec g;
    g.columns = g.rows = 4;
    g.cells.assign(16, 1);
    auto source = h::RasterDataset::open(writeGrid(tmp.file("cells.tif"), g));
    std::vector<double> shares;
    {
        h::ProgressScope scope([&](double share) { shares.push_back(share); });
        h::RasterWorkspace::open(tmp.path()).saveReplacing(*source, "saved.tif", h::RasterFormat::Tiff, &made);
    }
    EXPECT_TRUE(std::is_sorted(shares.begin(), shares.end()));
    EXPECT_GE(std::count_if(shares.begin(), shares.end(), [](double s) { return s > 0.01 && s < 0.99; }), 4);
    ASSERT_FALSE(shares.empty());
    EXPECT_EQ(shares.back(), 1.0);
    EXPECT_EQ(korvane::test::readBytes(tmp.file("saved.tif.vat.dbf")), korvane::test::readBytes(tmp.file("held.dbf")));
}

// Whether an auxiliary file holds band 1's attribute table and nothing
// else is told from its text without parsing the table, whatever its size.
TEST(ValueTable, TheAuxiliaryFileIsToldToHoldOnlyTheTableOrMore) {
    using C = h::data::AuxContents;
    const std::string table = "<GDALRasterAttributeTable tableType=\"thematic\">\n"
                              "      <FieldDefn index=\"0\"><Name>Value</Name><Type>0</Type><Usage>5</Usage></FieldDefn>\n"
                              "      <Row index=\"0\"><F>1</F></Row>\n"
                              "    </GDALRasterAttributeTable>";
    auto pam = [&](const std::string& dataset, const std::string& band) {
        return "<PAMDataset>\n" + dataset + "  <PAMRasterBand band=\"1\">\n    " + band + "\n  </PAMRasterBand>\n</PAMDataset>\n";
    };
    // A table of more than one chunk of reading, its closing tag across chunks.
    std::string big = "<GDALRasterAttributeTable>";
    while (big.size() < (size_t{1} << 20) - 10) big += "<Row><F>12345</F></Row>\n";
    big += "</GDALRasterAttributeTable>";
    struct Case {
        const char* what;
        std::string text;  // the file's; "-" for none
        C expected;
    } cases[] = {
        {"no file", "-", C::None},
        {"the table alone", pam("", table), C::OnlyTable},
        {"a declaration and the table", "<?xml version=\"1.0\"?>\n" + pam("", table), C::OnlyTable},
        {"a table of many chunks", pam("", big), C::OnlyTable},
        {"the cells' placement", pam("  <GeoTransform>0, 1, 0, 0, 0, -1</GeoTransform>\n", table), C::More},
        {"a coordinate system", pam("  <SRS>EPSG:26917</SRS>\n", table), C::More},
        {"NoData", pam("", "<NoDataValue>7</NoDataValue>" + table), C::More},
        {"statistics", pam("", table + "<Metadata><MDI key=\"STATISTICS_MEAN\">3</MDI></Metadata>"), C::More},
        {"a colour table", pam("", table + "<ColorTable><Entry c1=\"1\" c2=\"2\" c3=\"3\" c4=\"255\"/></ColorTable>"),
         C::More},
        {"another band's table", "<PAMDataset><PAMRasterBand band=\"2\">" + table + "</PAMRasterBand></PAMDataset>",
         C::More},
        {"two tables", pam("", table + table), C::More},
        {"text beside the table", pam("", "stray " + table), C::More},
        {"a comment", pam("<!-- <GDALRasterAttributeTable> -->", table), C::More},
        {"a comment in the table", pam("", "<GDALRasterAttributeTable><!-- x --></GDALRasterAttributeTable>"), C::More},
        {"no table", pam("  <GeoTransform>0, 1, 0, 0, 0, -1</GeoTransform>\n", ""), C::More},
        {"a table cut short", "<PAMDataset><PAMRasterBand band=\"1\"><GDALRasterAttributeTable><Row>", C::More},
        {"not a GDAL file", "<Other><PAMRasterBand band=\"1\">" + table + "</PAMRasterBand></Other>", C::More},
        {"broken text after the table", pam("", table) + "<", C::More},
    };
    TempFolder tmp;
    int n = 0;
    for (const Case& c : cases) {
        const std::string aux = tmp.file("c" + std::to_string(++n) + ".tif.aux.xml");
        if (c.text != "-") korvane::test::writeText(aux, c.text);
        EXPECT_EQ(h::data::auxContents(aux), c.expected) << c.what;
    }
}

// A raster whose auxiliary file holds only its value table's GDAL copy is
// opened without GDAL parsing that copy (the sidecar is the table); one
// whose auxiliary file carries more is opened with it, and what it carries
// (placement, coordinate system, NoData, statistics, a colour table) is
// seen.
TEST(ValueTable, OpeningSkipsTheGdalTableButNothingElseTheAuxiliaryFileCarries) {
    const std::string placement =
        "  <SRS dataAxisToSRSAxisMapping=\"1,2\">EPSG:26917</SRS>\n"
        "  <GeoTransform>  5.0e+05,  3.0e+01,  0.0e+00,  4.0e+06,  0.0e+00, -3.0e+01</GeoTransform>\n";
    const std::string colours =
        "<ColorTable><Entry c1=\"0\" c2=\"0\" c3=\"0\" c4=\"0\"/><Entry c1=\"9\" c2=\"8\" c3=\"7\" c4=\"255\"/></ColorTable>\n";
    struct Case {
        const char* what;
        std::string dataset, band;  // put into the auxiliary file beside the table
    } cases[] = {
        {"the table alone", "", ""},
        {"the placement", placement, ""},
        {"NoData", "", "<NoDataValue>3</NoDataValue>\n"},
        {"statistics", "", "<Metadata><MDI key=\"STATISTICS_MEAN\">4.5</MDI></Metadata>\n"},
        {"a colour table", "", colours},
    };
    for (const Case& c : cases) {
        TempFolder tmp;
        GridSpec g = classes();
        g.type = GDT_Byte;
        g.cells = {7, 7, 3, 5, 7, 3, 3, 9, 1, 7, 9, 5};
        g.noData.reset();
        g.georeferenced = false;
        const std::string tif = writeGrid(tmp.file("c.tif"), g), aux = tif + ".aux.xml";
        ASSERT_TRUE(h::RasterDataset::open(tif)->buildValueTable()) << c.what;
        h::data::forgetRaster(tif);
        std::vector<uint8_t> bytes = korvane::test::readBytes(aux);
        std::string text(bytes.begin(), bytes.end());
        ASSERT_EQ(h::data::auxContents(aux), h::data::AuxContents::OnlyTable) << c.what;
        text.insert(text.find("<PAMRasterBand"), c.dataset);
        text.insert(text.find("<GDALRasterAttributeTable"), c.band);
        korvane::test::writeText(aux, text);

        auto r = h::RasterDataset::open(tif);
        GDALDataset& ds = h::RasterAccess::impl(*r).handle();
        GDALRasterBand& band = *ds.GetRasterBand(1);
        const bool alone = c.dataset.empty() && c.band.empty();
        EXPECT_EQ(band.GetDefaultRAT() == nullptr, alone) << c.what;
        const bool placed = !c.dataset.empty();
        EXPECT_EQ(r->extent().xmin, placed ? 500000 : 0) << c.what;
        EXPECT_EQ(r->extent().ymax, placed ? 4000000 : 3) << c.what;
        EXPECT_EQ(r->cellSizeX(), placed ? 30 : 1) << c.what;
        EXPECT_EQ(r->spatialReference().has_value(), placed) << c.what;
        EXPECT_EQ(r->noData().has_value(), c.band.find("NoData") != std::string::npos) << c.what;
        if (r->noData()) {
            EXPECT_EQ(*r->noData(), 3) << c.what;
        }
        const char* mean = band.GetMetadataItem("STATISTICS_MEAN");
        EXPECT_EQ(mean ? std::string(mean) : "", c.band.find("STATISTICS") != std::string::npos ? "4.5" : "") << c.what;
        const GDALColorTable* ct = band.GetColorTable();
        EXPECT_EQ(ct != nullptr, c.band.find("ColorTable") != std::string::npos) << c.what;
        if (ct) {
            EXPECT_EQ(ct->GetColorEntry(1)->c1, 9) << c.what;
        }
        // The table is the sidecar's either way.
        EXPECT_EQ(entries(*r->attributeTable()), (std::vector<Entry>{{1, 1}, {3, 3}, {5, 2}, {7, 4}, {9, 2}})) << c.what;
        h::data::forgetRaster(tif);
    }
}

// A dataset opened right after it was written skips its own auxiliary file
// only until the handle is closed: a colour table written into that file
// afterwards is seen when it is opened again.
TEST(ValueTable, AColourTableWrittenAfterTheTableIsSeenOnTheNextOpening) {
    TempFolder tmp;
    GridSpec g = classes();
    g.type = GDT_Byte;
    g.cells = {1, 1, 2, 2, 1, 2, 2, 2, 1, 1, 2, 1};
    g.noData.reset();
    const std::string tif = writeGrid(tmp.file("c.tif"), g);
    ASSERT_TRUE(h::RasterDataset::open(tif)->buildValueTable());
    h::data::forgetRaster(tif);
    h::RasterDatasetPtr r = h::RasterAccess::open(tif, true);
    ASSERT_EQ(r->attributeTable()->rowCount(), 2);
    h::UniqueValueRenderer renderer;
    renderer.field = "Value";
    renderer.classes = {{h::Value(1), "1", h::Rgb{10, 20, 30}}, {h::Value(2), "2", h::Rgb{40, 50, 60}}};
    h::writeRendererColours(*r, renderer);
    const GDALColorTable* ct = h::RasterAccess::impl(*r).band0().GetColorTable();
    ASSERT_TRUE(ct);
    ASSERT_GE(ct->GetColorEntryCount(), 3);
    EXPECT_EQ(ct->GetColorEntry(2)->c1, 40);
}

// The raster sources' new files (headers, auxiliary files) are made under
// marked or fixed names beside the user's files: a link planted under such a
// name is refused, never written through.
TEST(ValueTable, ANewFileIsNeverWrittenThroughALink) {
    TempFolder dir;
    korvane::test::writeText(dir.file("user.txt"), "the user's");
    std::filesystem::create_symlink(dir.file("user.txt"), dir.file("x.hdr"));
    std::filesystem::create_symlink(dir.file("made.txt"), dir.file("y.hdr"));
    EXPECT_THROW(h::data::writeNewFile(dir.file("x.hdr"), "header"), h::Failure);
    EXPECT_THROW(h::data::writeNewFile(dir.file("y.hdr"), "header"), h::Failure);
    const auto bytes = korvane::test::readBytes(dir.file("user.txt"));
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "the user's");
    EXPECT_FALSE(std::filesystem::exists(dir.file("made.txt")));
    h::data::writeNewFile(dir.file("z.hdr"), "header");
    const auto made = korvane::test::readBytes(dir.file("z.hdr"));
    EXPECT_EQ(std::string(made.begin(), made.end()), "header");
}
