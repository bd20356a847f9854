/*
 * Decides whether a table's last attribute fields, each re-created from its own definition, would
 * yield header descriptors byte for byte equal to those the .dbf holds now, so that a rewrite
 * needs to change only their values.
 */
#include "host/table/FieldsInPlace.h"

#include "host/Failure.h"
#include "host/table/TableImpl.h"

namespace korvane::host {

bool fieldsRewrittenInPlace(Table& table, const std::vector<std::string>& names) {
    if (!data::directDbfWrites() || names.empty()) return false;
    auto& t = TableAccess::impl(table);
    const Fields& fields = t.fields;
    // The layout column compared below is at - t.offset, so every named field must lie at or after
    // t.offset.
    const int32_t first = fields.count() - static_cast<int32_t>(names.size());
    if (first < t.offset) return false;
    t.lyr("fieldsRewrittenInPlace");
    std::optional<data::DbfLayout> layout = t.releasedDbfLayout();
    if (!layout) return false;
    Fields probe;
    for (int32_t i = 0; i < first; ++i) probe.add(fields.field(i));
    for (size_t k = 0; k < names.size(); ++k) {
        const int32_t at = first + static_cast<int32_t>(k);
        const FieldDef& f = fields.field(at);
        if (!sameFieldName(f.name, names[k]) || !isNumericFieldType(f.type)) return false;
        FieldDef checked;
        try {
            // probe holds only the fields before this one, as a newly added field would see them;
            // a definition that check refuses rules out the rewrite in place.
            checked = data::checkNewField(probe, f, true);
        } catch (const Failure&) {
            return false;
        }
        if (data::newDbfColumn(checked).raw != layout->columns[static_cast<size_t>(at - t.offset)].raw) return false;
        probe.add(checked);
    }
    return true;
}

}  // namespace korvane::host
