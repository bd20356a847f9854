/*
 * Checks and rewrites the dBASE table a metric run writes to. The constructor takes the lock,
 * records any Refusal, the last run and the run limit. A caller with no refusal then calls
 * rewrite() (or temporaryPath() and writes the file itself) and finally commit(). Both rewrite()
 * and temporaryPath() create the shared replacement that commit() needs.
 */
#include "shared/OutputMetricTable.h"

#include <algorithm>
#include <cmath>
#include <filesystem>

#include "host/Failure.h"
#include "host/System.h"
#include "host/TableEvents.h"
#include "host/table/OutputTable.h"
#include "host/table/Workspace.h"

namespace kv {

namespace h = korvane::host;
namespace stdfs = std::filesystem;

namespace {

constexpr int32_t kTextLength = 40;

// A small integer of precision 3, so limitOf gives it 999; this is also the default limit for a
// new table.
const h::FieldDef kRunField{"Run", h::FieldSmallInteger, 0, 3, 0};

// The largest number a Run field of this definition holds.
int64_t limitOf(const h::FieldDef& f) {
    int64_t limit = f.type == h::FieldSmallInteger ? 32767 : INT32_MAX;
    // A precision of 1 to 9 caps the limit at the largest number of that many digits: precision 3
    // gives min(32767, 999) = 999, while precision 0 keeps the type's own limit.
    if (f.precision > 0 && f.precision < 10) {
        int64_t digits = 1;
        for (int i = 0; i < f.precision; ++i) digits *= 10;
        limit = std::min(limit, digits - 1);
    }
    return limit;
}

}  // namespace

std::vector<h::FieldDef> MetricTableLeadingFields(MetricTableKind kind, const h::FieldDef* region) {
    const h::FieldDef name{"Name", h::FieldString, kTextLength, 0, 0};
    const h::FieldDef runDate{"RunDate", h::FieldString, 25, 0, 0};
    const h::FieldDef theClass{"Class", h::FieldString, kTextLength, 0, 0};
    switch (kind) {
    case MetricTableKind::SpatialStats:
    case MetricTableKind::GridStats:
        return {name, runDate, kRunField, theClass};
    case MetricTableKind::RegionalAnalysis:
        // The landscape table has only RunDate and Class, with no Name or Run field.
        if (!region) return {runDate, theClass};
        return {runDate, *region, theClass};
    case MetricTableKind::RegionStats: {
        std::vector<h::FieldDef> fields = {name, runDate, kRunField, theClass,
                                           {"ClassProp", h::FieldDouble, 0, 8, 5},
                                           {"ClassHist", h::FieldSmallInteger, 0, 3, 0}};
        // The region column goes before Class, giving Name, RunDate, Run, region, Class,
        // ClassProp, ClassHist.
        if (region) fields.insert(fields.begin() + 3, *region);
        return fields;
    }
    }
    return {};
}

int32_t LargestRun(h::Table& table) {
    h::testing::noteTableEvent(h::testing::TableEvent::LastRunRead, table.dbfPath());
    int32_t at = table.findField("Run");
    if (at < 0) return 0;
    int32_t largest = 0;
    h::Cursor rows = table.search(nullptr, true);
    while (h::RowPtr row = rows.next()) {
        const h::Value& v = row->value(at);
        // A value counts only if it is finite, above the largest so far and below INT32_MAX, and
        // it is rounded to the nearest integer: Run values 3, blank and 7.6 give 8.
        if (h::isNull(v)) continue;
        double d = 0;
        try {
            d = h::toDouble(v);
        } catch (const h::Failure&) {
            continue;
        }
        if (std::isfinite(d) && d > largest && d < INT32_MAX) largest = static_cast<int32_t>(std::nearbyint(d));
    }
    return largest;
}

int64_t RunFieldLimit(const h::Table& table) {
    int32_t at = table.findField("Run");
    if (at < 0) return INT32_MAX;
    return limitOf(table.fields().field(at));
}

void AddMissingFields(h::Table& table, const std::vector<h::FieldDef>& fields) {
    std::vector<h::FieldDef> missing;
    // A field counts as missing when the table lacks it and no earlier missing entry's name
    // matches under sameFieldName. The first of two same-named definitions wins, and addFields
    // gets each name once.
    for (const h::FieldDef& f : fields)
        if (table.findField(f.name) < 0 &&
            std::none_of(missing.begin(), missing.end(),
                         [&](const h::FieldDef& m) { return h::sameFieldName(m.name, f.name); }))
            missing.push_back(f);
    if (!missing.empty()) table.addFields(missing);
}

OutputMetricTable::OutputMetricTable(const std::string& dbfPath, Request request)
    : path_(dbfPath), request_(std::move(request)), lock_(dbfPath) {
    // Without a requested maximum the Run field's default limit (999) applies; appending later
    // replaces it with the existing table's own Run field limit.
    maxRun_ = request_.maxRun > 0 ? request_.maxRun : limitOf(kRunField);
    const std::string folder = stdfs::path(path_).parent_path().string();
    // A bare file name has an empty parent, so the current folder is checked.
    if (!h::fs::FolderExists(folder.empty() ? "." : folder)) {
        refusal_ = Refusal::MissingFolder;
        return;
    }
    exists_ = h::fs::FileExists(path_);
    // The open table and the required leading fields are passed only when appending; otherwise
    // only the path is checked.
    auto foreign = [&](const h::Table* table) {
        if (!request_.refuseForeign) return false;
        foreign_ = h::foreignOutputTable(path_, table, table ? request_.leading : std::vector<std::string>{});
        if (!foreign_.empty()) refusal_ = Refusal::Foreign;
        return !foreign_.empty();
    };
    if (exists_) {
        try {
            existing_ = h::Table::open(path_);
        } catch (...) {
            // The failure is kept for rethrowOpenFailure(). With the table left null, the file is
            // refused as Unreadable unless the foreign check refuses it first.
            openFailure_ = std::current_exception();
            existing_.reset();
        }
    }
    // One check of what the file is: with the open table's fields when the
    // run appends to it.
    if (foreign(request_.append && existing_ ? existing_.get() : nullptr)) return;
    if (exists_ && !existing_) {
        refusal_ = Refusal::Unreadable;
        return;
    }
    if (appends()) {
        lastRun_ = LargestRun(*existing_);
        if (request_.maxRun <= 0) maxRun_ = RunFieldLimit(*existing_);
    } else if (existing_ && !existing_->canDelete()) {
        refusal_ = Refusal::CannotDelete;
        return;
    }
    // For a new table lastRun_ is 0. With a last run of 997, three runs to add and a limit of 999,
    // the total of 1000 exceeds 999 and the run is refused.
    if (lastRun_ + request_.runsToAdd > maxRun_) refusal_ = Refusal::RunLimit;
}

OutputMetricTable::~OutputMetricTable() {
    // The tables and the replacement are released here, before lock_ is destroyed, since it is
    // declared earlier.
    table_.reset();
    next_.reset();
    existing_.reset();
}

void OutputMetricTable::rethrowOpenFailure() const {
    if (openFailure_) std::rethrow_exception(openFailure_);
    // With no stored failure, a generic access failure is raised instead, so this never returns.
    h::fail(h::err::HostGeneric, "Korvane", "Cannot access " + path_);
}

std::string OutputMetricTable::temporaryPath() {
    // The replacement is created once and reused, so rewrite() and commit() work on the same
    // temporary name.
    if (!next_) {
        const stdfs::path path(path_);
        h::ShapefileWorkspace ws = h::ShapefileWorkspace::open(path.parent_path().string());
        next_ = std::make_unique<h::DatasetReplacement>(ws, path.stem().string(), false);
    }
    return next_->temporaryPath(".dbf");
}

h::Table& OutputMetricTable::rewrite(const std::vector<h::FieldDef>& newFields, const std::vector<h::FieldDef>& wanted) {
    const stdfs::path path(path_);
    h::ShapefileWorkspace ws = h::ShapefileWorkspace::open(path.parent_path().string());
    // Called only so that next_ exists before its temporary name is used.
    temporaryPath();
    if (appends()) {
        // The old rows and this run's go to the new version together: the
        // run adds all its rows or none.
        table_ = ws.copyDataset(*existing_, next_->temporaryName());
        // The copy's files are made writable so that rows and fields can be added to them.
        for (const std::string& file : table_->files()) h::fs::SetReadOnly(file, false);
    } else {
        table_ = ws.createTable(next_->temporaryName(), newFields);
    }
    AddMissingFields(*table_, wanted);
    return *table_;
}

h::TablePtr OutputMetricTable::commit(bool reopen) {
    if (!next_) h::fail(h::err::HostGeneric, "Korvane", "The new version of " + path_ + " was not written.");
    // The new table is closed and the old one released before the replacement puts the file in
    // place.
    if (table_) {
        table_->flush();
        table_->close();
        table_.reset();
    }
    existing_.reset();
    return next_->commit(reopen);
}

}  // namespace kv
