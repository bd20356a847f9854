#pragma once
// One run at a time on an output table (or folder).
//
// A run that reads an output table to write a new version of it (the rows it
// copies, the largest run number) holds an OutputLock on it from that first
// read to its commit. The lock is an exclusive flock on a lock file of its
// own beside the output, `<file>.kvtmp-lock` (marked as Korvane's, like the
// temporaries; a name too long for the mark is cut, with a hash of the whole
// name), because a lock on the output itself would be lost when its
// new version is renamed over it. A second run waits for the first, saying so
// on standard error, and then reads the output anew.
//
// Locks of one process on one output nest: an inner lock of a run that
// already holds it is taken at once.
//
// The lock file is opened without following a link, and one that is not a
// plain file is refused; it lies beside the output's link where the
// replacement does not follow the link (see whereReplaced). A stale lock file this user may not write (left
// read-only or immutable) is locked all the same, opened to read; one this
// user may not even open (another user's, of mode 0600) refuses the run,
// naming its owner and saying that it may be stale. Where no
// lock file can be made (a folder no file can be added to), the output
// itself holds the turn: no run can rename a new version over it there. A
// run that cannot take its turn (the file system refuses locks, as NFS
// without a lock manager does) is refused before it writes, and its output
// is told as not written. A holder that is stopped (Ctrl-Z) makes the others
// wait as long as it stays stopped.
#include <cstdint>
#include <filesystem>

namespace korvane::host {

class OutputLock {
public:
    // Waits until the lock of `output` is this run's. Fails (and notes the
    // output as not written, see noteFailedWrite) when it cannot be taken.
    // Where the output's folder does not exist, nothing is locked.
    explicit OutputLock(const std::filesystem::path& output);
    ~OutputLock();
    OutputLock(const OutputLock&) = delete;
    OutputLock& operator=(const OutputLock&) = delete;

    // The lock file of an output.
    static std::filesystem::path lockFileOf(const std::filesystem::path& output);

    // What this process read of an output before it held the lock may be
    // out of date: another run may have replaced it since. The room that
    // keeps outputs open sets what is done once a lock is newly taken (the
    // table room closes its open table of the output; it sets this when it
    // first keeps a table open). One hook: setting it again replaces it.
    using TakenHook = void (*)(const std::filesystem::path& output);
    static void whenTaken(TakenHook readAnew);

private:
    std::filesystem::path key_;
    int fd_ = -1;
    bool held_ = false;   // false for an inner lock or one that was not needed
    bool ownFile_ = true;  // the lock is on the lock file, not the output itself
    std::uint64_t signalId_ = 0;   // the lock file, removed when a signal ends the run
};

namespace testing {
// Makes every lock of a lock file fail with `error` (an errno value, as
// flock gives it); 0 undoes it.
void failLocksWith(int error);
}  // namespace testing

}  // namespace korvane::host
