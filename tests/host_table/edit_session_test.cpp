// Edit sessions: the changes of a run reach a table's files whole at the
// commit, byte for byte as the plain writes make them, or not at all.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <functional>
#include <optional>

#include "FaultInjection.h"
#include "TestFiles.h"
#include "host/Failure.h"
#include "host/FileReplace.h"
#include "host/table/TableImpl.h"
#include "host/table/Workspace.h"

using namespace korvane::host;
using korvane::test::FolderSnapshot;
using korvane::test::readBytes;
using korvane::test::TempFolder;
namespace stdfs = std::filesystem;
namespace t = korvane::host::testing;

namespace {

// Six squares: Code 1..6, Label "r<i>", Ratio empty.
std::string makeLayer(const std::string& folder) {
    // create_directories makes any missing parents and does nothing if the folder already exists,
    // so the workspace always has a folder to open.
    stdfs::create_directories(folder);
    auto ws = ShapefileWorkspace::open(folder);
    auto fc = ws.createFeatureClass("t",
                                    {{"Code", FieldSmallInteger, 0, 4, 0},
                                     {"Label", FieldString, 8, 0, 0},
                                     {"Ratio", FieldDouble, 0, 10, 3}},
                                    ShapeType::Polygon);
    // One row buffer serves all six rows. Each pass overwrites Code, Label and the shape before
    // insertRow. Ratio is never set, so it stays empty. For example, i = 2 gives Code 3, Label
    // "r2" and a square from x 4 to 5, y 0 to 1. The squares sit two units apart and never touch.
    InsertCursor ins = fc->insert(true);
    RowPtr r = ins.createRowBuffer();
    for (int i = 0; i < 6; ++i) {
        r->setValue("Code", i + 1);
        r->setValue("Label", "r" + std::to_string(i));
        r->setShape(Geometry::polygon({{{i * 2.0, 0}, {i * 2.0, 1}, {i * 2.0 + 1, 1}, {i * 2.0 + 1, 0}}}));
        ins.insertRow(*r);
    }
    // The cursor is flushed and the class closed so that the files on disk hold all six rows
    // before any test opens them again.
    ins.flush();
    fc->close();
    // The path of the .shp is what FeatureClass::open takes.
    return folder + "/t.shp";
}

// Every file's bytes, the .dbf's last-update date blanked (it is the day of
// writing).
std::map<std::string, std::vector<uint8_t>> filesOf(const std::string& folder) {
    std::map<std::string, std::vector<uint8_t>> out;
    // directory_iterator does not descend into subfolders. Keying the map by file name lets two
    // folders be compared file by file, whatever order the entries come in.
    for (const auto& e : stdfs::directory_iterator(folder)) {
        std::vector<uint8_t> b = readBytes(e.path().string());
        // Bytes 1 to 3 of the dBase header hold the year, month and day. They are zeroed, and the
        // bound check keeps a file shorter than four bytes from being overrun.
        if (e.path().extension() == ".dbf")
            for (size_t i = 1; i < 4 && i < b.size(); ++i) b[i] = 0;
        out[e.path().filename().string()] = std::move(b);
    }
    return out;
}

// The result of stat is ignored; on failure st stays zeroed and 0 is returned. A different inode
// after a commit shows that the file was replaced rather than rewritten in place.
ino_t inode(const std::string& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_ino;
}

// Ratio = Code / 4 for the rows of the cursor (every row, or the even ids).
void setRatios(FeatureClass& fc, bool evenOnly = false) {
    // With the ids starting at 0, row 2 has Code 3 and gets 0.75. With evenOnly, only ids 0, 2 and
    // 4 are set, to 0.25, 0.75 and 1.25. std::get throws if Code is not held as int32_t.
    Cursor c = fc.update(nullptr, true);
    while (RowPtr r = c.next()) {
        if (evenOnly && r->oid() % 2) continue;
        r->setValue("Ratio", std::get<int32_t>(r->value("Code")) / 4.0);
        c.updateRow(*r);
    }
}

// One kind of change, with flags saying which steps of a commit it reaches; both the comparison
// test and the fault test read them.
struct Work {
    const char* name;
    std::function<void(FeatureClass&)> run;
    bool driverStores;   // the driver itself stores rows, shapes and all
    bool shapesChanged;  // and its .shp and .shx differ: they are replaced too
    bool ownWrites;      // the data layer itself writes records or fields
};

// The function-local static is built once, so both tests walk the same list in the same order.
const std::vector<Work>& works() {
    static const std::vector<Work> w = {
        {"attribute updates", [](FeatureClass& fc) { setRatios(fc); }, false, false, true},
        {"fields added and filled",
         [](FeatureClass& fc) {
             fc.addFields({{"Extra", FieldInteger, 0, 6, 0}, {"Note", FieldString, 4, 0, 0}});
             Cursor c = fc.update(nullptr, true);
             while (RowPtr r = c.next()) {
                 r->setValue("Extra", static_cast<int32_t>(r->oid() * 100));
                 r->setValue("Note", std::string("n"));
                 c.updateRow(*r);
             }
         },
         false, false, true},
        {"a field copied and the old one deleted",
         [](FeatureClass& fc) {
             fc.addField({"Label2", FieldString, 8, 0, 0});
             Cursor c = fc.update(nullptr, true);
             while (RowPtr r = c.next()) {
                 r->setValue("Label2", r->value("Label"));
                 c.updateRow(*r);
             }
             fc.deleteField("Label");
         },
         false, false, true},
        {"rows stored with their shapes",
         [](FeatureClass& fc) {
             Cursor c = fc.update(nullptr, true);
             while (RowPtr r = c.next()) {
                 // The same geometry is written back, so the driver stores whole rows but the
                 // shapes' bytes stay as they were.
                 Geometry g = r->shape();
                 r->setShape(g);
                 r->setValue("Label", std::string("s") + std::to_string(r->oid()));
                 c.updateRow(*r);
             }
         },
         true, false, false},
        {"fields rewritten in one pass",
         [](FeatureClass& fc) {
             // The callback fills Twice from Code, so Code 3 gives 6. Returning true lets the
             // rewrite go on, and the result is checked.
             EXPECT_TRUE(fc.rewriteFields({"Code"}, {{"Twice", FieldInteger, 0, 6, 0}},
                                          [](const Row& r, Table::AddedValues& added) {
                                              added = {Value(std::get<int32_t>(r.value("Code")) * 2)};
                                              return true;
                                          }));
         },
         false, false, true},
        {"a row deleted",
         [](FeatureClass& fc) {
             // Row 4 holds Code 5. The remaining rows then get their ratios.
             fc.row(4)->deleteRow();
             setRatios(fc);
         },
         true, false, true},
        {"rows added",
         [](FeatureClass& fc) {
             // A seventh square at x 20 to 21 grows the .shp and .shx, so this is the one work
             // whose shape files must be replaced. Its Label is left unset.
             RowPtr r = fc.createRow();
             r->setValue("Code", 7);
             r->setShape(Geometry::polygon({{{20, 0}, {20, 1}, {21, 1}, {21, 0}}}));
             r->store();
             setRatios(fc);
         },
         true, true, true},
    };
    return w;
}

}  // namespace

// Each work runs twice on two identical six-row layers, once with plain writes and once inside an
// edit session, and the two folders must end up the same.
TEST(EditSession, ChangesReachTheFilesAsThePlainWritesMakeThem) {
    for (const Work& w : works()) {
        TempFolder tmp;
        std::string plain = makeLayer(tmp.file("plain"));
        std::string edited = makeLayer(tmp.file("edited"));
        {
            auto fc = FeatureClass::open(plain);
            w.run(*fc);
            fc->close();
        }
        // The inodes are taken before the session so the checks after the commit can tell replaced
        // shape files from untouched ones.
        ino_t shp = inode(tmp.file("edited/t.shp")), shx = inode(tmp.file("edited/t.shx"));
        // The counters are read before the run so that only this work's direct .dbf writes count.
        data::DirectDbfCounts before = data::directDbfCounts();
        {
            auto fc = FeatureClass::open(edited);
            EditSession edit(*fc);
            w.run(*fc);
            edit.commit();
            // Attribute changes leave the shapes' files alone; changed shapes
            // replace them.
            EXPECT_EQ(inode(tmp.file("edited/t.shp")) != shp, w.shapesChanged) << w.name;
            EXPECT_EQ(inode(tmp.file("edited/t.shx")) != shx, w.shapesChanged) << w.name;
            // The table reads what it wrote, with its fields as changed.
            EXPECT_EQ(fc->rowCount(), FeatureClass::open(plain)->rowCount()) << w.name;
            fc->close();
        }
        // With the dates blanked, every file, names included, must match byte for byte.
        EXPECT_EQ(filesOf(tmp.file("plain")), filesOf(tmp.file("edited"))) << w.name;
        EXPECT_TRUE(korvane::test::temporariesIn(tmp.file("edited")).empty()) << w.name;
        if (w.ownWrites) {
            // The data layer's own writers worked on the working copy.
            data::DirectDbfCounts after = data::directDbfCounts();
            // The three counters are summed, so it is enough for any one of them to grow.
            EXPECT_GT(after.records + after.fieldChanges + after.appended,
                      before.records + before.fieldChanges + before.appended)
                << w.name;
        }
    }
}

// Every work meets every fault on a fresh layer. Each pair must fail exactly when the fault lies
// on a step the work reaches, and leave the files, the fields and the rows as they were.
TEST(EditSession, AFailureOnTheWayLeavesTheFilesAndFieldsAsTheyWere) {
    // Which works reach a fault: every one, those whose own writes of records
    // or fields follow the copy, those where the driver stores rows, or those
    // whose shapes change.
    enum class Reached { Always, OwnWrites, DriverStores, ShapesChanged };
    struct Fault {
        const char* name;
        std::function<void()> set;
        Reached reached;
    };
    // The trailing 1 on the records-or-fields fault plays the part of the kill test's skip: it
    // lets the copy, the first .dbf write, pass, so the fault lands on the work's own write. The
    // last entry sets no fault at all.
    const std::vector<Fault> faults = {
        {"the working copy cannot be made", [] { t::failAt(t::Step::Write, ENOSPC, ".dbf"); }, Reached::Always},
        {"a write of records or fields", [] { t::failAt(t::Step::Write, EIO, ".dbf", 1); }, Reached::OwnWrites},
        {"the shapes cannot be copied", [] { t::failAt(t::Step::Write, ENOSPC, ".shp"); }, Reached::DriverStores},
        {"fsync", [] { t::failAt(t::Step::Fsync, EIO, ".dbf"); }, Reached::Always},
        {"close", [] { t::failAt(t::Step::Close, EIO, ".dbf"); }, Reached::Always},
        {"the rename of the .dbf", [] { t::failAt(t::Step::Rename, EIO, ".dbf"); }, Reached::Always},
        {"the rename of the .shp", [] { t::failAt(t::Step::Rename, EIO, ".shp"); }, Reached::ShapesChanged},
        {"the rename of the .shx", [] { t::failAt(t::Step::Rename, EIO, ".shx"); }, Reached::ShapesChanged},
        {"a value the run refuses", [] {}, Reached::Always},
    };
    for (const Work& w : works()) {
        for (const Fault& f : faults) {
            TempFolder tmp;
            std::string shp = makeLayer(tmp.path());
            auto fc = FeatureClass::open(shp);
            // The snapshot is taken after opening and before the fault is armed, so only the
            // session's effects count as differences.
            FolderSnapshot before(tmp.path());
            const int32_t fields = fc->fields().count();
            f.set();
            bool failed = false;
            try {
                EditSession edit(*fc);
                w.run(*fc);
                // "too long for it" has 15 characters, which will not fit the 8-character Label
                // field, so storing it is expected to throw.
                if (std::string(f.name) == "a value the run refuses") {
                    RowPtr r = fc->row(5);
                    r->setValue("Label", std::string("too long for it"));
                    r->store();
                }
                edit.commit();
            } catch (const Failure& e) {
                failed = true;
                // The message names the user's files, not the working copy.
                EXPECT_EQ(e.description().find(".kvtmp-"), std::string::npos) << e.description();
            }
            // The faults are cleared before the checks and before the follow-up session, so the
            // recovery run is not hit by them.
            t::clearFaults();
            const std::string what = std::string(w.name) + ", " + f.name;
            // Faults at steps the work never reaches pass it by; the others fail it.
            bool reached = f.reached == Reached::Always || (f.reached == Reached::OwnWrites && w.ownWrites) ||
                           (f.reached == Reached::DriverStores && w.driverStores) ||
                           (f.reached == Reached::ShapesChanged && w.shapesChanged);
            EXPECT_EQ(failed, reached) << what;
            // An unreached fault let the work commit and change the files, so the checks below
            // would not hold.
            if (!reached) continue;
            EXPECT_TRUE(before.sameAsNow()) << what << "\n" << before.differences();
            EXPECT_TRUE(korvane::test::temporariesIn(tmp.path()).empty()) << what;
            // Beyond the files, the open table must also drop the added fields and the new values
            // in memory.
            EXPECT_EQ(fc->fields().count(), fields) << what;
            EXPECT_TRUE(isNull(fc->row(2)->value("Ratio"))) << what;
            EXPECT_EQ(std::get<std::string>(fc->row(2)->value("Label")), "r2") << what;
            // The table goes on as before.
            EditSession again(*fc);
            setRatios(*fc);
            again.commit();
            // Row 2 has Code 3, so a working session afterwards gives 3 / 4 = 0.75.
            EXPECT_EQ(std::get<double>(fc->row(2)->value("Ratio")), 0.75) << what;
        }
    }
}

TEST(EditSession, AKillBetweenRecordsOrAtTheRenameLeavesTheFilesAsTheyWere) {
    struct Kill {
        t::Step step;
        const char* ending;
        int skip;
    };
    // The copy is the first write of the .dbf; records not next to each other
    // are written apart, one write each.
    for (Kill k : {Kill{t::Step::Write, ".dbf", 2}, Kill{t::Step::Fsync, ".dbf", 0}, Kill{t::Step::Rename, ".dbf", 0}}) {
        TempFolder tmp;
        std::string shp = makeLayer(tmp.path());
        FolderSnapshot before(tmp.path());
        // The lambda runs in a child process. It returns 1, with a reason, only if it gets past
        // the commit alive, so the child must end by SIGKILL rather than exit.
        korvane::test::ChildOutcome out = korvane::test::runInChild([&](std::string& why) {
            auto fc = FeatureClass::open(shp);
            t::killAt(k.step, k.ending, k.skip);
            EditSession edit(*fc);
            setRatios(*fc, true);
            edit.commit();
            why = "the run was not killed";
            return 1;
        });
        EXPECT_FALSE(out.exited) << out.message;
        EXPECT_EQ(out.signal, SIGKILL);
        EXPECT_TRUE(before.sameAsNow()) << before.differences();
        // The layer opens as it was.
        EXPECT_TRUE(isNull(FeatureClass::open(shp)->row(0)->value("Ratio")));
    }
}

TEST(EditSession, AFullDiskLeavesTheFilesAsTheyWere) {
    // No room for the working copy, or room for it but not for its new field.
    for (std::uint64_t leaveFree : {0, 4096}) {
    TempFolder tmp;
    const stdfs::path dir = tmp.file("disk");
    // The child works on a 256 KiB disk. Its return codes 1 to 3 each name one way of going wrong,
    // and 0 means that the session failed and left the files and no temporaries behind.
    korvane::test::ChildOutcome out = korvane::test::runOnFullDisk(dir, 256 * 1024, [&](std::string& why) {
        std::string shp = makeLayer((dir / "layer").string());
        auto fc = FeatureClass::open(shp);
        FolderSnapshot before(dir / "layer");
        korvane::test::fillDisk(dir, leaveFree);
        try {
            EditSession edit(*fc);
            fc->addField({"Extra", FieldString, 200, 0, 0});
            setRatios(*fc);
            edit.commit();
            why = "the run reported success on a full disk";
            return 1;
        } catch (const Failure&) {
        }
        if (!before.sameAsNow()) {
            why = before.differences();
            return 2;
        }
        if (!korvane::test::temporariesIn(dir / "layer").empty()) {
            why = "temporaries left";
            return 3;
        }
        return 0;
    });
    // When the small disk cannot be set up, the child reports it as skipped.
    if (out.skipped) GTEST_SKIP() << out.message;
    EXPECT_TRUE(out.exited && out.code == 0) << leaveFree << ": " << out.message;
    }
}

TEST(EditSession, ReadOnlyOrImmutableFilesAreRefusedBeforeAnyWrite) {
    for (bool immutable : {false, true}) {
        TempFolder tmp;
        std::string shp = makeLayer(tmp.path());
        std::optional<korvane::test::ImmutableFile> locked;
        if (immutable) {
            locked.emplace(tmp.file("t.dbf"));
            // When the lock cannot be applied, that case is left out rather than failed.
            if (!locked->active()) continue;  // the file system or the user cannot lock files
        } else {
            korvane::test::setReadOnly(tmp.file("t.dbf"), true);
        }
        auto fc = FeatureClass::open(shp);
        FolderSnapshot before(tmp.path());
        try {
            EditSession edit(*fc);
            setRatios(*fc);
            edit.commit();
            ADD_FAILURE() << "protected files were changed, immutable: " << immutable;
        } catch (const Failure& f) {
            // Both protections must give the same error number and a message mentioning
            // "read-only", and nothing may be written.
            EXPECT_EQ(f.number(), err::HostAccessDenied);
            EXPECT_NE(f.description().find("read-only"), std::string::npos) << f.description();
        }
        EXPECT_TRUE(before.sameAsNow()) << before.differences();
        EXPECT_TRUE(korvane::test::temporariesIn(tmp.path()).empty());
        // The read-only mode is undone at the end of each pass; the immutable lock is held by the
        // optional, whose scope ends with the pass.
        if (!immutable) korvane::test::setReadOnly(tmp.file("t.dbf"), false);
    }
}

// An inner session opened while another is active joins it. Ending the inner one uncommitted makes
// the outer commit throw and undo everything, including the inner field.
TEST(EditSession, AJoinedSessionThatEndsWithoutItsCommitSpoilsTheOuterOne) {
    TempFolder tmp;
    std::string shp = makeLayer(tmp.path());
    auto fc = FeatureClass::open(shp);
    FolderSnapshot before(tmp.path());
    EditSession outer(*fc);
    setRatios(*fc);
    {
        EditSession inner(*fc);
        fc->addField({"Extra", FieldInteger, 0, 6, 0});
    }
    EXPECT_THROW(outer.commit(), Failure);
    EXPECT_TRUE(before.sameAsNow()) << before.differences();
    // The field is gone from the open table too, not only from the files.
    EXPECT_EQ(fc->findField("Extra"), -1);
    // Joined and committed, the inner session's changes go with the outer's.
    EditSession next(*fc);
    {
        EditSession inner(*fc);
        fc->addField({"Extra", FieldInteger, 0, 6, 0});
        inner.commit();
    }
    // The inner commit writes nothing on its own; the files change only when the outer session
    // commits.
    EXPECT_TRUE(before.sameAsNow());
    next.commit();
    EXPECT_GE(FeatureClass::open(shp)->findField("Extra"), 0);
    EXPECT_TRUE(korvane::test::temporariesIn(tmp.path()).empty());
}
