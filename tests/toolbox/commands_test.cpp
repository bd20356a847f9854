// Dissolve Polygons and Intersect Polygons as the host drives them: the
// click opens the host's tool dialog, a scripted user fills it in.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "FaultInjection.h"
#include "ToolFixture.h"
#include "host/FileReplace.h"
#include "vector/Classes/clsDissolve.h"
#include "vector/Classes/clsIntersect.h"

using namespace kvtest;

namespace {

struct Commands : ToolFixture {
    h::Application& app = h::Application::instance();
    kv::clsDissolve dissolve;
    kv::clsIntersect intersect;
    h::FeatureLayerPtr stands;

    Commands() {
        dissolve.OnCreate(&app);
        intersect.OnCreate(&app);
        stands = layer("stands", {{square(0, 0, 10)}, {square(10, 0, 10)}, {square(30, 0, 5)}}, {"a", "a", "b"});
    }
    void script(const std::vector<std::string>& lines) { driver.addLines(lines); }
    static bool hasAreaFields(const h::LayerPtr& l) {
        auto fc = std::dynamic_pointer_cast<h::FeatureLayer>(l)->featureClass();
        return fc->findField("Area") >= 0 || fc->findField("Perimeter") >= 0;
    }
    static std::string bytes(const std::string& path) {
        std::ifstream f(path, std::ios::binary);
        std::ostringstream s;
        s << f.rdbuf();
        return s.str();
    }
};

}  // namespace

TEST(ToolCommands, AnswersAndEnabledFollowTheLayerCount) {
    Commands fx;
    EXPECT_EQ(fx.dissolve.Name(), "dissolvePoly");
    EXPECT_EQ(fx.dissolve.Caption(), "Dissolve Polygons");
    EXPECT_EQ(fx.intersect.Name(), "intersectPolygons");
    EXPECT_EQ(fx.intersect.Caption(), "Intersect Polygons");
    EXPECT_FALSE(fx.dissolve.Enabled());
    EXPECT_FALSE(fx.intersect.Enabled());
    fx.map()->addLayer(fx.stands);
    EXPECT_TRUE(fx.dissolve.Enabled());
    EXPECT_FALSE(fx.intersect.Enabled());
    fx.map()->addLayer(fx.layer("zones", {{DataFixture::square(5, -5, 20)}}, {"z"}));
    EXPECT_TRUE(fx.intersect.Enabled());
}

TEST(ToolCommands, DissolveResultAloneGetsAreaAndPerimeter) {
    Commands fx;
    fx.map()->addLayer(fx.stands);
    std::string out = fx.path("merged.shp");
    std::string before = Commands::bytes(fx.stands->featureClass()->dbfPath());
    fx.script({"show", "choose in_features stands", "select dissolve_field CLASS", "set out_feature_class " + out,
               "click cmdOK"});
    fx.dissolve.OnClick();
    EXPECT_TRUE(fx.driver.errorReports.empty()) << fx.out.str();
    // The preset: single parts (the check box for multipart features is clear).
    EXPECT_NE(fx.out.str().find("multi_part             CheckBox    [ ] Create multipart"), std::string::npos)
        << fx.out.str();
    ASSERT_EQ(fx.map()->layerCount(), 2);
    h::LayerPtr result = fx.map()->layer(0);
    EXPECT_EQ(result->name(), "merged");
    auto fc = std::dynamic_pointer_cast<h::FeatureLayer>(result)->featureClass();
    ASSERT_EQ(fc->rowCount(), 2);
    EXPECT_NEAR(h::toDouble(fc->feature(0)->value("Area")), 200, 1e-3);
    EXPECT_NEAR(h::toDouble(fc->feature(0)->value("Perimeter")), 60, 1e-3);
    EXPECT_NEAR(h::toDouble(fc->feature(1)->value("Area")), 25, 1e-3);
    EXPECT_FALSE(fx.dissolve.watchedMap());
    EXPECT_EQ(Commands::bytes(fx.stands->featureClass()->dbfPath()), before);   // the input untouched

    // A layer added afterwards is left alone.
    auto later = fx.layer("later", {{DataFixture::square(0, 0, 3)}}, {"l"});
    fx.map()->addLayer(later);
    EXPECT_FALSE(Commands::hasAreaFields(later));
}

// The tool writes the dissolved output; when Area and Perimeter cannot
// follow it (a failed write of the .dbf after the tool's own), the output
// stays as the tool wrote it, the message names it and says what it lacks
// and how to add it, and the write counts as failed (korvane exits 7).
TEST(ToolCommands, ADissolveWhoseAreaAndPerimeterFailSaysSo) {
    namespace t = korvane::host::testing;
    const t::Step steps[] = {t::Step::Write, t::Step::Fsync, t::Step::Close, t::Step::Rename};
    for (t::Step step : steps) {
        SCOPED_TRACE(static_cast<int>(step));
        Commands fx;
        fx.map()->addLayer(fx.stands);
        const std::string out = fx.path("merged.shp");
        const std::string dbf = fx.path("merged.dbf");
        fx.script({"choose in_features stands", "select dissolve_field CLASS", "set out_feature_class " + out,
                   "click cmdOK"});
        h::clearFailedWrites();
        // The tool's own write of the .dbf passes; the one that adds the
        // fields fails.
        t::failAt(step, ENOSPC, "merged.dbf", step == t::Step::Write ? 0 : 1);
        fx.dissolve.OnClick();
        t::clearFaults();
        ASSERT_EQ(fx.map()->layerCount(), 2) << fx.out.str();
        EXPECT_FALSE(Commands::hasAreaFields(fx.map()->layer(0)));
        auto written = h::FeatureClass::open(out);
        EXPECT_EQ(written->rowCount(), 2);
        EXPECT_LT(written->findField("Area"), 0);
        ASSERT_EQ(fx.driver.messages.size(), 1u) << fx.out.str();
        const auto& m = fx.driver.messages[0];
        EXPECT_EQ(m.text.rfind(out + " was written without the fields Area and Perimeter: ", 0), 0u) << m.text;
        EXPECT_NE(m.text.find("Cannot write " + dbf + ": No space left on device."), std::string::npos) << m.text;
        EXPECT_NE(m.text.find("\r\nAdd them with the command \"Add/Refresh Area and Perimeter fields\"."),
                  std::string::npos)
            << m.text;
        EXPECT_EQ(m.title, "Dissolve");
        EXPECT_TRUE(fx.driver.errorReports.empty()) << fx.driver.errorReports.front();
        auto failed = h::failedWrites();
        EXPECT_NE(std::find(failed.begin(), failed.end(), std::filesystem::path(dbf)), failed.end());
        EXPECT_TRUE(korvane::test::temporariesIn(fx.dir).empty());
        EXPECT_FALSE(fx.dissolve.watchedMap());
    }
}

// A tool that fails on a write says so in its dialog's box, of the user's
// file: the dissolve's own writer on a full disk (the driver's create of the
// .shp, of the .shx, the check of what it made), and a tool whose library
// writes with its own file calls and throws their error, which names the
// temporary it was given.
TEST(ToolCommands, AToolsFailedWriteIsToldOfTheUsersFile) {
    namespace kt = korvane::test;
    namespace fs = std::filesystem;
    Commands base;
    const fs::path disk = base.dir / "disk";
    const std::string out = (disk / "merged.shp").string();
    // Copies a file to the output through a replacement, as a library's
    // own code may.
    struct CopyingTool : h::GPTool {
        std::string source;
        std::string name() const override { return "copy_file"; }
        std::string displayName() const override { return "Copy"; }
        h::GPParameterArray parameterInfo() const override {
            return h::GPParameterArray({{"out_feature_class", "Output", {h::GPDataKind::FeatureClass, "Feature Class"},
                                         h::GPDirection::Output, true}});
        }
        std::string validate(const h::GPParameterArray&, const h::ToolContext&) const override { return ""; }
        std::string execute(const h::GPParameterArray& p, const h::ToolContext&) const override {
            h::FileReplacement r({p.text("out_feature_class")});
            fs::copy_file(source, r.temporary(0));
            r.commit();
            return p.text("out_feature_class");
        }
    };
    struct Case {
        std::string name;
        std::uint64_t room;   // bytes free on the disk
        std::vector<std::string> script;
        bool dissolve;
    };
    const std::vector<std::string> dissolved = {"choose in_features stands", "select dissolve_field CLASS",
                                                "set out_feature_class " + out, "click cmdOK"};
    std::vector<Case> cases;
    for (std::uint64_t room : {0, 4, 8})
        cases.push_back({"dissolve, " + std::to_string(room) + " KiB free", room * 1024, dissolved, true});
    cases.push_back({"a library's own copy", 0, {"set out_feature_class " + out, "click cmdOK"}, false});
    kt::ChildOutcome full = kt::runOnFullDisk(disk, 1024 * 1024, [&](std::string& why) {
        for (const Case& c : cases) {
            for (const auto& e : fs::directory_iterator(disk)) fs::remove(e.path());
            kt::fillDisk(disk, c.room);
            Commands fx;
            fx.map()->addLayer(fx.stands);
            fx.script(c.script);
            if (c.dissolve) {
                fx.dissolve.OnClick();
            } else {
                CopyingTool tool;
                tool.source = fx.stands->featureClass()->path();
                h::Toolbox(fx.app).invokeTool(0, tool, nullptr, false);
            }
            if (fx.driver.messages.empty()) return why = c.name + ": no box was shown", 1;
            const std::string& box = fx.driver.messages.back().text;
            if (box.rfind("Failed to execute (", 0) != 0 || box.find(".kvtmp-") != std::string::npos ||
                box.find(disk.string() + "/merged.") == std::string::npos)
                return why = c.name + ": " + box, 1;
        }
        return 0;
    });
    if (full.skipped) GTEST_SKIP() << full.message;
    EXPECT_TRUE(full.exited && full.code == 0) << kt::describe(full);
}

TEST(ToolCommands, ACancelledOrRefusedDissolveTouchesNoLaterLayer) {
    Commands fx;
    fx.map()->addLayer(fx.stands);
    fx.script({"click cmdCancel"});
    fx.dissolve.OnClick();
    EXPECT_FALSE(fx.dissolve.watchedMap());
    auto later = fx.layer("later", {{DataFixture::square(0, 0, 3)}}, {"l"});
    fx.map()->addLayer(later);
    EXPECT_FALSE(Commands::hasAreaFields(later));

    // An existing output is refused in the dialog, which stays open; the
    // files named are not touched.
    std::string taken = later->featureClass()->path();
    std::string before = Commands::bytes(later->featureClass()->dbfPath());
    fx.script({"choose in_features stands", "set out_feature_class " + taken, "click cmdOK",
               "set out_feature_class " + fx.stands->featureClass()->path(), "click cmdOK", "click cmdCancel"});
    fx.dissolve.OnClick();
    ASSERT_EQ(fx.driver.messages.size(), 2u);
    EXPECT_NE(fx.driver.messages[0].text.find("already exists"), std::string::npos);
    EXPECT_NE(fx.driver.messages[1].text.find("is the input stands"), std::string::npos);
    EXPECT_EQ(fx.driver.messages[0].title, "Dissolve");
    EXPECT_EQ(Commands::bytes(later->featureClass()->dbfPath()), before);
    EXPECT_EQ(fx.map()->layerCount(), 2);
    auto third = fx.layer("third", {{DataFixture::square(0, 0, 3)}}, {"t"});
    fx.map()->addLayer(third);
    EXPECT_FALSE(Commands::hasAreaFields(third));
    EXPECT_TRUE(fx.driver.errorReports.empty()) << fx.out.str();
}

TEST(ToolCommands, IntersectOpensItsDefaultsAndAddsTheResultUnchanged) {
    Commands fx;
    fx.map()->addLayer(fx.stands);
    fx.map()->addLayer(fx.layer("zones", {{DataFixture::square(5, -5, 20)}}, {"z"}));
    std::string out = fx.path("cut.shp");
    fx.script({"select in_features stands", "select in_features stands zones", "set out_feature_class " + out,
               "click cmdOK"});
    fx.intersect.OnClick();
    EXPECT_TRUE(fx.driver.errorReports.empty()) << fx.out.str();
    ASSERT_EQ(fx.map()->layerCount(), 3);
    auto fc = std::dynamic_pointer_cast<h::FeatureLayer>(fx.map()->layer(0))->featureClass();
    EXPECT_EQ(fc->path(), out);
    EXPECT_EQ(fc->rowCount(), 2);
    EXPECT_EQ(fc->fields().field(2).name, "FID_stands");   // the order the inputs were chosen in
    EXPECT_FALSE(Commands::hasAreaFields(fx.map()->layer(0)));
}
