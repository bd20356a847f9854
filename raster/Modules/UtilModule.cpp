/*
 * Gives access from a raster dataset or layer to its attribute table and tests whether a layer is
 * a raster whose table has an integer value field. Each routine runs its body inside a
 * KV_PROCEDURE scope and sets its result only as the body's last step, so any early exit leaves an
 * empty pointer or false.
 */
#include "raster/Modules/UtilModule.h"

#include "host/Failure.h"
#include "host/map/RasterLayer.h"
#include "shared/ErrorHandling.h"

KV_MODULE("Modules/UtilModule");

namespace kv {

namespace h = korvane::host;

// Returns the same pointer it was given, but only after checking that it is set and has at least
// one band; a failed check never reaches the assignment.
h::RasterDatasetPtr GetRasterDSfromGeoDS(const h::RasterDatasetPtr& raster) {
    h::RasterDatasetPtr result;
    KV_PROCEDURE("GetRasterDSfromGeoDS", TopLevel).run([&] {
        KV_LINE;
        if (!raster) h::failObjectNotSet();
        KV_LINE;
        if (raster->bandCount() < 1) h::fail(h::err::HostInvalidArg, "Raster", "The raster has no band.");
        result = raster;
    });
    return result;
}

h::TablePtr GetRasterTable(const h::RasterDatasetPtr& raster) {
    h::TablePtr result;
    KV_PROCEDURE("GetRasterTable", TopLevel).run([&] {
        KV_LINE;
        if (!raster) h::failObjectNotSet();
        KV_LINE;
        result = raster->attributeTable();
    });
    return result;
}

bool IsUsableIntegerGrid(const h::LayerPtr& layer) {
    bool result = false;
    KV_PROCEDURE("IsUsableIntegerGrid", TopLevel).run([&] {
        KV_LINE;
        // A null layer or one that is not a RasterLayer casts to null and gives false.
        auto rl = std::dynamic_pointer_cast<h::RasterLayer>(layer);
        if (!rl) return;
        KV_LINE;
        h::TablePtr table = GetRasterTable(rl->raster());
        if (!table) return;
        KV_LINE;
        // Exact spellings, in this order; a table with none of them is not usable.
        const h::Fields& fields = table->fields();
        int32_t index = -1;
        // The spellings are tried in turn across all fields, so a table holding both "Value" and
        // "VALUE" resolves to "Value".
        for (const char* name : {"value", "Value", "VALUE"}) {
            for (int32_t i = 0; i < fields.count() && index < 0; ++i)
                if (fields.field(i).name == name) index = i;
            if (index >= 0) break;
        }
        if (index < 0) return;
        KV_LINE;
        int32_t type = fields.field(index).type;
        // Only the two integer field types count; a double-typed value field gives false.
        result = type == h::FieldInteger || type == h::FieldSmallInteger;
    });
    return result;
}

}  // namespace kv
