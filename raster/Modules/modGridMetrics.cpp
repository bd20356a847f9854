/*
 * Holds the metric catalogue as a constant table and derives from it the dialog's boxes, the grid
 * table's field renames, the region column lookup, the need test and the region request string.
 * kBoxes is built once at load time by scanning the whole catalogue for each box row. kGridMetrics
 * and kGridMetricBoxes expose these tables as a span and a reference. The row order of kMetricRows
 * matters: RegionStatsRequest counts regionOptional rows in this order to index its flags, and the
 * request list and each box's code list follow it.
 */
#include "raster/Modules/modGridMetrics.h"

#include <algorithm>
#include <string_view>

namespace kv {

namespace {

// Short level aliases that keep the catalogue rows narrow.
constexpr unsigned L = kLandscapeLevel;
constexpr unsigned LC = kBothLevels;

// code, grid table field, region table field, levels, own box, in the Additional boxes, optional in the
// region run, what it needs of the fragstat run
constexpr GridMetric kMetricRows[] = {
    // Asked for in the region run only by a box of their own.
    {"CWED", "CWED", "CWED", LC, "chkCWED", false, true, kNeedsContrastWeights},
    {"MPI", "MPI", "MPI", LC, "chkMPI", false, true, kNeedsNeighbours},
    {"MNN", "MNN", "MNN", LC, "chkMNND", false, true, kNeedsNeighbours},
    {"IJI", "IJI", "IJI", LC, "chkIJI", false, true},
    // Density and size, edge, shape.
    {"CA", "CA", "CA", LC, "chkClassArea", false, false},
    {"TA", "TLA", "TLA", LC, "chkTotalLandscapeArea", false, false},
    {"NP", "NUMP", "NumP", LC, "chkNumOfPatches", false, false},
    {"MPS", "MPS", "MPS", LC, "chkMeanPatchSize", false, false},
    {"PSCV", "PSCOV", "PSCoV", LC, "chkPatchSize_Variance", false, false},
    {"PSSD", "PSSD", "PSSD", LC, "chkPatchSize_stdDev", false, false},
    {"TE", "TE", "TE", LC, "chkTotalEdge", false, false},
    {"ED", "ED", "ED", LC, "chkEdgeDensity", false, false},
    {"MSI", "MSI", "MSI", LC, "chkMeanShapeIndex", false, false},
    {"AWMSI", "AWMSI", "AWMSI", LC, "chkAreaWeightedMSI", false, false},
    {"MPFD", "MPFD", "MPFD", LC, "chkMeanPatchFractalDim", false, false},
    {"AWMPFD", "AWMPFD", "AWMPFD", LC, "chkAreaWeightedMPFD", false, false},
    // Shannon's indices.
    {"SHDI", "SDI", "SDI", L, "chkShannonsDiversity", false, false},
    {"SHEI", "SEI", "SEI", L, "chkShannonsEvenness", false, false},
    // Core areas.
    {"TCA", "TCA", "TCA", LC, "chkTotalCoreArea", false, false},
    {"CAD", "CAD", "CAD", LC, "chkCoreAreaDensity", false, false},
    {"MCA2", "MCA", "MCA", LC, "chkMCA", false, false},
    {"CASD2", "CASD", "CASD", LC, "chkCASD", false, false},
    {"CACV2", "CACOV", "CACoV", LC, "chkCACoV", false, false},
    {"TCAI", "TCAI", "TCAI", LC, "chkTotalCoreAreaIndex", false, false},
    // The additional metrics: those of both levels, then the landscape's.
    {"CACV1", "CACV1", "CACV1", LC, nullptr, true, false},
    {"CASD1", "CASD1", "CASD1", LC, nullptr, true, false},
    {"%LAND", "ZLAND", "%LAND", LC, nullptr, true, false},
    {"C%LAND", "C_LAND", "C%LAND", LC, nullptr, true, false},
    {"DLFD", "DLFD", "DLFD", LC, nullptr, true, false},
    {"LPI", "LPI", "LPI", LC, nullptr, true, false},
    {"LSI", "LSI", "LSI", LC, nullptr, true, false},
    {"MCAI", "MCAI", "MCAI", LC, nullptr, true, false},
    {"MCA1", "MCA1", "MCA1", LC, nullptr, true, false},
    {"NCA", "NCA", "NCA", LC, nullptr, true, false},
    {"MSIDI", "MSIDI", "MSIDI", L, nullptr, true, false},
    {"PR", "PR", "PR", L, nullptr, true, false},
    {"PRD", "PRD", "PRD", L, nullptr, true, false},
    // The grid table keeps Simpson's diversity index in SHEI; the region
    // table's SHEI holds Shannon's evenness index again (as SEI does).
    {"SIDI", "SHEI", nullptr, L, nullptr, true, false},
    {"SHEI", nullptr, "SHEI", L, nullptr, false, false},
    {"SIEI", "SIEI", "SIEI", L, nullptr, true, false},
    {"MSIEI", "MSIEI", "MSIEI", L, nullptr, true, false},
    // Offered by the grid dialog only (their boxes are never enabled).
    {"MPAR", "MPAR", nullptr, LC, "chkMeanPerimAreaRatio", false, false},
    {"ME", "ME", nullptr, LC, "chkMeanEdge", false, false},
    {"MedPS", "MedPS", nullptr, LC, "chkMedianPatchSize", false, false},
    // Not a metric: the verbose box asks fragstat to track its errors.
    {"Errtrack", nullptr, nullptr, LC, "chkVerbose", false, false},
};

}  // namespace

// A span over the whole array, so the header can expose the catalogue without its size.
const std::span<const GridMetric> kGridMetrics = kMetricRows;

namespace {

// The dialog's boxes, in control order. A box takes the metric that names it
// or, for an Additional box (`additional` set to its level), the additional
// metrics offered at that level.
struct BoxRow {
    const char* name;
    const char* caption;
    const char* frame;
    bool checkedAtLoad;
    // Carried into GridMetricBox as given; nothing here enables or disables a box.
    bool alwaysDisabled;
    // Marks membership of the basic metric set.
    bool basic;
    // Zero for an ordinary box; otherwise the level bit whose additional metrics the box collects.
    // It also becomes the box's levels.
    unsigned additional;
};

// Control order of the dialog. A metric's box name must match a name here exactly, or no box takes
// it.
const BoxRow kBoxRows[] = {
    {"chkVerbose", "Verbose error tracking messages", "fraOptions", false, false, true, 0},
    {"chkAdditionalLandscape", "Additional Landscape Metrics", "fraOptions", false, false, false, kLandscapeLevel},
    {"chkAdditionalClass", "Additional Class Metrics", "fraOptions", false, false, false, kClassLevel},
    {"chkCACoV", "Core Area Coefficient of Variation", "fraCoreAreaMetrics", true, false, true, 0},
    {"chkMCA", "Mean Core Area", "fraCoreAreaMetrics", true, false, true, 0},
    {"chkCASD", "Core Area Standard Deviation", "fraCoreAreaMetrics", true, false, true, 0},
    {"chkTotalCoreArea", "Total Core Area", "fraCoreAreaMetrics", true, false, true, 0},
    {"chkTotalCoreAreaIndex", "Total Core Area Index", "fraCoreAreaMetrics", true, false, true, 0},
    {"chkCoreAreaDensity", "Core Area Density", "fraCoreAreaMetrics", true, false, true, 0},
    {"chkIJI", "Interpersion Juxtaposition Index", "fraDiversityMetrics", false, false, false, 0},
    {"chkMPI", "Mean Proximity Index", "fraDiversityMetrics", false, false, false, 0},
    {"chkMNND", "Mean Nearest Neighbour Distance", "fraDiversityMetrics", false, false, false, 0},
    {"chkShannonsDiversity", "Shannon's Diversity Index", "fraDiversityMetrics", false, false, true, 0},
    {"chkShannonsEvenness", "Shannon's Evenness Index", "fraDiversityMetrics", false, false, true, 0},
    {"chkAreaWeightedMSI", "Area Weighted Mean Shape Index", "fraShapeMetrics", true, false, true, 0},
    {"chkMeanShapeIndex", "Mean Shape Index", "fraShapeMetrics", true, false, true, 0},
    {"chkMeanPerimAreaRatio", "Mean Perimeter-Area Ratio", "fraShapeMetrics", false, true, false, 0},
    {"chkMeanPatchFractalDim", "Mean Patch Fractal Dimension", "fraShapeMetrics", true, false, true, 0},
    {"chkAreaWeightedMPFD", "Area Weighted Mean Patch Fractal Dimension", "fraShapeMetrics", true, false, true, 0},
    {"chkCWED", "Contrast-Weighted Edge Density", "fraEdgeMetrics", false, false, false, 0},
    {"chkTotalEdge", "Total Edge", "fraEdgeMetrics", true, false, true, 0},
    {"chkEdgeDensity", "Edge Density", "fraEdgeMetrics", true, false, true, 0},
    {"chkMeanEdge", "Mean Patch Edge", "fraEdgeMetrics", false, true, false, 0},
    {"chkMeanPatchSize", "Mean Patch Size", "fraDensityAndSize", true, false, true, 0},
    {"chkNumOfPatches", "Number of Patches", "fraDensityAndSize", true, false, true, 0},
    {"chkMedianPatchSize", "Median Patch Size", "fraDensityAndSize", false, true, false, 0},
    {"chkPatchSize_Variance", "Patch Size Coefficient of Variance", "fraDensityAndSize", true, false, true, 0},
    {"chkPatchSize_stdDev", "Patch Size Standard Deviation", "fraDensityAndSize", true, false, true, 0},
    {"chkTotalLandscapeArea", "Total Landscape Area", "fraOptions", true, false, true, 0},
    {"chkClassArea", "Class Area", "fraOptions", true, false, true, 0},
};

// For each box row, scans every catalogue row and collects the codes it takes, so each box's code
// list follows catalogue order.
std::vector<GridMetricBox> boxesOfTheCatalogue() {
    std::vector<GridMetricBox> boxes;
    for (const BoxRow& row : kBoxRows) {
        GridMetricBox box{row.name, row.caption, row.frame, row.checkedAtLoad, row.alwaysDisabled, row.basic,
                          row.additional, {}};
        for (const GridMetric& m : kGridMetrics) {
            // An Additional box takes every additional metric offered at its level:
            // chkAdditionalLandscape (bit 1) takes both the LC and the L rows, and
            // chkAdditionalClass (bit 2) takes only the LC rows. Any other box takes the metrics
            // whose box string equals its name.
            const bool takes = row.additional ? m.additional && (m.levels & row.additional) != 0
                                              : m.box != nullptr && std::string_view(m.box) == row.name;
            if (!takes) continue;
            // An ordinary box's levels are the union of its metrics' levels, starting from 0. An
            // Additional box keeps the single bit it was initialised with.
            if (!row.additional) box.levels |= m.levels;
            // Codes are comma-joined without blanks: chkCACoV gets "CACV2", and chkVerbose gets
            // "Errtrack".
            box.codes += (box.codes.empty() ? "" : ",") + std::string(m.code);
        }
        boxes.push_back(std::move(box));
    }
    return boxes;
}

// Defined after kGridMetrics in this file, so within this file's ordered initialisation the span
// is ready before the scan uses it.
const std::vector<GridMetricBox> kBoxes = boxesOfTheCatalogue();

}  // namespace

// Binds the exported name to the table built above.
const std::vector<GridMetricBox>& kGridMetricBoxes = kBoxes;

// A code enters the map only when its grid field exists and differs: NP -> NUMP, SIDI -> SHEI,
// SHEI -> SEI. Rows with no grid field, such as Errtrack, are skipped. Because emplace keeps the
// first entry for a key, the later SHEI row cannot replace SHEI -> SEI.
GridFieldRenames GridFieldRenameMap() {
    GridFieldRenames renames;
    for (const GridMetric& m : kGridMetrics)
        if (m.field && std::string_view(m.field) != m.code) renames.emplace(m.code, m.field);
    return renames;
}

// Returns the first catalogue code whose region field equals the code exactly, so "NumP" gives
// "NP" and "SEI" gives "SHEI". A code with no match, including one differing only in case, comes
// back unchanged.
std::string RegionMetricColumn(const std::string& code) {
    for (const GridMetric& m : kGridMetrics)
        if (m.regionField && code == m.regionField) return m.code;
    return code;
}

// Checks the need bits of every catalogued code in the list; codes not in the catalogue never
// count. For example, {"MPI"} gives true for kNeedsNeighbours and false for kNeedsContrastWeights.
bool GridMetricsNeed(const std::vector<std::string>& codes, unsigned need) {
    for (const GridMetric& m : kGridMetrics)
        if ((m.needs & need) != 0 && std::find(codes.begin(), codes.end(), m.code) != codes.end()) return true;
    return false;
}

// Walks the catalogue once and appends region fields in catalogue order, joined by ", ".
std::string RegionStatsRequest(bool landscape, const std::vector<bool>& optionalAsked) {
    std::string list;
    size_t optional = 0;
    for (const GridMetric& m : kGridMetrics) {
        // Rows without a region field are skipped before the optional counter moves, so they never
        // shift the flag positions.
        if (!m.regionField) continue;
        // The optional rows consume flags in order (CWED, MPI, MNN, IJI here); a flag missing from
        // a short vector counts as not asked. Without landscape, the landscape-only rows such as
        // SDI, SEI and PR are dropped.
        const bool taken = m.regionOptional ? optional < optionalAsked.size() && optionalAsked[optional]
                                            : landscape || (m.levels & kClassLevel) != 0;
        if (m.regionOptional) ++optional;
        if (taken) list += (list.empty() ? "" : ", ") + std::string(m.regionField);
    }
    return list;
}

}  // namespace kv
