// The Grid Spatial Statistics dialog (frmGridSpatialStats): layout, the
// level rules, the Select buttons, the output table, the parameter dialog,
// the Run checks that turn the boxes into fragstat codes, and the map events
// that keep the layer list current. The run itself is in
// frmGridSpatialStatsRun.cpp.
#include "raster/Forms/frmGridSpatialStats.h"

#include <filesystem>
#include <algorithm>
#include <map>

#include "host/Failure.h"
#include "host/Forms.h"
#include "host/System.h"
#include "host/Ui.h"
#include "host/map/RasterLayer.h"
#include "raster/Forms/frmAnalParams.h"
#include "raster/Modules/modMisc.h"
#include "shared/App.h"
#include "shared/ErrorHandling.h"
#include "shared/modMisc.h"

KV_MODULE("Forms/frmGridSpatialStats");

namespace kv {

namespace h = korvane::host;

namespace {

// Linear search of kGridMetricBoxes by box name; returns null when no entry matches, so callers
// that dereference the result must first have checked the name through isMetricBox.
const GridMetricBox* boxOf(const std::string& name) {
    for (const GridMetricBox& b : kGridMetricBoxes)
        if (name == b.name) return &b;
    return nullptr;
}

// Strips spaces and tabs from both ends only; a string of nothing but spaces and tabs gives an
// empty string, and other whitespace such as newlines is kept.
std::string trimmedText(const std::string& s) {
    size_t b = s.find_first_not_of(" \t");
    if (b == std::string::npos) return {};
    size_t e = s.find_last_not_of(" \t");
    return s.substr(b, e - b + 1);
}

}  // namespace

// Splits each entry at its commas and keeps each code once, in first-seen order. Text after a
// comma is trimmed, but text just before a comma is not. Example: {"PD, ED", "ED,TE"} gives "PD",
// then "ED" from the trimmed " ED"; "ED" from the second entry is dropped as a duplicate, then
// "TE" is added, so the result is PD, ED, TE.
std::vector<std::string> BuildChosenStats(const std::vector<std::string>& chosenEntries) {
    std::vector<std::string> codes;
    auto append = [&](const std::string& code) {
        if (std::find(codes.begin(), codes.end(), code) == codes.end()) codes.push_back(code);
    };
    for (const std::string& entry : chosenEntries) {
        std::string rest = entry;
        size_t comma;
        while ((comma = rest.find(',')) != std::string::npos) {
            append(rest.substr(0, comma));
            rest = trimmedText(rest.substr(comma + 1));
        }
        append(rest);
    }
    return codes;
}

frmGridSpatialStats::frmGridSpatialStats() : KorvaneForm("frmGridSpatialStats", kvModulePath_) {}

// Disconnecting here keeps the map's itemAdded and itemDeleted signals from calling into a
// destroyed form.
frmGridSpatialStats::~frmGridSpatialStats() { unsubscribe(); }

// Both tests are needed: a control counts as a metric box only if it is a check box and its name
// appears in kGridMetricBoxes.
bool frmGridSpatialStats::isMetricBox(const h::Control& c) const {
    return c.type() == h::ControlType::CheckBox && boxOf(c.name()) != nullptr;
}

// ---- design --------------------------------------------------------------------------

void frmGridSpatialStats::design() {
    setCaption("Spatial Statistics for Grids");
    width = 10215;
    height = 9000;

    h::FormBuilder b = builder();
    b.label("lblLayers", "Layers", 240, 120, 1455);
    auto& lst = b.place<h::ListBox>("lstLayers", 240, 420, 5055, 1230);

    b.label("lblClass", "Class", 240, 1800, 1455);
    b.combo("cboClass", h::ComboStyle::DropDownCombo, 1800, 1800, 3495);

    b.label("lblAnalyzeBy", "Analyze By", 5520, 420, 1455);
    auto& chkLandscape = b.check("chkLandscape", "Landscape", 5520, 720, 1695);
    auto& chkClass = b.check("chkClass", "Class", 5520, 1000, 1695);
    chkClass.setValue(h::Checked);

    b.label("lblOutputTableName", "Output Table Name", 240, 2280, 1455);
    auto& txt = b.text("txtOutputTableName", 1800, 2280, 5295);
    txt.locked = true;   // chosen through the save dialog only
    h::FormBuilder appendOverwrite = b.in(b.frame("fraAppendOverwrite", "", 7320, 2160, 1575, 615));
    auto& optAppend = appendOverwrite.option("optAppend", "Append", 120, 0, 1215);
    optAppend.setValue(true);
    optAppend.setEnabled(false);
    auto& optOverwrite = appendOverwrite.option("optOverwrite", "Overwrite", 120, 255, 1215);
    optOverwrite.setEnabled(false);

    // Options and the metric groups. The toolkit shows captions as they are:
    // "&" stands for itself.
    h::FormBuilder options = b.in(b.frame("fraOptions", "Options", 120, 2880, 9975, 4815));
    options.frame("fraDensityAndSize", "Patch Density & Size Metrics", 120, 1080, 3135, 1575);
    options.frame("fraEdgeMetrics", "Edge Metrics", 120, 2760, 3135, 1335);
    options.frame("fraShapeMetrics", "Shape Metrics", 3360, 240, 3135, 1575);
    options.frame("fraDiversityMetrics", "Diversity Metrics", 3360, 1920, 3135, 1575);
    options.frame("fraCoreAreaMetrics", "Core Area Metrics", 6600, 240, 3255, 1815);
    // A group's boxes stand 240 twips apart; the Options group's own boxes
    // stand on the right, below its core area group.
    std::map<std::string, int32_t> nextTop;
    // Each m.frame must name one of the frames created above, since get<h::Frame> looks it up by
    // name. Tops are tracked per frame and start at 240: the first box of a group sits at 240 and
    // the second at 480. An Options box is shifted down by 2160, so the first sits at 2400, at x
    // 6720.
    for (const GridMetricBox& m : kGridMetricBoxes) {
        const bool inOptions = std::string(m.frame) == "fraOptions";
        // emplace inserts 240 only on a frame's first box; later boxes reuse and advance the
        // stored top through the reference.
        int32_t& top = nextTop.emplace(m.frame, 240).first->second;
        auto& box = b.in(get<h::Frame>(m.frame))
                        .check(m.name, m.caption, inOptions ? 6720 : 120, inOptions ? 2160 + top : top,
                               inOptions ? 3135 : 2895);
        top += 240;
        if (m.checkedAtLoad) box.setValue(h::Checked);
        // The dialog opens with Class checked and Landscape not.
        box.setEnabled((m.levels & kClassLevel) != 0 && !m.alwaysDisabled);
    }

    h::FormBuilder analysis = b.in(b.frame("frmAnalysis", "Analysis Parameters", 120, 7800, 7335, 855));
    AddParameterCopies(analysis,
                       {{"lblMPI", "MPI Threshold:", "txtMPI", 120, 240},
                        {"lblCWEDFilename", "CWED file name:", "txtCWEDFilename", 3600, 240},
                        {"lblBufferDistance", "Buffer Distance:", "txtBufferDistance", 120, 540},
                        {"lblBoundaryInfl", "Boundary Influence:", "txtBoundaryInfl", 3600, 540}},
                       1455, 1500, 1815);
    auto& cmdParams = b.button("cmdParams", "Set Analysis Parameters", 7560, 8040, 2415);

    auto& cmdSelectBasic = b.button("cmdSelectBasic", "Select Basic", 120, 8520, 1455);
    auto& cmdSelectNone = b.button("cmdSelectNone", "Select None", 1680, 8520, 1455);
    auto& cmdSelectAll = b.button("cmdSelectAll", "Select All", 3240, 8520, 1455);
    auto& cmdCancel = b.button("cmdCancel", "Cancel", 7320, 8520, 1215);
    cmdCancel.isCancel = true;
    auto& cmdOK = b.button("cmdOK", "Run", 8640, 8520, 1215);

    b.add<h::CommonDialog>("cmnDlg");

    // Events, wired once the initial states are set.
    lst.onClick = [this] { lstLayers_Click(); };
    chkClass.onClick = [this] { chkClass_Click(); };
    chkLandscape.onClick = [this] { chkLandscape_Click(); };
    txt.onClick = [this] { txtOutputTableName_Click(); };
    optOverwrite.onClick = [this] { optOverwrite_Click(); };
    cmdParams.onClick = [this] { cmdParams_Click(); };
    cmdSelectBasic.onClick = [this] { cmdSelectBasic_Click(); };
    cmdSelectNone.onClick = [this] { cmdSelectNone_Click(); };
    cmdSelectAll.onClick = [this] { cmdSelectAll_Click(); };
    cmdCancel.onClick = [this] { cmdCancel_Click(); };
    cmdOK.onClick = [this] { cmdOK_Click(); };
}

// ---- load, unload, map events -----------------------------------------------------------

void frmGridSpatialStats::Form_Load() {
    KV_PROCEDURE("Form_Load", TopLevel).run([&] {
        KV_LINE;
        renames_ = GridFieldRenameMap();
        KV_LINE;
        // The parameter dialog is created once and then kept, so values set in it survive this
        // form being unloaded and loaded again.
        if (!params_) params_ = std::make_unique<frmAnalParams>();
        KV_LINE;
        params_->load();
        // Must follow params_->load() so the four copied boxes read the parameter dialog's loaded
        // values.
        copyParameters();
        KV_LINE;
        // A fresh load has no output file chosen, so Append and Overwrite stay disabled until
        // txtOutputTableName_Click finds an existing file.
        get<h::TextBox>("txtOutputTableName").setText("");
        get<h::OptionButton>("optAppend").setEnabled(false);
        get<h::OptionButton>("optOverwrite").setEnabled(false);
        KV_LINE;
        // Subscribing before the list is filled means a layer added after this point also triggers
        // a refill.
        subscribe();
        KV_LINE;
        PopulateLayersList();
    });
}

// cancel is left untouched, so the unload always goes ahead.
void frmGridSpatialStats::Form_Unload(int& cancel) {
    KV_PROCEDURE("Form_Unload", TopLevel).run([&] {
        KV_LINE;
        unsubscribe();
        KV_LINE;
        releaseParameterDialog();
    });
}

void frmGridSpatialStats::releaseParameterDialog() {
    // The loaded() test makes a second call a no-op; Cancel and Form_Unload both call this. The
    // params_ object itself is kept for the next load.
    if (params_ && params_->loaded()) params_->unloadWithOwner();
}

void frmGridSpatialStats::subscribe() {
    // Dropping any earlier connection first keeps repeated calls from connecting the handlers
    // twice.
    unsubscribe();
    theMap_ = Map();
    // With no map, theMap_ stays null, and unsubscribe then has nothing to disconnect.
    if (!theMap_) return;
    addedToken_ = theMap_->itemAdded.connect([this](const h::LayerPtr&) { m_pMap_ItemAdded(); });
    deletedToken_ = theMap_->itemDeleted.connect([this](const h::LayerPtr&) { m_pMap_ItemDeleted(); });
}

void frmGridSpatialStats::unsubscribe() {
    // A null theMap_ means there are no live tokens, so this is also safe to call from the
    // destructor after Form_Unload has run.
    if (!theMap_) return;
    theMap_->itemAdded.disconnect(addedToken_);
    theMap_->itemDeleted.disconnect(deletedToken_);
    theMap_.reset();
}

// The host's event dispatch never sees a failure: the handlers report it here.
void frmGridSpatialStats::m_pMap_ItemAdded() {
    KV_PROCEDURE("m_pMap_ItemAdded", TopLevel).run([&] {
        KV_LINE;
        PopulateLayersList();
    });
}

void frmGridSpatialStats::m_pMap_ItemDeleted() {
    KV_PROCEDURE("m_pMap_ItemDeleted", TopLevel).run([&] {
        KV_LINE;
        PopulateLayersList();
    });
}

void frmGridSpatialStats::PopulateLayersList() {
    KV_PROCEDURE("PopulateLayersList", Inner).run([&] {
        KV_LINE;
        auto& lst = get<h::ListBox>("lstLayers");
        // The list is rebuilt from scratch on each map change, which also clears the current
        // selection.
        lst.clear();
        KV_LINE;
        h::MapPtr map = Map();
        if (!map) return;
        for (const h::LayerPtr& layer : map->layers()) {
            auto raster = std::dynamic_pointer_cast<h::RasterLayer>(layer);
            // Only raster layers whose raster() is set are listed; other layer types are skipped.
            if (raster && raster->raster()) lst.addItem(layer->name());
        }
    });
}

void frmGridSpatialStats::copyParameters() {
    if (!params_) return;
    // The four names must exist on both this form and the parameter dialog, since each is looked
    // up by name on both.
    for (const char* box : {"txtMPI", "txtBufferDistance", "txtBoundaryInfl", "txtCWEDFilename"})
        get<h::TextBox>(box).setText(params_->get<h::TextBox>(box).text());
}

// ---- layer, levels, Select buttons ----------------------------------------------------------

void frmGridSpatialStats::lstLayers_Click() {
    KV_PROCEDURE("lstLayers_Click", TopLevel).run([&] {
        KV_LINE;
        auto& lst = get<h::ListBox>("lstLayers");
        // listIndex() is below zero when nothing is selected, so there is no layer name to look
        // up.
        if (lst.listIndex() < 0) return;   // the selection was cleared
        KV_LINE;
        h::LayerPtr layer = FindLayerByName(Map(), lst.text());
        KV_LINE;
        // Fills the class combo with the fields of the chosen layer.
        PopulateFieldListBox(layer, get<h::ComboBox>("cboClass"));
    });
}

void frmGridSpatialStats::enableLevelBoxes(unsigned level, bool on) {
    for (const GridMetricBox& m : kGridMetricBoxes) {
        // The test is exact equality with level, so a box whose levels differ from it, such as one
        // marked for more than one level, is left alone here even though design() enables it
        // through a bit test.
        if (m.levels != level || m.alwaysDisabled) continue;
        auto& box = get<h::CheckBox>(m.name);
        // Unchecking before disabling keeps a box the user can no longer change out of the Run
        // selection; re-enabling does not restore earlier checks.
        if (!on) box.setValue(h::Unchecked);
        box.setEnabled(on);
    }
}

void frmGridSpatialStats::chkClass_Click() {
    KV_PROCEDURE("chkClass_Click", TopLevel).run([&] {
        KV_LINE;
        enableLevelBoxes(kClassLevel, get<h::CheckBox>("chkClass").checked());
    });
}

void frmGridSpatialStats::chkLandscape_Click() {
    KV_PROCEDURE("chkLandscape_Click", TopLevel).run([&] {
        KV_LINE;
        enableLevelBoxes(kLandscapeLevel, get<h::CheckBox>("chkLandscape").checked());
    });
}

void frmGridSpatialStats::cmdSelectAll_Click() {
    KV_PROCEDURE("cmdSelectAll_Click", TopLevel).run([&] {
        KV_LINE;
        // Only enabled boxes are checked, so metrics of an unticked level stay off.
        for (h::Control* c : controls())
            if (isMetricBox(*c) && c->enabled()) static_cast<h::CheckBox*>(c)->setValue(h::Checked);
    });
}

void frmGridSpatialStats::cmdSelectNone_Click() {
    KV_PROCEDURE("cmdSelectNone_Click", TopLevel).run([&] {
        KV_LINE;
        // Unlike Select All and Select Basic, this also clears disabled boxes.
        for (h::Control* c : controls())
            if (isMetricBox(*c)) static_cast<h::CheckBox*>(c)->setValue(h::Unchecked);
    });
}

void frmGridSpatialStats::cmdSelectBasic_Click() {
    KV_PROCEDURE("cmdSelectBasic_Click", TopLevel).run([&] {
        KV_LINE;
        // boxOf cannot return null here because isMetricBox has already matched the name.
        for (h::Control* c : controls())
            if (isMetricBox(*c) && c->enabled())
                static_cast<h::CheckBox*>(c)->setValue(boxOf(c->name())->basic ? h::Checked : h::Unchecked);
    });
}

// ---- output table, parameters ------------------------------------------------------------------

void frmGridSpatialStats::GetSaveLocation() {
    KV_PROCEDURE("GetSaveLocation", TopLevel).run([&] {
        KV_LINE;
        auto& dlg = get<h::CommonDialog>("cmnDlg");
        dlg.filter = "DBase IV(*.dbf)|*.dbf";
        dlg.defaultExt.clear();
        KV_LINE;
        dlg.showSave();   // Cancel keeps the name the dialog held
        KV_LINE;
        // A relative name is held as the full path a desktop save dialog gives.
        if (!dlg.fileName.empty() && dlg.fileName.front() != '/')
            dlg.fileName = std::filesystem::absolute(dlg.fileName).lexically_normal().string();
        get<h::TextBox>("txtOutputTableName").setText(dlg.fileName);
    });
}

void frmGridSpatialStats::txtOutputTableName_Click() {
    KV_PROCEDURE("txtOutputTableName_Click", TopLevel).run([&] {
        KV_LINE;
        GetSaveLocation();
        KV_LINE;
        // After a cancelled save dialog, this checks the name the dialog still held.
        bool exists = h::fs::FileExists(get<h::TextBox>("txtOutputTableName").text());
        // Append and Overwrite matter only for a file that already exists.
        get<h::OptionButton>("optAppend").setEnabled(exists);
        get<h::OptionButton>("optOverwrite").setEnabled(exists);
    });
}

void frmGridSpatialStats::optOverwrite_Click() {
    KV_PROCEDURE("optOverwrite_Click", TopLevel).run([&] {
        KV_LINE;
        // The handler also fires when the option is cleared, so only a set Overwrite asks for
        // confirmation.
        if (!get<h::OptionButton>("optOverwrite").value()) return;
        KV_LINE;
        int32_t answer = MsgBox("Are you sure you want to overwrite this file?", h::mb::YesNo | h::mb::Question,
                                "Confirm Overwrite");
        KV_LINE;
        // Answering No moves the choice back to Append, which clears Overwrite.
        if (answer == h::mb::No) get<h::OptionButton>("optAppend").setValue(true);
    });
}

void frmGridSpatialStats::cmdParams_Click() {
    KV_PROCEDURE("cmdParams_Click", TopLevel).run([&] {
        KV_LINE;
        // params_ is null only if Form_Load has not run.
        if (!params_) h::failObjectNotSet(KV_PROJECT_NAME);
        KV_LINE;
        // Making this form the owner window keeps the parameter dialog tied to it while shown.
        h::SetWindowLongA(params_->hWnd(), h::GWL_HWNDPARENT, hWnd());
        KV_LINE;
        ShowForm(*params_, true);
        KV_LINE;
        // Picks up whatever the user changed in the parameter dialog once ShowForm returns.
        copyParameters();
    });
}

// ---- Run, Cancel -----------------------------------------------------------------------------------

void frmGridSpatialStats::cmdOK_Click() {
    KV_PROCEDURE("cmdOK_Click", TopLevel).run([&] {
        KV_LINE;
        auto& lst = get<h::ListBox>("lstLayers");
        // The checks run in order and each stops Run at its first failure: layer, level, class
        // field, output table.
        if (lst.listIndex() < 0) {
            MsgBox("You need to a layer to analyze.", h::mb::OKOnly, "Missing Data");
            return;
        }
        const bool landscape = get<h::CheckBox>("chkLandscape").checked();
        const bool cls = get<h::CheckBox>("chkClass").checked();
        if (!landscape && !cls) {
            MsgBox("You need to have at least Landscape or Class chosen to be analyzed by", h::mb::OKOnly,
                   "Missing Choice");
            return;
        }
        KV_LINE;
        if (get<h::ComboBox>("cboClass").text().empty()) {
            MsgBox("You need to a class to analyze by.", h::mb::OKOnly, "Missing Data");
            return;
        }
        auto& table = get<h::TextBox>("txtOutputTableName");
        if (table.text().empty()) {
            MsgBox("You need to choose the name of the output table first.", h::mb::OKOnly, "Missing Data");
            return;
        }
        KV_LINE;
        auto& cwed = get<h::TextBox>("txtCWEDFilename");
        // A missing CWED file is not fatal: after the notice the name is cleared and the run
        // continues without one.
        if (!cwed.text().empty() && !h::fs::FileExists(cwed.text())) {
            kv::MsgBox(cwed.text() + " could not be found.  Using no file instead.", h::mb::OKOnly, {}, h::AfterBox::GoesOn);
            cwed.setText("");
        }

        // The chosen entries in control order; an unchecked verbose box
        // stands first as "Errtrack" = False.
        KV_LINE;
        std::vector<std::string> entries;
        bool anyChosen = false, trackErrors = false;
        // controls() order sets the order of entries, and so the order of the codes
        // BuildChosenStats returns.
        for (h::Control* c : controls()) {
            if (!isMetricBox(*c)) continue;
            auto* box = static_cast<h::CheckBox*>(c);
            const GridMetricBox* b = boxOf(c->name());
            if (box->checked()) {
                anyChosen = true;
                // The verbose box is itself a metric box, so checking only it satisfies the
                // at-least-one check below.
                if (c->name() == "chkVerbose") trackErrors = true;
                entries.push_back(b->codes);
            } else if (c->name() == "chkVerbose") {
                entries.push_back(b->codes);
            }
        }
        if (!anyChosen) {
            MsgBox("At least one statistic must be chosen.", h::mb::OKOnly, "Missing Choice");
            return;
        }
        std::vector<std::string> chosen = BuildChosenStats(entries);
        // Gives "L", "C" or "LC"; with both boxes checked, "L" comes first, so the result is "LC".
        // The empty case was rejected above.
        std::string level = std::string(landscape ? "L" : "") + (cls ? "C" : "");

        KV_LINE;
        bool ok = RunGridSpatialStats(lst.text(), get<h::ComboBox>("cboClass").text(), true, table.text(),
                                      get<h::OptionButton>("optAppend").value(), chosen, trackErrors,
                                      get<h::TextBox>("txtBufferDistance").text(), get<h::TextBox>("txtMPI").text(),
                                      cwed.text(), get<h::TextBox>("txtBoundaryInfl").text(), level, true);
        KV_LINE;
        if (ok) {
            MsgBox("Grid spatial statistics was successful.", h::mb::Information, "Successful Execution");
            // The file now exists whenever the run wrote it, so Append and Overwrite become
            // available for the next run on the same table.
            bool exists = h::fs::FileExists(GridStatsTablePath(table.text()));
            get<h::OptionButton>("optAppend").setEnabled(exists);
            get<h::OptionButton>("optOverwrite").setEnabled(exists);
        } else {
            MsgBox("Grid spatial statistics was not successful.", h::mb::Exclamation, "Failed Execution");
        }
    });
}

void frmGridSpatialStats::cmdCancel_Click() {
    KV_PROCEDURE("cmdCancel_Click", TopLevel).run([&] {
        KV_LINE;
        // Form_Unload calls this again during unload(), which does nothing the second time because
        // of the loaded() check.
        releaseParameterDialog();
        KV_LINE;
        unload();
    });
}

// ---- class values and array search ----------------------------------------------------------------

int32_t frmGridSpatialStats::SearchArray(const std::vector<std::string>& InArray, const std::string& SearchValue) {
    // Stays -1 when SearchValue is absent or InArray is empty.
    int32_t result = -1;
    KV_PROCEDURE("SearchArray", TopLevel).run([&] {
        KV_LINE;
        for (size_t i = 0; i < InArray.size(); ++i)
            if (InArray[i] == SearchValue) {
                result = static_cast<int32_t>(i);
                // This return leaves only the lambda; result already holds the first match, so
                // {"a","b","a"} searched for "a" gives 0.
                return;
            }
    });
    return result;
}

}  // namespace kv
