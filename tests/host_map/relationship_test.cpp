// Memory relationship classes shown as joins, and the export of a joined
// layer: the first matching row through the key, left outer and inner joins,
// the destination's object id and repeated names, the selection.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "TestFiles.h"
#include "host/Failure.h"
#include "host/map/FeatureLayer.h"
#include "host/map/Relationship.h"
#include "host/table/Workspace.h"

namespace h = korvane::host;
using korvane::test::TempFolder;

namespace {

// Four 10 x 10 squares side by side (FID 0 to 3) with REGION North, South, East and none, and AREA
// 100 to 400; the table repeats the names REGION and AREA, so the export must rename them.
struct Joined {
    TempFolder tmp;
    h::ShapefileWorkspace ws = h::ShapefileWorkspace::open(tmp.path());
    h::FeatureLayerPtr layer;
    h::TablePtr table;
    Joined() {
        auto fc = ws.createFeatureClass("regions", {{"REGION", h::FieldString, 10, 0, 0}, {"AREA", h::FieldDouble, 0, 12, 2}},
                                        h::ShapeType::Polygon);
        // The null fourth entry leaves REGION unset, giving a feature with no key that no join can
        // match.
        const char* names[] = {"North", "South", "East", nullptr};
        for (int i = 0; i < 4; ++i) {
            auto f = fc->createFeature();
            f->setShape(h::Geometry::fromWkt(
                fmt::format("POLYGON(({0} 0,{1} 0,{1} 10,{0} 10,{0} 0))", i * 10, i * 10 + 10)));
            if (names[i]) f->setValue("REGION", std::string(names[i]));
            f->setValue("AREA", 100.0 * (i + 1));
            f->store();
        }
        fc->flush();
        layer = std::make_shared<h::FeatureLayer>(fc);
        table = ws.createTable("tab", {{"Run", h::FieldSmallInteger, 0, 3, 0},
                                       {"REGION", h::FieldString, 10, 0, 0},
                                       {"AREA", h::FieldDouble, 0, 12, 2},
                                       {"Class-All", h::FieldDouble, 0, 12, 2}});
        // North comes in run 0 before run 1 and South in run 1 before run 0, so which row is first
        // decides the join; West matches no feature.
        const std::tuple<int, const char*, double> rows[] = {
            {0, "North", 1}, {1, "North", 2}, {1, "South", 3}, {0, "South", 4}, {1, "West", 5}};
        for (const auto& [run, region, v] : rows) {
            auto r = table->createRow();
            r->setValue("Run", run);
            r->setValue("REGION", std::string(region));
            r->setValue("AREA", v);
            // Class-All is ten times AREA (AREA 2 gives 20), and its hyphen has to survive into
            // the exported field name.
            r->setValue("Class-All", v * 10);
            r->store();
        }
        table->flush();
    }
    // Returns the field names joined by spaces, then one line per row holding every field after
    // FID and Shape, joined by "|", where empty values leave nothing between the bars.
    std::vector<std::string> exported(const std::string& name, const h::SelectionSet* sel) {
        h::FeatureClassPtr out = h::exportJoinedLayer(*layer, sel, ws, name);
        std::vector<std::string> lines = {fmt::format("{}", fmt::join(out->fields().names(), " "))};
        h::Cursor c = out->search(nullptr, false);
        while (h::RowPtr r = c.next()) {
            std::string line;
            for (int32_t i = 2; i < out->fields().count(); ++i) line += (i > 2 ? "|" : "") + h::toText(r->value(i));
            lines.push_back(line);
        }
        return lines;
    }
};

}  // namespace

TEST(Relationship, LeftOuterJoinTakesTheFirstMatchingRowAndExportsUniqueNames) {
    Joined j;
    // The filter is applied to the table before matching: North finds OID 1 (AREA 2) and South OID
    // 2 (AREA 3); the export adds OID_ for that id and suffixes the repeated names with _1.
    const h::QueryFilter thisRun("Run = 1");
    auto rel = h::MemoryRelationshipClass::open("TabletoLayer", j.layer->featureClass(), "REGION", j.table, "REGION",
                                                &thisRun);
    j.layer->displayRelationshipClass(rel, h::JoinType::LeftOuter);
    EXPECT_EQ(j.exported("all", nullptr),
              (std::vector<std::string>{"FID Shape REGION AREA OID_ Run REGION_1 AREA_1 Class-All",
                                        "North|100|1|1|North|2|20", "South|200|2|1|South|3|30", "East|300|||||",
                                        "|400|||||"}));
    // Inner: features without a match are left out; the selection limits it.
    j.layer->displayRelationshipClass(rel, h::JoinType::Inner);
    // FIDs 1 and 2 are South and East; the inner join then drops East, which has no match.
    h::SelectionSet sel(j.layer->featureClass());
    sel.add(std::vector<int64_t>{1, 2});
    EXPECT_EQ(j.exported("inner", &sel),
              (std::vector<std::string>{"FID Shape REGION AREA OID_ Run REGION_1 AREA_1 Class-All",
                                        "South|200|2|1|South|3|30"}));
    // Without the filter the first row of a key is the earlier run's.
    j.layer->displayRelationshipClass(
        h::MemoryRelationshipClass::open("r", j.layer->featureClass(), "REGION", j.table, "REGION"),
        h::JoinType::LeftOuter);
    // Unfiltered, South's first row is OID 2 of run 1, because it comes before OID 3 of run 0.
    EXPECT_EQ(j.exported("first", &sel)[1], "South|200|2|1|South|3|30");
    // North's first row is OID 0 of run 0, with value 1 and Class-All 10.
    EXPECT_EQ(j.exported("first2", nullptr)[1], "North|100|0|0|North|1|10");
    // An export of that name exists: refused, nothing replaced.
    EXPECT_THROW(j.exported("first", nullptr), h::Failure);
    // Once the join is removed, the export has only the layer's own fields.
    j.layer->removeJoin();
    EXPECT_EQ(j.exported("plain", nullptr)[0], "FID Shape REGION AREA");
}

TEST(Relationship, RefusesKeysOfAnotherKindAndRelationsOfAnotherLayer) {
    Joined j;
    // A string key against the double AREA field fails, as does a layer field that does not exist.
    EXPECT_THROW(h::MemoryRelationshipClass::open("r", j.layer->featureClass(), "REGION", j.table, "AREA"), h::Failure);
    EXPECT_THROW(h::MemoryRelationshipClass::open("r", j.layer->featureClass(), "NOPE", j.table, "REGION"), h::Failure);
    auto other = h::FeatureClass::open(j.tmp.file("regions.shp"));
    auto copy = j.ws.copyDataset(*other, "copy");
    // The copy has the same fields, but it is another dataset, so the layer of the original class
    // refuses to show the relation.
    auto rel = h::MemoryRelationshipClass::open("r", std::dynamic_pointer_cast<h::FeatureClass>(copy), "REGION",
                                                j.table, "REGION");
    EXPECT_THROW(j.layer->displayRelationshipClass(rel, h::JoinType::LeftOuter), h::Failure);
}
