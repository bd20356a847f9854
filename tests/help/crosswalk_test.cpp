// The README's metric crosswalk against the code: each of the four metric
// tables is written by the code with every metric it can hold (the metric
// lists of the dialogs, every column fragstat writes), and every field of it
// has a row in its table of the crosswalk, and no row names a field it
// cannot write. A field added to a table without its row fails here.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include "fragstat/fragstat.h"
#include "tests/vector_metrics/MetricsFixture.h"
#include "raster/Forms/frmGridRegionStats.h"
#include "raster/Forms/frmGridSpatialStats.h"
#include "raster/Modules/modGridStatsTable.h"
#include "raster/Modules/modRegionStats.h"
#include "vector/Forms/frmRegionalAnalysis.h"
#include "vector/Forms/frmSpatialStat1Run.h"
#include "vector/Modules/modSpatialStats.h"

namespace {

namespace h = korvane::host;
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

using korvane::host::Value;

// The fields of a table the code wrote, without its object id and the
// region field (named like the user's field: its row names no code).
Fields writtenFields(const std::string& dbf, const std::string& regionField = {}) {
    Fields fields;
    for (const std::string& name : h::Table::open(dbf)->fields().names())
        if (name != "OID" && name != regionField) fields.insert(name);
    return fields;
}

void expectRowsFor(const std::string& title, const Fields& written) {
    SCOPED_TRACE(title);
    const std::string text = readme();
    ASSERT_NE(text.find("\n## Metric crosswalk\n"), std::string::npos) << "README.md has no metric crosswalk";
    const Fields rows = crosswalkRows(text, title);
    ASSERT_GT(written.size(), 10u);
    for (const std::string& field : written) EXPECT_TRUE(rows.count(field)) << "no crosswalk row for " << field;
    for (const std::string& row : rows) EXPECT_TRUE(written.count(row)) << "the table writes no field " << row;
}

// fragstat's output files holding every column it writes, each value 1.
std::vector<kv::GridStatsFile> everyColumn() {
    namespace fs = korvane::fragstat;
    std::vector<kv::GridStatsFile> files;
    for (bool landscape : {true, false}) {
        std::string head = landscape ? "LID" : "LID TYPE", line = landscape ? "x" : "x 1";
        for (fs::Code c : landscape ? fs::land_columns() : fs::class_columns()) {
            head += " " + std::string(fs::code_name(c));
            line += " 1";
        }
        kv::GridStatsFile f;
        f.landscape = landscape;
        f.output = kv::ParseFragStatsOutput(head + "\n" + line + "\n");
        files.push_back(f);
    }
    return files;
}

// Each table written by the code with every metric it can hold, then its
// fields against the crosswalk.
class MetricCrosswalk : public kvtest::MetricsTest {};

TEST_F(MetricCrosswalk, SpatialStatisticsTable) {
    addHandFixture("patches");
    std::vector<std::string> boxes;
    for (const kv::MetricInfo& m : kv::kMetricTable) boxes.push_back(m.box);
    const std::string table = out.file("stats.dbf");
    kv::RunSpatialStats(&h::Application::instance(), "patches", "CLS", false, false, table, false, boxes, true, true);
    ASSERT_TRUE(messages().empty()) << messages().front();
    expectRowsFor("Spatial Statistics table (vector)", writtenFields(table));
}

TEST_F(MetricCrosswalk, AnalysisByRegionsTable) {
    addHandFixture("patches");
    const std::string table = out.file("regions.dbf");
    kv::frmRegionalAnalysis form;
    ASSERT_TRUE(form.RunRegionalSpatialStats(&h::Application::instance(), "patches", "CODE", false, table, false,
                                             kv::frmRegionalAnalysis::MetricList(), false, false, "CLS",
                                             Value{std::string("a")}));
    expectRowsFor("Analysis by Regions table (vector)", writtenFields(table, "CLS"));
}

TEST_F(MetricCrosswalk, GridStatisticsTable) {
    std::vector<std::string> entries;
    for (const kv::GridMetricBox& box : kv::kGridMetricBoxes) entries.push_back(box.codes);
    const kv::GridStatsRows rows =
        kv::BuildGridStatsRows(everyColumn(), kv::BuildChosenStats(entries), kv::GridFieldRenameMap(), std::nullopt);
    ASSERT_EQ(rows.problem, "");
    const std::string table = out.file("grid.dbf");
    kv::WriteGridStatsTable(table, false, "grid", rows);
    expectRowsFor("Grid statistics table", writtenFields(table));
}

TEST_F(MetricCrosswalk, RegionStatisticsTable) {
    // Every code the dialog can ask for: each level, each optional metric.
    std::vector<std::string> codes;
    for (int choice = 0; choice < 32; ++choice)
        for (const std::string& code : kv::RegionRequestedCodes(
                 kv::RegionStatsToRun(choice & 1, choice & 2, choice & 4, choice & 8, choice & 16)))
            if (std::find(codes.begin(), codes.end(), code) == codes.end()) codes.push_back(code);
    kv::RegionStatsRows rows;
    ASSERT_EQ(kv::AddRegionRows(rows, everyColumn(), codes, 1, Value{std::string("North")}), "");
    const std::string table = out.file("regions.dbf");
    kv::WriteRegionStatsTable(table, false, "grid", {"REGION", h::FieldString, 40, 0, 0}, rows);
    expectRowsFor("Region statistics table", writtenFields(table, "REGION"));
}

// The grid table's two swapped names are said where its fields are listed.
TEST(MetricCrosswalkText, GridTableSaysItsSwappedNames) {
    const std::string text = readme();
    const size_t section = text.find("\n### Grid statistics table\n");
    ASSERT_NE(section, std::string::npos);
    const std::string head = text.substr(section, text.find("\n| field", section) - section);
    EXPECT_NE(head.find("`SHEI` holds Simpson's diversity index"), std::string::npos) << head;
    EXPECT_NE(head.find("`SEI` holds Shannon's evenness index"), std::string::npos) << head;
}

}  // namespace
