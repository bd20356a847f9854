#pragma once
// Layer, field and cursor utilities of the vector library.
#include <optional>
#include <string>
#include <vector>

#include "host/Forms.h"
#include "host/Ui.h"
#include "host/map/FeatureLayer.h"
#include "shared/modMisc.h"

namespace korvane::host { class Application; }

namespace kv {

// True when the layer selected in the table of contents is a feature layer.
bool IsLayerSelected(korvane::host::Application* app);

// Adds the names of the map's top-level feature layers to the list, in map
// order (nothing for no map). Failures pass to the caller.
void AddFeatureLayerNames(const korvane::host::MapPtr& map, korvane::host::ListBox& list);

// Refills the combo box with the layer's field names, without FID and Shape.
void PopulateFieldListBox(const korvane::host::LayerPtr& layer, korvane::host::ComboBox& combo);

// A cursor over the layer's selected features (all features when none is
// selected), filtered by the where clause when one is given. Nothing, with
// no message, when the data source rejects the clause.
std::optional<korvane::host::Cursor> getCursor(const korvane::host::LayerPtr& layer, const std::string& whereClause);

// Gives a polygon shapefile layer the fields Area and Perimeter and fills
// them from every feature's shape. With noConfirm false the user is asked
// before an existing field is overwritten.
//
// A feature without a shape is no patch: both its fields are left without a
// value. written, when given, receives the values as computed (full
// precision; 0 for a feature without a shape), one per feature in object-id
// order; it stays empty unless both fields were filled for every feature.
// tally, when given, receives the count of the features without a shape and
// of the polygons measured after repair, once the fields are written. A layer that cannot be given the fields is refused
// with a message, after which the caller goes on or stops as afterRefusal
// says (the regional run goes on without them).
struct AreaAndPerimeter {
    std::vector<double> area, perimeter;
};
void AddAreaAndPerimFields(const korvane::host::LayerPtr& layer, bool noConfirm,
                           AreaAndPerimeter* written = nullptr, ShapeTally* tally = nullptr,
                           korvane::host::AfterBox afterRefusal = korvane::host::AfterBox::Unsaid);
// The same without a question, for a caller that reports for itself: every
// refusal and failure is raised to it, with the layer's files as they were.
void AddAreaAndPerimFieldsOrFail(const korvane::host::LayerPtr& layer);

}  // namespace kv
