#include "host/OutputLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "host/Failure.h"
#include "host/FileReplace.h"
#include "host/Interrupt.h"
#include "host/Notice.h"
#include "host/TableEvents.h"
#include "host/Text.h"

namespace korvane::host {

namespace stdfs = std::filesystem;

namespace {

// The outputs this process holds, with how many locks of it are open.
std::mutex heldMutex;
std::map<stdfs::path, int> heldHere;

// The output by its folder's real path, and where its replacement writes: a
// link is followed only where the replacement follows it, so that the lock
// file is never made in a folder a planted link points to.
// A name that cannot be a file's is refused here, before a lock file is made
// from it.
stdfs::path keyOf(const stdfs::path& output) {
    checkFileName(output);
    std::error_code ec;
    stdfs::path p = stdfs::absolute(output, ec);
    if (ec) return output;
    if (p.filename().empty()) p = p.parent_path();
    std::string refused;
    p = whereReplaced(p, NamedBy::User, &refused);
    stdfs::path folder = stdfs::weakly_canonical(p.parent_path(), ec);
    return ec ? p : folder / p.filename();
}

// What is done once a lock is newly taken (see OutputLock::whenTaken).
std::atomic<OutputLock::TakenHook> takenHook{nullptr};

// An error every lock of a lock file fails with, for the tests (0: none).
std::atomic<int> lockFailure{0};

int lockFile(int fd, int operation) {
    if (int e = lockFailure.load()) {
        errno = e;
        return -1;
    }
    return ::flock(fd, operation);
}

// A run that cannot take its turn does not write: two runs at once would
// lose each other's rows. The output is told as not written (exit 7).
[[noreturn]] void refuse(const stdfs::path& output, const std::string& why, const std::string& more = {}) {
    noteFailedWrite(output);
    fail(err::HostGeneric, "Korvane",
         output.string() + " is not written: it cannot be locked against other runs at the same time (" + why + ")." +
             more);
}

// For a lock file that is there but cannot be opened at all: another user's,
// readable to nobody else, most likely left by a run of theirs that ended.
std::string whoseLockFile(const stdfs::path& file, const stdfs::path& output) {
    struct stat st;
    if (::lstat(file.c_str(), &st) != 0) return {};
    return " The lock file belongs to " + escapeControls(userName(st.st_uid)) +
           " and may be stale, left by a run that ended: if no run of that user is writing " +
           escapeControls(output.string()) + " now, the lock file can be deleted.";
}

constexpr int kNoLockFile = -2;

struct LockFile {
    int fd = kNoLockFile;
    bool made = false;   // made by this open
};

// Opens the lock file of `output` without following a link (a link planted
// under the name would make this run create or open a file elsewhere) and
// refuses one that is not a plain file. A lock file this user may not write
// (a stale one left read-only or immutable) is opened to read: a lock needs
// no write. kNoLockFile where there is none and none can be made.
LockFile openLockFile(const stdfs::path& file, const stdfs::path& output) {
    constexpr int kFlags = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    LockFile lock;
    int error = 0;
    for (;;) {
        lock.fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_EXCL | kFlags, 0666);
        lock.made = lock.fd >= 0;
        if (lock.fd >= 0) break;
        error = errno;
        if (error != EEXIST && error != EACCES && error != EPERM && error != EROFS) break;
        // One is there, or none can be made: the one there, to write or else to read.
        lock.fd = ::open(file.c_str(), O_RDWR | kFlags);
        if (lock.fd < 0 && (errno == EACCES || errno == EPERM || errno == EROFS))
            lock.fd = ::open(file.c_str(), O_RDONLY | kFlags);
        if (lock.fd >= 0) break;
        if (errno != ENOENT) {
            error = errno;
            break;
        }
        if (error != EEXIST) return {};   // none there, and none can be made
        // Removed meanwhile by the run that held it: again.
    }
    if (lock.fd < 0) {
        if (error == ENOENT || error == ENOTDIR) return {};   // no folder: nothing is written there
        if (error != ELOOP && error != EISDIR && error != ENXIO)
            refuse(output, file.string() + ": " + std::strerror(error),
                   error == EACCES || error == EPERM ? whoseLockFile(file, output) : std::string());
    } else {
        struct stat st;
        if (::fstat(lock.fd, &st) == 0 && S_ISREG(st.st_mode)) return lock;
        ::close(lock.fd);
    }
    refuse(output, file.string() + " is not a plain file");
}

// Lets go of a lock file that could not be locked; one this run made goes
// (no run can lock it on this file system either).
[[noreturn]] void refuseUnlocked(const LockFile& lock, const stdfs::path& file, const stdfs::path& output, int error) {
    if (lock.made) ::unlink(file.c_str());
    ::close(lock.fd);
    refuse(output, std::strerror(error));
}

}  // namespace

stdfs::path OutputLock::lockFileOf(const stdfs::path& output) {
    constexpr std::string_view kLock = ".kvtmp-lock";
    constexpr size_t kLongestName = 255;
    stdfs::path p = output;
    if (p.filename().empty()) p = p.parent_path();
    std::string name = p.filename().string();
    if (name.size() + kLock.size() > kLongestName) {
        // A name too long for the mark: cut, with a hash of the whole name
        // (FNV-1a) that every run computes alike.
        std::uint32_t hash = 2166136261u;
        for (unsigned char c : name) hash = (hash ^ c) * 16777619u;
        size_t keep = kLongestName - kLock.size() - 9;
        while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) --keep;
        name = fmt::format("{}-{:08x}", name.substr(0, keep), hash);
    }
    return p.parent_path() / (name + std::string(kLock));
}

OutputLock::OutputLock(const stdfs::path& output) : key_(keyOf(output)) {
    testing::noteTableEvent(testing::TableEvent::Lock, output);
    {
        std::lock_guard<std::mutex> guard(heldMutex);
        auto it = heldHere.find(key_);
        if (it != heldHere.end()) {
            ++it->second;
            return;
        }
    }
    const stdfs::path file = lockFileOf(key_);
    bool told = false;
    for (;;) {
        bool own = true;
        LockFile lock = openLockFile(file, key_);
        if (lock.fd == kNoLockFile) {
            // No file can be made in this folder, so no run can put a new
            // version in place here either; but a run may still append to
            // the output where it is, and the output itself then holds the
            // turn. Where there is no output, no run can make one.
            lock.fd = ::open(key_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            if (lock.fd < 0) return;
            own = false;
        }
        const int fd = lock.fd;
        if (lockFile(fd, LOCK_EX | LOCK_NB) != 0) {
            if (errno != EWOULDBLOCK) refuseUnlocked(lock, file, key_, errno);
            if (!told) {
                notice::tell(escapeControls(key_.string()) +
                             " is being written by another run; waiting for it to finish.");
                told = true;
            }
            while (lockFile(fd, LOCK_EX) != 0)
                if (errno != EINTR) refuseUnlocked(lock, file, key_, errno);
        }
        // The run before may have removed the lock file as it let go: a lock
        // on a file that is no longer there locks nothing.
        const stdfs::path& locked = own ? file : key_;
        struct stat held, now;
        if (::fstat(fd, &held) == 0 && ::stat(locked.c_str(), &now) == 0 && held.st_dev == now.st_dev &&
            held.st_ino == now.st_ino) {
            fd_ = fd;
            ownFile_ = own;
            break;
        }
        ::close(fd);
    }
    if (told) notice::tell("the other run has finished; " + escapeControls(key_.string()) + " is read anew.");
    held_ = true;
    if (ownFile_) signalId_ = interrupt::removeOnSignal(file, interrupt::Leftover::File);
    {
        std::lock_guard<std::mutex> guard(heldMutex);
        heldHere[key_] = 1;
    }
    // What this process read of the output before it held the lock may be
    // out of date: another run may have replaced it since.
    if (TakenHook readAnew = takenHook.load()) readAnew(key_);
}

void OutputLock::whenTaken(TakenHook readAnew) { takenHook.store(readAnew); }

OutputLock::~OutputLock() {
    {
        std::lock_guard<std::mutex> guard(heldMutex);
        auto it = heldHere.find(key_);
        if (!held_) {
            if (it != heldHere.end()) --it->second;   // an inner lock
            return;
        }
        if (it != heldHere.end()) heldHere.erase(it);
    }
    interrupt::forget(signalId_);
    // Removed while still held, so that a run waiting on this file tries
    // again. (One that cannot be removed, an immutable one, stays: the next
    // run opens it to read and locks it all the same.)
    if (ownFile_) ::unlink(lockFileOf(key_).c_str());
    ::close(fd_);
}

namespace testing {
void failLocksWith(int error) { lockFailure = error; }
}  // namespace testing

}  // namespace korvane::host
