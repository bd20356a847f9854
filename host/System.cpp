#include "host/System.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "host/Failure.h"
#include "host/FileReplace.h"
#include "host/Interrupt.h"
#include "host/Notice.h"
#include "host/OutputLock.h"
#include "host/Progress.h"

extern char** environ;

namespace korvane::host {

namespace sfs = std::filesystem;

std::vector<std::string> splitCommandLine(const std::string& s) {
    std::vector<std::string> words;
    std::string cur;
    bool inQuotes = false, have = false;
    for (char c : s) {
        if (c == '"') {
            inQuotes = !inQuotes;
            have = true;
        } else if (!inQuotes && (c == ' ' || c == '\t')) {
            if (have) words.push_back(cur);
            cur.clear();
            have = false;
        } else {
            cur += c;
            have = true;
        }
    }
    if (have) words.push_back(cur);
    return words;
}

namespace {
std::string& openerSetting() {
    static std::string opener = "xdg-open";
    return opener;
}

bool isExecutableFile(const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

// The program's path: as given when it holds a slash, else looked up on PATH.
std::string findProgram(const std::string& word) {
    if (word.find('/') != std::string::npos) return isExecutableFile(word) ? word : std::string{};
    const char* path = std::getenv("PATH");
    std::stringstream ss(path ? path : "/usr/bin:/bin");
    std::string dir;
    while (std::getline(ss, dir, ':')) {
        auto candidate = (sfs::path(dir.empty() ? "." : dir) / word).string();
        if (isExecutableFile(candidate)) return candidate;
    }
    return {};
}

void reapChildren() {
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
}

int32_t waitFor(pid_t pid) {
    const int status = interrupt::waitChild(pid);
    if (status == -1) fail(err::HostGeneric, "Shell", "Lost track of a started program.");
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

// A descriptor the started program gets besides its standard ones: `from`
// of this process becomes `as` in the program, whose number it finds in the
// environment variable `variable`.
struct ExtraDescriptor {
    int from = -1, as = -1;
    std::string variable;
};

// A program the run waits for (`waited`) is known to the interrupt watcher,
// which stops it with the run; one left to itself (a document's opener) is not.
// `environment`: "NAME=value" entries the program gets besides, or instead
// of, those of this process.
pid_t start(const std::string& program, const std::vector<std::string>& args, const std::string& outputPath,
            const ExtraDescriptor& extra = {}, bool waited = true, const std::vector<std::string>& environment = {}) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!outputPath.empty()) {
        posix_spawn_file_actions_addopen(&actions, 1, outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
    }
    std::vector<std::string> ownEnv = environment;
    if (extra.from >= 0) {
        posix_spawn_file_actions_adddup2(&actions, extra.from, extra.as);
        ownEnv.push_back(extra.variable + "=" + std::to_string(extra.as));
    }
    char** env = environ;
    std::vector<char*> envp;
    if (!ownEnv.empty()) {
        // This process's entries, less those given anew.
        auto givenAnew = [&](const char* entry) {
            const std::string_view given(entry);
            const std::string_view name = given.substr(0, given.find('='));
            return std::any_of(ownEnv.begin(), ownEnv.end(), [&](const std::string& own) {
                return std::string_view(own).substr(0, own.find('=')) == name;
            });
        };
        for (char** e = environ; e && *e; ++e)
            if (!givenAnew(*e)) envp.push_back(*e);
        for (std::string& own : ownEnv) envp.push_back(own.data());
        envp.push_back(nullptr);
        env = envp.data();
    }
    int rc = 0;
    auto spawnIt = [&] {
        pid_t started = 0;
        rc = posix_spawn(&started, program.c_str(), &actions, nullptr, argv.data(), env);
        return rc == 0 ? started : pid_t{-1};
    };
    const pid_t pid = waited ? interrupt::startChild(spawnIt) : spawnIt();
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) fail(err::HostFileNotFound, "Shell", fmt::format("Cannot start {}: {}", program, std::strerror(rc)));
    return pid;
}

int32_t spawn(const std::string& program, const std::vector<std::string>& args, bool wait,
              const std::string& outputPath = {}, const std::vector<std::string>& environment = {}) {
    const pid_t pid = start(program, args, outputPath, {}, wait, environment);
    if (wait) return waitFor(pid);
    reapChildren();
    return 0;
}
}  // namespace

StartedProgram::StartedProgram(StartedProgram&& o) noexcept : pid_(std::exchange(o.pid_, -1)) {}

StartedProgram& StartedProgram::operator=(StartedProgram&& o) noexcept {
    if (this != &o) {
        stop();
        pid_ = std::exchange(o.pid_, -1);
    }
    return *this;
}

StartedProgram::~StartedProgram() { stop(); }

void StartedProgram::stop() noexcept {
    if (pid_ <= 0) return;
    interrupt::killChild(pid_);
    pid_ = -1;
}

int32_t StartedProgram::wait() {
    if (pid_ <= 0) fail(err::HostGeneric, "Shell", "No started program to wait for.");
    const pid_t pid = std::exchange(pid_, -1);
    return waitFor(pid);
}

void Shell::setOpener(std::string program) { openerSetting() = std::move(program); }
const std::string& Shell::opener() { return openerSetting(); }

int32_t Shell::Run(const std::string& commandLine, int32_t /*windowStyle*/, bool wait) {
    auto words = splitCommandLine(commandLine);
    if (words.empty()) fail(err::HostInvalidArg, "Shell", "No command given.");
    std::string program = findProgram(words[0]);
    if (!program.empty()) return spawn(program, words, wait);
    // Not a program: a document to open with the desktop's opener.
    if (!sfs::exists(words[0])) fail(err::HostFileNotFound, "WshShell.Run", "The system cannot find the file specified.");
    std::string doc = sfs::absolute(words[0]).string();
    notice::documentOpened(doc);
    const std::string& op = opener();
    if (op.empty()) return 0;
    std::string opProgram = findProgram(op);
    if (opProgram.empty()) return 0;   // no desktop here: the driver has shown the path
    return spawn(opProgram, {op, doc}, wait);
}

namespace {
// The words of a command line and the program its first word names.
std::pair<std::vector<std::string>, std::string> programLine(const std::string& commandLine) {
    auto words = splitCommandLine(commandLine);
    if (words.empty()) fail(err::HostInvalidArg, "Shell", "No command given.");
    std::string program = findProgram(words[0]);
    if (program.empty()) fail(err::HostFileNotFound, "WshShell.Run", "The system cannot find the file specified: " + words[0]);
    return {std::move(words), std::move(program)};
}
}  // namespace

int32_t Shell::RunCapturing(const std::string& commandLine, const std::string& outputPath,
                            const std::vector<std::string>& environment) {
    auto [words, program] = programLine(commandLine);
    return spawn(program, words, true, outputPath, environment);
}

namespace {
// Reads the lines of the share done that a started program writes on the
// pipe `fd` and reports each, until the program has closed its end or has
// exited (a program it started may still hold the pipe open).
void followProgress(int fd, pid_t pid) {
    std::string pending;
    char buffer[512];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, 250);
        if (ready < 0 && errno != EINTR) return;
        if (ready <= 0) {
            siginfo_t info{};
            if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid)
                return;
            continue;
        }
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        pending.append(buffer, static_cast<size_t>(n));
        size_t end;
        while ((end = pending.find('\n')) != std::string::npos) {
            const std::string line = pending.substr(0, end);
            pending.erase(0, end + 1);
            char* stop = nullptr;
            const double share = std::strtod(line.c_str(), &stop);
            if (stop != line.c_str()) reportProgress(share);
        }
        if (pending.size() > 4096) pending.clear();   // no line ends: not progress
    }
}
}  // namespace

int32_t Shell::RunCapturingProgress(const std::string& commandLine, const std::string& outputPath,
                                    const std::string& progressVariable,
                                    const std::vector<std::string>& environment) {
    auto [words, program] = programLine(commandLine);
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        fail(err::HostGeneric, "Shell", fmt::format("Cannot start {}: {}", program, std::strerror(errno)));
    // The program's end becomes descriptor 3 (4 when the pipe's own is 3, as
    // a descriptor copied onto itself would keep its close-on-start flag).
    const ExtraDescriptor extra{fds[1], fds[1] == 3 ? 4 : 3, progressVariable};
    pid_t pid = -1;
    try {
        pid = start(program, words, outputPath, extra, true, environment);
    } catch (...) {
        ::close(fds[0]);
        ::close(fds[1]);
        throw;
    }
    ::close(fds[1]);
    StartedProgram running(pid);   // stopped and reaped should the reading fail
    try {
        followProgress(fds[0], pid);
    } catch (...) {
        ::close(fds[0]);
        throw;
    }
    ::close(fds[0]);
    return running.wait();
}

StartedProgram Shell::StartCapturing(const std::string& commandLine, const std::string& outputPath,
                                     const std::vector<std::string>& environment) {
    auto [words, program] = programLine(commandLine);
    return StartedProgram(start(program, words, outputPath, {}, true, environment));
}

namespace fs {

namespace {
// No file's name holds a NUL byte: the system would look up the part before it.
bool nameWithNul(const std::string& path) { return path.find('\0') != std::string::npos; }
}  // namespace

bool FileExists(const std::string& path) {
    std::error_code ec;
    return !path.empty() && !nameWithNul(path) && sfs::is_regular_file(path, ec);
}

bool FolderExists(const std::string& path) {
    std::error_code ec;
    return !path.empty() && !nameWithNul(path) && sfs::is_directory(path, ec);
}

bool IsReadOnly(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) fail(err::FileNotFound, "FileSystem", "File not found: " + path);
    if ((st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) return true;
    return ::access(path.c_str(), W_OK) != 0 && geteuid() != 0;
}

void SetReadOnly(const std::string& path, bool readOnly) {
    std::error_code ec;
    auto perms = sfs::status(path, ec).permissions();
    if (ec) fail(err::FileNotFound, "FileSystem", "File not found: " + path);
    const auto w = sfs::perms::owner_write | sfs::perms::group_write | sfs::perms::others_write;
    if (readOnly)
        sfs::permissions(path, w, sfs::perm_options::remove, ec);
    else
        sfs::permissions(path, sfs::perms::owner_write, sfs::perm_options::add, ec);
    (void)perms;
    if (ec) fail(err::PermissionDenied, "FileSystem", "Permission denied: " + path);
}

void DeleteFile(const std::string& path, bool force) {
    if (!FileExists(path)) fail(err::FileNotFound, "FileSystem", "File not found: " + path);
    if (!force && IsReadOnly(path)) fail(err::PermissionDenied, "FileSystem", "Permission denied: " + path);
    std::error_code ec;
    sfs::remove(path, ec);
    if (ec) fail(err::PermissionDenied, "FileSystem", "Permission denied: " + path);
}

std::string GetTempFolder() {
    const char* t = std::getenv("TMPDIR");
    std::string folder = (t && *t) ? t : "/tmp";
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    return folder;
}

std::string GetTempName() {
    static std::mt19937 gen(std::random_device{}());
    static std::atomic<unsigned> counter{0};
    unsigned v = (gen() ^ (counter++ * 2654435761u)) & 0xFFFFFu;
    return fmt::format("rad{:05X}.tmp", v);
}

std::string BuildPath(const std::string& folder, const std::string& name) {
    if (folder.empty()) return name;
    if (folder.back() == '/') return folder + name;
    return folder + "/" + name;
}

std::string GetParentFolderName(const std::string& path) { return sfs::path(path).parent_path().string(); }
std::string GetFileName(const std::string& path) { return sfs::path(path).filename().string(); }
std::string GetBaseName(const std::string& path) { return sfs::path(path).stem().string(); }
std::string GetExtensionName(const std::string& path) {
    auto e = sfs::path(path).extension().string();
    return e.empty() ? e : e.substr(1);
}

void WriteTextFile(const std::string& path, const std::vector<std::string>& lines, bool append) {
    std::string text;
    for (auto& l : lines) text += l + "\r\n";
    if (!append) {
        // A whole-file write replaces the file: the old one stays until the
        // new one is complete.
        if (!FolderExists(sfs::path(path).parent_path().empty() ? "." : sfs::path(path).parent_path().string()))
            failWrite(path, err::PathNotFound, "FileSystem", "Cannot write " + path);
        try {
            replaceFileContents(path, text, NamedBy::User);
        } catch (const Failure& f) {
            failWrite(path, err::PermissionDenied, "FileSystem", f.description());
        }
        return;
    }
    // An append adds all its lines or none: a failed write is cut back off,
    // which only this run may do while it holds the file. A file whose last
    // line has no line end (edited by hand, or cut short by an older
    // program) gets one first, so that the new lines never run into it.
    OutputLock lock(path);
    interrupt::CommitSection section;   // a signal waits for the lines or their cut
    // Appended where a replacement would write it: a link of another user's
    // in a folder others can write is refused, and one that is not followed
    // is not opened.
    const std::string at = whereReplaced(path, NamedBy::User).string();
    int fd = ::open(at.c_str(), O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
        int e = errno;
        failWrite(path, err::PathNotFound, "FileSystem",
                  "Cannot write " + path + ": " +
                      (e == ELOOP ? std::string("it is a link, not followed here") : std::strerror(e)) + ".");
    }
    struct stat st {};
    off_t before = ::fstat(fd, &st) == 0 ? st.st_size : -1;
    char last = '\n';
    if (before > 0 && ::pread(fd, &last, 1, before - 1) == 1 && last != '\n') text = "\r\n" + text;
    // A failure at any step takes the file back to its old length.
    auto cutBack = [&](int error) {
        if (before >= 0) (void)!::ftruncate(fd, before);
        ::close(fd);
        failWrite(path, err::PermissionDenied, "FileSystem", "Cannot write " + path + ": " + std::strerror(error) + ".");
    };
    try {
        writeAllTo(fd, text, path);   // notes a failed write itself
    } catch (const Failure& f) {
        if (before >= 0) (void)!::ftruncate(fd, before);
        ::close(fd);
        failWrite(path, err::PermissionDenied, "FileSystem", f.description());
    }
    // The bytes are on the disk before the run says it added them.
    if (int e = testing::injected(testing::Step::Fsync, path)) cutBack(e);
    if (::fsync(fd) != 0) cutBack(errno);
    if (int e = testing::injected(testing::Step::Close, path)) cutBack(e);
    if (::close(fd) != 0) {
        int e = errno;
        if (before >= 0) (void)!::truncate(at.c_str(), before);
        failWrite(path, err::PermissionDenied, "FileSystem", "Cannot write " + path + ": " + std::strerror(e) + ".");
    }
}

void AppendLine(const std::string& path, const std::string& line) { WriteTextFile(path, {line}, true); }

std::vector<std::string> ReadLines(const std::string& path) {
    checkFileName(path);
    std::ifstream f(path, std::ios::binary);
    if (!f) fail(err::FileNotFound, "FileSystem", "File not found: " + path);
    std::vector<std::string> lines;
    std::string l;
    while (std::getline(f, l)) {
        if (!l.empty() && l.back() == '\r') l.pop_back();
        lines.push_back(l);
    }
    return lines;
}

std::string ReadAll(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    if (!f) fail(err::FileNotFound, "FileSystem", "File not found: " + path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

}  // namespace fs
}  // namespace korvane::host
