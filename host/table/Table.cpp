// A table's dataset: opening and closing it (the driver's handle, released
// and reopened around direct writes), its fields as read from the file, the
// registry of field types and open tables, its files, and FeatureClass.
// Field changes are in TableFields.cpp, rows in TableRows.cpp, the one-pass
// rewrite in TableRewrite.cpp.
#include "host/table/Table.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <exception>
#include <map>
#include <mutex>

#include "host/Failure.h"
#include "host/FileReplace.h"
#include "host/OutputLock.h"
#include "host/TableEvents.h"
#include "host/gdal/GdalSupport.h"
#include "host/table/DatasetFiles.h"
#include "host/table/TableImpl.h"

namespace korvane::host {

namespace stdfs = std::filesystem;

namespace {

constexpr const char* kSource = "Table";

using data::lower;

// Upper-cases ASCII letters byte by byte, so field names in registry keys match regardless of
// case.
std::string upper(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// Field types this process gave, keyed by typeKey; the ordered map keeps one dataset's entries
// together under a common prefix.
std::map<std::string, int32_t>& typeRegistry() {
    static std::map<std::string, int32_t> r;
    return r;
}
// The newline ends the canonical path, so one path's prefix never matches a longer path that
// begins with it.
std::string typeKey(const std::string& dbf, const std::string& field) { return data::canonical(dbf) + '\n' + upper(field); }

// Groups field types by how the .dbf stores them: numbers as N, dates as D, everything else as C.
char storageKind(int32_t type) {
    return isNumericFieldType(type) ? 'N' : type == FieldDate ? 'D' : 'C';
}

// Process-wide switch for direct .dbf writes; it stays on unless setDirectDbfWrites turns it off.
bool& directWrites() {
    static bool on = true;
    return on;
}

// Open tables keyed by base path; weak pointers mean the cache never keeps a table alive.
std::map<std::string, std::weak_ptr<Table>>& tableCache() {
    static std::map<std::string, std::weak_ptr<Table>> c;
    return c;
}

}  // namespace

// ---- shared internals -------------------------------------------------------

bool isValidDbfFieldName(std::string_view n) {
    // Accepts 1 to 10 printable ASCII characters, with the space excluded.
    if (n.empty() || n.size() > 10) return false;
    return std::all_of(n.begin(), n.end(), [](char c) {
        unsigned char u = static_cast<unsigned char>(c);
        return u > 0x20 && u < 0x7f;
    });
}

// Makes the name legal, then numbers it until it is free. "Pop Density" becomes "Pop_Densit" after
// the space is replaced and the name is cut to 10. If that is taken it becomes "Pop_Dens_1", then
// "_2" and so on, the suffix cutting into the name so the total stays at 10.
std::string dbfFieldNameFor(std::string_view wanted, const std::vector<std::string>& taken) {
    auto isTaken = [&](std::string_view name) {
        return std::any_of(taken.begin(), taken.end(), [&](const std::string& t) { return sameFieldName(t, name); });
    };
    std::string name(wanted);
    for (char& c : name) {
        unsigned char u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u >= 0x7f) c = '_';
    }
    // An empty name becomes F.
    if (name.empty()) name = "F";
    if (name.size() > 10) name.resize(10);
    if (!isTaken(name)) return name;
    for (int64_t k = 1;; ++k) {
        std::string suffix = "_" + std::to_string(k);
        std::string candidate = name.substr(0, 10 - suffix.size()) + suffix;
        if (!isTaken(candidate)) return candidate;
    }
}

namespace data {

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

void setDirectDbfWrites(bool on) { directWrites() = on; }
bool directDbfWrites() { return directWrites(); }
DirectDbfCounts& directDbfCounts() {
    static DirectDbfCounts c;
    return c;
}

void rememberFieldType(const std::string& dbfPath, const std::string& field, int32_t type) {
    typeRegistry()[typeKey(dbfPath, field)] = type;
}
void forgetFieldType(const std::string& dbfPath, const std::string& field) { typeRegistry().erase(typeKey(dbfPath, field)); }
void forgetDataset(const std::string& dbfPath) {
    std::string prefix = canonical(dbfPath) + '\n';
    auto& r = typeRegistry();
    // erase returns the next iterator, so the scan continues through every key with the dataset's
    // prefix.
    for (auto it = r.lower_bound(prefix); it != r.end() && it->first.compare(0, prefix.size(), prefix) == 0;)
        it = r.erase(it);
}
void copyDatasetTypes(const std::string& fromDbf, const std::string& toDbf) {
    std::string from = canonical(fromDbf) + '\n';
    std::string to = canonical(toDbf) + '\n';
    auto& r = typeRegistry();
    std::vector<std::pair<std::string, int32_t>> add;
    // Entries are collected first and inserted after the scan, so the loop only sees keys that
    // existed before the copy.
    for (auto it = r.lower_bound(from); it != r.end() && it->first.compare(0, from.size(), from) == 0; ++it)
        add.emplace_back(to + it->first.substr(from.size()), it->second);
    for (auto& [k, v] : add) r[k] = v;
}
std::vector<std::pair<std::string, int32_t>> datasetTypes(const std::string& dbfPath) {
    std::string prefix = canonical(dbfPath) + '\n';
    auto& r = typeRegistry();
    std::vector<std::pair<std::string, int32_t>> out;
    for (auto it = r.lower_bound(prefix); it != r.end() && it->first.compare(0, prefix.size(), prefix) == 0; ++it)
        out.emplace_back(it->first.substr(prefix.size()), it->second);
    return out;
}
// Replaces the dataset's whole set of types and drops any field not listed in types.
void restoreDatasetTypes(const std::string& dbfPath, const std::vector<std::pair<std::string, int32_t>>& types) {
    forgetDataset(dbfPath);
    for (const auto& [field, type] : types) rememberFieldType(dbfPath, field, type);
}

std::string canonical(const std::string& path) {
    std::error_code ec;
    // Falls back to the path as given when making it absolute or canonical reports an error; the
    // result keys both the type registry and the table cache.
    stdfs::path p = stdfs::weakly_canonical(stdfs::absolute(path, ec), ec);
    return ec ? path : p.string();
}

namespace {

// Once a run holds the lock of an output, a table this process still has
// open from before (its own last run, say) shows the files as they were
// then: it is closed, and the table is read anew.
void closeTableOfLockedOutput(const stdfs::path& output) {
    // Only a locked .dbf or .shp names a table; other outputs are ignored.
    std::string ext = lower(output.extension().string());
    if (ext != ".dbf" && ext != ".shp") return;
    stdfs::path base = output;
    base.replace_extension();
    closeOpenTable(base.string());
}

}  // namespace

void cacheTable(const TablePtr& t) {
    // Only a table kept open here can be out of date under a lock: the hook
    // is set with the first one, whatever program or test opened it.
    static std::once_flag hookSet;
    // call_once registers the hook a single time, however many tables are cached.
    std::call_once(hookSet, [] { OutputLock::whenTaken(&closeTableOfLockedOutput); });
    auto& c = tableCache();
    // Entries whose tables are gone are pruned on each insertion.
    for (auto it = c.begin(); it != c.end();) it = it->second.expired() ? c.erase(it) : std::next(it);
    c[TableAccess::impl(*t).base] = t;
}

void closeOpenTable(const std::string& base) {
    // Closing sets the table's closed flag, so the next cachedTable lookup erases the entry.
    if (TablePtr t = cachedTable(canonical(base))) t->close();
}

std::unique_ptr<DbfRecordWriter> directRecordWriter(Table& t, const std::string& dbfPath) {
    OGRLayer* layer = TableAccess::impl(t).layer;
    // No writer is given when direct writes are off or the driver's layer is not open.
    if (!directDbfWrites() || !layer) return nullptr;
    return DbfRecordWriter::open(dbfPath, *layer);
}

TablePtr cachedTable(const std::string& base) {
    auto& c = tableCache();
    auto it = c.find(base);
    if (it == c.end()) return nullptr;
    TablePtr t = it->second.lock();
    // Expired or closed tables are erased from the cache and reported as absent.
    if (!t || TableAccess::impl(*t).closed) {
        c.erase(it);
        return nullptr;
    }
    return t;
}

// Extensions a dataset's files may have after its name, all in lower case.
static const char* const kSidecars[] = {".shp", ".shx", ".dbf", ".prj", ".cpg", ".sbn", ".sbx", ".qix", ".fbn",
                                        ".fbx", ".ain", ".aih", ".atx", ".ixs", ".mxs", ".shp.xml", ".xml"};

std::vector<std::string> datasetFiles(const std::string& folder, const std::string& name) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const char* ext : kSidecars) {
        std::string exact = (stdfs::path(folder) / (name + ext)).string();
        if (stdfs::exists(exact, ec)) {
            out.push_back(exact);
            continue;
        }
    }
    // Sidecars written with upper-case extensions by other programs.
    for (const auto& e : stdfs::directory_iterator(folder, ec)) {
        std::string fn = e.path().filename().string();
        if (fn.size() <= name.size() || fn.compare(0, name.size(), name) != 0 || fn[name.size()] != '.') continue;
        std::string ext = lower(fn.substr(name.size()));
        bool known = std::any_of(std::begin(kSidecars), std::end(kSidecars), [&](const char* k) { return ext == k; });
        if (known && std::find(out.begin(), out.end(), e.path().string()) == out.end()) out.push_back(e.path().string());
    }
    return out;
}

static bool fileReadOnly(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return false;
    // A file counts as read-only when the owner's write bit is off or this process cannot write to
    // it; a missing file counts as writable.
    return (st.st_mode & S_IWUSR) == 0 || ::access(path.c_str(), W_OK) != 0;
}

bool anyReadOnly(const std::string& base) {
    for (const char* ext : {".shp", ".shx", ".dbf"})
        if (fileReadOnly(base + ext)) return true;
    return false;
}

}  // namespace data

// ---- Impl -------------------------------------------------------------------

Table::Impl::~Impl() {
    // Failures during destruction are dropped.
    try {
        closeDataset();
    } catch (...) {
    }
}

void Table::Impl::closeDataset() {
    // Records not in the file yet go first; failing to write them is reported.
    std::exception_ptr failure;
    // Each step runs even if an earlier one threw; the first failure is kept and rethrown after
    // the state is reset.
    try {
        if (appender) finishAppending();
    } catch (...) {
        failure = std::current_exception();
    }
    try {
        flushRecords();
    } catch (...) {
        if (!failure) failure = std::current_exception();
    }
    // Deleted rows are packed out only when this session deleted some through a dataset open for
    // update.
    if (deletedThisSession && update && !closed) {
        // Packing copies every record through the driver: it must see them
        // as they are in the file.
        try {
            // syncDriver flushes direct writes first and reopens the driver if rows were written
            // behind its back.
            syncDriver();
            gdal::ErrorTrap trap;
            std::string sql = "REPACK " + std::string(layer->GetName());
            ds->ExecuteSQL(sql.c_str(), nullptr, nullptr);
        } catch (const Failure&) {
        }
    }
    records.reset();
    try {
        releaseDataset();
    } catch (...) {
        if (!failure) failure = std::current_exception();
    }
    deletedKnown = deletedThisSession = false;
    deleted = 0;
    deletedIds.clear();
    if (failure) std::rethrow_exception(failure);
}

void Table::Impl::releaseDataset() {
    // The record writer is taken out first and cleared from records, so nothing else reaches it
    // while the driver closes.
    std::unique_ptr<data::DbfRecordWriter> w = std::move(records);
    recordsTried = false;
    std::string closeError;
    // Recorded before closing, because ds is cleared below.
    const bool writing = ds && update;
    if (ds) {
        // The driver writes what it still holds as it closes: a dataset open
        // for writing reports what went wrong there.
        gdal::ErrorTrap trap;
        CPLErrorReset();
        // The trap and the reset error state catch whatever the driver reports while writing out
        // its buffers on close.
        GDALClose(ds);
        ds = nullptr;
        layer = nullptr;
        if (writing && (trap.failed() || CPLGetLastErrorType() >= CE_Failure))
            closeError = trap.message().empty() ? std::string(CPLGetLastErrorMsg()) : trap.message();
    }
    // Dirty marks only matter relative to the driver's view, which is now gone.
    dirty.clear();
    dirtyCount = 0;
    driverWrote = false;
    // The taken writer is flushed only after the driver has closed the files, so its writes land
    // after anything the driver wrote on closing.
    if (w) w->flush();
    // The driver does not hear of every write it loses: what its buffers
    // still held when the files closed (the last row, say) is written on
    // closing, where a full disk or a size limit cuts it short without a
    // word. Such files are shorter than their headers say.
    if (writing && closeError.empty())
        if (std::optional<std::string> damage = data::datasetDamage(workingBase()))
            closeError = *damage;
    if (!closeError.empty()) {
        failWrite(base + ".dbf", err::HostGeneric, kSource, "Cannot write " + name + ": " + closeError + ".");
    }
}

namespace {

GDALDataset* openShapefile(const std::string& path, bool forUpdate) {
    gdal::ErrorTrap trap;
    const char* const drivers[] = {"ESRI Shapefile", nullptr};
    unsigned flags = GDAL_OF_VECTOR | (forUpdate ? GDAL_OF_UPDATE : GDAL_OF_READONLY);
    // AUTO_REPACK=NO keeps the driver from packing deleted records by itself; packing happens only
    // through REPACK in closeDataset.
    const char* const options[] = {"AUTO_REPACK=NO", nullptr};
    auto* d = static_cast<GDALDataset*>(GDALOpenEx(path.c_str(), flags, drivers, options, nullptr));
    // A dataset with no layer is closed and reported as one that cannot be opened.
    if (!d || d->GetLayerCount() < 1) {
        if (d) GDALClose(d);
        fail(err::HostGeneric, kSource, gdal::describe("Cannot open " + path, trap));
    }
    return d;
}

}  // namespace

void Table::Impl::openDataset(bool forUpdate) {
    // The new handle is opened before the old one is closed, so a failed open leaves the current
    // dataset in place.
    GDALDataset* d = openShapefile(workingPath(), forUpdate);
    closeDataset();
    ds = d;
    layer = d->GetLayer(0);
    // layerOpenings counts every handle opened, both here and in lyr.
    ++layerOpenings;
    update = forUpdate;
}

void Table::Impl::readFields() {
    Fields f;
    // A raster's attribute table ("x.tif.vat.dbf") names its object id ObjectID.
    oidName = featureClass ? "FID" : lower(name).ends_with(".vat") ? "ObjectID" : "OID";
    f.add({oidName, FieldOID, 4, 0, 0});
    if (featureClass) f.add({shapeName, FieldGeometry, 0, 0, 0});
    // offset counts the leading object id and shape fields, so driver field i sits at index offset
    // + i in fields.
    offset = f.count();
    OGRFeatureDefn* defn = layer->GetLayerDefn();
    std::string dbf = base + ".dbf";
    auto& reg = typeRegistry();
    for (int i = 0; i < defn->GetFieldCount(); ++i) {
        OGRFieldDefn* d = defn->GetFieldDefn(i);
        FieldDef fd;
        fd.name = d->GetNameRef();
        int width = d->GetWidth();
        switch (d->GetType()) {
            case OFTInteger:
            case OFTInteger64:
                // A width of 5 or less maps to SmallInteger: width 4 is small, width 9 is Integer.
                fd.type = width <= 5 ? FieldSmallInteger : FieldInteger;
                fd.precision = width;
                break;
            case OFTReal:
                fd.type = FieldDouble;
                fd.precision = width;
                fd.scale = d->GetPrecision();
                break;
            case OFTDate:
            case OFTDateTime:
                fd.type = FieldDate;
                fd.length = 8;
                break;
            default:
                fd.type = FieldString;
                fd.length = width;
                break;
        }
        // A type this process gave the field wins, as long as the file still
        // stores that kind of value (numbers, text or dates).
        auto it = reg.find(typeKey(dbf, fd.name));
        // For example, a registered Date type is kept only while the file still stores the field
        // as a date; a registered type of another storage kind is ignored.
        if (it != reg.end() && storageKind(it->second) == storageKind(fd.type)) fd.type = it->second;
        f.add(std::move(fd));
    }
    fields = std::move(f);
}

OGRLayer& Table::Impl::lyr(const char* source) {
    // A closed table fails here with its name.
    if (closed) fail(err::HostGeneric, source, "The dataset " + name + " has been closed or deleted.");
    // Pending appended records are written before the layer is handed out, so the driver sees
    // them.
    if (appender) finishAppending();
    // A released handle is reopened here when needed, using the last update mode.
    if (!layer) {
        ds = openShapefile(workingPath(), update);
        layer = ds->GetLayer(0);
        ++layerOpenings;
    }
    return *layer;
}

void Table::Impl::markDirty(int64_t oid) {
    // One bit per object id, 64 to a word: id 130 sets bit 2 of word 2. The vector grows to at
    // least double its size.
    size_t i = static_cast<size_t>(oid) >> 6;
    if (i >= dirty.size()) dirty.resize(std::max(i + 1, dirty.size() * 2), 0);
    uint64_t bit = uint64_t{1} << (oid & 63);
    // dirtyCount counts distinct ids, so marking the same id twice counts once.
    if (!(dirty[i] & bit)) {
        dirty[i] |= bit;
        ++dirtyCount;
    }
}

void Table::Impl::flushRecords() {
    if (records) records->flush();
}

void Table::Impl::syncDriver() {
    flushRecords();
    // The driver is closed only when rows were written behind it, so that lyr reopens it and it
    // reads the files afresh.
    if (dirtyCount > 0) releaseDataset();
    lyr(kSource);
}

void Table::Impl::prepareWrite(const char* source) {
    lyr(source);
    if (readOnly.readOnly(folder, base))
        failWrite(base + ".dbf", err::HostAccessDenied, source, "Cannot write to " + name + ": the file is read-only.");
    // A dataset open read-only is reopened for update unless edit is set.
    if (!update && !edit) openDataset(true);
}

TablePtr TableAccess::make(std::unique_ptr<Table::Impl> impl, bool featureClass) {
    // A FeatureClass for a shapefile, a plain Table for a .dbf on its own.
    if (featureClass) return TablePtr(new FeatureClass(std::move(impl)));
    return TablePtr(new Table(std::move(impl)));
}

// ---- Table ------------------------------------------------------------------

Table::Table(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Table::~Table() = default;

TablePtr Table::open(const std::string& path) {
    testing::noteTableEvent(testing::TableEvent::Open, path);
    gdal::init();
    stdfs::path p(data::canonical(path));
    std::string ext = lower(p.extension().string());
    if (ext != ".shp" && ext != ".dbf")
        fail(err::HostInvalidArg, kSource, "Not a shapefile or dBASE table: " + path);
    std::string base = (p.parent_path() / p.stem()).string();
    // A cached open table is returned before the file is even checked.
    if (TablePtr t = data::cachedTable(base)) return t;
    std::error_code ec;
    if (!stdfs::is_regular_file(p, ec)) fail(err::HostFileNotFound, kSource, "The file does not exist: " + path);
    // The attribute table of a shapefile opens as the feature class, so that
    // writing its rows keeps their shapes.
    if (ext == ".dbf" && stdfs::is_regular_file(base + ".shp", ec)) {
        p = base + ".shp";
        ext = ".shp";
    }
    // Files that disagree (a write cut short, a damaged copy) are refused
    // rather than read in part.
    if (auto damage = data::datasetDamage(base))
        fail(err::HostGeneric, kSource, "Cannot open " + path + ": it is damaged or incomplete (" + *damage + ").");
    std::string canon = p.string();
    auto impl = std::make_unique<Impl>();
    impl->path = canon;
    impl->folder = p.parent_path().string();
    impl->name = p.stem().string();
    impl->base = base;
    impl->featureClass = ext == ".shp";
    impl->shapeName = "Shape";
    // Opening for update is tried when all three files are writable; if that fails, the dataset is
    // opened once more read-only.
    bool writable = !data::anyReadOnly(impl->base);
    try {
        impl->openDataset(writable);
    } catch (const Failure&) {
        if (!writable) throw;
        impl->openDataset(false);
    }
    if (impl->featureClass) {
        // Single and multi geometry types map to the same shape type; any other type gives Null.
        switch (wkbFlatten(impl->layer->GetGeomType())) {
            case wkbPoint: impl->shapeType = ShapeType::Point; break;
            case wkbMultiPoint: impl->shapeType = ShapeType::Multipoint; break;
            case wkbLineString:
            case wkbMultiLineString: impl->shapeType = ShapeType::Polyline; break;
            case wkbPolygon:
            case wkbMultiPolygon: impl->shapeType = ShapeType::Polygon; break;
            default: impl->shapeType = ShapeType::Null;
        }
        impl->sr = readPrj(impl->path);
    }
    impl->readFields();
    TablePtr t = TableAccess::make(std::move(impl), ext == ".shp");
    data::cacheTable(t);
    return t;
}

const std::string& Table::name() const { return impl_->name; }
const std::string& Table::workspacePath() const { return impl_->folder; }
const std::string& Table::path() const { return impl_->path; }
std::string Table::dbfPath() const { return impl_->base + ".dbf"; }
std::vector<std::string> Table::files() const { return data::datasetFiles(impl_->folder, impl_->name); }
bool Table::isFeatureClass() const { return impl_->featureClass; }
const Fields& Table::fields() const { return impl_->fields; }
int32_t Table::findField(std::string_view name) const { return impl_->fields.find(name); }
const std::string& Table::oidFieldName() const { return impl_->oidName; }
// Checked against the files on each call, not stored.
bool Table::isReadOnly() const { return data::anyReadOnly(impl_->base); }

bool Table::canCopy() const {
    if (impl_->closed) return false;
    for (const std::string& f : files())
        if (::access(f.c_str(), R_OK) != 0) return false;
    return true;
}

bool Table::canDelete() const {
    // Deleting needs writable files and a writable folder.
    return !impl_->closed && !isReadOnly() && ::access(impl_->folder.c_str(), W_OK) == 0;
}

void Table::flush() {
    if (impl_->closed) return;
    // While appending, flush writes only the gathered records and leaves the driver untouched.
    if (impl_->appender) {
        impl_->appender->flush();
        return;
    }
    impl_->flushRecords();
    gdal::ErrorTrap trap;
    // SyncToDisk runs only on an open update handle, with its errors trapped.
    if (impl_->update && impl_->layer) impl_->layer->SyncToDisk();
}

void Table::close() {
    if (impl_->closed) return;
    // Mark's destructor sets closed even when closeDataset throws.
    struct Mark {
        bool& closed;
        ~Mark() { closed = true; }
    } mark{impl_->closed};
    impl_->closeDataset();
}

// ---- FeatureClass -----------------------------------------------------------

FeatureClassPtr FeatureClass::open(const std::string& shpPath) {
    auto fc = std::dynamic_pointer_cast<FeatureClass>(Table::open(shpPath));
    // Table::open gives a plain Table for a .dbf without a .shp, which is refused here.
    if (!fc) fail(err::HostInvalidArg, "FeatureClass", "Not a shapefile: " + shpPath);
    return fc;
}

ShapeType FeatureClass::shapeType() const { return impl_->shapeType; }
const std::string& FeatureClass::shapeFieldName() const { return impl_->shapeName; }
const std::optional<SpatialReference>& FeatureClass::spatialReference() const { return impl_->sr; }
int32_t FeatureClass::units() const { return unitCode(impl_->sr); }

Envelope FeatureClass::extent() {
    OGREnvelope e;
    gdal::ErrorTrap trap;
    // Asks for the extent with force set; a failure gives a default Envelope.
    if (impl_->lyr("FeatureClass.extent").GetExtent(&e, TRUE) != OGRERR_NONE) return {};
    return {e.MinX, e.MinY, e.MaxX, e.MaxY, false};
}

}  // namespace korvane::host
