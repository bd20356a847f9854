#pragma once
// A dataset's files on disk: which exist, whether any is read-only, whether
// they agree with each other, and the one spelling of a path the table
// cache and the workspaces key on. Not part of the public interface.
#include <optional>
#include <string>
#include <vector>

namespace korvane::host::data {

// Files of the dataset base (folder/name) that exist, main files first.
std::vector<std::string> datasetFiles(const std::string& folder, const std::string& name);
bool anyReadOnly(const std::string& base);
std::string canonical(const std::string& path);

// What is wrong with the files of the dataset at base (the path without
// extension), naming the file: a .dbf shorter than its records or whose
// fields do not fill its record length (or have a length of 0), a .shp or
// .shx shorter than its header says, index entries past the end of the .shp,
// a .dbf whose record count is not the index's. Nothing when they agree.
std::optional<std::string> datasetDamage(const std::string& base);

}  // namespace korvane::host::data
