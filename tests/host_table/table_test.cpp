// Shapefiles and dBASE tables written and read back through the data layer.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "FaultInjection.h"
#include "TestFiles.h"
#include "host/Failure.h"
#include "host/FileReplace.h"
#include "host/OutputLock.h"
#include "host/map/FeatureLayer.h"
#include "host/table/TableImpl.h"
#include "host/table/Workspace.h"
#include "programs/korvane/ShowTable.h"

using namespace korvane::host;
using korvane::test::dbfColumns;
using korvane::test::idsOf;
using korvane::test::readBytes;
using korvane::test::setReadOnly;
using korvane::test::TempFolder;
namespace stdfs = std::filesystem;

namespace {

// Each test builds datasets in a fresh TempFolder through ShapefileWorkspace, acts on them, then
// usually drops every reference and reopens the path, so the checks run against what the files
// hold rather than the object that wrote them. Several checks read the dBASE header bytes
// directly, through dbfColumns or readBytes, to confirm the on-disk layout. makePlots is the
// shared fixture, and square gives it an axis-aligned square whose lower-left corner is (x, y), so
// its area is size*size and its length 4*size. Failures are checked through the Failure type, its
// number or its exact description.
Geometry square(double x, double y, double size) {
    return Geometry::polygon({{{x, y}, {x + size, y}, {x + size, y + size}, {x, y + size}}});
}

// A polygon shapefile "plots" with a class text, a count and an area, one
// square per row: sizes 1..n, classes cycling A, B, C.
FeatureClassPtr makePlots(const ShapefileWorkspace& ws, int n, const std::string& name = "plots") {
    // Each FieldDef is {name, type, length, precision, scale}: Class is text of length 10, Count a
    // 6-digit integer, Area a 20-wide number with 5 decimals.
    auto fc = ws.createFeatureClass(name,
                                    {{"Class", FieldString, 10, 0, 0},
                                     {"Count", FieldInteger, 0, 6, 0},
                                     {"Area", FieldDouble, 0, 20, 5}},
                                    ShapeType::Polygon);
    InsertCursor ins = fc->insert(true);
    // One buffer serves every row; insertRow takes its current values, so overwriting them on the
    // next pass leaves earlier rows as inserted.
    RowPtr buf = ins.createRowBuffer();
    const char* classes[] = {"A", "B", "C"};
    for (int i = 0; i < n; ++i) {
        buf->setValue("Class", std::string(classes[i % 3]));
        buf->setValue("Count", i * 10);
        // Row i is a square at x = 10i with side i + 1, so no two overlap while n stays under 10.
        // For example, row 4 has Count 40, side 5 and area 25, which the export test reads back.
        Geometry g = square(i * 10.0, 0, i + 1.0);
        buf->setValue("Area", g.area());
        buf->setShape(g);
        ins.insertRow(*buf);
    }
    // Flushing hands the buffered inserts to the files before the caller counts or searches them.
    ins.flush();
    return fc;
}

TEST(Workspace, OpensOnlyExistingFolders) {
    TempFolder tmp;
    EXPECT_NO_THROW(ShapefileWorkspace::open(tmp.path()));
    // Opening a missing folder must throw; FAIL is reached only if it returns.
    try {
        ShapefileWorkspace::open(tmp.file("missing"));
        FAIL();
    } catch (const Failure& f) {
        EXPECT_EQ(f.number(), err::HostFileNotFound);
    }
}

// A table this process has open shows its files as they were when it read
// them; once a run holds the lock of that output, another run's new version
// is what it reads. The table room sets this up as it first keeps a table
// open, whatever the program.
TEST(Table, ATableOpenBeforeALockIsReadAnewOnceTheLockIsTaken) {
    TempFolder tmp;
    stdfs::create_directories(tmp.file("other"));
    // Creates stats.dbf in the given folder with rows numbered 1..rows, then closes it so the file
    // is complete before anyone reads it.
    auto write = [](const std::string& folder, int rows) {
        TablePtr t = ShapefileWorkspace::open(folder).createTable("stats", {{"Run", FieldInteger, 0, 6, 0}});
        InsertCursor ins = t->insert(true);
        RowPtr buf = ins.createRowBuffer();
        for (int i = 1; i <= rows; ++i) {
            buf->setValue("Run", i);
            ins.insertRow(*buf);
        }
        ins.flush();
        t->close();
    };
    write(tmp.path(), 2);
    const std::string path = tmp.file("stats.dbf");
    // Keeping this reference alive keeps the two-row table open in this process across the rename
    // below.
    TablePtr before = Table::open(path);
    ASSERT_EQ(before->rowCount(), 2);
    // Another run's new version, put in place by a rename.
    write(tmp.file("other"), 3);
    // The rename swaps the three-row file in under the same path while the two-row table is still
    // held open.
    stdfs::rename(tmp.file("other/stats.dbf"), path);
    EXPECT_EQ(Table::open(path)->rowCount(), 2) << "the open table was read again without a lock";
    // Taking the output lock makes the next open read the replaced file, three rows, instead of
    // the held view.
    OutputLock lock(path);
    EXPECT_EQ(Table::open(path)->rowCount(), 3);
}

TEST(Table, FieldDefinitionsAreStoredExactlyAndReadBack) {
    TempFolder tmp;
    auto ws = ShapefileWorkspace::open(tmp.path());
    std::vector<FieldDef> defs = {
        {"Name", FieldString, 40, 0, 0},      {"RunDate", FieldString, 25, 0, 0}, {"Run", FieldSmallInteger, 0, 3, 0},
        {"Total", FieldInteger, 0, 9, 0},     {"Area", FieldSingle, 0, 20, 5},    {"CA", FieldSingle, 0, 30, 16},
        {"Ratio", FieldDouble, 0, 19, 11},    {"Seen", FieldDate, 0, 0, 0},       {"Dflt", FieldDouble, 0, 0, 0},
    };
    auto fc = ws.createFeatureClass("fields", defs, ShapeType::Polygon);
    const Fields& f = fc->fields();
    // Eleven is the nine defined fields plus FID and Shape, which the class puts first.
    ASSERT_EQ(f.count(), 11);
    EXPECT_EQ(f.field(0).name, "FID");
    EXPECT_EQ(f.field(0).type, FieldOID);
    EXPECT_EQ(f.field(1).name, "Shape");
    EXPECT_EQ(f.field(1).type, FieldGeometry);
    // The loop stops before Dflt, whose precision of 0 is checked below through the default width
    // and decimals it gets in the header.
    for (size_t i = 0; i + 1 < defs.size(); ++i) {
        EXPECT_EQ(f.field(static_cast<int32_t>(i + 2)).name, defs[i].name);
        EXPECT_EQ(f.field(static_cast<int32_t>(i + 2)).type, defs[i].type) << defs[i].name;
    }

    // The dBASE header holds the widths and decimals as given.
    std::vector<korvane::test::DbfColumn> cols = dbfColumns(fc->dbfPath());
    // The header has nine columns: FID and Shape are not dBASE columns.
    ASSERT_EQ(cols.size(), 9u);
    struct Expect {
        const char* name;
        char type;
        int width, decimals;
    } expect[] = {{"Name", 'C', 40, 0},  {"RunDate", 'C', 25, 0}, {"Run", 'N', 3, 0},
                  {"Total", 'N', 9, 0},  {"Area", 'N', 20, 5},    {"CA", 'N', 30, 16},
                  {"Ratio", 'N', 19, 11}, {"Seen", 'D', 8, 0},    {"Dflt", 'N', 19, 11}};
    for (size_t i = 0; i < cols.size(); ++i) {
        EXPECT_EQ(cols[i].name, expect[i].name);
        EXPECT_EQ(cols[i].type, expect[i].type) << expect[i].name;
        EXPECT_EQ(cols[i].width, expect[i].width) << expect[i].name;
        EXPECT_EQ(cols[i].decimals, expect[i].decimals) << expect[i].name;
    }

    // Reopened (a new object: the first is released), the definitions read
    // back, the single fields keeping their type within this process.
    std::string path = fc->path();
    // Dropping the only reference lets the open below build a fresh object from the files rather
    // than hand back this one.
    fc.reset();
    auto again = FeatureClass::open(path);
    const Fields& g = again->fields();
    // find matches names in any case: "name" and "RUN" locate Name and Run.
    EXPECT_EQ(g.field(g.find("name")).length, 40);
    EXPECT_EQ(g.field(g.find("RUN")).type, FieldSmallInteger);
    EXPECT_EQ(g.field(g.find("RUN")).precision, 3);
    EXPECT_EQ(g.field(g.find("Area")).type, FieldSingle);
    EXPECT_EQ(g.field(g.find("Area")).precision, 20);
    EXPECT_EQ(g.field(g.find("Area")).scale, 5);
    EXPECT_EQ(g.field(g.find("CA")).scale, 16);
    EXPECT_EQ(g.field(g.find("Ratio")).type, FieldDouble);
    EXPECT_EQ(g.field(g.find("Seen")).type, FieldDate);
}

TEST(Table, ForeignFilesFollowTheReopenRule) {
    // The sample landscape was written elsewhere: its types are inferred.
    std::string samples = korvane::test::samplesFolder();
    auto fc = FeatureClass::open(samples + "/lsm-landscape/landscape_polygons.shp");
    EXPECT_EQ(fc->rowCount(), 28);
    EXPECT_EQ(fc->shapeType(), ShapeType::Polygon);
    EXPECT_EQ(fc->units(), 0);  // no .prj
    ASSERT_GE(fc->findField("class"), 2);
    ASSERT_GE(fc->findField("PATCH"), 2);
    // A field written elsewhere gets its type from the header: width up to 5 gives a small
    // integer, more gives an integer, and any decimals give a double. For example, width 4 with 0
    // decimals reads as FieldSmallInteger.
    for (const char* name : {"class", "patch"}) {
        const FieldDef& d = fc->fields().field(fc->findField(name));
        int32_t want = d.precision <= 5 ? FieldSmallInteger : FieldInteger;
        if (d.scale > 0) want = FieldDouble;
        EXPECT_EQ(d.type, want) << name;
    }
    // Every polygon has an area, read off its shape; ids run from 0 in file order.
    Cursor c = fc->search(nullptr, true);
    int64_t expectId = 0;
    double total = 0;
    while (RowPtr r = c.next()) {
        EXPECT_EQ(r->oid(), expectId++);
        EXPECT_GT(r->shape().area(), 0);
        total += r->shape().area();
    }
    EXPECT_EQ(expectId, 28);
    Envelope e = fc->extent();
    // The sum of the polygon areas can be no larger than the extent box when the polygons do not
    // overlap; the factor allows for rounding.
    EXPECT_LE(total, e.width() * e.height() * (1 + 1e-9));
}

TEST(Table, RefusesFieldsTheFileCannotHold) {
    TempFolder tmp;
    auto ws = ShapefileWorkspace::open(tmp.path());
    auto t = ws.createTable("t", {{"Name", FieldString, 10, 0, 0}});
    const FieldDef refused[] = {
        {"ElevenChars", FieldDouble, 0, 10, 2},  // the driver would cut it to 10
        {"", FieldString, 5, 0, 0},
        {"\xc3\x89pinette", FieldInteger, 0, 5, 0},  // not ASCII
        {"tab\there", FieldInteger, 0, 5, 0},
        {"has space", FieldInteger, 0, 5, 0},
        {"NAME", FieldString, 5, 0, 0},  // duplicate, any case
        {"Geom", FieldGeometry, 0, 0, 0},
        {"Big", FieldString, 300, 0, 0},
        {"Dec", FieldDouble, 0, 5, 4},  // no room for the point and a digit
        {"Odd", 42, 0, 0, 0},
    };
    // Each definition must be refused on its own; the streamed name shows which one got through.
    for (const FieldDef& d : refused) {
        EXPECT_THROW(t->addField(d), Failure) << d.name;
    }
    // The count stays at OID plus Name and the header keeps its one column, so a refused field
    // writes nothing.
    EXPECT_EQ(t->fields().count(), 2);
    EXPECT_EQ(dbfColumns(t->dbfPath()).size(), 1u);
    // A name of exactly ten characters is the longest accepted.
    t->addField({"Long_Name1", FieldDouble, 0, 12, 3});
    EXPECT_EQ(dbfColumns(t->dbfPath()).back().name, "Long_Name1");
}

// Every name dBASE stores is created as named: metric codes and cross-tab
// columns keep their signs, and a leading digit is no obstacle.
TEST(Table, CreatesEveryNameDbaseStores) {
    TempFolder tmp;
    auto ws = ShapefileWorkspace::open(tmp.path());
    const std::vector<FieldDef> defs = {
        {"%LAND", FieldDouble, 0, 30, 2}, {"C%LAND", FieldDouble, 0, 30, 2}, {"Class-All", FieldDouble, 0, 30, 2},
        {"9lives", FieldInteger, 0, 5, 0}, {"a.b!~{}", FieldString, 4, 0, 0},
    };
    auto t = ws.createTable("t", defs);
    t->addField({"Class-10", FieldDouble, 0, 30, 2});
    std::vector<std::string> names;
    for (const auto& c : dbfColumns(t->dbfPath())) names.push_back(c.name);
    // Each name comes back byte for byte, signs and leading digit included, in the order added.
    EXPECT_EQ(names, (std::vector<std::string>{"%LAND", "C%LAND", "Class-All", "9lives", "a.b!~{}", "Class-10"}));
    t->close();
    auto again = Table::open(tmp.file("t.dbf"));
    // findField ignores case and gives the same index as fields().find on the stored spelling.
    EXPECT_EQ(again->findField("class-all"), again->fields().find("Class-All"));
    EXPECT_GE(again->findField("%LAND"), 0);
}

TEST(Table, FieldNamesAreCutDeterministicallyAndSuffixedOnCollision) {
    struct Case {
        const char* wanted;
        std::vector<std::string> taken;
        const char* name;
    };
    const Case cases[] = {
        {"Class-All", {}, "Class-All"},
        {"Class-Regeneration", {}, "Class-Rege"},
        {"Class-Regeneration", {"Class-Rege"}, "Class-Re_1"},
        {"Class-Regeneration", {"class-rege", "Class-Re_1"}, "Class-Re_2"},
        {"REGION", {"region"}, "REGION_1"},
        {"Old Growth", {}, "Old_Growth"},
        {"", {}, "F"},
    };
    // Names are cut to ten characters. On a collision in any case, the tail gives way to _n so the
    // name stays ten long: "Class-Rege" is taken, so "Class-Re" plus "_1". A space becomes an
    // underscore, and an empty wish becomes "F".
    for (const Case& c : cases) {
        EXPECT_EQ(dbfFieldNameFor(c.wanted, c.taken), c.name) << c.wanted;
        // Whatever the cutting and suffixing produce must itself pass the validity check.
        EXPECT_TRUE(isValidDbfFieldName(dbfFieldNameFor(c.wanted, c.taken)));
    }
}

TEST(Table, ValuesRoundTripAndAreCheckedAgainstTheirField) {
    TempFolder tmp;
    auto ws = ShapefileWorkspace::open(tmp.path());
    auto t = ws.createTable("vals", {{"Txt", FieldString, 8, 0, 0},
                                     {"Short", FieldSmallInteger, 0, 4, 0},
                                     {"Sgl", FieldSingle, 0, 20, 5},
                                     {"Dbl", FieldDouble, 0, 12, 3},
                                     {"Day", FieldDate, 0, 0, 0}});
    RowPtr r = t->createRow();
    // In UTF-8 "naïve" takes six bytes, within the column length of 8.
    r->setValue("Txt", std::string("naïve"));
    // 12.6 given to a small-integer field is rounded, not refused, and reads back as 13.
    r->setValue("Short", 12.6);  // rounds
    r->setValue("Sgl", 0.1);
    r->setValue("Dbl", std::string("-12.5"));
    r->setValue("Day", std::string("2024-02-29"));
    r->store();
    EXPECT_EQ(r->oid(), 0);
    RowPtr blank = t->createRow();
    // A row stored with nothing set is kept with every field null and takes the next id, 1.
    blank->store();
    EXPECT_EQ(blank->oid(), 1);

    // Conversions that would lose or invent data are refused.
    RowPtr bad = t->createRow();
    // 40000 is refused by setValue itself, before any width check at store.
    EXPECT_THROW(bad->setValue("Short", 40000), Failure);
    EXPECT_THROW(bad->setValue("Short", std::string("x")), Failure);
    EXPECT_THROW(bad->setValue("Day", 3), Failure);
    // The id field cannot be set, and an unknown name is refused like a bad value.
    EXPECT_THROW(bad->setValue("OID", 3), Failure);
    EXPECT_THROW(bad->setValue("Nope", 3), Failure);
    // Values wider than their column are refused when stored, and nothing is written.
    bad->setValue("Txt", std::string("too long text"));
    // "too long text" is 13 characters against a length of 8; the width check happens only at
    // store.
    EXPECT_THROW(bad->store(), Failure);
    bad->setValue("Txt", std::string("ok"));
    bad->setValue("Short", 12345);
    // 12345 needs five digits and Short has four.
    EXPECT_THROW(bad->store(), Failure);
    bad->setValue("Short", 1);
    bad->setValue("Dbl", 123456789.0);
    // With 3 decimals, 123456789.0 prints as 123456789.000, 13 characters against a width of 12.
    EXPECT_THROW(bad->store(), Failure);
    // The three refused stores added no record: only the first two rows exist.
    EXPECT_EQ(t->rowCount(), 2);

    std::string path = t->path();
    // Every row and the table are released so that the open below rereads the file.
    r.reset();
    blank.reset();
    bad.reset();
    t.reset();
    auto back = Table::open(path);
    RowPtr a = back->row(0);
    EXPECT_EQ(std::get<std::string>(a->value("Txt")), "naïve");
    EXPECT_EQ(std::get<int32_t>(a->value("Short")), 13);
    // A single field reads back as a float, so the check is made at float precision.
    EXPECT_FLOAT_EQ(std::get<float>(a->value("Sgl")), 0.1f);
    EXPECT_DOUBLE_EQ(std::get<double>(a->value("Dbl")), -12.5);
    EXPECT_EQ(std::get<Date>(a->value("Day")), (Date{2024, 2, 29}));
    RowPtr b = back->row(1);
    // The loop starts at 1 to skip the id field, which is never null.
    for (int32_t i = 1; i < b->fields().count(); ++i) EXPECT_TRUE(isNull(b->value(i))) << i;
    // Row ids past the last row, or below 0, are refused rather than returning an empty row.
    EXPECT_THROW(back->row(2), Failure);
    EXPECT_THROW(back->row(-1), Failure);

    std::ostringstream out;
    korvane::app::printTable(*back, out);
    // printTable writes a tab-separated header, then one line per row; null values print as empty
    // strings between the tabs.
    EXPECT_EQ(out.str(), "Txt\tShort\tSgl\tDbl\tDay\nnaïve\t13\t0.1\t-12.5\t2024-02-29\n\t\t\t\t\n");
}

// A statistics table stores single-precision values in columns of 16
// decimals; printed, they read as the column holds them, unpadded.
TEST(Table, StoredRealsPrintWithoutTheirPaddingZeros) {
    struct Case { int32_t type, scale; Value value; const char* shown; };
    const Case cases[] = {
        {FieldSingle, 16, Value{47402.28125f}, "47402.28125"},
        {FieldDouble, 16, Value{56.0}, "56"},
        {FieldDouble, 16, Value{1.0 / 3}, "0.3333333333333333"},
        {FieldDouble, 5, Value{2500.5}, "2500.5"},
        {FieldDouble, 5, Value{0.000001}, "0"},
        {FieldDouble, 5, Value{-0.000001}, "0"},
        {FieldDouble, 5, Value{-12.25}, "-12.25"},
        {FieldInteger, 0, Value{int32_t{100}}, "100"},
    };
    // Stored values print without padding zeros: a double 56.0 in a 16-decimal column prints as
    // "56". A value smaller than half the last decimal prints as "0", and never as "-0".
    for (const Case& c : cases)
        EXPECT_EQ(formatStored(FieldDef{"V", c.type, 0, 20, c.scale}, c.value), c.shown) << c.shown;
}

TEST(Table, CursorsSearchUpdateAndStayIndependent) {
    TempFolder tmp;
    auto ws = ShapefileWorkspace::open(tmp.path());
    auto fc = makePlots(ws, 9);
    EXPECT_EQ(fc->rowCount(), 9);
    QueryFilter b("Class = 'B'");
    // The classes cycle A, B, C over ids 0..8, so B rows are 1, 4 and 7.
    EXPECT_EQ(idsOf(fc->search(&b, false)), (std::vector<int64_t>{1, 4, 7}));
    QueryFilter big("Count>=50 AND NOT Class='C'");
    // Counts are 10 times the id, so Count>=50 selects 5..8; dropping class C removes 5 and 8,
    // leaving 6 and 7.
    EXPECT_EQ(idsOf(fc->search(&big, true)), (std::vector<int64_t>{6, 7}));
    EXPECT_EQ(fc->rowCount(&big), 2);
    // A text value must be quoted, and a number is not compared with a text field; both are
    // refused when the search is made.
    QueryFilter unquoted("Class = B");
    EXPECT_THROW(fc->search(&unquoted, true), Failure);
    QueryFilter numberAsText("Class = 1");
    EXPECT_THROW(fc->search(&numberAsText, true), Failure);

    {
        // Two cursors on one class run side by side.
        Cursor outer = fc->search(nullptr, false);
        RowPtr first = outer.next();
        // The inner cursor is opened while the outer one is still part way through, and neither
        // moves the other.
        Cursor inner = fc->search(&b, true);
        EXPECT_EQ(inner.next()->oid(), 1);
        EXPECT_EQ(outer.next()->oid(), 1);
        EXPECT_EQ(first->oid(), 0);  // a non-recycled row keeps its values

        // A recycling cursor hands out one row object.
        Cursor rec = fc->search(nullptr, true);
        // With recycling, every next returns the same Row object filled with the next record, so a
        // held pointer sees each record overwrite the last.
        RowPtr r1 = rec.next();
        Row* addr = r1.get();
        EXPECT_EQ(rec.next().get(), addr);
    }

    // Update every feature's area from its shape, as the support fields do.
    {
        // A non-recycling update cursor; updateRow writes back each row's new Area.
        Cursor up = fc->update(nullptr, false);
        while (RowPtr r = up.next()) {
            r->setValue("Area", r->shape().area() * 2);
            up.updateRow(*r);
        }
    }
    RowPtr f8 = fc->feature(8);
    // Row 8 is a square of side 9: area 81, doubled to 162 in the field, while the shape and its
    // length of 36 are unchanged.
    EXPECT_DOUBLE_EQ(toDouble(f8->value("Area")), 2 * 81.0);
    EXPECT_DOUBLE_EQ(f8->shape().area(), 81.0);
    EXPECT_DOUBLE_EQ(f8->shape().length(), 36.0);

    // Deleting through an update cursor removes the record from searches.
    {
        QueryFilter c("Class = 'C'");
        // Class C rows are ids 2, 5 and 8, so deleting them leaves 0, 1, 3, 4, 6 and 7.
        Cursor up = fc->update(&c, true);
        while (up.next()) up.deleteRow();
    }
    EXPECT_EQ(idsOf(fc->search(nullptr, true)), (std::vector<int64_t>{0, 1, 3, 4, 6, 7}));
    EXPECT_EQ(fc->rowCount(), 6);
    EXPECT_THROW(fc->row(2), Failure);
    // Flushing writes the deletions, but ids are not renumbered while the class stays open.
    fc->flush();  // ids stay put while the class is open
    EXPECT_EQ(fc->feature(7)->oid(), 7);

    // Closed and reopened, the file is packed: ids run from 0 again.
    std::string path = fc->path();
    f8.reset();
    fc.reset();
    // After reopening, the six remaining records take ids 0..5 in file order, so row 5 is the
    // former id 7, with Count 70.
    auto packed = FeatureClass::open(path);
    EXPECT_EQ(packed->rowCount(), 6);
    EXPECT_EQ(idsOf(packed->search(nullptr, true)), (std::vector<int64_t>{0, 1, 2, 3, 4, 5}));
    EXPECT_EQ(std::get<int32_t>(packed->row(5)->value("Count")), 70);
}

TEST(Table, RecordsMarkedDeletedByOtherProgramsAreNotRows) {
    TempFolder tmp;
    auto ws = ShapefileWorkspace::open(tmp.path());
    {
        auto t = ws.createTable("marks", {{"N", FieldInteger, 0, 4, 0}});
        for (int i = 0; i < 4; ++i) {
            RowPtr r = t->createRow();
            r->setValue("N", i);
            r->store();
        }
    }
    // Mark record 2 deleted, as a dBASE program leaves it before packing.
    std::string dbf = tmp.file("marks.dbf");
    std::vector<uint8_t> b = readBytes(dbf);
    // In the dBASE header, bytes 8–9 hold the header length and bytes 10–11 the record length, low
    // byte first. Record 2 begins at header + 2 * record, and its first byte is the deletion flag.
    size_t header = b[8] | (b[9] << 8), record = b[10] | (b[11] << 8);
    b[header + 2 * record] = '*';
    korvane::test::writeText(dbf, std::string(b.begin(), b.end()));

    // The table from the block above was released at its end, so this open reads the patched file.
    auto t = ws.openTable("marks");
    // The marked record is skipped: three rows, ids 1 and 3 keep their place, and id 2 cannot be
    // fetched.
    EXPECT_EQ(t->rowCount(), 3);
    EXPECT_EQ(idsOf(t->search(nullptr, true)), (std::vector<int64_t>{0, 1, 3}));
    EXPECT_THROW(t->row(2), Failure);
    t->row(0)->deleteRow();
    EXPECT_EQ(t->rowCount(), 2);
}

TEST(Table, TheDbfOfAShapefileOpensAsItsFeatureClass) {
    TempFolder tmp;
    auto ws = ShapefileWorkspace::open(tmp.path());
    makePlots(ws, 2);
    TablePtr t = Table::open(tmp.file("plots.dbf"));
    ASSERT_TRUE(t->isFeatureClass());
    // Opening through the .dbf and through the workspace by name gives the same object.
    EXPECT_EQ(t, ws.openFeatureClass("plots"));
    RowPtr r = t->row(1);
    r->setValue("Count", 5);
    r->store();
    r.reset();
    t.reset();
    // The name may be given with or without the .shp extension.
    auto fc = ws.openFeatureClass("plots.shp");
    EXPECT_EQ(std::get<int32_t>(fc->row(1)->value("Count")), 5);
    // Row 1 is a square of side 2; writing an attribute through the .dbf view leaves its shape of
    // area 4 in place.
    EXPECT_DOUBLE_EQ(fc->row(1)->shape().area(), 4.0);  // the shape is kept
}

TEST(Table, ReadOnlyFilesAreRefusedAndLeftUnchanged) {
    TempFolder tmp;
    auto ws = ShapefileWorkspace::open(tmp.path());
    // The returned class is dropped at once, so the open below reads the files afresh.
    std::string path = makePlots(ws, 3)->path();  // released at once
    std::string dbf = tmp.file("plots.dbf");
    // Only the .dbf is made read-only, yet that alone makes the whole class read-only.
    setReadOnly(dbf, true);
    std::vector<std::vector<uint8_t>> before;
    for (const char* ext : {".shp", ".shx", ".dbf"}) before.push_back(readBytes(tmp.file(std::string("plots") + ext)));

    auto fc = FeatureClass::open(path);
    EXPECT_TRUE(fc->isReadOnly());
    // A read-only class can still be copied, but not deleted.
    EXPECT_TRUE(fc->canCopy());
    EXPECT_FALSE(fc->canDelete());
    auto expectDenied = [](auto&& action) {
        try {
            action();
            ADD_FAILURE() << "not refused";
        } catch (const Failure& f) {
            EXPECT_EQ(f.number(), err::HostAccessDenied) << f.description();
        }
    };
    expectDenied([&] { fc->addField({"Perimeter", FieldSingle, 0, 20, 5}); });
    expectDenied([&] { fc->deleteField("Count"); });
    expectDenied([&] { fc->update(nullptr, false); });
    expectDenied([&] { fc->insert(true); });
    expectDenied([&] {
        RowPtr r = fc->row(0);
        r->setValue("Count", 99);
        r->store();
    });
    expectDenied([&] { fc->row(1)->deleteRow(); });
    expectDenied([&] { ws.deleteDataset("plots"); });
    // Reading still works.
    EXPECT_EQ(fc->rowCount(), 3);
    EXPECT_EQ(fc->fields().count(), 5);

    std::vector<std::vector<uint8_t>> after;
    for (const char* ext : {".shp", ".shx", ".dbf"}) after.push_back(readBytes(tmp.file(std::string("plots") + ext)));
    // Every refused action left the .shp, .shx and .dbf byte for byte as they were.
    EXPECT_EQ(before, after);

    // Once writable again the same object can write.
    setReadOnly(dbf, false);
    fc->addField({"Perimeter", FieldSingle, 0, 20, 5});
    EXPECT_EQ(dbfColumns(dbf).back().name, "Perimeter");
}

TEST(Workspace, CopiesExportsAndDeletesWholeDatasets) {
    TempFolder tmp;
    auto ws = ShapefileWorkspace::open(tmp.path());
    auto fc = makePlots(ws, 6);
    korvane::test::writeText(tmp.file("plots.prj"),
                             "GEOGCS[\"GCS_WGS_1984\",DATUM[\"D_WGS_1984\",SPHEROID[\"WGS_1984\",6378137.0,"
                             "298.257223563]],PRIMEM[\"Greenwich\",0.0],UNIT[\"Degree\",0.0174532925199433]]");
    korvane::test::writeText(tmp.file("plots.sbn"), "index");
    korvane::test::writeText(tmp.file("plots.QIX"), "index");
    // This file shares the prefix "plots" but is its own dataset; the delete below must leave it.
    korvane::test::writeText(tmp.file("plots_keep.dbf"), "not ours");

    // Full copy: every file, byte for byte, under the new name.
    TablePtr copy = ws.copyDataset(*fc, "copy");
    ASSERT_TRUE(copy->isFeatureClass());
    EXPECT_EQ(copy->rowCount(), 6);
    EXPECT_EQ(readBytes(tmp.file("copy.dbf")), readBytes(tmp.file("plots.dbf")));
    EXPECT_TRUE(stdfs::exists(tmp.file("copy.prj")));
    // Copying onto a name that already exists is refused.
    EXPECT_THROW(ws.copyDataset(*fc, "copy"), Failure);  // exists

    // Export of a selection: only those features, same fields and system.
    SelectionSet sel(fc);
    // Features are added as 4 then 1, yet part row 1 holds Count 40 and area 25, which is feature
    // 4: the export writes features in id order.
    sel.add(4);
    sel.add(1);
    auto part = ws.exportFeatures(*fc, sel, "part");
    EXPECT_EQ(part->rowCount(), 2);
    EXPECT_EQ(part->fields().all(), fc->fields().all());
    // part keeps the units value the source has from its .prj.
    EXPECT_EQ(part->units(), 11);
    RowPtr p1 = part->row(1);
    EXPECT_EQ(std::get<int32_t>(p1->value("Count")), 40);
    EXPECT_DOUBLE_EQ(p1->shape().area(), 25.0);
    auto cols = dbfColumns(tmp.file("part.dbf"));
    auto srcCols = dbfColumns(tmp.file("plots.dbf"));
    ASSERT_EQ(cols.size(), srcCols.size());
    // The export keeps each column's width and decimals, not just its field type.
    for (size_t i = 0; i < cols.size(); ++i) {
        EXPECT_EQ(cols[i].width, srcCols[i].width);
        EXPECT_EQ(cols[i].decimals, srcCols[i].decimals);
    }

    // Delete: every sidecar goes, other datasets stay, the open object closes.
    ws.deleteDataset("plots");
    for (const char* ext : {".shp", ".shx", ".dbf", ".prj", ".cpg", ".sbn", ".QIX"})
        EXPECT_FALSE(stdfs::exists(tmp.file(std::string("plots") + ext))) << ext;
    EXPECT_TRUE(stdfs::exists(tmp.file("plots_keep.dbf")));
    EXPECT_TRUE(stdfs::exists(tmp.file("copy.shp")));
    // Deleting the dataset closes the open object, so later calls on it throw.
    EXPECT_THROW(fc->rowCount(), Failure);
    EXPECT_THROW(ws.deleteDataset("plots"), Failure);
    EXPECT_FALSE(ws.exists("plots"));
    // exists accepts the name with or without the extension.
    EXPECT_TRUE(ws.exists("copy.shp"));
}

TEST(Table, DbaseTablesOpenAsStandaloneTables) {
    TempFolder tmp;
    auto ws = ShapefileWorkspace::open(tmp.path());
    {
        // Naming the table with its .dbf extension makes a standalone table named "stats" with no
        // .shp, and its id field is called OID.
        auto t = ws.createTable("stats.dbf", {{"Class", FieldString, 40, 0, 0}, {"CA", FieldSingle, 0, 30, 16}});
        EXPECT_FALSE(t->isFeatureClass());
        EXPECT_EQ(t->oidFieldName(), "OID");
        RowPtr r = t->createRow();
        r->setValue("Class", std::string("All"));
        r->setValue("CA", 12.5);
        r->store();
    }
    EXPECT_FALSE(stdfs::exists(tmp.file("stats.shp")));
    StandaloneTablePtr st = openTableFile(tmp.file("stats.dbf"));
    EXPECT_EQ(st->name(), "stats");
    ASSERT_TRUE(st->table);
    std::ostringstream out;
    korvane::app::printTable(*st->table, out);
    // The single value 12.5 prints as stored, without padding zeros.
    EXPECT_EQ(out.str(), "Class\tCA\nAll\t12.5\n");

    OpenedData d = openData(tmp.file("stats.dbf"));
    // openData gives a table and no layer for a .dbf; an unknown extension and a missing file are
    // both refused.
    EXPECT_TRUE(d.table && !d.layer);
    EXPECT_THROW(openData(tmp.file("stats.txt")), Failure);
    EXPECT_THROW(openData(tmp.file("missing.shp")), Failure);
}

TEST(Table, AddsAndDeletesFieldsOnFilledTables) {
    TempFolder tmp;
    auto ws = ShapefileWorkspace::open(tmp.path());
    auto fc = makePlots(ws, 4);
    fc->addField({"Perimeter", FieldSingle, 0, 20, 5});
    {
        Cursor up = fc->update(nullptr, true);
        while (RowPtr r = up.next()) {
            // Row 3 is a square of side 4, so its Perimeter is 16.
            r->setValue("Perimeter", r->shape().length());
            up.updateRow(*r);
        }
    }
    // deleteField matches in any case; FID, Shape and unknown names are refused.
    fc->deleteField("count");
    EXPECT_EQ(fc->findField("Count"), -1);
    EXPECT_THROW(fc->deleteField("FID"), Failure);
    EXPECT_THROW(fc->deleteField("Shape"), Failure);
    EXPECT_THROW(fc->deleteField("nothing"), Failure);
    std::string path = fc->path();
    fc.reset();
    auto back = FeatureClass::open(path);
    EXPECT_EQ(back->fields().names(), (std::vector<std::string>{"FID", "Shape", "Class", "Area", "Perimeter"}));
    EXPECT_FLOAT_EQ(std::get<float>(back->row(3)->value("Perimeter")), 16.0f);
    // Row 3 still has class A, because 3 mod 3 is 0, after the column before it was removed.
    EXPECT_EQ(std::get<std::string>(back->row(3)->value("Class")), "A");
}

// A dBASE file holds at most 255 fields (other programs refuse one with
// more): every way of adding fields refuses the 256th before it writes,
// naming the table and its count, and leaves the files as they were.
TEST(Table, ATableOf255FieldsTakesNoMore) {
    TempFolder tmp;
    auto ws = ShapefileWorkspace::open(tmp.path());
    // The fields F1..Fn are three-digit integers, so each name is valid and each column is narrow.
    auto fieldsOf = [](int n) {
        std::vector<FieldDef> defs;
        for (int i = 1; i <= n; ++i) defs.push_back({"F" + std::to_string(i), FieldInteger, 0, 3, 0});
        return defs;
    };
    // Creates a polygon class of n fields holding one feature, flushed, so each case starts from a
    // filled table on disk.
    auto filled = [&](const std::string& name, int n) {
        auto fc = ws.createFeatureClass(name, fieldsOf(n), ShapeType::Polygon);
        auto f = fc->createFeature();
        f->setShape(square(0, 0, 1));
        f->setValue("F1", 7);
        f->store();
        fc->flush();
        return fc;
    };
    const std::vector<FieldDef> two = {{"Area", FieldSingle, 0, 20, 5}, {"Perimeter", FieldSingle, 0, 20, 5}};
    struct Case {
        const char* what;
        int fields;   // of the table before
        std::function<void(FeatureClass&)> add;
        const char* count;   // what the message says
    } cases[] = {
        {"one field", 255, [&](FeatureClass& fc) { fc.addField(two[0]); }, "Cannot add a field to "},
        {"two fields at once", 254, [&](FeatureClass& fc) { fc.addFields(two); }, "Cannot add 2 fields to "},
        {"a rewrite with added fields", 255,
         [&](FeatureClass& fc) {
             std::vector<std::string> keep;
             for (const FieldDef& d : fieldsOf(255)) keep.push_back(d.name);
             // Keeping all 255 and adding one makes 256; the callback is never reached because the
             // limit is checked first.
             fc.rewriteFields(keep, {two[0]}, [](const Row&, Table::AddedValues&) { return true; });
         },
         "Cannot add a field to "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The case's index, got by subtracting pointers, names a separate table per case: t0, t1,
        // t2.
        auto fc = filled("t" + std::to_string(&c - cases), c.fields);
        const std::string dbf = fc->dbfPath();
        const auto before = readBytes(dbf);
        try {
            c.add(*fc);
            ADD_FAILURE() << "added";
        } catch (const Failure& f) {
            // The message must match exactly: the added count, the .dbf path, the table's current
            // count, and that nothing changed.
            EXPECT_EQ(f.description(), std::string(c.count) + dbf + ": it has " + std::to_string(c.fields) +
                                           " fields, and a dBASE table holds at most 255.  Nothing was changed.");
        }
        // The field list is still the original fields plus FID and Shape.
        EXPECT_EQ(fc->fields().count(), c.fields + 2);
        // Flushing before the byte comparison makes sure nothing was buffered for a later write.
        fc->flush();
        EXPECT_EQ(readBytes(dbf), before);
    }

    // A new dataset of 256 fields is refused before any file is made; 255
    // fields are written and read back.
    EXPECT_THROW(ws.createFeatureClass("big", fieldsOf(256), ShapeType::Polygon), Failure);
    EXPECT_THROW(ws.createTable("big", fieldsOf(256)), Failure);
    EXPECT_FALSE(stdfs::exists(tmp.file("big.dbf")));
    EXPECT_FALSE(stdfs::exists(tmp.file("big.shp")));
    ws.createTable("most", fieldsOf(255));
    EXPECT_EQ(dbfColumns(tmp.file("most.dbf")).size(), 255u);
}

// The limit counts the fields a rewrite keeps, not the ones it drops: a table
// of 255 fields rewritten without one of them takes Area in its place.
TEST(Table, ARewriteCountsOnlyTheFieldsItKeeps) {
    TempFolder tmp;
    auto ws = ShapefileWorkspace::open(tmp.path());
    std::vector<FieldDef> defs;
    for (int i = 1; i <= 255; ++i) defs.push_back({"F" + std::to_string(i), FieldInteger, 0, 3, 0});
    auto fc = ws.createFeatureClass("full", defs, ShapeType::Polygon);
    auto f = fc->createFeature();
    f->setShape(square(0, 0, 2));
    f->setValue("F1", 7);
    // 254 fits the three-digit column, so F254 reads back as 254.
    f->setValue("F254", 254 % 1000);
    f->store();
    fc->flush();
    std::vector<std::string> keep;
    for (int i = 1; i <= 254; ++i) keep.push_back("F" + std::to_string(i));
    // Keeping F1..F254 and adding Area makes 255, within the limit; the callback fills the added
    // value from each row's shape.
    ASSERT_TRUE(fc->rewriteFields(keep, {{"Area", FieldDouble, 0, 20, 5}}, [](const Row& row, Table::AddedValues& added) {
        added[0] = row.shape().area();
        return true;
    }));
    fc->flush();
    const std::vector<korvane::test::DbfColumn> columns = dbfColumns(fc->dbfPath());
    // F254 is the 254th column at index 253, and Area takes the last place, index 254, that F255
    // left.
    ASSERT_EQ(columns.size(), 255u);
    EXPECT_EQ(columns[253].name, "F254");
    EXPECT_EQ(columns[254].name, "Area");
    auto back = FeatureClass::open(fc->path());
    EXPECT_EQ(toDouble(back->row(0)->value("F1")), 7);
    EXPECT_EQ(toDouble(back->row(0)->value("F254")), 254);
    EXPECT_DOUBLE_EQ(toDouble(back->row(0)->value("Area")), 4);
    EXPECT_EQ(back->findField("F255"), -1);
}

TEST(Table, ShapesMustFitTheClass) {
    TempFolder tmp;
    auto ws = ShapefileWorkspace::open(tmp.path());
    auto fc = ws.createFeatureClass("pts", {{"Id", FieldInteger, 0, 5, 0}}, ShapeType::Point);
    RowPtr r = fc->createFeature();
    // A point class refuses a polygon shape when it is set, not when it is stored.
    EXPECT_THROW(r->setShape(square(0, 0, 1)), Failure);
    r->setShape(Geometry::point(3, 4));
    r->store();
    RowPtr empty = fc->createFeature();
    // A feature stored without a shape keeps a null shape, which reads back as empty.
    empty->store();  // a null shape
    auto t = ws.createTable("t", {});
    // A table without geometry refuses any shape.
    EXPECT_THROW(t->createRow()->setShape(Geometry::point(1, 1)), Failure);
    EXPECT_EQ(fc->row(0)->shape().points(), (std::vector<Point>{{3, 4}}));
    EXPECT_TRUE(fc->row(1)->shape().isEmpty());
}

}  // namespace

namespace {

// Overwrites bytes in place at a byte offset. Opening for both input and output keeps the file's
// length, so only the patched bytes change.
void patchBytes(const std::string& path, long at, const std::vector<uint8_t>& bytes) {
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(at);
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace

// A shapefile whose files disagree is refused on open, naming the file,
// instead of being read in part.
TEST(Table, DamagedShapefilesAreRefusedOnOpen) {
    struct Case {
        const char* what;
        const char* file;   // the file the message names
        std::function<void(const std::string& base)> damage;
    } cases[] = {
        {"a .shp shorter than its index says", ".shp",
         [](const std::string& base) { stdfs::resize_file(base + ".shp", stdfs::file_size(base + ".shp") - 20); }},
        {"a record offset past the end", ".shx",
         [](const std::string& base) {
             // The third index entry points far beyond the .shp (header length kept).
             patchBytes(base + ".shx", 100 + 2 * 8, {0x00, 0x10, 0x00, 0x00});
         }},
        {"a .dbf record count that disagrees", ".dbf",
         [](const std::string& base) {
             auto bytes = readBytes(base + ".dbf");
             // The record count is a 32-bit little-endian value at offset 4; with four rows it
             // fits the low byte, and writing n - 1 makes it 3 against four records.
             uint32_t n = bytes[4] | (bytes[5] << 8);
             patchBytes(base + ".dbf", 4, {static_cast<uint8_t>(n - 1), 0, 0, 0});
         }},
        {"a .dbf shorter than its records", ".dbf",
         [](const std::string& base) { stdfs::resize_file(base + ".dbf", stdfs::file_size(base + ".dbf") - 30); }},
        // The fields (Class 10, Count 6, Area 20) need records of 37 bytes.
        {"a .dbf record length of 1", ".dbf", [](const std::string& base) { patchBytes(base + ".dbf", 10, {1, 0}); }},
        {"a .dbf record length longer than its fields", ".dbf",
         [](const std::string& base) { patchBytes(base + ".dbf", 10, {38, 0}); }},
        {"a .dbf field of length 0", ".dbf",
         [](const std::string& base) { patchBytes(base + ".dbf", 32 + 32 + 16, {0}); }},
        {"a .dbf field of length 0 and a record length to match", ".dbf",
         [](const std::string& base) {
             // Field descriptors start at byte 32, 32 bytes each, with the length at byte 16, so
             // this empties Count. Then 31 is the record length without Count's six bytes.
             patchBytes(base + ".dbf", 32 + 32 + 16, {0});
             patchBytes(base + ".dbf", 10, {31, 0});
         }},
        {"a .dbf header length that cuts off a field", ".dbf",
         [](const std::string& base) { patchBytes(base + ".dbf", 8, {32 + 32 * 2 + 1, 0}); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempFolder tmp;
        {
            auto ws = ShapefileWorkspace::open(tmp.path());
            // The class is closed before the damage so that nothing buffered is written over the
            // patched bytes.
            makePlots(ws, 4)->close();
        }
        c.damage(tmp.file("plots"));
        std::vector<std::vector<uint8_t>> before;
        for (const char* ext : {".shp", ".shx", ".dbf"}) before.push_back(readBytes(tmp.file("plots") + ext));
        try {
            Table::open(tmp.file("plots.shp"));
            ADD_FAILURE() << "opened";
        } catch (const Failure& f) {
            // The message must name the exact file the case damaged.
            EXPECT_NE(f.description().find(tmp.file("plots") + c.file), std::string::npos) << f.description();
        }
        std::vector<std::vector<uint8_t>> after;
        for (const char* ext : {".shp", ".shx", ".dbf"}) after.push_back(readBytes(tmp.file("plots") + ext));
        // A refused open must not have repaired or rewritten any of the three files.
        EXPECT_TRUE(after == before) << "the files changed";
    }
}

// The driver holds the last row it was given and writes it as the table
// closes: on a disk with room for every other row but not for that one, the
// close fails, names the table and counts as a failed write. The rows are as
// many as put the last one across a 4 KiB page, the third after the header's
// start; the room is stepped 4 KiB at a time until a run fits, and some step
// must fail at the close alone.
TEST(Table, ADriverCloseThatCannotWriteIsAFailedWriteNamingTheTable) {
    // Direct .dbf writes are turned off for the test and back on by the destructor, even when an
    // expectation fails, so later tests keep their usual write path.
    struct DriverWrites {
        DriverWrites() { data::setDirectDbfWrites(false); }
        ~DriverWrites() { data::setDirectDbfWrites(true); }
    } driverWrites;
    TempFolder tmp;
    const stdfs::path disk = tmp.file("disk");
    korvane::test::ChildOutcome out = korvane::test::runOnFullDisk(disk, 512 * 1024, [&](std::string& why) {
        const std::string dbf = (disk / "rows.dbf").string();
        bool closeAlone = false;
        // Free room rises from 0 to 64 KiB in seventeen 4 KiB steps; each step starts with no
        // filler and no table.
        for (std::uint64_t room = 0; room <= 64 * 1024; room += 4096) {
            const std::string at = std::to_string(room) + " bytes free: ";
            stdfs::remove(disk / "filler");
            stdfs::remove(dbf);
            TablePtr t = ShapefileWorkspace::open(disk.string())
                             .createTable("rows", {{"Name", FieldString, 20, 0, 0}, {"N", FieldInteger, 0, 9, 0}});
            const std::vector<uint8_t> head = readBytes(dbf);
            if (head.size() < 12) {
                why = "no dBASE header";
                return 5;
            }
            const int header = head[8] | head[9] << 8, record = head[10] | head[11] << 8;
            // This is enough rows for the last one to end past byte 3 * 4096. For example, a
            // 97-byte header and 30-byte records give 406 + 1 = 407 rows, the last ending at byte
            // 12307, past 12288.
            const int rows = (3 * 4096 - header) / record + 1;
            korvane::test::fillDisk(disk, room);
            // Cleared so that the failed-writes list below holds only this step's writes.
            clearFailedWrites();
            bool rowsTaken = true;
            try {
                InsertCursor inserts = t->insert(true);
                RowPtr row = inserts.createRowBuffer();
                for (int i = 0; i < rows; ++i) {
                    row->setValue("Name", "row " + std::to_string(i));
                    row->setValue("N", i);
                    inserts.insertRow(*row);
                }
            } catch (const Failure&) {
                rowsTaken = false;
            }
            std::string closeFailure;
            try {
                t->close();
            } catch (const Failure& f) {
                closeFailure = f.description();
            }
            // If a row's own insert hit the full disk, this step says nothing about the close, and
            // the loop moves to more room.
            if (!rowsTaken) continue;  // a row's own write found the disk full
            if (!closeFailure.empty()) {
                closeAlone = true;
                if (closeFailure.find("rows") == std::string::npos) {
                    why = at + "the failure does not name the table: " + closeFailure;
                    return 1;
                }
                // A failing close must be recorded against this .dbf among the failed writes.
                std::vector<stdfs::path> failed = failedWrites();
                if (std::find(failed.begin(), failed.end(), stdfs::path(dbf)) == failed.end()) {
                    why = at + "the failed close is not a failed write";
                    return 2;
                }
                continue;
            }
            // A close that reports nothing wrote every row.
            stdfs::remove(disk / "filler");
            try {
                if (int64_t n = Table::open(dbf)->rowCount(); n != rows) {
                    why = at + "the close reported success with " + std::to_string(n) + " of " +
                          std::to_string(rows) + " rows in the file";
                    return 3;
                }
            } catch (const Failure& f) {
                why = at + "the close reported success, but: " + f.description();
                return 3;
            }
            // The first step whose close succeeds ends the search; every later step would have
            // even more room.
            break;
        }
        // Unless some step failed at the close alone, the close path was never exercised, and the
        // run is counted as failed.
        if (!closeAlone) {
            why = "no step had room for the rows but not for the close";
            return 4;
        }
        return 0;
    });
    // The outcome may report the full-disk setup as unavailable, and then the test is skipped
    // instead of failing.
    if (out.skipped) GTEST_SKIP() << out.message;
    EXPECT_TRUE(out.exited && out.code == 0) << korvane::test::describe(out);
}
