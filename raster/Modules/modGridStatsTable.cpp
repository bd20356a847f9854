/*
 * Builds and writes the grid statistics table from fragstat output blocks. The flow runs in a
 * fixed order: GridStatsTablePath settles the path, then GridStatsTableRequest and
 * GridStatsTableStateOf (or CheckGridStatsTable) open the table as an OutputMetricTable and turn
 * its refusal into a titled message. BuildGridStatsRows turns every file into rows before anything
 * is written, stopping at its first problem. WriteGridStatsTable then numbers each row's Run from
 * the table's last run and commits. ClassFieldProblem checks on its own that a value-table field
 * can give every grid value a distinct Class text.
 */
#include "raster/Modules/modGridStatsTable.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "host/Failure.h"
#include "host/System.h"
#include "host/table/Table.h"
#include "shared/modMisc.h"

namespace kv {

namespace h = korvane::host;
namespace stdfs = std::filesystem;

namespace {

// Byte length of the Class text; class texts are cut to it with FitBytes, and ClassFieldProblem
// compares names only within it.
constexpr int32_t kTextLength = 40;
// Width of each metric field; BuildGridStatsRows refuses a value whose text with kMetricDecimals
// decimals is longer than this.
constexpr int32_t kMetricWidth = 30;
constexpr int32_t kMetricDecimals = 2;

h::FieldDef metricField(const std::string& name) { return {name, h::FieldDouble, 0, kMetricWidth, kMetricDecimals}; }

}  // namespace

namespace {

// Shared by GridStatsTableStateOf and WriteGridStatsTable, so the check before a run and the
// failure during the write give the same text.
std::string runLimitMessage(const std::string& tablePath, int32_t lastRun) {
    return fmt::format(
        "The Run field of {} holds run numbers up to {}, and the table already holds run {}.\r\n"
        "Start a new output table or overwrite this one.  Cannot continue.",
        tablePath, kGridStatsMaxRun, lastRun);
}

}  // namespace

std::string GridFieldName(const GridFieldRenames& renames, const std::string& column) {
    // A column absent from the rename map is written under its own name.
    auto it = renames.find(column);
    return it == renames.end() ? column : it->second;
}

std::string GridStatsTablePath(const std::string& outputTableName) {
    if (outputTableName.empty()) {
        // No name given: the first free name is taken, e.g. with Stats.dbf and Stats_1.dbf
        // present, n climbs to 2 and Stats_2.dbf is returned.
        const std::string folder = h::fs::GetTempFolder();
        std::string path = h::fs::BuildPath(folder, "Stats.dbf");
        for (int n = 1; h::fs::FileExists(path); ++n) path = h::fs::BuildPath(folder, fmt::format("Stats_{}.dbf", n));
        return path;
    }
    std::string path = outputTableName;
    std::string ext = stdfs::path(path).extension().string();
    // The extension is lowered only for the comparison, so "out.DBF" is kept as it is while
    // "out.txt" becomes "out.txt.dbf".
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    if (ext != ".dbf") path += ".dbf";
    return stdfs::absolute(path).lexically_normal().string();
}

// The leading fields of a statistics table, by name.
std::vector<std::string> leadingFieldNames(const std::string& regionField) {
    std::vector<std::string> names;
    for (const h::FieldDef& f : MetricTableLeadingFields(MetricTableKind::GridStats)) names.push_back(f.name);
    // The region field becomes the fourth name, after the first three leading fields.
    if (!regionField.empty()) names.insert(names.begin() + 3, regionField);
    return names;
}

OutputMetricTable::Request GridStatsTableRequest(bool blnAppend, int64_t runsToAdd, const std::string& regionField) {
    OutputMetricTable::Request request;
    request.append = blnAppend;
    request.leading = leadingFieldNames(regionField);
    request.runsToAdd = runsToAdd;
    request.maxRun = kGridStatsMaxRun;
    return request;
}

GridStatsTableState GridStatsTableStateOf(const OutputMetricTable& table) {
    GridStatsTableState state;
    state.exists = table.exists();
    state.lastRun = table.lastRun();
    const std::string& tablePath = table.path();
    switch (table.refusal()) {
    case OutputMetricTable::Refusal::None:
        break;
    case OutputMetricTable::Refusal::MissingFolder:
        // The folder is taken from the path, so the message names the folder that is missing
        // rather than the table.
        state.refusal = "The folder " + stdfs::path(tablePath).parent_path().string() +
                        " does not exist.  Choose another output table.";
        state.refusalTitle = "Missing Data";
        break;
    case OutputMetricTable::Refusal::Foreign:
        state.refusal = table.foreignText();
        state.refusalTitle = "Not a Statistics Table";
        break;
    case OutputMetricTable::Refusal::Unreadable:
        state.refusal = "Cannot access " + tablePath + "\r\nFile may be opened somewhere else";
        state.refusalTitle = "File Access Error";
        break;
    case OutputMetricTable::Refusal::CannotDelete:
        state.refusal = "Cannot delete " + tablePath;
        state.refusalTitle = "Cannot Overwrite File";
        break;
    case OutputMetricTable::Refusal::RunLimit:
        state.refusal = runLimitMessage(tablePath, state.lastRun);
        state.refusalTitle = "Cannot Continue";
        break;
    }
    return state;
}

GridStatsTableState CheckGridStatsTable(const std::string& tablePath, bool blnAppend, int32_t filesToWrite,
                                        const std::string& regionField) {
    OutputMetricTable table(tablePath, GridStatsTableRequest(blnAppend, filesToWrite, regionField));
    return GridStatsTableStateOf(table);
}

GridStatsRows BuildGridStatsRows(const std::vector<GridStatsFile>& files, const std::vector<std::string>& chosenStats,
                                 const GridFieldRenames& renames,
                                 const std::optional<std::map<int32_t, h::Value>>& classOfValue) {
    GridStatsRows out;
    // Reuses a field when sameFieldName matches one already added, so a metric chosen for both
    // landscape and class files shares one field; otherwise it appends, and the index stays valid
    // because fields are never removed.
    auto fieldIndex = [&](const std::string& name) -> size_t {
        for (size_t i = 0; i < out.fields.size(); ++i)
            if (h::sameFieldName(out.fields[i], name)) return i;
        out.fields.push_back(name);
        return out.fields.size() - 1;
    };
    for (size_t f = 0; f < files.size(); ++f) {
        const GridStatsFile& file = files[f];
        // Cut class texts: the first line that gave each one.
        std::map<std::string, std::string> classOfCut;
        for (const FragStatsBlock& block : file.output.blocks) {
            // The chosen codes that are columns of this header, each with its field.
            std::vector<std::pair<int32_t, size_t>> taken;
            std::set<std::string> seen;
            for (const std::string& code : chosenStats) {
                int32_t column = block.column(code);
                // A code is skipped when this header lacks it, when it is LID or TYPE (TYPE feeds
                // Class instead), or when chosenStats repeats it, so no field is filled twice from
                // one row.
                if (column < 0 || code == "LID" || code == "TYPE" || !seen.insert(code).second) continue;
                taken.push_back({column, fieldIndex(GridFieldName(renames, code))});
            }
            const int32_t typeAt = block.column("TYPE");
            // Only class files need TYPE; a landscape file's rows are all named "All".
            if (!file.landscape && typeAt < 0) {
                out.problem = "the class output has no TYPE column";
                // Returns at the first problem, with the rows gathered so far still in out.
                return out;
            }
            for (const std::vector<std::string>& tokens : block.rows) {
                GridStatsRows::Row row;
                row.file = static_cast<int32_t>(f) + 1;
                if (file.landscape) {
                    row.Class = "All";
                } else {
                    const std::string& type = tokens[static_cast<size_t>(typeAt)];
                    double v = 0;
                    // TYPE must be a whole number within int32 range: "7" gives 7, while "3.5" or
                    // "abc" is refused.
                    if (!h::parseNumber(type, v) || v != std::floor(v) || v < INT32_MIN || v > INT32_MAX) {
                        out.problem = "the class value '" + type + "' is not a whole number";
                        return out;
                    }
                    const int32_t value = static_cast<int32_t>(v);
                    std::string text = std::to_string(value);
                    if (classOfValue) {
                        auto it = classOfValue->find(value);
                        // With a class map, a value it lacks gets an empty Class text rather than
                        // its number.
                        text = it == classOfValue->end() ? std::string() : h::toText(it->second);
                    }
                    row.Class = FitBytes(text, kTextLength);
                    // The same full text repeating is fine; only two different texts that cut to
                    // the same 40 bytes are refused.
                    auto [at, added] = classOfCut.emplace(row.Class, text);
                    if (!added && at->second != text) {
                        out.problem = fmt::format(
                            "the classes '{}' and '{}' become the same when cut to the {} bytes the Class field "
                            "holds",
                            at->second, text, kTextLength);
                        return out;
                    }
                }
                // Sized to the fields known now, which covers every index in taken; fields added
                // by later blocks are filled in at the end.
                row.values.resize(out.fields.size());
                for (const auto& [column, field] : taken) {
                    const std::string& token = tokens[static_cast<size_t>(column)];
                    std::optional<double> value;
                    // A token FragStatsValue accepts may still yield no value, and the field is
                    // then left empty.
                    if (!FragStatsValue(token, value)) {
                        out.problem = fmt::format("the value '{}' of {} is not a number", token,
                                                  block.columns[static_cast<size_t>(column)]);
                        return out;
                    }
                    // E.g. 1234.5 formats as "1234.50", 7 characters, well inside the 30-character
                    // field.
                    if (value && fmt::format("{:.{}f}", *value, kMetricDecimals).size() >
                                     static_cast<size_t>(kMetricWidth)) {
                        out.problem = fmt::format("the value {} of {} does not fit the table's {}-digit field", token,
                                                  block.columns[static_cast<size_t>(column)], kMetricWidth);
                        return out;
                    }
                    row.values[field] = value;
                }
                out.rows.push_back(std::move(row));
            }
        }
    }
    // Rows built before later blocks added fields are shorter; padding gives every row one entry
    // per final field, as WriteGridStatsTable indexes them.
    for (GridStatsRows::Row& row : out.rows) row.values.resize(out.fields.size());
    return out;
}

int32_t WriteGridStatsTable(const std::string& tablePath, bool blnAppend, const std::string& layerName,
                            const GridStatsRows& rows) {
    int32_t files = 0;
    // The largest file number is the count of runs the write adds, e.g. rows from files 1 and 2
    // ask for 2 runs.
    for (const GridStatsRows::Row& r : rows.rows) files = std::max(files, r.file);
    OutputMetricTable table(tablePath, GridStatsTableRequest(blnAppend, files, {}));
    return WriteGridStatsTable(table, layerName, rows);
}

int32_t WriteGridStatsTable(OutputMetricTable& output, const std::string& layerName, const GridStatsRows& rows) {
    const std::string& tablePath = output.path();
    switch (output.refusal()) {
    case OutputMetricTable::Refusal::None:
    // CannotDelete is let through because the write itself reports it.
    case OutputMetricTable::Refusal::CannotDelete:   // the replacement refuses it in its own words
        break;
    case OutputMetricTable::Refusal::Unreadable:
        output.rethrowOpenFailure();
    case OutputMetricTable::Refusal::RunLimit:
        h::fail(h::err::Overflow, "Korvane", runLimitMessage(tablePath, output.lastRun()));
    default:
        h::fail(h::err::HostInvalidArg, "Korvane", GridStatsTableStateOf(output).refusal);
    }
    // Each row's Run is base plus its file number, e.g. base 5 and file 2 give Run 7; base is also
    // the return value.
    const int32_t base = output.lastRun();
    std::vector<h::FieldDef> metrics;
    for (const std::string& name : rows.fields) metrics.push_back(metricField(name));
    // A new table gets all its fields at once.
    std::vector<h::FieldDef> fields = MetricTableLeadingFields(MetricTableKind::GridStats);
    fields.insert(fields.end(), metrics.begin(), metrics.end());
    h::Table& table = output.rewrite(fields, metrics);
    std::vector<int32_t> fieldAt;
    // Positions are looked up in the written table by name rather than assumed from the order of
    // rows.fields.
    for (const std::string& name : rows.fields) fieldAt.push_back(table.findField(name));
    const int32_t nameAt = table.findField("Name"), dateAt = table.findField("RunDate"),
                  runAt = table.findField("Run"), classAt = table.findField("Class");
    auto textFor = [&](int32_t at, const std::string& text) -> h::Value {
        const h::FieldDef& f = table.fields().field(at);
        // Only text fields are cut to their byte length; other field types take the text whole.
        return f.type == h::FieldString ? h::Value(FitBytes(text, f.length)) : h::Value(text);
    };
    for (const GridStatsRows::Row& r : rows.rows) {
        h::RowPtr row = table.createRow();
        row->setValue(nameAt, textFor(nameAt, layerName));
        row->setValue(dateAt, textFor(dateAt, RunDateNow()));
        row->setValue(runAt, base + r.file);
        row->setValue(classAt, textFor(classAt, r.Class));
        for (size_t k = 0; k < fieldAt.size(); ++k)
            if (r.values[k]) row->setValue(fieldAt[k], *r.values[k]);
        row->store();
    }
    output.commit(false);
    return base;
}

std::string ClassFieldProblem(const std::string& layerName, const std::string& classField, h::Table& valueTable,
                              const std::vector<int64_t>& gridValues) {
    // The Value field names each class by its own value, so it never needs checking.
    if (h::sameFieldName(classField, "Value")) return {};
    const int32_t valueAt = valueTable.findField("Value"), classAt = valueTable.findField(classField);
    // A value table lacking either field gives no message here.
    if (valueAt < 0 || classAt < 0) return {};
    std::map<int64_t, std::string> nameOf;
    {
        h::Cursor rows = valueTable.search(nullptr, true);
        while (h::RowPtr r = rows.next()) {
            const h::Value& v = r->value(valueAt);
            if (h::isNull(v)) continue;
            const h::Value& name = r->value(classAt);
            // Values are truncated to whole numbers; a later row with the same value replaces an
            // earlier row's name, and a null name counts as empty.
            nameOf[static_cast<int64_t>(h::toDouble(v))] = h::isNull(name) ? std::string() : h::toText(name);
        }
    }
    std::vector<int64_t> withoutRow, withoutName;
    std::map<std::string, std::vector<int64_t>> valuesOfName;   // by the name as the Class field holds it
    // The set drops repeated grid values and sorts them, so each value is counted once and listed
    // in ascending order.
    std::set<int64_t> values(gridValues.begin(), gridValues.end());
    for (int64_t v : values) {
        auto it = nameOf.find(v);
        if (it == nameOf.end()) withoutRow.push_back(v);
        else if (it->second.find_first_not_of(' ') == std::string::npos) withoutName.push_back(v);
        else valuesOfName[FitBytes(it->second, kTextLength)].push_back(v);
    }
    std::string lines;
    for (const auto& [name, of] : valuesOfName)
        if (of.size() > 1) lines += fmt::format("\r\n  \"{}\" for the values {}", name, fmt::join(of, ", "));
    if (!withoutRow.empty())
        lines += fmt::format("\r\n  no row for the values {}", fmt::join(withoutRow, ", "));
    if (!withoutName.empty())
        lines += fmt::format("\r\n  an empty name for the values {}", fmt::join(withoutName, ", "));
    if (lines.empty()) return {};
    return fmt::format(
        "The class field {} of {} cannot name the rows of the statistics table: each value of the grid needs a "
        "name of its own (in its first {} bytes, all that the Class field holds), and its value table has:{}"
        "\r\nChoose the Value field to name the classes by their values.  Cannot continue.",
        classField, layerName, kTextLength, lines);
}

}  // namespace kv
