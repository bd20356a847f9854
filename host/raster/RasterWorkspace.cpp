/*
 * Manages a folder of raster datasets: opening or creating it, listing the datasets in it, and
 * deleting, copying and writing them. Every write goes through data::writeDatasetFiles, which
 * copies band 1 with GDALTranslate into a TIFF or IMAGINE file and then writes the attribute table
 * as a .dbf sidecar plus either a GDAL .aux.xml or the IMAGINE file's own table. A GRID target is
 * written as a folder holding one TIFF named after the folder. saveReplacing writes to temporary
 * names first, then renames them over the old dataset inside a CommitSection, keeping hard links
 * or the old folder so that a failed rename can restore the old files. Before files are renamed
 * over or removed, this process's handles on the raster and its table are dropped through
 * forgetRaster, closeOpenTable and forgetDataset.
 */
#include "host/raster/RasterWorkspace.h"

#include <gdal_priv.h>
#include <gdal_utils.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include "host/Failure.h"
#include "host/FileReplace.h"
#include "host/Interrupt.h"
#include "host/Progress.h"
#include "host/System.h"
#include "host/gdal/GdalSupport.h"
#include "host/raster/RasterImpl.h"
#include "host/table/DatasetFiles.h"
#include "host/table/DatasetAccess.h"

namespace korvane::host {

namespace stdfs = std::filesystem;

namespace {

// Passed as the source of every failure raised in this file.
constexpr const char* kSource = "RasterWorkspace";

// GDAL's block cache while it copies a whole raster (see gdal::BlockCacheLimit).
constexpr int64_t kCopyCacheBytes = int64_t{48} << 20;

// The sidecars a raster file may have beside it, by suffix.
constexpr const char* kSidecars[] = {".aux.xml", ".vat.dbf", ".vat.cpg", ".aux", ".ovr"};

// Allows only a name that stands for an entry directly inside the workspace folder: "dem.tif"
// passes, while "", "a/b", "." and ".." fail.
void checkName(const std::string& name) {
    if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..")
        fail(err::HostInvalidArg, kSource, "Not a valid raster name: \"" + name + "\".");
}


}  // namespace

namespace data {

namespace {

// Sets band 1's GDAL table inside an IMAGINE file.
void setImagineTable(const std::string& file, GDALDefaultRasterAttributeTable&& rat) {
    gdal::NoAuxiliaryFile noAux;  // the host writes its own (see writeDatasetFiles)
    gdal::ErrorTrap trap;
    auto* ds = static_cast<GDALDataset*>(GDALOpen(file.c_str(), GA_Update));
    bool ok = ds != nullptr;
    // The table goes on band 1 only, and the dataset is flushed and closed before the result and
    // the trapped errors are checked.
    if (ds) {
        ok = ds->GetRasterBand(1)->SetDefaultRAT(&rat) == CE_None;
        ds->FlushCache();
        GDALClose(ds);
    }
    if (!ok || trap.failed()) failWrite(file, err::HostGeneric, kSource, gdal::describe("Cannot write the table of " + file, trap));
}

// The table of a dataset written from rows held in memory: the sidecar and
// the GDAL copy, each written once.
void writeTableFiles(const RasterTableRows& rows, RasterFormat format, const DatasetFiles& out,
                     std::vector<std::string>& written) {
    // Assumes out.dbf ends in ".dbf": "x.tif.vat.dbf" gives "x.tif.vat", whose ".cpg" may sit
    // beside it. Each name is recorded before it is written, so the caller's cleanup also removes
    // a file that was only partly written.
    std::string dbfBase = out.dbf.substr(0, out.dbf.size() - 4);
    written.push_back(out.dbf);
    written.push_back(dbfBase + ".cpg");
    {
        // The .dbf takes about as long to write as the GDAL copy.
        ProgressPart part(0.0, 0.5);
        writeDbfRows(out.dbf, rows);
    }
    ProgressPart part(0.5, 1.0);
    std::error_code ec;
    // With filesFor's names the two .cpg names are equal ("x.tif.vat" + ".cpg" is
    // "x.tif.vat.cpg"), so the file is renamed only when the caller chose other names.
    if (stdfs::exists(dbfBase + ".cpg", ec) && dbfBase + ".cpg" != out.cpg) {
        stdfs::rename(dbfBase + ".cpg", out.cpg, ec);
        if (ec) failWrite(out.cpg, err::PathNotFound, kSource, "Cannot write " + out.cpg + ": " + ec.message());
        written.push_back(out.cpg);
    }
    // An IMAGINE file holds its table inside; other formats get it in the .aux.xml sidecar.
    if (format == RasterFormat::Imagine) {
        setImagineTable(out.data, toGdalTable(rows));
    } else {
        written.push_back(out.aux);
        writeGdalTableXml(out.aux, rows);
    }
}

}  // namespace

// Writes src as a new dataset at the names in out. The table comes from rows when it is given, and
// from src's own attribute table otherwise; on any exception, every file already started is
// removed before the exception is rethrown.
void writeDatasetFiles(const RasterDataset& src, RasterFormat format, const DatasetFiles& out,
                       const RasterTableRows* rows) {
    RasterDataset::Impl& m = RasterAccess::impl(src);
    GDALDataset& in = m.handle();
    // One bar for the cells and the table: a row of the table takes about
    // as long to write as a hundred cells to copy.
    const double cells = static_cast<double>(m.width) * static_cast<double>(m.height);
    // For example, 1000 by 1000 cells with 10000 rows gives 1e6 / (1e6 + 1e6) = 0.5, so the copy
    // fills the first half of the bar. Without rows, the copy takes the whole bar.
    const double copyShare = rows ? cells / (cells + 100.0 * static_cast<double>(rows->rowCount())) : 1.0;
    std::vector<std::string> written;
    // Runs only from the catch below, and ignores errors so that the original exception is the one
    // rethrown.
    auto cleanup = [&] {
        std::error_code ec;
        for (const std::string& f : written) stdfs::remove(f, ec);
    };
    try {
        {
            gdal::NoAuxiliaryFile noAux;
            gdal::ErrorTrap trap;
            // "-b 1" copies only the first band; HFA and GTiff are GDAL's driver names for IMAGINE
            // and TIFF.
            std::vector<std::string> args = {"-b", "1", "-of", format == RasterFormat::Imagine ? "HFA" : "GTiff"};
            if (format != RasterFormat::Imagine) {
                // Tiles are compressed on every core: each alone, written in
                // order, so the file is the same as from one. DEFLATE, which
                // every libtiff and GDAL reads (ZSTD is not read by older
                // GDAL builds nor by TIFF readers without its codec), at
                // level 6: the smallest files of the levels tried on class
                // and patch numbers (levels 4-5 a third larger, level 1 half
                // as large again, a predictor larger at every level). An
                // IMAGINE file is written uncompressed.
                for (const char* co : {"COMPRESS=DEFLATE", "ZLEVEL=6", "TILED=YES", "BIGTIFF=IF_SAFER",
                                       "NUM_THREADS=ALL_CPUS"}) {
                    args.push_back("-co");
                    args.push_back(co);
                }
            }
            // GDALTranslateOptionsNew takes a null-terminated char* array. The pointers stay valid
            // because args is not changed after this loop.
            std::vector<char*> argv;
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            ProgressPart part(0.0, copyShare);
            GDALTranslateOptions* opts = GDALTranslateOptionsNew(argv.data(), nullptr);
            // Progress is reported only if the options were built.
            if (opts) GDALTranslateOptionsSetProgress(opts, gdalProgress, nullptr);
            int usageError = 0;
            // Recorded before GDALTranslate, so a partial output is removed too.
            written.push_back(out.data);
            bool ok = false;
            {
                // Neither the source's blocks nor the copy's are read again:
                // the cache need only hold the swaths in flight.
                gdal::BlockCacheLimit limit(kCopyCacheBytes);
                GDALDatasetH h = GDALTranslate(out.data.c_str(), GDALDataset::ToHandle(&in), opts, &usageError);
                GDALTranslateOptionsFree(opts);
                // Success needs both a handle and no trapped error. The handle is still flushed
                // and closed when an error was trapped.
                ok = h != nullptr && !trap.failed();
                if (h) {
                    GDALFlushCache(h);
                    GDALClose(h);
                }
                // When the source is open read-only, band 1's cached blocks are flushed as soon as
                // the copy ends.
                if (in.GetAccess() == GA_ReadOnly) in.GetRasterBand(1)->FlushCache(false);
            }
            if (!ok || trap.failed()) failWrite(out.data, err::HostGeneric, kSource, gdal::describe("Cannot write " + out.data, trap));
        }
        // Table rows given by the caller take the rest of the bar and end the write.
        if (rows) {
            ProgressPart part(copyShare, 1.0);
            writeTableFiles(*rows, format, out, written);
            return;
        }
        // Without given rows, the source's own table is copied if it has one. The const_cast is
        // needed because attributeTable is not a const member.
        TablePtr table = const_cast<RasterDataset&>(src).attributeTable();
        if (table) {
            std::string dbfBase = out.dbf.substr(0, out.dbf.size() - 4);
            written.push_back(out.dbf);
            written.push_back(dbfBase + ".cpg");
            copyTableTo(*table, out.dbf);
            std::error_code ec;
            if (stdfs::exists(dbfBase + ".cpg", ec) && dbfBase + ".cpg" != out.cpg) {
                stdfs::rename(dbfBase + ".cpg", out.cpg, ec);
                if (ec) failWrite(out.cpg, err::PathNotFound, kSource, "Cannot write " + out.cpg + ": " + ec.message());
                written.push_back(out.cpg);
            }
            // Drops what this process holds for the new .dbf path once it is written.
            forgetDataset(out.dbf);
            if (format == RasterFormat::Imagine) {
                setImagineTable(out.data, toGdalTable(*table));
            } else {
                written.push_back(out.aux);
                writeGdalTableXml(out.aux, *table);
            }
        }
    } catch (...) {
        cleanup();
        throw;
    }
}

// Names the files in the order data, dbf, cpg, aux; "a.tif" gives "a.tif", "a.tif.vat.dbf",
// "a.tif.vat.cpg" and "a.tif.aux.xml".
DatasetFiles filesFor(const std::string& dataFile) {
    return {dataFile, dataFile + ".vat.dbf", dataFile + ".vat.cpg", dataFile + ".aux.xml"};
}

}  // namespace data

// Reads the format from the text after the first dot: "dem" is Grid, "dem.tif" is Tiff and
// "dem.img" is Imagine. Both "dem.v2.tif" (ext "v2.tif") and "DEM.TIF" give nullopt.
std::optional<RasterFormat> rasterFormatForName(const std::string& name) {
    size_t dot = name.find('.');
    if (dot == std::string::npos) return RasterFormat::Grid;
    std::string ext = name.substr(dot + 1);
    if (ext == "tif") return RasterFormat::Tiff;
    if (ext == "img") return RasterFormat::Imagine;
    return std::nullopt;
}

// A folder that is itself a raster, such as a GRID, is not a workspace.
bool RasterWorkspace::isWorkspace(const std::string& folder) {
    std::error_code ec;
    return !folder.empty() && stdfs::is_directory(folder, ec) && !RasterDataset::isRasterPath(folder);
}

RasterWorkspace RasterWorkspace::open(const std::string& folder) {
    gdal::init();
    std::error_code ec;
    if (folder.empty() || !stdfs::is_directory(folder, ec))
        fail(err::HostFileNotFound, kSource, "The folder does not exist: " + folder);
    // The workspace keeps the canonical path, which datasetPath then joins names onto.
    return RasterWorkspace(data::canonical(folder));
}

// An existing folder of that name is reused. A read-only parent is refused before any attempt to
// create it.
RasterWorkspace RasterWorkspace::create(const std::string& parent, const std::string& name) {
    checkName(name);
    std::error_code ec;
    if (parent.empty() || !stdfs::is_directory(parent, ec))
        fail(err::PathNotFound, kSource, "The folder does not exist: " + parent);
    stdfs::path p = stdfs::path(parent) / name;
    if (!stdfs::is_directory(p, ec)) {
        if (fs::IsReadOnly(parent)) failWrite(p, err::PathNotFound, kSource, "Cannot create a folder in " + parent + ": it is read-only.");
        stdfs::create_directory(p, ec);
        if (ec) failWrite(p, err::PathNotFound, kSource, "Cannot create the folder " + p.string() + ": " + ec.message());
    }
    return open(p.string());
}

std::string RasterWorkspace::datasetPath(const std::string& name) const { return (stdfs::path(path_) / name).string(); }

// Checks only the entry named, not its sidecars.
bool RasterWorkspace::exists(const std::string& name) const {
    std::error_code ec;
    return stdfs::exists(datasetPath(name), ec);
}

// The set sorts the names and drops duplicates. If the folder cannot be read, ec is set and the
// list is empty.
std::vector<std::string> RasterWorkspace::datasetNames() const {
    std::set<std::string> names;
    std::error_code ec;
    for (const auto& e : stdfs::directory_iterator(path_, ec)) {
        std::string n = e.path().filename().string();
        // Entries whose names contain ".kvtmp-" are never listed.
        if (n.find(".kvtmp-") != std::string::npos) continue;
        // A folder counts only if it is a raster; a file counts only by its .tif or .img
        // extension.
        if (e.is_directory(ec) ? RasterDataset::isRasterPath(e.path().string())
                               : (data::lowerExt(n) == ".tif" || data::lowerExt(n) == ".img"))
            names.insert(n);
    }
    return {names.begin(), names.end()};
}

RasterDatasetPtr RasterWorkspace::openRasterDataset(const std::string& name) const {
    checkName(name);
    return RasterDataset::open(datasetPath(name));
}

// For a folder, the folder and every entry under it must be writable. For a file, only those of
// the data file and its sidecars that exist are checked.
bool RasterWorkspace::canDelete(const std::string& name) const {
    if (name.empty() || !exists(name)) return false;
    if (fs::IsReadOnly(path_)) return false;
    std::error_code ec;
    std::string p = datasetPath(name);
    if (stdfs::is_directory(p, ec)) {
        // An immutable file cannot be removed, not even by root: access()
        // says so where the mode bits do not.
        auto fixed = [](const std::string& f) { return fs::IsReadOnly(f) || ::access(f.c_str(), W_OK) != 0; };
        if (fixed(p)) return false;
        for (const auto& e : stdfs::recursive_directory_iterator(p, ec))
            if (fixed(e.path().string())) return false;
        return true;
    }
    // The empty suffix stands for the data file itself.
    for (const char* s : {"", ".aux.xml", ".vat.dbf", ".vat.cpg", ".aux", ".ovr"})
        if (stdfs::exists(p + s, ec) && fs::IsReadOnly(p + s)) return false;
    return true;
}

void RasterWorkspace::deleteDataset(const std::string& name) const {
    checkName(name);
    if (!exists(name)) fail(err::HostFileNotFound, kSource, "There is no raster " + name + " in " + path_ + ".");
    if (!canDelete(name)) fail(err::HostAccessDenied, kSource, "Cannot delete " + name + ": it is read-only.");
    std::string p = datasetPath(name);
    // Handles are dropped before removal, so nothing this process holds stays open on the files.
    data::forgetRaster(p);
    std::error_code ec;
    if (stdfs::is_directory(p, ec)) {
        // Each .dbf inside the GRID has its table closed (closeOpenTable takes the path without
        // ".dbf") and its dataset forgotten.
        for (const auto& e : stdfs::recursive_directory_iterator(p, ec))
            if (data::lowerExt(e.path().string()) == ".dbf") {
                std::string dbf = e.path().string();
                data::closeOpenTable(dbf.substr(0, dbf.size() - 4));
                data::forgetDataset(dbf);
            }
        stdfs::remove_all(p, ec);
        if (ec) fail(err::HostAccessDenied, kSource, "Cannot delete " + p + ": " + ec.message());
        return;
    }
    // The table goes through removeDbf; std::filesystem::remove does not report an error for a
    // sidecar that does not exist.
    data::removeDbf(p + ".vat.dbf");
    for (const char* s : {"", ".aux.xml", ".vat.cpg", ".aux", ".ovr"}) {
        stdfs::remove(p + s, ec);
        if (ec) fail(err::HostAccessDenied, kSource, "Cannot delete " + p + s + ": " + ec.message());
    }
}

// A copy keeps the source's format: a GRID needs a dotless name, and a file needs the same
// extension. Copying "a.tif" to "b.img" fails, while copying GRID "dem" to "dem2" passes.
RasterDatasetPtr RasterWorkspace::copy(const RasterDataset& source, const std::string& name) const {
    checkName(name);
    if (exists(name)) fail(err::HostGeneric, kSource, "A raster named " + name + " already exists in " + path_ + ".");
    std::optional<RasterFormat> want = rasterFormatForName(name);
    bool folder = source.format() == RasterFormat::Grid || source.format() == RasterFormat::ArcInfoGrid;
    if (folder != (want == RasterFormat::Grid) ||
        (!folder && data::lowerExt(name) != data::lowerExt(source.name())))
        fail(err::HostInvalidArg, kSource, "A copy of " + source.name() + " keeps its format: " + name + " does not.");
    // The source's table is flushed before its files are copied.
    if (auto t = const_cast<RasterDataset&>(source).attributeTable()) t->flush();
    std::string target = datasetPath(name);
    std::error_code ec;
    std::vector<std::string> made;
    auto undo = [&] {
        std::error_code ignore;
        for (const std::string& f : made) stdfs::remove_all(f, ignore);
    };
    if (folder) {
        made.push_back(target);
        stdfs::copy(source.path(), target, stdfs::copy_options::recursive, ec);
        if (!ec && source.format() == RasterFormat::Grid) {
            // The files inside a GRID carry its name.
            for (const auto& e : std::vector<stdfs::directory_entry>(stdfs::directory_iterator(target), {})) {
                std::string fn = e.path().filename().string();
                // For example, source "dem" with file "dem.tif" gives "dem2.tif" when the copy is
                // named "dem2".
                if (fn.rfind(source.name() + ".", 0) == 0)
                    stdfs::rename(e.path(), e.path().parent_path() / (name + fn.substr(source.name().size())), ec);
                if (ec) break;
            }
        }
    } else {
        for (const std::string& f : source.files()) {
            // Each file keeps its suffix after the data path: "a.tif.aux.xml" becomes
            // "b.tif.aux.xml".
            std::string to = target + f.substr(source.dataPath().size());
            made.push_back(to);
            stdfs::copy_file(f, to, ec);
            if (ec) break;
        }
    }
    // On the first failed step, undo removes everything started, including a partly copied folder.
    if (ec) {
        undo();
        fail(err::HostGeneric, kSource, "Cannot copy " + source.path() + ": " + ec.message());
    }
    return openRasterDataset(name);
}

// A Grid or ArcInfoGrid target becomes a folder holding a TIFF named name + ".tif".
RasterDatasetPtr RasterWorkspace::saveAs(const RasterDataset& source, const std::string& name, RasterFormat format) const {
    checkName(name);
    if (exists(name)) fail(err::HostGeneric, kSource, "A raster named " + name + " already exists in " + path_ + ".");
    if (fs::IsReadOnly(path_)) failWrite(datasetPath(name), err::HostAccessDenied, kSource, "Cannot write in " + path_ + ": it is read-only.");
    std::string target = datasetPath(name);
    if (format == RasterFormat::Grid || format == RasterFormat::ArcInfoGrid) {
        std::error_code ec;
        stdfs::create_directory(target, ec);
        if (ec) failWrite(target, err::PathNotFound, kSource, "Cannot create the folder " + target + ": " + ec.message());
        try {
            // writeDatasetFiles removes its own files on failure; the folder is removed here.
            data::writeDatasetFiles(source, RasterFormat::Tiff, data::filesFor(target + "/" + name + ".tif"));
        } catch (...) {
            stdfs::remove_all(target, ec);
            throw;
        }
    } else {
        data::writeDatasetFiles(source, format, data::filesFor(target));
    }
    return openRasterDataset(name);
}

namespace {

// Closes what this process holds open of the dataset at path (the raster,
// its table), before its files are renamed over or removed.
void release(const std::string& path) {
    data::forgetRaster(path);
    for (const std::string& dbf : {path + ".vat.dbf"}) {
        // closeOpenTable takes the table path without its ".dbf".
        data::closeOpenTable(dbf.substr(0, dbf.size() - 4));
        data::forgetDataset(dbf);
    }
}

// For a GRID folder, "x.tif.vat.dbf" loses its last 8 characters (".vat.dbf") to give "x.tif", so
// release reaches both the raster and its table. Other entries are passed as they are.
void releaseFolder(const std::string& folder) {
    data::forgetRaster(folder);
    std::error_code ec;
    for (const auto& e : stdfs::directory_iterator(folder, ec))
        if (data::lowerExt(e.path().string()) != ".dbf") release(e.path().string());
        else release(e.path().string().substr(0, e.path().string().size() - 8));
}

}  // namespace

// Writes source under name, replacing any dataset already there. A given table becomes the new
// table, and the result is opened with RasterAccess::open when a table was given.
RasterDatasetPtr RasterWorkspace::saveReplacing(const RasterDataset& source, const std::string& name,
                                                RasterFormat format, const RasterTableRows* table) const {
    checkName(name);
    if (fs::IsReadOnly(path_)) failWrite(datasetPath(name), err::HostAccessDenied, kSource, "Cannot write in " + path_ + ": it is read-only.");
    std::string target = datasetPath(name);
    std::error_code ec;
    bool grid = format == RasterFormat::Grid || format == RasterFormat::ArcInfoGrid;
    // A file cannot be replaced by a GRID folder, nor a folder by a file.
    if (grid && stdfs::exists(target, ec) && !stdfs::is_directory(target, ec))
        fail(err::HostGeneric, kSource, "A file named " + name + " stands where the GRID would go in " + path_ + ".");
    if (!grid && stdfs::is_directory(target, ec))
        fail(err::HostGeneric, kSource, "A folder named " + name + " stands where the raster would go in " + path_ + ".");
    if (!grid) {
        // The targets are ordered data, cpg, aux, dbf. Indices 0, 3, 1 and 2 reorder them to
        // DatasetFiles' order of data, dbf, cpg, aux.
        std::vector<stdfs::path> targets = {target, target + ".vat.cpg", target + ".aux.xml", target + ".vat.dbf"};
        FileReplacement r(targets, NamedBy::User);
        r.checkDatasets(&data::datasetDamage);
        data::DatasetFiles files{r.temporary(0).string(), r.temporary(3).string(), r.temporary(1).string(),
                                 r.temporary(2).string()};
        data::writeDatasetFiles(source, format, files, table);
        for (const stdfs::path& t : targets)
            if (stdfs::exists(t, ec) && fs::IsReadOnly(t.string()))
                fail(err::HostAccessDenied, kSource, "Cannot replace " + t.string() + ": it is read-only.");
        // Only the targets in kept are linked, renamed over and rolled back below.
        std::vector<stdfs::path> kept = r.leaveOutUnwritten();
        release(target);
        // The files renamed over are one dataset: should a later rename fail,
        // the ones already renamed are put back from links kept to the old files.
        // A signal waits until the dataset is all old or all new.
        interrupt::CommitSection section;
        std::vector<std::pair<stdfs::path, stdfs::path>> backups;
        auto dropBackups = [&] {
            std::error_code ignore;
            for (auto& [t, b] : backups) stdfs::remove(b, ignore);
        };
        for (const stdfs::path& t : kept) {
            // Only an old regular file gets a link. A kept target without one is taken as new and
            // removed on rollback.
            if (!stdfs::is_regular_file(t, ec)) continue;
            stdfs::path b = temporaryNameFor(t);
            stdfs::create_hard_link(t, b, ec);
            if (ec) {
                dropBackups();
                fail(err::PathNotFound, kSource, "Cannot replace " + t.string() + ": " + ec.message());
            }
            backups.emplace_back(t, b);
        }
        try {
            r.commit();
        } catch (...) {
            std::error_code ignore;
            // (A target not yet replaced is the same file as its link: renaming
            // does nothing there, and the link is removed.)
            for (auto& [t, b] : backups) {
                stdfs::rename(b, t, ignore);
                stdfs::remove(b, ignore);
            }
            // A target that had no old file and exists now came in with this commit.
            for (const stdfs::path& t : kept)
                if (std::none_of(backups.begin(), backups.end(), [&](auto& p) { return p.first == t; }))
                    stdfs::remove(t, ignore);
            throw;
        }
        dropBackups();
        // The temporary .dbf path is forgotten once its types are copied to the final name.
        data::copyDatasetTypes(files.dbf, target + ".vat.dbf");
        data::forgetDataset(files.dbf);
        // The old dataset's sidecars that the new one does not have.
        for (const char* suffix : kSidecars) {
            stdfs::path side = target + suffix;
            if (std::find(kept.begin(), kept.end(), side) == kept.end()) stdfs::remove(side, ec);
        }
        return table ? RasterAccess::open(datasetPath(name), true) : openRasterDataset(name);
    }
    // A GRID: the new folder is written whole beside the old one, then swapped
    // in. An old one that cannot be removed is refused before anything is written.
    const bool had = stdfs::exists(target, ec);
    checkFileName(target, !had);
    if (had && !canDelete(name)) {
        noteFailedWrite(target);
        fail(err::HostAccessDenied, kSource, "Cannot replace " + target + ": it is read-only.");
    }
    stdfs::path fresh = temporaryNameFor(target);
    stdfs::create_directory(fresh, ec);
    if (ec) failWrite(target, err::PathNotFound, kSource, "Cannot create the folder " + fresh.string() + ": " + ec.message());
    auto dropFresh = [&] {
        std::error_code ignore;
        stdfs::remove_all(fresh, ignore);
    };
    try {
        // The TIFF inside takes the folder's name, as saveAs writes it.
        data::writeDatasetFiles(source, RasterFormat::Tiff, data::filesFor((fresh / (name + ".tif")).string()), table);
    } catch (...) {
        dropFresh();
        throw;
    }
    // Forgotten under the fresh path, which stops naming it once the folder is renamed.
    data::forgetDataset((fresh / (name + ".tif.vat.dbf")).string());
    stdfs::path old = temporaryNameFor(target);
    interrupt::CommitSection section;   // a signal waits for the swap
    // The old folder is moved aside, the fresh one is renamed in, and then the old one is removed.
    // If the second rename fails, the old folder is put back.
    if (had) {
        releaseFolder(target);
        stdfs::rename(target, old, ec);
        if (ec) {
            dropFresh();
            fail(err::PathNotFound, kSource, "Cannot replace " + target + ": " + ec.message());
        }
    }
    stdfs::rename(fresh, target, ec);
    if (ec) {
        std::error_code ignore;
        if (had) stdfs::rename(old, target, ignore);
        dropFresh();
        fail(err::PathNotFound, kSource, "Cannot replace " + target + ": " + ec.message());
    }
    // An error in removing the old folder is not raised, since the new GRID is already in place.
    if (had) stdfs::remove_all(old, ec);
    return table ? RasterAccess::open(datasetPath(name), true) : openRasterDataset(name);
}

}  // namespace korvane::host
