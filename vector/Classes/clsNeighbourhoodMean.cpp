/*
 * Runs the neighbourhood-mean command on the one selected polygon layer. It checks the map, the
 * hook and the selection, then asks in turn for a numeric source field, a non-negative threshold
 * distance and a numeric target field, which may be a new field added through the add-field
 * dialog. Those choices go to RunNeighbourhoodMean together with a callback that moves the
 * progress bar. A new field is added inside an EditSession that is committed only when the run
 * returns, or when the run stops with the field-type message before any mean. MapUnitName supplies
 * the units text shown in the distance prompt.
 */
#include "vector/Classes/clsNeighbourhoodMean.h"

#include <algorithm>
#include <optional>

#include "host/Ui.h"
#include "host/map/FeatureLayer.h"
#include "shared/App.h"
#include "shared/ErrorHandling.h"
#include "shared/frmAddField.h"
#include "shared/frmProgress.h"
#include "shared/modMisc.h"
#include "shared/modSimpleInput.h"
#include "vector/Modules/modNeighbourhoodMean.h"
#include "vector/Modules/modDerivedFields.h"

KV_MODULE("Classes/clsNeighbourhoodMean");

namespace kv {

namespace h = korvane::host;

// Picks the display name by index for codes 0 to 12; a negative code or one above 12 gives an
// empty string.
std::string MapUnitName(int32_t code) {
    static const char* const names[] = {"Unknown",     "Inches",      "Points",     "Feet",       "Yards",
                                        "miles",       "Nautical miles", "Millimeters", "Centimeters", "Meters",
                                        "Kilometers",  "Decimal degrees", "Decimeters"};
    if (code < 0 || code > 12) return {};
    return names[code];
}

clsNeighbourhoodMean::clsNeighbourhoodMean()
    : VectorCommand(kvModulePath_, "neighbourhood_mean", "Neighbourhood mean", EnabledRule::LayerSelected) {}

namespace {

// The four numeric field types accepted for both the source and the target of the mean; any other
// type is refused through fieldTypeMessage.
bool isMeanFieldType(int32_t t) {
    return t == h::FieldSmallInteger || t == h::FieldInteger || t == h::FieldSingle || t == h::FieldDouble;
}

// Puts the reason on the first line and the offending field on the second; each caller returns
// right after it.
void fieldTypeMessage(const std::string& first, const std::string& field) {
    MsgBox(first + "\r\nField \"" + field + "\" is not numeric.", h::mb::Information, "Field Type Error");
}

}  // namespace

void clsNeighbourhoodMean::clickWithoutDialog() {
    KV_PROCEDURE("ICommand_OnClick", TopLevel).run([&] {
        KV_LINE;
        h::MapPtr map = Map();
        if (!map || map->layerCount() == 0) {
            MsgBox("There are no layers loaded.  Cannot continue", h::mb::OKOnly);
            return;
        }
        if (!hook()) {
            MsgBox("Error with ArcMap hook", h::mb::Exclamation, "Cannot Continue");
            return;
        }
        KV_LINE;
        // Comes after the hook check because it is handed the hook.
        CheckAndSetMapUnits(hook());
        KV_LINE;
        h::LayerPtr selected = hook()->document()->selectedLayer();
        if (!selected) {
            MsgBox("You need to have one, and only one, layer selected.", h::mb::Information, "Invalid Layer Selection");
            return;
        }
        KV_LINE;
        h::FeatureLayer& layer = featureLayerOf(selected);
        h::FeatureClassPtr fc = layer.featureClass();
        // Only polygons have the area centroids the means are taken between.
        if (fc->shapeType() != h::ShapeType::Polygon) {
            MsgBox("Neighbourhood means are taken between polygons; " + layer.name() + " is not a polygon layer.",
                   h::mb::Information, "Invalid Layer Selection");
            return;
        }
        KV_LINE;
        // The distances are measured in the layer's own coordinates: the
        // prompt names its units when they are known and not the map's.
        std::string units = MapUnitName(map->mapUnits());
        // A layer units code of 0 counts as unknown and keeps the map units in the prompt; e.g.
        // map units 9 and layer units 3 give "Using the layer's coordinate units of Feet".
        int32_t layerUnits = fc->units();
        std::string unitLine = "Using current map units of " + units;
        if (layerUnits != 0 && layerUnits != map->mapUnits())
            unitLine = "Using the layer's coordinate units of " + MapUnitName(layerUnits);
        std::string title = "Neighbourhood Mean for " + layer.name();
        KV_LINE;
        std::vector<std::string> names = GetFields(selected);
        std::string source = ListInput("Choose a field from which to derive a mean", names, title);
        if (source.empty()) return;
        // A negative index means the name was not found; that case and a non-numeric type share
        // one message.
        int32_t sourceIndex = fc->findField(source);
        if (sourceIndex < 0 || !isMeanFieldType(fc->fields().field(sourceIndex).type)) {
            fieldTypeMessage("Derivation field must be of numeric type.", source);
            return;
        }
        KV_LINE;
        std::string answer = h::InputBox("Threshold Distance?\r\n" + unitLine, title, "2000");
        double threshold = 0;
        // Asks until a non-negative number is given, and an empty answer ends the command; the
        // retries leave out the units line, so only the first prompt names the units.
        for (;;) {
            if (answer.empty()) return;
            if (!h::parseNumber(answer, threshold)) {
                MsgBox("Invalid entry.  Must be a number.", h::mb::Exclamation, "Bad Data Type");
            } else if (threshold < 0) {
                MsgBox("Invalid entry.  The distance must not be negative.", h::mb::Exclamation, "Bad Data Type");
            } else {
                break;
            }
            answer = h::InputBox("Threshold Distance?", title, "2000");
        }
        KV_LINE;
        // The sentinel is appended after the source was chosen, so it can be picked as the target
        // but never as the source.
        names.push_back("<New Field>");
        std::string target = ListInput("Choose a field for the mean", names, title);
        if (target.empty()) return;
        // A field added here reaches the file with the means, or not at
        // all: a failed write or a kill takes it with them. Stopped with a
        // message before the first mean, the run keeps it.
        std::optional<h::EditSession> edit;
        if (target == "<New Field>") {
            KV_LINE;
            // The session is opened before the dialog so that the field the dialog adds belongs to
            // it.
            edit.emplace(*fc);
            int32_t before = fc->fields().count();
            frmAddField dlg;
            dlg.setLayer(selected);
            ShowForm(dlg, true);
            // An unchanged field count means the dialog added nothing, and the command ends before
            // any mean is computed.
            if (fc->fields().count() == before) return;
            // The newest field is taken to be the last one in the field list.
            target = fc->fields().field(fc->fields().count() - 1).name;
        }
        int32_t targetIndex = fc->findField(target);
        if (targetIndex < 0 || !isMeanFieldType(fc->fields().field(targetIndex).type)) {
            fieldTypeMessage("Destination field must be of numeric type.", target);
            if (edit) edit->commit();
            return;
        }
        KV_LINE;
        frmProgress progress;
        progress.load();
        // With no selection every row is counted, otherwise only the selected rows; the count is
        // clamped to INT32_MAX because the bar takes a 32-bit maximum.
        progress.setMax(static_cast<int32_t>(std::min<int64_t>(
            layer.selectionSet().empty() ? fc->rowCount() : layer.selectionSet().count(), INT32_MAX)));
        progress.setValue(0);
        progress.setOwner(hook()->hWnd());
        ShowForm(progress, false);
        KV_LINE;
        try {
            // The callback clamps each count to this maximum, so a count past it leaves the bar
            // full instead of overflowing the cast.
            int32_t max = progress.progBar().max() > 0 ? static_cast<int32_t>(progress.progBar().max()) : 0;
            RunNeighbourhoodMean(*fc, &layer.selectionSet(), sourceIndex, targetIndex, threshold, [&](int64_t done) {
                progress.setValue(static_cast<int32_t>(std::min<int64_t>(done, max)));
            });
        } catch (const RunRefused& f) {
            // A refused run returns without committing, so a field added above goes with the
            // uncommitted session.
            progress.unload();
            MsgBox(f.description() + "\r\nNothing was changed.", h::mb::Exclamation, "Neighbourhood Mean");
            return;
        }
        KV_LINE;
        // The commit waits until the run has returned, so a new field and its means reach the file
        // together.
        if (edit) edit->commit();
        progress.unload();
    });
}

}  // namespace kv
