#pragma once
// Whether a dataset's files agree with each other: the check every
// replacement of a table or shapefile makes before its commit
// (FileReplacement::checkDatasets), also for datasets written outside this
// room (a raster's value table, an output statistics table).
#include <optional>
#include <string>

namespace korvane::host::data {

// What is wrong with the files of the dataset at base (the path without
// extension), naming the file: a .dbf shorter than its records or whose
// fields do not fill its record length (or have a length of 0), a .shp or
// .shx shorter than its header says, index entries past the end of the .shp,
// a .dbf whose record count is not the index's. Nothing when they agree.
std::optional<std::string> datasetDamage(const std::string& base);

}  // namespace korvane::host::data
