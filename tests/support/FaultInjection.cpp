#include "FaultInjection.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <poll.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

#include "host/FileReplace.h"
#include "host/Interrupt.h"

namespace korvane::test {

namespace fs = std::filesystem;

namespace {

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A forked child has only the thread that forked. A worker pool started
// before the fork (GDAL's, by a write with NUM_THREADS=ALL_CPUS) is in its
// memory without its threads, and a job given to it would never be done. The
// child keeps to one CPU: ALL_CPUS then means one thread, and GDAL does the
// work in the writing thread without touching the pool. It keeps to the CPU
// the scheduler started it on, so that children that run at the same time
// (this test's or another test program's) are spread over the CPUs.
void keepToOneCpu() {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) return;
    int cpu = ::sched_getcpu();
    if (cpu < 0 || cpu >= CPU_SETSIZE || !CPU_ISSET(cpu, &allowed)) {
        for (cpu = 0; cpu < CPU_SETSIZE && !CPU_ISSET(cpu, &allowed); ++cpu) {
        }
        if (cpu == CPU_SETSIZE) return;
    }
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    ::sched_setaffinity(0, sizeof one, &one);
}

// A child started by start(): its id and the reading end of the pipe that
// brings its reason text; pid < 0 when it could not be started (`failed`).
using Started = StartedChild;

// Forks a child that runs `setup` then `body` and ends with the body's code.
Started start(const std::function<bool(std::string&)>& setup, const ChildBody& body) {
    Started s;
    int fds[2];
    // Close-on-exec: a program the child starts does not hold the parent's reading open.
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        s.failed.message = std::string("pipe: ") + std::strerror(errno);
        return s;
    }
    pid_t pid = ::fork();
    if (pid < 0) {
        s.failed.message = std::string("fork: ") + std::strerror(errno);
        ::close(fds[0]);
        ::close(fds[1]);
        return s;
    }
    if (pid == 0) {
        ::close(fds[0]);
        keepToOneCpu();
        std::string why;
        int code = 0;
        try {
            if (setup && !setup(why))
                code = kChildSkipped;
            else
                code = body(why);
        } catch (const std::exception& e) {
            why = std::string("uncaught exception: ") + e.what();
            code = 99;
        } catch (...) {
            why = "uncaught exception";
            code = 99;
        }
        size_t off = 0;
        while (off < why.size()) {
            ssize_t n = ::write(fds[1], why.data() + off, why.size() - off);
            if (n <= 0) break;
            off += static_cast<size_t>(n);
        }
        ::close(fds[1]);
        ::_exit(code);   // no atexit handlers, no flush of the parent's buffers
    }
    ::close(fds[1]);
    s.pid = pid;
    s.fd = fds[0];
    return s;
}

// Reads a started child's reason text and waits for its end. A child that
// hangs (one that waits for threads the fork did not copy, such as a worker
// pool started before it) is stopped at `deadline` and fails the test
// instead of hanging the test program.
ChildOutcome finish(Started& s, std::chrono::steady_clock::time_point deadline, std::chrono::seconds limit) {
    if (s.pid < 0) return s.failed;
    ChildOutcome out;
    bool timedOut = false;
    char buf[4096];
    for (;;) {
        using std::chrono::milliseconds;
        const auto left = std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{s.fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(std::max<milliseconds::rep>(0, left.count())));
        if (ready < 0 && errno == EINTR) continue;
        if (ready == 0) {
            timedOut = true;
            ::kill(s.pid, SIGKILL);
            break;
        }
        const ssize_t n = ready < 0 ? -1 : ::read(s.fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.message.append(buf, static_cast<size_t>(n));
    }
    ::close(s.fd);
    int status = 0;
    while (::waitpid(s.pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (timedOut) {
        out.message = "the child did not end within " + std::to_string(limit.count()) +
                      " s and was killed" + (out.message.empty() ? "" : ": " + out.message);
        out.timedOut = true;   // neither exited nor the signal a test may expect
        return out;
    }
    if (WIFEXITED(status)) {
        out.exited = true;
        out.code = WEXITSTATUS(status);
        out.skipped = out.code == kChildSkipped;
    } else if (WIFSIGNALED(status)) {
        out.signal = WTERMSIG(status);
    }
    return out;
}

// Runs `setup` then `body` in a forked child; the reason text comes back
// through a pipe.
ChildOutcome forked(const std::function<bool(std::string&)>& setup, const ChildBody& body,
                    const std::function<void(pid_t)>& parent = {}, std::chrono::seconds limit = kChildTimeLimit) {
    Started s = start(setup, body);
    if (s.pid > 0 && parent) parent(s.pid);
    return finish(s, std::chrono::steady_clock::now() + limit, limit);
}

}  // namespace

FolderSnapshot::FolderSnapshot(fs::path folder) : folder_(std::move(folder)), files_(read(folder_)) {}

std::map<std::string, std::string> FolderSnapshot::read(const fs::path& folder) {
    std::map<std::string, std::string> files;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec)) {
        if (!e.is_regular_file() || korvane::host::isKorvaneTemporary(e.path())) continue;
        files[e.path().filename().string()] = slurp(e.path());
    }
    return files;
}

bool FolderSnapshot::sameAsNow() const { return read(folder_) == files_; }

std::string FolderSnapshot::differences() const {
    std::ostringstream out;
    auto now = read(folder_);
    for (const auto& [name, bytes] : files_) {
        auto it = now.find(name);
        if (it == now.end())
            out << name << ": gone\n";
        else if (it->second != bytes)
            out << name << ": changed (" << bytes.size() << " bytes before, " << it->second.size() << " now)\n";
    }
    for (const auto& [name, bytes] : now)
        if (!files_.count(name)) out << name << ": new, unmarked\n";
    return out.str();
}

std::vector<std::string> temporariesIn(const fs::path& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec))
        if (korvane::host::isKorvaneTemporary(e.path())) names.push_back(e.path().filename().string());
    return names;
}

ChildOutcome runInChild(const ChildBody& body, std::chrono::seconds limit) { return forked(nullptr, body, {}, limit); }

StartedChild startChild(const ChildBody& body) { return start(nullptr, body); }

ChildOutcome finishChild(StartedChild& child, std::chrono::seconds limit) {
    return finish(child, std::chrono::steady_clock::now() + limit, limit);
}

std::vector<ChildOutcome> runInChildrenAtOnce(const std::vector<ChildBody>& bodies, std::chrono::seconds limit) {
    std::vector<Started> started;
    for (const ChildBody& body : bodies) started.push_back(start(nullptr, body));
    // A child that ends before the one awaited waits in its last write at
    // most, or not at all: its text is read in turn.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::vector<ChildOutcome> outcomes;
    for (Started& s : started) outcomes.push_back(finish(s, deadline, limit));
    return outcomes;
}

namespace {
int readyPipe = -1;   // in a child of runUntilSignalled: the handshake's writing end
}

ChildOutcome runUntilSignalled(int signal, const ChildBody& body) {
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) {
        ChildOutcome out;
        out.message = std::string("pipe: ") + std::strerror(errno);
        return out;
    }
    return forked(
        [&](std::string&) {
            ::close(ready[0]);
            readyPipe = ready[1];
            return true;
        },
        body,
        [&](pid_t pid) {
            ::close(ready[1]);
            char c;
            ssize_t n;
            while ((n = ::read(ready[0], &c, 1)) < 0 && errno == EINTR) {
            }
            ::close(ready[0]);
            if (n == 1) ::kill(pid, signal);
        });
}

void readyForSignal() {
    const char c = 'r';
    (void)!::write(readyPipe, &c, 1);
}

bool lockedByAnother(const std::filesystem::path& file) {
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool locked = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);
    return locked;
}

std::vector<std::string> korvaneFoldersIn(const fs::path& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec))
        if (e.path().filename().string().rfind("korvane-", 0) == 0) names.push_back(e.path().filename().string());
    return names;
}

int SignalOnceScratchIsUsed::overflow(int c) {
    check();
    return c;
}

std::streamsize SignalOnceScratchIsUsed::xsputn(const char*, std::streamsize n) {
    check();
    return n;
}

void SignalOnceScratchIsUsed::check() {
    if (done_) return;
    std::error_code ec;
    // A file of the run's work: the run's lock file `.live` is there from the start.
    auto worksIn = [](const fs::path& folder) {
        std::error_code ec;
        for (const auto& f : fs::directory_iterator(folder, ec))
            if (f.path().filename().string().rfind(".live", 0) != 0) return true;
        return false;
    };
    for (const auto& e : fs::directory_iterator(tmp_, ec))
        if (e.path().filename().string().rfind(prefix_, 0) == 0 && worksIn(e.path())) done_ = true;
    if (!done_) return;
    readyForSignal();
    for (int i = 0; i < 10000 && !korvane::host::interrupt::stopping(); ++i) ::usleep(1000);
}

ChildOutcome runWithFileSizeLimit(std::uint64_t bytes, const ChildBody& body) {
    return forked(
        [bytes](std::string& why) {
            std::signal(SIGXFSZ, SIG_IGN);
            struct rlimit lim;
            if (::getrlimit(RLIMIT_FSIZE, &lim) != 0) {
                why = std::string("getrlimit: ") + std::strerror(errno);
                return false;
            }
            lim.rlim_cur = bytes;
            if (::setrlimit(RLIMIT_FSIZE, &lim) != 0) {
                why = std::string("setrlimit refused: ") + std::strerror(errno);
                return false;
            }
            return true;
        },
        body);
}

ChildOutcome runOnFullDisk(const fs::path& folder, std::uint64_t bytes, const ChildBody& body) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    return forked(
        [folder, bytes](std::string& why) {
            if (::unshare(CLONE_NEWNS) != 0) {
                why = std::string("cannot make a mount namespace (unshare): ") + std::strerror(errno);
                return false;
            }
            // Mounts made here must not propagate to the parent's namespace.
            if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
                why = std::string("cannot make / private: ") + std::strerror(errno);
                return false;
            }
            std::string opts = "size=" + std::to_string(bytes) + ",mode=0755";
            if (::mount("kvfull", folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, opts.c_str()) != 0) {
                why = std::string("cannot mount a tmpfs: ") + std::strerror(errno);
                return false;
            }
            return true;
        },
        body);
}

std::uint64_t fillDisk(const fs::path& folder, std::uint64_t leaveFree) {
    fs::path filler = folder / "filler";
    int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return 0;
    // Large writes while they go through whole, then small ones up to the
    // last byte the file system takes.
    const std::string block(256 * 1024, 'f');
    std::uint64_t total = 0;
    for (size_t size : {block.size(), size_t{512}}) {
        for (;;) {
            ssize_t n = ::write(fd, block.data(), size);
            if (n > 0) total += static_cast<std::uint64_t>(n);
            if (n < static_cast<ssize_t>(size)) break;
        }
    }
    if (leaveFree > 0 && total > 0) {
        std::uint64_t keep = total > leaveFree ? total - leaveFree : 0;
        if (::ftruncate(fd, static_cast<off_t>(keep)) == 0) total = keep;
    }
    ::close(fd);
    return total;
}

std::vector<std::uint64_t> fullDiskPoints(std::uint64_t bytes) {
    constexpr std::uint64_t block = 4096;
    std::vector<std::uint64_t> points = {0};
    for (std::uint64_t p : {bytes / 2 / block * block, bytes > 0 ? (bytes - 1) / block * block : 0})
        if (p > points.back()) points.push_back(p);
    points.push_back((bytes + block - 1) / block * block + 4 * block);
    return points;
}

ImmutableFile::ImmutableFile(fs::path file) : file_(std::move(file)) {
    int fd = ::open(file_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        reason_ = std::string("cannot open: ") + std::strerror(errno);
        return;
    }
    int flags = 0;
    if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) {
        reason_ = std::string("file flags not supported: ") + std::strerror(errno);
    } else {
        flags |= FS_IMMUTABLE_FL;
        if (::ioctl(fd, FS_IOC_SETFLAGS, &flags) != 0)
            reason_ = std::string("cannot make the file immutable: ") + std::strerror(errno);
        else
            active_ = true;
    }
    ::close(fd);
}

ImmutableFile::~ImmutableFile() {
    if (!active_) return;
    int fd = ::open(file_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    int flags = 0;
    if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
        flags &= ~FS_IMMUTABLE_FL;
        ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
    }
    ::close(fd);
}

std::string describe(const ChildOutcome& o) {
    std::ostringstream out;
    if (o.timedOut)
        out << "child hung";
    else if (o.exited)
        out << "child exited with " << o.code;
    else if (o.signal)
        out << "child ended by signal " << o.signal << " (" << strsignal(o.signal) << ")";
    else
        out << "child did not run";
    if (!o.message.empty()) out << ": " << o.message;
    return out.str();
}

void copyFolderFiles(const fs::path& from, const fs::path& to) {
    fs::create_directories(to);
    for (const auto& e : fs::directory_iterator(from))
        if (e.is_regular_file()) fs::copy_file(e.path(), to / e.path().filename(), fs::copy_options::overwrite_existing);
}

std::vector<PartWayFailure> partWayFailures(const std::string& ending) {
    namespace t = korvane::host::testing;
    return {
        {"a write part-way", [ending] { t::failAt(t::Step::Write, EIO, ending, 1); }},
        {"a full disk part-way", [ending] { t::failAt(t::Step::Write, ENOSPC, ending, 1); }},
        {"the close", [ending] { t::failAt(t::Step::Close, EIO, ending); }},
        {"the rename", [ending] { t::failAt(t::Step::Rename, EIO, ending); }},
    };
}

}  // namespace korvane::test
