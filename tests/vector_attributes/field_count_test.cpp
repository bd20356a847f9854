// The writers that add fields to a user's layer, on a layer whose table
// already holds the 255 fields a dBASE file can: each refuses before it
// writes, with a message naming the table and its count, and leaves the
// files byte-identical.
#include <gtest/gtest.h>

#include <functional>

#include "FaultInjection.h"
#include "Fixture.h"
#include "shared/App.h"
#include "vector/Classes/clsFRIConversion.h"
#include "vector/Classes/clsNeighbourhoodMean.h"
#include "vector/Modules/modMisc.h"

namespace h = korvane::host;

namespace {

struct FullTable : DataFixture {
    h::Application& app = h::Application::instance();
    kv::clsFRIConversion species;
    kv::clsNeighbourhoodMean means;
    FullTable() {
        species.OnCreate(&app);
        means.OnCreate(&app);
    }

    // Three unit squares with a species string and a value, and narrow
    // fields up to `columns` fields in all.
    h::FeatureLayerPtr layer(int columns) {
        std::vector<h::FieldDef> defs = {{"SPCOMP", h::FieldString, 12, 0, 0}, {"VAL", h::FieldDouble, 0, 12, 3}};
        for (int i = static_cast<int>(defs.size()) + 1; i <= columns; ++i)
            defs.push_back({"F" + std::to_string(i), h::FieldInteger, 0, 2, 0});
        auto fc = workspace().createFeatureClass("stands", defs, h::ShapeType::Polygon);
        for (int i = 0; i < 3; ++i) {
            auto f = fc->createFeature();
            f->setShape(h::Geometry::polygon({square(i, 0, 1)}));
            f->setValue("SPCOMP", std::string("Sb 8Bw 2"));
            f->setValue("VAL", 1.5 * i);
            f->store();
        }
        fc->flush();
        return selectedOnMap(fc);
    }
    // Every message and error report of the run, one per line.
    std::string said() const {
        std::string all;
        for (const auto& m : driver.messages) all += m.text + "\n";
        for (const auto& r : driver.errorReports) all += r + "\n";
        return all;
    }
};

}  // namespace

TEST(FieldCount, WritersThatAddFieldsRefuseThe256th) {
    struct Case {
        const char* writer;
        int columns;   // of the layer's table before the run
        std::function<void(FullTable&, const h::FeatureLayerPtr&)> run;
    } cases[] = {
        {"Add/Refresh Area and Perimeter fields", 255,
         [](FullTable&, const h::FeatureLayerPtr& l) { kv::AddAreaAndPerimFields(l, true); }},
        // Area fits, Perimeter does not: neither is kept.
        {"Add/Refresh Area and Perimeter fields, one short", 254,
         [](FullTable&, const h::FeatureLayerPtr& l) { kv::AddAreaAndPerimFields(l, true); }},
        {"Species Composition", 254,   // two species, Sb and Bw
         [](FullTable& fx, const h::FeatureLayerPtr&) {
             fx.driver.addLines({"answer Yes", "choose lstDataSet SPCOMP", "click OKButton"});
             fx.species.OnClick();
         }},
        {"Neighbourhood mean into a new field", 255,
         [](FullTable& fx, const h::FeatureLayerPtr&) {
             fx.driver.addLines({"choose lstDataSet VAL", "click OKButton", "input 10",
                                 "choose lstDataSet \"<New Field>\"", "click OKButton", "set txtFieldName NMEAN",
                                 "choose cboFieldType Double", "click cmdOK"});
             fx.means.OnClick();
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.writer);
        FullTable fx;
        auto l = fx.layer(c.columns);
        const std::string dbf = (fx.dir / "stands.dbf").string();
        korvane::test::FolderSnapshot before(fx.dir);
        c.run(fx, l);
        const std::string said = fx.said();
        EXPECT_NE(said.find(dbf + ": it has " + std::to_string(c.columns) +
                            " fields, and a dBASE table holds at most 255."),
                  std::string::npos)
            << said;
        EXPECT_EQ(l->featureClass()->fields().count(), c.columns + 2);
        l->featureClass()->flush();
        EXPECT_TRUE(before.sameAsNow()) << before.differences();
        EXPECT_TRUE(korvane::test::temporariesIn(fx.dir).empty());
    }
}
