#include "vector/Modules/modMisc.h"

#include "host/Application.h"
#include "host/Failure.h"
#include "shared/ErrorHandling.h"

KV_MODULE("Modules/modMisc");

namespace kv {

namespace h = korvane::host;

bool IsLayerSelected(h::Application* app) {
    bool result = false;
    KV_PROCEDURE("IsLayerSelected", TopLevel).run([&] {
        KV_LINE;
        if (!app) h::failObjectNotSet();
        KV_LINE;
        h::MapPtr map = app->document()->focusMap();
        KV_LINE;
        if (map->layerCount() < 1) return;
        KV_LINE;
        h::LayerPtr sel = app->document()->selectedLayer();
        KV_LINE;
        if (!sel) return;
        KV_LINE;
        result = sel->kind() == h::LayerKind::Feature;
    });
    return result;
}

}  // namespace kv

#include <algorithm>
#include <cctype>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "host/System.h"
#include "host/Ui.h"
#include "shared/App.h"
#include "shared/modMisc.h"
#include "vector/Modules/modRunChecks.h"

namespace kv {

namespace {
std::string upper(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
    return s;
}
}  // namespace

void AddFeatureLayerNames(const h::MapPtr& map, h::ListBox& list) {
    if (!map) return;
    for (const h::LayerPtr& layer : map->layers())
        if (layer->kind() == h::LayerKind::Feature) list.addItem(layer->name());
}

void PopulateFieldListBox(const h::LayerPtr& layer, h::ComboBox& combo) {
    KV_PROCEDURE("PopulateFieldListBox", TopLevel).run([&] {
        KV_LINE;
        if (!layer) {
            MsgBox("PopulateFieldListBox cannot find layer ''", h::mb::Critical, "Layer Not Found");
            return;
        }
        KV_LINE;
        const h::Fields& fields = featureLayerOf(layer).featureClass()->fields();
        KV_LINE;
        if (fields.count() > 0) {
            combo.clear();
            for (int32_t i = 0; i < fields.count(); ++i) {
                KV_LINE;
                const std::string& name = fields.field(i).name;
                std::string u = upper(name);
                if (u != "FID" && u != "SHAPE") combo.addItem(name);
            }
            return;
        }
        KV_LINE;
        MsgBox(layer->name() + " has no fields in it", h::mb::OKOnly);
    });
}

std::optional<h::Cursor> getCursor(const h::LayerPtr& layer, const std::string& whereClause) {
    std::optional<h::Cursor> result;
    KV_PROCEDURE("getCursor", TopLevel).run([&] {
        KV_LINE;
        h::FeatureLayer& fl = featureLayerOf(layer);
        KV_LINE;
        const h::SelectionSet& sel = fl.selectionSet();
        bool onSelection = sel.count() > 0;
        KV_LINE;
        if (whereClause.empty()) {
            KV_LINE;
            result = onSelection ? sel.search(nullptr, false) : fl.featureClass()->search(nullptr, false);
            return;
        }
        // From here on a rejected clause gives nothing, without a message:
        // callers try again with another clause.
        h::QueryFilter filter(whereClause);
        try {
            result = onSelection ? sel.search(&filter, false) : fl.featureClass()->search(&filter, false);
        } catch (const h::Failure&) {
            result.reset();
        }
    });
    return result;
}

namespace {

// The work of AddAreaAndPerimFields under the caller's procedure. raise:
// a refusal fails (with the message's text) instead of showing its box.
void addAreaAndPerimeter(Procedure& kvProc_, const h::LayerPtr& layer, bool noConfirm, AreaAndPerimeter* written,
                         bool raise, ShapeTally* tally, h::AfterBox afterRefusal) {
    AreaAndPerimeter values;
    auto refuse = [&](const std::string& text, int32_t style, const std::string& title) {
        if (raise) h::fail(h::err::HostGeneric, "Korvane", text);
        kv::MsgBox(text, style, title, afterRefusal);
    };
    KV_LINE;
    if (!layer) {
        refuse("Requested layer cannot be found.  Cannot add Area and Perimeter fields", h::mb::Information,
               "Invalid Layer Selection");
        return;
    }
    KV_LINE;
    auto fc = featureLayerOf(layer).featureClass();
    KV_LINE;
    std::string dbf = h::fs::BuildPath(fc->workspacePath(), fc->name() + ".dbf");
    KV_LINE;
    if (h::fs::IsReadOnly(dbf)) {
        refuse("Cannot add area and perimeter to " + fc->name() + ".\r\nFile is Read-Only.", h::mb::OKOnly,
               "File Access Error");
        return;
    }
    // Areas and perimeters belong to polygons: a point or line layer is
    // refused before any field is made.
    KV_LINE;
    if (fc->shapeType() != h::ShapeType::Polygon) {
        refuse("Cannot add area and perimeter to " + fc->name() + ".\r\nThe layer does not hold polygons.",
               h::mb::Exclamation, "Invalid Layer Selection");
        return;
    }
    // Every feature is measured and checked before the first write, so
    // that the source is changed whole or not at all: a shape that is not a
    // polygon, or a value its field cannot hold, stops the command here. A
    // feature without a shape is no patch: its fields get no value.
    KV_LINE;
    std::vector<std::optional<std::pair<double, double>>> measures;
    ShapeTally seen;   // told to the caller once the fields are written
    {
        h::Cursor check = fc->search(nullptr, true);
        while (auto feature = check.next()) {
            const h::Geometry& shape = feature->shape();
            if (!shape.isEmpty() && shape.type() != h::ShapeType::Polygon)
                h::fail(h::err::HostGeneric, "Korvane",
                        "Feature " + std::to_string(feature->oid()) + " has no polygon shape.");
            const std::optional<h::Geometry> measured = PatchShape(shape, &seen);
            measures.push_back(measured ? std::optional(std::pair(measured->area(), measured->length()))
                                        : std::nullopt);
        }
    }
    for (const char* name : {"Area", "Perimeter"}) {
        int32_t index = fc->findField(name);
        if (index < 0) continue;
        const h::FieldDef& f = fc->fields().field(index);
        for (const auto& measure : measures) {
            if (!measure) continue;
            double v = std::string(name) == "Area" ? measure->first : measure->second;
            bool fits = f.type == h::FieldSingle || f.type == h::FieldDouble
                            ? f.precision <= 0 || fmt::format("{:.{}f}", v, f.scale).size() <= static_cast<size_t>(f.precision)
                            : f.type != h::FieldString;
            if (!fits)
                h::fail(h::err::HostGeneric, "Korvane",
                        fmt::format("The {} {} does not fit the field {} of {}.  Nothing was changed.",
                                    std::string(name) == "Area" ? "area" : "perimeter", v, name, fc->name()));
        }
    }
    // The new fields and the values reach the files together, in one
    // edit session: a failure on the way leaves them as they were.
    h::EditSession edit(*fc);
    // The missing fields are added together, so that a table that cannot
    // hold both is refused for both.
    std::vector<h::FieldDef> missing;
    for (const char* name : {"Area", "Perimeter"})
        if (fc->findField(name) == -1) missing.push_back({name, h::FieldSingle, 0, 20, 5});
    KV_LINE;
    fc->addFields(missing);
    const size_t added = missing.size();
    auto prepare = [&](const char* name, const char* question) {
        int32_t index = fc->findField(name);
        if (fc->fields().count() - index <= static_cast<int32_t>(added)) return index;   // added just now
        if (noConfirm) return index;
        int32_t answer = MsgBox(question, h::mb::YesNo | h::mb::Question | h::mb::DefaultButton2, "Confirm Changes");
        return answer == h::mb::Yes ? index : -1;
    };
    KV_LINE;
    int32_t areaIndex = prepare("Area", "Overwrite existing Area field?");
    KV_LINE;
    int32_t perimIndex = prepare("Perimeter", "Overwrite existing Perimeter field?");
    if (areaIndex < 0 && perimIndex < 0) return;
    KV_LINE;
    h::Cursor cursor = fc->update(nullptr, false);
    KV_LINE;
    size_t at = 0;
    while (auto feature = cursor.next()) {
        KV_LINE;
        if (at >= measures.size()) break;
        const std::optional<std::pair<double, double>>& measure = measures[at++];
        const double area = measure ? measure->first : 0, perimeter = measure ? measure->second : 0;
        // Only these two fields are written: every other field keeps the
        // bytes the file holds.
        if (areaIndex >= 0) feature->setValue(areaIndex, measure ? h::Value(area) : h::Value());
        if (perimIndex >= 0) feature->setValue(perimIndex, measure ? h::Value(perimeter) : h::Value());
        KV_LINE;
        cursor.updateRow(*feature);
        if (written && feature->oid() == static_cast<int64_t>(values.area.size())) {
            values.area.push_back(area);
            values.perimeter.push_back(perimeter);
        }
    }
    KV_LINE;
    edit.commit();
    if (tally) *tally = seen;
    if (written && areaIndex >= 0 && perimIndex >= 0 &&
        static_cast<int64_t>(values.area.size()) == fc->rowCount())
        *written = std::move(values);
}

}  // namespace

void AddAreaAndPerimFields(const h::LayerPtr& layer, bool noConfirm, AreaAndPerimeter* written, ShapeTally* tally,
                           h::AfterBox afterRefusal) {
    if (written) *written = AreaAndPerimeter();
    KV_PROCEDURE("AddAreaAndPerimFields", TopLevel).run([&] {
        addAreaAndPerimeter(kvProc_, layer, noConfirm, written, false, tally, afterRefusal);
    });
}

void AddAreaAndPerimFieldsOrFail(const h::LayerPtr& layer) {
    Procedure kvProc_("AddAreaAndPerimFields", kvModulePath_, Inner);
    addAreaAndPerimeter(kvProc_, layer, true, nullptr, true, nullptr, h::AfterBox::Unsaid);
}

}  // namespace kv
