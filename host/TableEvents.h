#pragma once
// How often a run checks, opens, locks and rewrites its output table: the
// host notes each such event with the file it concerns, and a test or a
// measurement reads the counts of one table. Nothing is kept unless a
// recording was started.
#include <cstdint>
#include <filesystem>

namespace korvane::host::testing {

enum class TableEvent {
    OutputCheck,      // foreignOutputTable: is it a table a statistics run may write
    Open,             // Table::open of the table itself, not of a temporary version
                      // (also a cached table handed out again)
    LastRunRead,      // the rows read for the table's largest run number
    Lock,             // an OutputLock on the table (also one nested in a lock held)
    Commit,           // a FileReplacement put in place, counted for its last target
    IntegrityCheck,   // a dataset checked whole (data::datasetDamage)
};

// Starts a fresh recording (true) or ends it (false).
void recordTableEvents(bool on);
// Notes an event of `file`; a temporary of a file (see isKorvaneTemporary),
// its lock file and its sidecars count as the file.
void noteTableEvent(TableEvent event, const std::filesystem::path& file);
// The events recorded of the dataset of `file` (its folder and base name).
int64_t tableEvents(TableEvent event, const std::filesystem::path& file);

}  // namespace korvane::host::testing
