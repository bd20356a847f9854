/*
 * Reads raster operator results back as plain integers and text lines for comparison, and writes a
 * value table sidecar beside a raster. grid4 only sets up a GridSpec for writeGrid.
 * writeValueTable closes the raster as its last step.
 */
#include "RasterOpsSupport.h"

#include <cmath>

#include "host/table/Workspace.h"

namespace h = korvane::host;

namespace korvane::test {

GridSpec grid4(std::vector<double> cells, double noData, double originX) {
    GridSpec g;
    g.columns = 4;
    g.rows = 4;
    g.originX = originX;
    g.originY = 40;
    g.noData = noData;
    g.cells = std::move(cells);
    return g;
}

std::vector<int32_t> cellsOf(const h::RasterDataset& r) {
    std::vector<int32_t> out;
    r.readBlocks([&](const h::RasterBlock& b) {
        // NaN cells become N; other cells are truncated to int32.
        for (double v : b.cells) out.push_back(std::isnan(v) ? N : static_cast<int32_t>(v));
    });
    return out;
}

std::vector<std::string> tableRows(h::RasterDataset& r) {
    std::vector<std::string> out;
    h::TablePtr t = r.attributeTable();
    if (!t) return out;
    h::Cursor c = t->search(nullptr, false);
    while (h::RowPtr row = c.next()) {
        std::string line;
        for (int32_t i = 0; i < t->fields().count(); ++i) {
            if (t->fields().field(i).type == h::FieldOID) continue;
            const h::Value& v = row->value(i);
            std::string text = h::toText(v);
            // Floating values are printed with %g rather than toText, so 3.0 reads "3" and 2.5
            // reads "2.5".
            if (std::holds_alternative<double>(v) || std::holds_alternative<float>(v)) {
                double d = h::toDouble(v);
                char buf[64];
                std::snprintf(buf, sizeof buf, "%g", d);
                text = buf;
            }
            line += (line.empty() ? "" : " ") + text;
        }
        out.push_back(line);
    }
    return out;
}

void writeValueTable(h::RasterDataset& r, const std::vector<h::FieldDef>& fields,
                     const std::vector<std::vector<h::Value>>& rows) {
    std::string dbf = r.tableSidecarPath();
    // The sidecar path is split into folder and table name: "/t/a/grid.vat.dbf" gives folder
    // "/t/a" and name "grid.vat". This relies on a '/' in the path and a four-character extension.
    std::string folder = dbf.substr(0, dbf.rfind('/'));
    std::string name = dbf.substr(folder.size() + 1);
    name = name.substr(0, name.size() - 4);
    auto t = h::ShapefileWorkspace::open(folder).createTable(name, fields);
    for (const auto& values : rows) {
        auto row = t->createRow();
        // Values match fields by position; a short row leaves the later fields unset.
        for (size_t i = 0; i < values.size(); ++i) row->setValue(fields[i].name, values[i]);
        row->store();
    }
    t->flush();
    t->close();
    // The raster is closed too, so the caller must reopen it before reading it again.
    r.close();
}

}  // namespace korvane::test
