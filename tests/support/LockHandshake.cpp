/*
 * Holds an output's lock in a forked child until the test lets it go, and counts the runs that say
 * they are waiting for such a lock. The holder uses two pipes: the child writes one byte on
 * `ready` once it holds the lock, then blocks reading `go` until the parent writes a byte or
 * closes it. A notice sink in each run writes one byte to a shared pipe at its first waiting
 * notice, and waitsTold counts those bytes.
 */
#include "LockHandshake.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>

#include "host/Notice.h"
#include "host/OutputLock.h"

namespace korvane::test {

namespace {

// Reads one byte, retrying after a signal; false at the end of the pipe.
bool readByte(int fd) {
    char c;
    for (;;) {
        const ssize_t n = ::read(fd, &c, 1);
        if (n == 1) return true;
        if (n < 0 && errno == EINTR) continue;
        return false;
    }
}

}  // namespace

OutputLockHolder::OutputLockHolder(const std::filesystem::path& output) {
    int ready[2], go[2];
    if (::pipe(ready) != 0 || ::pipe(go) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
        ::close(ready[0]);
        ::close(go[1]);
        {
            korvane::host::OutputLock lock(output);
            (void)!::write(ready[1], "h", 1);
            // The end of the pipe also releases the lock, so the child ends even if the parent
            // never writes.
            readByte(go[0]);   // a byte, or the parent's end
        }
        ::_exit(0);
    }
    ::close(ready[1]);
    ::close(go[0]);
    go_ = go[1];
    // False only when the child closed its end without writing, that is, it ended before it held
    // the lock.
    const bool held = readByte(ready[0]);
    ::close(ready[0]);
    if (!held) {
        release();
        throw std::runtime_error("the lock holder ended before it held the lock of " + output.string());
    }
}

OutputLockHolder::~OutputLockHolder() { release(); }

// Both handles are reset to -1, so a second call, as from the destructor, does nothing.
void OutputLockHolder::release() {
    if (go_ >= 0) {
        (void)!::write(go_, "g", 1);
        ::close(go_);
        go_ = -1;
    }
    if (pid_ > 0) {
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
    }
}

void tellWhenWaitingForALock(int fd) {
    // Shared so that every copy of the sink sees the same flag: only the first waiting notice
    // writes a byte.
    auto told = std::make_shared<bool>(false);
    korvane::host::notice::setSink([fd, told](std::string_view text) {
        std::cerr << "korvane: " << text << '\n';
        if (*told || text.find("waiting for it to finish") == std::string_view::npos) return;
        *told = true;
        (void)!::write(fd, "w", 1);
    });
}

// It blocks until `count` bytes arrive unless every writing end, the test's own included, has been
// closed.
int waitsTold(int fd, int count) {
    int n = 0;
    while (n < count && readByte(fd)) ++n;
    return n;
}

}  // namespace korvane::test
