#pragma once
// What a run does when it is interrupted (SIGINT, SIGTERM, SIGHUP), or when
// the pipe its output or messages go to is closed by the reader (SIGPIPE met
// writing to standard output or standard error: the user's stop as well; a
// SIGPIPE of any other pipe only fails that write).
//
// korvane calls install() at start-up. The handler itself only writes the
// signal's number into a pipe; a watcher thread reads it and ends the run in
// normal context:
//
//  1. it marks the run as stopping and waits for a CommitSection in progress
//     to end (a commit is finished, never cut in two); no new one begins;
//  2. it stops every program the run started (SIGTERM, SIGKILL after five
//     seconds) and waits for each to end;
//  3. it removes what the run made and registered here: the temporaries not
//     renamed, the scratch folders (a kept one was forgotten), the lock files
//     it holds;
//  4. it restores the signal's default action and raises it again, so that
//     the caller sees the process ended by that signal (128+n in a shell).
//
// Once the run's work is committed (markCommitted: korvane's document is
// saved), a signal no longer stops it: the run goes on to its own end and
// exit code, and a closed output only fails the writes that meet it.
//
// The other threads are not cut short: they go on until they reach a point
// where they park for good (parkIfStopping: a progress report, the end of a
// started program, a commit not yet begun, exit()), so that none of them
// reports the stop as a failure of its own or writes after it.
//
// Without install() (the libraries in a test) nothing of this happens; the
// registrations below are kept all the same and cost a lock each.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

namespace korvane::host::interrupt {

// Installs the handler and starts the watcher (once; later calls do
// nothing). A signal ignored when the process started (nohup) stays ignored.
void install();

// True once a signal has arrived and the watcher is ending the run.
bool stopping();

// The run's work is committed (korvane: its document is saved). Called inside
// the CommitSection of that commit, so that a signal that waits for the
// section finds the work done: from here on no signal stops the run.
void markCommitted();
// A new run begins in this process (runs that follow one another in one
// process, as in the tests): its work is not committed yet.
void runBegins();

// Parks the calling thread for good while the run is stopping (the watcher
// ends the process); returns at once otherwise, and inside a CommitSection.
void parkIfStopping();

// The stretch in which a user's files change (a commit's renames, an append
// that is cut back on failure): a signal that arrives during one waits until
// it ends, and none begins once the run is stopping (the thread parks). They
// nest within a thread.
class CommitSection {
public:
    CommitSection();
    ~CommitSection();
    CommitSection(const CommitSection&) = delete;
    CommitSection& operator=(const CommitSection&) = delete;
};

// ---- what an interrupted run removes ---------------------------------------------

enum class Leftover {
    Tree,     // a folder with everything in it (or a file)
    Marked,   // a marked temporary name (`<stem>.kvtmp-<unique>`): every file
              // or folder of that name, with any extension, in its folder
    File,     // one file (a lock file)
};

// Registers a path to remove when a signal ends the run; the id forgets it
// again (once the run removed it itself, renamed it or keeps it).
std::uint64_t removeOnSignal(std::filesystem::path path, Leftover how);
void forget(std::uint64_t id);

// Makes a new folder `<prefix><pid>-XXXXXX` under `parent` (mode 0700, a name
// nobody else holds) and registers it as a Tree (`id`). The run holds a lock
// (flock) on a file `.live` in it until the folder is forgotten (or let go
// of, or the process ends). The first folder of a prefix that a process makes
// first removes that prefix's folders of this user left by a run that was
// killed outright: whose process is gone here and whose `.live` nobody holds
// (a run in another PID namespace, or on another machine sharing `parent`,
// holds it all the same); none without `.live` (its run cannot be known), and
// none holding a file `.kept` (see keepFolder). Empty (errno set) when the
// folder cannot be made.
std::string makeScratchFolder(const std::string& parent, const std::string& prefix, std::uint64_t& id);
// Lets go of the lock of a folder made by makeScratchFolder whose removal is
// under way (here, or in another thread): it stays registered for a signal.
// Let go before the folder is removed: a file still open in it would keep
// the folder on NFS from going.
void letGo(std::uint64_t id);
// Keeps a folder made by makeScratchFolder for good: it is forgotten here and
// marked, so that no later run removes it.
void keepFolder(const std::string& folder, std::uint64_t id);

// ---- started programs --------------------------------------------------------------

// Starts a program through `spawn` (which returns its process id or throws),
// known to the watcher from the moment it exists. Parks once stopping.
pid_t startChild(const std::function<pid_t()>& spawn);
// Waits for a started program to end and reaps it: its wait status, or -1
// when it was lost. Parks (after reaping) when the run is stopping, so that no
// caller takes a program stopped by the watcher for a failure.
int waitChild(pid_t pid);
// Kills a started program (SIGKILL) and reaps it.
void killChild(pid_t pid) noexcept;

}  // namespace korvane::host::interrupt
