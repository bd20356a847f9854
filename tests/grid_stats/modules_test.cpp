// The fragstat command line, the parameter check, the output reader, the
// grid spatial statistics table (fields, rename map, run numbers, append and
// overwrite, refusals, injected failures) and RunFragStats on a hand grid.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "FaultInjection.h"
#include "LockHandshake.h"
#include "host/Failure.h"
#include "host/FileReplace.h"
#include "host/OutputLock.h"
#include "host/System.h"
#include "host/table/Table.h"
#include "host/table/Workspace.h"
#include "raster/Forms/frmGridSpatialStats.h"
#include "raster/Modules/modFragStats.h"
#include "raster/Modules/modGridMetrics.h"
#include "raster/Modules/modGridStatsTable.h"
#include "raster/Modules/modRunFragStats.h"
#include "shared/modMisc.h"
#include "tests/support/TestUi.h"

namespace {

namespace fs = std::filesystem;
namespace h = korvane::host;

// Writes the bytes exactly as given, replacing any earlier content; the binary mode keeps "\n"
// from being translated, so headers and bogus tables hold the bytes the tests name.
void spill(const fs::path& p, const std::string& bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// A fresh, uniquely named folder under the system temporary directory for one test, removed with
// everything in it when the object goes out of scope.
class TempDir {
public:
    TempDir() {
        std::string tmpl = (fs::temp_directory_path() / "kv-gridstats-XXXXXX").string();
        // mkdtemp replaces the trailing XXXXXX in place, so it needs the writable buffer of tmpl;
        // a null return means no folder was made, and the constructor throws rather than handing
        // out a path that does not exist.
        if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
        path = tmpl;
    }
    ~TempDir() {
        // The error_code overload of remove_all keeps the destructor from throwing when the folder
        // is already gone or cannot be removed.
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    fs::path path;
};

// ---- command line ---------------------------------------------------------------------

TEST(FragStatsCommandLine, DefaultsAndGivenParameters) {
    // The first expected line shows the defaults: with bufferDistance empty the field after the
    // cell size repeats the cell size (30 30), the weight file is a quoted "$", Boundary Influence
    // is 1, MPI is 1000000000, and diag true / mnn false give "y" / "n".
    kv::FragStatsCommand c;
    c.program = "/opt/kg/fragstat";
    c.base = "/tmp/run/frag_av";
    c.cellSize = 30;
    c.rows = 400;
    c.cols = 500;
    c.diag = true;
    c.mnn = false;
    EXPECT_EQ(kv::FragStatsCommandLine(c),
              "\"/opt/kg/fragstat\" \"/tmp/run/frag_av.flt\" \"/tmp/run/frag_av\" 30 30 7 400 500 -9999 $ \"$\" $ $ "
              "1 y 1000000000 n NO $");

    // Each given parameter replaces its default in place: 0.25 100 for cell size and buffer, 0.5
    // for Boundary Influence, 5000 for MPI, and diag false / mnn true swap to "n" / "y".
    c.cellSize = 0.25;
    c.bufferDistance = "100";
    c.MPIValue = "5000";
    c.BoundaryInfluence = "0.5";
    c.weightFile = "/home/a user/weights file.csv";
    c.diag = false;
    c.mnn = true;
    c.base = "/tmp/with blank/frag_av";
    EXPECT_EQ(kv::FragStatsCommandLine(c),
              "\"/opt/kg/fragstat\" \"/tmp/with blank/frag_av.flt\" \"/tmp/with blank/frag_av\" 0.25 100 7 400 500 "
              "-9999 $ \"/home/a user/weights file.csv\" $ $ 0.5 n 5000 y NO $");
    // The shell keeps quoted paths as one word each.
    std::vector<std::string> words = h::splitCommandLine(kv::FragStatsCommandLine(c));
    // 19 words: program, .flt, base, cell size, buffer, 7, rows, cols, -9999, $, weight file, $,
    // $, bwt, diag, MPI, mnn, NO, $; so the base is word 2 and the weight file word 10, each whole
    // despite its blank.
    ASSERT_EQ(words.size(), 19u);
    EXPECT_EQ(words[2], "/tmp/with blank/frag_av");
    EXPECT_EQ(words[10], "/home/a user/weights file.csv");

    // The display form: a CR LF after every field but the last; without the
    // pairs it is the command line.
    std::string display = kv::FragStatsCommandLine(c, true);
    // 19 fields give 18 line breaks; stripping every CR and LF must give back the command line
    // exactly, so the display form only inserts the pairs and changes no other character.
    EXPECT_EQ(std::count(display.begin(), display.end(), '\n'), 18);
    std::string joined;
    for (char ch : display)
        if (ch != '\r' && ch != '\n') joined += ch;
    EXPECT_EQ(joined, kv::FragStatsCommandLine(c));
}

// Empty text leaves a parameter unset and passes; 0, the upper end 1 of Boundary Influence and 1e9
// for MPI pass, while negatives, words, nan, inf, hex and a Boundary Influence above 1 are
// refused.
TEST(FragStatsParameters, NumbersInTheirRangesOrAMessageNamingTheWrongOne) {
    struct Case {
        const char *buffer, *mpi, *bwt, *named;
    } cases[] = {
        {"", "", "", nullptr},           {"30", "1000000", "1", nullptr}, {"0", "0", "0", nullptr},
        {"12.5", "1e9", "0.25", nullptr}, {"-1", "", "", "Buffer Distance"}, {"abc", "", "", "Buffer Distance"},
        {"", "x", "", "MPI Threshold"},  {"", "-5", "", "MPI Threshold"},  {"", "", "1.5", "Boundary Influence"},
        {"", "", "-0.1", "Boundary Influence"}, {"", "", "nan", "Boundary Influence"}, {"", "inf", "", "MPI Threshold"},
        {"0x10", "", "", "Buffer Distance"},
    };
    for (const Case& c : cases) {
        // An empty answer means all three are usable; otherwise the message must contain the
        // display name of the parameter that is wrong, which is all the loop checks.
        std::string problem = kv::FragStatsParameterProblem(c.buffer, c.mpi, c.bwt);
        if (!c.named) {
            EXPECT_EQ(problem, "") << c.buffer << "|" << c.mpi << "|" << c.bwt;
        } else {
            EXPECT_NE(problem.find(c.named), std::string::npos) << problem;
        }
    }
}

// ---- output reader -----------------------------------------------------------------------

TEST(FragStatsOutputReader, HeaderDataDotsBlankLinesAndMalformedFiles) {
    // The parser accepts CR LF and LF endings, skips empty and blank-only lines, trims leading and
    // trailing spaces and splits on tabs as well as spaces; the "." stays as text in the row.
    kv::FragStatsOutput ok = kv::ParseFragStatsOutput(
        "LID TYPE CA   NP\r\n"
        "\r\n"
        "  /tmp/x.flt 1 0.06 .  \r\n"
        "   \n"
        "/tmp/x.flt\t2 0.10 1\n");
    ASSERT_TRUE(ok.ok()) << ok.problem;
    ASSERT_EQ(ok.blocks.size(), 1u);
    EXPECT_EQ(ok.blocks[0].columns, (std::vector<std::string>{"LID", "TYPE", "CA", "NP"}));
    ASSERT_EQ(ok.blocks[0].rows.size(), 2u);
    EXPECT_EQ(ok.blocks[0].rows[0][3], ".");
    // Column lookup is case-sensitive and answers -1 for a name the header lacks, as "np" shows.
    EXPECT_EQ(ok.blocks[0].column("NP"), 3);
    EXPECT_EQ(ok.blocks[0].column("np"), -1);

    // v starts at 5 so that the "." case can be seen to clear it: "." is accepted (true) as a
    // blank value, while "1,5" is refused, since a comma is no decimal point here.
    std::optional<double> v = 5;
    EXPECT_TRUE(kv::FragStatsValue(".", v));
    EXPECT_FALSE(v.has_value());
    EXPECT_TRUE(kv::FragStatsValue("12.50", v));
    EXPECT_EQ(v, 12.5);
    EXPECT_FALSE(kv::FragStatsValue("1,5", v));

    // Malformed inputs and a fragment each refusal must contain: too few and too many values for
    // the header, data before any header, a duplicated column, empty text, and a first line whose
    // first word is "LIDTA", which is not taken as a header.
    struct Bad {
        const char* text;
        const char* says;
    } bad[] = {
        {"LID TA NP\nx 1\n", "2 values under a header of 3"},
        {"LID TA NP\nx 1 2 3\n", "4 values under a header of 3"},
        {"x 1 2\nLID TA NP\n", "before the header"},
        {"LID TA TA\nx 1 2\n", "appears twice"},
        {"", "no header"},
        {"LIDTA NP\n", "before the header"},
    };
    for (const Bad& b : bad) {
        kv::FragStatsOutput out = kv::ParseFragStatsOutput(b.text);
        EXPECT_FALSE(out.ok()) << b.text;
        EXPECT_NE(out.problem.find(b.says), std::string::npos) << out.problem;
    }
    // A file that cannot be read comes back as a not-ok output rather than an exception.
    EXPECT_FALSE(kv::ReadFragStatsOutput("/nonexistent/frag_av.land").ok());
}

// ---- rows ----------------------------------------------------------------------------------

kv::GridStatsFile file(bool landscape, const std::string& text) {
    // Wraps parsed fragstat text as one input file; landscape marks a landscape-level output whose
    // single row becomes class "All", otherwise each row is a class read from TYPE.
    kv::GridStatsFile f;
    f.landscape = landscape;
    f.output = kv::ParseFragStatsOutput(text);
    return f;
}

// ---- the grid metric catalogue ----------------------------------------------------------------

// Each table names a field once, each box asks for something, every metric
// is asked for somewhere, and the metrics that need more of fragstat say so.
TEST(GridMetricCatalogue, EachFieldOnceEachBoxAsksEachMetricAsked) {
    // Names go through upper before insertion, so two fields differing only in letter case count
    // as the same name.
    std::set<std::string> gridFields, regionFields, codes;
    auto upper = [](std::string s) {
        for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return s;
    };
    for (const kv::GridMetric& m : kv::kGridMetrics) {
        SCOPED_TRACE(m.code);
        // Only metrics with a grid field are checked for a valid dBASE name and for a code that no
        // other such metric uses.
        if (m.field) {
            EXPECT_TRUE(h::isValidDbfFieldName(m.field));
            EXPECT_TRUE(gridFields.insert(upper(m.field)).second);
            EXPECT_TRUE(codes.insert(m.code).second);
        }
        if (m.regionField) {
            EXPECT_TRUE(regionFields.insert(upper(m.regionField)).second);
        }
        // Every metric must be reachable: from a box on the form, as an additional metric, or
        // through the region run; and each has a nonzero levels mask.
        EXPECT_TRUE(m.box || m.additional || m.regionField);
        EXPECT_NE(m.levels, 0u);
    }
    std::set<std::string> asked;
    for (const kv::GridMetricBox& b : kv::kGridMetricBoxes) {
        EXPECT_FALSE(b.codes.empty()) << b.name;
        EXPECT_NE(b.levels, 0u) << b.name;
        // Expanding one box at a time collects every code some box asks for; the next loop then
        // needs each boxed or additional metric to be among them.
        for (const std::string& code : kv::BuildChosenStats({b.codes})) asked.insert(code);
    }
    for (const kv::GridMetric& m : kv::kGridMetrics)
        if (m.box || m.additional) {
            EXPECT_TRUE(asked.count(m.code)) << m.code;
        }
    // The region run reads each of its fields from a column fragstat writes.
    for (const kv::GridMetric& m : kv::kGridMetrics)
        if (m.regionField) {
            EXPECT_EQ(kv::RegionMetricColumn(m.regionField), m.code);
        }
    // A name with no region field passes through unchanged, so the lookup never answers empty.
    EXPECT_EQ(kv::RegionMetricColumn("NOSUCH"), "NOSUCH");
    // MNN and MPI ask for the nearest-neighbour analysis, CWED for the weights.
    EXPECT_TRUE(kv::GridMetricsNeed({"TE", "MNN"}, kv::kNeedsNeighbours));
    EXPECT_TRUE(kv::GridMetricsNeed({"MPI"}, kv::kNeedsNeighbours));
    EXPECT_FALSE(kv::GridMetricsNeed({"MPI", "MNN"}, kv::kNeedsContrastWeights));
    EXPECT_TRUE(kv::GridMetricsNeed({"CWED"}, kv::kNeedsContrastWeights));
    EXPECT_FALSE(kv::GridMetricsNeed({"CWED", "TE", "CA", "Errtrack"}, kv::kNeedsNeighbours));
}

TEST(GridStatsRows, RenameMapLevelsDotsAndClassValues) {
    std::vector<kv::GridStatsFile> files = {
        file(true, "LID TA NP SIDI SHEI SHDI PSCV\nx 16 2 0.4 0.9 1.1 .\n"),
        file(false, "LID TYPE CA %LAND NP PSCV\nx 1 6 37.5 1 0\nx 2 10 62.5 1 12.345\n"),
    };
    // Errtrack and MNN are in neither header and get no field; the others map through the rename
    // map, e.g. SIDI to SHEI, SHEI to SEI, %LAND to ZLAND.
    std::vector<std::string> chosen = {"Errtrack", "%LAND", "SIDI", "SHEI", "SHDI", "NP", "PSCV", "TA", "CA", "MNN"};
    kv::GridStatsRows rows = kv::BuildGridStatsRows(files, chosen, kv::GridFieldRenameMap(), std::nullopt);
    ASSERT_EQ(rows.problem, "");
    // Fields in the order of the chosen codes, header by header.
    EXPECT_EQ(rows.fields, (std::vector<std::string>{"SHEI", "SEI", "SDI", "NUMP", "PSCOV", "TLA", "ZLAND", "CA"}));
    ASSERT_EQ(rows.rows.size(), 3u);
    EXPECT_EQ(rows.rows[0].Class, "All");
    // File numbers start at 1; the landscape row comes from the first file, and values index the
    // fields above, e.g. 4 is PSCOV and 6 is ZLAND.
    EXPECT_EQ(rows.rows[0].file, 1);
    EXPECT_EQ(rows.rows[0].values[0], 0.4);   // SIDI in SHEI
    EXPECT_EQ(rows.rows[0].values[1], 0.9);   // SHEI in SEI
    EXPECT_FALSE(rows.rows[0].values[4]);     // "." is blank
    EXPECT_FALSE(rows.rows[0].values[6]);     // %LAND is no landscape column
    EXPECT_EQ(rows.rows[1].Class, "1");
    EXPECT_EQ(rows.rows[2].file, 2);
    EXPECT_EQ(rows.rows[2].values[6], 62.5);
    EXPECT_FALSE(rows.rows[2].values[0]);     // SHEI only in the landscape file

    // The value-to-class map names the classes; a value it lacks gets no class.
    std::map<int32_t, h::Value> names = {{1, std::string("Pine")}};
    kv::GridStatsRows named = kv::BuildGridStatsRows(files, chosen, kv::GridFieldRenameMap(), names);
    EXPECT_EQ(named.rows[1].Class, "Pine");
    EXPECT_EQ(named.rows[2].Class, "");
}

TEST(GridStatsRows, RefusesWhatWouldBeStoredWrong) {
    std::vector<std::string> chosen = {"CA"};
    // Builds rows from one class file with CA chosen and answers only the problem text; the
    // optional map names classes as above.
    auto problem = [&](const std::string& text, std::optional<std::map<int32_t, h::Value>> map = std::nullopt) {
        return kv::BuildGridStatsRows({file(false, text)}, chosen, kv::GridFieldRenameMap(), map).problem;
    };
    // Each refusal is about a value that could not be stored as given: text in a number field, a
    // fractional TYPE, a class file without TYPE, and 1e40, too large for the numeric field.
    EXPECT_NE(problem("LID TYPE CA\nx 1 abc\n").find("'abc' of CA is not a number"), std::string::npos);
    EXPECT_NE(problem("LID TYPE CA\nx 1.5 3\n").find("not a whole number"), std::string::npos);
    EXPECT_NE(problem("LID CA\nx 3\n").find("no TYPE"), std::string::npos);
    EXPECT_NE(problem("LID TYPE CA\nx 1 1e40\n").find("does not fit"), std::string::npos);
    // Both names are 41 bytes, 40 'a' then X or Y; cut to 40 bytes they become the same, so the
    // build refuses and names the uncut a.
    std::string a(40, 'a'), b = a;
    a += "X";
    b += "Y";
    std::map<int32_t, h::Value> names = {{1, a}, {2, b}};
    std::string cut = problem("LID TYPE CA\nx 1 3\nx 2 4\n", names);
    EXPECT_NE(cut.find("become the same"), std::string::npos) << cut;
    EXPECT_NE(cut.find(a), std::string::npos);
    // A multi-byte character at the cut is not split.
    EXPECT_EQ(kv::FitBytes(std::string(39, 'a') + "\xC3\xA9", 40), std::string(39, 'a'));
}

// ---- the table -------------------------------------------------------------------------------

struct TableRow {
    // The three columns the table tests check; the statistic fields are read elsewhere where
    // needed.
    std::string name, Class;
    int32_t run;
};
// Reads every row in the table's order through an unfiltered search; Run is stored as a number and
// comes back as a double, hence the cast.
std::vector<TableRow> readTable(const std::string& path) {
    std::vector<TableRow> out;
    h::TablePtr t = h::Table::open(path);
    h::Cursor c = t->search(nullptr, false);
    while (h::RowPtr r = c.next())
        out.push_back({h::toText(r->value("Name")), h::toText(r->value("Class")),
                       static_cast<int32_t>(h::toDouble(r->value("Run")))});
    return out;
}

// One landscape row and two class rows from two files, with fields TLA, NUMP and CA; Errtrack adds
// no field.
kv::GridStatsRows twoFileRows() {
    return kv::BuildGridStatsRows(
        {file(true, "LID TA NP\nx 16 2\n"), file(false, "LID TYPE CA NP\nx 1 6 1\nx 2 10 1\n")},
        {"Errtrack", "TA", "NP", "CA"}, kv::GridFieldRenameMap(), std::nullopt);
}

TEST(GridStatsTable, NewAppendOverwriteAndRunNumbers) {
    TestUi ui;
    TempDir dir;
    // The table path gains ".dbf" when it lacks one and is made absolute against the current
    // folder, as the next two checks show for relative names.
    const std::string path = kv::GridStatsTablePath((dir.path / "stats").string());
    EXPECT_EQ(path, (dir.path / "stats.dbf").string());
    EXPECT_EQ(kv::GridStatsTablePath("out/stats"), (fs::current_path() / "out" / "stats.dbf").string());
    EXPECT_EQ(kv::GridStatsTablePath("stats.dbf"), (fs::current_path() / "stats.dbf").string());

    // The answer is the largest run number already in the table, 0 for a new one; each input file
    // takes its own run, so the landscape row is run 1 and both class rows share run 2.
    EXPECT_EQ(kv::WriteGridStatsTable(path, true, "landscape.tif", twoFileRows()), 0);
    std::vector<TableRow> rows = readTable(path);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].Class, "All");
    EXPECT_EQ(rows[0].run, 1);
    EXPECT_EQ(rows[1].run, 2);
    EXPECT_EQ(rows[2].Class, "2");
    {
        h::TablePtr t = h::Table::open(path);
        std::vector<std::string> names = t->fields().names();
        // Fixed fields come first: OID, Name, RunDate, Run, Class; then the statistic fields in
        // their built order.
        EXPECT_EQ(names, (std::vector<std::string>{"OID", "Name", "RunDate", "Run", "Class", "TLA", "NUMP", "CA"}));
        // CA keeps two decimals, and Run has three digits, which matches the limit of 999 checked
        // in the next test.
        EXPECT_EQ(t->fields().field(t->findField("CA")).scale, 2);
        EXPECT_EQ(t->fields().field(t->findField("Run")).precision, 3);
    }

    // Appending numbers on from the largest run; a class-only run takes one.
    EXPECT_EQ(kv::WriteGridStatsTable(path, true, "landscape.tif", twoFileRows()), 2);
    kv::GridStatsRows classOnly = kv::BuildGridStatsRows({file(false, "LID TYPE CA IJI\nx 1 6 50\n")},
                                                         {"CA", "IJI"}, kv::GridFieldRenameMap(), std::nullopt);
    EXPECT_EQ(kv::WriteGridStatsTable(path, true, "other", classOnly), 4);
    rows = readTable(path);
    ASSERT_EQ(rows.size(), 7u);
    EXPECT_EQ(rows[3].run, 3);
    EXPECT_EQ(rows[4].run, 4);
    EXPECT_EQ(rows[6].run, 5);
    EXPECT_EQ(rows[6].name, "other");
    // Appending a run with a metric the table lacked adds its field to the existing table.
    EXPECT_GE(h::Table::open(path)->findField("IJI"), 0);   // a field the older table lacked

    // Overwriting starts again at 1. A layer name longer than the field is
    // cut before a character that would not fit whole.
    const std::string longName = std::string(39, 'a') + "\xC3\xA9.tif";
    // Overwriting answers 0 and restarts runs at 1. The name is 39 'a', a two-byte é and ".tif";
    // the 40-byte cut would land inside the é, so only the 39 'a' remain.
    EXPECT_EQ(kv::WriteGridStatsTable(path, false, longName, classOnly), 0);
    rows = readTable(path);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].run, 1);
    EXPECT_EQ(rows[0].name, std::string(39, 'a'));
    // No temporary file of the replacement may remain beside the table after any of these writes.
    EXPECT_TRUE(korvane::test::temporariesIn(dir.path).empty());
}

TEST(GridStatsTable, CheckRefusesTablesThatCannotBeUsedAndRunsPast999) {
    TestUi ui;
    TempDir dir;
    const std::string path = (dir.path / "stats.dbf").string();
    // A table that does not exist yet in an existing folder is no refusal; one in a missing folder
    // is.
    kv::GridStatsTableState fresh = kv::CheckGridStatsTable(path, true, 2);
    EXPECT_FALSE(fresh.exists);
    EXPECT_EQ(fresh.refusal, "");
    EXPECT_NE(kv::CheckGridStatsTable((dir.path / "no" / "t.dbf").string(), true, 1).refusal, "");

    // A file named .dbf that is no dBASE table is refused with the file access message rather than
    // overwritten.
    spill(path, "this is no dBASE file");
    kv::GridStatsTableState broken = kv::CheckGridStatsTable(path, true, 1);
    EXPECT_EQ(broken.refusalTitle, "File Access Error");
    EXPECT_EQ(broken.refusal, "Cannot access " + path + "\r\nFile may be opened somewhere else");
    fs::remove(path);

    // A table at run 998: one more file fits, two do not.
    kv::GridStatsRows one = kv::BuildGridStatsRows({file(true, "LID TA\nx 1\n")}, {"TA"}, kv::GridFieldRenameMap(),
                                                   std::nullopt);
    // The write's answer is not needed; the row is only there to carry a run number for the next
    // block.
    kv::WriteGridStatsTable(path, true, "x", one);
    {
        h::TablePtr t = h::Table::open(path);
        h::RowPtr r = t->row(0);
        // Setting the only row's run to 998 stands for a table with 998 runs: one more file
        // reaches 999, two would make 1000.
        r->setValue("Run", 998);
        r->store();
        t->close();
    }
    EXPECT_EQ(kv::CheckGridStatsTable(path, true, 1).refusal, "");
    kv::GridStatsTableState full = kv::CheckGridStatsTable(path, true, 2);
    EXPECT_NE(full.refusal.find("up to 999"), std::string::npos) << full.refusal;
    // Overwriting ignores the old runs, since numbering starts again at 1.
    EXPECT_EQ(kv::CheckGridStatsTable(path, false, 2).refusal, "");   // overwriting starts at 1

    korvane::test::FolderSnapshot before(dir.path);
    // The write performs the same check itself: it throws before touching anything, and the folder
    // snapshot proves no file changed.
    EXPECT_THROW(kv::WriteGridStatsTable(path, true, "x", twoFileRows()), h::Failure);
    EXPECT_TRUE(before.sameAsNow()) << before.differences();
}

TEST(GridStatsTable, AForeignTableIsRefusedBeforeAnyWrite) {
    TestUi ui;
    TempDir dir;
    // A statistics table in every place a user might point the run at.
    struct Case {
        const char* name;
        const char* table;          // in the folder
        const char* beside;         // a file next to it, or nullptr
        const char* lacking;        // a leading field the table lacks, or nullptr
        const char* said;           // in the refusal
        bool overwriteRefused;
    };
    const Case cases[] = {
        {"a shapefile's table", "regions.dbf", "regions.shp", nullptr, "attribute table of the shapefile", true},
        {"a shapefile's table named in capitals", "REGIONS.dbf", "REGIONS.SHP", nullptr,
         "attribute table of the shapefile", true},
        {"a raster's value table", "landscape.tif.vat.dbf", nullptr, nullptr, "value table of a raster", true},
        {"a table without Run", "other.dbf", nullptr, "Run", "has no field Run", false},
        {"a table without Class", "other2.dbf", nullptr, "Class", "has no field Class", false},
    };
    for (const Case& c : cases) {
        const std::string path = (dir.path / c.table).string();
        std::vector<h::FieldDef> fields;
        // All fields are 20-character strings; the one named in lacking is left out, so that table
        // misses exactly that field.
        for (const char* f : {"Name", "RunDate", "Run", "Class"})
            if (!c.lacking || std::string(f) != c.lacking) fields.push_back({f, h::FieldString, 20, 0, 0});
        // Created through the workspace under the stem, so the table file lands at path; the
        // sibling .shp, if any, is plain text, as the check here only needs it to exist.
        h::ShapefileWorkspace::open(dir.path.string()).createTable(fs::path(c.table).stem().string(), fields);
        if (c.beside) spill(dir.path / c.beside, "a shape file");
        korvane::test::FolderSnapshot before(dir.path);
        // Every case is refused for appending; the message must name the reason, the table's path
        // and, for a shapefile, the file beside it.
        kv::GridStatsTableState state = kv::CheckGridStatsTable(path, true, 2);
        EXPECT_NE(state.refusal.find(c.said), std::string::npos) << c.name << ": " << state.refusal;
        EXPECT_NE(state.refusal.find(path), std::string::npos) << c.name << ": " << state.refusal;
        if (c.beside) {
            EXPECT_NE(state.refusal.find(c.beside), std::string::npos) << c.name << ": " << state.refusal;
        }
        // Overwriting is refused only for a shapefile's table and a raster's value table; a table
        // merely lacking Run or Class may be replaced.
        EXPECT_EQ(kv::CheckGridStatsTable(path, false, 2).refusal.empty(), !c.overwriteRefused) << c.name;
        EXPECT_THROW(kv::WriteGridStatsTable(path, true, "x", twoFileRows()), h::Failure) << c.name;
        if (c.overwriteRefused) {
            EXPECT_THROW(kv::WriteGridStatsTable(path, false, "x", twoFileRows()), h::Failure);
        }
        // Neither the checks nor the refused writes may change any file in the folder.
        EXPECT_TRUE(before.sameAsNow()) << c.name << ": " << before.differences();
    }
}

TEST(GridStatsTable, AFailedWriteLeavesTheOldTableByteIdentical) {
    TestUi ui;
    TempDir dir;
    const std::string path = (dir.path / "stats.dbf").string();
    kv::WriteGridStatsTable(path, true, "landscape.tif", twoFileRows());
    korvane::test::FolderSnapshot before(dir.path);
    for (bool append : {true, false}) {
        // For both modes, the fsync or the rename of the new .dbf fails with ENOSPC; the write
        // must throw, the folder must match the snapshot byte for byte, and no temporary may
        // remain.
        for (auto step : {h::testing::Step::Fsync, h::testing::Step::Rename}) {
            h::testing::failAt(step, ENOSPC, ".dbf");
            EXPECT_THROW(kv::WriteGridStatsTable(path, append, "landscape.tif", twoFileRows()), h::Failure);
            // Faults are cleared after each attempt so that the next one injects only its own
            // failure.
            h::testing::clearFaults();
            EXPECT_TRUE(before.sameAsNow()) << before.differences();
            EXPECT_TRUE(korvane::test::temporariesIn(dir.path).empty());
        }
    }
    // A read-only table is refused before anything changes.
    fs::permissions(path, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                    fs::perm_options::remove);
    // Removing the write bits may not stop a process that can write anyway, such as a superuser;
    // then access still says writable and the check is skipped.
    if (::access(path.c_str(), W_OK) != 0) {
        EXPECT_THROW(kv::WriteGridStatsTable(path, false, "landscape.tif", twoFileRows()), h::Failure);
        EXPECT_TRUE(before.sameAsNow()) << before.differences();
    }
}

// Rows of many classes, so that a table of them is larger than a few blocks.
kv::GridStatsRows manyClassRows(int classes) {
    // One class-file row per class: class c has CA 3c, NP 1, PLAND c.25 and LPI c.5, e.g. "x 2 6 1
    // 2.25 2.5"; with the landscape row that is classes + 1 rows.
    std::string text = "LID TYPE CA NP PLAND LPI\n";
    for (int c = 1; c <= classes; ++c) text += fmt::format("x {} {} 1 {}.25 {}.5\n", c, c * 3, c, c);
    return kv::BuildGridStatsRows({file(true, "LID TA NP\nx 16 2\n"), file(false, text)},
                                  {"TA", "NP", "CA", "PLAND", "LPI"}, kv::GridFieldRenameMap(), std::nullopt);
}

// A table written or appended to on a full disk, with the free space at the
// points of a whole write's size, and with the failures part-way: either the
// table whole with the new rows, or the old table byte for byte, and no
// temporary.
TEST(GridStatsTable, AFullDiskNeverLeavesADamagedTable) {
    TestUi ui;
    TempDir dir;
    const fs::path disk = dir.path / "disk";
    const std::string path = (disk / "stats.dbf").string();
    // 120 classes give 121 rows, so the table spans more than a few blocks and a part-way failure
    // can land in its middle.
    const kv::GridStatsRows rows = manyClassRows(120);
    // One write or append at `what`; a non-empty answer says what went wrong.
    auto check = [&](bool append, const std::string& what) -> std::string {
        korvane::test::FolderSnapshot before(disk);
        bool failed = false;
        try {
            kv::WriteGridStatsTable(path, append, "landscape.tif", rows);
        } catch (const h::Failure&) {
            failed = true;
        }
        if (failed && !before.sameAsNow()) return what + "a failed write changed the folder: " + before.differences();
        if (!korvane::test::temporariesIn(disk).empty()) return what + "a temporary was left";
        size_t got = 0;
        try {
            got = readTable(path).size();   // a damaged table is refused here
        } catch (const h::Failure& f) {
            return what + (failed ? "after a failure: " : "after a success: ") + f.description();
        }
        // A fresh table holds one write's rows; only a successful append doubles them, e.g. 121
        // becomes 242, while a failed append or any overwrite leaves 121.
        const size_t expected = (append && !failed ? 2 : 1) * rows.rows.size();
        if (got != expected) return what + fmt::format("{} rows, expected {}", got, expected);
        return "";
    };
    // Removes the filler of an earlier disk fill and the old table, then writes the rows once, so
    // each check starts from the same single-write table.
    auto freshTable = [&] {
        fs::remove(disk / "filler");
        fs::remove(path);
        kv::WriteGridStatsTable(path, false, "landscape.tif", rows);
    };
    fs::create_directories(disk);
    // Each part-way failure is tried on both modes; faults are cleared before the result is
    // checked, so a leftover fault cannot spoil the next round.
    for (const auto& f : korvane::test::partWayFailures()) {
        for (bool append : {true, false}) {
            freshTable();
            f.inject();
            const std::string wrong = check(append, fmt::format("{}, {}: ", f.name, append ? "append" : "overwrite"));
            h::testing::clearFaults();
            EXPECT_EQ(wrong, "");
        }
    }
    // Runs in a child on a 1 MB disk; the child's return code and why carry the first wrong result
    // back, and the outcome says whether it ran at all.
    korvane::test::ChildOutcome o = korvane::test::runOnFullDisk(disk, 1024 * 1024, [&](std::string& why) {
        // The sizes of a whole table and of one appended to.
        freshTable();
        // The sizes of a single write and of one append are measured first, so the free-space
        // points cover each mode's whole write size.
        const uint64_t written = fs::file_size(path);
        kv::WriteGridStatsTable(path, true, "landscape.tif", rows);
        const uint64_t appended = fs::file_size(path);
        for (bool append : {true, false}) {
            for (uint64_t room : korvane::test::fullDiskPoints(append ? appended : written)) {
                freshTable();
                korvane::test::fillDisk(disk, room);
                why = check(append, fmt::format("{} bytes free, {}: ", room, append ? "append" : "overwrite"));
                // Stops at the first wrong result, so why describes that case alone.
                if (!why.empty()) return 1;
            }
        }
        return 0;
    });
    // Where a full disk cannot be set up the test is skipped with the reason given, rather than
    // passing.
    if (o.skipped) GTEST_SKIP() << o.message;
    EXPECT_TRUE(o.exited && o.code == 0) << korvane::test::describe(o);
}

TEST(GridStatsTable, TwoRunsAppendingTogetherKeepEveryRowWithRunsOfTheirOwn) {
    TestUi ui;
    TempDir dir;
    const std::string path = (dir.path / "stats.dbf").string();
    const kv::GridStatsRows rows = manyClassRows(30);
    kv::WriteGridStatsTable(path, false, "first", rows);
    constexpr int kRuns = 6;
    // Both start while another run holds the table, and both say that they
    // wait for it: their runs certainly overlap.
    int waits[2];
    // A pipe through which each child reports that it has started waiting for the table's lock.
    ASSERT_EQ(::pipe(waits), 0);
    std::vector<pid_t> children;
    {
        // The parent holds the table's output lock while both children start, so neither can write
        // until the holder leaves the block.
        korvane::test::OutputLockHolder holder(path);
        for (const char* name : {"left", "right"}) {
            pid_t pid = ::fork();
            ASSERT_GE(pid, 0);
            if (pid == 0) {
                ::close(waits[0]);
                korvane::test::tellWhenWaitingForALock(waits[1]);
                int code = 0;
                try {
                    // Six appends of the same rows each; any failure makes the exit code 1.
                    for (int i = 0; i < kRuns; ++i) kv::WriteGridStatsTable(path, true, name, rows);
                } catch (...) {
                    code = 1;
                }
                ::_exit(code);
            }
            children.push_back(pid);
        }
        ::close(waits[1]);
        // Only after both children report waiting is the lock released, so their runs overlap for
        // certain.
        EXPECT_EQ(korvane::test::waitsTold(waits[0], 2), 2) << "both runs wait for the table";
    }
    ::close(waits[0]);
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    // Each run's rows under run numbers no other run has.
    std::map<int32_t, std::set<std::string>> namesOfRun;
    std::map<std::string, size_t> rowsOf;
    for (const TableRow& r : readTable(path)) {
        namesOfRun[r.run].insert(r.name);
        ++rowsOf[r.name];
    }
    // Both names must have all their rows: six appends of 31 rows (30 classes and the landscape
    // row) each, 186.
    EXPECT_EQ(rowsOf["left"], kRuns * rows.rows.size());
    EXPECT_EQ(rowsOf["right"], kRuns * rows.rows.size());
    // The first write makes runs 1 and 2, and each of the 12 appends adds two runs, so 2 + 24 = 26
    // = 2 × (2 × 6 + 1).
    EXPECT_EQ(namesOfRun.size(), static_cast<size_t>(2 * (2 * kRuns + 1)));
    // No run number may be shared by rows of both names.
    for (const auto& [run, names] : namesOfRun) EXPECT_EQ(names.size(), 1u) << "run " << run;
    // After both runs the lock file is gone and no temporary is left.
    EXPECT_FALSE(fs::exists(h::OutputLock::lockFileOf(path)));
    EXPECT_TRUE(korvane::test::temporariesIn(dir.path).empty());
}

// ---- RunFragStats on a hand grid ------------------------------------------------------------------

// A 4 x 4 grid of two classes (10 m cells), written as the export writes it.
kv::FragStatsSource handGrid(std::vector<float> cells = {1, 1, 2, 2, 1, 1, 2, 2, 2, 2, 1, 2, 2, 2, 2, 1}) {
    // A grid source with the form's hooks: class values come from a function, and exportGrid
    // writes the cells to the path it is given.
    kv::FragStatsSource s;
    s.name = "hand.tif";
    s.rows = s.cols = 4;
    s.cellX = s.cellY = 10;
    s.classValues = [] { return std::vector<int64_t>{1, 2}; };
    // The cells are written as raw 4-byte floats in memory order; the header declares LSBFIRST and
    // replaces the last four characters of the name, which assumes a name ending in ".flt".
    s.exportGrid = [cells](const std::string& flt) {
        std::ofstream out(flt, std::ios::binary);
        out.write(reinterpret_cast<const char*>(cells.data()), static_cast<std::streamsize>(cells.size() * 4));
        std::string hdr = flt.substr(0, flt.size() - 4) + ".hdr";
        spill(hdr, "ncols 4\nnrows 4\nxllcorner 0\nyllcorner 0\ncellsize 10\nNODATA_value -9999\nbyteorder LSBFIRST\n");
    };
    return s;
}

TEST(RunFragStats, RunsTheProgramInAPrivateFolderThatGoesAfterwards) {
    TestUi ui;
    std::string folderPath;
    kv::FragStatsRunInfo info;
    {
        // The folder exists only for the block and, as the permission check shows, only its owner
        // may enter it.
        kv::FragStatsFolder folder;
        folderPath = folder.path();
        EXPECT_EQ(fs::status(folderPath).permissions() & fs::perms::all, fs::perms::owner_all);
        // With every text parameter empty the defaults apply; the answer is the base path of
        // fragstat's outputs in the folder, and info carries the exit code, error text and command
        // line.
        std::string base = kv::RunFragStats(folder, handGrid(), false, false, true, "", "", "", "", false, {}, &info);
        ASSERT_EQ(base, folder.base()) << info.errorText;
        EXPECT_EQ(info.exitCode, 0) << info.errorText;
        kv::FragStatsOutput land = kv::ReadFragStatsOutput(base + ".land");
        ASSERT_TRUE(land.ok()) << land.problem;
        const kv::FragStatsBlock& b = land.blocks[0];
        // Example 1 of the metric reference: TA 0.16 ha, two patches, TE 260 m with bwt 1.
        EXPECT_EQ(b.rows[0][static_cast<size_t>(b.column("TA"))], "0.1600000");
        EXPECT_EQ(b.rows[0][static_cast<size_t>(b.column("NP"))], "2");
        EXPECT_EQ(b.rows[0][static_cast<size_t>(b.column("TE"))], "260.000000");
        kv::FragStatsOutput cls = kv::ReadFragStatsOutput(base + ".class");
        ASSERT_TRUE(cls.ok()) << cls.problem;
        EXPECT_EQ(cls.blocks[0].rows.size(), 2u);
        EXPECT_TRUE(ui.driver.messages.empty());   // nothing shown without verbose tracking
    }
    // Leaving the block removed the folder with the program's outputs.
    EXPECT_FALSE(fs::exists(folderPath));
    // Cell size 10, buffer defaulting to the cell size, then 4 rows and 4 columns, followed by the
    // same defaults as the command line test.
    EXPECT_NE(info.commandLine.find(" 10 10 7 4 4 -9999 $ \"$\" $ $ 1 y 1000000000 n NO $"), std::string::npos)
        << info.commandLine;

    // A failing program: its exit code and error text come back.
    {
        kv::FragStatsFolder folder;
        // With "7" in the third text parameter the program exits non-zero and writes no .land; the
        // base is still returned, so the caller can inspect the failure.
        std::string base = kv::RunFragStats(folder, handGrid(), false, false, true, "", "", "7", "", false, {}, &info);
        EXPECT_EQ(base, folder.base());
        EXPECT_NE(info.exitCode, 0);
        EXPECT_NE(info.errorText, "");
        EXPECT_FALSE(fs::exists(base + ".land"));
        // keep stops the folder from being removed when the object goes, so the failed run's files
        // stay.
        folder.keep();
        folderPath = folder.path();
    }
    EXPECT_TRUE(fs::exists(folderPath));   // kept for inspection
    fs::remove_all(folderPath);
}

// A run on a scratch disk without room, verbose or not, says that the disk
// of the scratch folder is full and names the folder: an export that would
// not fit (a sparse 100000 x 100000 grid, 40 GB as floats) is refused before
// a byte is written; an export cut short by the full disk, and a fragstat
// whose output no longer fits, are told as such, never as an export that
// succeeded. The scratch folder ($TMPDIR) is a small tmpfs of its own.
TEST(RunFragStats, AFullScratchDiskIsNamed) {
    // The scratch folder follows TMPDIR, set inside the child so that every FragStatsFolder lands
    // on the small disk.
    TestUi ui;
    TempDir dir;
    const fs::path disk = dir.path / "disk";
    korvane::test::ChildOutcome o = korvane::test::runOnFullDisk(disk, 1024 * 1024, [&](std::string& why) {
        ::setenv("TMPDIR", disk.c_str(), 1);
        auto shown = [&] {
            std::string all;
            for (const auto& m : ui.driver.messages) all += "[" + m.text + "] ";
            return all;
        };
        for (bool verbose : {false, true}) {
            const std::string at = verbose ? "verbose: " : "not verbose: ";
            // Too big to begin.
            {
                ui.driver.messages.clear();
                kv::FragStatsFolder folder;
                kv::FragStatsSource huge = handGrid();
                // 100000 × 100000 cells of 4 bytes are 4 × 10^10 bytes, the 40.0 GB of the
                // message; the export hook only records whether it was called.
                huge.rows = huge.cols = 100000;
                bool exported = false;
                huge.exportGrid = [&](const std::string&) { exported = true; };
                kv::FragStatsRunInfo info;
                if (kv::RunFragStats(folder, huge, false, false, true, "", "", "", "", verbose, {}, &info) != "" ||
                    exported) {
                    why = at + "the 100000 x 100000 export was begun";
                    return 1;
                }
                // The refusal must be the only message and name the scratch folder, whether
                // verbose or not.
                if (ui.driver.messages.size() != 1 ||
                    ui.driver.messages[0].text.find("needs 40.0 GB of disk space, but the disk of the scratch folder " +
                                                    folder.path() + " has ") == std::string::npos) {
                    why = at + "the refusal: " + shown();
                    return 1;
                }
            }
            // Cut short by the full disk.
            {
                ui.driver.messages.clear();
                kv::FragStatsFolder folder;
                // Leaves 16 KB free, then the export tries to write 256 KB, so it is cut short by
                // the full disk.
                korvane::test::fillDisk(disk, 16 * 1024);
                kv::FragStatsSource cut = handGrid();
                cut.exportGrid = [](const std::string& flt) {
                    const int fd = ::open(flt.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
                    h::writeAllTo(fd, std::string(256 * 1024, 'x'), flt);
                };
                kv::FragStatsRunInfo info;
                const bool stopped =
                    kv::RunFragStats(folder, cut, false, false, true, "", "", "", "", verbose, {}, &info).empty();
                // The filler is removed before any check can return, so the next case starts with
                // room.
                fs::remove(disk / "filler");
                const std::string full = "the disk of the scratch folder " + folder.path() + " is full";
                if (!stopped || ui.driver.messages.empty() ||
                    ui.driver.messages[0].text.find(full) == std::string::npos) {
                    why = at + "an export cut short: " + shown();
                    return 1;
                }
                // After an export cut short, the message about the missing output says the disk
                // has no room rather than that the export went well.
                const std::string missing = kv::FragStatsMissingOutputMessage(verbose, folder.path(), &info);
                if (missing.find("the disk of the scratch folder " + folder.path() + " has no room") ==
                    std::string::npos) {
                    why = at + "after an export cut short: " + missing;
                    return 1;
                }
            }
            // fragstat's output does not fit.
            {
                ui.driver.messages.clear();
                kv::FragStatsFolder folder;
                kv::FragStatsSource grid = handGrid();
                const auto write = grid.exportGrid;
                // The grid is written whole, then the disk is filled, so that only fragstat's own
                // outputs run out of room.
                grid.exportGrid = [&](const std::string& flt) {
                    write(flt);
                    korvane::test::fillDisk(disk);
                };
                kv::FragStatsRunInfo info;
                const std::string base =
                    kv::RunFragStats(folder, grid, false, false, true, "", "", "", "", verbose, {}, &info);
                const std::string missing = kv::FragStatsMissingOutputMessage(verbose, folder.path(), &info);
                fs::remove(disk / "filler");
                // A fragstat that ran (non-empty base) must have failed; the missing-output
                // message must then say the disk is full.
                if (base.empty() || info.exitCode == 0) {
                    why = at + "fragstat did not fail on the full disk: " + info.errorText + shown();
                    return 1;
                }
                if (missing.find("the disk of the scratch folder " + folder.path() + " is full") == std::string::npos) {
                    why = at + "after fragstat failed: " + missing;
                    return 1;
                }
            }
        }
        return 0;
    });
    if (o.skipped) GTEST_SKIP() << o.message;
    EXPECT_TRUE(o.exited && o.code == 0) << korvane::test::describe(o);
}

TEST(RunFragStats, RefusalsMessagesAndTheSpaceQuestion) {
    TestUi ui;
    kv::FragStatsFolder folder;
    // Each case changes one thing in the hand grid and names a fragment of the single message that
    // refuses it before the export.
    struct Refusal {
        const char* says;
        std::function<void(kv::FragStatsSource&)> change;
    } refusals[] = {
        {"are 30 by 25 map units", [](kv::FragStatsSource& s) { s.cellX = 30, s.cellY = 25; }},
        {"class -9999", [](kv::FragStatsSource& s) { s.classValues = [] { return std::vector<int64_t>{1, -9999}; }; }},
        {"beyond 16777216", [](kv::FragStatsSource& s) { s.classValues = [] { return std::vector<int64_t>{16777217}; }; }},
        {"beyond 16777216", [](kv::FragStatsSource& s) { s.classValues = [] { return std::vector<int64_t>{-16777217}; }; }},
        // fragstat's border cells: every negative value is named.
        {"negative class values (-16777216, -2, -1).",
         [](kv::FragStatsSource& s) { s.classValues = [] { return std::vector<int64_t>{-1, 4, -16777216, -2, -1}; }; }},
        {"negative class values (-10, -9, -8, -7, -6, -5, -4, -3, -2, -1, and 2 more).",
         [](kv::FragStatsSource& s) {
             s.classValues = [] {
                 std::vector<int64_t> v;
                 for (int64_t k = -12; k <= 3; ++k) v.push_back(k);
                 return v;
             };
         }},
    };
    for (const Refusal& r : refusals) {
        kv::FragStatsSource s = handGrid();
        bool exported = false;
        s.exportGrid = [&](const std::string&) { exported = true; };
        r.change(s);
        ui.driver.messages.clear();
        EXPECT_EQ(kv::RunFragStats(folder, s, false, false, true, "", "", "", "", false), "");
        EXPECT_FALSE(exported);
        ASSERT_EQ(ui.driver.messages.size(), 1u);
        EXPECT_NE(ui.driver.messages[0].text.find(r.says), std::string::npos) << ui.driver.messages[0].text;
    }
    // Nearly square cells pass; values at the float limit and 0 pass.
    kv::FragStatsSource s = handGrid();
    // A cell height off by 1e-10 still counts as square; 16777216 itself and 0 are accepted.
    s.cellY = 10.0000000001;
    s.classValues = [] { return std::vector<int64_t>{16777216, 0}; };
    EXPECT_EQ(kv::FragStatsSourceProblem(s, s.classValues()), "");

    // The space estimate in 64 bits; the question's numbers.
    EXPECT_EQ(kv::FragStatsMegabytes(1000, 1000), 4);
    EXPECT_EQ(kv::FragStatsMegabytes(20000, 20000), 1600);
    EXPECT_EQ(kv::FragStatsMegabytes(100000, 100000), 40000);
    s = handGrid();
    s.rows = s.cols = 1000;
    // 1600 MB is shown as "1.6GB"; 4 MB stays in MB.
    EXPECT_NE(kv::FragStatsSpaceQuestion(s, 2, 30, "/tmp/x").find("require 4 MB of free"), std::string::npos);
    s.rows = s.cols = 20000;
    std::string q = kv::FragStatsSpaceQuestion(s, 6, 0.25, "/tmp/x");
    EXPECT_NE(q.find("Grid has 20000 rows and 20000 columns, 6 classes, and a cell size of 0.25 ."), std::string::npos);
    EXPECT_NE(q.find("require 1.6GB of free"), std::string::npos);
    EXPECT_NE(q.find("located in /tmp/x\r\n\r\nCONTINUE?"), std::string::npos);

    // Verbose: declining the question stops before the export.
    ui.driver.messages.clear();
    // The scripted answer declines the space question; the run then stops before exporting and
    // says the user quit.
    ui.driver.addLines({"answer No"});
    kv::FragStatsSource declined = handGrid();
    bool exported = false;
    declined.exportGrid = [&](const std::string&) { exported = true; };
    kv::FragStatsOptions ask;
    ask.confirmSpace = true;
    EXPECT_EQ(kv::RunFragStats(folder, declined, false, false, true, "", "", "", "", true, ask), "");
    EXPECT_FALSE(exported);
    ASSERT_EQ(ui.driver.messages.size(), 2u);
    EXPECT_EQ(ui.driver.messages[0].title, "Space Requirements");
    EXPECT_EQ(ui.driver.messages[1].text, "User chose to quit");

    // A missing weight file is warned about also without verbose tracking,
    // and the run goes on without it; an export that writes nothing stops silently.
    ui.driver.messages.clear();
    kv::FragStatsSource nothing = handGrid();
    nothing.exportGrid = [](const std::string&) {};
    // The missing weight file is warned about even with verbose off; the export that writes
    // nothing then ends the run with an empty answer and no second message.
    EXPECT_EQ(kv::RunFragStats(folder, nothing, false, true, true, "", "", "", "/no/such/w.csv", false), "");
    ASSERT_EQ(ui.driver.messages.size(), 1u);
    EXPECT_EQ(ui.driver.messages[0].text, "Cannot find weight file '/no/such/w.csv'.  Ignoring Metric.");
    EXPECT_EQ(ui.driver.messages[0].title, "Missing Information");
}

}  // namespace
