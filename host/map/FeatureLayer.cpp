/*
 * Binds a feature class to a selection set over it, and opens files as layers or tables. The
 * constructor and setFeatureClass keep the selection tied to the current class, and selecting or
 * searching fails while no class is set. openData picks a layer, table or raster layer by path.
 * formatStored renders values as their dBASE column stores them.
 */
#include "host/map/FeatureLayer.h"

#include <fmt/format.h>

#include <cctype>
#include <filesystem>

#include "host/Failure.h"
#include "host/map/RasterLayer.h"

namespace korvane::host {

// selection_ is built from featureClass_, which is declared before it and so already holds the
// moved class.
FeatureLayer::FeatureLayer(FeatureClassPtr fc, std::string name)
    : Layer(name.empty() && fc ? fc->name() : name, fc ? fc->path() : std::string()),
      featureClass_(std::move(fc)),
      selection_(featureClass_) {}

void FeatureLayer::setFeatureClass(FeatureClassPtr fc) {
    featureClass_ = std::move(fc);
    // Replacing the class replaces the selection with an empty set over the new class.
    selection_ = SelectionSet(featureClass_);
    setPath(featureClass_ ? featureClass_->path() : std::string());
}

void FeatureLayer::setSelectionSet(SelectionSet s) {
    // This compares the pointers, so only a set over this very class object is accepted.
    if (s.target() != featureClass_)
        fail(err::HostInvalidArg, "FeatureLayer", "The selection set belongs to another feature class.");
    selection_ = std::move(s);
}

void FeatureLayer::selectFeatures(const QueryFilter* filter, SelectionMethod method) {
    if (!featureClass_) fail(err::ObjectNotSet, "FeatureLayer", "The layer has no feature class.");
    selection_.select(filter, method);
}

Cursor FeatureLayer::search(const QueryFilter* filter, bool recycling) {
    if (!featureClass_) fail(err::ObjectNotSet, "FeatureLayer", "The layer has no feature class.");
    return featureClass_->search(filter, recycling);
}

int32_t FeatureLayer::units() const { return featureClass_ ? featureClass_->units() : 0; }

FeatureLayerPtr openFeatureLayer(const std::string& shpPath) {
    return std::make_shared<FeatureLayer>(FeatureClass::open(shpPath));
}

StandaloneTablePtr openTableFile(const std::string& dbfPath) {
    TablePtr t = Table::open(dbfPath);
    auto st = std::make_shared<StandaloneTable>(t->name(), t->path());
    st->table = t;
    return st;
}

int32_t layerUnits(const Layer& layer) { return layer.units(); }

OpenedData openData(const std::string& path) {
    std::string ext = std::filesystem::path(path).extension().string();
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));  // .SHP too
    OpenedData d;
    // The raster test comes before the extension test, so a raster path is opened as a raster
    // whatever its extension.
    if (RasterDataset::isRasterPath(path))
        d.raster = openRasterLayer(path);
    else if (ext == ".shp")
        d.layer = openFeatureLayer(path);
    else if (ext == ".dbf")
        d.table = openTableFile(path);
    else
        fail(err::HostInvalidArg, "openData", "Not a shapefile, dBASE table, GeoTIFF, IMAGINE file or GRID folder: " + path);
    return d;
}

int64_t selectWhere(FeatureLayer& layer, const std::string& whereClause) {
    QueryFilter f(whereClause);
    layer.selectFeatures(&f, SelectionMethod::New);
    return layer.selectionSet().count();
}

std::string formatStored(const FieldDef& field, const Value& value) {
    if (isNull(value)) return {};
    if ((field.type == FieldSingle || field.type == FieldDouble) && isNumber(value) && field.scale > 0) {
        // The digits the column holds, without the zeros that only pad it
        // to its decimals: 56.0000000000000000 reads 56, 0.50000 reads 0.5.
        std::string text = fmt::format("{:.{}f}", toDouble(value), field.scale);
        size_t last = text.find_last_not_of('0');
        // When every decimal is 0, last lands on the point, and the point is dropped too: at scale
        // 3, 2.0 gives "2.000" and then "2".
        text.erase(text[last] == '.' ? last : last + 1);
        // A small negative number rounds to "-0.00" at scale 2 (-0.0001, say), which trims to "-0"
        // and is returned as "0".
        return text == "-0" ? "0" : text;
    }
    return toText(value);
}

}  // namespace korvane::host
