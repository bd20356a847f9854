/*
 * Counts table events per dataset in one map, guarded by one mutex. recordTableEvents starts or
 * ends a recording and empties the map. While recording is on, noteTableEvent adds one for the
 * event and the file's dataset, and tableEvents reads a count back, giving 0 when none was noted.
 * Noting and reading both map the path through datasetOf, so every file of one dataset shares one
 * key.
 */
#include "host/TableEvents.h"

#include "host/FileReplace.h"

#include <map>
#include <mutex>
#include <string>
#include <utility>

namespace korvane::host::testing {

namespace stdfs = std::filesystem;

namespace {

std::mutex eventsMutex;
bool recording = false;
std::map<std::pair<TableEvent, std::string>, int64_t> counts;

// The dataset a file belongs to: its folder and its name up to the first
// '.' of a temporary or lock file's mark, else without its extension.
std::string datasetOf(const stdfs::path& file) {
    std::error_code ec;
    // The error_code form of absolute does not throw. lexically_normal makes "a/./roads.dbf" and
    // "a/roads.dbf" the same key.
    const stdfs::path full = stdfs::absolute(file, ec).lexically_normal();
    std::string name = full.filename().string();
    if (size_t mark = name.find(".kvtmp-"); mark != std::string::npos)
        name.resize(mark);
    else
        name = full.filename().replace_extension().string();
    // After the mark or extension is cut, a remaining ".dbf" or ".shp" is cut too, in any case:
    // "roads.shp.lock" gives "roads.shp", then "roads". A name of four characters or fewer is
    // kept.
    if (name.size() > 4) {
        std::string ext = name.substr(name.size() - 4);
        for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (ext == ".dbf" || ext == ".shp") name.resize(name.size() - 4);
    }
    return (full.parent_path() / name).string();
}

}  // namespace

void recordTableEvents(bool on) {
    std::lock_guard<std::mutex> guard(eventsMutex);
    recording = on;
    // Ending a recording clears the counts as well, so they must be read before
    // recordTableEvents(false).
    counts.clear();
}

void noteTableEvent(TableEvent event, const stdfs::path& file) {
    // Only opens of a temporary version are skipped. Other events on a temporary are counted under
    // the dataset it belongs to.
    if (event == TableEvent::Open && isKorvaneTemporary(file)) return;
    std::lock_guard<std::mutex> guard(eventsMutex);
    if (recording) ++counts[{event, datasetOf(file)}];
}

int64_t tableEvents(TableEvent event, const stdfs::path& file) {
    std::lock_guard<std::mutex> guard(eventsMutex);
    // Reading does not check whether a recording is on.
    auto it = counts.find({event, datasetOf(file)});
    return it == counts.end() ? 0 : it->second;
}

}  // namespace korvane::host::testing
