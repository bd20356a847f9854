// The lock that gives runs on one output their turns: a lock that cannot be
// taken refuses the run, and nothing planted under the lock file's name, nor
// a stale lock file that cannot be written, lets a run go without its turn.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "FaultInjection.h"
#include "OtherUsers.h"
#include "host/Failure.h"
#include "host/FileReplace.h"
#include "host/Notice.h"
#include "host/OutputLock.h"

namespace {

namespace fs = std::filesystem;
namespace h = korvane::host;
namespace ht = korvane::host::testing;
using korvane::test::ImmutableFile;
using korvane::test::lockedByAnother;
namespace t = korvane::test;

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void spill(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }

class OutputLockTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A folder of the test's own: in a sticky one (/tmp itself) the kernel
        // keeps a root run from following another user's links.
        std::string tmpl = (fs::temp_directory_path() / "kv-lock-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        dir = tmpl;
        table = dir / "t.dbf";
        spill(table, "the user's rows");
        h::clearFailedWrites();
    }
    void TearDown() override {
        ht::failLocksWith(0);
        h::clearFailedWrites();
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    // Expects the lock of `table` refused with a message naming it, the table
    // told as not written and left as it was.
    void expectRefused(const std::string& why) {
        try {
            h::OutputLock lock(table);
            ADD_FAILURE() << "the lock was taken: " << why;
        } catch (const h::Failure& f) {
            EXPECT_NE(f.description().find(table.string() + " is not written"), std::string::npos)
                << f.description();
            EXPECT_NE(f.description().find(why), std::string::npos) << f.description();
        }
        EXPECT_EQ(h::failedWrites(), std::vector<fs::path>{table});
        EXPECT_EQ(slurp(table), "the user's rows");
        h::clearFailedWrites();
    }
    fs::path dir, table;
};

TEST_F(OutputLockTest, ALockHeldIsOnTheLockFileAndGoesWithTheRun) {
    const fs::path file = h::OutputLock::lockFileOf(table);
    EXPECT_EQ(file, dir / "t.dbf.kvtmp-lock");
    {
        h::OutputLock lock(table);
        EXPECT_TRUE(lockedByAnother(file));
        h::OutputLock inner(table);   // the run's own: taken at once
    }
    EXPECT_FALSE(fs::exists(file));
    EXPECT_TRUE(h::failedWrites().empty());
}

// A run that finds the output's turn taken says so through the host's
// notices, waits, and says when the turn is its own; nothing is told when
// the turn is free.
TEST_F(OutputLockTest, AWaitAndItsEndAreToldThroughTheNotices) {
    std::mutex mutex;
    std::condition_variable toldMore;
    std::vector<std::string> told;
    const auto heard = [&] {
        std::lock_guard<std::mutex> guard(mutex);
        return told;
    };
    h::notice::Sink before = h::notice::setSink([&](std::string_view text) {
        std::lock_guard<std::mutex> guard(mutex);
        told.emplace_back(text);
        toldMore.notify_all();
    });
    { h::OutputLock free(table); }
    EXPECT_TRUE(heard().empty());

    // Another run's turn: a lock on another open of the lock file.
    const fs::path file = h::OutputLock::lockFileOf(table);
    const int other = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    ASSERT_GE(other, 0) << std::strerror(errno);
    ASSERT_EQ(::flock(other, LOCK_EX), 0) << std::strerror(errno);
    std::thread run([&] { h::OutputLock lock(table); });
    {   // the waiting run's notice is the handshake
        std::unique_lock<std::mutex> guard(mutex);
        toldMore.wait_for(guard, std::chrono::seconds(10), [&] { return !told.empty(); });
    }
    EXPECT_EQ(heard(), std::vector<std::string>{table.string() +
                                                " is being written by another run; waiting for it to finish."});
    ::close(other);
    run.join();
    h::notice::setSink(std::move(before));
    EXPECT_EQ(heard(), (std::vector<std::string>{
                           table.string() + " is being written by another run; waiting for it to finish.",
                           "the other run has finished; " + table.string() + " is read anew."}));
    EXPECT_TRUE(h::failedWrites().empty());
}

// As on NFS without a lock manager: the run does not go on without its turn,
// and it never says it waits for another run: there is none.
TEST_F(OutputLockTest, AFileSystemThatRefusesLocksRefusesTheRun) {
    std::vector<std::string> told;
    h::notice::Sink before = h::notice::setSink([&](std::string_view text) { told.emplace_back(text); });
    for (int error : {ENOLCK, EINVAL, EBADF}) {
        SCOPED_TRACE(error);
        ht::failLocksWith(error);
        expectRefused(std::strerror(error));
        // The lock file it made is not left behind.
        EXPECT_FALSE(fs::exists(h::OutputLock::lockFileOf(table)));
    }
    h::notice::setSink(std::move(before));
    EXPECT_EQ(told, std::vector<std::string>{});
}

// A stale lock file this run may not write still gives the turn: opened to
// read, it is locked all the same, and it is not in the way of the next run.
// Read-only to its owner: root would open it to write all the same, so an
// ordinary user's run takes it, in a child.
TEST_F(OutputLockTest, AStaleLockFileThatCannotBeWrittenIsLockedAllTheSame) {
    const fs::path file = h::OutputLock::lockFileOf(table);
    spill(file, "");
    if (t::canActAsOtherUsers()) {
        ASSERT_EQ(::chown(dir.c_str(), t::kAnn.uid, t::kAnn.gid), 0);
        ASSERT_EQ(::chown(file.c_str(), t::kAnn.uid, t::kAnn.gid), 0);
        ASSERT_EQ(::chmod(file.c_str(), 0444), 0);
        t::ChildOutcome out = t::runAs(t::kAnn, [&](std::string& why) {
            if (::open(file.c_str(), O_RDWR | O_CLOEXEC) >= 0 || errno != EACCES) {
                why = "the lock file could be opened to write";
                return 1;
            }
            {
                h::OutputLock lock(table);
                if (!lockedByAnother(file)) {
                    why = "the read-only lock file was not locked";
                    return 1;
                }
            }
            if (fs::exists(file)) {
                why = "the lock file stayed after the run";
                return 1;
            }
            return 0;
        });
        EXPECT_TRUE(out.exited && out.code == 0) << t::describe(out);
        ASSERT_EQ(::chown(dir.c_str(), 0, 0), 0);
    } else {
        ASSERT_EQ(::chmod(file.c_str(), 0444), 0);
        {
            h::OutputLock lock(table);
            EXPECT_TRUE(lockedByAnother(file));
        }
    }
    EXPECT_FALSE(fs::exists(file));
    spill(file, "");
    ImmutableFile immutable(file);
    if (!immutable.active()) GTEST_SKIP() << immutable.reason();
    for (int run = 0; run < 2; ++run) {
        h::OutputLock lock(table);
        EXPECT_TRUE(lockedByAnother(file)) << "run " << run;
    }
    EXPECT_TRUE(fs::exists(file));
    EXPECT_TRUE(h::failedWrites().empty());
}

// Another user's stale lock file that no one else may open, in a folder all
// may write: the run is refused (there is no turn to take), and the message
// says whose the lock file is and that it may be stale.
TEST_F(OutputLockTest, AnotherUsersLockFileThatCannotBeOpenedIsNamedAsMaybeStale) {
    if (!t::canActAsOtherUsers()) GTEST_SKIP() << t::kNotRoot;
    const fs::path file = h::OutputLock::lockFileOf(table);
    spill(file, "");
    ASSERT_EQ(::chown(file.c_str(), t::kAnn.uid, t::kAnn.gid), 0);
    ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
    ASSERT_EQ(::chmod(dir.c_str(), 01777), 0);
    ASSERT_EQ(::chmod(table.c_str(), 0666), 0);
    t::ChildOutcome out = t::runAs(t::kBen, [&](std::string& why) {
        try {
            h::OutputLock lock(table);
            why = "the lock was taken";
            return 1;
        } catch (const h::Failure& f) {
            why = f.description();
        }
        const std::string expected = table.string() +
                                     " is not written: it cannot be locked against other runs at the same time (" +
                                     file.string() + ": " + std::strerror(EACCES) + "). The lock file belongs to ";
        if (why.rfind(expected, 0) != 0 || why.find("uid 61001") == std::string::npos ||
            why.find("may be stale") == std::string::npos || why.find("can be deleted") == std::string::npos)
            return 1;
        return h::failedWrites() == std::vector<fs::path>{table} ? 0 : 2;
    });
    EXPECT_TRUE(out.exited && out.code == 0) << t::describe(out);
    EXPECT_EQ(slurp(table), "the user's rows");
    EXPECT_TRUE(fs::exists(file));
}

// Where no file can be added to the folder, no run can put a new version of
// the table in place; an append where it is takes its turn on the table.
TEST_F(OutputLockTest, InAFolderThatTakesNoNewFileTheOutputItselfIsLocked) {
    ImmutableFile folder(dir);
    if (!folder.active()) GTEST_SKIP() << folder.reason();
    {
        h::OutputLock lock(table);
        EXPECT_TRUE(lockedByAnother(table));
    }
    EXPECT_FALSE(lockedByAnother(table));
    EXPECT_FALSE(fs::exists(h::OutputLock::lockFileOf(table)));
    // No table: none can be made there, and there is nothing to lock.
    { h::OutputLock lock(dir / "new.dbf"); }
    EXPECT_TRUE(h::failedWrites().empty());
}

// Something planted under the lock file's name: a link is not followed (a
// root run would otherwise make or open a file where it points), and nothing
// but a plain file serves as the lock.
TEST_F(OutputLockTest, ALinkOrAnythingButAPlainFileUnderTheLockFilesNameIsRefused) {
    const fs::path file = h::OutputLock::lockFileOf(table);
    const fs::path elsewhere = dir / "elsewhere";
    fs::create_directory(elsewhere);
    spill(elsewhere / "kept", "not the lock's");
    struct Case {
        const char* name;
        std::function<void()> plant;
    } cases[] = {
        {"a link to nothing", [&] { fs::create_symlink(elsewhere / "made", file); }},
        {"a link to a file", [&] { fs::create_symlink(elsewhere / "kept", file); }},
        {"a link to the table", [&] { fs::create_symlink(table, file); }},
        {"a folder", [&] { fs::create_directory(file); }},
        {"a pipe", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0666), 0); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.plant();
        expectRefused(file.string() + " is not a plain file");
        EXPECT_FALSE(fs::exists(elsewhere / "made"));
        EXPECT_EQ(slurp(elsewhere / "kept"), "not the lock's");
        EXPECT_FALSE(lockedByAnother(elsewhere / "kept"));
        EXPECT_FALSE(lockedByAnother(table));
        EXPECT_TRUE(fs::exists(fs::symlink_status(file)));   // what was planted stays
        fs::remove(file);
    }
}

}  // namespace
