#include "host/FileReplace.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <iterator>
#include <map>
#include <cctype>
#include <optional>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <mutex>
#include <random>
#include <set>

#include <fmt/format.h>

#include "host/Failure.h"
#include "host/Interrupt.h"
#include "host/Text.h"
#include "host/TableEvents.h"

namespace korvane::host {

namespace stdfs = std::filesystem;

namespace {

constexpr std::string_view kMark = ".kvtmp-";

// The stems that temporaries' names cut (see markedName), by the cut stem
// with its mark and unique part.
std::mutex cutMutex;
std::map<std::string, std::string> cutStems;

[[noreturn]] void refuse(const stdfs::path& target, int error, const std::string& what = {}) {
    int32_t number = (error == EACCES || error == EPERM || error == EROFS) ? err::PermissionDenied : err::HostGeneric;
    std::string why = what.empty() ? std::string(std::strerror(error)) : what;
    // A temporary that is itself replaced (a working copy) is named as the
    // user's file it stands for.
    failWrite(target, number, "Korvane", "Cannot write " + fileOfTemporary(target).string() + ": " + why + ".");
}

std::mutex failedMutex;
std::vector<stdfs::path> failed;
std::vector<stdfs::path> workingFolders;   // their files' failed writes are no output's

// The extension of a file name in lower case.
std::string lowerExtension(const stdfs::path& p) {
    std::string ext = p.extension().string();
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return ext;
}

// A fresh unique part: process, call and a random number, so that two runs
// (or two replacements of one run) never share a temporary.
std::string freshUnique() {
    static std::atomic<unsigned> counter{0};
    static const unsigned salt = [] {
        std::random_device rd;
        return static_cast<unsigned>(rd());
    }();
    unsigned n = ++counter;
    return fmt::format("{}-{}-{:08x}", static_cast<long>(::getpid()), n, salt ^ (n * 2654435761u));
}

// The longest name a folder takes (NAME_MAX of the usual file systems), and
// the room kept in it for a temporary's extension.
constexpr size_t kLongestName = 255;
constexpr size_t kExtensionRoom = 16;

// `text` cut to at most `bytes` bytes, never inside a UTF-8 character.
std::string cutAt(const std::string& text, size_t bytes) {
    if (text.size() <= bytes) return text;
    while (bytes > 0 && (static_cast<unsigned char>(text[bytes]) & 0xC0) == 0x80) --bytes;
    return text.substr(0, bytes);
}

// `<stem>.kvtmp-<unique><ext>`. A stem so long that the temporary's name
// would pass the longest name a folder takes is cut, by its own length and
// the mark's alone, so that targets of one stem keep one temporary stem
// whatever their extensions: every name that can be used has a temporary.
stdfs::path markedName(const stdfs::path& target, const std::string& unique) {
    stdfs::path name = target.filename();
    const std::string mark = std::string(kMark) + unique, ext = name.extension().string();
    std::string stem = name.stem().string();
    if (stem.size() + mark.size() + ext.size() > kLongestName) {
        const std::string whole = stem;
        stem = cutAt(stem, kLongestName - mark.size() - std::max(ext.size(), kExtensionRoom));
        std::lock_guard<std::mutex> lock(cutMutex);
        cutStems[stem + mark] = whole;
    }
    return target.parent_path() / (stem + mark + ext);
}

// `text` with the stems that temporaries' names cut whole again, and their
// marks and unique parts left out ("aaa….kvtmp-4711-1-9c0e.dbf" is the
// whole name's stem and ".dbf").
std::string withWholeStems(std::string text) {
    std::lock_guard<std::mutex> lock(cutMutex);
    for (const auto& [cut, whole] : cutStems)
        for (size_t at = 0; (at = text.find(cut, at)) != std::string::npos;) {
            const size_t end = at + cut.size();
            // Not a longer unique part that begins alike ("…-9c0e-old").
            if (end < text.size() && (std::isalnum(static_cast<unsigned char>(text[end])) || text[end] == '-')) {
                at = end;
                continue;
            }
            text.replace(at, cut.size(), whole);
            at += whole.size();
        }
    return text;
}

// The name of the file a temporary stands for: the temporary's name without
// its marks (a temporary of a temporary has two).
std::string unmarkedName(const stdfs::path& p) {
    std::string name = withWholeStems(p.filename().string());
    for (size_t at; (at = name.find(kMark)) != std::string::npos;) {
        size_t dot = name.find('.', at + kMark.size());
        name = name.substr(0, at) + (dot == std::string::npos ? std::string() : name.substr(dot));
    }
    return name;
}

// A folder in which someone besides this user (and root) may add, remove or
// rename names: writable to its group or to all, sticky, or another user's.
// One that cannot be looked at is taken as such.
bool othersMayWrite(const stdfs::path& folder) {
    struct stat st;
    if (::stat(folder.empty() ? "." : folder.c_str(), &st) != 0) return true;
    return (st.st_mode & (S_IWGRP | S_IWOTH | S_ISVTX)) != 0 || (st.st_uid != ::geteuid() && st.st_uid != 0);
}

// Gives the new file `fd` (now as `now`) the owner and group of the old
// one. Only root may give a file away: another user's file that this user
// replaces (a teammate's table in a group folder) becomes this user's, and
// keeps at least its group where this user belongs to it, so that the group
// can still write it. Returns the errno of a failure other than that.
int keepOwner(int fd, const struct stat& old, const struct stat& now) {
    if (old.st_uid == now.st_uid && old.st_gid == now.st_gid) return 0;
    if (::fchown(fd, old.st_uid, old.st_gid) == 0) return 0;
    if (errno != EPERM) return errno;
    if (old.st_gid == now.st_gid || ::fchown(fd, static_cast<uid_t>(-1), old.st_gid) == 0) return 0;
    return errno == EPERM ? 0 : errno;
}

void closeChecked(int fd, const stdfs::path& target, const stdfs::path& temp) {
    int injectedError = testing::injected(testing::Step::Close, temp);
    int rc = ::close(fd);
    if (injectedError) refuse(target, injectedError);
    if (rc != 0) refuse(target, errno);
}

// ---- the test hook ----------------------------------------------------------

struct Fault {
    testing::Step step;
    int error;  // 0 for a signal
    std::string ending;
    int skip;
    int signal = SIGKILL;
};
std::mutex faultMutex;
std::vector<Fault> faults;
std::atomic<bool> anyFault{false};

}  // namespace

// ---- FileReplacement ----------------------------------------------------------

void checkFileName(const stdfs::path& path, bool made) {
    const std::string& name = path.native();
    if (name.find('\0') != std::string::npos)
        fail(err::BadFileName, "Korvane",
             fmt::format("{} cannot be a file's name: it holds a NUL byte (\\x00), where the system would cut it "
                         "short and write another file.", escapeControls(name)));
    if (!made) return;
    const std::string file = path.filename().native();
    for (unsigned char c : file)
        if (c < 0x20 || c == 0x7F)
            fail(err::BadFileName, "Korvane",
                 fmt::format("{} is not made: a new file's name may not hold a control character ({}).",
                             escapeControls(name), escapeControls(std::string(1, static_cast<char>(c)))));
}

FileReplacement::FileReplacement(std::vector<stdfs::path> targets, NamedBy namedBy) {
    targets_.reserve(targets.size());
    for (const stdfs::path& t : targets) {
        struct stat st;
        checkFileName(t, ::lstat(t.c_str(), &st) != 0 && errno == ENOENT);
        if (t.filename().empty()) fail(err::InvalidCall, "Korvane", "Cannot replace " + t.string() + ": not a file.");
        targets_.push_back(whereReplaced(t, namedBy));
    }
    // One unique part for all the targets, taken by none of them.
    for (;;) {
        unique_ = freshUnique();
        bool free = true;
        for (const stdfs::path& t : targets_) {
            struct stat st;
            if (::lstat(markedName(t, unique_).c_str(), &st) == 0) free = false;
        }
        if (free) break;
    }
    for (const stdfs::path& t : targets_) temporaries_.push_back(markedName(t, unique_));
    named_ = temporaries_;
    for (const stdfs::path& t : named_) signalIds_.push_back(interrupt::removeOnSignal(t, interrupt::Leftover::Marked));
    renamed_.assign(targets_.size(), false);
}

FileReplacement::~FileReplacement() {
    // Every file left under one of this replacement's temporary names, also a
    // sidecar a driver wrote beside a temporary.
    for (const stdfs::path& t : named_) removeTemporaryFiles(t);
    for (std::uint64_t id : signalIds_) interrupt::forget(id);
}

const stdfs::path& FileReplacement::temporary(std::size_t i) const { return temporaries_.at(i); }
const stdfs::path& FileReplacement::target(std::size_t i) const { return targets_.at(i); }

std::vector<stdfs::path> FileReplacement::leaveOutUnwritten() {
    std::vector<stdfs::path> targets, temporaries;
    for (size_t i = 0; i < targets_.size(); ++i) {
        struct stat st;
        if (::lstat(temporaries_[i].c_str(), &st) != 0) continue;
        targets.push_back(targets_[i]);
        temporaries.push_back(temporaries_[i]);
    }
    targets_ = std::move(targets);
    temporaries_ = std::move(temporaries);
    renamed_.assign(targets_.size(), false);
    return targets_;
}

void FileReplacement::commit() {
    if (committed_) return;
    if (!targets_.empty()) testing::noteTableEvent(testing::TableEvent::Commit, targets_.back());
    // Every temporary is complete and on the disk before any target changes.
    for (size_t i = 0; i < targets_.size(); ++i) {
        const stdfs::path& target = targets_[i];
        const stdfs::path& temp = temporaries_[i];
        struct stat tst;
        if (::lstat(temp.c_str(), &tst) != 0 || !S_ISREG(tst.st_mode))
            refuse(target, ENOENT, "its new version was not written");
        int fd = ::open(temp.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) refuse(target, errno);
        // (A link under the target's name is replaced itself: nothing of
        // the file it points to is taken.)
        struct stat old;
        if (::lstat(target.c_str(), &old) == 0 && !S_ISLNK(old.st_mode)) {
            // Owner and group first: a change of owner clears the set-id bits
            // that the mode then puts back.
            if (int e = keepOwner(fd, old, tst)) {
                ::close(fd);
                refuse(target, e);
            }
            if (::fchmod(fd, old.st_mode & 07777) != 0) {
                int e = errno;
                ::close(fd);
                refuse(target, e);
            }
        }
        int injectedError = testing::injected(testing::Step::Fsync, temp);
        if (injectedError || ::fsync(fd) != 0) {
            int e = injectedError ? injectedError : errno;
            ::close(fd);
            refuse(target, e);
        }
        closeChecked(fd, target, temp);
    }
    // A table or shapefile is put in place only whole: a driver that could
    // not write all of it does not always say so.
    std::set<stdfs::path> datasets;
    for (size_t i = 0; datasetCheck_ && i < targets_.size(); ++i) {
        std::string ext = lowerExtension(temporaries_[i]);
        if (ext == ".dbf" || ext == ".shp") {
            stdfs::path base = temporaries_[i];
            base.replace_extension();
            if (!datasets.insert(base).second) continue;
            if (auto damage = datasetCheck_(base.string()))
                refuse(targets_[i], EIO, "its new version is incomplete (" + *damage + ")");
        }
    }
    // A target that this user may not write is not replaced behind its back.
    for (const stdfs::path& target : targets_) {
        struct stat old;
        if (::lstat(target.c_str(), &old) == 0 && !S_ISLNK(old.st_mode) && ::access(target.c_str(), W_OK) != 0)
            refuse(target, errno);
    }
    // From the first rename to the last, a signal waits: the targets are
    // left all old or all new.
    interrupt::CommitSection section;
    // Targets kept together keep their old versions under marked links
    // until every rename is made.
    // A target that did not exist is put back by removing its new version.
    std::vector<stdfs::path> old(targets_.size());
    std::vector<bool> existed(targets_.size(), true);
    if (together_) {
        for (size_t i = 0; i < targets_.size(); ++i) {
            struct stat st;
            existed[i] = ::lstat(targets_[i].c_str(), &st) == 0;
            stdfs::path link = markedName(targets_[i], unique_ + "-old");
            named_.push_back(link);
            signalIds_.push_back(interrupt::removeOnSignal(link, interrupt::Leftover::Marked));
            if (existed[i] && ::link(targets_[i].c_str(), link.c_str()) == 0) old[i] = link;
        }
    }
    std::set<stdfs::path> folders;
    for (size_t i = 0; i < targets_.size(); ++i) {
        const stdfs::path& target = targets_[i];
        int injectedError = testing::injected(testing::Step::Rename, temporaries_[i]);
        int error = injectedError ? injectedError : ::rename(temporaries_[i].c_str(), target.c_str()) != 0 ? errno : 0;
        if (error) {
            for (size_t j = i; together_ && j-- > 0;) {
                if (!old[j].empty() && ::rename(old[j].c_str(), targets_[j].c_str()) == 0) renamed_[j] = false;
                else if (!existed[j] && ::unlink(targets_[j].c_str()) == 0) renamed_[j] = false;
            }
            refuse(target, error);
        }
        renamed_[i] = true;
        folders.insert(target.parent_path());
    }
    committed_ = true;
    // The renames themselves reach the disk with their folders.
    for (const stdfs::path& folder : folders) {
        int dfd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dfd < 0) continue;
        ::fsync(dfd);
        ::close(dfd);
    }
}

// ---- helpers ----------------------------------------------------------------------

std::string userName(uid_t uid) {
    struct passwd entry;
    struct passwd* found = nullptr;
    std::vector<char> buffer(16384);
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found)
        return fmt::format("{} (uid {})", found->pw_name, uid);
    return fmt::format("uid {}", uid);
}

stdfs::path whereReplaced(const stdfs::path& target, NamedBy namedBy, std::string* refused) {
    if (refused) refused->clear();
    stdfs::path at = target;
    // Link by link, each judged where it lies: a link followed may lead to
    // another one in someone else's folder.
    for (int links = 0;; ++links) {
        struct stat link;
        if (::lstat(at.c_str(), &link) != 0 || !S_ISLNK(link.st_mode)) return at;
        const bool shared = othersMayWrite(at.parent_path());
        const bool mine = link.st_uid == ::geteuid();
        std::string why;
        if (shared && !mine) {
            why = "Cannot write " + escapeControls(target.string()) + ": " +
                  (at == target ? std::string("it") : escapeControls(at.string())) + " is a link of " +
                  escapeControls(userName(link.st_uid)) +
                  " in a folder that others can write, and no link of another user's is written through there.";
        } else if (namedBy == NamedBy::Korvane || shared || (!mine && link.st_uid != 0)) {
            return at;   // not followed: the link itself is replaced
        } else if (links >= 40) {
            why = "Cannot write " + escapeControls(target.string()) + ": " + std::strerror(ELOOP) + ".";
        } else {
            std::error_code ec;
            stdfs::path to = stdfs::read_symlink(at, ec);
            if (ec) return at;
            // A relative link is read from the link's own folder as the
            // system reads it: that folder resolved first, since a `..` in
            // the link steps out of the real folder, not the named one.
            if (!to.is_absolute()) {
                const stdfs::path folder = stdfs::canonical(at.has_parent_path() ? at.parent_path() : ".", ec);
                if (ec) return at;
                to = folder / to;
            }
            at = to;
            continue;
        }
        if (refused) {
            *refused = why;
            return at;
        }
        noteFailedWrite(target);
        fail(err::PermissionDenied, "Korvane", why);
    }
}

void checkNewFileAt(const stdfs::path& file) {
    if (const std::string name = file.filename().string(); name.size() > kLongestName) {
        noteFailedWrite(file);
        fail(err::HostInvalidArg, "Korvane",
             fmt::format("Cannot write {}: its name is {} bytes long, longer than the {} a folder takes.",
                         escapeControls(file.string()), name.size(), kLongestName));
    }
    struct stat st;
    if (::lstat(file.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return;
    noteFailedWrite(file);
    fail(err::PermissionDenied, "Korvane",
         "Cannot write " + escapeControls(file.string()) + ": a link of " + escapeControls(userName(st.st_uid)) +
             " stands under its name, and a file made anew is never made through a link.");
}

void removeTemporaryFiles(const stdfs::path& temporary) {
    // The name up to the end of its (last) unique part: "t.kvtmp-4711-1-9c0e"
    // of "t.kvtmp-4711-1-9c0e.dbf", and of "t.kvtmp-4711-1-9c0e" for a target
    // without an extension (whose stem would be the target's own name); a
    // temporary of a working copy keeps the copy's own mark before its own.
    const std::string name = temporary.filename().string();
    const size_t mark = name.rfind(kMark);
    if (mark == std::string::npos) return;
    size_t end = mark + kMark.size();
    while (end < name.size() && (std::isalnum(static_cast<unsigned char>(name[end])) || name[end] == '-')) ++end;
    const std::string stem = name.substr(0, end);
    const stdfs::path folder = temporary.parent_path().empty() ? stdfs::path(".") : temporary.parent_path();
    std::error_code ec;
    std::vector<stdfs::path> leftovers;
    for (stdfs::directory_iterator it(folder, ec), last; !ec && it != last; it.increment(ec)) {
        const std::string entry = it->path().filename().string();
        if (entry == stem || (entry.size() > stem.size() && entry.compare(0, stem.size(), stem) == 0 &&
                              entry[stem.size()] == '.'))
            leftovers.push_back(it->path());
    }
    for (const stdfs::path& p : leftovers) stdfs::remove_all(p, ec);
}

void writeAllTo(int fd, std::string_view bytes, const stdfs::path& file) {
    const stdfs::path target = file.parent_path() / unmarkedName(file);
    if (int e = testing::injected(testing::Step::Write, file)) refuse(target, e);
    const char* p = bytes.data();
    size_t left = bytes.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            refuse(target, errno);
        }
        if (n == 0) refuse(target, ENOSPC);
        p += n;
        left -= static_cast<size_t>(n);
    }
}

void replaceFileContents(const stdfs::path& target, std::string_view bytes, NamedBy namedBy) {
    replaceFilesContents({{target, bytes}}, namedBy);
}

void replaceFilesContents(const std::vector<std::pair<stdfs::path, std::string_view>>& files, NamedBy namedBy) {
    std::vector<stdfs::path> targets;
    for (const auto& f : files) targets.push_back(f.first);
    FileReplacement r(std::move(targets), namedBy);
    if (files.size() > 1) r.keepTogether();
    for (size_t i = 0; i < files.size(); ++i) {
        const stdfs::path& temp = r.temporary(i);
        int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0) refuse(r.target(i), errno);
        try {
            writeAllTo(fd, files[i].second, temp);
        } catch (...) {
            ::close(fd);
            throw;
        }
        closeChecked(fd, r.target(i), temp);
    }
    r.commit();
}

std::string withoutTemporaryNames(std::string_view original) {
    const std::string whole = withWholeStems(std::string(original));
    const std::string_view text = whole;
    std::string out;
    out.reserve(text.size());
    for (size_t at = 0;;) {
        size_t mark = text.find(kMark, at);
        if (mark == std::string_view::npos) {
            out.append(text.substr(at));
            return out;
        }
        out.append(text.substr(at, mark - at));
        // The unique part: process, call, random number (and "-old", "lock").
        size_t end = mark + kMark.size();
        while (end < text.size() && (std::isalnum(static_cast<unsigned char>(text[end])) || text[end] == '-')) ++end;
        at = end;
    }
}

void addWorkingFolder(const stdfs::path& folder) {
    std::lock_guard<std::mutex> lock(failedMutex);
    std::error_code ec;
    workingFolders.push_back(stdfs::absolute(folder, ec).lexically_normal());
}

void noteFailedWrite(const stdfs::path& file) {
    const stdfs::path user = fileOfTemporary(file);
    std::error_code ec;
    const stdfs::path at = stdfs::absolute(user, ec).lexically_normal();
    std::lock_guard<std::mutex> lock(failedMutex);
    for (const stdfs::path& folder : workingFolders) {
        auto [f, a] = std::mismatch(folder.begin(), folder.end(), at.begin(), at.end());
        if (f == folder.end() || (std::next(f) == folder.end() && f->empty())) return;
    }
    if (std::find(failed.begin(), failed.end(), user) == failed.end()) failed.push_back(user);
}

void failWrite(const stdfs::path& file, int32_t number, std::string source, std::string description) {
    noteFailedWrite(file);
    // A writer works on temporaries: what it, the system or a driver says of
    // them is told of the user's files.
    fail(number, std::move(source), withoutTemporaryNames(description));
}

std::vector<stdfs::path> failedWrites() {
    std::lock_guard<std::mutex> lock(failedMutex);
    return failed;
}

void clearFailedWrites() {
    std::lock_guard<std::mutex> lock(failedMutex);
    failed.clear();
}

bool isKorvaneTemporary(const stdfs::path& p) {
    return p.filename().string().find(kMark) != std::string::npos;
}

stdfs::path fileOfTemporary(const stdfs::path& p) {
    return isKorvaneTemporary(p) ? p.parent_path() / unmarkedName(p) : p;
}

stdfs::path temporaryNameFor(const stdfs::path& target) {
    checkFileName(target);
    for (;;) {
        stdfs::path p = markedName(target, freshUnique());
        struct stat st;
        if (::lstat(p.c_str(), &st) != 0) {
            // Whatever the caller makes under the name goes when a signal ends
            // the run (once renamed to its own name, nothing is left under it;
            // the name holds this process's id, so nobody else takes it).
            interrupt::removeOnSignal(p, interrupt::Leftover::Marked);
            return p;
        }
    }
}

// ---- the test hook ------------------------------------------------------------------

namespace testing {

void failAt(Step step, int error, std::string fileEnding, int skip) {
    std::lock_guard<std::mutex> lock(faultMutex);
    faults.push_back({step, error == 0 ? EIO : error, std::move(fileEnding), skip});
    anyFault = true;
}

void killAt(Step step, std::string fileEnding, int skip) {
    std::lock_guard<std::mutex> lock(faultMutex);
    faults.push_back({step, 0, std::move(fileEnding), skip});
    anyFault = true;
}

void signalAt(Step step, int signal, std::string fileEnding, int skip) {
    std::lock_guard<std::mutex> lock(faultMutex);
    faults.push_back({step, 0, std::move(fileEnding), skip, signal});
    anyFault = true;
}

void clearFaults() {
    std::lock_guard<std::mutex> lock(faultMutex);
    faults.clear();
    anyFault = false;
}

int injected(Step step, const stdfs::path& file) {
    if (!anyFault) return 0;
    std::string name = unmarkedName(file);
    std::lock_guard<std::mutex> lock(faultMutex);
    for (Fault& f : faults) {
        if (f.step != step) continue;
        if (name.size() < f.ending.size() || name.compare(name.size() - f.ending.size(), f.ending.size(), f.ending) != 0)
            continue;
        if (f.skip > 0) {
            --f.skip;
            continue;
        }
        if (f.error == 0) {
            ::raise(f.signal);
            // A handled signal: the step goes on once the watcher has it.
            for (int i = 0; i < 10000 && !interrupt::stopping(); ++i) ::usleep(1000);
            return 0;
        }
        return f.error;
    }
    return 0;
}

}  // namespace testing

}  // namespace korvane::host
