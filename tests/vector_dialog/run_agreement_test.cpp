// One request through the dialog's RunSpatialStats, on a dialog object that
// is never shown (as the batch runner uses it), against the module's metric
// routines on the same patches: where both compute the same metric they
// agree. The run measures its working copy through Single support fields
// and writes Single output fields, so the comparison allows for that.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>

#include "host/Application.h"
#include "host/Ui.h"
#include "host/map/FeatureLayer.h"
#include "vector/Forms/frmSpatialStat.h"
#include "vector/Modules/modMisc.h"
#include "vector/Modules/modSpatialStats.h"

namespace h = korvane::host;
namespace sfs = std::filesystem;

namespace {

// Each test gets a fresh document whose focus map is in meters, the script driver installed as the
// UI, and a scratch folder of its own for the run's output tables.
class RunAgreement : public ::testing::Test {
protected:
    // With echoForms off, the driver's stream is not filled with form dumps. It then holds mainly
    // what the run reports, and failed assertions print it.
    void SetUp() override {
        driver.echoForms = false;
        h::setUi(&driver);
        auto& app = h::Application::instance();
        app.setDocument(std::make_shared<h::Document>());
        app.document()->focusMap()->setMapUnits(h::UnitMeters);
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        // The process id and the test name keep concurrent processes and sibling tests out of each
        // other's folders. The remove_all clears anything left by an earlier run under the same
        // name.
        dir = sfs::temp_directory_path() / ("kv-run-agreement-" + std::to_string(::getpid()) + "-" + info->name());
        sfs::remove_all(dir);
        sfs::create_directories(dir);
    }
    void TearDown() override {
        // Replacing the document drops the map and every layer on it, including a working copy a
        // run added, before the UI is unhooked and the folder deleted.
        h::Application::instance().setDocument(std::make_shared<h::Document>());
        h::setUi(nullptr);
        sfs::remove_all(dir);
    }

    // RunSpatialStats is given the layer by name, so the sample must be on the focus map before
    // run() is called.
    h::LayerPtr addSample(const std::string& name) {
        auto layer = h::openFeatureLayer(std::string(KV_SAMPLE_DIR) + "/" + name + ".shp");
        h::Application::instance().document()->focusMap()->addLayer(layer);
        return layer;
    }

    // Runs the request and returns each row's values by class.
    std::map<std::string, std::map<std::string, double>> run(const std::string& layer, const std::string& table,
                                                              const std::vector<std::string>& boxes,
                                                              bool landscape, bool addToMap = false) {
        // The dialog is never shown. The layer is named with FORTYPE as the class field, the boxes
        // list the check boxes to tick, and landscape yields one "All" row instead of one row per
        // class.
        kv::frmSpatialStat dialog;
        std::string path = (dir / table).string();
        dialog.RunSpatialStats(&h::Application::instance(), layer, "FORTYPE", false, addToMap, path, true, boxes,
                               landscape, false);
        std::map<std::string, std::map<std::string, double>> rows;
        auto t = h::Table::open(path);
        h::Cursor c = t->search(nullptr, false);
        while (h::RowPtr r = c.next()) {
            // Rows are keyed by the text of their Class field, and a later row with the same class
            // would overwrite an earlier one. Non-numeric fields, and the Run field, are left out.
            auto& values = rows[h::toText(r->value("Class"))];
            for (const auto& f : t->fields().all())
                if (h::isNumber(r->value(f.name)) && f.name != "Run") values[f.name] = h::toDouble(r->value(f.name));
        }
        return rows;
    }

    static void expectClose(double run, double routine, const std::string& what) {
        // The tolerance is relative with a floor of 1: a routine value of 500000 allows 1.0 either
        // way, and 0.3 allows 2e-6. This absorbs the roughly seven significant digits of the
        // Single fields.
        EXPECT_NEAR(run, routine, 2e-6 * std::max(1.0, std::abs(routine))) << what;
    }

    std::ostringstream out;
    h::ScriptDriver driver{out};
    sfs::path dir;
};

// Builds the where clause that selects one class's patches, for comparing a class row with the
// routines.
std::string classClause(const std::string& cls) { return "FORTYPE = '" + cls + "'"; }

}  // namespace

TEST_F(RunAgreement, ClassLevelMetricsOfTheSampleLandscape) {
    auto layer = addSample("landscape");
    auto rows = run("landscape", "class.dbf",
                    {"chkAreaWeightedMSI", "chkMeanShapeIndex", "chkMeanPerimAreaRatio", "chkMeanPatchFractalDim",
                     "chkAreaWeightedMPFD", "chkTotalEdge", "chkMeanEdge", "chkMeanPatchSize", "chkNumOfPatches",
                     "chkMedianPatchSize", "chkPatchSize_Variance", "chkPatchSize_stdDev", "chkTotalLandscapeArea",
                     "chkClassArea"},
                    /*landscape=*/false);
    // There is one row per forest type in the sample landscape. On failure the driver's output
    // shows why rows are missing.
    ASSERT_EQ(rows.size(), 6u) << out.str();

    using Routine = std::function<double(h::Cursor&)>;
    // Each code is the output field the run writes for a metric, paired with the module routine
    // that computes it from a cursor over the same patches.
    const std::pair<const char*, Routine> routines[] = {
        {"CA", [](h::Cursor& c) { return kv::GetCA(c); }},
        {"NumP", [](h::Cursor& c) { return double(kv::GetNumOfPatches(c)); }},
        {"MPS", [](h::Cursor& c) { return kv::GetMPS(c); }},
        {"MedPS", [](h::Cursor& c) { return kv::GetMedPS(c); }},
        {"PSSD", [](h::Cursor& c) { return kv::getPSSD(c); }},
        {"PSCoV", [](h::Cursor& c) { return kv::GetPSCoV(c); }},
        {"TE", [](h::Cursor& c) { return kv::GetTE(c); }},
        {"MPE", [](h::Cursor& c) { return kv::GetMPE(c); }},
        {"MSI", [](h::Cursor& c) { return kv::GetMSI(c, true); }},
        {"AWMSI", [](h::Cursor& c) { return kv::GetAWMSI(c, true); }},
        {"MPAR", [](h::Cursor& c) { return kv::GetMPAR(c); }},
        {"MPFD", [](h::Cursor& c) { return kv::GetMPFD(c, true); }},
        {"AWMPFD", [](h::Cursor& c) { return kv::GetAWMPFD(c, true); }},
    };
    for (const auto& [cls, values] : rows) {
        for (const auto& [code, routine] : routines) {
            // A fresh cursor for every routine, so no routine starts from a cursor another one has
            // already advanced.
            auto cursor = kv::getCursor(layer, classClause(cls));
            ASSERT_TRUE(cursor.has_value()) << cls;
            ASSERT_TRUE(values.count(code)) << code;
            expectClose(values.at(code), routine(*cursor), cls + " " + code);
        }
        // TLA is landscape-wide, so every class row is checked against the routine over all
        // patches, selected by an empty clause.
        auto all = kv::getCursor(layer, "");
        expectClose(values.at("TLA"), kv::GetTLA(*all), cls + " TLA");
    }
    EXPECT_TRUE(driver.errorReports.empty()) << out.str();
    EXPECT_TRUE(driver.messages.empty()) << out.str();
}

TEST_F(RunAgreement, DiversityAtLandscapeLevel) {
    auto layer = addSample("landscape");
    // addToMap keeps the run's working copy on the map, where the diversity routines below can
    // read it.
    auto rows = run("landscape", "landscape.dbf", {"chkShannonsDiversity", "chkShannonsEvenness", "chkClassArea"},
                    /*landscape=*/true, /*addToMap=*/true);
    ASSERT_EQ(rows.size(), 1u) << out.str();
    const auto& all = rows.at("All");
    // The diversity routines read field Area, which the working copy that
    // the run left on the map carries.
    auto map = h::Application::instance().document()->focusMap();
    h::LayerPtr working;
    for (const auto& l : map->layers())
        if (l != layer && l->kind() == h::LayerKind::Feature) working = l;
    ASSERT_TRUE(working) << out.str();
    // ln 6 is about 1.79, the value when all six classes hold equal area.
    EXPECT_GT(all.at("SDI"), 1.0);   // six classes: at most ln 6
    EXPECT_LT(all.at("SDI"), std::log(6.0));
    expectClose(all.at("SDI"), kv::GetSDI(working, "FORTYPE"), "SDI");
    expectClose(all.at("SEI"), kv::GetSEI(working, "FORTYPE"), "SEI");
    auto cursor = kv::getCursor(layer, "");
    // Landscape-level CA is compared against the routine over every patch of the original layer.
    expectClose(all.at("CA"), kv::GetCA(*cursor), "CA");
    EXPECT_TRUE(driver.errorReports.empty()) << out.str();
}

TEST_F(RunAgreement, CoreMetricsOfTheSampleCores) {
    auto cores = addSample("cores");
    auto rows = run("cores", "cores.dbf", {"chkTotalAreaIndex", "chkAreaDensity"}, /*landscape=*/false);
    ASSERT_EQ(rows.size(), 6u) << out.str();
    for (const auto& [cls, values] : rows) {
        // TCAI is a percentage of class area, so each class must fall strictly between 0 and 100.
        EXPECT_GT(values.at("TCAI"), 0.0) << cls;
        EXPECT_LT(values.at("TCAI"), 100.0) << cls;
        auto c1 = kv::getCursor(cores, classClause(cls));
        expectClose(values.at("TCAI"), kv::GetTCAI(*c1), cls + " TCAI");
        // CAD takes two cursors: the class's patches and all patches of the layer, each opened
        // fresh.
        auto counted = kv::getCursor(cores, classClause(cls));
        auto patches = kv::getCursor(cores, "");
        expectClose(values.at("CAD"), kv::GetCAD(*counted, *patches), cls + " CAD");
    }
    EXPECT_TRUE(driver.errorReports.empty()) << out.str();
}
