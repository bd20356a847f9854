#pragma once
// Checks the metric runs (Spatial Statistics, Analysis by Regions) and the
// area tools make so that no wrong result is reported as success: geographic
// layers and class values the output cannot tell apart. (What a run leaves
// out or repairs is told by ReportPatchesLeftOut, shared/modMisc.h.)
#include <cstdint>
#include <string>
#include <vector>

#include "host/table/Table.h"
#include "host/table/Value.h"

namespace kv {

// True when the feature class's coordinate system is geographic (degrees).
bool IsGeographicLayer(const korvane::host::Table& table);

// The one-line warning of a run that measures a geographic layer without
// asking (a batch line replayed as stored), told as a host notice
// (host/Notice.h).
void WarnGeographicLayer(const std::string& layerName);

// A message naming the values (as text) that become equal when cut to the
// `bytes` bytes the column stores; "" when there are none.
std::string CutValueClash(const std::vector<korvane::host::Value>& values, int32_t bytes, const std::string& column);

}  // namespace kv
