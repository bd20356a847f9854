/*
 * clsG_Intersect combines two grid layers into one integer grid. It is enabled while the map holds
 * at least two raster layers. OnClick has the user pick a first grid. It then picks a second from
 * the remaining names, checks that the two grids align and hold integers, combines them, and saves
 * the result and adds it to the map.
 */
#include "raster/Classes/clsG_Intersect.h"

#include "host/Failure.h"
#include "host/Ui.h"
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

clsG_Intersect::clsG_Intersect()
    : GridCachingCommand("Classes/clsG_Intersect", "gridIntersect", "Intersect (Combine) Grids") {}

bool clsG_Intersect::EnabledTest() {
    h::MapPtr map = Map();
    if (!map || map->layerCount() <= 1) return false;
    int grids = 0;
    for (const h::LayerPtr& l : map->layers())
        if (l->kind() == h::LayerKind::Raster && ++grids > 1) break;
    return grids >= 2;
}

void clsG_Intersect::OnClick() {
    ScratchRasters scratch;
    StageProgress progress;
    KV_MEMBER("ICommand_OnClick").run([&] {
        KV_LINE;
        h::MapPtr map = Map();
        // OnClick repeats the map checks because it can run without Enabled having been asked.
        if (!map || map->layerCount() == 0) {
            MsgBox("There are no layers loaded.  Cannot continue.", h::mb::OKOnly);
            return;
        }
        if (!hook()) {
            MsgBox("Error with ArcMap hook", h::mb::Exclamation, "Cannot Continue");
            return;
        }
        KV_LINE;
        auto isGrid = [](const h::Layer& l) { return l.kind() == h::LayerKind::Raster; };
        LayerChoice first = ListLayers(map, isGrid);
        if (first.names.empty()) {
            MsgBox("The map has no grid layer to combine.", h::mb::Exclamation, "Cannot Continue");
            return;
        }
        std::string firstName = ListInput("\r\nPick first grid", first.names, "Grid to Combine");
        if (firstName.empty()) return;
        KV_LINE;
        LayerChoice second;
        // Names equal to the first choice are all left out. Example: from {"dem", "dem", "slope"},
        // picking "dem" leaves {"slope"}.
        for (size_t i = 0; i < first.names.size(); ++i)
            if (first.names[i] != firstName) {
                second.names.push_back(first.names[i]);
                second.layers.push_back(first.layers[i]);
            }
        if (second.names.empty()) {
            MsgBox("The map has no second grid layer to combine with " + firstName + ".", h::mb::Exclamation,
                   "Cannot Continue");
            return;
        }
        std::string secondName = ListInput("\r\nPick second grid", second.names, "Grid to Combine");
        if (secondName.empty()) return;
        KV_LINE;
        std::string savePath = GetSaveLocation();
        if (savePath.empty()) return;
        auto [folder, name] = SplitSavePath(savePath);

        // Each grid is read from its own layer's dataset.
        KV_LINE;
        auto a = std::dynamic_pointer_cast<h::RasterLayer>(first.find(firstName));
        auto b = std::dynamic_pointer_cast<h::RasterLayer>(second.find(secondName));
        // Each name is looked up in the list it was chosen from.
        if (!a || !a->raster() || !b || !b->raster()) h::failObjectNotSet();
        std::vector<h::RasterDatasetPtr> grids = {a->raster(), b->raster()};
        // An empty string means the grids can be combined; otherwise its text becomes the reason
        // shown.
        if (std::string why = h::alignmentProblem(grids); !why.empty()) {
            MsgBox("The grids cannot be combined: " + why + ".", h::mb::Exclamation, "Cannot Continue");
            return;
        }
        // Only the first grid that is not an integer grid is named.
        for (const h::RasterDatasetPtr& g : grids)
            if (!g->isIntegerGrid()) {
                MsgBox("The grids cannot be combined: " + g->name() + " is not an integer grid.", h::mb::Exclamation,
                       "Cannot Continue");
                return;
            }
        KV_LINE;
        h::RasterAnalysisEnvironment env;
        progress.stage("Combining " + firstName + " and " + secondName);
        // The combined raster stays with scratch until SaveAndAddGrid has used it.
        h::RasterDatasetPtr combined = scratch.keep(h::combine(grids, env));
        KV_LINE;
        progress.stage("Saving " + name);
        SaveAndAddGrid(combined, folder, name, map);
    });
}

}  // namespace kv
