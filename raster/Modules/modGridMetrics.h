#pragma once
// The catalogue of grid metrics: every metric the grid runs ask fragstat
// for, with the box of the Spatial Statistics for Grids dialog that asks for
// it, its field in the grid statistics table, its field (and request code)
// in the region statistics table and the levels it is offered at. The
// dialog's boxes, the grid table's field names, the region run's request
// list and its columns are all read from here: adding a metric is one row of
// kGridMetrics (and, for a box of its own, one of the box table).
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

namespace kv {

// The levels of a run, as bits.
inline constexpr unsigned kLandscapeLevel = 1;
inline constexpr unsigned kClassLevel = 2;
inline constexpr unsigned kBothLevels = kLandscapeLevel | kClassLevel;

// What a metric needs of the fragstat run, as bits: the nearest-neighbour
// analysis, the contrast weights.
inline constexpr unsigned kNeedsNeighbours = 1;
inline constexpr unsigned kNeedsContrastWeights = 2;

// One metric, as fragstat names its column.
struct GridMetric {
    const char* code;         // fragstat's column (the code the dialog asks for)
    const char* field;        // its field in the grid statistics table; nullptr: not written there
    const char* regionField;  // its field in the region statistics table, which is also the
                              // code the region run is asked for; nullptr: not written there
    unsigned levels;          // the levels the dialogs offer it at (a landscape-only metric is
                              // offered only when the landscape level is analysed; fragstat leaves a
                              // value blank at a level that lacks it)
    const char* box;          // the grid dialog's box of its own; nullptr: none
    bool additional;          // asked for by the dialog's Additional box of each of its levels
    bool regionOptional;      // the region run takes it only when its own box is checked
    unsigned needs = 0;       // what fragstat must be asked for besides (kNeeds...)
};

// The catalogue, in the order of the region statistics request: the optional
// metrics first, then the rest (the class level's metrics and, with the
// landscape level, the landscape-only ones in their places).
extern const std::span<const GridMetric> kGridMetrics;

// One metric box of the grid dialog, in control order.
struct GridMetricBox {
    const char* name;
    const char* caption;
    const char* frame;     // the group that holds it ("fraOptions" for the Options group itself)
    bool checkedAtLoad;
    bool alwaysDisabled;
    bool basic;            // one of the basic metric set
    unsigned levels;       // the levels it asks for metrics at: a box without the class level is
                           // enabled only while Landscape is checked, one without the landscape
                           // level only while Class is
    std::string codes;     // its fragstat code, or a comma-separated code list
};
// (A reference, bound when the library loads: a program that uses it reads
// the library's own table, made from the catalogue as the library starts.)
extern const std::vector<GridMetricBox>& kGridMetricBoxes;

// fragstat column -> field name of the grid statistics table, for the columns
// stored under another name; every other column keeps its name. Note that
// SIDI is stored in the field SHEI and SHEI in SEI: existing tables rely on
// these names.
using GridFieldRenames = std::map<std::string, std::string>;
GridFieldRenames GridFieldRenameMap();

// The fragstat column that holds a requested region code's value (NumP -> NP,
// TLA -> TA, SEI -> SHEI, ...); any other code is its own column.
std::string RegionMetricColumn(const std::string& code);

// Whether any of the fragstat codes needs `need` of the run.
bool GridMetricsNeed(const std::vector<std::string>& codes, unsigned need);

// The region run's request list, ", " between codes: the optional metrics
// whose flag is set (`optionalAsked`, one flag per optional metric in
// catalogue order), then the metrics offered at the class level, or with
// `landscape` every listed metric.
std::string RegionStatsRequest(bool landscape, const std::vector<bool>& optionalAsked);

}  // namespace kv
