/*
 * Drives the raster library's Create Core Areas dialog. Form_Load lists the map's polygon layers
 * and disables the batch button, and OK passes the choices to RunChosen. CreateCores runs one
 * core-area job: StartCores, then a CoreAreaRun stepped once per feature with a progress window,
 * then finish, PlaceCoreShapefile and an optional hidden layer. pendingCores_ is reset on every
 * exit from CreateCores.
 */
#include "raster/Forms/frmCores.h"

#include <memory>
#include <optional>

#include "host/Failure.h"
#include "host/Ui.h"
#include "host/map/FeatureLayer.h"
#include "raster/Modules/modMisc.h"
#include "shared/App.h"
#include "shared/ErrorHandling.h"
#include "shared/frmProgress.h"
#include "shared/modCoreAreas.h"
#include "shared/modMisc.h"

KV_MODULE("Forms/frmCores");

namespace kv {

namespace h = korvane::host;

namespace {

// The run's progress window, closed however the run ends.
struct ProgressWindow {
    // The destructor swallows any exception from unload, so closing the window while another
    // failure unwinds cannot throw a second time.
    std::unique_ptr<frmProgress> form = std::make_unique<frmProgress>();
    ~ProgressWindow() {
        try {
            form->unload();
        } catch (...) {
        }
    }
};

// This is false for layers that are not feature layers and for a feature layer with no feature
// class.
bool isPolygonLayer(const h::LayerPtr& layer) {
    auto* fl = dynamic_cast<h::FeatureLayer*>(layer.get());
    return fl && fl->featureClass() && fl->featureClass()->shapeType() == h::ShapeType::Polygon;
}

}  // namespace

void frmCores::Form_Load() {
    KV_PROCEDURE("Form_Load", TopLevel).run([&] {
        KV_LINE;
        h::MapPtr map = Map();
        auto& lst = get<h::ListBox>("lstLayers");
        KV_LINE;
        if (map)
            for (const h::LayerPtr& layer : map->layers())
                if (isPolygonLayer(layer)) lst.addItem(layer->name());
        KV_LINE;
        ResetChoices();
        // This library keeps no batch file.
        get<h::CommandButton>("cnmdBatch").setEnabled(false);
    });
}

void frmCores::FillIdFields(const h::LayerPtr& layer, h::ComboBox& combo) { PopulateFieldListBox(layer, combo); }

void frmCores::cmdOK_Click() {
    KV_PROCEDURE("cmdOK_Click", TopLevel).run([&] {
        RunChosen(kvProc_);
        // The dialog stays open for another run.
    });
}

void frmCores::cnmdBatch_Click() {
    KV_PROCEDURE("cnmdBatch_Click", TopLevel).run([] {});
}

void frmCores::CreateCores(const std::string& folderName, const std::string& shapefileName,
                           const std::string& strLayerName, const std::string& strIDFieldName, double strBufferSize,
                           bool blnExplode, bool blnAddToMap) {
    // No handler of its own: a failure goes to the caller's report. This
    // procedure only numbers the lines the stages reach.
    ::kv::Procedure kvProc_("CreateCores", kvModulePath_, Inner);
    // The reset runs on each way out: the early return, a throw from any stage, or the normal end.
    struct DropUnfinished {
        std::unique_ptr<h::DatasetReplacement>& pending;
        ~DropUnfinished() { pending.reset(); }
    } dropUnfinished{pendingCores_};

    KV_LINE;
    h::MapPtr map = Map();
    std::optional<CoreStart> start = StartCores(kvProc_, map, folderName, shapefileName, strLayerName, strIDFieldName,
                                                "Error in creating layer " + shapefileName);
    // No start means the run was refused, and nothing is created.
    if (!start) return;
    h::FeatureClassPtr cores = start->cores;

    KV_LINE;
    // Every patch is in the grid library's output, an empty core too.
    CoreAreaRun run(kvProc_, start->source, cores, strBufferSize, blnExplode, true);
    ProgressWindow progress;
    KV_LINE;
    // A failure to show the window is ignored; the run continues and the window is still updated
    // and unloaded.
    try {
        ShowForm(*progress.form, false);
    } catch (...) {
    }
    KV_LINE;
    // The maximum is clamped to at least 1 before the cast. Example: with run.total() at 0 the
    // maximum is 1, and the loop does not run.
    progress.form->setMax(static_cast<int32_t>(std::max<int64_t>(run.total(), 1)));
    progress.form->setValue(0);

    // Each step handles one feature and then advances the bar by one, so the bar reaches total()
    // when feature() turns false.
    while (run.feature()) {
        run.step(kvProc_);
        KV_LINE;
        progress.form->setValue(progress.form->Value() + 1);
    }
    run.finish(kvProc_);

    KV_LINE;
    // The handle from StartCores is released. The layer added to the map is built on what
    // PlaceCoreShapefile returns.
    cores.reset();
    cores = PlaceCoreShapefile();
    KV_LINE;
    if (blnAddToMap) {
        auto layer = std::make_shared<h::FeatureLayer>(cores, cores->name());
        layer->setVisible(false);
        KV_LINE;
        map->addLayer(layer);
    }
    ReportPatchesLeftOut(run.shapes(), " of the core areas.");
}

}  // namespace kv
