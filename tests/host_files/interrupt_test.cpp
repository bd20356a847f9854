// A run ended by SIGINT, SIGTERM or SIGHUP, or by its output closed (SIGPIPE
// on standard output or error) (host/Interrupt.h): its started programs are
// stopped, its scratch folders, temporaries and lock files go, a commit under
// way is finished first, and the process ends by the signal. A signal ignored
// at start stays ignored; once the run's work is committed none stops it.
// Folders left by runs killed outright are removed by a later run, except
// kept ones, live processes' and other users'.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "FaultInjection.h"
#include "host/FileReplace.h"
#include "host/Interrupt.h"
#include "host/OutputLock.h"
#include "host/System.h"
#include "host/raster/Raster.h"

namespace {

namespace fs = std::filesystem;
namespace h = korvane::host;
namespace t = korvane::test;

struct Folder {
    fs::path path;
    Folder() {
        std::string pattern = (fs::temp_directory_path() / "kv-interrupt-XXXXXX").string();
        if (::mkdtemp(pattern.data())) path = pattern;
    }
    ~Folder() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

void spill(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::string> entries(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
    return names;
}

// True once the process is gone or a zombie (ended, not yet reaped by init).
bool ended(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    size_t close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

// A process id that no process has now.
pid_t deadPid() {
    pid_t pid = ::fork();
    if (pid == 0) ::_exit(0);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return pid;
}

// The writing end of a pipe whose reading end is closed: a write to it
// meets SIGPIPE.
int pipeNobodyReads() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
    ::close(fds[0]);
    return fds[1];
}

// Makes standard output or error a pipe that nobody reads, and writes to it
// (raw, as a stream's flush does): true when the write failed as it must.
bool writeToClosedOutput(int fd) {
    const int w = pipeNobodyReads();
    if (w < 0 || ::dup2(w, fd) < 0) return false;
    ::close(w);
    return ::write(fd, "x\n", 2) < 0 && errno == EPIPE;
}

// The signal `sig` as the run meets it: raised, or for SIGPIPE a write to
// its standard output that nobody reads any more.
void meet(int sig) {
    if (sig == SIGPIPE)
        writeToClosedOutput(STDOUT_FILENO);
    else
        ::raise(sig);
}

std::string signalName(int sig) { return sigabbrev_np(sig); }

class InterruptTest : public ::testing::TestWithParam<int> {};

// A run waiting for a started program, with a scratch folder, a temporary
// not yet committed and a held lock: the signal stops the program, removes
// all three and ends the process by that signal; the user's table is as it was.
TEST_P(InterruptTest, StopsProgramsAndRemovesWhatTheRunMade) {
    const int sig = GetParam();
    Folder dir, tmp;
    ASSERT_FALSE(dir.path.empty());
    ASSERT_FALSE(tmp.path.empty());
    spill(dir.path / "t.dbf", "the user's table");
    const t::FolderSnapshot before(dir.path);
    const fs::path fifo = tmp.path.parent_path() / (tmp.path.filename().string() + ".fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const fs::path pidFile = dir.path.parent_path() / (dir.path.filename().string() + ".pid");

    t::ChildOutcome out = t::runUntilSignalled(sig, [&](std::string& why) {
        ::setenv("TMPDIR", tmp.path.c_str(), 1);
        h::interrupt::install();
        const fs::path scratch = h::scratchFolder();
        spill(scratch / "cut.flt", "cells");
        h::OutputLock lock(dir.path / "t.dbf");
        h::FileReplacement replacement({dir.path / "t.dbf"});
        spill(replacement.temporary(0), "the new table, not committed");
        // The program tells its process id through the fifo, then waits.
        h::Shell shell;
        h::StartedProgram program = shell.StartCapturing(
            "/bin/sh -c \"echo $$ > " + fifo.string() + "; exec sleep 300\"", (scratch / "out.txt").string());
        std::string pid;
        std::ifstream(fifo) >> pid;
        spill(pidFile, pid);
        t::readyForSignal();
        program.wait();
        h::interrupt::parkIfStopping();   // where korvane would go on: its exit
        why = "the run went on after the signal";
        return 1;
    });
    std::error_code ec;
    fs::remove(fifo, ec);
    EXPECT_FALSE(out.exited) << t::describe(out);
    EXPECT_EQ(out.signal, sig) << t::describe(out);
    const pid_t program = static_cast<pid_t>(std::atol(slurp(pidFile).c_str()));
    fs::remove(pidFile, ec);
    ASSERT_GT(program, 0);
    EXPECT_TRUE(ended(program)) << "the started program " << program << " still runs";
    if (!ended(program)) ::kill(program, SIGKILL);
    EXPECT_EQ(entries(tmp.path), std::vector<std::string>{}) << "a scratch folder is left";
    EXPECT_EQ(entries(dir.path), std::vector<std::string>{"t.dbf"}) << "a temporary or the lock file is left";
    EXPECT_TRUE(before.sameAsNow()) << before.differences();
}

INSTANTIATE_TEST_SUITE_P(Signals, InterruptTest, ::testing::Values(SIGINT, SIGTERM, SIGHUP),
                         [](const auto& info) { return signalName(info.param); });

// The reader of the run's output or messages closes the pipe (a pager that
// quits, `| head`): the next write meets SIGPIPE, which stops the run as a
// signal does, removing what it made, and ends it by SIGPIPE (141).
TEST(Interrupt, AClosedOutputStopsTheRunAsASignalDoes) {
    for (int fd : {STDOUT_FILENO, STDERR_FILENO}) {
        SCOPED_TRACE(fd == STDOUT_FILENO ? "standard output" : "standard error");
        Folder dir, tmp;
        ASSERT_FALSE(dir.path.empty());
        ASSERT_FALSE(tmp.path.empty());
        spill(dir.path / "t.dbf", "the user's table");
        const t::FolderSnapshot before(dir.path);
        t::ChildOutcome out = t::runInChild([&](std::string& why) {
            ::setenv("TMPDIR", tmp.path.c_str(), 1);
            h::interrupt::install();
            spill(fs::path(h::scratchFolder()) / "cut.flt", "cells");
            h::OutputLock lock(dir.path / "t.dbf");
            h::FileReplacement replacement({dir.path / "t.dbf"});
            spill(replacement.temporary(0), "the new table, not committed");
            if (!writeToClosedOutput(fd)) {
                why = "the write to the closed output did not fail";
                return 1;
            }
            h::interrupt::parkIfStopping();
            why = "the run went on after its output was closed";
            return 1;
        });
        EXPECT_FALSE(out.exited) << t::describe(out);
        EXPECT_EQ(out.signal, SIGPIPE) << t::describe(out);
        EXPECT_EQ(entries(tmp.path), std::vector<std::string>{}) << "a scratch folder is left";
        EXPECT_EQ(entries(dir.path), std::vector<std::string>{"t.dbf"}) << "a temporary or the lock file is left";
        EXPECT_TRUE(before.sameAsNow()) << before.differences();
    }
}

// A pipe of the run's own (to a started program, say) that nobody reads any
// more: the write fails with EPIPE for its caller to handle; the run goes on.
TEST(Interrupt, APipeOfTheRunsOwnThatNobodyReadsFailsOnlyItsWrite) {
    t::ChildOutcome out = t::runInChild([&](std::string& why) {
        h::interrupt::install();
        const int w = pipeNobodyReads();
        if (w < 0 || ::write(w, "x", 1) >= 0 || errno != EPIPE) {
            why = "the write did not fail with EPIPE";
            return 1;
        }
        h::interrupt::parkIfStopping();
        return 0;
    });
    EXPECT_TRUE(out.exited && out.code == 0) << t::describe(out);
}

// A signal ignored when the process started (nohup, `trap '' HUP`) stays
// ignored: the run goes on to its end.
TEST(Interrupt, ASignalIgnoredAtStartStaysIgnored) {
    for (int sig : {SIGHUP, SIGINT, SIGTERM, SIGPIPE}) {
        SCOPED_TRACE(signalName(sig));
        t::ChildOutcome out = t::runInChild([&](std::string&) {
            ::signal(sig, SIG_IGN);
            h::interrupt::install();
            meet(sig);
            h::interrupt::parkIfStopping();   // a handled signal parks here, and the watcher ends the run
            return 0;
        });
        EXPECT_TRUE(out.exited && out.code == 0) << t::describe(out);
    }
}

// Once the run's work is committed, a signal, whether it waited for the
// commit to end or came after it, no longer stops the run: it goes on to its
// own end and exit code.
TEST(Interrupt, OnceTheWorkIsCommittedNoSignalStopsTheRun) {
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE})
        for (bool duringCommit : {true, false}) {
            SCOPED_TRACE(signalName(sig) + (duringCommit ? " during the commit" : " after it"));
            t::ChildOutcome out = t::runInChild([&](std::string&) {
                h::interrupt::install();
                h::interrupt::runBegins();
                {
                    const h::interrupt::CommitSection commit;
                    if (duringCommit) {
                        meet(sig);
                        // The watcher has it, and waits for the commit's end.
                        for (int i = 0; i < 10000 && !h::interrupt::stopping(); ++i) ::usleep(1000);
                    }
                    h::interrupt::markCommitted();
                }
                if (!duringCommit) meet(sig);
                h::interrupt::parkIfStopping();
                return 0;
            });
            EXPECT_TRUE(out.exited && out.code == 0) << t::describe(out);
        }
}

// A signal during a commit: before the first rename the files stay as they
// were; between two renames the commit is finished first, so the shapefile's
// files are all new, never a mix.
TEST(Interrupt, ACommitUnderWayIsFinishedFirst) {
    struct Case {
        const char* name;
        h::testing::Step step;
        const char* ending;
        bool renamed;
    } cases[] = {
        {"before the renames", h::testing::Step::Fsync, ".shp", false},
        {"between two renames", h::testing::Step::Rename, ".shx", true},
        {"at the last rename", h::testing::Step::Rename, ".dbf", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Folder dir;
        ASSERT_FALSE(dir.path.empty());
        const std::vector<std::string> names{"a.shp", "a.shx", "a.dbf"};
        for (const std::string& n : names) spill(dir.path / n, "old " + n);
        t::ChildOutcome out = t::runInChild([&](std::string& why) {
            h::interrupt::install();
            h::FileReplacement r({dir.path / "a.shp", dir.path / "a.shx", dir.path / "a.dbf"});
            for (size_t i = 0; i < names.size(); ++i) spill(r.temporary(i), "new " + names[i]);
            h::testing::signalAt(c.step, SIGTERM, c.ending);
            r.commit();
            h::interrupt::parkIfStopping();
            why = "the run went on after the signal";
            return 1;
        });
        EXPECT_EQ(out.signal, SIGTERM) << t::describe(out);
        for (const std::string& n : names)
            EXPECT_EQ(slurp(dir.path / n), (c.renamed ? "new " : "old ") + n);
        EXPECT_EQ(t::temporariesIn(dir.path), std::vector<std::string>{});
    }
}

// Folders that a killed run left are removed when the next run makes its
// first one: those of this user whose process is gone and whose run's lock
// (on `.live` in the folder) nobody holds; not a kept one, not one of a live
// process, nor one whose name carries no process id. A folder whose process
// id is gone here but whose lock another process holds (a run in another PID
// namespace, or on another machine sharing the folder; a child stands in for
// it) is left, and so is one without `.live` (an older run's, or one being
// made), whose run cannot be known.
TEST(Interrupt, ALaterRunRemovesTheFoldersOfRunsKilledOutright) {
    Folder tmp;
    ASSERT_FALSE(tmp.path.empty());
    const std::string dead = std::to_string(deadPid());
    const std::string live = std::to_string(::getpid());
    const std::vector<std::string> stale{"korvane-scratch-" + dead + "-a1B2c3", "korvane-fragstat." + dead + "-x9Y8z7"};
    const std::vector<std::string> stay{"korvane-scratch-" + live + "-a1B2c3", "korvane-fragstat." + dead + "-kept00",
                                        "korvane-scratch-q1W2e3",          "korvane-fragstat.Zz09Aa",
                                        "korvane-scratch-" + dead + "-elsewh", "korvane-fragstat." + dead + "-elsewh",
                                        "korvane-scratch-" + dead + "-noLive", "korvane-fragstat." + dead + "-noLive"};
    const std::vector<std::string> heldElsewhere{stay[4], stay[5]}, withoutLive{stay[6], stay[7]};
    for (const std::string& n : stale) {
        fs::create_directory(tmp.path / n);
        spill(tmp.path / n / "frag_av.flt", "cells");
        spill(tmp.path / n / ".live", "");   // as a killed run leaves it: nobody holds it
    }
    for (const std::string& n : stay) {
        fs::create_directory(tmp.path / n);
        spill(tmp.path / n / "frag_av.flt", "cells");
        if (std::find(withoutLive.begin(), withoutLive.end(), n) == withoutLive.end())
            spill(tmp.path / n / ".live", "");
    }
    spill(tmp.path / stay[1] / ".kept", "");

    // The stand-in for the other machine's runs holds their locks until told.
    int ready[2], done[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(done), 0);
    t::StartedChild other = t::startChild([&](std::string& why) {
        ::close(ready[0]);
        ::close(done[1]);
        std::vector<int> held;
        for (const std::string& n : heldElsewhere) {
            int fd = ::open((tmp.path / n / ".live").c_str(), O_RDWR | O_CLOEXEC);
            if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
                why = "cannot lock " + n + ": " + std::strerror(errno);
                return 1;
            }
            held.push_back(fd);
        }
        (void)!::write(ready[1], "r", 1);
        char c;
        while (::read(done[0], &c, 1) < 0 && errno == EINTR) {
        }
        return 0;
    });
    ::close(ready[1]);
    ::close(done[0]);
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1) << t::describe(t::finishChild(other));
    ::close(ready[0]);
    spill(tmp.path / stay[1] / "frag_av.land", "kept for a look");

    t::ChildOutcome out = t::runInChild([&](std::string& why) {
        ::setenv("TMPDIR", tmp.path.c_str(), 1);
        const fs::path scratch = h::scratchFolder();
        std::uint64_t id = 0;
        const fs::path run = h::interrupt::makeScratchFolder(tmp.path.string(), "korvane-fragstat.", id);
        const std::string pid = std::to_string(::getpid());
        if (scratch.filename().string().rfind("korvane-scratch-" + pid + "-", 0) != 0 ||
            run.filename().string().rfind("korvane-fragstat." + pid + "-", 0) != 0) {
            why = "names without the process id: " + scratch.string() + ", " + run.string();
            return 1;
        }
        // The run's own folders are held for its life, against every other opener.
        for (const fs::path& mine : {scratch, run})
            if (!t::lockedByAnother(mine / ".live")) {
                why = mine.string() + "/.live is not held by its run";
                return 1;
            }
        fs::remove_all(run);
        h::removeScratchFolder();
        return 0;
    });
    ::close(done[1]);
    const t::ChildOutcome otherOut = t::finishChild(other);
    EXPECT_TRUE(otherOut.exited && otherOut.code == 0) << t::describe(otherOut);
    ASSERT_TRUE(out.exited && out.code == 0) << t::describe(out);
    for (const std::string& n : stale) EXPECT_FALSE(fs::exists(tmp.path / n)) << n;
    for (const std::string& n : stay) EXPECT_TRUE(fs::exists(tmp.path / n / "frag_av.flt")) << n;
    EXPECT_TRUE(fs::exists(tmp.path / stay[1] / "frag_av.land"));
}

// Another user's folder of a process that is gone stays: it is not this
// run's to judge. Giving a folder away takes root.
TEST(Interrupt, AnotherUsersFolderOfAGoneRunStays) {
    if (::geteuid() != 0) GTEST_SKIP() << "giving a folder to another user takes root";
    Folder tmp;
    ASSERT_FALSE(tmp.path.empty());
    const std::string others = "korvane-scratch-" + std::to_string(deadPid()) + "-other1";
    fs::create_directory(tmp.path / others);
    if (::chown((tmp.path / others).c_str(), 65534, 65534) != 0)
        GTEST_SKIP() << "the folder cannot be given to another user here";
    t::ChildOutcome out = t::runInChild([&](std::string&) {
        ::setenv("TMPDIR", tmp.path.c_str(), 1);
        h::scratchFolder();
        h::removeScratchFolder();
        return 0;
    });
    ASSERT_TRUE(out.exited && out.code == 0) << t::describe(out);
    EXPECT_TRUE(fs::exists(tmp.path / others));
}

}  // namespace
