/*
 * Keeps a table's selected object ids sorted ascending and free of duplicates. Every member relies
 * on this: lookups use binary search, and select combines sets with std::set_union and
 * set_difference, which need sorted ranges. select and the cursor methods compile the where clause
 * against the target's fields before opening a cursor. search and update pass ids_ so the cursor
 * visits only selected rows.
 */
#include "host/table/SelectionSet.h"

#include <algorithm>
#include <iterator>

#include "host/Failure.h"
#include "host/table/TableImpl.h"

namespace korvane::host {

bool SelectionSet::contains(int64_t oid) const { return std::binary_search(ids_.begin(), ids_.end(), oid); }

void SelectionSet::add(int64_t oid) {
    auto it = std::lower_bound(ids_.begin(), ids_.end(), oid);
    // A duplicate is ignored, keeping ids_ unique. Inserting costs linear time.
    if (it == ids_.end() || *it != oid) ids_.insert(it, oid);
}

void SelectionSet::add(const std::vector<int64_t>& oids) {
    // The input is sorted and deduplicated because set_union needs sorted ranges and would keep
    // repeats. For example, ids_ {2,5} and oids {5,3,3} become {3,5}, then {2,3,5}.
    std::vector<int64_t> sorted = oids;
    std::sort(sorted.begin(), sorted.end());
    sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
    std::vector<int64_t> merged;
    merged.reserve(ids_.size() + sorted.size());
    std::set_union(ids_.begin(), ids_.end(), sorted.begin(), sorted.end(), std::back_inserter(merged));
    ids_ = std::move(merged);
}

void SelectionSet::remove(int64_t oid) {
    auto it = std::lower_bound(ids_.begin(), ids_.end(), oid);
    if (it != ids_.end() && *it == oid) ids_.erase(it);
}

void SelectionSet::needTarget(const char* source) const {
    if (!target_) fail(err::ObjectNotSet, source, "The selection set has no table.");
}

void SelectionSet::select(const QueryFilter* filter, SelectionMethod method) {
    needTarget("SelectionSet.select");
    // The clause is compiled before anything else, so a bad clause throws while ids_ is still
    // unchanged. A null filter matches every row.
    WhereClause where = filter ? WhereClause::compile(filter->whereClause, target_->fields()) : WhereClause();
    bool onSet = method == SelectionMethod::Subtract || method == SelectionMethod::Intersect;
    // Only Subtract and Intersect limit the scan to rows already in ids_; New and Add scan the
    // whole target.
    Cursor c = CursorAccess::open(target_, std::move(where), true, false, onSet ? &ids_ : nullptr, true);
    std::vector<int64_t> found;
    while (RowPtr r = c.next()) found.push_back(r->oid());  // ascending
    std::vector<int64_t> result;
    switch (method) {
        case SelectionMethod::New: result = std::move(found); break;
        case SelectionMethod::Add:
            std::set_union(ids_.begin(), ids_.end(), found.begin(), found.end(), std::back_inserter(result));
            break;
        case SelectionMethod::Subtract:
            // Because found lies within ids_, the difference drops the matches: {1,4,7} minus {4}
            // gives {1,7}.
            std::set_difference(ids_.begin(), ids_.end(), found.begin(), found.end(), std::back_inserter(result));
            break;
        // found holds only selected rows that match, so it is already the intersection.
        case SelectionMethod::Intersect: result = std::move(found); break;
    }
    ids_ = std::move(result);
}

Cursor SelectionSet::search(const QueryFilter* filter, bool recycling) const {
    needTarget("SelectionSet.search");
    WhereClause where = filter ? WhereClause::compile(filter->whereClause, target_->fields()) : WhereClause();
    return CursorAccess::open(target_, std::move(where), recycling, false, &ids_, false);
}

Cursor SelectionSet::update(const QueryFilter* filter, bool recycling) const {
    needTarget("SelectionSet.update");
    WhereClause where = filter ? WhereClause::compile(filter->whereClause, target_->fields()) : WhereClause();
    // The write check comes after compiling, so a bad clause is reported before a read-only target
    // is.
    TableAccess::impl(*target_).prepareWrite("SelectionSet.update");
    return CursorAccess::open(target_, std::move(where), recycling, true, &ids_, false);
}

}  // namespace korvane::host
