/*
 * Helpers shared by both libraries: UTF-8 text cutting, a run timestamp, showing forms, defaulting
 * map units, layer and field lookup, the shape rules every measurement applies, the report of what
 * a run left out, the replace question and a scoped wait cursor. Most entry points wrap their work
 * in KV_PROCEDURE(...).run with KV_LINE before each step, so a failure goes to the procedure's
 * error report, and the caller gets the result as it was first set (an empty list, false or a null
 * layer). MeasuredShape and PatchShape fill a ShapeTally while a run measures, and
 * ReportPatchesLeftOut reads it once the run is over.
 */
#include "shared/modMisc.h"

#include "host/map/RasterLayer.h"

#include <ctime>
#include <filesystem>
#include <string_view>

#include <fmt/format.h>

#include "host/Application.h"
#include "shared/ErrorHandling.h"

KV_MODULE("Modules/modMisc");

namespace kv {

// Counts characters by skipping UTF-8 continuation bytes (10xxxxxx) after each lead byte. For
// example, firstChars("éa", 1) steps past C3, skips A9 and stops at 2 bytes, giving "é". An n past
// the end gives the whole text.
std::string firstChars(const std::string& s, size_t n) {
    size_t i = 0, chars = 0;
    while (i < s.size() && chars < n) {
        ++i;
        while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
        ++chars;
    }
    return s.substr(0, i);
}

// A limit of zero or less, or a text already within it, comes back unchanged.
std::string FitBytes(const std::string& s, int32_t bytes) {
    if (bytes <= 0 || s.size() <= static_cast<size_t>(bytes)) return s;
    size_t end = static_cast<size_t>(bytes);
    while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
    return s.substr(0, end);
}

std::string RunDateNow() {
    std::time_t t = std::time(nullptr);
    std::tm local{};
    // localtime_r fills the caller's own tm rather than a shared static one.
    localtime_r(&t, &local);
    // tm_year counts from 1900 and tm_mon from 0, hence the offsets; the result looks like
    // "2000-01-31 09:05:00".
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                       local.tm_hour, local.tm_min, local.tm_sec);
}

void ShowForm(korvane::host::Form& form, bool modal) {
    KV_PROCEDURE("ShowForm", TopLevel).run([&] {
        KV_LINE;
        if (modal) {
            KV_LINE;
            form.show(true);
        } else if (korvane::host::Application::instance().modelessAllowed) {
            KV_LINE;
            form.show(false);
        } else {
            KV_LINE;
            form.show(true);
        }
    });
}

}  // namespace kv

#include "host/Failure.h"
#include "host/Ui.h"
#include "shared/App.h"

namespace kv {

void CheckAndSetMapUnits(korvane::host::Application* app) {
    namespace h = korvane::host;
    KV_PROCEDURE("CheckAndSetMapUnits", TopLevel).run([&] {
        KV_LINE;
        // A null application fails as "object not set" before any map is read.
        if (!app) h::failObjectNotSet();
        KV_LINE;
        h::MapPtr map = app->document()->focusMap();
        KV_LINE;
        // Only unknown units are changed. A map with known map units keeps its distance units too,
        // and the message comes before the change.
        if (map->mapUnits() == h::UnitUnknown) {
            KV_LINE;
            MsgBox("Map Units are unknown.\r\nSetting map units to metres.\r\nSetting distance units to kilometres.",
                   h::mb::Information, "Setting Map Units");
            KV_LINE;
            map->setMapUnits(h::UnitMeters);
            KV_LINE;
            map->setDistanceUnits(h::UnitKilometers);
        }
    });
}

}  // namespace kv

#include "host/map/FeatureLayer.h"

namespace kv {

namespace h = korvane::host;

namespace {
const char* const kNoLayer = "PopulateFieldListBox cannot find layer '";
}  // namespace

// dynamic_cast yields null for any layer that is not a feature layer, and that is turned into a
// type-mismatch failure.
h::FeatureLayer& featureLayerOf(const h::LayerPtr& layer) {
    auto* fl = dynamic_cast<h::FeatureLayer*>(layer.get());
    if (!fl) h::fail(h::err::TypeMismatch, "Korvane", "Type mismatch");
    return *fl;
}

std::vector<std::string> GetFields(const h::LayerPtr& layer) {
    std::vector<std::string> result;
    KV_PROCEDURE("GetFields", TopLevel).run([&] {
        KV_LINE;
        if (!layer) {
            MsgBox(std::string(kNoLayer) + "'", h::mb::Critical, "Layer Not Found");
            return;
        }
        KV_LINE;
        // A raster layer gives the fields of its attribute table.
        std::optional<h::Fields> found = h::layerFields(*layer);
        // With no fields found, featureLayerOf is called only to raise the type mismatch for
        // layers that are neither feature nor raster layers. A raster goes on to the "no fields"
        // message instead.
        if (!found && !std::dynamic_pointer_cast<h::RasterLayer>(layer)) featureLayerOf(layer);
        const h::Fields fields = found ? *found : h::Fields();
        KV_LINE;
        if (fields.count() == 0) {
            // A raster without a value table says why it has none, as korvane status does.
            auto rl = std::dynamic_pointer_cast<h::RasterLayer>(layer);
            std::string why = rl && rl->raster() ? rl->raster()->tableStatus() : std::string();
            // Strips the host's own wording from the status so the message does not say it twice.
            // For example, "no value table: file missing" becomes "file missing", and a bare "no
            // value table" is cleared, so no parenthesis follows.
            for (const std::string_view cut : {"no value table: ", ": no value table"}) {
                const size_t at = why.find(cut);
                if (at != std::string::npos) why.erase(at, cut.size());
            }
            if (why == "no value table") why.clear();
            MsgBox(layer->name() + " has no fields in it" +
                       (rl ? ": it has no value table" + (why.empty() ? std::string() : " (" + why + ")") : std::string()),
                   h::mb::OKOnly);
            return;
        }
        KV_LINE;
        result = fields.names();
    });
    return result;
}

bool ConfirmGeographicLayer(const std::string& layerName) {
    // DefaultButton2 makes No the default answer, so only an explicit Yes lets the run go on.
    return MsgBox("The layer '" + layerName +
                      "' is in geographic coordinates (degrees): its areas and lengths will be in square degrees and "
                      "degrees, which distort with latitude. Projecting the layer gives meaningful values.\r\nRun on "
                      "the geographic coordinates anyway?",
                  h::mb::YesNo | h::mb::Question | h::mb::DefaultButton2, "Geographic Coordinates") == h::mb::Yes;
}

bool AddField(const h::LayerPtr& layer, const std::string& name, int16_t width, int32_t type, int16_t decimals) {
    bool result = false;
    KV_PROCEDURE("AddField", TopLevel).run([&] {
        KV_LINE;
        // Application-defined error 600 (0x80040258).
        if (!layer) h::fail(static_cast<int32_t>(0x80040258), "Add Field", "Target layer not provided.");
        KV_LINE;
        auto fc = featureLayerOf(layer).featureClass();
        h::FieldDef def;
        def.name = name;
        // Width becomes the precision for every type, and the length only for text fields.
        def.precision = width;
        def.type = type;
        def.scale = decimals;
        if (type == h::FieldString) def.length = width;
        KV_LINE;
        fc->addField(def);
        // Set only after addField returns, so any failure before it leaves false.
        result = true;
    });
    return result;
}

h::LayerPtr FindLayerByName(const h::MapPtr& map, const std::string& name) {
    h::LayerPtr result;
    KV_PROCEDURE("FindLayerByName", TopLevel).run([&] {
        KV_LINE;
        if (!map) h::failObjectNotSet();
        KV_LINE;
        // Walks the map's indexed layers in order, and the return ends the search at the first
        // exact match.
        for (int32_t i = 0; i < map->layerCount(); ++i)
            if (map->layer(i)->name() == name) {
                result = map->layer(i);
                return;
            }
    });
    return result;
}

h::Geometry MeasuredShape(const h::Geometry& shape, ShapeTally* tally) {
    // Empty and valid shapes pass through uncounted; only an invalid non-empty shape is repaired
    // and counted.
    if (shape.isEmpty() || shape.isValid()) return shape;
    if (tally) ++tally->repaired;
    // The repair keeps a collapsed spike as a line: a patch is its polygons.
    return shape.makeValid().polygonalPart();
}

bool IsNoPatch(const h::Geometry& shape) { return shape.isEmpty(); }

std::optional<h::Geometry> PatchShape(const h::Geometry& shape, ShapeTally* tally) {
    if (IsNoPatch(shape)) {
        // A shapeless feature is counted as without a shape and never reaches the repair count.
        if (tally) ++tally->withoutShape;
        return std::nullopt;
    }
    return MeasuredShape(shape, tally);
}

void ReportPatchesLeftOut(const ShapeTally& shapes, const std::string& outOf, int64_t nullClasses,
                          int64_t nullRegions) {
    std::vector<std::string> parts;
    // The default of -1 fails each "> 0" test, so counts a run does not keep never appear.
    if (nullRegions > 0) parts.push_back(fmt::format("{} patches with no region value (null)", nullRegions));
    if (nullClasses > 0) parts.push_back(fmt::format("{} patches with no class value (null)", nullClasses));
    if (shapes.withoutShape > 0) parts.push_back(fmt::format("{} features without a shape", shapes.withoutShape));
    if (!parts.empty()) {
        std::string text = parts.front();
        // Joins with commas and puts "and" before the last part. For example, three parts give "A,
        // B and C", then " were left out" and outOf.
        for (size_t i = 1; i < parts.size(); ++i) text += (i + 1 == parts.size() ? " and " : ", ") + parts[i];
        MsgBox(text + " were left out" + outOf, h::mb::Information, "Patches Left Out");
    }
    if (shapes.repaired > 0)
        MsgBox(fmt::format("{} self-intersecting polygons were measured after repair.", shapes.repaired),
               h::mb::Information, "Polygons Repaired");
}

bool MayReplace(const std::string& path, bool yesByDefault) {
    std::error_code ec;
    // An empty path needs no question. symlink_status makes a link count as taken even when its
    // target is gone.
    if (path.empty() || !std::filesystem::exists(std::filesystem::symlink_status(path, ec))) return true;
    // With yesByDefault the flag adds nothing, so the first button, Yes, stays the default.
    int32_t buttons = h::mb::YesNo | h::mb::Exclamation | (yesByDefault ? 0 : h::mb::DefaultButton2);
    return MsgBox(path + " already exists.\r\nDo you want to replace it?", buttons, "Save As") == h::mb::Yes;
}

// The destructor puts the default pointer back, so the cursor resets on any way out of the scope,
// exceptions included.
WaitCursor::WaitCursor() { h::Application::instance().setMousePointer(h::Application::Pointer::Wait); }
WaitCursor::~WaitCursor() { h::Application::instance().setMousePointer(h::Application::Pointer::Default); }

}  // namespace kv
