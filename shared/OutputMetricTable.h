#pragma once
// The output metric table: the dBASE table into which a metric run writes
// its rows (Spatial Statistics, Analysis by Regions, grid statistics and
// region statistics), each row with its run's date and class and one
// numeric field per metric.
//
// A run opens its table once, under the table's lock (host/OutputLock.h),
// before anything is written: the table is checked (a shapefile's or a
// raster's table, or one lacking a leading field, is refused; so is one that
// cannot be read, or cannot be replaced), its last run read and the run
// numbers the run needs checked against what the Run field holds. The
// refusal is the caller's to show, in its own words. The new version is then
// written under a temporary name (the old rows and this run's, or a new
// table), its missing fields added in one rewrite, and put in place by one
// commit; the lock is held until the table is destroyed.
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "host/OutputLock.h"
#include "host/table/Field.h"
#include "host/table/Table.h"

namespace korvane::host { class DatasetReplacement; }

namespace kv {

// The four kinds of table.
enum class MetricTableKind { SpatialStats, RegionalAnalysis, GridStats, RegionStats };

// The fields a new table of the kind starts with, in their order. `region`
// is the region column of a region statistics table, and of an Analysis by
// Regions table by regions (none for its landscape table); without it the
// other fields are given.
std::vector<korvane::host::FieldDef> MetricTableLeadingFields(MetricTableKind kind,
                                                              const korvane::host::FieldDef* region = nullptr);

// The largest Run of the table's rows (0 for none, or without a Run field);
// rows whose Run is blank or no number are passed over.
int32_t LargestRun(korvane::host::Table& table);

// The largest run number the table's Run field can hold.
int64_t RunFieldLimit(const korvane::host::Table& table);

// Adds those of `fields` that the table lacks, in one rewrite of it.
void AddMissingFields(korvane::host::Table& table, const std::vector<korvane::host::FieldDef>& fields);

class OutputMetricTable {
public:
    enum class Refusal {
        None,
        MissingFolder,   // the table's folder does not exist
        Foreign,         // no statistics table: foreignText() says why
        Unreadable,      // an existing file that does not open as a table
        CannotDelete,    // an existing table that may not be replaced
        RunLimit,        // the run numbers would pass maxRun()
    };
    struct Request {
        bool append = false;
        bool refuseForeign = true;
        std::vector<std::string> leading;   // the fields an appended table must have
        int64_t runsToAdd = 0;              // the run numbers the rows take after the last run
        int64_t maxRun = 0;                 // the largest run number; 0: what the Run field holds
    };

    // Takes the table's lock and checks the table (see above).
    OutputMetricTable(const std::string& dbfPath, Request request);
    ~OutputMetricTable();
    OutputMetricTable(const OutputMetricTable&) = delete;
    OutputMetricTable& operator=(const OutputMetricTable&) = delete;

    const std::string& path() const { return path_; }
    Refusal refusal() const { return refusal_; }
    const std::string& foreignText() const { return foreign_; }
    // Rethrows the failure that kept an existing table from opening.
    [[noreturn]] void rethrowOpenFailure() const;
    bool exists() const { return exists_; }
    // Whether the run adds its rows to the old ones.
    bool appends() const { return request_.append && exists_; }
    // The largest Run of an appended table, else 0.
    int32_t lastRun() const { return lastRun_; }
    int64_t maxRun() const { return maxRun_; }
    // The existing table, open; null when there is none.
    korvane::host::Table* existing() const { return existing_.get(); }

    // The new version, under a temporary name: a copy of the old table when
    // appending, else a new table with `newFields`; in either case then given
    // those of `wanted` that it lacks, in one rewrite. Fails as the host's
    // writers fail.
    korvane::host::Table& rewrite(const std::vector<korvane::host::FieldDef>& newFields,
                                  const std::vector<korvane::host::FieldDef>& wanted);
    // The file the new version is to be written to, under a temporary name,
    // for a caller that makes it by its own means (rewrite() makes it here).
    std::string temporaryPath();
    // The new version, once rewrite() has made it; null before.
    korvane::host::Table* table() const { return table_.get(); }
    // Puts the new version in place of the old table; returns the table
    // open under its own name when `reopen`.
    korvane::host::TablePtr commit(bool reopen = true);

private:
    std::string path_;
    Request request_;
    korvane::host::OutputLock lock_;
    Refusal refusal_ = Refusal::None;
    std::string foreign_;
    std::exception_ptr openFailure_;
    bool exists_ = false;
    int32_t lastRun_ = 0;
    int64_t maxRun_ = 0;
    korvane::host::TablePtr existing_;
    std::unique_ptr<korvane::host::DatasetReplacement> next_;
    korvane::host::TablePtr table_;
};

}  // namespace kv
