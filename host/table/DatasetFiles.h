#pragma once
// A dataset's files on disk: which exist, whether any is read-only, whether
// they agree with each other (Integrity.h), and the one spelling of a path
// the table cache and the workspaces key on. Not part of the public
// interface.
#include <optional>
#include <string>
#include <vector>

#include "host/table/Integrity.h"

namespace korvane::host::data {

// Files of the dataset base (folder/name) that exist, main files first.
std::vector<std::string> datasetFiles(const std::string& folder, const std::string& name);
bool anyReadOnly(const std::string& base);
std::string canonical(const std::string& path);

}  // namespace korvane::host::data
