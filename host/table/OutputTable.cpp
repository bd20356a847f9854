/*
 * Checks, before a statistics run writes a dBASE file, that the file belongs to no shapefile or
 * raster and, when it is already open, that it has every leading field. The first reason found
 * comes back as a message, and an empty string means the file may be written.
 */
#include "host/table/OutputTable.h"

#include <filesystem>

#include "host/table/Table.h"
#include "host/table/DatasetFiles.h"
#include "host/table/TableImpl.h"
#include "host/TableEvents.h"

namespace korvane::host {

namespace stdfs = std::filesystem;

std::string foreignOutputTable(const std::string& dbfPath, const Table* table,
                               const std::vector<std::string>& leadingFields) {
    testing::noteTableEvent(testing::TableEvent::OutputCheck, dbfPath);
    const stdfs::path dbf(dbfPath);
    const std::string name = data::lower(dbf.filename().string());
    // The suffix is tested on the lowercased file name, so X.VAT.DBF is caught as well.
    if (name.ends_with(".vat.dbf"))
        return dbfPath + " is the value table of a raster, not a statistics table.  Choose another output table.";
    std::error_code ec;
    // Both letter cases of the extension are tried; an exists call that fails only sets ec, and
    // the file then counts as absent.
    for (const char* ext : {".shp", ".SHP"}) {
        stdfs::path shp = dbf;
        shp.replace_extension(ext);
        if (stdfs::exists(shp, ec))
            return dbfPath + " is the attribute table of the shapefile " + shp.string() +
                   ", not a statistics table.  Choose another output table.";
    }
    if (table)
        for (const std::string& field : leadingFields)
            if (table->findField(field) < 0)
                return dbfPath + " is not a statistics table: it has no field " + field +
                       ".  Choose another output table.";
    return {};
}

}  // namespace korvane::host
