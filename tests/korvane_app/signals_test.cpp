// korvane stopped by a signal or by its output closed, at the end of a run:
// once the map document is saved, the run's work is committed, and a signal
// that arrives then (or waits for the save to end) leaves the run its own
// exit code, as does a closed output met at the last flush.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "FaultInjection.h"
#include "KorvaneRun.h"
#include "host/FileReplace.h"
#include "host/Interrupt.h"

namespace {

using namespace kvtest;
using kvtest::korvane;   // before the namespace korvane
namespace h = korvane::host;
namespace kt = korvane::test;

// A run whose document save meets a signal: raised just before the save's
// fsync or its rename, taken by the watcher while the save is under way. The
// save is finished, and the run ends with its own code (0), not the signal's;
// nothing of the run's is left beside the document.
TEST(KorvaneSignals, ASignalDuringTheDocumentsSaveLeavesTheRunItsOwnExitCode) {
    struct Case {
        int sig;
        h::testing::Step step;
    } cases[] = {{SIGTERM, h::testing::Step::Rename}, {SIGINT, h::testing::Step::Fsync},
                 {SIGHUP, h::testing::Step::Rename}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(sigabbrev_np(c.sig)) + (c.step == h::testing::Step::Rename ? " at the rename" : " at the fsync"));
        TempFolder work("kv-signals");
        WorkIn here(work.path);
        copySample("landscape.");
        const kt::ChildOutcome out = kt::runInChild([&](std::string& why) {
            h::interrupt::install();
            h::testing::signalAt(c.step, c.sig, ".json");
            const Outcome o = korvane({"--doc", "doc.json", "add", "landscape.shp"});
            h::interrupt::parkIfStopping();   // where korvane goes on: its exit
            if (o.code == 0) return 0;
            why = said(o);
            return 1;
        });
        EXPECT_TRUE(out.exited && out.code == 0) << kt::describe(out);
        EXPECT_NE(readFile("doc.json").find("landscape.shp"), std::string::npos) << "the document was not saved";
        EXPECT_EQ(kt::temporariesIn(work.path), std::vector<std::string>{});
        EXPECT_EQ(kt::korvaneFoldersIn(work.path / "tmp"), std::vector<std::string>{});
    }
}

// Standard output piped to a reader that has gone (`korvane … | head -1`):
// the run's work is done when the last flush meets the closed pipe, and the
// run ends with its own code, not by SIGPIPE.
TEST(KorvaneSignals, AClosedOutputAtTheLastFlushLeavesTheRunItsOwnExitCode) {
    TempFolder work("kv-signals");
    WorkIn here(work.path);
    copySample("landscape.");
    const kt::ChildOutcome out = kt::runInChild([&](std::string& why) {
        h::interrupt::install();
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0 || ::dup2(fds[1], STDOUT_FILENO) < 0) {
            why = "no pipe";
            return 1;
        }
        ::close(fds[0]);
        const Outcome o = korvane({"--doc", "doc.json", "add", "landscape.shp"});
        // What main's exit flushes to standard output.
        if (::write(STDOUT_FILENO, o.out.data(), o.out.size()) >= 0 || errno != EPIPE) {
            why = "the write to the closed output did not fail";
            return 1;
        }
        h::interrupt::parkIfStopping();
        if (o.code == 0) return 0;
        why = said(o);
        return 1;
    });
    EXPECT_TRUE(out.exited && out.code == 0) << kt::describe(out);
    EXPECT_NE(readFile("doc.json").find("landscape.shp"), std::string::npos) << "the document was not saved";
}

}  // namespace
