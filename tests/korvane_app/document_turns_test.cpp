// Commands at once on one map document take turns on it: each waits, saying
// so and naming the document, while another holds it, and every command's
// change is kept; the reading commands take no turn. Each run at once is a
// child forked from this process that runs korvane's command line there.
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "FaultInjection.h"
#include "KorvaneRun.h"

namespace {

using namespace kvtest;
using kvtest::korvane;   // before the namespace korvane
using korvane::test::ChildOutcome;
using korvane::test::describe;
using korvane::test::finishChild;
using korvane::test::runInChild;
using korvane::test::StartedChild;
using korvane::test::startChild;

constexpr std::chrono::seconds kPatience{60};

// A pipe, both ends closed when it goes.
struct Pipe {
    Pipe() {
        if (::pipe2(fd, O_CLOEXEC) != 0) throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    }
    ~Pipe() {
        closeEnd(0);
        closeEnd(1);
    }
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;
    void closeEnd(int end) {
        if (fd[end] >= 0) ::close(fd[end]);
        fd[end] = -1;
    }
    int fd[2] = {-1, -1};
};

void writeAll(int fd, const char* s, size_t n) {
    while (n > 0) {
        const ssize_t w = ::write(fd, s, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return;
        s += w;
        n -= static_cast<size_t>(w);
    }
}

// Writes what it is given to a file descriptor at once (a pipe to the test).
class FdBuf : public std::streambuf {
public:
    explicit FdBuf(int fd) : fd_(fd) {}

protected:
    int overflow(int c) override {
        if (c == traits_type::eof()) return traits_type::not_eof(c);
        const char ch = static_cast<char>(c);
        writeAll(fd_, &ch, 1);
        return c;
    }
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        writeAll(fd_, s, static_cast<size_t>(n));
        return n;
    }

private:
    int fd_;
};

using Deadline = std::chrono::steady_clock::time_point;

Deadline patienceFromNow() { return std::chrono::steady_clock::now() + kPatience; }

// Reads from `fd` into `seen` until it holds `wanted` (true) or the pipe ends
// or the deadline passes (false).
bool readUntil(int fd, const std::string& wanted, std::string& seen, Deadline deadline) {
    while (seen.find(wanted) == std::string::npos) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return false;
        char buf[512];
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        seen.append(buf, static_cast<size_t>(n));
    }
    return true;
}

// The turn on a document, held by the test as a long command would hold it:
// the lock on the document's lock file, let go at the latest when this goes.
class HeldTurn {
public:
    explicit HeldTurn(const fs::path& doc) {
        fd_ = ::open((doc.string() + ".kvtmp-lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        if (fd_ < 0 || ::flock(fd_, LOCK_EX) != 0)
            throw std::runtime_error(std::string("cannot hold the turn: ") + std::strerror(errno));
    }
    ~HeldTurn() { letGo(); }
    HeldTurn(const HeldTurn&) = delete;
    HeldTurn& operator=(const HeldTurn&) = delete;
    void letGo() {
        if (fd_ < 0) return;
        ::flock(fd_, LOCK_UN);
        ::close(fd_);
        fd_ = -1;
    }
    int fd() const { return fd_; }

private:
    int fd_ = -1;
};

// A child's verdict on a run: 0 when it holds, else 1 with what the run said.
int verdict(bool holds, std::string& why, const std::string& run, const Outcome& o) {
    if (holds) return 0;
    why = run + ": " + said(o);
    return 1;
}

class DocumentTurns : public testing::Test {
protected:
    Outcome k(std::vector<std::string> args, std::streambuf* errAsWritten = nullptr) {
        args.insert(args.begin(), {"-q", "--doc", doc_.string()});
        return korvane(std::move(args), "", errAsWritten);
    }

    TempFolder folder_{"kv-app-turns"};
    WorkIn here_{folder_.path};
    fs::path work_ = fs::canonical(folder_.path);
    fs::path doc_ = work_ / "doc.json";
};

TEST_F(DocumentTurns, WaitingCommandsSayWhoseTurnItIsAndKeepTheirChanges) {
    const std::vector<std::string> waiting = {"south", "east", "west", "landscape"};
    copyLandscape(".", "north");
    for (const auto& n : waiting) copyLandscape(".", n);
    ASSERT_EQ(k({"add", "north.shp"}).code, 0);

    const std::string notice =
        "korvane: " + doc_.string() + " is being written by another run; waiting for it to finish.";
    std::vector<Pipe> told(waiting.size());
    std::vector<StartedChild> adds;
    // The test holds the document's turn while four adds start; each must
    // wait for it. (Let go before the adds are waited for, however the test
    // ends.)
    HeldTurn turn(doc_);
    for (size_t i = 0; i < waiting.size(); ++i) {
        adds.push_back(startChild([&, i](std::string& why) {
            ::close(turn.fd());   // the test's turn stays the test's alone
            told[i].closeEnd(0);
            FdBuf toTest(told[i].fd[1]);
            const Outcome o = k({"add", waiting[i] + ".shp"}, &toTest);
            const std::string added =
                "+ layer " + waiting[i] + " (feature, " + (work_ / waiting[i]).string() + ".shp)";
            const std::string readAnew = "the other run has finished; " + doc_.string() + " is read anew";
            return verdict(o.code == 0 && hasExactLine(o.out, added) && o.err.find(readAnew) != std::string::npos, why,
                           "add " + waiting[i], o);
        }));
        told[i].closeEnd(1);   // the child's alone: its end closes the pipe
    }
    const Deadline deadline = patienceFromNow();
    for (size_t i = 0; i < waiting.size(); ++i) {
        std::string seen;
        EXPECT_TRUE(readUntil(told[i].fd[0], notice, seen, deadline)) << "add " << waiting[i] << " said: " << seen;
    }

    // A reading command does not wait: it shows the document as it is stored.
    const ChildOutcome status = runInChild(
        [&](std::string& why) {
            const Outcome o = k({"status"});
            return verdict(o.code == 0 && linesMatching(o.out, "^#[0-9]* layer ") == 1, why, "status", o);
        },
        kPatience);
    EXPECT_TRUE(status.exited && status.code == 0) << "status waited or failed: " << describe(status);
    const ChildOutcome show = runInChild(
        [&](std::string& why) {
            const Outcome o = k({"show-table", "north.shp"});
            return verdict(o.code == 0, why, "show-table", o);
        },
        kPatience);
    EXPECT_TRUE(show.exited && show.code == 0) << "show-table waited or failed: " << describe(show);
    const ChildOutcome drawn = runInChild(
        [&](std::string& why) {
            const Outcome o = k({"draw", "turn.png", "--size", "40x40"});
            return verdict(o.code == 0 && fs::exists("turn.png"), why, "draw", o);
        },
        kPatience);
    EXPECT_TRUE(drawn.exited && drawn.code == 0) << "draw waited or failed: " << describe(drawn);

    turn.letGo();
    for (StartedChild& add : adds) {
        const ChildOutcome o = finishChild(add, kPatience);
        EXPECT_TRUE(o.exited && o.code == 0) << describe(o);
    }
    const Outcome o = k({"status"});
    for (const auto& n : {"north", "south", "east", "west", "landscape"})
        EXPECT_TRUE(lineMatches(o.out, std::string("^#[0-9] layer ") + n + " \\(feature, " + work_.string() + "/" +
                                           n + ".shp\\)$"))
            << "layer " << n << " lost: " << said(o);
    EXPECT_EQ(linesMatching(o.out, "^#[0-9]* layer "), 5) << said(o);
    EXPECT_FALSE(fs::exists(doc_.string() + ".kvtmp-lock")) << "the document's lock file was left";
}

// Eight commands at once, each change kept. They overlap for certain: the
// test holds the turn until every one of them says it waits, so that when
// it lets go all eight are waiting, and seven wait further for the others.
TEST_F(DocumentTurns, EightAddsAtOnceKeepEveryLayer) {
    constexpr int kAdds = 8;
    for (int i = 1; i <= kAdds; ++i)
        for (const char* ext : {".shp", ".shx", ".dbf", ".prj"})
            fs::copy_file(kSample + "/regions" + ext, "r" + std::to_string(i) + ext);
    ASSERT_EQ(k({"new"}).code, 0);

    const std::string notice =
        "korvane: " + doc_.string() + " is being written by another run; waiting for it to finish.";
    std::vector<Pipe> told(kAdds);
    std::vector<StartedChild> adds;
    HeldTurn turn(doc_);
    for (int i = 0; i < kAdds; ++i) {
        const std::string name = "r" + std::to_string(i + 1);
        adds.push_back(startChild([&, i, name](std::string& why) {
            ::close(turn.fd());
            told[i].closeEnd(0);
            FdBuf toTest(told[i].fd[1]);
            const Outcome o = k({"add", name + ".shp"}, &toTest);
            const std::string readAnew = "the other run has finished; " + doc_.string() + " is read anew";
            return verdict(o.code == 0 && o.err.find(readAnew) != std::string::npos, why, "add " + name, o);
        }));
        told[i].closeEnd(1);
    }
    const Deadline deadline = patienceFromNow();
    for (int i = 0; i < kAdds; ++i) {
        std::string seen;
        EXPECT_TRUE(readUntil(told[i].fd[0], notice, seen, deadline)) << "add r" << i + 1 << " said: " << seen;
    }
    turn.letGo();
    for (StartedChild& add : adds) {
        const ChildOutcome o = finishChild(add, kPatience);
        EXPECT_TRUE(o.exited && o.code == 0) << "an add failed or did not wait: " << describe(o);
    }
    const Outcome o = k({"status"});
    EXPECT_EQ(linesMatching(o.out, "^#[0-9]* layer r[1-8] "), kAdds) << "8 adds at once kept:\n" << said(o);
    EXPECT_FALSE(fs::exists(doc_.string() + ".kvtmp-lock")) << "the document's lock file was left";
}

}  // namespace
