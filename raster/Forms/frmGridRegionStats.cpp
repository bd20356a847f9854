// The Regions Statistics dialog (frmGridRegionStats): layout, the layer and
// field lists, the output table, the parameter dialog, the OK checks and the
// cross-tabulations. The run itself is in frmGridRegionStatsRun.cpp.
#include "raster/Forms/frmGridRegionStats.h"

#include <filesystem>

#include "host/Failure.h"
#include "host/Forms.h"
#include "host/System.h"
#include "host/Ui.h"
#include "host/map/FeatureLayer.h"
#include "host/map/RasterLayer.h"
#include "raster/Forms/frmAnalParams.h"
#include "raster/Modules/modFragStats.h"
#include "raster/Modules/modGridMetrics.h"
#include "raster/Modules/modRunFragStats.h"
#include "raster/Modules/UtilModule.h"
#include "raster/Modules/modMisc.h"
#include "raster/Modules/modRegionStats.h"
#include "shared/App.h"
#include "shared/ErrorHandling.h"
#include "shared/modMisc.h"

KV_MODULE("Forms/frmGridRegionStats");

namespace kv {

namespace h = korvane::host;

// The landscape flag goes first, and then the four metric flags as one list.
std::string RegionStatsToRun(bool landscape, bool cwed, bool mpi, bool mnn, bool iji) {
    // The optional metrics in the grid metric catalogue's order.
    return RegionStatsRequest(landscape, {cwed, mpi, mnn, iji});
}

frmGridRegionStats::frmGridRegionStats() : KorvaneForm("frmGridRegionStats", kvModulePath_) {}
frmGridRegionStats::~frmGridRegionStats() = default;

void frmGridRegionStats::design() {
    setCaption("Regions Statistics");
    width = 7800;
    height = 8400;
    constexpr auto dropDownList = h::ComboStyle::DropDownList;

    h::FormBuilder b = builder();
    // b.in gives a builder that places controls inside the new frame; the nested frames below are
    // built the same way.
    h::FormBuilder layers = b.in(b.frame("fraLayers", "Landscape layers", 120, 120, 7515, 1695));
    layers.label("lblClassLayer", "Class Layer", 120, 240, 1800);
    auto& cboClassLayer = layers.combo("cboClassLayer", dropDownList, 2040, 240, 5280);
    layers.label("lblClass", "Class", 120, 600, 1800);
    layers.combo("cboClass", dropDownList, 2040, 600, 5280);
    layers.label("lblRegionLayer", "Regions Layer", 120, 960, 1800);
    auto& cboRegionLayer = layers.combo("cboRegionLayer", dropDownList, 2040, 960, 5280);
    layers.label("lblRegion", "Region", 120, 1320, 1800);
    layers.combo("cboRegion", dropDownList, 2040, 1320, 5280);

    h::FormBuilder response = b.in(b.frame("fraResponse", "Response layer", 120, 1920, 7515, 975));
    auto& chkCapture = response.check("chkCaptureResponseLayer", "Capture Response Layer", 120, 240, 3000);
    response.label("lblResponseLayer", "Response Layer", 120, 600, 1800);
    response.combo("cboResponseLayer", dropDownList, 2040, 600, 5280);

    h::FormBuilder options = b.in(b.frame("fraOptions", "Options", 120, 3000, 7515, 1215));
    h::FormBuilder level = b.in(options.frame("fraLevel", "Analysis level", 120, 240, 3000, 855));
    level.check("chkLandscape", "Landscape", 120, 240, 1800);
    auto& chkClass = level.check("chkClass", "Class", 120, 540, 1800);
    // Class level is fixed on and cannot be changed, so every run includes it.
    chkClass.setValue(h::Checked);
    chkClass.setEnabled(false);
    h::FormBuilder analysis = b.in(options.frame("fraAnalysisOptions", "Analysis options", 3240, 240, 4155, 855));
    analysis.check("chkMPI", "MPI", 120, 240, 900);
    analysis.check("chkMNN", "MNN", 1080, 240, 900);
    analysis.check("chkIJI", "IJI", 2040, 240, 900);
    analysis.check("chkCWED", "CWED", 3000, 240, 900);

    h::FormBuilder output = b.in(b.frame("fraOutput", "Output", 120, 4320, 7515, 735));
    output.label("lblTableName", "Table Name", 120, 300, 1800);
    auto& txt = output.text("txtTableName", 1320, 300, 3960);
    auto& optAppend = output.option("optAppend", "Append", 5400, 180, 1215);
    // Append is preset, and both options stay disabled until a table name exists; Form_Load and
    // txtTableName_Click re-enable them.
    optAppend.setValue(true);
    optAppend.setEnabled(false);
    auto& optOverwrite = output.option("optOverwrite", "Overwrite", 5400, 420, 1215);
    optOverwrite.setEnabled(false);

    h::FormBuilder parameters = b.in(b.frame("fraParams", "Analysis Parameters", 120, 5160, 7515, 1335));
    // The box names match frmAnalParams's, so copyParameters can copy by name. Example: the first
    // copy has its label at 120 and its 1800-wide box at 1680.
    AddParameterCopies(parameters,
                       {{"lblMPI", "MPI Threshold:", "txtMPI", 120, 240},
                        {"lblCWEDFilename", "CWED file name:", "txtCWEDFilename", 3720, 240},
                        {"lblBoundaryInfl", "Boundary Influence:", "txtBoundaryInfl", 120, 600},
                        {"lblBufferDistance", "Buffer Distance:", "txtBufferDistance", 3720, 600}},
                       1800, 1560, 1800);
    auto& cmdParams = parameters.button("cmdParams", "Set Analysis Parameters", 120, 960, 2415, 315);

    h::FormBuilder status = b.in(b.frame("fraStatus", "Process Status", 120, 6600, 7515, 855));
    status.label("lblStatus1", "Waiting", 120, 240, 7200);
    status.label("lblStatus2", "", 120, 540, 7200);

    b.check("chkVerbose", "Verbose Error Tracking", 120, 7560, 2500);
    auto& cmdCancel = b.button("cmdCancel", "Cancel", 5040, 7560, 1215);
    cmdCancel.isCancel = true;
    auto& cmdOk = b.button("cmdOk", "OK", 6360, 7560, 1215);
    b.add<h::CommonDialog>("cmnDlg");

    // Both click and change refill the field list, so typing or picking either one updates it.
    cboClassLayer.onClick = [this] { cboClassLayer_Click(); };
    cboClassLayer.onChange = [this] { cboClassLayer_Click(); };
    cboRegionLayer.onClick = [this] { cboRegionLayer_Click(); };
    cboRegionLayer.onChange = [this] { cboRegionLayer_Click(); };
    chkCapture.onClick = [this] { chkCaptureResponseLayer_Click(); };
    txt.onClick = [this] { txtTableName_Click(); };
    optOverwrite.onClick = [this] { optOverwrite_Click(); };
    cmdParams.onClick = [this] { cmdParams_Click(); };
    cmdOk.onClick = [this] { cmdOK_Click(); };
    cmdCancel.onClick = [this] { cmdCancel_Click(); };
}

void frmGridRegionStats::Form_Load() {
    KV_PROCEDURE("Form_Load", TopLevel).run([&] {
        KV_LINE;
        auto& cboRegionLayer = get<h::ComboBox>("cboRegionLayer");
        // Populating the region layers also creates and loads params_ and copies its texts. This
        // must come before any use of cmdParams.
        PopulateFeatureLayersList(cboRegionLayer);
        get<h::ComboBox>("cboRegion").clear();
        // When exactly one layer is listed, it is chosen at once.
        if (cboRegionLayer.listCount() == 1) cboRegionLayer.setListIndex(0);
        KV_LINE;
        auto& cboClassLayer = get<h::ComboBox>("cboClassLayer");
        PopulateRasterLayersList(cboClassLayer);
        get<h::ComboBox>("cboClass").clear();
        if (cboClassLayer.listCount() == 1) cboClassLayer.setListIndex(0);
        KV_LINE;
        auto& cboResponse = get<h::ComboBox>("cboResponseLayer");
        PopulateRasterLayersList(cboResponse);
        cboResponse.setEnabled(get<h::CheckBox>("chkCaptureResponseLayer").checked());
        // Append and Overwrite are enabled only when a table name is already present.
        const bool named = !get<h::TextBox>("txtTableName").text().empty();
        get<h::OptionButton>("optAppend").setEnabled(named);
        get<h::OptionButton>("optOverwrite").setEnabled(named);
    });
}

void frmGridRegionStats::Form_Unload(int& cancel) {
    KV_PROCEDURE("Form_Unload", TopLevel).run([&] {
        KV_LINE;
        // The parameter dialog goes with this one.
        if (params_ && params_->loaded()) params_->unloadWithOwner();
    });
}

void frmGridRegionStats::copyParameters() {
    // The copy is a no-op until the parameter dialog exists.
    if (!params_) return;
    for (const char* box : {"txtMPI", "txtBufferDistance", "txtBoundaryInfl", "txtCWEDFilename"})
        get<h::TextBox>(box).setText(params_->get<h::TextBox>(box).text());
}

void frmGridRegionStats::PopulateFeatureLayersList(h::ComboBox& cboTarget) {
    KV_PROCEDURE("PopulateFeatureLayersList", TopLevel).run([&] {
        KV_LINE;
        cboTarget.clear();
        h::MapPtr map = Map();
        // With no map the list stays empty and params_ is not created, because the return skips
        // the rest.
        if (!map) return;
        for (const h::LayerPtr& layer : map->layers())
            if (std::dynamic_pointer_cast<h::FeatureLayer>(layer)) cboTarget.addItem(layer->name());
        KV_LINE;
        // params_ is created once and kept; it is loaded again on each call.
        if (!params_) params_ = std::make_unique<frmAnalParams>();
        params_->load();
        copyParameters();
        get<h::ComboBox>("cboRegion").clear();
    });
}

void frmGridRegionStats::PopulateRasterLayersList(h::ComboBox& cboTarget) {
    KV_PROCEDURE("PopulateRasterLayersList", TopLevel).run([&] {
        KV_LINE;
        cboTarget.clear();
        h::MapPtr map = Map();
        if (!map) return;
        for (const h::LayerPtr& layer : map->layers())
            if (IsUsableIntegerGrid(layer)) cboTarget.addItem(layer->name());
    });
}

void frmGridRegionStats::cboClassLayer_Click() {
    KV_PROCEDURE("cboClassLayer_Click", TopLevel).run([&] {
        KV_LINE;
        auto& cbo = get<h::ComboBox>("cboClassLayer");
        // A negative index means nothing is chosen, and the field list is left as it was.
        if (cbo.listIndex() < 0) return;
        PopulateFieldListBox(FindLayerByName(Map(), cbo.text()), get<h::ComboBox>("cboClass"));
    });
}

void frmGridRegionStats::cboRegionLayer_Click() {
    KV_PROCEDURE("cboRegionLayer_Click", TopLevel).run([&] {
        KV_LINE;
        auto& cbo = get<h::ComboBox>("cboRegionLayer");
        if (cbo.listIndex() < 0) return;
        PopulateFieldListBox(FindLayerByName(Map(), cbo.text()), get<h::ComboBox>("cboRegion"));
    });
}

void frmGridRegionStats::chkCaptureResponseLayer_Click() {
    KV_PROCEDURE("chkCaptureResponseLayer_Click", TopLevel).run([&] {
        KV_LINE;
        get<h::ComboBox>("cboResponseLayer").setEnabled(get<h::CheckBox>("chkCaptureResponseLayer").checked());
    });
}

void frmGridRegionStats::GetSaveLocation() {
    KV_PROCEDURE("GetSaveLocation", TopLevel).run([&] {
        KV_LINE;
        auto& dlg = get<h::CommonDialog>("cmnDlg");
        dlg.filter = "DBase IV(*.dbf)|*.dbf";
        dlg.defaultExt.clear();
        dlg.showSave();   // Cancel keeps the name the dialog held
        // A relative name is made absolute against the current directory and normalised; a name
        // starting with '/' or an empty name is kept. Example: "out.dbf" becomes "<cwd>/out.dbf".
        if (!dlg.fileName.empty() && dlg.fileName.front() != '/')
            dlg.fileName = std::filesystem::absolute(dlg.fileName).lexically_normal().string();
        get<h::TextBox>("txtTableName").setText(dlg.fileName);
    });
}

void frmGridRegionStats::txtTableName_Click() {
    KV_PROCEDURE("txtTableName_Click", TopLevel).run([&] {
        KV_LINE;
        GetSaveLocation();
        auto& txt = get<h::TextBox>("txtTableName");
        txt.setText(get<h::CommonDialog>("cmnDlg").fileName);
        // For a new file, Overwrite is selected and both options are disabled. For an existing
        // file, Append is selected and both are enabled.
        const bool exists = !txt.text().empty() && h::fs::FileExists(txt.text());
        KV_LINE;
        get<h::OptionButton>("optAppend").setValue(exists);
        get<h::OptionButton>("optOverwrite").setValue(!exists);
        get<h::OptionButton>("optAppend").setEnabled(exists);
        get<h::OptionButton>("optOverwrite").setEnabled(exists);
    });
}

void frmGridRegionStats::optOverwrite_Click() {
    KV_PROCEDURE("optOverwrite_Click", TopLevel).run([&] {
        KV_LINE;
        // The check acts only when Overwrite becomes selected and the named file exists. Answering
        // No switches back to Append.
        if (!get<h::OptionButton>("optOverwrite").value()) return;
        const std::string& table = get<h::TextBox>("txtTableName").text();
        if (table.empty() || !h::fs::FileExists(table)) return;
        KV_LINE;
        if (MsgBox("Are you sure you want to overwrite all the data in this file?", h::mb::YesNo | h::mb::Exclamation,
                   "Confirm Overwrite") == h::mb::No)
            get<h::OptionButton>("optAppend").setValue(true);
    });
}

void frmGridRegionStats::cmdParams_Click() {
    KV_PROCEDURE("cmdParams_Click", TopLevel).run([&] {
        KV_LINE;
        // params_ exists only after PopulateFeatureLayersList has run.
        if (!params_) h::failObjectNotSet(KV_PROJECT_NAME);
        // The dialog's owner window is set to this one before showing.
        h::SetWindowLongA(params_->hWnd(), h::GWL_HWNDPARENT, hWnd());
        KV_LINE;
        // The dialog is shown modally; afterwards its texts are copied whether OK or Cancel closed
        // it. After Cancel they are the texts it had when loaded.
        ShowForm(*params_, true);
        copyParameters();
    });
}

void frmGridRegionStats::cmdOK_Click() {
    KV_PROCEDURE("cmdOK_Click", TopLevel).run([&] {
        KV_LINE;
        struct Need {
            const char* control;
            const char* message;
        } needs[] = {
            {"cboClassLayer", "A class layer needs to be chosen first"},
            {"cboClass", "A class field needs to be chosen first"},
            {"cboRegionLayer", "A region layer needs to be chosen first"},
            {"cboRegion", "A region needs to be chosen first"},
        };
        // The checks run in this order. The first empty combo shows its message and ends the
        // click.
        for (const Need& n : needs)
            if (get<h::ComboBox>(n.control).text().empty()) {
                MsgBox(n.message, h::mb::OKOnly, "Missing Information");
                return;
            }
        if (get<h::TextBox>("txtTableName").text().empty()) {
            MsgBox("A table needs to be selected first", h::mb::OKOnly, "Missing Information");
            return;
        }
        if (get<h::CheckBox>("chkCaptureResponseLayer").checked() &&
            get<h::ComboBox>("cboResponseLayer").text().empty()) {
            MsgBox("A response layer needs to be selected to continue", h::mb::OKOnly, "Missing Information");
            return;
        }
        KV_LINE;
        const bool landscape = get<h::CheckBox>("chkLandscape").checked();
        const bool cls = get<h::CheckBox>("chkClass").checked();
        // With Landscape checked the level is "LC", otherwise "C", since chkClass is always
        // checked.
        const std::string level = std::string(landscape ? "L" : "") + (cls ? "C" : "");
        // The first argument is !cls || landscape. With cls fixed true it equals landscape:
        // Landscape off gives false, on gives true.
        const std::string stats =
            RegionStatsToRun(!(cls && !landscape), get<h::CheckBox>("chkCWED").checked(),
                             get<h::CheckBox>("chkMPI").checked(), get<h::CheckBox>("chkMNN").checked(),
                             get<h::CheckBox>("chkIJI").checked());
        get<h::Label>("lblStatus1").setCaption("Running Grid Region Statistics");
        KV_LINE;
        RunGridRegionStats(get<h::ComboBox>("cboClassLayer").text(), get<h::ComboBox>("cboClass").text(),
                           get<h::ComboBox>("cboRegionLayer").text(), get<h::ComboBox>("cboRegion").text(), level,
                           cls, stats, get<h::TextBox>("txtTableName").text(),
                           get<h::OptionButton>("optAppend").value(),
                           get<h::CheckBox>("chkVerbose").checked() ? "True" : "False");
    });
}

void frmGridRegionStats::cmdCancel_Click() {
    KV_PROCEDURE("cmdCancel_Click", TopLevel).run([&] {
        KV_LINE;
        unload();
    });
}

// The second line changes only when a value is given, and refresh lets the labels show mid-run.
void frmGridRegionStats::status(const std::string& one, const std::optional<std::string>& two) {
    get<h::Label>("lblStatus1").setCaption(one);
    if (two) get<h::Label>("lblStatus2").setCaption(*two);
    refresh();
}

// ---- cross-tabulations --------------------------------------------------------------------

std::string frmGridRegionStats::crossTabFolder() {
    // Cross-tabulations go beside the output table, or to the temp folder when no table is named.
    // Example: "/data/out.dbf" gives "/data".
    const std::string& table = get<h::TextBox>("txtTableName").text();
    if (table.empty()) return h::fs::GetTempFolder();
    return std::filesystem::absolute(table).parent_path().string();
}

h::TablePtr frmGridRegionStats::CrossTab(const h::TablePtr& inTable, const std::string& ClassName1,
                                         const std::string& ClassName2, const std::set<int32_t>& runs,
                                         int32_t* runOut) {
    h::TablePtr result;
    KV_PROCEDURE("CrossTab", TopLevel).run([&] {
        KV_LINE;
        if (!inTable) h::failObjectNotSet(KV_PROJECT_NAME);
        // This uses a fixed table name and an empty sum field, while CrossTabArea takes both from
        // its caller.
        result = BuildCrossTab(crossTabFolder(), "SStatsByRgns--HistogramTable", *inTable, ClassName1, ClassName2,
                               "", runs, runOut);
    });
    return result;
}

h::TablePtr frmGridRegionStats::CrossTabArea(const h::TablePtr& inTable, const std::string& ClassName1,
                                             const std::string& ClassName2, const std::string& strSumFieldName,
                                             const std::string& strTableName, const std::set<int32_t>& runs,
                                             int32_t* runOut) {
    h::TablePtr result;
    KV_PROCEDURE("CrossTabArea", TopLevel).run([&] {
        KV_LINE;
        if (!inTable) h::failObjectNotSet(KV_PROJECT_NAME);
        result = BuildCrossTab(crossTabFolder(), strTableName, *inTable, ClassName1, ClassName2, strSumFieldName,
                               runs, runOut);
    });
    return result;
}

void frmGridRegionStats::Add_Table_TOC(const h::TablePtr& table) {
    KV_PROCEDURE("Add_Table_TOC", Inner).run([&] {
        KV_LINE;
        h::MapPtr map = Map();
        if (!map || !table) h::failObjectNotSet(KV_PROJECT_NAME);
        // The table is wrapped in a standalone table with the same name and path, then added;
        // contentsChanged lets the map show it.
        auto standalone = std::make_shared<h::StandaloneTable>(table->name(), table->path());
        standalone->table = table;
        map->addTable(standalone);
        KV_LINE;
        map->contentsChanged();
    });
}

std::optional<std::vector<h::Value>> frmGridRegionStats::GetClassValues(const h::RasterLayer& layer,
                                                                        const std::string& fieldName) {
    std::optional<std::vector<h::Value>> result;
    KV_PROCEDURE("GetClassValues", TopLevel).run([&] {
        KV_LINE;
        // A layer with no raster or no attribute table fails with object-not-set. A missing field
        // shows a message instead and leaves the result empty.
        h::TablePtr table = layer.raster() ? layer.raster()->attributeTable() : nullptr;
        if (!table) h::failObjectNotSet(KV_PROJECT_NAME);
        const int32_t at = table->findField(fieldName);
        if (at < 0) {
            MsgBox("Cannot find " + fieldName + " field in the Grid.", h::mb::Information,
                   "Missing Field in Raster GetClasses");
            return;
        }
        // The result is the distinct values of that column, as DistinctFieldValues returns them.
        result = DistinctFieldValues(*table, at);
    });
    return result;
}

}  // namespace kv
