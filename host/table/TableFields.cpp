// Field definitions and changes of a table: the checks of a new field, and
// adding and deleting fields (written by this code in one pass where it can,
// else through the driver).
#include "host/table/Table.h"

#include <fmt/format.h>
#include <fcntl.h>
#include <unistd.h>

#include "host/Failure.h"
#include "host/FileReplace.h"
#include "host/gdal/GdalSupport.h"
#include "host/table/TableImpl.h"

namespace korvane::host {

namespace {

// Names the source of the failures raised by checkNewField and checkFieldCount.
constexpr const char* kSource = "Table";

}  // namespace

namespace data {

// Works on a copy of `in`, so the definition it returns carries the filled-in defaults, while
// refusals quote the name as it was given. With checkName false, the name must still be 1 to 10
// bytes long and unused.
FieldDef checkNewField(const Fields& existing, const FieldDef& in, bool checkName) {
    FieldDef f = in;
    auto refuse = [&](const std::string& why) {
        fail(err::HostInvalidArg, kSource, "Cannot add the field \"" + in.name + "\": " + why + ".");
    };
    if (checkName && !isValidDbfFieldName(f.name))
        refuse("a dBASE field name has 1 to 10 characters of printable ASCII and no blank");
    if (f.name.empty() || f.name.size() > 10) refuse("the name does not fit a dBASE field");
    if (existing.find(f.name) >= 0) refuse("there is already a field of that name");
    switch (f.type) {
        case FieldString:
            if (f.length == 0) f.length = 50;
            if (f.length < 1 || f.length > 254) refuse("a text field holds 1 to 254 characters");
            f.precision = f.scale = 0;
            break;
        case FieldSmallInteger:
        case FieldInteger:
            // A width of 0 means the default: 5 digits for a short integer and 9 for a long one.
            if (f.precision == 0) f.precision = f.type == FieldSmallInteger ? 5 : 9;
            if (f.precision < 1 || f.precision > 19) refuse("an integer field is 1 to 19 digits wide");
            f.length = f.scale = 0;
            break;
        case FieldSingle:
        case FieldDouble:
            if (f.precision == 0) {
                f.precision = f.type == FieldSingle ? 13 : 19;
                // A default scale of 11 applies only when both precision and scale were 0; a
                // double with precision 0 and scale 4 becomes 19 wide with 4 decimals.
                if (f.scale == 0) f.scale = 11;
            }
            if (f.precision < 1 || f.precision > 255) refuse("a numeric field is 1 to 255 characters wide");
            // A scale of 0 always fits. Any other scale must leave at least two characters of the
            // width: at width 10, 8 decimals pass and 9 are refused.
            if (f.scale < 0 || (f.scale > 0 && f.scale > f.precision - 2))
                refuse(fmt::format("{} decimal places do not fit a width of {}", f.scale, f.precision));
            f.length = 0;
            break;
        case FieldDate:
            // A date column is always 8 wide, whatever widths were given.
            f.length = 8;
            f.precision = f.scale = 0;
            break;
        default: refuse(fmt::format("type code {} cannot be stored in a dBASE file", f.type));
    }
    return f;
}

// Only real .dbf columns count, so the OID and shape fields are skipped. Adding nothing always
// passes; for example, 250 columns plus 6 new ones make 256, which is refused.
void checkFieldCount(const Fields& existing, size_t adding, const std::string& dbfPath) {
    size_t columns = 0;
    for (int32_t i = 0; i < existing.count(); ++i) {
        int32_t type = existing.field(i).type;
        if (type != FieldOID && type != FieldGeometry) ++columns;
    }
    // fileOfTemporary maps a working-copy path back to the real file, so inside an edit session
    // the message still names the table's own .dbf.
    if (adding == 0 || columns + adding <= static_cast<size_t>(kMaxDbfFields)) return;
    fail(err::HostInvalidArg, kSource,
         fmt::format("Cannot add {} to {}: it has {} fields, and a dBASE table holds at most {}.  Nothing was changed.",
                     adding == 1 ? std::string("a field") : fmt::format("{} fields", adding),
                     fileOfTemporary(dbfPath).string(), columns, kMaxDbfFields));
}

// Integer fields wider than 10 digits become 64-bit (precision 11 gives OFTInteger64, 9 gives
// OFTInteger). An unknown type stays a 0-wide string, but checkNewField refuses such types before
// this is called.
std::unique_ptr<OGRFieldDefn> toOgr(const FieldDef& f) {
    OGRFieldType t = OFTString;
    int width = 0, prec = 0;
    switch (f.type) {
        case FieldString: width = f.length; break;
        case FieldSmallInteger:
        case FieldInteger:
            t = f.precision > 10 ? OFTInteger64 : OFTInteger;
            width = f.precision;
            break;
        case FieldSingle:
        case FieldDouble:
            t = OFTReal;
            width = f.precision;
            prec = f.scale;
            break;
        case FieldDate:
            t = OFTDate;
            width = 8;
            break;
        default: break;
    }
    auto d = std::make_unique<OGRFieldDefn>(f.name.c_str(), t);
    d->SetWidth(width);
    d->SetPrecision(prec);
    return d;
}

}  // namespace data

// The order matters: gathered record writes go out first, then the driver syncs and lets go, and
// only then is the working .dbf read, so the layout matches the bytes on disk.
std::optional<data::DbfLayout> Table::Impl::releasedDbfLayout() {
    // The driver writes out what it holds and lets go of the file.
    flushRecords();
    {
        gdal::ErrorTrap trap;
        if (layer->SyncToDisk() != OGRERR_NONE) return std::nullopt;
    }
    releaseDataset();
    std::optional<data::DbfLayout> layout;
    {
        int fd = ::open((workingBase() + ".dbf").c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return std::nullopt;
        layout = data::DbfLayout::read(fd);
        ::close(fd);
    }
    // The file's columns must be exactly the attribute fields (those from offset on), in order and
    // by name; otherwise the change goes through the driver.
    if (!layout || layout->columns.size() != static_cast<size_t>(fields.count() - offset)) return std::nullopt;
    for (size_t i = 0; i < layout->columns.size(); ++i)
        if (!sameFieldName(layout->columns[i].name, fields.all()[i + static_cast<size_t>(offset)].name))
            return std::nullopt;
    return layout;
}

bool Table::Impl::changeFieldsDirect(const data::DbfFieldChange& change) {
    // On any false result, the dataset may already have been released; the next lyr() reopens it.
    if (!data::directDbfWrites()) return false;
    std::optional<data::DbfLayout> layout = releasedDbfLayout();
    if (!layout || !data::dbfChangeFits(*layout, change)) return false;
    data::restructureDbf(workingBase() + ".dbf", *layout, change);
    ++data::directDbfCounts().fieldChanges;
    return true;
}

void Table::addField(const FieldDef& field) { addFields({field}); }

// Each definition is checked against a probe, a copy of the fields grown by the definitions before
// it, so a name repeated within the list is refused. Nothing is written until every check passes.
void Table::addFields(const std::vector<FieldDef>& defs) {
    if (defs.empty()) return;
    // Every definition is checked, against the fields and against the ones
    // before it in the list, before the file changes.
    data::checkFieldCount(impl_->fields, defs.size(), dbfPath());
    Fields probe = impl_->fields;
    std::vector<FieldDef> checked;
    checked.reserve(defs.size());
    for (const FieldDef& d : defs) {
        FieldDef f = data::checkNewField(probe, d, true);
        probe.add(f);
        checked.push_back(std::move(f));
    }
    impl_->prepareWrite("Table.addField");
    if (!impl_->changeFieldsDirect({true, checked, -1, std::nullopt})) {
        // The driver adds one field at a time; when one fails, the ones it
        // added before it are taken out again.
        impl_->readyForDriverWrite("Table.addField");
        impl_->syncDriver();
        // The field count is recorded before adding, so a later failure can remove just the fields
        // this call added.
        int32_t before = impl_->layer->GetLayerDefn()->GetFieldCount();
        for (const FieldDef& f : checked) {
            auto d = data::toOgr(f);
            gdal::ErrorTrap trap;
            impl_->driverWrote = true;
            if (impl_->layer->CreateField(d.get(), FALSE) != OGRERR_NONE || trap.failed()) {
                std::string why = gdal::describe("Cannot add the field " + f.name + " to " + name(), trap);
                // Deletes from the highest index down so the indices still to delete stay valid.
                // Errors during this undo are trapped and not reported.
                for (int32_t i = impl_->layer->GetLayerDefn()->GetFieldCount() - 1; i >= before; --i) {
                    gdal::ErrorTrap undo;
                    impl_->layer->DeleteField(i);
                }
                failWrite(dbfPath(), err::HostGeneric, "Table.addField", why);
            }
        }
    }
    // The host's fields and type registry change only after the file change succeeded; a failure
    // leaves them as they were.
    for (FieldDef& f : checked) {
        data::rememberFieldType(dbfPath(), f.name, f.type);
        impl_->fields.add(std::move(f));
    }
}

void Table::deleteField(std::string_view fieldName) {
    int32_t i = findField(fieldName);
    if (i < 0) fail(err::HostInvalidArg, "Table.deleteField", "There is no field " + std::string(fieldName) + " in " + name() + ".");
    // Fields below offset (the object id and the shape) are not columns of the file.
    if (i < impl_->offset)
        fail(err::HostInvalidArg, "Table.deleteField", "The field " + std::string(fieldName) + " cannot be deleted.");
    impl_->prepareWrite("Table.deleteField");
    // Host index i is column i - offset in the file; with offset 1, host field 3 is column 2.
    if (!impl_->changeFieldsDirect({false, {}, i - impl_->offset, std::nullopt})) {
        impl_->readyForDriverWrite("Table.deleteField");
        impl_->syncDriver();
        gdal::ErrorTrap trap;
        impl_->driverWrote = true;
        if (impl_->layer->DeleteField(i - impl_->offset) != OGRERR_NONE || trap.failed())
            failWrite(dbfPath(), err::HostGeneric, "Table.deleteField",
                 gdal::describe("Cannot delete the field " + std::string(fieldName), trap));
    }
    // The name is read before remove(i) drops the field.
    data::forgetFieldType(dbfPath(), impl_->fields.field(i).name);
    impl_->fields.remove(i);
}

}  // namespace korvane::host
