/*
 * printTable writes a table as tab-separated text. It first collects the indices of every field
 * except the object-id and geometry fields. It then writes their names as a header line and writes
 * one line per row from the cursor, reading each value by its field index.
 */
#include "programs/korvane/ShowTable.h"

#include <cstdint>
#include <vector>

#include "host/Text.h"
#include "host/map/FeatureLayer.h"

namespace korvane::app {

namespace h = korvane::host;

void printTable(h::Table& table, std::ostream& out) {
    const h::Fields& fields = table.fields();
    std::vector<int32_t> shown;
    // Example: with fields OID, Name and Shape (geometry), shown is {1}, so every line holds the
    // Name column alone.
    for (int32_t i = 0; i < fields.count(); ++i)
        if (fields.field(i).type != h::FieldOID && fields.field(i).type != h::FieldGeometry) shown.push_back(i);
    std::string line;
    for (size_t k = 0; k < shown.size(); ++k) {
        if (k) line += '\t';
        line += h::escapeControls(fields.field(shown[k]).name);
    }
    out << line << '\n';
    h::Cursor c = table.search(nullptr, true);
    while (h::RowPtr r = c.next()) {
        line.clear();
        for (size_t k = 0; k < shown.size(); ++k) {
            if (k) line += '\t';
            // A tab or line end inside a value would break the columns.
            line += h::escapeControls(h::formatStored(fields.field(shown[k]), r->value(shown[k])));
        }
        out << line << '\n';
    }
}

}  // namespace korvane::app
