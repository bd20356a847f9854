// The grid spatial statistics run: checks the layer, its class field, the
// parameters and the output table; runs fragstat on the layer; reads and
// checks every requested output file; and only then writes the table (whole,
// under a temporary name put in place at the end). A run that stops leaves
// the table as it was.
#include <fmt/format.h>

#include <cctype>
#include <map>
#include <memory>
#include <set>

#include "host/Document.h"
#include "host/Failure.h"
#include "host/System.h"
#include "host/Ui.h"
#include "host/raster/Raster.h"
#include "host/map/RasterLayer.h"
#include "raster/Forms/frmGridSpatialStats.h"
#include "raster/Modules/UtilModule.h"
#include "raster/Modules/modFragStats.h"
#include "raster/Modules/modGridMetrics.h"
#include "raster/Modules/modGridOutput.h"
#include "raster/Modules/modGridStatsTable.h"
#include "raster/Modules/modMisc.h"
#include "raster/Modules/modRunFragStats.h"
#include "shared/App.h"
#include "shared/ErrorHandling.h"
#include "shared/modMisc.h"

KV_MODULE("Forms/frmGridSpatialStats");

namespace kv {

namespace h = korvane::host;
namespace hfs = korvane::host::fs;

namespace {

// Line break for message texts; two in a row, as in unitsAccepted, leave a blank line between a
// warning and its question.
constexpr const char* kCRLF = "\r\n";

// Folds ASCII letters one char at a time, cast through unsigned char so bytes above 127 do not
// reach std::tolower as negative values; used so a class field named "VALUE" or "Value" counts as
// the value field itself.
std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// A warning for a raster whose map units are not metres: fragstat states
// areas in hectares and lengths in metres from the cell size as given.
bool unitsAccepted(const h::RasterDataset& raster, const std::string& layerName) {
    // Unknown units and metres pass without a question; any other unit asks the user, with No as
    // the default button, so pressing Enter stops the run.
    const int32_t units = raster.units();
    if (units == h::UnitUnknown || units == h::UnitMeters) return true;
    std::string what =
        units == h::UnitDecimalDegrees
            ? "geographic coordinates (degrees): fragstat would take the cell size in degrees as metres, so "
              "areas, edges and distances would be meaningless and distort with latitude. Projecting the raster "
              "gives meaningful values."
            : fmt::format("{}: fragstat takes the cell size as metres, so areas (hectares), edges and distances "
                          "would be off by the unit's size.",
                          h::unitName(units));
    // For a layer "dem" in degrees the text reads "The raster dem is in geographic coordinates
    // (degrees): ..." followed by a blank line and "Continue anyway?".
    std::string text = "The raster " + layerName + " is in " + what + kCRLF + kCRLF + "Continue anyway?";
    return MsgBox(text, h::mb::YesNo | h::mb::Exclamation | h::mb::DefaultButton2, "Map Units") == h::mb::Yes;
}

}  // namespace

std::optional<std::vector<h::Value>> frmGridSpatialStats::GetClassValues(const h::RasterLayer& RasterLayerIn,
                                                                         const std::string& ClassName) {
    // Stays empty unless the last step is reached, so a missing field (after its message) or a
    // failure inside the procedure both give the caller nullopt.
    std::optional<std::vector<h::Value>> result;
    KV_PROCEDURE("GetClassValues", TopLevel).run([&] {
        KV_LINE;
        // A layer without a raster gives a null table, and both cases go to the same
        // object-not-set failure.
        h::TablePtr table = RasterLayerIn.raster() ? RasterLayerIn.raster()->attributeTable() : nullptr;
        if (!table) h::failObjectNotSet(KV_PROJECT_NAME);
        KV_LINE;
        // findField gives a negative index for a name the table lacks.
        int32_t field = table->findField(ClassName);
        if (field < 0) {
            MsgBox("Cannot find " + ClassName + " field in the Grid.", h::mb::Information,
                   "Missing Field in Raster GetClasses");
            return;
        }
        KV_LINE;
        result = DistinctFieldValues(*table, field);
    });
    return result;
}

// What the stages of one run share.
struct frmGridSpatialStats::GridRun {
    // Binds the request fields to the caller's arguments by reference, so a GridRun must not
    // outlive the RunGridSpatialStats call that builds it.
    GridRun(Procedure& proc, frmGridSpatialStats& dialog, const std::string& rasterLayerIn,
            const std::string& classField, bool eightNeighbours, const std::string& outputTable, bool append,
            const std::vector<std::string>& chosenStats, bool trackErrors, const std::string& buffer,
            const std::string& mpi, const std::string& cwedFileName, const std::string& boundaryInfluence,
            const std::string& classLandscape)
        : kvProc_(proc), form(dialog), strRasterLayerIn(rasterLayerIn), strClassField(classField), as8N(eightNeighbours),
          outputTableName(outputTable), blnAppend(append), ChosenStats(chosenStats), TrackErrors(trackErrors),
          bufferDistance(buffer), MPIValue(mpi), CWEDFileName(cwedFileName), BoundaryInfluence(boundaryInfluence),
          ClassLandscape(classLandscape) {}
    Procedure& kvProc_;   // the run's handler: KV_LINE marks its line
    frmGridSpatialStats& form;
    // The request.
    const std::string& strRasterLayerIn;
    const std::string& strClassField;
    bool as8N;
    const std::string& outputTableName;
    bool blnAppend;
    const std::vector<std::string>& ChosenStats;
    bool TrackErrors;
    const std::string& bufferDistance;
    const std::string& MPIValue;
    const std::string& CWEDFileName;
    const std::string& BoundaryInfluence;
    const std::string& ClassLandscape;
    // Found and checked.
    std::shared_ptr<h::RasterLayer> layer;
    h::RasterDataset* raster = nullptr;
    h::TablePtr table;
    // Both stay -1 until FindGridRunLayer finds the fields; the later stages read rows through
    // them.
    int32_t classAt = -1;
    int32_t valueAt = -1;
    // Filled landscape first: ClassLandscape "CL" gives {true, false}, "C" gives {false}; the
    // output files are read in this order.
    std::vector<bool> levels;   // true: landscape file
    std::string tablePath;
    // Opened once, under its lock, from its check to its commit: a second
    // run on the table waits and then reads it anew.
    std::unique_ptr<OutputMetricTable> output;
    // Engaged only when the class field is not the value field; keys are cell values and each maps
    // to the class field of the first row with that value.
    std::optional<std::map<int32_t, h::Value>> classOfValue;
    // Every non-null value of the raster table in row order; fragstat's source reads it as its
    // class values.
    std::vector<int64_t> values;
    // Made.
    FragStatsSource source;
    std::unique_ptr<StageProgress> progress;
    FragStatsOptions options;
    std::unique_ptr<FragStatsFolder> folder;
    FragStatsRunInfo info;
    std::string base;
    std::vector<GridStatsFile> files;
    GridStatsRows rows;

    bool FindGridRunLayer();
    bool CheckGridRunRequest();
    bool ReadGridClassValues();
    bool RunGridFragStats();
    bool ReadGridRunFiles();
    bool WriteGridRunTable();
};

// ConvertUnits is accepted but not used; result stays false unless all six stages succeed.
bool frmGridSpatialStats::RunGridSpatialStats(const std::string& strRasterLayerIn, const std::string& strClassField,
                                              bool as8N, const std::string& outputTableName, bool blnAppend,
                                              const std::vector<std::string>& ChosenStats, bool TrackErrors,
                                              const std::string& bufferDistance, const std::string& MPIValue,
                                              const std::string& CWEDFileName, const std::string& BoundaryInfluence,
                                              const std::string& ClassLandscape, bool ConvertUnits) {
    bool result = false;
    KV_PROCEDURE("RunGridSpatialStats", TopLevel).run([&] {
        GridRun run(kvProc_, *this, strRasterLayerIn, strClassField, as8N, outputTableName, blnAppend, ChosenStats,
                    TrackErrors, bufferDistance, MPIValue, CWEDFileName, BoundaryInfluence, ClassLandscape);
        // The stages run in this order and stop at the first false; each one needs what the one
        // before it set, e.g. ReadGridRunFiles needs base from RunGridFragStats. The table opened
        // in CheckGridRunRequest is written only in the last stage.
        if (!run.FindGridRunLayer() || !run.CheckGridRunRequest() || !run.ReadGridClassValues() ||
            !run.RunGridFragStats() || !run.ReadGridRunFiles() || !run.WriteGridRunTable())
            return;
        (void)ConvertUnits;   // fragstat's values are stored as it writes them
        result = true;
    });
    return result;
}

bool frmGridSpatialStats::GridRun::FindGridRunLayer() {
    // ---- the layer, its table and class field ------------------------------------------
    KV_LINE;
    // A layer that exists but is not raster casts to null and gets the same message as a missing
    // one.
    h::LayerPtr found = FindLayerByName(form.Map(), strRasterLayerIn);
    layer = std::dynamic_pointer_cast<h::RasterLayer>(found);
    if (!layer || !layer->raster()) {
        MsgBox("Could not find layer " + strRasterLayerIn, h::mb::OKOnly, "Missing Layer");
        return false;
    }
    raster = layer->raster().get();
    KV_LINE;
    table = GetRasterTable(layer->raster());
    if (!table) {
        MsgBox("Unable to create a table from the raster layer.  Cannot continue to Run Grid Spatial Statistics",
               h::mb::Exclamation, "Cannot find table");
        return false;
    }
    KV_LINE;
    classAt = table->findField(strClassField);
    if (classAt < 0) {
        MsgBox("Cannot find field '" + strClassField + "' in the grid.  Cannot continue.", h::mb::Critical,
               "Missing Field");
        return false;
    }
    // Tries the three spellings in turn and stops once one is found; another mix of cases such as
    // "vALUE" is not found.
    for (const char* name : {"value", "Value", "VALUE"})
        if (valueAt < 0) valueAt = table->findField(name);
    if (valueAt < 0) {
        MsgBox("Cannot find field 'value' in the grid.  Cannot continue.", h::mb::Critical, "Missing Field");
        return false;
    }
    // A raster whose cells are all NoData is refused before any request checks or fragstat run.
    if (!HasDataCells(*raster)) {
        MsgBox(NoDataCellsMessage(strRasterLayerIn, "there is no landscape to measure"), h::mb::Exclamation,
               "No Data");
        return false;
    }
    return true;
}

bool frmGridSpatialStats::GridRun::CheckGridRunRequest() {
    // ---- the request --------------------------------------------------------------------------
    KV_LINE;
    // The letters are matched case-sensitively: "l" or "c" choose nothing and lead to the message
    // below.
    if (ClassLandscape.find('L') != std::string::npos) levels.push_back(true);
    if (ClassLandscape.find('C') != std::string::npos) levels.push_back(false);
    if (levels.empty()) {
        MsgBox("You need to have at least Landscape or Class chosen to be analyzed by", h::mb::OKOnly,
               "Missing Choice");
        return false;
    }
    // An empty text means the buffer, MPI and boundary influence parameters passed the check.
    std::string problem = FragStatsParameterProblem(bufferDistance, MPIValue, BoundaryInfluence);
    if (!problem.empty()) {
        MsgBox(problem, h::mb::Exclamation, "Invalid Parameter");
        return false;
    }
    KV_LINE;
    tablePath = GridStatsTablePath(outputTableName);
    // Held from this first read of the table to its commit: a second run
    // on the table waits and then reads it anew.
    output = std::make_unique<OutputMetricTable>(
        tablePath, GridStatsTableRequest(blnAppend, static_cast<int64_t>(levels.size())));
    // A non-empty refusal stops the run with its own text and title; the table is left as it was.
    const GridStatsTableState state = GridStatsTableStateOf(*output);
    if (!state.refusal.empty()) {
        MsgBox(state.refusal, h::mb::Exclamation, state.refusalTitle);
        return false;
    }
    return true;
}

bool frmGridSpatialStats::GridRun::ReadGridClassValues() {
    // ---- the value-to-class map, read through the table's rows ---------------------------------
    KV_LINE;
    {
        // With "value" as the class field, in any case, each value is its own class and no map is
        // built.
        if (lower(strClassField) != "value") classOfValue.emplace();
        h::Cursor rows = table->search(nullptr, true);
        while (h::RowPtr row = rows.next()) {
            const h::Value& v = row->value(valueAt);
            // Rows with a null value are skipped and add nothing to values or the map.
            if (h::isNull(v)) continue;
            double d = h::toDouble(v);
            // 3.0 passes; 2.5 (not whole) and 3e9 (above INT32_MAX) are raised as overflow
            // failures, since neither fits in an int32_t.
            if (d != std::floor(d) || d < INT32_MIN || d > INT32_MAX)
                h::fail(h::err::Overflow, KV_PROJECT_NAME,
                        "The raster table holds the value " + h::toText(v) + ", which is no 32-bit whole number.");
            const int32_t value = static_cast<int32_t>(d);
            values.push_back(value);
            // emplace leaves an existing key alone, so a repeated value keeps the class from its
            // first row.
            if (classOfValue) classOfValue->emplace(value, row->value(classAt));
        }
    }
    if (classOfValue) {
        // The class field names the rows: every value of the cells needs a
        // name of its own there.
        KV_LINE;
        std::vector<int64_t> held;
        // Takes the values from the raster's cell counts, not from the table rows, and
        // ClassFieldProblem checks them against the class field.
        for (const h::ValueCount& c : h::countValues(*raster)) held.push_back(c.value);
        const std::string problem = ClassFieldProblem(strRasterLayerIn, strClassField, *table, held);
        if (!problem.empty()) {
            MsgBox(problem, h::mb::Exclamation, "Cannot Continue");
            return false;
        }
    }
    KV_LINE;
    // Asked last, so the user answers the units question only after every other check has passed.
    if (!unitsAccepted(*raster, strRasterLayerIn)) return false;
    return true;
}

bool frmGridSpatialStats::GridRun::RunGridFragStats() {
    // ---- fragstat ---------------------------------------------------------------------------------
    KV_LINE;
    source.name = strRasterLayerIn;
    source.rows = raster->height();
    source.cols = raster->width();
    source.cellX = raster->cellSizeX();
    source.cellY = raster->cellSizeY();
    // Captures the run by reference and returns a copy of values on each call, so source may be
    // used only while this GridRun lives.
    source.classValues = [&] { return values; };
    progress = std::make_unique<StageProgress>();
    source.exportGrid = [&](const std::string& flt) {
        progress->stage("Exporting " + strRasterLayerIn);
        // Drops the last four characters of the given name, e.g. "grid.flt" becomes "grid"; the
        // name must end in a four-character extension.
        h::exportFloatGrid(*raster, flt.substr(0, flt.size() - 4), ReportRowsDone);
        // Set after the export so the progress shows the fragstat stage while it runs.
        progress->stage("Running fragstat on " + strRasterLayerIn);
    };
    options.confirmSpace = true;
    options.showProgress = true;
    options.procedureName = "RunGridSpatialStats";
    options.modulePath = kvModulePath_;
    folder = std::make_unique<FragStatsFolder>();
    KV_LINE;
    // GridMetricsNeed tells from the chosen metrics whether fragstat needs neighbour and contrast
    // weight input. An empty base means the run stopped before fragstat produced output.
    base = RunFragStats(*folder, source, GridMetricsNeed(ChosenStats, kNeedsNeighbours),
                        GridMetricsNeed(ChosenStats, kNeedsContrastWeights), as8N, bufferDistance, MPIValue,
                        BoundaryInfluence, CWEDFileName, TrackErrors, options, &info);
    // Verbose tracking keeps the grid and fragstat's files for a look;
    // a run that stopped before fragstat leaves nothing worth keeping.
    if (base.empty()) return false;
    // Reached only when fragstat ran, so a run that stopped earlier never keeps the folder.
    if (TrackErrors) folder->keep();
    return true;
}

bool frmGridSpatialStats::GridRun::ReadGridRunFiles() {
    // ---- every output file, read and checked before the table is touched -------------------
    KV_LINE;
    for (bool landscape : levels) {
        // For base "out/run1" the landscape level reads "out/run1.land" and the class level
        // "out/run1.class".
        const std::string path = base + (landscape ? ".land" : ".class");
        // A program that failed is not trusted with what it may have left.
        if (info.exitCode != 0 || !hfs::FileExists(path)) {
            std::string text = FragStatsMissingOutputMessage(TrackErrors, folder->path(), &info);
            if (TrackErrors) text += FragStatsExitReport(info, folder->path());
            MsgBox(text, h::mb::Exclamation);
            return false;
        }
        std::optional<GridStatsFile> file = ReadGridStatsFile(path, landscape);
        // One unreadable file stops the run before any row is built, so the table is never
        // touched.
        if (!file) return false;
        files.push_back(std::move(*file));
    }
    KV_LINE;
    // Rows come from all files together, with the dialog's field renames and the value-to-class
    // map; the map is empty when the class field is the value field.
    rows = BuildGridStatsRows(files, ChosenStats, form.renames_, classOfValue);
    if (!rows.problem.empty()) {
        MsgBox(fmt::format("The fragstat output cannot be stored: {}.{}Nothing was written to the table.",
                           rows.problem, kCRLF),
               h::mb::Exclamation, "Cannot Continue");
        return false;
    }
    return true;
}

bool frmGridSpatialStats::GridRun::WriteGridRunTable() {
    // ---- the table -----------------------------------------------------------------------------
    KV_LINE;
    try {
        // Only an h::Failure is caught here; its description goes into the message under the
        // table's path.
        WriteGridStatsTable(*output, strRasterLayerIn, rows);
    } catch (const h::Failure& f) {
        MsgBox(fmt::format("The table {} could not be written: {}{}It is as it was before the run.", tablePath,
                           f.description(), kCRLF),
               h::mb::Exclamation, "File Access Error");
        return false;
    }
    return true;
}

}  // namespace kv
