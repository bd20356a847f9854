// The README's metric crosswalk against the code: every field that the four
// metric tables can write has a row in its table of the crosswalk, and no row
// names a field the table cannot write. The metric fields come from the
// code's own lists (the dialogs' metric lists, the grid field renames, the
// columns fragstat writes), so a metric added to a table without its row
// fails here.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include "fragstat/fragstat.h"
#include "raster/Forms/frmGridRegionStats.h"
#include "raster/Forms/frmGridSpatialStats.h"
#include "raster/Modules/modGridStatsTable.h"
#include "raster/Modules/modRegionStats.h"
#include "vector/Forms/frmRegionalAnalysis.h"
#include "vector/Modules/modSpatialStats.h"

namespace {

using Fields = std::set<std::string>;

std::string readme() {
    std::ifstream in(std::string(KV_SOURCE_DIR) + "/README.md");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The fields named (in backticks) by the first cell of each table row of the
// crosswalk's subsection `title`; a row whose first cell is no code (the
// region field, named like the user's field) names none.
Fields crosswalkRows(const std::string& text, const std::string& title) {
    const size_t section = text.find("\n## Metric crosswalk\n");
    if (section == std::string::npos) return {};
    const size_t end = text.find("\n## ", section + 1);
    const std::string crosswalk = text.substr(section, end == std::string::npos ? std::string::npos : end - section);
    const size_t at = crosswalk.find("\n### " + title + "\n");
    if (at == std::string::npos) return {};
    std::istringstream lines(crosswalk.substr(at + 1));
    std::string line;
    std::getline(lines, line);  // the heading
    Fields rows;
    while (std::getline(lines, line) && line.rfind("### ", 0) != 0) {
        if (line.rfind("| `", 0) != 0) continue;
        const size_t close = line.find('`', 3);
        if (close != std::string::npos) rows.insert(line.substr(3, close - 3));
    }
    return rows;
}

// The fields before the metrics that the statistics tables share (Analysis
// by Regions has neither Name nor Run).
const Fields kLeading = {"Name", "RunDate", "Run", "Class"};

bool fragstatWrites(const std::string& column) {
    namespace fs = korvane::fragstat;
    const auto code = fs::code_from_name(column);
    if (!code) return false;
    for (auto columns : {fs::land_columns(), fs::class_columns()})
        for (fs::Code c : columns)
            if (c == *code) return true;
    return false;
}

Fields spatialStatisticsFields() {
    Fields fields = kLeading;
    for (const kv::MetricInfo& m : kv::kMetricTable) fields.insert(m.code);
    return fields;
}

Fields analysisByRegionsFields() {
    Fields fields = {"RunDate", "Class"};
    for (const std::string& code : kv::frmRegionalAnalysis::MetricList()) fields.insert(code);
    return fields;
}

Fields gridStatisticsFields() {
    Fields fields = kLeading;
    const kv::GridFieldRenames renames = kv::GridFieldRenameMap();
    for (const kv::GridMetricBox& box : kv::kGridMetricBoxes)
        for (const std::string& code : kv::BuildChosenStats({box.codes}))
            if (fragstatWrites(code)) fields.insert(kv::GridFieldName(renames, code));
    return fields;
}

Fields regionStatisticsFields() {
    Fields fields = kLeading;
    fields.insert({"ClassProp", "ClassHist"});
    // Every list the dialog can ask for: each level, each optional metric.
    for (int choice = 0; choice < 32; ++choice) {
        const std::string request =
            kv::RegionStatsToRun(choice & 1, choice & 2, choice & 4, choice & 8, choice & 16);
        for (const std::string& code : kv::RegionRequestedCodes(request))
            if (fragstatWrites(kv::RegionMetricColumn(code))) fields.insert(code);
    }
    return fields;
}

struct TableCase {
    const char* title;
    std::function<Fields()> fields;
};

const TableCase kTables[] = {
    {"Spatial Statistics table (vector)", spatialStatisticsFields},
    {"Analysis by Regions table (vector)", analysisByRegionsFields},
    {"Grid statistics table", gridStatisticsFields},
    {"Region statistics table", regionStatisticsFields},
};

TEST(MetricCrosswalk, EveryFieldOfEveryTableHasItsRow) {
    const std::string text = readme();
    ASSERT_NE(text.find("\n## Metric crosswalk\n"), std::string::npos) << "README.md has no metric crosswalk";
    for (const TableCase& table : kTables) {
        SCOPED_TRACE(table.title);
        const Fields written = table.fields();
        const Fields rows = crosswalkRows(text, table.title);
        ASSERT_FALSE(written.empty());
        for (const std::string& field : written) EXPECT_TRUE(rows.count(field)) << "no crosswalk row for " << field;
        for (const std::string& row : rows) EXPECT_TRUE(written.count(row)) << "the table writes no field " << row;
    }
}

// The grid table's two swapped names are said where its fields are listed.
TEST(MetricCrosswalk, GridTableSaysItsSwappedNames) {
    const std::string text = readme();
    const size_t section = text.find("\n### Grid statistics table\n");
    ASSERT_NE(section, std::string::npos);
    const std::string head = text.substr(section, text.find("\n| field", section) - section);
    EXPECT_NE(head.find("`SHEI` holds Simpson's diversity index"), std::string::npos) << head;
    EXPECT_NE(head.find("`SEI` holds Shannon's evenness index"), std::string::npos) << head;
}

}  // namespace
