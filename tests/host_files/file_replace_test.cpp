// The one replace helper: new versions land whole or not at all, the old
// files are never lost, and nothing but marked temporaries is ever left.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>

#include "FaultInjection.h"
#include "OtherUsers.h"
#include "host/Failure.h"
#include "host/FileReplace.h"
#include "host/OutputLock.h"
#include "host/System.h"
#include "host/table/Integrity.h"

namespace {

namespace fs = std::filesystem;
namespace h = korvane::host;
namespace ht = korvane::host::testing;
using korvane::test::ChildOutcome;
using korvane::test::FolderSnapshot;
using korvane::test::OtherUser;

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void spill(const fs::path& p, const std::string& bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << bytes;
}

class FileReplaceTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "kv-replace-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        dir = tmpl;
    }
    void TearDown() override {
        ht::clearFaults();
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    // A table of a sidecar and a .dbf, as a user has it.
    void makeTable() {
        spill(dir / "t.shx", std::string(100, 'x'));
        spill(dir / "t.dbf", std::string(300, 'd'));
    }
    fs::path dir;
};

TEST_F(FileReplaceTest, TemporariesAreMarkedKeepTheExtensionAndAreUnique) {
    h::FileReplacement a({dir / "t.shx", dir / "t.dbf"});
    h::FileReplacement b({dir / "t.dbf"});
    EXPECT_EQ(a.temporary(1).parent_path(), dir);
    EXPECT_EQ(a.temporary(1).extension(), ".dbf");
    EXPECT_EQ(a.temporary(0).extension(), ".shx");
    EXPECT_EQ(a.temporary(1).filename().string().rfind("t.kvtmp-", 0), 0u) << a.temporary(1);
    // The targets of one replacement share their stem, so a driver's sidecars
    // land under the other targets' names.
    EXPECT_EQ(a.temporary(0).stem(), a.temporary(1).stem());
    EXPECT_NE(a.temporary(1), b.temporary(0));
    EXPECT_TRUE(h::isKorvaneTemporary(a.temporary(0)));
    EXPECT_FALSE(h::isKorvaneTemporary(dir / "t.dbf"));
    EXPECT_FALSE(h::isKorvaneTemporary(dir / "kvtmp.dbf"));
    EXPECT_TRUE(h::isKorvaneTemporary(h::temporaryNameFor(dir / "copy.shp")));
}

TEST_F(FileReplaceTest, CommitPutsEveryFileInPlaceKeepingModeAndLeavesNoTemporary) {
    makeTable();
    ASSERT_EQ(::chmod((dir / "t.dbf").c_str(), 0640), 0);
    {
        h::FileReplacement r({dir / "t.shx", dir / "t.dbf"});
        spill(r.temporary(0), "new shx");
        spill(r.temporary(1), "new dbf");
        spill(dir / (r.temporary(1).stem().string() + ".cpg"), "UTF-8");   // a sidecar a driver added
        r.commit();
        EXPECT_TRUE(r.committed());
    }
    EXPECT_EQ(slurp(dir / "t.shx"), "new shx");
    EXPECT_EQ(slurp(dir / "t.dbf"), "new dbf");
    struct stat st;
    ASSERT_EQ(::stat((dir / "t.dbf").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_TRUE(korvane::test::temporariesIn(dir).empty());
}

// Root replaces another user's file: it stays that user's, in that group.
TEST_F(FileReplaceTest, AFileReplacedByRootKeepsItsOwnerAndGroup) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root can give a file away";
    spill(dir / "t.dbf", "nobody's rows");
    ASSERT_EQ(::chown((dir / "t.dbf").c_str(), 65534, 65534), 0) << std::strerror(errno);
    ASSERT_EQ(::chmod((dir / "t.dbf").c_str(), 0640), 0);
    h::replaceFileContents(dir / "t.dbf", "new rows");
    struct stat st;
    ASSERT_EQ(::stat((dir / "t.dbf").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_gid, 65534u);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(slurp(dir / "t.dbf"), "new rows");
}

// Two members of a project group take turns on one table in the group's
// folder (plain, and set-group-id so that new files take its group): the
// owner cannot be kept by the other member, but the group is, so the table's
// owner can replace it again.
TEST_F(FileReplaceTest, ATeammatesTableKeepsItsGroupSoTheOwnerCanWriteItAgain) {
    if (!korvane::test::canActAsOtherUsers()) GTEST_SKIP() << korvane::test::kNotRoot;
    using korvane::test::kAnn;
    using korvane::test::kBen;
    using korvane::test::kProjectGroup;
    ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
    for (mode_t folderMode : {02775, 0775}) {
        SCOPED_TRACE(::testing::Message() << std::oct << folderMode);
        const fs::path group = dir / (folderMode == 0775 ? "plain" : "setgid");
        fs::create_directory(group);
        ASSERT_EQ(::chown(group.c_str(), 0, kProjectGroup), 0);
        ASSERT_EQ(::chmod(group.c_str(), folderMode), 0);
        const fs::path table = group / "t.dbf";
        spill(table, "Ann's rows");
        ASSERT_EQ(::chown(table.c_str(), kAnn.uid, kProjectGroup), 0);
        ASSERT_EQ(::chmod(table.c_str(), 0664), 0);
        const auto replaceAs = [&](const OtherUser& user, const std::string& rows) {
            return korvane::test::runAs(user, [&](std::string& why) {
                try {
                    h::replaceFileContents(table, rows);
                } catch (const h::Failure& f) {
                    why = f.description();
                    return 1;
                }
                return 0;
            });
        };
        const auto expectOwnedBy = [&](uid_t uid, const std::string& rows) {
            struct stat st;
            ASSERT_EQ(::stat(table.c_str(), &st), 0);
            EXPECT_EQ(st.st_uid, uid);
            EXPECT_EQ(st.st_gid, kProjectGroup);
            EXPECT_EQ(st.st_mode & 07777, 0664u);
            EXPECT_EQ(slurp(table), rows);
        };
        korvane::test::ChildOutcome ben = replaceAs(kBen, "Ben's rows");
        if (ben.skipped) GTEST_SKIP() << ben.message;
        ASSERT_TRUE(ben.exited && ben.code == 0) << korvane::test::describe(ben);
        expectOwnedBy(kBen.uid, "Ben's rows");
        korvane::test::ChildOutcome ann = replaceAs(kAnn, "Ann's rows again");
        ASSERT_TRUE(ann.exited && ann.code == 0) << korvane::test::describe(ann);
        expectOwnedBy(kAnn.uid, "Ann's rows again");
        EXPECT_TRUE(korvane::test::temporariesIn(group).empty());
    }
}

// A link under a target's name, in a folder of the user's alone or one others
// can write: followed only for a file the user named, where only the user
// can write; otherwise the link itself is replaced, and what it points to
// stays as it was.
TEST_F(FileReplaceTest, ALinkIsFollowedOnlyForAFileTheUserNamedInTheirOwnFolder) {
    struct Case {
        const char* name;
        mode_t folderMode;
        h::NamedBy namedBy;
        bool followed;
    } cases[] = {
        {"the user's file in their own folder", 0755, h::NamedBy::User, true},
        {"a file of Korvane's in the user's own folder", 0755, h::NamedBy::Korvane, false},
        {"the user's file in a group folder", 02775, h::NamedBy::User, false},
        {"the user's file in a folder all may write", 0777, h::NamedBy::User, false},
    };
    fs::create_directory(dir / "real");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path folder = dir / "links";
        fs::create_directory(folder);
        ASSERT_EQ(::chmod(folder.c_str(), c.folderMode), 0);
        spill(dir / "real" / "Korvane.ini", "old");
        fs::create_symlink(dir / "real" / "Korvane.ini", folder / "Korvane.ini");
        h::replaceFileContents(folder / "Korvane.ini", "new", c.namedBy);
        EXPECT_EQ(fs::is_symlink(folder / "Korvane.ini"), c.followed);
        EXPECT_EQ(slurp(dir / "real" / "Korvane.ini"), c.followed ? "new" : "old");
        EXPECT_EQ(slurp(folder / "Korvane.ini"), "new");
        EXPECT_TRUE(korvane::test::temporariesIn(dir / "real").empty());
        EXPECT_TRUE(korvane::test::temporariesIn(folder).empty());
        fs::remove_all(folder);
    }
}

// A relative link with `..`, reached through a linked folder, is read as the
// system reads it: from the real folder the link stands in. The file of the
// same name beside the linked folder is not the one replaced.
TEST_F(FileReplaceTest, ALinkWithDotDotBehindALinkedFolderReplacesTheFileTheSystemOpens) {
    ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
    fs::create_directories(dir / "real" / "sub");
    fs::create_directory_symlink(dir / "real" / "sub", dir / "dirlink");
    fs::create_symlink("../doc.kvd", dir / "real" / "sub" / "doc.kvd");
    spill(dir / "doc.kvd", "precious");
    spill(dir / "real" / "doc.kvd", "old");
    h::replaceFileContents(dir / "dirlink" / "doc.kvd", "new", h::NamedBy::User);
    EXPECT_EQ(slurp(dir / "doc.kvd"), "precious");
    EXPECT_EQ(slurp(dir / "real" / "doc.kvd"), "new");
    EXPECT_TRUE(fs::is_symlink(dir / "real" / "sub" / "doc.kvd"));
}

// Another user plants links in a folder all may write (sticky, as /tmp),
// under the names of files a run of the victim's writes there: sidecars of a
// raster of theirs, a picture, a new table, a lock. Nothing is written
// through them, nothing is made in the folder they point to, and the run is
// refused naming the link.
TEST_F(FileReplaceTest, LinksAnotherUserPlantsInASharedFolderAreNeverWrittenThrough) {
    if (!korvane::test::canActAsOtherUsers()) GTEST_SKIP() << korvane::test::kNotRoot;
    ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
    const fs::path shared = dir / "shared", victim = dir / "victim", mine = dir / "mine";
    for (const fs::path& f : {shared, victim, mine}) fs::create_directory(f);
    ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
    spill(victim / "important.conf", "the victim's settings");
    spill(victim / "t.dbf", "the victim's table");
    const std::pair<const char*, fs::path> planted[] = {
        {"r.tif.aux.xml", victim / "important.conf"}, {"r.tif.vat.dbf", victim / "made.dbf"},
        {"r.tif.vat.cpg", victim / "made.cpg"},       {"map.png", victim / "t.dbf"},
        {"stats.dbf", victim / "t.dbf"},              {"hop", victim / "important.conf"},
        {"runs.kv", victim / "important.conf"},
    };
    korvane::test::ChildOutcome plant = korvane::test::runAs(korvane::test::kBen, [&](std::string& why) {
        for (const auto& [name, to] : planted) {
            std::error_code ec;
            fs::create_symlink(to, shared / name, ec);
            if (ec) {
                why = std::string(name) + ": " + ec.message();
                return 1;
            }
        }
        return 0;
    });
    if (plant.skipped) GTEST_SKIP() << plant.message;
    ASSERT_TRUE(plant.exited && plant.code == 0) << korvane::test::describe(plant);
    // A link of the victim's own, in their own folder, that leads on to one
    // of the planted links.
    fs::create_symlink(shared / "hop", mine / "notes.txt");
    FolderSnapshot victimBefore(victim);

    struct Case {
        const char* name;
        fs::path link;   // the one the refusal names
        std::function<void()> write;
    } cases[] = {
        {"a raster's .aux.xml", shared / "r.tif.aux.xml",
         [&] { h::replaceFileContents(shared / "r.tif.aux.xml", "<PAMDataset/>"); }},
        {"a file the user named", shared / "r.tif.aux.xml",
         [&] { h::replaceFileContents(shared / "r.tif.aux.xml", "<PAMDataset/>", h::NamedBy::User); }},
        {"a picture and its world file", shared / "map.png",
         [&] { h::replaceFilesContents({{shared / "map.png", "png"}, {shared / "map.wld", "1\n"}}, h::NamedBy::User); }},
        {"a table's sidecar and table", shared / "stats.dbf",
         [&] { h::FileReplacement r({shared / "stats.cpg", shared / "stats.dbf"}, h::NamedBy::User); }},
        {"a new value table made in place", shared / "r.tif.vat.dbf",
         [&] { h::checkNewFileAt(shared / "r.tif.vat.dbf"); }},
        {"its code page file", shared / "r.tif.vat.cpg", [&] { h::checkNewFileAt(shared / "r.tif.vat.cpg"); }},
        {"an append to a batch file", shared / "runs.kv",
         [&] { h::fs::WriteTextFile((shared / "runs.kv").string(), {"RunSpatialStats x"}, true); }},
        {"the user's link leading to a planted one", shared / "hop",
         [&] { h::replaceFileContents(mine / "notes.txt", "notes", h::NamedBy::User); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        h::clearFailedWrites();
        try {
            c.write();
            ADD_FAILURE() << "written through " << c.link;
        } catch (const h::Failure& f) {
            EXPECT_NE(f.description().find(c.link.string()), std::string::npos) << f.description();
            EXPECT_NE(f.description().find("uid 61002"), std::string::npos) << f.description();
        }
        EXPECT_FALSE(h::failedWrites().empty());
        EXPECT_TRUE(victimBefore.sameAsNow()) << victimBefore.differences();
        EXPECT_TRUE(korvane::test::temporariesIn(victim).empty());
        EXPECT_TRUE(korvane::test::temporariesIn(shared).empty());
    }
    h::clearFailedWrites();
    // The turn on a table under a planted link is taken beside the link.
    { h::OutputLock lock(shared / "stats.dbf"); }
    EXPECT_EQ(FolderSnapshot::read(victim).size(), victimBefore.files().size());
    EXPECT_TRUE(victimBefore.sameAsNow()) << victimBefore.differences();
    for (const auto& [name, to] : planted) EXPECT_EQ(fs::read_symlink(shared / name), to) << name;
}

TEST_F(FileReplaceTest, ANewFileIsCreatedAndAnUnwrittenTemporaryIsRefused) {
    h::replaceFileContents(dir / "fresh.txt", "text");
    EXPECT_EQ(slurp(dir / "fresh.txt"), "text");
    makeTable();
    FolderSnapshot before(dir);
    {
        h::FileReplacement r({dir / "t.shx", dir / "t.dbf"});
        spill(r.temporary(0), "new shx");   // the .dbf never written
        EXPECT_THROW(r.commit(), h::Failure);
    }
    EXPECT_TRUE(before.sameAsNow()) << before.differences();
    EXPECT_TRUE(korvane::test::temporariesIn(dir).empty());
}

// Names up to the longest a folder takes (255 bytes, some of them in
// characters of two bytes): their temporaries are cut to fit, still marked,
// a table's files keep one temporary stem, and the files are replaced.
TEST_F(FileReplaceTest, TheLongestNamesHaveTemporariesThatFit) {
    std::string twoByte;
    while (twoByte.size() < 247) twoByte += "\xc3\xa9";   // é
    for (const std::string& stem : {std::string(251, 'a'), std::string(230, 'b'), twoByte}) {
        SCOPED_TRACE(stem.size());
        const fs::path shx = dir / (stem + ".shx"), dbf = dir / (stem + ".dbf");
        spill(shx, "old shx");
        spill(dbf, "old dbf");
        {
            h::FileReplacement r({shx, dbf});
            for (size_t i = 0; i < r.size(); ++i) {
                const std::string name = r.temporary(i).filename().string();
                EXPECT_LE(name.size(), 255u) << name;
                EXPECT_TRUE(h::isKorvaneTemporary(r.temporary(i))) << name;
                // Cut between characters, never inside one.
                EXPECT_EQ(name.find("\xc3.kvtmp-"), std::string::npos) << name;
            }
            EXPECT_EQ(r.temporary(0).stem(), r.temporary(1).stem());
            // What is said of a temporary names the file whole.
            EXPECT_EQ(h::fileOfTemporary(r.temporary(1)), dbf);
            EXPECT_EQ(h::withoutTemporaryNames("Cannot write " + r.temporary(1).string() + ": full."),
                      "Cannot write " + dbf.string() + ": full.");
            spill(r.temporary(0), "new shx");
            spill(r.temporary(1), "new dbf");
            r.commit();
        }
        EXPECT_EQ(slurp(shx), "new shx");
        EXPECT_EQ(slurp(dbf), "new dbf");
        h::replaceFileContents(dbf, "newer dbf");
        EXPECT_EQ(slurp(dbf), "newer dbf");
        EXPECT_LE(h::temporaryNameFor(dbf).filename().string().size(), 255u);
        EXPECT_TRUE(korvane::test::temporariesIn(dir).empty());
        // Its turn: the lock file's name fits too, and is one for every run.
        const fs::path lockFile = h::OutputLock::lockFileOf(dbf);
        EXPECT_LE(lockFile.filename().string().size(), 255u);
        EXPECT_TRUE(h::isKorvaneTemporary(lockFile));
        EXPECT_EQ(lockFile, h::OutputLock::lockFileOf(dbf));
        EXPECT_NE(lockFile, h::OutputLock::lockFileOf(dir / (stem + ".shx")));
        {
            h::OutputLock lock(dbf);
            EXPECT_TRUE(fs::exists(lockFile));
        }
        fs::remove(shx);
        fs::remove(dbf);
    }
    // A sidecar named after a name that long cannot be, and says why.
    const fs::path vat = dir / (std::string(246, 'r') + ".tif.vat.dbf");
    try {
        h::checkNewFileAt(vat);
        ADD_FAILURE() << "a name of 258 bytes was let through";
    } catch (const h::Failure& f) {
        EXPECT_EQ(f.description(), "Cannot write " + vat.string() +
                                       ": its name is 258 bytes long, longer than the 255 a folder takes.");
    }
}

// A file without an extension ("notes", a batch file named so): its
// temporary's own extension is the mark, and the clean-up after the commit
// must not take the name before it for the temporary's stem and remove the
// file just put in place, nor the user's files of that name with extensions.
TEST_F(FileReplaceTest, AFileWithoutAnExtensionStaysAfterItsCommit) {
    spill(dir / "notes", "old");
    spill(dir / "notes.txt", "another file of the user's");
    h::replaceFileContents(dir / "notes", "new");
    EXPECT_EQ(slurp(dir / "notes"), "new");
    EXPECT_EQ(slurp(dir / "notes.txt"), "another file of the user's");
    h::replaceFileContents(dir / "fresh", "made");
    EXPECT_EQ(slurp(dir / "fresh"), "made");
    EXPECT_TRUE(korvane::test::temporariesIn(dir).empty());
    // A working copy under a marked name, refilled: its temporary carries two
    // marks, and only the second names what is removed after the commit.
    const fs::path copy = h::temporaryNameFor(dir / "copy.dbf");
    fs::path copyShp = copy;
    copyShp.replace_extension(".shp");
    spill(copy, "working copy");
    spill(copyShp, "its shapes");
    h::replaceFileContents(copy, "refilled");
    EXPECT_EQ(slurp(copy), "refilled");
    EXPECT_EQ(slurp(copyShp), "its shapes");
}

TEST_F(FileReplaceTest, AReplacementNotCommittedRemovesItsTemporaries) {
    makeTable();
    FolderSnapshot before(dir);
    {
        h::FileReplacement r({dir / "t.shx", dir / "t.dbf"});
        spill(r.temporary(0), "half");
        spill(r.temporary(1), "half");
    }
    EXPECT_TRUE(before.sameAsNow()) << before.differences();
    EXPECT_TRUE(korvane::test::temporariesIn(dir).empty());
}

// Every step, failing with a chosen errno, leaves the old file and no
// temporary, and the failure names the file.
TEST_F(FileReplaceTest, AFailingStepLeavesTheOldFile) {
    struct Case {
        ht::Step step;
        int error;
    } cases[] = {{ht::Step::Write, ENOSPC}, {ht::Step::Write, EIO},   {ht::Step::Fsync, EIO},
                 {ht::Step::Close, EDQUOT}, {ht::Step::Rename, EROFS}, {ht::Step::Rename, EACCES}};
    spill(dir / "doc.txt", "the user's text");
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "step " << static_cast<int>(c.step) << " errno " << c.error);
        FolderSnapshot before(dir);
        ht::failAt(c.step, c.error, "doc.txt");
        try {
            h::replaceFileContents(dir / "doc.txt", "a new text");
            ADD_FAILURE() << "no failure";
        } catch (const h::Failure& f) {
            EXPECT_NE(f.description().find("doc.txt"), std::string::npos) << f.description();
            EXPECT_NE(f.description().find(std::strerror(c.error)), std::string::npos) << f.description();
        }
        ht::clearFaults();
        EXPECT_TRUE(before.sameAsNow()) << before.differences();
        EXPECT_TRUE(korvane::test::temporariesIn(dir).empty());
    }
}

// The sidecars go first and the .dbf last: a failure at the .dbf leaves the
// old .dbf, and a failure at a sidecar leaves every file as it was.
TEST_F(FileReplaceTest, RenamesFollowTheOrderGiven) {
    makeTable();
    FolderSnapshot before(dir);
    ht::failAt(ht::Step::Rename, EIO, ".shx");
    {
        h::FileReplacement r({dir / "t.shx", dir / "t.dbf"});
        spill(r.temporary(0), "new shx");
        spill(r.temporary(1), "new dbf");
        EXPECT_THROW(r.commit(), h::Failure);
    }
    EXPECT_TRUE(before.sameAsNow()) << before.differences();
    ht::clearFaults();
    ht::failAt(ht::Step::Rename, EIO, ".dbf");
    {
        h::FileReplacement r({dir / "t.shx", dir / "t.dbf"});
        spill(r.temporary(0), "new shx");
        spill(r.temporary(1), "new dbf");
        EXPECT_THROW(r.commit(), h::Failure);
    }
    EXPECT_EQ(slurp(dir / "t.shx"), "new shx");
    EXPECT_EQ(slurp(dir / "t.dbf"), std::string(300, 'd'));
    EXPECT_TRUE(korvane::test::temporariesIn(dir).empty());
}

// Files kept together: a failed rename puts back those renamed before it.
TEST_F(FileReplaceTest, FilesKeptTogetherAreAllReplacedOrNone) {
    makeTable();
    spill(dir / "t.shp", std::string(200, 's'));
    FolderSnapshot before(dir);
    for (const char* failing : {".shx", ".dbf"}) {
        ht::failAt(ht::Step::Rename, EIO, failing);
        {
            h::FileReplacement r({dir / "t.shp", dir / "t.shx", dir / "t.dbf"});
            r.keepTogether();
            for (size_t i = 0; i < r.size(); ++i) spill(r.temporary(i), "new");
            EXPECT_THROW(r.commit(), h::Failure);
        }
        ht::clearFaults();
        EXPECT_TRUE(before.sameAsNow()) << failing << "\n" << before.differences();
        EXPECT_TRUE(korvane::test::temporariesIn(dir).empty()) << failing;
    }
    {
        h::FileReplacement r({dir / "t.shp", dir / "t.shx", dir / "t.dbf"});
        r.keepTogether();
        for (size_t i = 0; i < r.size(); ++i) spill(r.temporary(i), "new");
        r.commit();
    }
    for (const char* name : {"t.shp", "t.shx", "t.dbf"}) EXPECT_EQ(slurp(dir / name), "new") << name;
    EXPECT_TRUE(korvane::test::temporariesIn(dir).empty());
}

// Files kept together where some had no old version: a failed rename
// removes the new ones already renamed, so the folder holds none of them;
// replaceFilesContents keeps its files together the same way, whichever
// step of whichever file fails.
TEST_F(FileReplaceTest, FilesKeptTogetherLeaveNoNewFileWhereThereWasNone) {
    spill(dir / "old.png", "old picture");
    FolderSnapshot before(dir);
    ht::failAt(ht::Step::Rename, EIO, "new.png");
    {
        h::FileReplacement r({dir / "new.wld", dir / "new.png"});
        r.keepTogether();
        spill(r.temporary(0), "world");
        spill(r.temporary(1), "picture");
        EXPECT_THROW(r.commit(), h::Failure);
    }
    ht::clearFaults();
    EXPECT_TRUE(before.sameAsNow()) << before.differences();
    EXPECT_TRUE(korvane::test::temporariesIn(dir).empty());

    struct Case {
        ht::Step step;
        const char* file;
    };
    for (const Case& c : {Case{ht::Step::Write, ".png"}, Case{ht::Step::Write, ".wld"}, Case{ht::Step::Close, ".wld"},
                          Case{ht::Step::Fsync, ".png"}, Case{ht::Step::Rename, ".png"},
                          Case{ht::Step::Rename, ".wld"}}) {
        for (const char* stem : {"old", "new"}) {
            SCOPED_TRACE(std::string(stem) + c.file + " step " + std::to_string(static_cast<int>(c.step)));
            ht::failAt(c.step, ENOSPC, c.file);
            EXPECT_THROW(h::replaceFilesContents({{dir / (std::string(stem) + ".png"), "new picture"},
                                                  {dir / (std::string(stem) + ".wld"), "new world"}}),
                         h::Failure);
            ht::clearFaults();
            EXPECT_TRUE(before.sameAsNow()) << before.differences();
            EXPECT_TRUE(korvane::test::temporariesIn(dir).empty());
        }
    }
    h::replaceFilesContents({{dir / "old.png", "new picture"}, {dir / "old.wld", "new world"}});
    EXPECT_EQ(slurp(dir / "old.png"), "new picture");
    EXPECT_EQ(slurp(dir / "old.wld"), "new world");
    EXPECT_TRUE(korvane::test::temporariesIn(dir).empty());
}

// A kill at any step leaves the old file or the new one, whole, and nothing
// unmarked beside it.
TEST_F(FileReplaceTest, AKillAtAnyStepLeavesOneWholeVersion) {
    const std::string oldText(5000, 'o'), newText(7000, 'n');
    for (ht::Step step : {ht::Step::Write, ht::Step::Fsync, ht::Step::Close, ht::Step::Rename}) {
        SCOPED_TRACE(static_cast<int>(step));
        spill(dir / "doc.txt", oldText);
        ChildOutcome out = korvane::test::runInChild([&](std::string&) {
            ht::killAt(step, "doc.txt");
            h::replaceFileContents(dir / "doc.txt", newText);
            return 0;
        });
        EXPECT_EQ(out.signal, SIGKILL) << korvane::test::describe(out);
        auto files = FolderSnapshot::read(dir);
        ASSERT_EQ(files.size(), 1u);
        EXPECT_EQ(files["doc.txt"], oldText);
        for (const std::string& t : korvane::test::temporariesIn(dir)) fs::remove(dir / t);
    }
}

// A child that hangs is stopped at its time limit and its outcome says so:
// neither an exit nor the kill a test may expect.
TEST_F(FileReplaceTest, AHangingChildIsStoppedAtItsTimeLimit) {
    ChildOutcome out = korvane::test::runInChild(
        [](std::string&) {
            for (;;) ::pause();
            return 0;
        },
        std::chrono::seconds(1));
    EXPECT_TRUE(out.timedOut);
    EXPECT_FALSE(out.exited);
    EXPECT_EQ(out.signal, 0);
    EXPECT_NE(korvane::test::describe(out).find("child hung"), std::string::npos) << korvane::test::describe(out);
}

TEST_F(FileReplaceTest, AFullDiskLeavesTheOldFile) {
    fs::path disk = dir / "disk";
    ChildOutcome out = korvane::test::runOnFullDisk(disk, 64 * 1024, [&](std::string& why) {
        spill(disk / "doc.txt", std::string(4096, 'o'));
        korvane::test::fillDisk(disk, 2048);
        FolderSnapshot before(disk);
        try {
            h::replaceFileContents(disk / "doc.txt", std::string(16384, 'n'));
            why = "the replacement did not fail";
            return 1;
        } catch (const h::Failure& f) {
            if (f.description().find("doc.txt") == std::string::npos) {
                why = "the failure does not name the file: " + f.description();
                return 1;
            }
        }
        if (!before.sameAsNow()) {
            why = before.differences();
            return 1;
        }
        if (!korvane::test::temporariesIn(disk).empty()) {
            why = "a temporary was left";
            return 1;
        }
        return 0;
    });
    if (out.skipped) GTEST_SKIP() << out.message;
    EXPECT_TRUE(out.exited && out.code == 0) << korvane::test::describe(out);
    EXPECT_FALSE(fs::exists(disk / "doc.txt")) << "the mount outlived its child";
}

TEST_F(FileReplaceTest, AFileSizeLimitLeavesTheOldFile) {
    spill(dir / "doc.txt", std::string(500, 'o'));
    FolderSnapshot before(dir);
    ChildOutcome out = korvane::test::runWithFileSizeLimit(1000, [&](std::string& why) {
        try {
            h::replaceFileContents(dir / "doc.txt", std::string(4000, 'n'));
        } catch (const h::Failure&) {
            return 0;
        }
        why = "the replacement did not fail";
        return 1;
    });
    if (out.skipped) GTEST_SKIP() << out.message;
    EXPECT_TRUE(out.exited && out.code == 0) << korvane::test::describe(out);
    EXPECT_TRUE(before.sameAsNow()) << before.differences();
    EXPECT_TRUE(korvane::test::temporariesIn(dir).empty());
}

// A protected target is refused, not renamed over: immutable where the file
// system allows it, read-only to an ordinary user.
TEST_F(FileReplaceTest, AProtectedTargetIsRefusedBeforeAnyRename) {
    makeTable();
    FolderSnapshot before(dir);
    bool tried = false;
    {
        korvane::test::ImmutableFile locked(dir / "t.dbf");
        if (locked.active()) {
            tried = true;
            h::FileReplacement r({dir / "t.shx", dir / "t.dbf"});
            spill(r.temporary(0), "new shx");
            spill(r.temporary(1), "new dbf");
            EXPECT_THROW(r.commit(), h::Failure);
        }
    }
    if (::geteuid() != 0) {
        tried = true;
        ASSERT_EQ(::chmod((dir / "t.dbf").c_str(), 0444), 0);
        h::FileReplacement r({dir / "t.shx", dir / "t.dbf"});
        spill(r.temporary(0), "new shx");
        spill(r.temporary(1), "new dbf");
        EXPECT_THROW(r.commit(), h::Failure);
        ::chmod((dir / "t.dbf").c_str(), 0644);
    }
    if (!tried) GTEST_SKIP() << "neither an immutable file nor an ordinary user here";
    EXPECT_TRUE(before.sameAsNow()) << before.differences();
    EXPECT_TRUE(korvane::test::temporariesIn(dir).empty());
}

// A dBASE header (32 bytes and the end mark) for `records` records of
// `recordLength` bytes, with the records it has room for after it.
std::string dbfBytes(uint32_t records, uint16_t recordLength, uint32_t recordsWritten) {
    std::string h(64, '\0');
    h[0] = 3;
    for (int i = 0; i < 4; ++i) h[4 + i] = static_cast<char>((records >> (8 * i)) & 0xff);
    h[8] = 65;
    h[10] = static_cast<char>(recordLength & 0xff);
    h[11] = static_cast<char>(recordLength >> 8);
    // One text field that fills the record after its deletion flag.
    h.replace(32, 4, "Name");
    h[32 + 11] = 'C';
    h[32 + 16] = static_cast<char>(recordLength - 1);
    return h + '\r' + std::string(static_cast<size_t>(recordsWritten) * recordLength, ' ');
}

TEST_F(FileReplaceTest, ADatasetCutShortIsRefusedBeforeAnyRename) {
    // The driver's writes fell short of what its header says, and it did not
    // say so: the table checked whole is refused, its sidecar left as well.
    spill(dir / "t.cpg", "UTF-8");
    spill(dir / "t.dbf", dbfBytes(2, 10, 2));
    FolderSnapshot before(dir);
    {
        h::FileReplacement r({dir / "t.cpg", dir / "t.dbf"});
        r.checkDatasets(&h::data::datasetDamage);
        spill(r.temporary(0), "LATIN1");
        spill(r.temporary(1), dbfBytes(7, 10, 4));
        try {
            r.commit();
            ADD_FAILURE() << "a table cut short was put in place";
        } catch (const h::Failure& f) {
            // Named as the user's table, never as the temporary.
            EXPECT_NE(f.description().find((dir / "t.dbf").string()), std::string::npos) << f.description();
            EXPECT_EQ(h::withoutTemporaryNames(f.description()).find(".kvtmp-"), std::string::npos);
        }
    }
    EXPECT_TRUE(before.sameAsNow()) << before.differences();
    EXPECT_TRUE(korvane::test::temporariesIn(dir).empty());
    // Whole, it goes in.
    h::FileReplacement r({dir / "t.dbf"});
    r.checkDatasets(&h::data::datasetDamage);
    spill(r.temporary(0), dbfBytes(7, 10, 7));
    r.commit();
    EXPECT_EQ(slurp(dir / "t.dbf"), dbfBytes(7, 10, 7));
}

// A name with a NUL byte would be cut there by the system, and another file
// (the part before it) written: every writer's way to a file refuses it,
// naming it, and writes nothing. A new file's name may not hold another
// control character either; an existing file of such a name is replaced.
TEST_F(FileReplaceTest, ANameThatCannotBeAFilesIsRefusedBeforeAnyWrite) {
    spill(dir / "notes.txt", "the user's notes\n");
    spill(dir / "old\x1bname.txt", "old");
    const std::string cut = (dir / "notes.txt").string() + std::string(1, '\0') + ".kv";
    FolderSnapshot before(dir);
    struct Way {
        const char* name;
        std::function<void()> write;
    };
    const Way ways[] = {
        {"replaceFileContents", [&] { h::replaceFileContents(cut, "batch line\n"); }},
        {"FileReplacement", [&] { h::FileReplacement r({dir / "t.shx", cut}); }},
        {"temporaryNameFor", [&] { (void)h::temporaryNameFor(cut); }},
        {"OutputLock", [&] { h::OutputLock lock(cut); }},
        {"a new file with an escape", [&] { h::replaceFileContents(dir / "new\x1bname.txt", "x"); }},
        {"a new file with a line break", [&] { h::replaceFileContents(dir / "new\nname.txt", "x"); }},
    };
    for (const Way& way : ways) {
        // In a child: a cut name once made the temporary-name loop spin.
        const ChildOutcome out = korvane::test::runInChild(
            [&](std::string& why) {
                try {
                    way.write();
                    why = "the name was taken";
                } catch (const h::Failure& f) {
                    if (f.number() == h::err::BadFileName && f.description().find(R"((\)") != std::string::npos &&
                        f.description().find('\0') == std::string::npos)
                        return 0;
                    why = "refused as " + std::to_string(f.number()) + ": " + f.description();
                }
                return 1;
            },
            std::chrono::seconds(30));
        EXPECT_TRUE(out.exited && out.code == 0) << way.name << ": " << korvane::test::describe(out);
        EXPECT_TRUE(before.sameAsNow()) << way.name << ": " << before.differences();
    }
    h::replaceFileContents(dir / "old\x1bname.txt", "new");
    EXPECT_EQ(slurp(dir / "old\x1bname.txt"), "new");
}

TEST(TemporaryNames, MessagesNameTheUsersFiles) {
    const std::pair<const char*, const char*> cases[] = {
        {"Cannot write /d/clip.kvtmp-23662-1-0f9d0620.tif: No space left.", "Cannot write /d/clip.tif: No space left."},
        {"a.kvtmp-1-2-ab.dbf and a.kvtmp-1-2-ab-old.shp", "a.dbf and a.shp"},
        {"x.kvtmp-1-1-aa.kvtmp-2-2-bb.dbf", "x.dbf"},
        {"stats.dbf.kvtmp-lock", "stats.dbf"},
        {"nothing marked here", "nothing marked here"},
    };
    for (const auto& [text, shown] : cases) EXPECT_EQ(h::withoutTemporaryNames(text), shown) << text;
}

}  // namespace
