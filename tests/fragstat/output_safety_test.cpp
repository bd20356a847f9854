// Putting `.land` / `.class` in place: injected failures and kills at every
// step leave the earlier files byte for byte, concurrent runs on one base
// both land their rows, and nothing but marked temporaries is ever left.
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <thread>

#include "support.h"

namespace {
using namespace kvtest;

const std::vector<float> kGrid = {1, 1, 2, 1, 3, 2, 3, 3, -9999};

class OutputSafety : public ScratchDir {
public:
    void SetUp() override {
        ScratchDir::SetUp();
        write_flt("g", kGrid, 3, 3);
    }
    void TearDown() override {
        set_write_fault_hook({});
        ScratchDir::TearDown();
    }
    std::vector<std::string> line() const {
        return {path("g.flt"), path("g"), "30", "30", "7", "3", "3", "-9999", "$", "$", "$", "$", "1", "y",
                "1000000000", "y", "NO", "$"};
    }
    int run_it() {
        std::ostringstream err;
        const int rc = run(line(), err);
        messages = err.str();
        return rc;
    }
    // Every file of the folder but the grid, with its bytes.
    std::map<std::string, std::string> outputs() const {
        std::map<std::string, std::string> out;
        for (const auto& e : fs::directory_iterator(dir)) {
            const std::string name = e.path().filename().string();
            if (name != "g.flt" && name != "g.hdr") out[name] = slurp(e.path().string());
        }
        return out;
    }
    static bool is_temporary(const std::string& name) { return name.find(".kvtmp-") != std::string::npos; }
    std::string messages;
};

// Fails the `nth` occurrence (from 1) of `step` on the file ending in `which`.
WriteFaultHook fail_at(WriteStep step, const std::string& which, int err, int nth = 1) {
    auto seen = std::make_shared<int>(0);
    return [=](WriteStep s, const std::string& target) {
        if (s != step || !target.ends_with(which)) return 0;
        return ++*seen == nth ? err : 0;
    };
}

struct Fault {
    WriteStep step;
    const char* file;
    int err;
    const char* name;
};
const Fault kFaults[] = {
    {WriteStep::Lock, ".land", ENOLCK, "lock"},
    {WriteStep::Open, ".land", EACCES, "open land"},
    {WriteStep::Open, ".class", EROFS, "open class"},
    {WriteStep::Write, ".land", ENOSPC, "write land"},
    {WriteStep::Write, ".class", EDQUOT, "write class"},
    {WriteStep::Sync, ".class", EIO, "fsync class"},
    {WriteStep::Close, ".land", EIO, "close land"},
    {WriteStep::Backup, ".class", EIO, "keeping old class"},
    {WriteStep::Rename, ".land", EACCES, "rename land"},
    {WriteStep::Rename, ".class", EROFS, "rename class after land is in place"},
};

TEST_F(OutputSafety, FailureAtAnyStepLeavesEarlierFilesByteIdentical) {
    for (bool earlier_run : {true, false}) {
        for (const auto& f : kFaults) {
            if (!earlier_run && f.step == WriteStep::Backup) continue;  // nothing to keep
            SCOPED_TRACE(std::string(f.name) + (earlier_run ? ", over an earlier run" : ", first run"));
            for (const auto& [name, bytes] : outputs()) fs::remove(dir / name);
            if (earlier_run) {
                ASSERT_EQ(run_it(), 0) << messages;
                std::ofstream(path("g.land"), std::ios::app) << "rows of a run before\n";
            }
            const auto before = outputs();
            set_write_fault_hook(fail_at(f.step, f.file, f.err));
            EXPECT_EQ(run_it(), 1);
            set_write_fault_hook({});
            EXPECT_NE(messages.find(std::strerror(f.err)), std::string::npos) << messages;
            EXPECT_EQ(outputs(), before);
        }
    }
}

// A caller's scratch folder: the same files land, by the same steps but the
// sync, which is never taken (a failing sync would stop the run).
TEST_F(OutputSafety, AScratchFolderGetsTheSameFilesUnsynced) {
    ASSERT_EQ(run_it(), 0) << messages;
    ASSERT_EQ(run_it(), 0) << messages;   // appended to the first run's files
    const auto synced = outputs();
    for (const auto& [name, bytes] : synced) fs::remove(dir / name);
    std::vector<WriteStep> steps;
    set_write_fault_hook([&](WriteStep s, const std::string&) {
        steps.push_back(s);
        return s == WriteStep::Sync ? EIO : 0;
    });
    ::setenv(kScratchVariable, "1", 1);
    const int first = run_it(), second = run_it();
    ::unsetenv(kScratchVariable);
    EXPECT_EQ(first, 0) << messages;
    EXPECT_EQ(second, 0) << messages;
    EXPECT_EQ(outputs(), synced);
    EXPECT_EQ(std::count(steps.begin(), steps.end(), WriteStep::Sync), 0);
    EXPECT_GT(std::count(steps.begin(), steps.end(), WriteStep::Rename), 0);
}

TEST_F(OutputSafety, OldFileKeptUnderItsMarkedNameWhenItCannotBePutBack) {
    ASSERT_EQ(run_it(), 0) << messages;
    const std::string old_land = slurp(path("g.land"));
    auto rename_class = fail_at(WriteStep::Rename, ".class", EIO);
    auto restore_land = fail_at(WriteStep::Restore, ".land", EIO);
    set_write_fault_hook([&](WriteStep s, const std::string& t) { const int e = rename_class(s, t);
        return e != 0 ? e : restore_land(s, t); });
    EXPECT_EQ(run_it(), 1);
    EXPECT_NE(messages.find("is kept as"), std::string::npos) << messages;
    int kept = 0;
    for (const auto& [name, bytes] : outputs())
        if (is_temporary(name)) {
            EXPECT_EQ(bytes, old_land) << name;
            ++kept;
        }
    EXPECT_EQ(kept, 1);
}

// Runs the program in a child that dies by SIGKILL at the named step, or
// under a file-size limit; returns the child's wait status.
template <class Setup>
int in_child(OutputSafety& t, Setup setup) {
    const pid_t pid = fork();
    if (pid == 0) {
        setup();
        _exit(t.run_it());
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
}

TEST_F(OutputSafety, KilledRunLeavesEachFileOldOrNewWholeAndOnlyMarkedTemporaries) {
    ASSERT_EQ(run_it(), 0) << messages;
    const auto before = outputs();
    ASSERT_EQ(run_it(), 0) << messages;
    const auto after = outputs();  // what one more run makes of `before`
    for (const auto& [name, bytes] : after) fs::remove(dir / name);
    for (const auto& f : kFaults) {
        SCOPED_TRACE(f.name);
        for (const auto& [name, bytes] : outputs()) fs::remove(dir / name);
        for (const auto& [name, bytes] : before) std::ofstream(path(name), std::ios::binary) << bytes;
        const int status = in_child(*this, [&]() {
            set_write_fault_hook([&](WriteStep s, const std::string& target) {
                if (s == f.step && target.ends_with(f.file)) raise(SIGKILL);
                return 0;
            });
        });
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
        const bool renames_begun = f.step == WriteStep::Rename && std::string(f.file) == ".class";
        for (const auto& [name, bytes] : outputs()) {
            if (is_temporary(name)) continue;
            ASSERT_TRUE(before.count(name)) << "unmarked leftover " << name;
            if (renames_begun) EXPECT_TRUE(bytes == before.at(name) || bytes == after.at(name)) << name;
            else EXPECT_EQ(bytes, before.at(name)) << name;
        }
        for (const auto& [name, bytes] : before) EXPECT_TRUE(fs::exists(dir / name)) << name;
    }
}

TEST_F(OutputSafety, FileSizeLimitLeavesEarlierFiles) {
    ASSERT_EQ(run_it(), 0) << messages;
    const auto before = outputs();
    const int status = in_child(*this, []() {
        signal(SIGXFSZ, SIG_IGN);
        rlimit lim{64, 64};
        setrlimit(RLIMIT_FSIZE, &lim);
    });
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_EQ(outputs(), before);
}

// Whether the process asks for a lock that another holds, as /proc/locks
// shows it ("->" before a blocked request), waiting until it does (false
// when it has ended first).
bool waits_for_a_lock(pid_t pid) {
    const std::string who = " " + std::to_string(pid) + " ";
    for (;;) {
        std::ifstream locks("/proc/locks");
        for (std::string l; std::getline(locks, l);)
            if (l.find("->") != std::string::npos && l.find(who) != std::string::npos) return true;
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) return false;
        std::this_thread::yield();
    }
}

// The first run holds the folder's lock (it stops at its first open of an
// output) while the second is started; the second is seen waiting for it.
TEST_F(OutputSafety, TwoRunsAtOnceBothLandTheirRows) {
    if (!fs::exists("/proc/locks")) GTEST_SKIP() << "no /proc/locks to see a run wait for the lock";
    ASSERT_EQ(run_it(), 0) << messages;
    const std::string one_land = slurp(path("g.land")), one_class = slurp(path("g.class"));
    for (const auto& [name, bytes] : outputs()) fs::remove(dir / name);
    int held[2], go[2];
    ASSERT_EQ(pipe(held), 0);
    ASSERT_EQ(pipe(go), 0);
    const pid_t first = fork();
    ASSERT_GE(first, 0);
    if (first == 0) {
        close(held[0]);
        close(go[1]);
        auto told = std::make_shared<bool>(false);
        set_write_fault_hook([&, told](WriteStep s, const std::string&) {
            if (s != WriteStep::Open || *told) return 0;
            *told = true;
            char c;
            (void)!write(held[1], "h", 1);
            while (read(go[0], &c, 1) < 0 && errno == EINTR) {
            }
            return 0;
        });
        _exit(run_it());
    }
    close(held[1]);
    close(go[0]);
    char c = 0;
    ASSERT_EQ(read(held[0], &c, 1), 1);   // the first holds the lock now
    close(held[0]);
    const pid_t second = fork();
    ASSERT_GE(second, 0);
    if (second == 0) {
        close(go[1]);
        _exit(run_it());
    }
    const bool waited = waits_for_a_lock(second);
    (void)!write(go[1], "g", 1);
    close(go[1]);
    EXPECT_TRUE(waited) << "the second run was not seen waiting for the first";
    for (pid_t pid : {first, second}) {
        int status = 0;
        if (waitpid(pid, &status, 0) != pid) continue;   // reaped already by the wait above
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
    // One header, then both runs' rows.
    const auto header_end = [](const std::string& s) { return s.find('\n') + 1; };
    EXPECT_EQ(slurp(path("g.land")), one_land + one_land.substr(header_end(one_land)));
    EXPECT_EQ(slurp(path("g.class")), one_class + one_class.substr(header_end(one_class)));
    for (const auto& [name, bytes] : outputs()) EXPECT_FALSE(is_temporary(name)) << name;
}

}  // namespace
