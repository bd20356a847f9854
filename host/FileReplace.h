#pragma once
// The one way Korvane puts a new version of a user's file in place.
//
// Each target gets a marked temporary name in its own folder,
// `<stem>.kvtmp-<unique><ext>` (see isKorvaneTemporary; a stem too long for
// the longest name a folder takes is cut to fit), so that a killed run
// leaves nothing but files whose names say what they are. The caller writes
// the new file there whole, by whatever means (a GDAL driver, the dBASE
// writer, replaceFileContents); commit() then flushes and closes each
// temporary with every error checked and renames each over its target, one
// atomic rename per file, in the order given. An old file is never deleted
// first: a failure or a kill at any moment leaves each target either as it
// was or as its new version, whole.
//
//     FileReplacement r({dir / "t.shp", dir / "t.shx", dir / "t.dbf"});
//     writeTheShapefile(r.temporary(0));   // t.kvtmp-….shp, .shx and .dbf
//     r.commit();
//
// All the targets of one replacement share one unique part, so a driver that
// writes a dataset's sidecars beside its main file writes them under the
// other targets' temporary names. Every file the replacement's temporaries
// leave behind (also sidecars that were not targets, such as a `.cpg`) is
// removed when it is destroyed.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvane::host {

// Who chose the files a replacement writes. The user: an output, a map
// document, a batch or query file named in a command, a table of theirs that
// a command changes, and the sidecars of those datasets. Korvane, on its own
// account: the files it adds beside a dataset the user only reads (a
// raster's value table, its `.aux.xml`).
enum class NamedBy { Korvane, User };

// Puts new versions of a set of files in place. Each target gets a marked
// temporary name in its own folder; the caller writes the new file there
// whole; commit() flushes (fsync) and closes each temporary with every error
// checked, then renames each over its target in the order given (sidecars
// first, a table's .dbf last). Old files are never deleted first.
//
// A replaced file keeps the old file's mode, and its owner and group as far
// as this user may give them (see keepOwner in the source). A target that
// cannot be written (read-only to this user, immutable) is refused before
// the first rename, so a rename never bypasses a file's protection.
//
// A target that is a symbolic link (see whereReplaced): a link the user
// named, in a folder that only this user can write, is followed, and the
// file it points to is replaced. Any other link is never followed: the link
// itself is replaced by the new file, and one of another user's in a folder
// others can write (a sticky /tmp, a group folder) is refused by the
// constructor, naming it, so that no one can steer a run's writes to files
// of the user's through a link.
class FileReplacement {
public:
    explicit FileReplacement(std::vector<std::filesystem::path> targets, NamedBy namedBy = NamedBy::Korvane);
    ~FileReplacement();                       // removes every temporary not renamed
    FileReplacement(const FileReplacement&) = delete;
    FileReplacement& operator=(const FileReplacement&) = delete;

    const std::filesystem::path& temporary(std::size_t i) const;
    const std::filesystem::path& target(std::size_t i) const;   // as replaced (a link resolved)
    std::size_t size() const { return targets_.size(); }

    void commit();                            // throws Failure; targets not yet renamed stay as they were
    bool committed() const { return committed_; }

    // Makes commit() all or nothing across the targets, for files that only
    // make sense together: before the first rename each existing target is
    // linked under a marked name, and when a rename fails the targets already
    // renamed are put back from those links, and those that did not exist
    // before are removed again (a target that cannot be linked cannot be put
    // back). A kill between the renames still leaves the files renamed so far
    // in their new versions.
    void keepTogether() { together_ = true; }

    // Why a dataset's files disagree (named by its path without extension),
    // nothing when they agree: the table room's data::datasetDamage
    // (host/table/Integrity.h).
    using DatasetCheck = std::optional<std::string> (*)(const std::string& base);
    // Makes commit() check each new table or shapefile among the targets
    // (a .dbf or .shp) whole, with its sidecars, before anything is renamed:
    // a driver that could not write all of it does not always say so. Every
    // replacement of a dataset asks for it, with the check to make.
    void checkDatasets(DatasetCheck whyDamaged) { datasetCheck_ = whyDamaged; }

    // Leaves out of commit() every target whose temporary was not written
    // (its old file, if any, stays): for a dataset whose writer makes some
    // sidecars only sometimes. Returns the targets that stay in.
    std::vector<std::filesystem::path> leaveOutUnwritten();

private:
    std::vector<std::filesystem::path> targets_;
    std::vector<std::filesystem::path> temporaries_;
    std::vector<std::filesystem::path> named_;   // every temporary name given, for the clean-up
    std::vector<bool> renamed_;
    std::vector<std::uint64_t> signalIds_;   // the temporaries, known to the interrupt watcher
    std::string unique_;
    bool committed_ = false;
    bool together_ = false;
    DatasetCheck datasetCheck_ = nullptr;
};

// Whole-file replacement of one file's bytes through a FileReplacement.
void replaceFileContents(const std::filesystem::path& target, std::string_view bytes,
                         NamedBy namedBy = NamedBy::Korvane);

// The same for files that only make sense together (a picture and its world
// file): every file gets its new bytes or none changes (keepTogether). Each
// is written whole under its temporary name before any is renamed; they are
// renamed in the order given.
void replaceFilesContents(const std::vector<std::pair<std::filesystem::path, std::string_view>>& files,
                          NamedBy namedBy = NamedBy::Korvane);

// The file a replacement of `target` writes: where a link under the name
// points when it is followed (see FileReplacement), else `target` itself.
// `refused`, where given, is set to the reason a link is refused (empty
// when it is not); without it a refused link throws.
std::filesystem::path whereReplaced(const std::filesystem::path& target, NamedBy namedBy,
                                    std::string* refused = nullptr);

// "name (uid N)", or "uid N" where no account has the number: for messages.
std::string userName(uid_t uid);

// Refuses (throws, the write noted as failed) a file Korvane is about to
// make anew by another means than a FileReplacement (a driver that creates
// the file where it is told), where a link stands under its name (such a
// file is never made through a link) or where its name is longer than a
// folder takes (a sidecar named after a long name), saying so.
void checkNewFileAt(const std::filesystem::path& file);

// True for names Korvane gives its temporaries (`*.kvtmp-*`).
bool isKorvaneTemporary(const std::filesystem::path& p);
// The file a temporary stands for, for messages (p itself when it is none).
std::filesystem::path fileOfTemporary(const std::filesystem::path& p);

// Removes every file or folder left under a temporary's name, with any
// extension ("t.kvtmp-4711-1-9c0e.dbf" takes its .shp, .cpg, … too).
void removeTemporaryFiles(const std::filesystem::path& temporary);

// Refuses (a Failure naming the path, escaped) a path that cannot name the
// file it says: one holding a NUL byte, which the system would cut there,
// so that another file (the part before it) were written. With `made`, the
// file is one Korvane makes now, and a control character in its name
// (0x01 to 0x1F, 0x7F) is refused too. Every writer's way to a file (a
// replacement, an output's lock, a temporary name) asks it first.
void checkFileName(const std::filesystem::path& path, bool made = false);

// The marked temporary name for `name` in `folder` with a fresh unique part:
// for a file that is made under a temporary name and renamed to its own name
// later (a working copy), without a FileReplacement. What is left under it
// is removed when a signal ends the run.
std::filesystem::path temporaryNameFor(const std::filesystem::path& target);

// `text` with every Korvane temporary name in it given as the name of the
// file it stands for ("Cannot write …/clip.kvtmp-4711-1-9c0e.tif" becomes
// "Cannot write …/clip.tif"): what the user sees names the user's files.
std::string withoutTemporaryNames(std::string_view text);

// A write of a user's file that failed (the file named as the user's). The
// program exits with a code of its own when a run recorded one.
void noteFailedWrite(const std::filesystem::path& file);
// Notes a failed create, write, flush, close or rename of `file` and throws
// the failure: every layer that sees an output's write fail (the host's
// writers, a GDAL driver's error, a library's own file) reports it this way,
// so that the run's outcome says so whoever shows the message.
[[noreturn]] void failWrite(const std::filesystem::path& file, int32_t number, std::string source,
                            std::string description);
// A folder of the run's own working files (a scratch folder), made by the
// run and removed by it: a write that fails there is no output's, and the
// command tells of it in its own way (a failed export). noteFailedWrite
// passes over files in it.
void addWorkingFolder(const std::filesystem::path& folder);
// The files whose writes failed since the last clearFailedWrites(), each once.
std::vector<std::filesystem::path> failedWrites();
void clearFailedWrites();

// Writes all of `bytes` to `fd` (the temporary `file`), with every error
// checked; throws Failure naming `file`. Writers of temporaries use it so
// that the test hook's write failures reach them.
void writeAllTo(int fd, std::string_view bytes, const std::filesystem::path& file);

namespace testing {

// The steps of a replacement at which a failure or a kill can be injected.
enum class Step { Write, Fsync, Close, Rename };

// Makes `step` fail with `error` (an errno value) for the next file whose
// target's name ends with `fileEnding` ("" matches every file), after
// `skip` matching calls have passed. Stays set until clearFaults().
void failAt(Step step, int error, std::string fileEnding = "", int skip = 0);
// Makes the process raise SIGKILL just before `step` for the matching file;
// for a forked child of a test.
void killAt(Step step, std::string fileEnding = "", int skip = 0);
// Makes the process raise `signal` just before `step` for the matching file,
// and go on with the step once the interrupt watcher has taken it.
void signalAt(Step step, int signal, std::string fileEnding = "", int skip = 0);
void clearFaults();

// Called by the writers at each step, with the target's or temporary's path:
// raises SIGKILL for a kill set here, returns the errno to fail with, or 0.
int injected(Step step, const std::filesystem::path& file);

}  // namespace testing

}  // namespace korvane::host
