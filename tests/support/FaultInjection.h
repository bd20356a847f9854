#pragma once
// Shared helpers for tests that inject failures into writes of a user's
// files: snapshots of a folder to prove it byte-identical afterwards, forked
// children (a kill, a file-size limit, a full disk in a private mount), and
// an immutable file. Link `korvane_test_support`.
//
// The usual shape of such a test:
//
//     FolderSnapshot before(dir);
//     ChildOutcome out = runOnFullDisk(dir, 16 * 1024, [&](std::string& why) { ...; return 0; });
//     if (out.skipped) GTEST_SKIP() << out.message;
//     EXPECT_TRUE(before.sameAsNow()) << before.differences();
//
// The body of a child returns 0 when its checks passed, or a non-zero code
// with a reason in `why`; the parent sees the code, the reason, or the signal
// that ended the child.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <streambuf>
#include <string>
#include <vector>

namespace korvane::test {

// The bytes of every file of a folder (not below it) whose name is not a
// Korvane temporary, taken when it is made.
class FolderSnapshot {
public:
    explicit FolderSnapshot(std::filesystem::path folder);
    // True when the folder holds the same unmarked files with the same bytes.
    bool sameAsNow() const;
    // What differs, one line per file, for a failure message.
    std::string differences() const;
    const std::map<std::string, std::string>& files() const { return files_; }

    static std::map<std::string, std::string> read(const std::filesystem::path& folder);

private:
    std::filesystem::path folder_;
    std::map<std::string, std::string> files_;
};

// The names of the Korvane temporaries a folder holds.
std::vector<std::string> temporariesIn(const std::filesystem::path& folder);

struct ChildOutcome {
    bool exited = false;   // ended by returning or exit(): see code
    int code = -1;
    int signal = 0;        // the signal that ended it, when not exited
    bool skipped = false;  // the child could not set up what the test needs: see message
    bool timedOut = false; // killed at the time limit: it hung
    std::string message;   // what the body put in its `why`
};

using ChildBody = std::function<int(std::string& why)>;

// Exit code of a child whose set-up was refused (mount, limit): the test is
// skipped with the child's reason.
inline constexpr int kChildSkipped = 77;

// A forked child that has not ended after this long is killed: its outcome
// is timedOut (neither exited nor signalled) with a message saying so.
inline constexpr std::chrono::seconds kChildTimeLimit{300};

// Runs `body` in a forked child and waits for it (at most `limit`).
ChildOutcome runInChild(const ChildBody& body, std::chrono::seconds limit = kChildTimeLimit);

// Runs each of `bodies` in a forked child of its own, all at the same time,
// and waits for them all (each at most `limit` from the start); their
// outcomes in the same order.
std::vector<ChildOutcome> runInChildrenAtOnce(const std::vector<ChildBody>& bodies,
                                              std::chrono::seconds limit = kChildTimeLimit);

// A child started by startChild and not yet waited for: the test goes on
// with its side of a handshake (a pipe, a lock it holds) meanwhile, then
// waits with finishChild. Children are forked from the test's own thread,
// never from threads of its own: a lock that another thread holds at the
// fork (the sanitizers' allocator, for one) is never let go in the child.
struct StartedChild {
    pid_t pid = -1;
    int fd = -1;            // the reading end of the pipe that brings the reason text
    ChildOutcome failed;    // when it could not be started (pid < 0)
};
StartedChild startChild(const ChildBody& body);
// Waits for its end (at most `limit` from now).
ChildOutcome finishChild(StartedChild& child, std::chrono::seconds limit = kChildTimeLimit);

// Runs `body` in a forked child and sends the child `signal` as soon as the
// body calls readyForSignal() (a handshake through a pipe); waits for the
// child's end. A body that never calls it is not signalled.
ChildOutcome runUntilSignalled(int signal, const ChildBody& body);
// In the body of such a child: the parent sends the signal now.
void readyForSignal();

// A progress stream for such a child (the UI driver's progressOut): at the
// first text written once a folder `<prefix>*` under `tmp` holds a file of
// the run's work (other than its lock file `.live`), it
// calls readyForSignal() and goes on once the run has taken the signal
// (host/Interrupt.h), so the signal arrives while the run works there.
class SignalOnceScratchIsUsed : public std::streambuf {
public:
    explicit SignalOnceScratchIsUsed(std::filesystem::path tmp, std::string prefix = "korvane-scratch-")
        : tmp_(std::move(tmp)), prefix_(std::move(prefix)) {}

protected:
    int overflow(int c) override;
    std::streamsize xsputn(const char* s, std::streamsize n) override;

private:
    void check();
    std::filesystem::path tmp_;
    std::string prefix_;
    bool done_ = false;
};

// True when another open of `file` cannot take a lock (flock) on it now:
// some open of it holds the lock (locks belong to an open, so this holds
// within one process too).
bool lockedByAnother(const std::filesystem::path& file);

// The names of the `korvane-*` folders (scratch and fragstat folders) in a
// folder: the test's $TMPDIR.
std::vector<std::string> korvaneFoldersIn(const std::filesystem::path& folder);

// Runs `body` in a forked child whose files may grow to `bytes` bytes at most
// (RLIMIT_FSIZE, SIGXFSZ ignored, so a write past it fails with EFBIG).
ChildOutcome runWithFileSizeLimit(std::uint64_t bytes, const ChildBody& body);

// Runs `body` in a forked child in a mount namespace of its own, where
// `folder` (made if missing) is a fresh tmpfs of `bytes` bytes; the mount
// ends with the child. The body fills it with what the test needs. Skipped
// (with the reason) where the mount is refused.
ChildOutcome runOnFullDisk(const std::filesystem::path& folder, std::uint64_t bytes, const ChildBody& body);

// Fills the file system of `folder` with a filler file until a write fails;
// returns the bytes written.
std::uint64_t fillDisk(const std::filesystem::path& folder, std::uint64_t leaveFree = 0);

// The free space at which to try a write of `bytes` (the size a successful
// run left) on a full disk of 4 KiB blocks: none, half of it and one block
// short (each cuts the write short part-way), and room to spare (it fits,
// with four blocks over for the file system's own and the small files beside).
std::vector<std::uint64_t> fullDiskPoints(std::uint64_t bytes);

// Marks a file immutable (chattr +i) while the object lives. `active()` is
// false where the file system or the user cannot do it.
class ImmutableFile {
public:
    explicit ImmutableFile(std::filesystem::path file);
    ~ImmutableFile();
    ImmutableFile(const ImmutableFile&) = delete;
    ImmutableFile& operator=(const ImmutableFile&) = delete;
    bool active() const { return active_; }
    const std::string& reason() const { return reason_; }

private:
    std::filesystem::path file_;
    bool active_ = false;
    std::string reason_;
};

// The failures a run that writes a user's files meets part-way, each set
// through the host's test hooks for the files ending `ending` (undone by
// korvane::host::testing::clearFaults): a write after the first (the first
// makes the working copy), a close, a rename.
struct PartWayFailure {
    const char* name;
    std::function<void()> inject;
};
std::vector<PartWayFailure> partWayFailures(const std::string& ending = ".dbf");

// A text for a child outcome, for a failure message.
std::string describe(const ChildOutcome& o);

// Copies every file of `from` (not below it) into `to`.
void copyFolderFiles(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace korvane::test
