/*
 * Keeps the query-set library as a flat list of text lines, in which each set is a header line
 * starting with a quote followed by its entry lines, and converts between library lines,
 * query-list entries and file bytes. save appends; load reads up to the next empty line, while
 * remove and exportLines cut from header to header, so their set bounds differ. The model run
 * compiles every entry, plans the changed rows in memory, and only WriteAttributeModel writes
 * them, by object id.
 */
#include "vector/Modules/modAttributeModel.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>

#include "host/Failure.h"
#include "host/table/Calculator.h"
#include "vector/Modules/modDerivedFields.h"

namespace kv {

namespace h = korvane::host;

namespace {

// Only spaces are trimmed, not tabs; a string of nothing but spaces gives an empty string.
std::string trim(const std::string& s) {
    size_t a = s.find_first_not_of(' ');
    if (a == std::string::npos) return {};
    size_t b = s.find_last_not_of(' ');
    return s.substr(a, b - a + 1);
}

bool isHeader(const std::string& line) { return !line.empty() && line[0] == '\''; }
// Drops the leading quote and trims, so "'  Roads " gives "Roads".
std::string headerName(const std::string& line) { return trim(line.substr(1)); }

}  // namespace

std::string QueryListEntry(const std::string& value, const std::string& query) { return value + "   " + query; }

// Splits at the first space after trimming: "5   Type = 1" gives value "5" and query "Type = 1".
// An entry with no space is all value with an empty query.
ModelEntry SplitQueryListEntry(const std::string& entry) {
    std::string e = trim(entry);
    size_t blank = e.find(' ');
    if (blank == std::string::npos) return {e, {}};
    return {e.substr(0, blank), trim(e.substr(blank))};
}

ModelEntry SplitLibraryLine(const std::string& line) {
    // The first character is dropped unchecked as the $ or ; marker; an empty line leaves an empty
    // body and fails below.
    std::string body = line.empty() ? std::string() : line.substr(1);
    size_t bar = body.find('|');
    if (bar == std::string::npos)
        h::fail(h::err::InvalidCall, "Korvane", "The query-set line \"" + line + "\" has no \"|\" between value and query.");
    // Only the first bar splits, so the query itself may contain bars.
    return {body.substr(0, bar), body.substr(bar + 1)};
}

std::vector<std::string> QuerySetLibrary::headers() const {
    std::vector<std::string> out;
    for (const std::string& l : lines_)
        if (isHeader(l)) out.push_back(headerName(l));
    return out;
}

void QuerySetLibrary::save(const std::string& name, const std::vector<std::string>& entries) {
    std::vector<std::string> add;
    // The empty library already ends in an empty line, so no second separator is added there.
    // Saving an existing name appends a duplicate, and load then finds the first one.
    if (lines_.empty() || !lines_.back().empty()) add.emplace_back();
    add.push_back("'" + trim(name));
    for (size_t i = 0; i < entries.size(); ++i) {
        ModelEntry e = SplitQueryListEntry(entries[i]);
        // Each entry is split again so that the three-blank list form is stored as value|query,
        // with "$" before the first entry and ";" before the rest; saving with no entries writes
        // only the header.
        add.push_back((i == 0 ? "$" : ";") + e.value + "|" + e.query);
    }
    lines_.insert(lines_.end(), add.begin(), add.end());
}

bool QuerySetLibrary::load(const std::string& name, const std::function<void(const std::string&)>& entry) const {
    std::string want = trim(name);
    for (size_t i = 0; i < lines_.size(); ++i) {
        if (!isHeader(lines_[i]) || headerName(lines_[i]) != want) continue;
        // The set runs to the first empty line: a header that follows
        // without one is read as an entry line (and fails without "|").
        for (size_t j = i + 1; j < lines_.size() && !lines_[j].empty(); ++j) {
            ModelEntry e = SplitLibraryLine(lines_[j]);
            entry(QueryListEntry(e.value, e.query));
        }
        // Returns true even for a set with no entry lines.
        return true;
    }
    return false;
}

std::optional<std::vector<std::string>> QuerySetLibrary::load(const std::string& name) const {
    std::vector<std::string> entries;
    // Entries collected before a failing line are lost, because the failure leaves this call
    // before the return.
    if (!load(name, [&](const std::string& e) { entries.push_back(e); })) return std::nullopt;
    return entries;
}

void QuerySetLibrary::remove(const std::string& name) {
    std::string want = trim(name);
    std::vector<std::string> kept;
    bool skipping = false;
    for (const std::string& l : lines_) {
        // The flag changes only at headers, so a removed set takes every line up to the next
        // header, its separator included, and lines before the first header are always kept.
        if (isHeader(l)) skipping = headerName(l) == want;
        if (!skipping) kept.push_back(l);
    }
    // Keeps the rule that lines_ is never empty.
    if (kept.empty()) kept.emplace_back();
    lines_ = std::move(kept);
}

std::vector<std::string> QuerySetLibrary::exportLines(const std::vector<std::string>& names) const {
    std::vector<std::string> wanted;
    for (const std::string& n : names) wanted.push_back(trim(n));
    std::vector<std::string> out;
    bool writing = false;
    for (const std::string& l : lines_) {
        // Lines before the first header are never exported, and each exported set carries its
        // trailing empty line.
        if (isHeader(l)) writing = std::find(wanted.begin(), wanted.end(), headerName(l)) != wanted.end();
        if (writing) out.push_back(l);
    }
    return out;
}

void QuerySetLibrary::replace(std::vector<std::string> lines) {
    if (lines.empty()) lines.emplace_back();
    lines_ = std::move(lines);
}

std::vector<std::string> ReadQuerySetFile(const std::string& path) {
    // Binary mode lets CR bytes reach the loop below unchanged.
    std::ifstream in(path, std::ios::binary);
    if (!in) h::fail(h::err::FileNotFound, "Korvane", "The query-set file " + path + " cannot be opened.");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) h::fail(h::err::PermissionDenied, "Korvane", "The query-set file " + path + " cannot be read.");
    std::vector<std::string> lines;
    std::string line;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '\r' || c == '\n') {
            // CR LF counts as one line end, and a lone CR or LF each end a line: "a\r\n\r\nb"
            // gives "a", "", "b".
            if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
            lines.push_back(std::move(line));
            line.clear();
        } else {
            line += c;
        }
    }
    // Text after the last line end is kept; a file that ends with a line end gets no trailing
    // empty line, and an empty file gives no lines.
    if (!line.empty()) lines.push_back(std::move(line));
    return lines;
}

std::string QuerySetFileText(const std::vector<std::string>& lines) {
    std::string out;
    for (const std::string& l : lines) out += l + "\r\n";
    return out;
}

// ---- the model run ---------------------------------------------------------------

namespace {

// Every bracket is removed, including any inside quoted text of the query.
std::string withoutBrackets(std::string s) {
    s.erase(std::remove_if(s.begin(), s.end(), [](char c) { return c == '[' || c == ']'; }), s.end());
    return s;
}

}  // namespace

ModelPlan PlanAttributeModel(h::FeatureClass& fc, const h::SelectionSet* selection,
                             const std::vector<std::string>& entries, const std::string& target) {
    const h::Fields& fields = fc.fields();
    ModelPlan plan;
    plan.target = fields.find(target);
    if (plan.target < 0)
        h::fail(h::err::HostInvalidArg, "Korvane", "The field \"" + target + "\" is not a field of " + fc.name() + ".");
    const h::FieldDef& tf = fields.field(plan.target);
    // Object-id and geometry targets are rejected before anything is compiled.
    if (tf.type == h::FieldOID || tf.type == h::FieldGeometry)
        h::fail(h::err::HostInvalidArg, "Korvane", "The field \"" + target + "\" cannot be written.");
    bool text = tf.type == h::FieldString;

    struct Compiled {
        h::WhereClause where;
        h::Expression value;
    };
    std::vector<Compiled> model;
    for (const std::string& entry : entries) {
        ModelEntry e = SplitQueryListEntry(entry);
        Compiled c;
        c.where = h::WhereClause::compile(withoutBrackets(e.query), fields);
        // For a text target the value is wrapped in double quotes so that it compiles as a
        // literal; Forest becomes "Forest".
        c.value = h::Expression::compile(text ? "\"" + e.value + "\"" : e.value, fields);
        model.push_back(std::move(c));
    }

    // The selection is searched only when it holds rows; otherwise every feature is searched.
    h::Cursor rows = selection && !selection->empty() ? selection->search(nullptr, true) : fc.search(nullptr, true);
    std::vector<h::Value> local;
    while (h::RowPtr r = rows.next()) {
        // values points at the row's own values until an entry matches, and from then on at the
        // copy in local, so later where clauses see the new target value. With target T, the
        // entries "1 A=0" and then "2 T=1" turn a row with A=0 into T=2.
        const std::vector<h::Value>* values = &r->values();
        bool changed = false;
        for (const Compiled& c : model) {
            if (!c.where.matches(*values)) continue;
            h::Value v;
            try {
                v = h::valueForField(tf, c.value.evaluate(*values));
            } catch (const h::Failure& f) {
                // Rethrows with the same number and source, prefixing the feature's id and the
                // class name.
                h::fail(f.number(), f.source(),
                        "Feature " + std::to_string(r->oid()) + " of " + fc.name() + ": " + f.description());
            }
            if (!changed) {
                local = *values;
                values = &local;
                changed = true;
            }
            local[static_cast<size_t>(plan.target)] = std::move(v);
        }
        // Rows that no entry matched are left out of the plan; a match that writes the value
        // already stored still counts as a change.
        if (changed) {
            plan.ids.push_back(r->oid());
            plan.values.push_back(std::move(local[static_cast<size_t>(plan.target)]));
        }
    }
    return plan;
}

void WriteAttributeModel(h::FeatureClass& fc, const ModelPlan& plan) {
    // ids and values are parallel, so index i pairs each id with its value.
    WriteRowsById(fc, plan.ids, [&](h::Row& r, size_t i) { r.setValue(plan.target, plan.values[i]); });
}

}  // namespace kv
