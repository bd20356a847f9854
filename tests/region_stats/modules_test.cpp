// The region statistics' own rules: the metric lists of the dialog, the
// status text, the class proportion bins, the where clauses, the rows of one
// region's output and the cross-tabulations of appended runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "TestFiles.h"
#include "host/table/Table.h"
#include "host/table/Workspace.h"
#include "raster/Forms/frmGridRegionStats.h"
#include "raster/Modules/modFragStats.h"
#include "raster/Modules/modRegionStats.h"

namespace {

namespace h = korvane::host;

// The flags are checked by their combined effect: all off gives the class list, the first flag
// alone swaps in the longer list that adds the landscape codes (SDI, SEI, MSIDI and others), the
// second and fifth together put CWED and IJI in front, and all five put CWED, MPI, MNN and IJI in
// front of the longer list.
TEST(RegionStatsRules, StatsToRunStrings) {
    const std::string classList =
        "CA, TLA, NumP, MPS, PSCoV, PSSD, TE, ED, MSI, AWMSI, MPFD, AWMPFD, TCA, CAD, MCA, CASD, CACoV, TCAI, CACV1, "
        "CASD1, %LAND, C%LAND, DLFD, LPI, LSI, MCAI, MCA1, NCA";
    const std::string bothList =
        "CA, TLA, NumP, MPS, PSCoV, PSSD, TE, ED, MSI, AWMSI, MPFD, AWMPFD, SDI, SEI, TCA, CAD, MCA, CASD, CACoV, "
        "TCAI, CACV1, CASD1, %LAND, C%LAND, DLFD, LPI, LSI, MCAI, MCA1, NCA, MSIDI, PR, PRD, SHEI, SIEI, MSIEI";
    EXPECT_EQ(kv::RegionStatsToRun(false, false, false, false, false), classList);
    EXPECT_EQ(kv::RegionStatsToRun(true, false, false, false, false), bothList);
    EXPECT_EQ(kv::RegionStatsToRun(false, true, false, false, true), "CWED, IJI, " + classList);
    EXPECT_EQ(kv::RegionStatsToRun(true, true, true, true, true), "CWED, MPI, MNN, IJI, " + bothList);
    // The run's reading of it: blanks go, each code once.
    std::vector<std::string> codes = kv::RegionRequestedCodes(" CWED,IJI , CA,CA,, %LAND");
    EXPECT_EQ(codes, (std::vector<std::string>{"CWED", "IJI", "CA", "%LAND"}));
}

// Ties go to the even neighbour: 1/8 is 12.5% and shows 12, 3/8 is 37.5% and shows 38, 5/8 is
// 62.5% and shows 62. Other values round to the nearest whole number: 1/3 shows 33 and 2/3 shows
// 67.
TEST(RegionStatsRules, StatusTextRoundsHalvesToEven) {
    struct Case {
        int64_t i, n;
        const char* percent;
    } cases[] = {{0, 4, "0"}, {1, 4, "25"}, {1, 8, "12"}, {3, 8, "38"}, {5, 8, "62"}, {1, 3, "33"}, {2, 3, "67"}};
    // The field and its value appear as given, with three spaces before the parenthesis that holds
    // the percent of i out of n.
    for (const Case& c : cases)
        EXPECT_EQ(kv::RegionStatusText("REGION", "North", c.i, c.n),
                  std::string("Processing REGION = North   (") + c.percent + "% complete)")
            << c.i << "/" << c.n;
}

// The bins are labelled 5, 15, …, 95, and each takes values above its lower tenth up to and
// including its upper one: 0.1 goes in 5, 0.1000001 in 15, 0.45 in 45 and 0.9 in 85. Zero and
// negative values go to 0, and so does anything above 1.0. The last case uses a computed 10.0/100
// to check that the edge still falls in bin 5.
TEST(RegionStatsRules, ClassHistBinEdges) {
    struct Case {
        double p;
        int32_t bin;
    } cases[] = {{0, 0},      {-0.01, 0}, {1e-9, 5},  {0.1, 5},   {0.1000001, 15}, {0.2, 15},
                 {0.45, 45},  {0.9, 85},  {0.95, 95}, {1.0, 95},  {1.0000001, 0},  {10.0 / 100, 5}};
    for (const Case& c : cases) EXPECT_EQ(kv::ClassHistBin(c.p), c.bin) << c.p;
}

// The flag says the value is text: text is put in single quotes with each inner quote doubled, so
// O'Brien's becomes 'O''Brien''s'. A null value gives IS NULL whatever the flag says.
TEST(RegionStatsRules, WhereClausesDoubleQuotesAndTestNulls) {
    EXPECT_EQ(kv::RegionWhereClause("REGIONID", false, h::Value(int32_t{7})), "REGIONID = 7");
    EXPECT_EQ(kv::RegionWhereClause("SHARE", false, h::Value(2.5)), "SHARE = 2.5");
    EXPECT_EQ(kv::RegionWhereClause("REGION", true, h::Value(std::string("North"))), "REGION = 'North'");
    EXPECT_EQ(kv::RegionWhereClause("REGION", true, h::Value(std::string("O'Brien's"))), "REGION = 'O''Brien''s'");
    EXPECT_EQ(kv::RegionWhereClause("REGION", true, h::Value()), "REGION IS NULL");
    EXPECT_EQ(kv::RegionWhereClause("REGIONID", false, h::Value()), "REGIONID IS NULL");
}

// Wraps fragstat output text as a landscape or class file. A parse problem marks the current test
// as failed but does not stop it, and the file is still returned.
kv::GridStatsFile parsed(bool landscape, const char* text) {
    kv::GridStatsFile f;
    f.landscape = landscape;
    f.output = kv::ParseFragStatsOutput(text);
    EXPECT_TRUE(f.output.ok()) << f.output.problem;
    return f;
}

// The landscape file gives one "All" row with no class proportion. Each class line gives a row
// whose Class is its TYPE token, whose classProp is %LAND / 100 and whose classHist is that
// proportion's bin. Every row is stamped with the run number passed in (4). An empty return means
// success.
TEST(RegionStatsRules, RowsOfOneRegionNameFieldsByCodeAndKeepBlanks) {
    kv::RegionStatsRows rows;
    std::vector<kv::GridStatsFile> files = {
        parsed(true, "LID TA NP SHEI\nx 12.5 3 0.5\n"),
        parsed(false, "LID TYPE CA NP %LAND\nx 10 5 2 10\nx 20 7.5 1 .\nx 30 0 1 100\n"),
    };
    // NOSUCH has no column in either file, so it gets no field. TLA is read from TA, NumP from NP
    // and SEI from SHEI, which is why values[0] is 12.5 and values[2] is 0.5.
    const std::vector<std::string> codes = {"TLA", "NumP", "SEI", "CA", "%LAND", "NOSUCH"};
    ASSERT_EQ(kv::AddRegionRows(rows, files, codes, 4, h::Value(std::string("North"))), "");
    EXPECT_EQ(rows.codes, (std::vector<std::string>{"TLA", "NumP", "SEI", "CA", "%LAND"}));
    ASSERT_EQ(rows.rows.size(), 4u);
    EXPECT_EQ(rows.rows[0].Class, "All");
    EXPECT_FALSE(rows.rows[0].classProp);
    EXPECT_EQ(rows.rows[0].values[0], 12.5);
    EXPECT_EQ(rows.rows[0].values[2], 0.5);
    EXPECT_EQ(rows.rows[1].Class, "10");
    // %LAND 10 gives the proportion 0.1, and 0.1 falls in bin 5.
    EXPECT_EQ(rows.rows[1].classProp, 0.1);
    EXPECT_EQ(rows.rows[1].classHist, 5);
    // "." is a blank: no proportion or bin is made up for it.
    EXPECT_FALSE(rows.rows[2].values[4]);
    EXPECT_FALSE(rows.rows[2].classProp);
    EXPECT_FALSE(rows.rows[2].classHist);
    // %LAND 100 gives 1.0, and 1.0 is in the top bin, 95.
    EXPECT_EQ(rows.rows[3].classHist, 95);
    for (const auto& r : rows.rows) EXPECT_EQ(r.run, 4);
    // A token that is no number is refused.
    kv::RegionStatsRows bad;
    // The refusal comes back as non-empty returned text rather than as an exception.
    EXPECT_NE(kv::AddRegionRows(bad, {parsed(true, "LID TA\nx 1e\n")}, {"TLA"}, 1, h::Value()), "");
}

// The status line while a region's results are read: column and token as
// the file holds them, file by file, line by line, the requested codes in
// list order (a code whose column a file lacks shows nothing).
TEST(RegionStatsRules, TheValueStatusLinesFollowTheFilesAndTheRequestedOrder) {
    // The landscape file's SHEI is "." so that the blank token can be seen passed through
    // unchanged.
    std::vector<kv::GridStatsFile> files = {
        parsed(true, "LID TA NP SHEI\nx 12.5 3 .\n"),
        parsed(false, "LID TYPE CA NP %LAND\nx 10 5 2 10\nx 20 7.5 1 .\n"),
    };
    struct Case {
        std::vector<std::string> codes;
        std::vector<std::string> lines;
    } cases[] = {
        {{"NumP", "TLA", "SEI"}, {"NP :: 3", "TA :: 12.5", "SHEI :: .", "NP :: 2", "NP :: 1"}},
        {{"CA", "%LAND", "NOSUCH"}, {"CA :: 5", "%LAND :: 10", "CA :: 7.5", "%LAND :: ."}},
        {{}, {}},
    };
    // In the first case, the landscape line yields NP, TA and SHEI in the requested order. Each
    // class line then yields only NP, because the class file has no TA or SHEI column. An empty
    // code list yields no calls at all.
    for (const Case& c : cases) {
        std::vector<std::string> seen;
        kv::ForEachRegionValue(files, c.codes, [&](const std::string& column, const std::string& token) {
            seen.push_back(column + " :: " + token);
        });
        EXPECT_EQ(seen, c.lines);
    }
}

// SEI reads fragstat's SHEI column and SHEI is its own: a landscape run that
// asks for both keeps both fields, each with the region's SHEI.
TEST(RegionStatsRules, SeiAndSheiBothKeepTheirFieldFromTheOneColumn) {
    // Both orders are tried so that neither code's position decides which of the two gets the SHEI
    // value.
    for (const std::vector<std::string>& codes :
         {std::vector<std::string>{"SEI", "SHEI"}, std::vector<std::string>{"SHEI", "TLA", "SEI"}}) {
        kv::RegionStatsRows rows;
        ASSERT_EQ(kv::AddRegionRows(rows, {parsed(true, "LID TA SHDI SHEI\nx 12.5 1.2 0.625\n")}, codes, 1,
                                    h::Value(std::string("North"))),
                  "");
        ASSERT_EQ(rows.rows.size(), 1u);
        for (const char* code : {"SEI", "SHEI"}) {
            auto at = std::find(rows.codes.begin(), rows.codes.end(), code);
            ASSERT_NE(at, rows.codes.end()) << code;
            // A value's index in a row is the index of its code in rows.codes.
            EXPECT_EQ(rows.rows[0].values[static_cast<size_t>(at - rows.codes.begin())], 0.625) << code;
        }
    }
}

// For each requested code, in list order, a field named by the code (SHEI,
// which shares fragstat's column with SEI, stands where the list puts it);
// appending to an older table with another order goes by field name.
TEST(RegionStatsRules, TheFieldsFollowTheRequestedOrder) {
    // The file's columns come in the order TA, SHEI, PRD, SHDI, and the expected fields ignore
    // that order.
    const kv::GridStatsFile land = parsed(true, "LID TA SHEI PRD SHDI\nx 12.5 0.75 3.5 1.25\n");
    struct Case {
        std::vector<std::string> codes;
        std::vector<std::string> fields;
    } cases[] = {
        {{"TLA", "SEI", "PRD", "SHEI"}, {"TLA", "SEI", "PRD", "SHEI"}},
        {{"SHEI", "SDI", "SEI", "TLA"}, {"SHEI", "SDI", "SEI", "TLA"}},
        {{"PRD", "NOSUCH", "SEI", "SDI", "SHEI"}, {"PRD", "SEI", "SDI", "SHEI"}},
    };
    for (const Case& c : cases) {
        kv::RegionStatsRows rows;
        ASSERT_EQ(kv::AddRegionRows(rows, {land}, c.codes, 1, h::Value(std::string("North"))), "");
        EXPECT_EQ(rows.codes, c.fields);
    }
    // A new table starts with the fixed fields OID, Name, RunDate, Run, the region field, Class,
    // ClassProp and ClassHist, and then one field per code in list order.
    korvane::test::TempFolder tmp;
    const h::FieldDef region = {"REGION", h::FieldString, 16, 0, 0};
    kv::RegionStatsRows rows;
    ASSERT_EQ(kv::AddRegionRows(rows, {land}, {"TLA", "SEI", "PRD", "SHEI"}, 1, h::Value(std::string("North"))), "");
    const std::string fresh = tmp.file("fresh.dbf");
    kv::WriteRegionStatsTable(fresh, false, "grid", region, rows);
    EXPECT_EQ(h::Table::open(fresh)->fields().names(),
              (std::vector<std::string>{"OID", "Name", "RunDate", "Run", "REGION", "Class", "ClassProp", "ClassHist",
                                        "TLA", "SEI", "PRD", "SHEI"}));
    // An older table with SHEI before PRD keeps its order; each value goes
    // to its field by name.
    const std::string older = tmp.file("older.dbf");
    {
        kv::RegionStatsRows before;
        // The older table is made with only TLA, SHEI and SEI, so PRD is new when the second write
        // appends to it.
        ASSERT_EQ(kv::AddRegionRows(before, {land}, {"TLA", "SHEI", "SEI"}, 1, h::Value(std::string("North"))), "");
        kv::WriteRegionStatsTable(older, false, "grid", region, before);
    }
    // The appended row gets run 2 so that it can be told apart from the older table's run-1 row.
    rows.rows[0].run = 2;
    kv::WriteRegionStatsTable(older, true, "grid", region, rows);
    h::TablePtr t = h::Table::open(older);
    // The existing fields keep their places and PRD is added after them.
    EXPECT_EQ(t->fields().names(),
              (std::vector<std::string>{"OID", "Name", "RunDate", "Run", "REGION", "Class", "ClassProp", "ClassHist",
                                        "TLA", "SHEI", "SEI", "PRD"}));
    h::Cursor c = t->search(nullptr, false);
    int n = 0;
    // The older table's row has no PRD value, so it reads as null. Both rows get SEI and SHEI from
    // the same 0.75.
    while (h::RowPtr r = c.next()) {
        ++n;
        EXPECT_EQ(h::toDouble(r->value("TLA")), 12.5);
        EXPECT_EQ(h::toDouble(r->value("SEI")), 0.75);
        EXPECT_EQ(h::toDouble(r->value("SHEI")), 0.75);
        if (h::toDouble(r->value("Run")) == 2) EXPECT_EQ(h::toDouble(r->value("PRD")), 3.5);
        else EXPECT_TRUE(h::isNull(r->value("PRD")));
    }
    EXPECT_EQ(n, 2);
}

// The region statistics table of two appended calls (runs 1-2 and 3-4).
h::TablePtr statsTable(const std::string& folder) {
    h::ShapefileWorkspace ws = h::ShapefileWorkspace::open(folder);
    h::TablePtr t = ws.createTable("stats", {{"Run", h::FieldSmallInteger, 0, 3, 0},
                                             {"REGION", h::FieldString, 16, 0, 0},
                                             {"Class", h::FieldString, 40, 0, 0},
                                             {"CA", h::FieldDouble, 0, 30, 2},
                                             {"ClassHist", h::FieldSmallInteger, 0, 3, 0}});
    struct R {
        int32_t run;
        const char* region;
        const char* cls;
        double ca;
        int32_t hist;
    } rows[] = {
        {1, "North", "10", 12.25, 5}, {1, "North", "20", 3.5, 5}, {2, "O'Hara", "10", 1, 5},
        {3, "North", "10", 12.25, 5}, {3, "North", "20", 3.5, 5}, {4, "O'Hara", "10", 1, 5}, {4, "O'Hara", "30", 2, 15},
    };
    // Runs 1 and 2 stand for the first call and runs 3 and 4 for the second. The second call
    // repeats the first call's rows and adds O'Hara's class 30, with area 2 and bin 15.
    for (const R& r : rows) {
        h::RowPtr row = t->createRow();
        row->setValue("Run", r.run);
        row->setValue("REGION", std::string(r.region));
        row->setValue("Class", std::string(r.cls));
        row->setValue("CA", r.ca);
        row->setValue("ClassHist", r.hist);
        row->store();
    }
    t->flush();
    return t;
}

// Gathers as text every field from index 1 on, taken from rows with this Run and key. If several
// rows match, later rows overwrite earlier ones; if none match, the map is empty.
std::map<std::string, std::string> rowOf(h::Table& t, int32_t run, const std::string& key, const char* keyField) {
    std::map<std::string, std::string> out;
    h::Cursor c = t.search(nullptr, false);
    while (h::RowPtr r = c.next()) {
        if (h::toDouble(r->value("Run")) != run || h::toText(r->value(keyField)) != key) continue;
        for (int32_t i = 1; i < t.fields().count(); ++i)
            out[t.fields().field(i).name] = h::toText(r->value(i));
    }
    return out;
}

// Each call reads only the runs listed, and through the pointer it returns the run number it gave
// its own rows in the cross-tab: 0 for a new table and 1 for the next call appended to it.
TEST(RegionStatsCrossTabs, TwoAppendedRunsEachCountTheirOwnRows) {
    korvane::test::TempFolder tmp;
    h::TablePtr in = statsTable(tmp.path());
    int32_t run = -1;
    h::TablePtr area = kv::BuildCrossTab(tmp.path(), "SStatsByRgns--ClassAreaCrosstab", *in, "REGION", "Class", "CA",
                                         {1, 2}, &run);
    EXPECT_EQ(run, 0);
    area = kv::BuildCrossTab(tmp.path(), "SStatsByRgns--ClassAreaCrosstab", *in, "REGION", "Class", "CA", {3, 4}, &run);
    EXPECT_EQ(run, 1);
    ASSERT_TRUE(area);
    // Sums are Double (30, 2); the key copies the region field; a class new
    // in the second call gets its column, empty in the first call's rows.
    const h::FieldDef& c10 = area->fields().field(area->findField("Class-10"));
    EXPECT_EQ(c10.type, h::FieldDouble);
    EXPECT_EQ(c10.precision, 30);
    EXPECT_EQ(c10.scale, 2);
    EXPECT_EQ(area->fields().field(area->findField("REGION")), (h::FieldDef{"REGION", h::FieldString, 16, 0, 0}));
    // Two regions for each of the two calls.
    EXPECT_EQ(area->rowCount(), 4);
    auto first = rowOf(*area, 0, "North", "REGION");
    auto second = rowOf(*area, 1, "North", "REGION");
    // The first call sums runs 1 and 2 only, so North's class 10 stays 12.25. If it also read runs
    // 3 and 4, the value would be 24.5.
    EXPECT_EQ(first["Class-10"], "12.25");   // not doubled by the second call's rows
    EXPECT_EQ(second["Class-10"], "12.25");
    // Class 30 first appears in the second call. The first call's row lacks it and reads as empty
    // text, while North in the second call has the column with no area, which reads as 0.
    EXPECT_EQ(first["Class-30"], "");
    EXPECT_EQ(second["Class-30"], "0");
    EXPECT_EQ(rowOf(*area, 1, "O'Hara", "REGION")["Class-30"], "2");
    // Name holds the name of the input table.
    EXPECT_EQ(first["Name"], "stats");

    // Counts: long integers of 9 digits, histogram rows of this call only.
    h::TablePtr hist = kv::BuildCrossTab(tmp.path(), "SStatsByRgns--HistogramTable", *in, "ClassHist", "Class", "",
                                         {3, 4}, &run);
    EXPECT_EQ(run, 0);
    const h::FieldDef& count = hist->fields().field(hist->findField("Class-10"));
    EXPECT_EQ(count.type, h::FieldInteger);
    EXPECT_GE(count.precision, 9);
    // In runs 3 and 4, two class-10 rows have bin 5: North in run 3 and O'Hara in run 4.
    EXPECT_EQ(rowOf(*hist, 0, "5", "ClassHist")["Class-10"], "2");
    EXPECT_EQ(rowOf(*hist, 0, "15", "ClassHist")["Class-30"], "1");
}

// An older cross-tab with integer sum columns keeps them; a class new to it
// gets a Double (30, 2) column.
TEST(RegionStatsCrossTabs, AnOlderTablesIntegerColumnsAreKept) {
    korvane::test::TempFolder tmp;
    h::TablePtr in = statsTable(tmp.path());
    h::ShapefileWorkspace ws = h::ShapefileWorkspace::open(tmp.path());
    {
        // An existing cross-tab whose only row is run 4, with a whole-number Class-10 column.
        h::TablePtr old = ws.createTable("area", {{"Name", h::FieldString, 40, 0, 0},
                                                  {"RunDate", h::FieldString, 25, 0, 0},
                                                  {"Run", h::FieldSmallInteger, 0, 3, 0},
                                                  {"REGION", h::FieldString, 16, 0, 0},
                                                  {"Class-10", h::FieldInteger, 0, 10, 0}});
        h::RowPtr r = old->createRow();
        r->setValue("Run", 4);
        r->setValue("REGION", std::string("North"));
        r->setValue("Class-10", 12);
        r->store();
        old->close();
    }
    int32_t run = -1;
    h::TablePtr area = kv::BuildCrossTab(tmp.path(), "area", *in, "REGION", "Class", "CA", {3, 4}, &run);
    // The new rows take the number after the largest Run the older table holds, which is 4.
    EXPECT_EQ(run, 5);
    EXPECT_EQ(area->fields().field(area->findField("Class-10")), (h::FieldDef{"Class-10", h::FieldInteger, 0, 10, 0}));
    EXPECT_EQ(area->fields().field(area->findField("Class-30")).type, h::FieldDouble);
    // The older row keeps its value.
    EXPECT_EQ(rowOf(*area, 4, "North", "REGION")["Class-10"], "12");
    EXPECT_EQ(rowOf(*area, 5, "North", "REGION")["Class-10"], "12");   // 12.25 in a whole-number column
    EXPECT_EQ(rowOf(*area, 5, "O'Hara", "REGION")["Class-30"], "2");
}

// Column names are cut to ten characters: "Class-Regeneration" becomes "Class-Rege".
// "Class-Regenerated" would cut to the same name, so it becomes "Class-Re_1". The space in "Old
// Growth" is replaced by an underscore before the cut, giving "Class-Old_".
TEST(RegionStatsCrossTabs, LongClassNamesAreCutAndKeptApart) {
    korvane::test::TempFolder tmp;
    h::ShapefileWorkspace ws = h::ShapefileWorkspace::open(tmp.path());
    h::TablePtr in = ws.createTable("stats", {{"Run", h::FieldSmallInteger, 0, 3, 0},
                                              {"ZONE", h::FieldInteger, 0, 9, 0},
                                              {"Class", h::FieldString, 40, 0, 0},
                                              {"TE", h::FieldDouble, 0, 30, 2}});
    for (const char* cls : {"Regeneration", "Regenerated", "Old Growth"}) {
        h::RowPtr row = in->createRow();
        row->setValue("Run", 1);
        row->setValue("ZONE", 7);
        row->setValue("Class", std::string(cls));
        row->setValue("TE", 10.0);
        row->store();
    }
    // No run pointer is passed here, and only run 1 is read.
    h::TablePtr edge = kv::BuildCrossTab(tmp.path(), "edge", *in, "ZONE", "Class", "TE", {1});
    ASSERT_TRUE(edge);
    std::vector<std::string> names = edge->fields().names();
    // The class columns follow the first five fields.
    EXPECT_EQ(std::vector<std::string>(names.begin() + 5, names.end()),
              (std::vector<std::string>{"Class-Rege", "Class-Re_1", "Class-Old_"}));
}

}  // namespace
