/*
 * Checks that guard a metric run: whether a table is a feature class whose spatial reference is
 * geographic, a host notice warning that such a layer is measured in degrees, and a message naming
 * the class values that would merge once cut to the byte width of an output column.
 */
#include "vector/Modules/modRunChecks.h"

#include <map>

#include <fmt/format.h>

#include "host/Notice.h"
#include "host/Text.h"
#include "host/Ui.h"
#include "host/map/FeatureLayer.h"
#include "shared/modMisc.h"

namespace kv {

namespace h = korvane::host;

bool IsGeographicLayer(const h::Table& table) {
    auto fc = dynamic_cast<const h::FeatureClass*>(&table);
    return fc && fc->spatialReference() && fc->spatialReference()->geographic;
}

void WarnGeographicLayer(const std::string& layerName) {
    h::notice::tell("Warning: layer '" + h::escapeControls(layerName) +
                    "' is in geographic coordinates: areas in square degrees, lengths in degrees.");
}

std::string CutValueClash(const std::vector<h::Value>& values, int32_t bytes, const std::string& column) {
    // Non-null values are grouped under the FitBytes cut of their text, and the map lists the
    // groups in key order; any group of two or more names each full text, and one-member groups
    // are no clash.
    std::map<std::string, std::vector<std::string>> byCut;
    for (const h::Value& v : values) {
        if (h::isNull(v)) continue;
        std::string text = h::toText(v);
        byCut[FitBytes(text, bytes)].push_back(text);
    }
    std::string names;
    for (const auto& [cut, full] : byCut) {
        if (full.size() < 2) continue;
        for (const std::string& f : full) names += "\r\n  \"" + f + "\"";
    }
    if (names.empty()) return {};
    return fmt::format("These values are the same in their first {} bytes, all that the {} column of the output "
                       "table holds, and their rows could not be told apart:{}\r\nShorten or recode them.  Cannot "
                       "continue.",
                       bytes, column, names);
}

}  // namespace kv
