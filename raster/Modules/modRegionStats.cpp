/*
 * Turns fragstat's per-region output into rows of the region statistics table, writes that table,
 * and builds cross-tabulations from it. A run checks its table first with CheckRegionStatsTable or
 * RegionStatsTableStateOf. It then calls AddRegionRows once per region into one shared
 * RegionStatsRows, whose code list grows as new metric columns appear. WriteRegionStatsTable maps
 * each code to a field and inserts every collected row through OutputMetricTable. BuildCrossTab
 * reads a written table in one pass and counts or sums cells keyed by row and column values. It
 * appends them under the next run number while an OutputLock is held.
 */
#include "raster/Modules/modRegionStats.h"

#include <algorithm>
#include <cmath>
#include <filesystem>

#include <fmt/format.h>

#include "host/OutputLock.h"
#include "shared/OutputMetricTable.h"
#include "host/Failure.h"
#include "host/System.h"
#include "host/table/Workspace.h"
#include "shared/modMisc.h"

namespace kv {

namespace h = korvane::host;
namespace stdfs = std::filesystem;

namespace {

// Line break placed between the problem and the advice in refusal messages.
constexpr const char* kCRLF = "\r\n";

// Metric fields are Double with 30 digits and 2 decimals, the same layout as the leading metric
// fields of the table.
h::FieldDef metricField(const std::string& name) { return {name, h::FieldDouble, 0, 30, 2}; }

// A cross-tab starts as a statistics table does (Name, RunDate, Run), with
// the row field in place of the class.
std::vector<h::FieldDef> crossTabLeading(const h::FieldDef& rowDef) {
    std::vector<h::FieldDef> fields = MetricTableLeadingFields(MetricTableKind::GridStats);
    // Everything after the third leading field is cut, so the row field takes the place the class
    // field holds in a statistics table.
    fields.resize(3);
    fields.push_back(rowDef);
    return fields;
}

// Text fields get the text cut by FitBytes to the field's declared length. Fields of any other
// type take the text unchanged.
h::Value fitText(const h::Table& table, int32_t at, const std::string& text) {
    const h::FieldDef& f = table.fields().field(at);
    return f.type == h::FieldString ? h::Value(FitBytes(text, f.length)) : h::Value(text);
}

// A value as the key of a row or column: numbers as numbers, text as text,
// null apart.
std::string keyOf(const h::Value& v) {
    // The prefixes keep the number 2.5 ("n2.5") apart from the text "2.5" ("t2.5"). A null gets
    // "0", which neither prefix produces, so nulls form a row or column of their own.
    if (h::isNull(v)) return "0";
    if (h::isNumber(v)) return "n" + fmt::format("{}", h::toDouble(v));
    return "t" + h::toText(v);
}

}  // namespace

// Example: " SHEI, ,PD,SHEI" loses its blanks to "SHEI,,PD,SHEI" and splits into SHEI, empty, PD
// and SHEI, giving [SHEI, PD]. Only the space character is removed, not tabs. An empty input gives
// an empty list.
std::vector<std::string> RegionRequestedCodes(const std::string& strStatsToRun) {
    std::string s;
    for (char c : strStatsToRun)
        if (c != ' ') s += c;
    std::vector<std::string> codes;
    size_t start = 0;
    // After a trailing comma, start equals s.size(). substr then yields an empty piece, which is
    // dropped, and the npos break ends the loop.
    while (start <= s.size()) {
        size_t comma = s.find(',', start);
        std::string code = s.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        if (!code.empty() && std::find(codes.begin(), codes.end(), code) == codes.end()) codes.push_back(code);
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return codes;
}

int32_t ClassHistBin(double p) {
    static const double limits[] = {0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9, 1.0};
    // !(p > 0) also rejects NaN, so only 0 < p <= 1 reaches the bins.
    if (!(p > 0) || p > 1) return 0;
    // Example: p = 0.25 fails the limits 0.1 and 0.2 and meets 0.3 at k = 2, giving 5 + 20 = 25.
    for (int32_t k = 0; k < 10; ++k)
        if (p <= limits[k]) return 5 + 10 * k;
    // Not reached for p in (0, 1], because the last limit is 1.0.
    return 0;
}

int32_t RegionPercent(int64_t i, int64_t n) {
    // n <= 0 returns 0 instead of dividing by zero.
    if (n <= 0) return 0;
    // Under the default rounding mode nearbyint rounds halves to even: i = 1, n = 8 gives 12.5,
    // which becomes 12.
    return static_cast<int32_t>(std::nearbyint(static_cast<double>(i) / static_cast<double>(n) * 100.0));
}

std::string RegionStatusText(const std::string& field, const std::string& valueText, int64_t i, int64_t n) {
    return fmt::format("Processing {} = {}   ({}% complete)", field, valueText, RegionPercent(i, n));
}

std::string RegionValueText(const h::Value& v) { return h::toText(v); }

std::string RegionWhereClause(const std::string& field, bool textField, const h::Value& v) {
    // A null value can't match with =, so it is selected with IS NULL whatever the field type.
    if (h::isNull(v)) return field + " IS NULL";
    if (!textField) return field + " = " + RegionValueText(v);
    std::string quoted;
    // Each single quote is doubled: the value a'b becomes 'a''b'.
    for (char c : h::toText(v)) {
        quoted += c;
        if (c == '\'') quoted += '\'';
    }
    return field + " = '" + quoted + "'";
}

// For each block, the positions of the requested columns are looked up once, and codes whose
// column the block lacks are left out. Two codes that share a column each get an entry, so that
// column's token is heard once per code. A row too short for a column's position skips that column
// only.
void ForEachRegionValue(const std::vector<GridStatsFile>& files, const std::vector<std::string>& codes,
                        const std::function<void(const std::string& column, const std::string& token)>& seen) {
    for (const GridStatsFile& file : files)
        for (const FragStatsBlock& block : file.output.blocks) {
            std::vector<std::pair<std::string, size_t>> read;
            for (const std::string& code : codes) {
                std::string column = RegionMetricColumn(code);
                if (int32_t k = block.column(column); k >= 0) read.emplace_back(column, static_cast<size_t>(k));
            }
            for (const std::vector<std::string>& row : block.rows)
                for (const auto& [column, k] : read)
                    if (k < row.size()) seen(column, row[k]);
        }
}

std::string AddRegionRows(RegionStatsRows& into, const std::vector<GridStatsFile>& files,
                          const std::vector<std::string>& codes, int32_t run, const h::Value& region) {
    // The grid statistics' rows, read by column; the fields are then named
    // by the requested codes. One column may serve several codes (SEI reads
    // the SHEI column, and SHEI is its own): each gets its field.
    std::vector<std::string> columns;
    // columns holds each column once, in order of first request, for the reader. codesOfColumn
    // lists every code a column serves. For codes SHEI and SEI, columns is [SHEI] and
    // codesOfColumn[SHEI] is [SHEI, SEI].
    std::map<std::string, std::vector<std::string>> codesOfColumn;
    for (const std::string& code : codes) {
        std::string column = RegionMetricColumn(code);
        std::vector<std::string>& served = codesOfColumn[column];
        if (served.empty()) columns.push_back(column);
        served.push_back(code);
    }
    GridStatsRows rows = BuildGridStatsRows(files, columns, {}, std::nullopt);
    // A reader problem is returned as is, and into is left untouched.
    if (!rows.problem.empty()) return rows.problem;
    // A field per requested code that the files hold, in list order.
    for (const std::string& code : codes) {
        // A code is skipped when the files gave no column for it, or when into already holds it
        // from an earlier region.
        if (std::find(rows.fields.begin(), rows.fields.end(), RegionMetricColumn(code)) == rows.fields.end() ||
            std::find(into.codes.begin(), into.codes.end(), code) != into.codes.end())
            continue;
        into.codes.push_back(code);
        // Adding a code widens every earlier row, so each row keeps one slot per code. Regions
        // read before the code appeared keep a blank there.
        for (RegionStatsRows::Row& r : into.rows) r.values.resize(into.codes.size());
    }
    // fieldsOf[k] lists the slots in into.codes fed by the reader's k-th field. Every code whose
    // column the reader returned was added above or earlier, so each find lands on a real slot.
    std::vector<std::vector<size_t>> fieldsOf;
    for (const std::string& column : rows.fields) {
        std::vector<size_t>& at = fieldsOf.emplace_back();
        for (const std::string& code : codesOfColumn.at(column))
            at.push_back(static_cast<size_t>(std::find(into.codes.begin(), into.codes.end(), code) -
                                             into.codes.begin()));
    }
    // ClassProp and ClassHist can be filled only when the reader returned a %LAND column.
    const auto land = std::find(rows.fields.begin(), rows.fields.end(), "%LAND");
    const bool landscapeFirst = !files.empty() && files.front().landscape;
    for (const GridStatsRows::Row& r : rows.rows) {
        RegionStatsRows::Row row;
        row.run = run;
        row.region = region;
        row.Class = r.Class;
        row.values.resize(into.codes.size());
        for (size_t k = 0; k < r.values.size(); ++k)
            for (size_t at : fieldsOf[k]) row.values[at] = r.values[k];
        // When the first file is the landscape file, rows from file 1 are landscape rows and carry
        // no class proportion.
        const bool classRow = !(landscapeFirst && r.file == 1);
        if (classRow && land != rows.fields.end()) {
            const std::optional<double>& v = r.values[static_cast<size_t>(land - rows.fields.begin())];
            if (v) {
                // %LAND is a percentage: 37.5 becomes 0.375, which ClassHistBin puts in bin 35.
                row.classProp = *v / 100;
                row.classHist = ClassHistBin(*row.classProp);
            }
        }
        into.rows.push_back(std::move(row));
    }
    return {};
}

GridStatsTableState CheckRegionStatsTable(const std::string& tablePath, bool blnAppend, int64_t regionValues,
                                          const std::string& regionField) {
    // The table is opened only to learn its state, with the same request the writing run makes.
    OutputMetricTable table(tablePath, RegionStatsTableRequest(blnAppend, regionValues, regionField));
    return RegionStatsTableStateOf(table, regionValues);
}

OutputMetricTable::Request RegionStatsTableRequest(bool blnAppend, int64_t regionValues,
                                                   const std::string& regionField) {
    // Region tables make the same request as grid statistics tables; the arguments are passed
    // through unchanged.
    return GridStatsTableRequest(blnAppend, regionValues, regionField);
}

GridStatsTableState RegionStatsTableStateOf(const OutputMetricTable& table, int64_t regionValues) {
    GridStatsTableState state = GridStatsTableStateOf(table);
    // Only the run-number refusal is replaced with region wording; other refusals keep the grid
    // statistics text.
    if (table.refusal() == OutputMetricTable::Refusal::RunLimit) {
        // Each region takes a run number of its own, and Run holds three digits.
        if (state.lastRun == 0)
            state.refusal = fmt::format(
                "The Run field of the region statistics table holds run numbers up to {}, one per region value, "
                "and the run has {} region values.{}Select the regions of at most {} values in the region layer "
                "and write each selection to a table of its own.  Cannot continue.",
                kGridStatsMaxRun, regionValues, kCRLF, kGridStatsMaxRun);
        else
            state.refusal = fmt::format(
                "The Run field of {} holds run numbers up to {}, one per region value: its last run is {}, so it "
                "has room for {} more region values, and the run has {}.{}Write to a new table, or select the "
                "regions of at most {} values in the region layer.  Cannot continue.",
                table.path(), kGridStatsMaxRun, state.lastRun, kGridStatsMaxRun - state.lastRun, regionValues, kCRLF,
                kGridStatsMaxRun - state.lastRun);
        state.refusalTitle = "Cannot Continue";
    }
    return state;
}

h::TablePtr WriteRegionStatsTable(const std::string& tablePath, bool blnAppend, const std::string& layerName,
                                  const h::FieldDef& regionField, const RegionStatsRows& rows) {
    // The run holds the table already: its lock is taken at once.
    OutputMetricTable output(tablePath, RegionStatsTableRequest(blnAppend, 0, regionField.name));
    // The table is opened with a region count of 0 and written through the overload below.
    return WriteRegionStatsTable(output, layerName, regionField, rows);
}

h::TablePtr WriteRegionStatsTable(OutputMetricTable& output, const std::string& layerName,
                                  const h::FieldDef& regionField, const RegionStatsRows& rows) {
    // An unreadable table stops the write by raising the failure met when it was opened.
    if (output.refusal() == OutputMetricTable::Refusal::Unreadable) output.rethrowOpenFailure();
    // ClassProp and ClassHist came later: an older table gets them.
    const std::vector<h::FieldDef> leading = MetricTableLeadingFields(MetricTableKind::RegionStats, &regionField);
    // wanted starts with the leading fields; each code that needs a new field is appended after
    // them.
    std::vector<h::FieldDef> wanted = leading;
    // The metric fields: a code's field where the table has it, else a new
    // one under the name dBASE can hold.
    std::vector<std::string> fieldNames;
    std::vector<std::string> taken;
    // When appending, every name the table already has is taken. Leading fields it lacks are added
    // too, since rewrite will create them.
    if (output.appends()) taken = output.existing()->fields().names();
    for (const h::FieldDef& f : leading)
        if (!output.appends() || output.existing()->findField(f.name) < 0) taken.push_back(f.name);
    for (const std::string& code : rows.codes) {
        // A code the appended table already has as a field is written into that field as it
        // stands.
        if (output.appends() && output.existing()->findField(code) >= 0) {
            fieldNames.push_back(code);
            continue;
        }
        // Each new name avoids the taken names and the metric names chosen earlier in this loop.
        // Two long codes cut to the same dBASE name therefore still get distinct fields.
        std::vector<std::string> names = taken;
        for (size_t k = leading.size(); k < wanted.size(); ++k) names.push_back(wanted[k].name);
        wanted.push_back(metricField(h::dbfFieldNameFor(code, names)));
        fieldNames.push_back(wanted.back().name);
    }
    // Fields are then found by name, since an appended table's order can differ from wanted.
    h::Table& table = output.rewrite(leading, wanted);
    std::vector<int32_t> fieldAt;
    for (const std::string& n : fieldNames) fieldAt.push_back(table.findField(n));
    const int32_t nameAt = table.findField("Name"), dateAt = table.findField("RunDate"),
                  runAt = table.findField("Run"), regionAt = table.findField(regionField.name),
                  classAt = table.findField("Class"), propAt = table.findField("ClassProp"),
                  histAt = table.findField("ClassHist");
    {
        h::InsertCursor ins = table.insert(true);
        h::RowPtr buffer = ins.createRowBuffer();
        const std::string date = RunDateNow();
        for (const RegionStatsRows::Row& r : rows.rows) {
            // Every field from index 1 on is cleared first. Without this, a value this row lacks
            // (unset ClassProp, a code the region didn't have) would carry over from the previous
            // row.
            for (int32_t i = 1; i < buffer->fields().count(); ++i) buffer->setValue(i, h::Value());
            buffer->setValue(nameAt, fitText(table, nameAt, layerName));
            buffer->setValue(dateAt, fitText(table, dateAt, date));
            buffer->setValue(runAt, r.run);
            buffer->setValue(regionAt, r.region);
            buffer->setValue(classAt, fitText(table, classAt, r.Class));
            if (r.classProp) buffer->setValue(propAt, *r.classProp);
            if (r.classHist) buffer->setValue(histAt, *r.classHist);
            // r.values and fieldAt follow the order of rows.codes, so k indexes both.
            for (size_t k = 0; k < r.values.size(); ++k)
                if (r.values[k]) buffer->setValue(fieldAt[k], *r.values[k]);
            ins.insertRow(*buffer);
        }
        ins.flush();
    }
    // commit puts the rewritten table in place of the old one and returns it.
    return output.commit();
}

h::TablePtr BuildCrossTab(const std::string& folder, const std::string& name, h::Table& inTable,
                          const std::string& rowField, const std::string& columnField, const std::string& sumField,
                          const std::set<int32_t>& runs, int32_t* runOut) {
    const int32_t rowAt = inTable.findField(rowField), colAt = inTable.findField(columnField);
    const int32_t sumAt = sumField.empty() ? -1 : inTable.findField(sumField);
    const int32_t runAt = inTable.findField("Run");
    // The row, column, Run and (when given) sum fields must all exist; rows are filtered by Run.
    if (rowAt < 0 || colAt < 0 || (!sumField.empty() && sumAt < 0) || runAt < 0)
        h::fail(h::err::HostInvalidArg, "CrossTab",
                "The table " + inTable.name() + " lacks one of the fields " + rowField + ", " + columnField +
                    (sumField.empty() ? "" : ", " + sumField) + " and Run.");
    const bool sum = sumAt >= 0;

    // One pass: the row and column values in first-seen order and every cell.
    std::vector<h::Value> rowValues, colValues;
    std::map<std::string, size_t> rowIndex, colIndex;
    std::map<std::pair<size_t, size_t>, double> cells;
    {
        h::Cursor rows = inTable.search(nullptr, true);
        while (h::RowPtr r = rows.next()) {
            const h::Value& run = r->value(runAt);
            // Run is rounded to a whole number before the set lookup, so 3.0 matches run 3. Rows
            // with a null Run never count.
            if (h::isNull(run) || !runs.count(static_cast<int32_t>(std::nearbyint(h::toDouble(run))))) continue;
            const h::Value& rv = r->value(rowAt);
            const h::Value& cv = r->value(colAt);
            // emplace keeps the first index for a key already seen, so each distinct value stays
            // at the position where it first occurred.
            auto [ri, rnew] = rowIndex.emplace(keyOf(rv), rowValues.size());
            if (rnew) rowValues.push_back(rv);
            auto [ci, cnew] = colIndex.emplace(keyOf(cv), colValues.size());
            if (cnew) colValues.push_back(cv);
            // Without a sum field each row adds 1, a count. With one, a null adds 0: two rows in
            // cell (A, B) with sums 2.5 and null give 2.5.
            double add = 1;
            if (sum) {
                const h::Value& s = r->value(sumAt);
                add = h::isNull(s) ? 0 : h::toDouble(s);
            }
            cells[{ri->second, ci->second}] += add;
        }
    }

    h::ShapefileWorkspace ws = h::ShapefileWorkspace::open(folder);
    // From the read of the old cross-tab (its largest run) to its commit.
    h::OutputLock lock(stdfs::path(ws.path()) / (name + ".dbf"));
    // An existing table is copied under the temporary name and its run is its largest run plus 1.
    // A new table is created with only the leading fields and run 0.
    const bool exists = ws.exists(name);
    h::DatasetReplacement next(ws, name, false);
    h::TablePtr table;
    int32_t run = 0;
    const h::FieldDef rowDef = inTable.fields().field(rowAt);
    if (exists) {
        h::TablePtr old = ws.openTable(name);
        run = LargestRun(*old) + 1;
        table = ws.copyDataset(*old, next.temporaryName());
    } else {
        table = ws.createTable(next.temporaryName(), crossTabLeading(rowDef));
    }
    // A new table's run 0 always passes this check. A copied table fails once its largest run is
    // already the maximum.
    if (run > kGridStatsMaxRun)
        h::fail(h::err::Overflow, "CrossTab",
                fmt::format("The Run field of {} holds run numbers up to {}, and the table already holds run {}.",
                            name, kGridStatsMaxRun, run - 1));
    // missing collects the leading fields an older table lacks, so they are added in the same call
    // as the new columns.
    std::vector<h::FieldDef> missing;
    for (const h::FieldDef& f : crossTabLeading(rowDef))
        if (table->findField(f.name) < 0) missing.push_back(f);
    // The column of each value: its name as given where a dBASE name can
    // hold it, else cut; an older table's column of that name is used.
    std::vector<std::string> assigned;
    // Example: columnField LandUse with value 4 asks for LandUse-4. The first name is derived
    // against this call's columns alone. If the table or missing already has it, that column is
    // reused.
    for (const h::Value& v : colValues) {
        const std::string wanted = columnField + "-" + h::toText(v);
        std::string column = h::dbfFieldNameFor(wanted, assigned);
        if (table->findField(column) < 0 &&
            std::none_of(missing.begin(), missing.end(), [&](const h::FieldDef& f) { return h::sameFieldName(f.name, column); })) {
            std::vector<std::string> taken = table->fields().names();
            for (const h::FieldDef& f : missing) taken.push_back(f.name);
            for (const std::string& a : assigned) taken.push_back(a);
            // A new column's name is derived again, avoiding the table's names, the pending fields
            // and this call's columns. Sums get Double (30, 2) fields and counts get Integer
            // fields of 9 digits.
            column = h::dbfFieldNameFor(wanted, taken);
            missing.push_back(sum ? h::FieldDef{column, h::FieldDouble, 0, 30, 2}
                                  : h::FieldDef{column, h::FieldInteger, 0, 9, 0});
        }
        assigned.push_back(column);
    }
    if (!missing.empty()) table->addFields(missing);
    std::vector<int32_t> columnAt;
    for (const std::string& c : assigned) columnAt.push_back(table->findField(c));
    const int32_t nameAt = table->findField("Name"), dateAt = table->findField("RunDate"),
                  outRunAt = table->findField("Run"), keyAt = table->findField(rowField);
    {
        h::InsertCursor ins = table->insert(true);
        h::RowPtr buffer = ins.createRowBuffer();
        const std::string date = RunDateNow();
        for (size_t r = 0; r < rowValues.size(); ++r) {
            // Fields are cleared from index 1 on, so the old table's columns that this call
            // doesn't fill stay blank in its rows.
            for (int32_t i = 1; i < buffer->fields().count(); ++i) buffer->setValue(i, h::Value());
            buffer->setValue(nameAt, fitText(*table, nameAt, inTable.name()));
            buffer->setValue(dateAt, fitText(*table, dateAt, date));
            buffer->setValue(outRunAt, run);
            buffer->setValue(keyAt, rowValues[r]);
            for (size_t c = 0; c < colValues.size(); ++c) {
                auto it = cells.find({r, c});
                // Each row gets every column of this call; a pair never seen is written as 0
                // rather than left blank.
                buffer->setValue(columnAt[c], it == cells.end() ? 0.0 : it->second);
            }
            ins.insertRow(*buffer);
        }
        ins.flush();
    }
    // The temporary table is flushed, closed and released before commit, so no handle on it stays
    // open when it is put in place under name.
    table->flush();
    table->close();
    table.reset();
    if (runOut) *runOut = run;
    return next.commit();
}

}  // namespace kv
