#include "host/Interrupt.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "host/FileReplace.h"

namespace korvane::host::interrupt {

namespace stdfs = std::filesystem;

namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};
constexpr const char* kKeptMark = ".kept";
// The file inside a scratch folder whose lock its run holds for its life.
constexpr const char* kLiveMark = ".live";
constexpr const char* kLiveMarkNew = ".live-new";

// Everything the watcher needs, made once and never destroyed, so that it
// outlives the static objects that exit() destroys while the watcher works.
struct State {
    std::mutex mutex;
    std::condition_variable sectionsDone;
    bool stopping = false;                 // under mutex; mirrored in `flag`
    int sections = 0;                      // threads inside a CommitSection
    std::uint64_t nextId = 1;
    // Each with the process that registered it: a forked child inherits its
    // parent's and leaves them alone.
    struct Registered {
        stdfs::path path;
        Leftover how;
        pid_t owner;
        int live = -1;   // a scratch folder's lock file, locked while the folder is the run's
    };
    std::map<std::uint64_t, Registered> leftovers;
    std::map<pid_t, pid_t> children;       // started program -> the process that started it
    std::set<std::string> swept;           // prefixes swept for stale folders
};

State& state() {
    static State* s = new State;
    return *s;
}

std::atomic<bool> flag{false};             // the watcher is ending the run
std::atomic<bool> signalled{false};        // set by the handler itself, before the watcher wakes
std::atomic<bool> committed{false};        // the run's work is done: no signal stops it (set under the lock)
static_assert(std::atomic<bool>::is_always_lock_free, "the handler sets it");
std::atomic<bool> installedOnce{false};
int pipeIn = -1, pipeOut = -1;             // the handler writes, the watcher reads
thread_local int sectionDepth = 0;

// True when standard output or standard error is a pipe (or socket) that
// nobody reads any more. Safe in a signal handler.
bool outputClosed() {
    for (int fd : {STDOUT_FILENO, STDERR_FILENO}) {
        pollfd p{fd, 0, 0};
        if (::poll(&p, 1, 0) == 1 && (p.revents & (POLLERR | POLLHUP)) != 0) return true;
    }
    return false;
}

extern "C" void onSignal(int sig) {
    // A run whose work is committed goes on to its end; a SIGPIPE of a pipe
    // other than the run's output fails the write that met it, no more.
    if (committed.load()) return;
    const int saved = errno;
    if (sig == SIGPIPE && !outputClosed()) {
        errno = saved;
        return;
    }
    // At once, so that a thread that sees a started program end by the same
    // signal (Ctrl-C reaches the whole process group) parks rather than
    // reporting it, even before the watcher has woken.
    signalled.store(true);
    const char c = static_cast<char>(sig);
    (void)!::write(pipeOut, &c, 1);
    errno = saved;
}

[[noreturn]] void park() {
    for (;;) ::pause();
}

// Under the state's lock: a thread about to begin something new parks
// rather than begin it while the watcher ends the run.
void parkIfEnding(State& s, std::unique_lock<std::mutex>& lock) {
    if (!s.stopping || committed.load()) return;
    lock.unlock();
    park();
}

void nap(long nanoseconds) {
    timespec t{0, nanoseconds};
    while (::nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
}

// True once the program has ended (or is not ours to wait for); it is not
// reaped, so that the thread that started it still takes its status.
bool ended(pid_t pid, bool block) {
    siginfo_t info;
    for (;;) {
        std::memset(&info, 0, sizeof info);
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT | (block ? 0 : WNOHANG)) == 0)
            return info.si_pid == pid;
        if (errno != EINTR) return true;
    }
}

// Stops the started programs and waits for them; under the state's lock.
void stopChildren(State& s) {
    std::vector<pid_t> mine;
    for (const auto& [pid, owner] : s.children)
        if (owner == ::getpid()) mine.push_back(pid);
    for (pid_t pid : mine) ::kill(pid, SIGTERM);
    for (int tries = 0; tries < 500; ++tries) {   // five seconds
        bool all = true;
        for (pid_t pid : mine) all = ended(pid, false) && all;
        if (all) return;
        nap(10'000'000);
    }
    for (pid_t pid : mine) {
        ::kill(pid, SIGKILL);
        ended(pid, true);
    }
}

void letGoOf(State::Registered& r) {
    if (r.live >= 0) ::close(r.live);
    r.live = -1;
}

void removeLeftover(const stdfs::path& path, Leftover how) {
    std::error_code ec;
    switch (how) {
    case Leftover::File:
        ::unlink(path.c_str());
        return;
    case Leftover::Tree:
        // A thread still writing there may add a file between the listing and
        // the folder's removal: a second pass takes it.
        for (int pass = 0; pass < 3 && stdfs::exists(stdfs::symlink_status(path, ec)); ++pass)
            stdfs::remove_all(path, ec);
        return;
    case Leftover::Marked:
        removeTemporaryFiles(path);
        return;
    }
}

void endRun(int sig) {
    State& s = state();
    std::unique_lock lock(s.mutex);
    if (committed.load()) return;
    s.stopping = true;
    flag = true;
    // 1. A commit in progress ends first; when it committed the run's work,
    // the run goes on to its own end.
    s.sectionsDone.wait(lock, [&] { return s.sections == 0; });
    if (committed.load()) {
        s.stopping = false;
        flag = false;
        return;
    }
    // 2. The started programs.
    stopChildren(s);
    // 3. What the run made: temporaries and folders first, lock files last
    //    (a folder's own lock goes before the folder: a file still open
    //    there would keep a folder on NFS from going).
    for (Leftover pass : {Leftover::Marked, Leftover::Tree, Leftover::File})
        for (auto& [id, leftover] : s.leftovers)
            if (leftover.how == pass && leftover.owner == ::getpid()) {
                letGoOf(leftover);
                removeLeftover(leftover.path, pass);
            }
    // 4. The signal's own end.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    ::sigaction(sig, &dfl, nullptr);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    ::raise(sig);
    ::_exit(128 + sig);
}

void watch() {
    for (;;) {
        char c = 0;
        ssize_t n = ::read(pipeIn, &c, 1);
        if (n == 1) endRun(static_cast<unsigned char>(c));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
    }
}

// Locks a new scratch folder's `.live` for as long as the run holds the
// returned descriptor. The file is locked under another name and renamed:
// no other run ever finds `.live` there unlocked while the folder is in use.
// -1 when the lock cannot be had: the folder then has no `.live` and no
// other run removes it.
int holdFolder(const stdfs::path& folder) {
    const stdfs::path fresh = folder / kLiveMarkNew;
    int fd = ::open(fresh.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return -1;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || ::rename(fresh.c_str(), (folder / kLiveMark).c_str()) != 0) {
        ::close(fd);
        ::unlink(fresh.c_str());
        return -1;
    }
    return fd;
}


// The lock of a folder whose run is over, taken: its `.live` is there and
// nobody holds its lock. A run holds it for its life wherever it runs, in
// another PID namespace or on another machine that shares the folder, where
// the process id in the folder's name says nothing. -1 for a folder without
// one (an older run's, or one still being made) or whose lock cannot be
// tried: whether its run is over cannot be known, and it is left.
int takeAbandoned(const stdfs::path& folder) {
    int fd = ::open((folder / kLiveMark).c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return -1;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Removes the folders `<prefix><pid>-*` of this user in `parent` whose process
// is gone here and whose run's lock nobody holds, and that were not kept.
void removeStale(const std::string& parent, const std::string& prefix) {
    std::error_code ec;
    std::vector<stdfs::path> stale;
    for (stdfs::directory_iterator it(parent, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.compare(0, prefix.size(), prefix) != 0) continue;
        size_t at = prefix.size(), digits = at;
        while (digits < name.size() && std::isdigit(static_cast<unsigned char>(name[digits]))) ++digits;
        if (digits == at || digits - at > 9 || digits >= name.size() || name[digits] != '-') continue;
        const pid_t pid = static_cast<pid_t>(std::strtol(name.c_str() + at, nullptr, 10));
        struct stat st {};
        if (::lstat(it->path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) continue;
        if (pid <= 0 || pid == ::getpid() || ::kill(pid, 0) == 0 || errno != ESRCH) continue;
        stale.push_back(it->path());
    }
    for (const stdfs::path& p : stale) {
        const int held = takeAbandoned(p);
        if (held < 0) continue;
        // Looked at under the lock: a run marks a folder kept before it lets go.
        struct stat st {};
        if (::lstat((p / kKeptMark).c_str(), &st) != 0) stdfs::remove_all(p, ec);
        ::close(held);
    }
}

}  // namespace

void install() {
    if (installedOnce.exchange(true)) return;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    pipeIn = fds[0];
    pipeOut = fds[1];
    ::fcntl(pipeOut, F_SETFL, O_NONBLOCK);
    std::thread(watch).detach();
    // A thread that reaches exit() while the watcher works waits for its end.
    std::atexit([] { parkIfStopping(); });
    for (int sig : kSignals) {
        struct sigaction old {};
        ::sigaction(sig, nullptr, &old);
        if (old.sa_handler == SIG_IGN) continue;
        struct sigaction sa {};
        sa.sa_handler = onSignal;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = SA_RESTART;
        ::sigaction(sig, &sa, nullptr);
    }
}

bool stopping() { return flag.load(std::memory_order_relaxed); }

void markCommitted() {
    State& s = state();
    std::lock_guard lock(s.mutex);
    committed = true;
}

void runBegins() {
    State& s = state();
    std::lock_guard lock(s.mutex);
    if (s.stopping) return;
    committed = false;
    signalled = false;
}

void parkIfStopping() {
    if (committed.load(std::memory_order_relaxed)) return;
    if ((!signalled.load(std::memory_order_relaxed) && !flag.load(std::memory_order_relaxed)) || sectionDepth > 0)
        return;
    park();
}

CommitSection::CommitSection() {
    if (sectionDepth++ > 0) return;
    State& s = state();
    std::unique_lock lock(s.mutex);
    parkIfEnding(s, lock);
    ++s.sections;
}

CommitSection::~CommitSection() {
    if (--sectionDepth > 0) return;
    State& s = state();
    std::lock_guard lock(s.mutex);
    if (--s.sections == 0) s.sectionsDone.notify_all();
}

std::uint64_t removeOnSignal(stdfs::path path, Leftover how) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    std::uint64_t id = s.nextId++;
    s.leftovers.emplace(id, State::Registered{std::move(path), how, ::getpid()});
    return id;
}

void forget(std::uint64_t id) {
    if (id == 0) return;
    State& s = state();
    std::lock_guard lock(s.mutex);
    auto it = s.leftovers.find(id);
    if (it == s.leftovers.end()) return;
    letGoOf(it->second);
    s.leftovers.erase(it);
}

void letGo(std::uint64_t id) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    auto it = s.leftovers.find(id);
    if (it != s.leftovers.end()) letGoOf(it->second);
}

std::string makeScratchFolder(const std::string& parent, const std::string& prefix, std::uint64_t& id) {
    State& s = state();
    bool first = false;
    {
        std::lock_guard lock(s.mutex);
        first = s.swept.insert(parent + '\0' + prefix).second;
    }
    if (first) removeStale(parent, prefix);
    std::string pattern = (stdfs::path(parent) / fmt::format("{}{}-XXXXXX", prefix, ::getpid())).string();
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    // Made and registered under the lock: a signal never finds it unknown.
    std::unique_lock lock(s.mutex);
    parkIfEnding(s, lock);
    if (!::mkdtemp(buffer.data())) return {};
    id = s.nextId++;
    const stdfs::path made(buffer.data());
    s.leftovers.emplace(id, State::Registered{made, Leftover::Tree, ::getpid(), holdFolder(made)});
    return buffer.data();
}

void keepFolder(const std::string& folder, std::uint64_t id) {
    // Marked before the lock goes, so that no sweep finds it unmarked and free.
    int fd = ::open((stdfs::path(folder) / kKeptMark).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) ::close(fd);
    forget(id);
}

pid_t startChild(const std::function<pid_t()>& spawn) {
    State& s = state();
    std::unique_lock lock(s.mutex);
    parkIfEnding(s, lock);
    pid_t pid = spawn();
    if (pid > 0) s.children[pid] = ::getpid();
    return pid;
}

int waitChild(pid_t pid) {
    const bool found = ended(pid, true);
    State& s = state();
    int status = -1;
    {
        std::lock_guard lock(s.mutex);
        s.children.erase(pid);
        if (found)
            while (::waitpid(pid, &status, 0) < 0) {
                if (errno != EINTR) {
                    status = -1;
                    break;
                }
            }
    }
    parkIfStopping();
    return status;
}

void killChild(pid_t pid) noexcept {
    State& s = state();
    std::lock_guard lock(s.mutex);
    ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    s.children.erase(pid);
}

}  // namespace korvane::host::interrupt
