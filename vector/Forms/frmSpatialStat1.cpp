// The Spatial Statistics dialog (frmSpatialStat): layout, activation reset,
// layer and level rules, output table choice, and the run request that runs
// the metric run or appends a batch line.
#include "vector/Forms/frmSpatialStat.h"

#include <filesystem>

#include <fmt/format.h>

#include "host/Failure.h"
#include "host/Forms.h"
#include "host/System.h"
#include "host/Ui.h"
#include "shared/App.h"
#include "shared/ErrorHandling.h"
#include "shared/modMisc.h"
#include "vector/Forms/frmSpatialStat1Run.h"
#include "vector/Modules/modKorvaneIni.h"
#include "vector/Modules/modMisc.h"
#include "vector/Modules/modRunChecks.h"
#include "vector/Modules/modSpatialStats.h"

KV_MODULE("Forms/frmSpatialStat1");

namespace kv {

namespace h = korvane::host;

namespace {

// The three core-area metric boxes. lstLayers_Click enables them only when the chosen layer lists
// both a PATCH_AREA and a CORE_AREA field, and checks all three when they turn from disabled to
// enabled.
constexpr const char* kCoreBoxes[] = {"chkTotalArea", "chkAreaDensity", "chkTotalAreaIndex"};

// Check boxes of the dialog that are no metrics.
bool isMetricBox(const h::Control& c) {
    // Every check box counts as a metric box except chkAddToMap and chkHectares. setAllMetricBoxes
    // and CheckedBoxes both rely on this test, so a new non-metric check box must be excluded
    // here, or its name would be sent to the run as a metric.
    return c.type() == h::ControlType::CheckBox && c.name() != "chkAddToMap" && c.name() != "chkHectares";
}

// Casting each char to unsigned char before toupper keeps bytes above 127 in toupper's defined
// range. The result is used to compare field names without regard to case.
std::string upper(std::string s) {
    for (char& ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return s;
}

// Booleans are written into the batch line in this spelling.
const char* trueFalse(bool b) { return b ? "True" : "False"; }


// A text value of a batch line must survive the batch reader, which splits
// at "," "[" "]", trims blanks and reads one line.
std::string valueProblem(const std::string& what, const std::string& value, const std::string& remedy) {
    // A value is rejected if it contains any of the characters the batch reader splits at. For
    // example, "roads, 2020" would be read back as two values.
    bool splits = value.find_first_of(",[]") != std::string::npos;
    bool breaks = value.find_first_of("\r\n") != std::string::npos;
    // Only a space or a tab at either end counts as a blank. An empty value passes, because it has
    // no first or last character to test.
    bool blanks = !value.empty() && (value.front() == ' ' || value.front() == '\t' || value.back() == ' ' ||
                                     value.back() == '\t');
    if (!splits && !breaks && !blanks) return {};
    // When several reasons apply, only one is reported. A splitting character wins over a line
    // break, and a line break wins over a leading or trailing blank.
    std::string why = splits   ? "contains \",\", \"[\" or \"]\""
                      : breaks ? "contains a line break"
                               : "begins or ends with a blank";
    return fmt::format("The {} '{}' {}, which a batch line cannot hold without changing its meaning.\r\n{}", what,
                       value, why, remedy);
}

}  // namespace

// Each box name is appended with a trailing ",", and the last "," is then turned into "]".
// Example: {"chkClassArea", "chkTotalEdge"} gives "[chkClassArea,chkTotalEdge]". An empty list
// leaves only "[", so "]" is appended to give "[]".
std::string SpatialStatsBatchLine(const SpatialStatsRequest& r) {
    std::string list = "[";
    for (const std::string& box : r.CheckedBoxes) list += box + ",";
    if (list.size() > 1) list.back() = ']';
    else list += "]";
    // The sixth value is the literal True, so a replayed line always appends, even when the dialog
    // had Overwrite chosen.
    return fmt::format("RunSpatialStats ArcMapHook, {}, {}, {}, {}, {}, True, {}, {}, {}", r.ThemeName, r.ClassField,
                       trueFalse(r.blnRaster), trueFalse(r.blnAddNewLayerToMap), r.NewTableFileName, list,
                       trueFalse(r.blnLandscape), trueFalse(r.blnAsHectares));
}

// The layer name, the class field and the output path are checked in that order. Only the first
// problem found is returned, so the user may meet a second one after fixing the first.
std::string BatchLineProblem(const SpatialStatsRequest& r) {
    const std::string runInstead = "Use Run to compute it now, or rename it before adding it to the batch.";
    std::string p = valueProblem("layer name", r.ThemeName, runInstead);
    if (p.empty()) p = valueProblem("class field name", r.ClassField, runInstead);
    if (p.empty())
        p = valueProblem("output table path", r.NewTableFileName,
                         "Choose another output table, or use Run to compute it now.");
    return p;
}

// ---- design ------------------------------------------------------------------

frmSpatialStat::frmSpatialStat() : KorvaneForm("frmSpatialStat", kvModulePath_) {}

void frmSpatialStat::design() {
    setCaption("Spatial Statistics");
    width = 10095;   // client area, fixed single border
    height = 8310;
    borderSizable = false;

    // Controls other than the metric boxes, in control order, each group's
    // frame and each control's label just before it.
    h::FormBuilder b = builder();
    b.label("lblLayers", "Layers", 240, 240, 1455);
    auto& lst = b.place<h::ListBox>("lstLayers", 240, 600, 6855, 1230);

    // Borderless groups: their caption is not shown.
    h::FormBuilder appendOverwrite = b.in(b.frame("fraAppendOverwrite", "", 7200, 3000, 1575, 615));
    auto& optOverwrite = appendOverwrite.option("optOverwrite", "Overwrite", 240, 240, 1215);
    // Append starts as the choice. Both options stay disabled until a table is picked (see
    // Form_Activate and txtOutputTableName_Click).
    appendOverwrite.option("optAppend", "Append", 240, 0, 1215).setValue(true);

    b.label("lblAnalyzeBy", "Analyze By", 240, 2640, 1455);
    h::FormBuilder analyzeBy = b.in(b.frame("fraAnalyzeBy", "", 1800, 2640, 3375, 255));
    auto& optClass = analyzeBy.option("optClass", "Class", 1800, 0, 1335);
    // The dialog opens at class level, which matches the diversity boxes starting disabled and
    // unchecked in the metric loop below.
    optClass.setValue(true);
    auto& optLandscape = analyzeBy.option("optLandscape", "Landscape", 240, 0, 1335);

    auto& fraOptions = b.frame("fraOptions", "Options", 120, 3600, 9855, 3975);
    h::FormBuilder options = b.in(fraOptions);
    auto& fraAdvanced = options.frame("fraAdvancedOptions", "Advanced Options", 6600, 2280, 3135, 1575);
    h::FormBuilder advanced = b.in(fraAdvanced);
    advanced.check("chkHectares", "State areas in hectares", 120, 960, 2895);
    advanced.label("lblAnalyzeVectorsAs", "Analyze Vectors As", 120, 360, 1455);
    advanced.option("optVector", "Vector", 1680, 480, 1335).setValue(true);
    advanced.option("optRaster", "Raster", 1680, 240, 1335);

    auto& cmdOK = b.button("cmdOK", "Run", 8760, 7800, 1215);
    auto& cmdBatch = b.button("cmdBatch", "Add to Batch", 6135, 7800, 1215);
    // Add to Batch starts disabled. Form_Activate then gives it the same enabled state as Run.
    cmdBatch.setEnabled(false);
    auto& cmdCancel = b.button("cmdCancel", "Cancel", 7447, 7800, 1215);
    cmdCancel.isCancel = true;
    auto& cmdSelectAll = b.button("cmdSelectAll", "Select All", 1680, 7800, 1455);
    auto& cmdSelectNone = b.button("cmdSelectNone", "Select None", 120, 7800, 1455);

    b.label("lblClass", "Class", 240, 2160, 1455);
    b.combo("cboClass", h::ComboStyle::DropDownCombo, 1800, 2160, 3735);

    b.check("chkAddToMap", "Add Korvane layer to map", 7800, 1080, 1695, 375);   // caption on two lines

    b.label("lblOutputTableName", "Output Table Name", 240, 3135, 1455);
    auto& txt = b.text("txtOutputTableName", 1800, 3120, 5295);
    // A locked box cannot be typed into. Clicking it opens the save dialog through
    // txtOutputTableName_Click.
    txt.locked = true;   // chosen through the save dialog only

    // The metric frames, then the metric boxes in control order. The toolkit
    // shows captions as they are, so "&" stands for itself.
    options.frame("fraCoreAreaMetrics", "Core Area Metrics", 6600, 1080, 3135, 1095);
    options.frame("fraDiversityMetrics", "Diversity Metrics", 3360, 3000, 3135, 855);
    options.frame("fraShapeMetrics", "Shape Metrics", 3360, 1080, 3135, 1815);
    options.frame("fraEdgeMetrics", "Edge Metrics", 120, 2760, 3135, 1095);
    options.frame("fraDensityAndSize", "Patch Density & Size Metrics", 120, 1080, 3135, 1575);
    // A box whose table entry names a frame goes into that frame at left 120. A box without one
    // goes straight into the Options frame at left 240.
    for (const MetricInfo& m : kMetricTable) {
        h::FormBuilder in = m.frame ? b.in(get<h::Frame>(m.frame)) : options;
        auto& box = in.check(m.box, m.caption, m.frame ? 120 : 240, m.top, 2895, m.height);
        // Core-area and diversity boxes start disabled and unchecked; every other metric starts
        // checked. lstLayers_Click later enables the core boxes for layers that have core fields,
        // and levelChanged enables the diversity boxes at landscape level.
        bool coreOrDiversity = m.metric == Metric::TCA || m.metric == Metric::TCAI || m.metric == Metric::CAD ||
                               m.metric == Metric::SDI || m.metric == Metric::SEI;
        if (coreOrDiversity) box.setEnabled(false);
        else box.setValue(h::Checked);
    }

    // This common dialog is the save dialog that GetSaveLocation shows for the output table.
    b.add<h::CommonDialog>("cmnDlg");

    // The tab order, from the layer list to "Run".
    b.tabOrder({"lstLayers", "chkAddToMap", "cboClass", "optClass", "optLandscape", "txtOutputTableName",
                "optAppend", "optOverwrite", "chkClassArea", "chkTotalLandscapeArea", "chkNumOfPatches",
                "chkMeanPatchSize", "chkMedianPatchSize", "chkPatchSize_Variance", "chkPatchSize_stdDev",
                "chkTotalEdge", "chkEdgeDensity", "chkMeanEdge", "chkMeanShapeIndex", "chkAreaWeightedMSI",
                "chkMeanPerimAreaRatio", "chkMeanPatchFractalDim", "chkAreaWeightedMPFD", "chkShannonsDiversity",
                "chkShannonsEvenness", "chkTotalArea", "chkAreaDensity", "chkTotalAreaIndex", "optVector",
                "optRaster", "chkHectares", "cmdSelectNone", "cmdSelectAll", "cmdCancel", "cmdBatch", "cmdOK"});

    // Events, wired after the initial states are set.
    lst.onClick = [this] { lstLayers_Click(); };
    optClass.onClick = [this] { optClass_Click(); };
    optLandscape.onClick = [this] { optLandscape_Click(); };
    txt.onClick = [this] { txtOutputTableName_Click(); };
    optOverwrite.onClick = [this] { optOverwrite_Click(); };
    cmdSelectAll.onClick = [this] { cmdSelectAll_Click(); };
    cmdSelectNone.onClick = [this] { cmdSelectNone_Click(); };
    cmdOK.onClick = [this] { cmdOK_Click(); };
    cmdBatch.onClick = [this] { cmdBatch_Click(); };
    cmdCancel.onClick = [this] { cmdCancel_Click(); };
}

// ---- activation and layer list ---------------------------------------------------

void frmSpatialStat::Form_Activate() {
    // These steps run on every activation. Clearing the class text and the output path means that
    // a Run after reactivation must choose a table again, because ExecuteStatistics refuses an
    // empty path.
    KV_PROCEDURE("Form_Activate", TopLevel).run([&] {
        KV_LINE;
        get<h::ComboBox>("cboClass").setText("");
        KV_LINE;
        get<h::TextBox>("txtOutputTableName").setText("");

        KV_LINE;
        auto& hectares = get<h::CheckBox>("chkHectares");
        KV_LINE;
        h::MapPtr map = Map();
        KV_LINE;
        // With no focused map the units count as unknown. Feet and yards change only the caption
        // to acres; the same box value is still passed to the run as blnAsHectares.
        int32_t units = map ? map->mapUnits() : h::UnitUnknown;
        if (units == h::UnitMeters) {
            hectares.setCaption("State areas in hectares");
            hectares.setEnabled(true);
            hectares.setValue(h::Checked);
        } else if (units == h::UnitFeet || units == h::UnitYards) {
            hectares.setCaption("State areas in acres");
            hectares.setEnabled(true);
            hectares.setValue(h::Checked);
        } else {
            hectares.setCaption("State areas in unknown units");
            hectares.setEnabled(false);
            hectares.setValue(h::Unchecked);
        }

        KV_LINE;
        // Add to Batch follows Run's enabled state, which this method reads but does not change.
        get<h::CommandButton>("cmdBatch").setEnabled(get<h::CommandButton>("cmdOK").enabled());
        KV_LINE;
        PopulateLayerList();
        KV_LINE;
        // Append and Overwrite are offered only once a chosen table is known to exist.
        get<h::OptionButton>("optAppend").setEnabled(false);
        get<h::OptionButton>("optOverwrite").setEnabled(false);
    });
}

void frmSpatialStat::PopulateLayerList() {
    KV_PROCEDURE("PopulateLayerList", Inner).run([&] {
        KV_LINE;
        auto& lst = get<h::ListBox>("lstLayers");
        lst.clear();
        KV_LINE;
        AddFeatureLayerNames(Map(), lst);
    });
}

void frmSpatialStat::lstLayers_Click() {
    KV_PROCEDURE("lstLayers_Click", TopLevel).run([&] {
        KV_LINE;
        auto& lst = get<h::ListBox>("lstLayers");
        // A click that cleared the selection leaves no layer to look up, so the class list and
        // core boxes are left as they were.
        if (lst.listIndex() < 0) return;   // the selection was cleared
        auto& cbo = get<h::ComboBox>("cboClass");
        KV_LINE;
        h::LayerPtr layer = FindLayerByName(Map(), lst.text());
        KV_LINE;
        PopulateFieldListBox(layer, cbo);

        KV_LINE;
        // With several fields, nothing is preselected, so the user must pick one (cmdOK_Click
        // refuses empty class text). With exactly one field, that field is selected. With none,
        // the combo stays empty.
        if (cbo.listCount() > 1) {
            cbo.setListIndex(-1);
            cbo.setText("");
        } else if (cbo.listCount() == 1) {
            cbo.setListIndex(0);
        }

        KV_LINE;
        bool patchArea = false, coreArea = false;
        // The field names are compared in upper case, so patch_area and Patch_Area also match.
        // Both fields must be present for the core metrics to be offered.
        for (const std::string& entry : cbo.items()) {
            std::string u = upper(entry);
            patchArea = patchArea || u == "PATCH_AREA";
            coreArea = coreArea || u == "CORE_AREA";
        }
        bool available = patchArea && coreArea;
        KV_LINE;
        // Moving between two layers with core fields keeps the user's choice.
        if (available && !get<h::CheckBox>("chkTotalArea").enabled())
            for (const char* name : kCoreBoxes) get<h::CheckBox>(name).setValue(h::Checked);
        KV_LINE;
        // A disabled core box is left out of CheckedBoxes even if it is still checked, because
        // that list takes enabled boxes only.
        for (const char* name : kCoreBoxes) get<h::CheckBox>(name).setEnabled(available);
    });
}

// ---- level, output table, selection buttons ---------------------------------------

void frmSpatialStat::levelChanged() {
    // Each level click resets the two Shannon boxes. At landscape level they are enabled and
    // checked; at class level they are disabled and unchecked. Any earlier choice is lost.
    bool landscape = get<h::OptionButton>("optLandscape").value();
    for (const char* name : {"chkShannonsDiversity", "chkShannonsEvenness"}) {
        auto& box = get<h::CheckBox>(name);
        box.setEnabled(landscape);
        box.setValue(landscape ? h::Checked : h::Unchecked);
    }
}

void frmSpatialStat::optClass_Click() {
    KV_PROCEDURE("optClass_Click", TopLevel).run([&] {
        KV_LINE;
        levelChanged();
    });
}

void frmSpatialStat::optLandscape_Click() {
    KV_PROCEDURE("optLandscape_Click", TopLevel).run([&] {
        KV_LINE;
        levelChanged();
    });
}

void frmSpatialStat::GetSaveLocation() {
    KV_PROCEDURE("GetSaveLocation", TopLevel).run([&] {
        KV_LINE;
        auto& dlg = get<h::CommonDialog>("cmnDlg");
        // Only dBASE tables are offered by the save dialog.
        dlg.filter = "DBase IV(*.dbf)|*.dbf";
        KV_LINE;
        dlg.showSave();   // Cancel keeps the name the dialog held
        KV_LINE;
        // A name typed relative to the current folder is held as the full
        // path a desktop save dialog hands back: the run, and a batch line
        // replayed later from elsewhere, must mean the same file.
        if (!dlg.fileName.empty() && dlg.fileName.front() != '/')
            dlg.fileName = std::filesystem::absolute(dlg.fileName).lexically_normal().string();
        KV_LINE;
        // The box receives the dialog's name even after Cancel, which is then the previously
        // chosen name.
        get<h::TextBox>("txtOutputTableName").setText(dlg.fileName);
    });
}

void frmSpatialStat::txtOutputTableName_Click() {
    KV_PROCEDURE("txtOutputTableName_Click", TopLevel).run([&] {
        KV_LINE;
        GetSaveLocation();
        KV_LINE;
        auto& txt = get<h::TextBox>("txtOutputTableName");
        txt.setText(get<h::CommonDialog>("cmnDlg").fileName);
        KV_LINE;
        // Existence decides whether Append or Overwrite is offered at all. A new table has nothing
        // to append to.
        bool exists = h::fs::FileExists(txt.text());
        auto& optAppend = get<h::OptionButton>("optAppend");
        auto& optOverwrite = get<h::OptionButton>("optOverwrite");
        // An Overwrite confirmed for one table never carries over to the
        // table chosen now.
        optAppend.setValue(true);
        optAppend.setEnabled(exists);
        optOverwrite.setEnabled(exists);
    });
}

void frmSpatialStat::optOverwrite_Click() {
    KV_PROCEDURE("optOverwrite_Click", TopLevel).run([&] {
        KV_LINE;
        // The handler acts only when Overwrite has just become selected.
        if (!get<h::OptionButton>("optOverwrite").value()) return;
        KV_LINE;
        int32_t answer = MsgBox("Are you sure you want to overwrite this file?", h::mb::YesNo | h::mb::Question,
                                "Confirm Overwrite");
        KV_LINE;
        // Answering No puts the choice back on Append, so Overwrite is never left selected without
        // a Yes.
        if (answer == h::mb::No) get<h::OptionButton>("optAppend").setValue(true);
    });
}

void frmSpatialStat::setAllMetricBoxes(bool checked) {
    // Only enabled metric boxes change. Disabled core or diversity boxes keep their unchecked
    // state through Select All.
    for (h::Control* c : controls())
        if (isMetricBox(*c) && c->enabled())
            static_cast<h::CheckBox*>(c)->setValue(checked ? h::Checked : h::Unchecked);
}

void frmSpatialStat::cmdSelectAll_Click() {
    KV_PROCEDURE("cmdSelectAll_Click", TopLevel).run([&] {
        KV_LINE;
        setAllMetricBoxes(true);
    });
}

void frmSpatialStat::cmdSelectNone_Click() {
    KV_PROCEDURE("cmdSelectNone_Click", TopLevel).run([&] {
        KV_LINE;
        setAllMetricBoxes(false);
    });
}

// ---- Run, Add to Batch, Cancel ------------------------------------------------------

void frmSpatialStat::cmdOK_Click() {
    KV_PROCEDURE("cmdOK_Click", TopLevel).run([&] {
        KV_LINE;
        if (get<h::ListBox>("lstLayers").listIndex() < 0) {
            MsgBox("A layer must first be chosen", h::mb::OKOnly | h::mb::Exclamation, "Missing Information");
            return;
        }
        KV_LINE;
        if (get<h::ComboBox>("cboClass").text().empty()) {
            MsgBox("A class must first be chosen", h::mb::OKOnly | h::mb::Exclamation, "Missing Information");
            return;
        }
        KV_LINE;
        ExecuteStatistics(false);
    });
}

void frmSpatialStat::cmdBatch_Click() {
    KV_PROCEDURE("cmdBatch_Click", TopLevel).run([&] {
        KV_LINE;
        ExecuteStatistics(true);
    });
}

void frmSpatialStat::cmdCancel_Click() {
    KV_PROCEDURE("cmdCancel_Click", TopLevel).run([&] {
        KV_LINE;
        unload();
    });
}

// ---- the run request -----------------------------------------------------------------

std::vector<std::string> frmSpatialStat::CheckedBoxes() {
    std::vector<std::string> boxes;
    // Boxes are taken in controls() order, and a box is listed only if it is both enabled and
    // checked.
    for (h::Control* c : controls())
        if (isMetricBox(*c) && c->enabled() && static_cast<h::CheckBox*>(c)->value() == h::Checked)
            boxes.push_back(c->name());
    // "NIL" stands for no metric at all, so the batch line never carries an empty list from the
    // dialog.
    if (boxes.empty()) boxes.push_back("NIL");
    return boxes;
}

SpatialStatsRequest frmSpatialStat::request() {
    SpatialStatsRequest r;
    // The layer name is the list's selected text, and the run later finds the layer by this name.
    r.ThemeName = get<h::ListBox>("lstLayers").text();
    r.ClassField = get<h::ComboBox>("cboClass").text();
    r.blnRaster = get<h::OptionButton>("optRaster").value();
    r.blnAddNewLayerToMap = get<h::CheckBox>("chkAddToMap").value() == h::Checked;
    r.NewTableFileName = get<h::TextBox>("txtOutputTableName").text();
    r.blnAppend = get<h::OptionButton>("optAppend").value();
    r.CheckedBoxes = CheckedBoxes();
    r.blnLandscape = get<h::OptionButton>("optLandscape").value();
    r.blnAsHectares = get<h::CheckBox>("chkHectares").value() == h::Checked;
    return r;
}

void frmSpatialStat::ExecuteStatistics(bool blnBatch) {
    KV_PROCEDURE("ExecuteStatistics", TopLevel).run([&] {
        KV_LINE;
        // Without the ini file neither Run nor Add to Batch goes ahead.
        if (!KorvaneIniExists()) return;
        // The path that the run would use is the one in the box: after an
        // activation has cleared it, the user is asked for a table again.
        KV_LINE;
        if (get<h::TextBox>("txtOutputTableName").text().empty()) {
            MsgBox("No filename provided for output table", h::mb::Exclamation, "Missing Information");
            return;
        }
        KV_LINE;
        SpatialStatsRequest r = request();

        if (blnBatch) {
            KV_LINE;
            // The batch checks come first, so an unsafe value writes nothing and no folder is
            // created.
            std::string problem = BatchLineProblem(r);
            if (!problem.empty()) {
                MsgBox(problem, h::mb::Exclamation, "Cannot Continue");
                return;
            }
            KV_LINE;
            // The batch file's path is read from the ini, and MakeDefaultBatchFolder is called on
            // it before writing.
            std::string location = ReadBatchLocation(KorvaneIniPath()).location;
            KV_LINE;
            MakeDefaultBatchFolder(location);
            // The line is added whole or not at all, under the batch file's
            // lock (the host's append), on a line of its own.
            KV_LINE;
            // Whether the file exists is recorded before writing. A PathNotFound failure for a new
            // file is then shown as an invalid location, while any other failure is raised again
            // as PermissionDenied with the host's description.
            const bool exists = h::fs::FileExists(location);
            const std::string folder = h::fs::GetParentFolderName(location);
            auto invalidLocation = [&] {
                MsgBox(location + " is an invalid file location.  Please set it to a valid one.\r\n"
                                  "The file location can be set from Korvane - Set and Run Batch Processes",
                       h::mb::Exclamation, "Invalid file location");
            };
            // A location with no parent folder refers to the current folder, tested as ".".
            if (!exists && !h::fs::FolderExists(folder.empty() ? "." : folder)) {
                invalidLocation();
                return;
            }
            KV_LINE;
            try {
                // A single line is passed, with append set, so the existing lines of the batch
                // file are kept.
                h::fs::WriteTextFile(location, {SpatialStatsBatchLine(r)}, true);
            } catch (const h::Failure& f) {
                if (!exists && f.number() == h::err::PathNotFound) {
                    invalidLocation();
                    return;
                }
                h::fail(h::err::PermissionDenied, "Korvane", f.description());
            }
            return;
        }

        // Areas in square degrees mean little: the user is asked first.
        KV_LINE;
        // For a layer in geographic coordinates, the run goes ahead only if ConfirmGeographicLayer
        // returns true. A layer that is not found, or has no feature class, skips this question.
        if (auto fl = std::dynamic_pointer_cast<h::FeatureLayer>(FindLayerByName(ArcMapHook()->document()->focusMap(), r.ThemeName));
            fl && fl->featureClass() && IsGeographicLayer(*fl->featureClass()) && !ConfirmGeographicLayer(r.ThemeName))
            return;
        // The Overwrite choice is spent on this run: the next one appends
        // unless the user confirms Overwrite again.
        KV_LINE;
        auto& optAppend = get<h::OptionButton>("optAppend");
        auto& optOverwrite = get<h::OptionButton>("optOverwrite");
        // The request already captured the user's choice in r.blnAppend, so this run still
        // overwrites when Overwrite was chosen. Only the next run falls back to Append.
        optAppend.setValue(true);
        KV_LINE;
        RunSpatialStats(ArcMapHook(), r.ThemeName, r.ClassField, r.blnRaster, r.blnAddNewLayerToMap,
                        r.NewTableFileName, r.blnAppend, r.CheckedBoxes, r.blnLandscape, r.blnAsHectares);
        KV_LINE;
        // The run may have just created the table, so Append and Overwrite are enabled again
        // according to whether it now exists.
        bool exists = h::fs::FileExists(get<h::TextBox>("txtOutputTableName").text());
        optAppend.setEnabled(exists);
        optOverwrite.setEnabled(exists);
        KV_LINE;
        // The caption changes to Done, but the button still unloads the form through
        // cmdCancel_Click.
        get<h::CommandButton>("cmdCancel").setCaption("Done");
    });
}

// The call is forwarded to the free function, with this dialog passed as its last argument, which
// the header describes as the owner of the progress window.
void frmSpatialStat::RunSpatialStats(h::Application* ArcMapApp, const std::string& ThemeName,
                                     const std::string& ClassField, bool blnRaster, bool blnAddNewLayerToMap,
                                     const std::string& NewTableFileName, bool blnAppend,
                                     const std::vector<std::string>& CheckedBoxes, bool blnLandscape,
                                     bool blnAsHectares) {
    ::kv::RunSpatialStats(ArcMapApp, ThemeName, ClassField, blnRaster, blnAddNewLayerToMap, NewTableFileName,
                          blnAppend, CheckedBoxes, blnLandscape, blnAsHectares, this);
}

}  // namespace kv
