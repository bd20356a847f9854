/*
 * Creates, opens, lists, copies, renames, deletes and replaces shapefile and dBASE datasets within
 * one folder, using the GDAL shapefile driver to write new files and plain file operations for the
 * rest. Every entry point strips a .shp or .dbf extension and checks the name, so a dataset is
 * always addressed as folder/name plus an extension. After files are made, moved or removed, the
 * cached field types are dropped or moved to the new .dbf path. Open tables of a dataset are
 * closed before its files are moved or deleted. A dataset that turns out incomplete or cannot be
 * reopened after writing is removed again rather than left behind.
 */
#include "host/table/Workspace.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>
#include <unistd.h>

#include "host/Failure.h"
#include "host/FileReplace.h"
#include "host/gdal/GdalSupport.h"
#include "host/table/DatasetFiles.h"
#include "host/table/TableImpl.h"

namespace korvane::host {

namespace stdfs = std::filesystem;

namespace {

constexpr const char* kSource = "Workspace";

using data::lower;

// The dataset name without a .shp or .dbf extension.
std::string stripExtension(const std::string& name) {
    std::string l = lower(name);
    // Case is ignored and the name must be longer than the extension: "Roads.SHP" gives "Roads",
    // while ".shp" alone stays as it is.
    if (l.size() > 4 && (l.ends_with(".shp") || l.ends_with(".dbf"))) return name.substr(0, name.size() - 4);
    return name;
}

// Rejects the empty name, "." and "..", and any name with a slash or backslash, so a dataset path
// never leaves the workspace folder.
void checkDatasetName(const std::string& name) {
    if (name.empty() || name.find('/') != std::string::npos || name.find('\\') != std::string::npos || name == "." ||
        name == "..")
        fail(err::HostInvalidArg, kSource, "Not a valid dataset name: \"" + name + "\".");
}

}  // namespace

ShapefileWorkspace ShapefileWorkspace::open(const std::string& folder) {
    // GDAL is set up before anything else, since create() and the tables opened later use its
    // drivers.
    gdal::init();
    std::error_code ec;
    if (folder.empty() || !stdfs::is_directory(folder, ec))
        fail(err::HostFileNotFound, kSource, "The folder does not exist: " + folder);
    // The stored folder path is canonical, so datasetPath() and the paths compared by the data
    // helpers are built from the same form.
    return ShapefileWorkspace(data::canonical(folder));
}

std::string ShapefileWorkspace::datasetPath(const std::string& name, const char* ext) const {
    // The name is stripped again here, so "roads.shp" and "roads" give the same files.
    return (stdfs::path(path_) / (stripExtension(name) + ext)).string();
}

bool ShapefileWorkspace::exists(const std::string& name) const {
    // With the error_code overloads, a file that cannot be inspected counts as absent rather than
    // throwing.
    std::error_code ec;
    std::string base = stripExtension(name);
    // A lone .shx is enough to count, so create() never writes over the leftover index of an
    // earlier dataset.
    return stdfs::exists(datasetPath(base, ".shp"), ec) || stdfs::exists(datasetPath(base, ".dbf"), ec) ||
           stdfs::exists(datasetPath(base, ".shx"), ec);
}

std::vector<std::string> ShapefileWorkspace::datasetNames() const {
    // The set merges "roads.shp" and "roads.dbf" into one "roads" and returns the names sorted;
    // the stem keeps its case.
    std::set<std::string> names;
    std::error_code ec;
    // If the folder cannot be opened, the iterator is empty and no names are returned.
    for (const auto& e : stdfs::directory_iterator(path_, ec)) {
        std::string ext = lower(e.path().extension().string());
        if (ext == ".shp" || ext == ".dbf") names.insert(e.path().stem().string());
    }
    return {names.begin(), names.end()};
}

FeatureClassPtr ShapefileWorkspace::openFeatureClass(const std::string& name) const {
    // The name is checked unstripped; datasetPath() removes a .shp or .dbf extension, so
    // "roads.shp" opens roads.shp.
    checkDatasetName(name);
    return FeatureClass::open(datasetPath(name, ".shp"));
}

TablePtr ShapefileWorkspace::openTable(const std::string& name) const {
    checkDatasetName(name);
    return Table::open(datasetPath(name, ".dbf"));
}

TablePtr ShapefileWorkspace::create(const std::string& rawName, const std::vector<FieldDef>& defs, ShapeType type,
                                    const SpatialReference* sr, const std::string& prjFrom, bool checkNames) const {
    std::string name = stripExtension(rawName);
    checkDatasetName(name);
    // ShapeType::Null means a dBASE table with no geometry.
    bool table = type == ShapeType::Null;
    if (exists(name)) fail(err::HostGeneric, kSource, "A dataset named " + name + " already exists in " + path_ + ".");
    // The driver makes each file where it is told, through a link too, and
    // says little of a name too long.
    for (const char* ext : {".shp", ".shx", ".dbf", ".cpg", ".prj"}) checkNewFileAt(datasetPath(name, ext));
    // A folder that is not writable fails here, before the driver leaves any partial files.
    if (::access(path_.c_str(), W_OK) != 0) failWrite(datasetPath(name, table ? ".dbf" : ".shp"), err::HostAccessDenied, kSource, "Cannot write in the folder " + path_ + ".");

    // Every field is checked before any file is written.
    Fields checked;
    // The implicit OID or FID field and the Shape field come first, so user fields are checked
    // against their names too.
    checked.add({table ? "OID" : "FID", FieldOID, 4, 0, 0});
    if (!table) checked.add({"Shape", FieldGeometry, 0, 0, 0});
    // Only user fields count toward the limit; OID and geometry entries in defs are ignored, as
    // they are in the loop below.
    data::checkFieldCount(checked,
                          static_cast<size_t>(std::count_if(defs.begin(), defs.end(), [](const FieldDef& d) {
                              return d.type != FieldOID && d.type != FieldGeometry;
                          })),
                          datasetPath(name, ".dbf"));
    for (const FieldDef& d : defs) {
        if (d.type == FieldOID || d.type == FieldGeometry) continue;
        // Each field is checked against the ones accepted before it, so a duplicate within defs
        // fails as well.
        checked.add(data::checkNewField(checked, d, checkNames));
    }
    OGRSpatialReference srs;
    // Keeps x as easting or longitude and y as northing or latitude when the coordinate system is
    // written.
    srs.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
    if (sr && srs.importFromWkt(sr->wkt.c_str()) != OGRERR_NONE)
        fail(err::HostInvalidArg, kSource, "The coordinate system cannot be written.");

    OGRwkbGeometryType geomType = wkbNone;
    // Null and any unlisted type map to wkbNone, which gives a .dbf only.
    switch (type) {
        case ShapeType::Point: geomType = wkbPoint; break;
        case ShapeType::Multipoint: geomType = wkbMultiPoint; break;
        case ShapeType::Polyline: geomType = wkbLineString; break;
        case ShapeType::Polygon: geomType = wkbPolygon; break;
        default: break;
    }
    std::string file = datasetPath(name, table ? ".dbf" : ".shp");
    // Removes every file the data helpers list for the name, ignoring errors. It is used only
    // after create() has begun writing.
    auto cleanup = [&] {
        std::error_code ec;
        for (const std::string& f : data::datasetFiles(path_, name)) stdfs::remove(f, ec);
    };
    {
        // Collects the GDAL errors raised while the driver works, for the checks and messages
        // below.
        gdal::ErrorTrap trap;
        GDALDriver* driver = GetGDALDriverManager()->GetDriverByName("ESRI Shapefile");
        if (!driver) fail(err::HostGeneric, kSource, "The shapefile driver is missing.");
        GDALDataset* ds = driver->Create(file.c_str(), 0, 0, 0, GDT_Unknown, nullptr);
        if (!ds) failWrite(file, err::HostGeneric, kSource, gdal::describe("Cannot create " + file, trap));
        const char* options[] = {"ENCODING=UTF-8", nullptr};
        // The ENCODING option has the driver record the attributes as UTF-8.
        OGRLayer* layer = ds->CreateLayer(name.c_str(), sr ? &srs : nullptr, geomType, const_cast<char**>(options));
        bool ok = layer != nullptr;
        std::string failedField;
        // Starts after the implicit fields: index 1 for a table (after OID at 0), index 2 for a
        // feature class (after FID and Shape).
        for (int32_t i = checked.find(table ? "OID" : "Shape") + 1; ok && i < checked.count(); ++i) {
            auto fd = data::toOgr(checked.field(i));
            if (layer->CreateField(fd.get(), FALSE) != OGRERR_NONE) {
                ok = false;
                failedField = checked.field(i).name;
            }
        }
        if (ok) ok = layer->SyncToDisk() == OGRERR_NONE;
        // The dataset is closed before cleanup, so the files are complete on disk and no handles
        // are open when they are removed.
        GDALClose(ds);
        // A GDAL error caught by the trap fails the create even when every call returned success.
        if (!ok || trap.failed()) {
            cleanup();
            failWrite(file, err::HostGeneric, kSource,
                 gdal::describe("Cannot create " + file + (failedField.empty() ? "" : " (field " + failedField + ")"), trap));
        }
    }
    // A dataset without the coordinate system it was given would be read as
    // having none. The driver writes the .prj without telling of a failed
    // write (a full disk leaves it empty), so it is checked here.
    if (sr || !prjFrom.empty()) {
        std::error_code ec;
        const std::string prj = datasetPath(name, ".prj");
        // overwrite_existing replaces anything already at the target with the source .prj, copied
        // byte for byte.
        if (!prjFrom.empty()) stdfs::copy_file(prjFrom, prj, stdfs::copy_options::overwrite_existing, ec);
        std::error_code sizeEc;
        const auto size = stdfs::file_size(prj, sizeEc);
        // A copied .prj must match its source's size. For example, a 412-byte source whose copy is
        // 0 bytes is not whole. A .prj written from sr only needs to be non-empty.
        const bool whole = !ec && !sizeEc && size > 0 && (prjFrom.empty() || size == stdfs::file_size(prjFrom, sizeEc));
        if (!whole) {
            cleanup();
            failWrite(prj, err::HostGeneric, kSource,
                      "Cannot write " + prj + (ec ? " (" + ec.message() + ")." : ": it is incomplete."));
        }
    }
    std::string dbf = datasetPath(name, ".dbf");
    // Drops any cached types under this .dbf path before recording each user field's declared
    // type.
    data::forgetDataset(dbf);
    for (int32_t i = 0; i < checked.count(); ++i)
        if (checked.field(i).type != FieldOID && checked.field(i).type != FieldGeometry)
            data::rememberFieldType(dbf, checked.field(i).name, checked.field(i).type);
    // A full disk may cut the new files short without the driver saying so.
    if (auto damage = data::datasetDamage(datasetPath(name, ""))) {
        cleanup();
        failWrite(file, err::HostGeneric, kSource, "Cannot write " + file + ": it is incomplete (" + *damage + ").");
    }
    try {
        // Reopening doubles as a check that the written files are usable.
        return Table::open(file);
    } catch (const Failure& e) {
        // The files were just written: one that cannot be opened again was
        // not written whole.
        cleanup();
        // The failure is raised again with its own error number and text, after the files are
        // gone.
        failWrite(file, e.number(), kSource, e.description());
    }
}

FeatureClassPtr ShapefileWorkspace::createFeatureClass(const std::string& name, const std::vector<FieldDef>& fields,
                                                       ShapeType type, const SpatialReference* sr) const {
    if (type == ShapeType::Null) fail(err::HostInvalidArg, kSource, "A feature class needs a shape type.");
    // create() returns a TablePtr; for a non-Null shape type, the table it opens is the .shp.
    return std::dynamic_pointer_cast<FeatureClass>(create(name, fields, type, sr, {}, true));
}

TablePtr ShapefileWorkspace::createTable(const std::string& name, const std::vector<FieldDef>& fields) const {
    return create(name, fields, ShapeType::Null, nullptr, {}, true);
}

void ShapefileWorkspace::deleteDataset(const std::string& rawName) const {
    std::string name = stripExtension(rawName);
    checkDatasetName(name);
    std::vector<std::string> files = data::datasetFiles(path_, name);
    // Fails only when no file of the dataset exists at all.
    if (files.empty()) fail(err::HostFileNotFound, kSource, "There is no dataset " + name + " in " + path_ + ".");
    // Read-only files are checked before any removal, so a refusal leaves the dataset whole.
    if (data::anyReadOnly(datasetPath(name, "")))
        fail(err::HostAccessDenied, kSource, "Cannot delete " + name + ": the file is read-only.");
    // An open table of the dataset is closed before its files are removed.
    data::closeOpenTable(datasetPath(name, ""));
    for (const std::string& f : files) {
        std::error_code ec;
        // A file already gone (false without an error) is not treated as a failure. A real error
        // stops the loop, and files removed before it stay removed.
        if (!stdfs::remove(f, ec) && ec)
            fail(err::HostAccessDenied, kSource, "Cannot delete " + f + ": " + ec.message());
    }
    data::forgetDataset(datasetPath(name, ".dbf"));
}

TablePtr ShapefileWorkspace::copyDataset(Table& source, const std::string& rawName) const {
    std::string name = stripExtension(rawName);
    checkDatasetName(name);
    if (exists(name)) fail(err::HostGeneric, kSource, "A dataset named " + name + " already exists in " + path_ + ".");
    if (!source.canCopy()) fail(err::HostAccessDenied, kSource, "The dataset " + source.name() + " cannot be copied.");
    // Pending writes of the source reach its files before they are copied.
    source.flush();
    std::vector<std::string> copied;
    for (const std::string& f : source.files()) {
        std::string fn = stdfs::path(f).filename().string();
        // The part of the file name after the source name is kept, so "roads.shp.xml" copied as
        // "new" becomes "new.shp.xml".
        std::string target = (stdfs::path(path_) / (name + fn.substr(source.name().size()))).string();
        std::error_code ec;
        // Without options, copy_file fails when the target exists, so nothing already present is
        // overwritten.
        if (!stdfs::copy_file(f, target, ec)) {
            // The failed target is added too, so a partly written file is removed with the others.
            copied.push_back(target);   // a part may have been written
            for (const std::string& c : copied) {
                std::error_code ignore;
                // Copies keep the source's permissions; owner write is added so a read-only copy
                // can still be removed.
                stdfs::permissions(c, stdfs::perms::owner_write, stdfs::perm_options::add, ignore);
                stdfs::remove(c, ignore);
            }
            failWrite(target, err::HostGeneric, kSource, "Cannot copy " + f + " to " + target + ": " + ec.message());
        }
        copied.push_back(target);
    }
    std::string dbf = datasetPath(name, ".dbf");
    data::forgetDataset(dbf);
    // Field types remembered for the source's .dbf are carried over to the copy.
    data::copyDatasetTypes(source.dbfPath(), dbf);
    try {
        // The copy opens as a feature class when the source is one.
        return Table::open(datasetPath(name, source.isFeatureClass() ? ".shp" : ".dbf"));
    } catch (const Failure&) {
        // A copy that does not open (cut short) is not left behind.
        for (const std::string& c : copied) {
            std::error_code ignore;
            stdfs::permissions(c, stdfs::perms::owner_write, stdfs::perm_options::add, ignore);
            stdfs::remove(c, ignore);
        }
        data::forgetDataset(dbf);
        throw;
    }
}

FeatureClassPtr ShapefileWorkspace::exportFeatures(FeatureClass& source, const SelectionSet& selection,
                                                   const std::string& newName) const {
    // The selection must be built on this very source object, not merely on the same dataset.
    if (selection.target().get() != &source)
        fail(err::HostInvalidArg, kSource, "The selection set belongs to another table.");
    std::string prj;
    std::error_code ec;
    std::string srcPrj = (stdfs::path(source.workspacePath()) / (source.name() + ".prj")).string();
    // The source's .prj is copied as is instead of being rebuilt from a SpatialReference; sr is
    // passed as null.
    if (stdfs::is_regular_file(srcPrj, ec)) prj = srcPrj;
    auto out = std::dynamic_pointer_cast<FeatureClass>(
        create(newName, source.fields().all(), source.shapeType(), nullptr, prj, false));
    try {
        InsertCursor ins = out->insert(true);
        Cursor c = selection.search(nullptr, true);
        while (RowPtr r = c.next()) ins.insertRow(*r);
        ins.flush();
        // The output is closed before the damage check, so the check sees the finished files.
        out->close();
        if (auto damage = data::datasetDamage(datasetPath(newName, "")))
            failWrite(datasetPath(newName, ".shp"), err::HostGeneric, kSource, "Cannot write " + stripExtension(newName) + ": it is incomplete (" + *damage + ").");
        // The final output is a fresh open of the written .shp.
        out = std::dynamic_pointer_cast<FeatureClass>(Table::open(datasetPath(newName, ".shp")));
    } catch (const Failure&) {
        out->close();
        std::string name = stripExtension(newName);
        // Any Failure during the export removes every file of the new dataset before it is raised
        // again.
        for (const std::string& f : data::datasetFiles(path_, name)) stdfs::remove(f, ec);
        data::forgetDataset(datasetPath(name, ".dbf"));
        throw;
    }
    return out;
}

// ---- replacing and renaming datasets ----------------------------------------------

namespace {

// The files a dataset may have, in the order they are put in place: the
// .dbf last, so that a table is only ever seen with its new records once
// everything else is there.
std::vector<const char*> replacedFiles(bool featureClass) {
    // A table has no .prj, .shx or .shp to replace.
    if (featureClass) return {".prj", ".cpg", ".shx", ".shp", ".dbf"};
    return {".cpg", ".dbf"};
}

// Sidecars that describe one version of a dataset's files only.
constexpr const char* kStaleSidecars[] = {".cpg", ".sbn", ".sbx", ".qix", ".fbn", ".fbx",
                                          ".ain", ".aih", ".atx", ".ixs", ".mxs"};

}  // namespace

DatasetReplacement::DatasetReplacement(const ShapefileWorkspace& ws, const std::string& name, bool featureClass)
    : folder_(ws.path()), name_(stripExtension(name)), featureClass_(featureClass) {
    // The name is stripped and then checked, like a workspace name, before any target path is
    // built.
    checkDatasetName(name_);
    std::vector<stdfs::path> targets;
    for (const char* ext : replacedFiles(featureClass)) targets.push_back(stdfs::path(folder_) / (name_ + ext));
    // Targets follow replacedFiles() order, which decides the rename order at commit, with the
    // .dbf last.
    files_ = std::make_unique<FileReplacement>(std::move(targets), NamedBy::User);
    // Existing datasets are checked with the same damage test create() uses.
    files_->checkDatasets(&data::datasetDamage);
    // The stem of the first temporary file gives the dataset name to write under.
    temporaryName_ = files_->temporary(0).stem().string();
}

DatasetReplacement::~DatasetReplacement() {
    // Without a commit, an open table of the temporary dataset is closed so its files can be
    // removed. Errors are swallowed because this runs in a destructor.
    if (!committed_) {
        try {
            data::closeOpenTable((stdfs::path(folder_) / temporaryName_).string());
        } catch (...) {
        }
    }
    // The temporary path is forgotten whether or not a commit happened.
    data::forgetDataset(temporaryPath(".dbf"));
    files_.reset();   // removes every file left under the temporary name
}

std::string DatasetReplacement::temporaryPath(const char* ext) const {
    return (stdfs::path(folder_) / (temporaryName_ + ext)).string();
}

TablePtr DatasetReplacement::commit(bool reopen) {
    const std::string base = (stdfs::path(folder_) / name_).string();
    // The temporary table is closed first, so its buffered writes reach the files that are about
    // to be renamed.
    data::closeOpenTable((stdfs::path(folder_) / temporaryName_).string());
    std::error_code ec;
    const bool hadMain = stdfs::exists(temporaryPath(featureClass_ ? ".shp" : ".dbf"), ec);
    // A replacement whose main file (.shp or .dbf) was never written fails before the old dataset
    // is touched.
    if (!hadMain) failWrite(base + (featureClass_ ? ".shp" : ".dbf"), err::HostGeneric, kSource, "The new version of " + name_ + " was not written.");
    // An open table of the old files must let go of them, with what it still
    // had to write.
    data::closeOpenTable(base);
    // The files must agree before they replace anything: the commit checks.
    std::vector<stdfs::path> placed = files_->leaveOutUnwritten();
    // Marked committed only after commit() returns, so a failed commit still lets the destructor
    // clean up.
    files_->commit();
    committed_ = true;
    for (const char* ext : kStaleSidecars) {
        stdfs::path old = base + ext;
        // Of the stale sidecars, only a .cpg can be among the placed files. Old spatial and
        // attribute indexes such as .sbn or .qix are always removed, along with an old .cpg the
        // new version did not bring.
        if (std::find(placed.begin(), placed.end(), old) == placed.end()) stdfs::remove(old, ec);
    }
    // A feature class whose new version has no .prj loses the old one, so it is not read in the
    // old coordinate system.
    if (featureClass_ && std::find(placed.begin(), placed.end(), stdfs::path(base + ".prj")) == placed.end())
        stdfs::remove(base + ".prj", ec);
    data::forgetDataset(base + ".dbf");
    // Types remembered for the temporary .dbf are moved to the real name.
    data::copyDatasetTypes(temporaryPath(".dbf"), base + ".dbf");
    if (!reopen) return nullptr;
    return Table::open(base + (featureClass_ ? ".shp" : ".dbf"));
}

TablePtr ShapefileWorkspace::renameDataset(const std::string& rawFrom, const std::string& rawTo) const {
    std::string from = stripExtension(rawFrom), to = stripExtension(rawTo);
    checkDatasetName(from);
    checkDatasetName(to);
    // The target must not exist, since rename would silently replace an existing file.
    if (exists(to)) fail(err::HostGeneric, kSource, "A dataset named " + to + " already exists in " + path_ + ".");
    std::vector<std::string> files = data::datasetFiles(path_, from);
    if (files.empty()) fail(err::HostFileNotFound, kSource, "There is no dataset " + from + " in " + path_ + ".");
    // Checked before renaming, while the files are still under the old name.
    const bool featureClass = stdfs::exists(datasetPath(from, ".shp"));
    // An open table of the old name is closed, so it lets go of the files before they move.
    data::closeOpenTable(datasetPath(from, ""));
    // The .dbf last: a dataset is seen under its new name only once whole.
    std::stable_partition(files.begin(), files.end(), [](const std::string& f) { return lower(f).ends_with(".dbf") == false; });
    for (const std::string& f : files) {
        std::string fn = stdfs::path(f).filename().string();
        // Keeps everything after the old name, so "old.shp.xml" renamed to "new" becomes
        // "new.shp.xml".
        std::string target = (stdfs::path(path_) / (to + fn.substr(from.size()))).string();
        // A failure stops the loop: files renamed before it stay under the new name.
        if (::rename(f.c_str(), target.c_str()) != 0)
            failWrite(target, err::HostAccessDenied, kSource, "Cannot rename " + f + ": " + std::strerror(errno));
    }
    data::forgetDataset(datasetPath(to, ".dbf"));
    // The cache under the new path is cleared, the old entry's types are copied to it, and then
    // the old entry is dropped.
    data::copyDatasetTypes(datasetPath(from, ".dbf"), datasetPath(to, ".dbf"));
    data::forgetDataset(datasetPath(from, ".dbf"));
    return Table::open(datasetPath(to, featureClass ? ".shp" : ".dbf"));
}

}  // namespace korvane::host
