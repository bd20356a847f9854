/*
 * Implements the helpers the geoprocessing tools share: splitting ';' parameter lists, turning a
 * parameter text into a polygon feature class (a map layer by name or a shapefile path), checking
 * the output shapefile path, comparing coordinate systems, making shapefile-sized field names, and
 * cutting GEOS geometries down to their polygonal parts. OutputWriter carries the output side. Its
 * constructor creates the class under a DatasetReplacement's temporary name, add() fills one
 * reused row buffer per feature, and finish() flushes, closes and commits it under the real name.
 * An unfinished writer is discarded by its destructor. Every GEOS call uses the one handle from
 * GeosAccess::context().
 */
#include "host/toolbox/ToolSupport.h"

#include <ogr_spatialref.h>

#include <algorithm>
#include <cctype>
#include <filesystem>

#include "host/Failure.h"
#include "host/table/Field.h"
#include "host/table/Workspace.h"

namespace korvane::host::tools {

namespace stdfs = std::filesystem;

std::string upper(std::string s) {
    // The byte goes through unsigned char because std::toupper is undefined for negative values
    // other than EOF.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return s;
}

namespace {
std::string trim(const std::string& s) {
    // Only spaces and tabs are stripped; a text of blanks alone gives "".
    size_t b = s.find_first_not_of(" \t");
    if (b == std::string::npos) return {};
    size_t e = s.find_last_not_of(" \t");
    return s.substr(b, e - b + 1);
}
}  // namespace

std::vector<std::string> splitList(const std::string& text) {
    std::vector<std::string> out;
    size_t start = 0;
    // The test is <= so that the segment after a final ';' is still visited. For "a; 'b c' ;" the
    // segments are "a", " 'b c' " and "", giving ["a", "b c"].
    while (start <= text.size()) {
        size_t end = text.find(';', start);
        if (end == std::string::npos) end = text.size();
        std::string item = trim(text.substr(start, end - start));
        // Quotes are stripped only when both ends carry one, and the inside is trimmed again. So
        // "''" and "' '" become empty and are dropped.
        if (item.size() >= 2 && item.front() == '\'' && item.back() == '\'') item = trim(item.substr(1, item.size() - 2));
        if (!item.empty()) out.push_back(item);
        start = end + 1;
    }
    return out;
}

Cursor Input::features() const {
    // A layer with a non-empty selection yields only its selected features. A shapefile input, or
    // a layer with nothing selected, reads the whole feature class.
    if (layer && layer->selectionSet().count() > 0) return layer->selectionSet().search(nullptr, true);
    return fc->search(nullptr, true);
}

std::optional<Input> resolveInput(const std::string& label, const std::string& text, const ToolContext& ctx,
                                  std::string& message) {
    Input in;
    if (ctx.map)
        for (const LayerPtr& l : ctx.map->layers())
            if (l->name() == text) {
                // Only the first layer with this exact name is looked at. If it is not a feature
                // layer, fc stays empty and the text is tried as a path below.
                if (auto fl = std::dynamic_pointer_cast<FeatureLayer>(l)) {
                    in.layer = fl;
                    in.fc = fl->featureClass();
                }
                break;
            }
    if (!in.fc) {
        std::error_code ec;
        std::string path = text;
        // The extension is taken from the text before ".shp" is appended. A text without one, such
        // as "parcels", is then tested as "parcels.shp", while any extension other than .shp is
        // never opened.
        std::string ext = upper(stdfs::path(path).extension().string());
        if (ext.empty()) path += ".shp";
        // The error_code overload makes a missing or unreachable path give false instead of
        // throwing.
        if (!text.empty() && (ext.empty() || ext == ".SHP") && stdfs::is_regular_file(path, ec)) {
            try {
                in.fc = FeatureClass::open(stdfs::absolute(path).string());
            } catch (const Failure& f) {
                // A file that exists but cannot be opened stops here, with the library's
                // description in the message.
                message = label + ": " + text + " cannot be read (" + f.description() + ").";
                return std::nullopt;
            }
        }
    }
    if (!in.fc) {
        message = label + ": " + text + " is no feature layer of the map and no shapefile.";
        return std::nullopt;
    }
    // Both map layers and shapefiles must hold polygons.
    if (in.fc->shapeType() != ShapeType::Polygon) {
        message = label + ": " + text + " does not hold polygons.";
        return std::nullopt;
    }
    // The name comes from the feature class, not from the text the user typed.
    in.name = in.fc->name();
    return in;
}

std::string checkOutput(const std::string& text, const std::vector<Input>& inputs, std::string& path) {
    const std::string label = "Output Feature Class";
    if (text.empty()) return label + ": a value is required.";
    stdfs::path p(text);
    std::string ext = upper(p.extension().string());
    // "out" becomes "out.shp", while "out.dbf" is refused.
    if (ext.empty()) p += ".shp";
    else if (ext != ".SHP") return label + ": " + text + " is not a shapefile name (.shp).";
    // The path is made absolute before parent_path, so a bare name is checked against the current
    // directory.
    p = stdfs::absolute(p);
    std::error_code ec;
    stdfs::path folder = p.parent_path();
    if (p.stem().empty() || !stdfs::is_directory(folder, ec))
        return label + ": the folder " + folder.string() + " does not exist.";
    // weakly_canonical resolves ".." and links for the existing part of the path, so two spellings
    // of an input's file compare equal.
    stdfs::path canon = stdfs::weakly_canonical(p, ec);
    for (const Input& in : inputs) {
        std::error_code ec2;
        if (stdfs::weakly_canonical(in.fc->path(), ec2) == canon)
            return label + ": " + p.string() + " is the input " + in.name + "; choose a new shapefile.";
    }
    // Any one of the three shapefile component files already present refuses the name.
    for (const char* e : {".shp", ".shx", ".dbf"}) {
        stdfs::path sibling = p;
        sibling.replace_extension(e);
        if (stdfs::exists(sibling, ec)) return label + ": " + p.string() + " already exists; choose a new shapefile.";
    }
    // path is written only when the check passes.
    path = p.string();
    return {};
}

bool sameCoordinateSystem(const FeatureClass& a, const FeatureClass& b) {
    const auto& sa = a.spatialReference();
    const auto& sb = b.spatialReference();
    // Two missing references count as the same; a single missing one does not.
    if (!sa || !sb) return !sa && !sb;
    if (sa->wkt == sb->wkt) return true;
    // When the WKT texts differ, GDAL parses both and compares them by meaning. WKT that does not
    // parse gives false.
    OGRSpatialReference ra, rb;
    if (ra.importFromWkt(sa->wkt.c_str()) != OGRERR_NONE || rb.importFromWkt(sb->wkt.c_str()) != OGRERR_NONE)
        return false;
    return ra.IsSame(&rb) != 0;
}

std::string FieldNamer::add(const std::string& wanted) {
    auto taken = [&](const std::string& n) {
        return std::any_of(used_.begin(), used_.end(), [&](const std::string& u) { return sameFieldName(u, n); });
    };
    // Names are cut to 10 characters. If "POPULATION" is taken, the next is "POPULATI_1", then
    // "POPULATI_2", and from n = 10 the stem shrinks to 7, as in "POPULAT_10".
    std::string name = wanted.substr(0, 10);
    for (int n = 1; taken(name); ++n) {
        std::string suffix = "_" + std::to_string(n);
        name = wanted.substr(0, 10 - suffix.size()) + suffix;
    }
    used_.push_back(name);
    return name;
}

// ---- GEOS -------------------------------------------------------------------

namespace {
GEOSContextHandle_t ctx() { return GeosAccess::context(); }

// Descends through multi-geometries and collections and skips empty parts. Each kept part of
// dimension dim is cloned, and the caller owns the clones in out.
void collectParts(const GEOSGeometry* g, int dim, std::vector<GEOSGeometry*>& out) {
    int type = GEOSGeomTypeId_r(ctx(), g);
    if (type == GEOS_MULTIPOINT || type == GEOS_MULTILINESTRING || type == GEOS_MULTIPOLYGON ||
        type == GEOS_GEOMETRYCOLLECTION) {
        int n = GEOSGetNumGeometries_r(ctx(), g);
        for (int i = 0; i < n; ++i) collectParts(GEOSGetGeometryN_r(ctx(), g, i), dim, out);
        return;
    }
    if (GEOSisEmpty_r(ctx(), g) == 1) return;
    // Every type other than point and polygon, line strings and linear rings included, counts as
    // dimension 1.
    int d = (type == GEOS_POINT) ? 0 : (type == GEOS_POLYGON) ? 2 : 1;
    if (d == dim) out.push_back(GEOSGeom_clone_r(ctx(), g));
}
}  // namespace

GeosPtr partsOfDimension(GeosPtr g, int dim) {
    // Takes ownership of g. A null or empty geometry gives nullptr.
    if (!g || GEOSisEmpty_r(ctx(), g.get()) == 1) return nullptr;
    int type = GEOSGeomTypeId_r(ctx(), g.get());
    bool single = type == GEOS_POINT || type == GEOS_LINESTRING || type == GEOS_LINEARRING || type == GEOS_POLYGON;
    int d = (type == GEOS_POINT || type == GEOS_MULTIPOINT) ? 0
            : (type == GEOS_POLYGON || type == GEOS_MULTIPOLYGON) ? 2
            : (type == GEOS_GEOMETRYCOLLECTION) ? -1 : 1;
    // A single geometry or a same-typed multi-geometry of the wanted dimension is returned as it
    // is, without copying. A collection has d = -1, so it always goes through collectParts.
    if (d == dim && (single || type != GEOS_GEOMETRYCOLLECTION)) return g;
    std::vector<GEOSGeometry*> parts;
    collectParts(g.get(), dim, parts);
    if (parts.empty()) return nullptr;
    // One part is returned on its own rather than as a multi-geometry of one.
    if (parts.size() == 1) return GeosPtr(parts[0]);
    int multi = dim == 0 ? GEOS_MULTIPOINT : dim == 1 ? GEOS_MULTILINESTRING : GEOS_MULTIPOLYGON;
    // GEOS takes ownership of the part geometries, though not of the vector that lists them.
    GEOSGeometry* m = GEOSGeom_createCollection_r(ctx(), multi, parts.data(), static_cast<unsigned>(parts.size()));
    if (!m) GeosAccess::fail("Cannot collect the parts");
    return GeosPtr(m);
}

// Each polygon is cloned into its own owner, so a multipolygon splits into its polygons. g is only
// read, and a null g gives an empty vector.
std::vector<GeosPtr> polygonsOf(const GEOSGeometry* g) {
    std::vector<GEOSGeometry*> parts;
    if (g) collectParts(g, 2, parts);
    std::vector<GeosPtr> out;
    out.reserve(parts.size());
    for (GEOSGeometry* p : parts) out.emplace_back(p);
    return out;
}

GeosPtr readPolygons(const Geometry& shape) {
    if (shape.wkb().empty()) return nullptr;
    GeosPtr g(GeosAccess::readWkb(shape.wkb()));
    // GEOSisValid_r returns 2 when the test itself fails, 0 for invalid and 1 for valid.
    char valid = GEOSisValid_r(ctx(), g.get());
    if (valid == 2) GeosAccess::fail("Cannot test the shape");
    if (valid == 0) {
        GeosAccess::clearMessage();
        // The repair can return a collection that mixes lines or points with polygons, which is
        // why partsOfDimension keeps only dimension 2.
        GEOSGeometry* r = GEOSMakeValid_r(ctx(), g.get());
        if (!r) GeosAccess::fail("Cannot repair the shape");
        g.reset(r);
    }
    return partsOfDimension(std::move(g), 2);
}

// ---- output -----------------------------------------------------------------

OutputWriter::OutputWriter(const std::string& shpPath, const std::vector<FieldDef>& fields, ShapeType type,
                           const std::optional<SpatialReference>& sr) {
    stdfs::path p(shpPath);
    folder_ = p.parent_path().string();
    name_ = p.stem().string();
    auto ws = ShapefileWorkspace::open(folder_);
    next_ = std::make_unique<DatasetReplacement>(ws, name_, true);
    // The class is created under the temporary name, so the target name stays free until finish()
    // commits.
    fc_ = ws.createFeatureClass(next_->temporaryName(), fields, type, sr ? &*sr : nullptr);
    // The destructor does not run when a constructor throws, so a failure after the class exists
    // must call discard() here to remove the temporary files.
    try {
        cursor_ = fc_->insert(true);
        buffer_ = cursor_.createRowBuffer();
        // Each field's index is looked up by name in the created class, so values given in the
        // order of fields land in the matching column.
        for (const FieldDef& f : fields) indexes_.push_back(fc_->findField(f.name));
    } catch (...) {
        discard();
        throw;
    }
}

OutputWriter::~OutputWriter() { discard(); }

void OutputWriter::discard() {
    // done_ makes discard() run once only, so the destructor does nothing after finish().
    if (done_) return;
    done_ = true;
    // The cursor, buffer and class are released before the DatasetReplacement, so the replacement
    // is the last holder to go.
    cursor_ = InsertCursor();
    buffer_.reset();
    fc_.reset();
    next_.reset();   // the temporary files go with it
}

void OutputWriter::add(const std::vector<Value>& values, GeosPtr shape) {
    // Values are matched to fields by position, up to the shorter of the two lists.
    for (size_t i = 0; i < values.size() && i < indexes_.size(); ++i) buffer_->setValue(indexes_[i], values[i]);
    // A null shape gives an empty Geometry. Otherwise GEOS ownership passes to GeosAccess::adopt.
    buffer_->setShape(shape ? GeosAccess::adopt(shape.release()) : Geometry());
    cursor_.insertRow(*buffer_);
    ++count_;
}

void OutputWriter::finish() {
    // Flushing, dropping the cursor and buffer, and closing the class all come before commit, so
    // the files are complete when they take the real name.
    cursor_.flush();
    fc_->flush();
    cursor_ = InsertCursor();
    buffer_.reset();
    fc_->close();
    fc_.reset();
    next_->commit();
    next_.reset();
    // done_ is set only after the commit. If any earlier step throws, the destructor still
    // discards the temporary output.
    done_ = true;
}

}  // namespace korvane::host::tools
