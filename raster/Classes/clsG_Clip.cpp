/*
 * clsG_Clip clips a grid layer to a polygon layer. It is enabled while the focused map has at
 * least one feature layer and at least one raster layer. OnClick asks for the grid, the polygon
 * layer and a save path. It then rasterizes the polygons onto the grid's own cells, extracts the
 * grid through that mask, and saves the result and adds it to the map. Intermediate rasters stay
 * with scratch, and every early return ends the command with nothing made.
 */
#include "raster/Classes/clsG_Clip.h"

#include "host/Failure.h"
#include "host/Ui.h"
#include "host/map/FeatureLayer.h"
#include "host/map/RasterLayer.h"
#include "host/raster/RasterOperators.h"
#include "raster/Modules/modGridOutput.h"
#include "raster/Modules/modMisc.h"
#include "raster/Modules/modSimpleInput.h"
#include "shared/App.h"
#include "shared/ErrorHandling.h"
#include "shared/modSimpleInput.h"

namespace kv {

namespace h = korvane::host;

clsG_Clip::clsG_Clip() : GridCachingCommand("Classes/clsG_Clip", "gridClip", "Clip Grids to Polygon Theme") {}

bool clsG_Clip::EnabledTest() {
    h::MapPtr map = Map();
    // A map with one layer cannot hold both kinds, so it is refused before the loop.
    if (!map || map->layerCount() <= 1) return false;
    bool feature = false, raster = false;
    for (const h::LayerPtr& l : map->layers()) {
        // Any feature layer counts here; OnClick later offers only polygon layers.
        feature = feature || l->kind() == h::LayerKind::Feature;
        raster = raster || l->kind() == h::LayerKind::Raster;
    }
    return feature && raster;
}

void clsG_Clip::OnClick() {
    ScratchRasters scratch;
    StageProgress progress;
    // scratch and progress are declared outside the lambda, so they last for the whole run.
    KV_MEMBER("ICommand_OnClick").run([&] {
        KV_LINE;
        if (!hook()) {
            MsgBox("Error with ArcMap hook", h::mb::Exclamation, "Cannot Continue");
            return;
        }
        KV_LINE;
        h::MapPtr map = Map();
        if (!map || map->layerCount() < 2) {
            MsgBox("Map must have 2 or more layers.", h::mb::Exclamation, "Cannot Continue");
            return;
        }
        KV_LINE;
        LayerChoice grids = ListLayers(map, [](const h::Layer& l) { return l.kind() == h::LayerKind::Raster; });
        if (grids.names.empty()) {
            MsgBox("The map has no grid layer to clip.", h::mb::Exclamation, "Cannot Continue");
            return;
        }
        std::string gridName = ListInput("\r\nPick the Grid theme to clip", grids.names, "Choose Theme to Clip");
        // An empty choice ends the command.
        if (gridName.empty()) return;
        KV_LINE;
        LayerChoice polygons = ListLayers(map, [](const h::Layer& l) {
            auto* f = dynamic_cast<const h::FeatureLayer*>(&l);
            return f && f->featureClass() && f->featureClass()->shapeType() == h::ShapeType::Polygon;
        });
        if (polygons.names.empty()) {
            MsgBox("The map has no polygon layer to clip with.", h::mb::Exclamation, "Cannot Continue");
            return;
        }
        std::string clipName = ListInput("\r\nPick the polygon theme to clip with", polygons.names, "Choose Clip Theme");
        if (clipName.empty()) return;
        KV_LINE;
        std::string savePath = GetSaveLocation();
        if (savePath.empty()) return;
        auto [folder, name] = SplitSavePath(savePath);

        // The layers chosen are those of the lists shown.
        KV_LINE;
        // Layers are found in the same lists the user picked from, so the chosen name maps to the
        // layer that was shown.
        auto grid = std::dynamic_pointer_cast<h::RasterLayer>(grids.find(gridName));
        auto clip = std::dynamic_pointer_cast<h::FeatureLayer>(polygons.find(clipName));
        if (!grid || !grid->raster() || !clip) h::failObjectNotSet();
        h::RasterDatasetPtr raster = grid->raster();
        KV_LINE;
        h::RasterAnalysisEnvironment env;
        // The cell size, mask and extent all come from the grid itself, so the rasterized polygons
        // line up with its cells.
        env.setCellSizeFrom(*raster);
        env.mask = raster;
        env.setExtentFrom(*raster);
        // The polygons (the selected ones, when there is a selection) are
        // rasterized straight onto the grid's cells.
        KV_LINE;
        // With no selection, nullptr stands for every polygon of the layer.
        const h::SelectionSet* selection = clip->selectionSet().empty() ? nullptr : &clip->selectionSet();
        h::FeatureClassPtr fc = clip->featureClass();
        progress.stage("Rasterizing " + clipName);
        // The value burnt into each cell comes from the feature class's first field.
        h::RasterDatasetPtr maskGrid = scratch.keep(h::featuresToRaster(
            fc, selection, fc->fields().field(0).name, env.outputLattice(*raster), env, {}, raster->spatialReference()));
        // No polygon over a cell centre (an empty layer or selection, or
        // polygons beside the grid): the clip would hold no value.
        if (!HasDataCells(*maskGrid)) {
            MsgBox(NoDataCellsMessage("The clip of " + gridName + " by " + clipName,
                                      "no polygon covers the centre of any of its cells"),
                   h::mb::Exclamation, "No Data");
            return;
        }
        KV_LINE;
        // A default environment is used because both inputs already lie on the grid's lattice.
        h::RasterAnalysisEnvironment plain;
        progress.stage("Clipping " + gridName);
        h::RasterDatasetPtr clipped = scratch.keep(h::extractByMask(raster, maskGrid, plain));
        KV_LINE;
        progress.stage("Saving " + name);
        SaveAndAddGrid(clipped, folder, name, map);
    });
}

}  // namespace kv
