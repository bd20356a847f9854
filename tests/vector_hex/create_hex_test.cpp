// The Make Hexagon Regions command with the real builder beside the library,
// on small shapefiles in a fresh folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "FaultInjection.h"
#include "Fixture.h"
#include "host/System.h"
#include "shared/App.h"
#include "vector/Classes/clsCreateHex.h"

namespace h = korvane::host;
namespace fs = std::filesystem;

namespace {

// The command is hooked to the application singleton in the constructor, because Enabled, OnClick
// and MakeFileName all run afterwards. The directory, driver, map and shape helpers come from
// DataFixture.
struct CreateHex : DataFixture {
    kv::clsCreateHex cmd;
    h::Application& app = h::Application::instance();
    CreateHex() { cmd.OnCreate(&app); }

    // A 1000 m x 700 m layer on the map, selected.
    h::FeatureLayerPtr selectStands(const std::string& layerName = "stands") {
        // The second square starts at x 300, so the two 700 m squares together reach x 1000. Both
        // patches carry the single class "a".
        auto layer = polygons("stands", {{square(0, 0, 700), square(300, 0, 700)}}, {"a"});
        layer->setName(layerName);
        map()->addLayer(layer);
        // The selected layer is what Enabled reads and what OnClick builds from.
        app.document()->setSelectedLayer(layer);
        return layer;
    }
    std::vector<std::string> texts() const {
        std::vector<std::string> t;
        for (auto& m : driver.messages) t.push_back(m.text);
        return t;
    }
    std::string path(const std::string& name) const { return (dir / name).string(); }
    // A one-byte file is enough to mark the name as taken for MakeFileName.
    void touch(const std::string& name) const { std::ofstream(dir / name) << "x"; }
};

}  // namespace

TEST(CreateHexCommand, AnswersAndEnabledFollowTheTableOfContents) {
    CreateHex fx;
    EXPECT_EQ(fx.cmd.Name(), "CreateHexRegions");
    EXPECT_EQ(fx.cmd.Caption(), "Make Hexagon Regions");
    EXPECT_EQ(fx.cmd.Tooltip() + fx.cmd.Message() + fx.cmd.HelpFile() + fx.cmd.Category(), "");
    // With nothing selected it is disabled, with a raster selected it is still disabled, and only
    // a selected feature layer enables it.
    EXPECT_FALSE(fx.cmd.Enabled());
    auto raster = std::make_shared<h::RegisteredLayer>("dem", "", h::LayerKind::Raster);
    fx.map()->addLayer(raster);
    fx.app.document()->setSelectedLayer(raster);
    EXPECT_FALSE(fx.cmd.Enabled());
    fx.selectStands();
    EXPECT_TRUE(fx.cmd.Enabled());
}

TEST(CreateHexCommand, OutputNamesTakeTheFirstFreeNumber) {
    CreateHex fx;
    const std::string folder = fx.dir.string();
    EXPECT_EQ(fx.cmd.MakeFileName(folder, "hex", "shp"), folder + "/hex.shp");
    fx.touch("hex.shp");
    fx.touch("hex2.shp");
    fx.touch("hex4.shp");
    // hex and hex2 are taken, so the search stops at the first gap, hex3, even though hex4 exists.
    EXPECT_EQ(fx.cmd.MakeFileName(folder, "hex", "shp"), folder + "/hex3.shp");
    EXPECT_EQ(fx.cmd.MakeFileName(folder, "error", "log"), folder + "/error.log");
    EXPECT_TRUE(fx.driver.messages.empty());

    // A missing folder gives an empty name and a single OK-only message under the application
    // title.
    EXPECT_EQ(fx.cmd.MakeFileName(folder + "/gone", "hex", "shp"), "");
    ASSERT_EQ(fx.driver.messages.size(), 1u);
    EXPECT_EQ(fx.driver.messages[0].text, "Folder " + folder + "/gone does not exist.  Cannot build hexes");
    EXPECT_EQ(fx.driver.messages[0].style, h::mb::OKOnly);
    EXPECT_EQ(fx.driver.messages[0].title, kv::App::Title());
}

TEST(CreateHexCommand, TheBuilderGetsTheInputWithItsDotSRewritten) {
    struct Case {
        const char* path;
        const char* argument;
    } cases[] = {
        {"/data/forest.shp", "\"/data/forest_Zhp\""},
        {"/data/My.Stuff/forest.shp", "\"/data/My_Ztuff/forest.shp\""},
        {"/data/a.set/forest.shp", "\"/data/a_Zet/forest_Zhp\""},
        {"/data/FOREST.SHP", "\"/data/FOREST_ZHP\""},
    };
    for (const auto& c : cases) EXPECT_EQ(kv::HexInputArgument(c.path), c.argument) << c.path;

    struct Answer {
        const char* text;
        bool numeric;
    } answers[] = {{"100", true},  {" 2.5 ", true}, {"-0.5", true}, {".5", true},  {"1e3", true},
                   {"", false},    {"abc", false},  {"1,000", false}, {"1 0", false}, {"1e", false},
                   {"0x10", false}, {"inf", false}, {"-", false},   {"1.2.3", false}};
    for (const auto& a : answers) EXPECT_EQ(kv::IsNumericAnswer(a.text), a.numeric) << "'" << a.text << "'";
}

TEST(CreateHexCommand, RefusalsStartNothing) {
    struct Case {
        const char* name;
        bool select;
        std::vector<std::string> answers;
        std::vector<std::string> texts;   // after the map-unit message
    } cases[] = {
        {"no layer selected", false, {}, {"One layer, and only one, needs to be selected (highlighted)."}},
        {"area no number", true, {"input abc"}, {"Numbers are the only valid input"}},
        {"area cancelled", true, {"input cancel"}, {"Numbers are the only valid input"}},
        {"offset no number", true, {"input 100", "input half"}, {"Numbers are the only valid input"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CreateHex fx;
        fx.selectStands();
        // Deselecting after adding keeps the layer on the map, so the layer count stays 1 in every
        // case.
        if (!c.select) fx.app.document()->setSelectedLayer(nullptr);
        // Map units are left unset here, so a map-unit message comes first and "answer OK"
        // dismisses it.
        fx.driver.addLines({"answer OK"});
        fx.driver.addLines(c.answers);
        fx.cmd.OnClick();
        auto texts = fx.texts();
        ASSERT_EQ(texts.size(), 1 + c.texts.size());
        // 22 is the length of "Map Units are unknown.", so only the message's first sentence is
        // checked.
        EXPECT_EQ(texts[0].substr(0, 22), "Map Units are unknown.");
        EXPECT_EQ(std::vector<std::string>(texts.begin() + 1, texts.end()), c.texts);
        const auto& refusal = fx.driver.messages.back();
        // A bad or cancelled number is titled "Bad data type" with no icon; a missing selection is
        // titled "Cannot create Hexagons" with an exclamation icon.
        EXPECT_EQ(refusal.title, c.select ? "Bad data type" : "Cannot create Hexagons");
        EXPECT_EQ(refusal.icon(), c.select ? 0 : h::mb::Exclamation);
        EXPECT_EQ(fx.map()->layerCount(), 1);
        EXPECT_FALSE(h::fs::FileExists(fx.path("hex.shp")));
        EXPECT_TRUE(fx.driver.errorReports.empty());
    }
}

TEST(CreateHexCommand, ARunAddsTheHexagonLayerAndRemovesTheLog) {
    CreateHex fx;
    // Known units mean no map-unit message, so the two inputs answer the area prompt and then the
    // offset prompt.
    fx.map()->setMapUnits(h::UnitMeters);
    fx.selectStands();
    fx.touch("hex.shp");   // taken: the run makes hex2
    fx.driver.addLines({"input 10", "input 0.5"});
    fx.cmd.OnClick();
    EXPECT_TRUE(fx.driver.messages.empty()) << (fx.driver.messages.empty() ? "" : fx.driver.messages[0].text);
    EXPECT_TRUE(fx.driver.errorReports.empty());
    ASSERT_EQ(fx.map()->layerCount(), 2);
    // The new layer is at index 0, above the stands layer.
    auto layer = std::dynamic_pointer_cast<h::FeatureLayer>(fx.map()->layer(0));
    ASSERT_TRUE(layer);
    EXPECT_EQ(layer->name(), "hex2");
    EXPECT_TRUE(layer->visible());
    EXPECT_EQ(layer->featureClass()->path(), fx.path("hex2.shp"));
    // The extent is 1000 m by 700 m, which is 70 ha, so at least 7 hexagons of 10 ha; those cut by
    // the edges push the count above 7.
    EXPECT_GT(layer->featureClass()->rowCount(), 7);   // 70 ha in hexagons of 10 ha
    EXPECT_FALSE(h::fs::FileExists(fx.path("error.log")));
}

TEST(CreateHexCommand, TheBuildersRefusalsAreShownAndAddNothing) {
    struct Case {
        const char* name;
        const char* layerName;
        const char* area;
        const char* message;
    } cases[] = {
        {"layer named unlike its file", "Stands (copy)", "10", "Cannot open input .SHP file"},
        {"larger than the extent", "stands", "5000",
         "Hexagon area larger than coverage bounding box - try a smaler area"},
        {"zero area", "stands", "0", "System limitation of 10,000,000 hexagons exceeded - try larger area"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CreateHex fx;
        fx.map()->setMapUnits(h::UnitMeters);
        fx.selectStands(c.layerName);
        fx.driver.addLines({std::string("input ") + c.area, "input 0.5"});
        fx.cmd.OnClick();
        ASSERT_EQ(fx.driver.messages.size(), 1u);
        EXPECT_EQ(fx.driver.messages[0].text, c.message);
        EXPECT_EQ(fx.driver.messages[0].style, h::mb::OKOnly);
        EXPECT_EQ(fx.driver.messages[0].title, kv::App::Title());
        EXPECT_EQ(fx.map()->layerCount(), 1);
        // Even when the builder refuses, its error.log is gone afterwards.
        EXPECT_FALSE(h::fs::FileExists(fx.path("error.log")));
        EXPECT_TRUE(fx.driver.errorReports.empty());
    }
}

// The layer's name stands for its shapefile's name; a name that leads to
// another file (a copy in another folder, another shapefile beside it) or
// holds a folder step or a control character is refused, naming the layer
// and its own file, before anything is written anywhere.
TEST(CreateHexCommand, ALayerNameThatLeadsElsewhereIsRefusedAndNothingIsWritten) {
    struct Case {
        std::string name;
        std::string leadsTo;   // relative to the layer's folder
    };
    // This fixture only supplies the folder's own name, for the case that climbs out of the folder
    // and back into it.
    CreateHex probe;
    const std::string dirName = probe.dir.filename().string();
    // One case names the sibling shapefile "other" (made below). "sub/../stands" reaches the
    // layer's own file but is still refused because of its folder step.
    const Case cases[] = {
        {"b/stands", "b/stands.shp"},
        {"../" + dirName + "/b/stands", "../" + dirName + "/b/stands.shp"},
        {"other", "other.shp"},
        {"sub/../stands", "sub/../stands.shp"},
        {"b\\stands", "b\\stands.shp"},
        {"stands\x1b", "stands\x1b.shp"},
        {"..", "...shp"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CreateHex fx;
        fx.map()->setMapUnits(h::UnitMeters);
        // The "other" shapefile exists, so the name "other" leads to a real file.
        fx.polygons("other", {{CreateHex::square(0, 0, 500)}}, {"b"});
        auto layer = fx.selectStands(c.name);
        // Copying the stands files into b gives "b/stands" a real copy to lead to.
        fs::create_directory(fx.dir / "b");
        for (const char* ext : {".shp", ".shx", ".dbf"})
            fs::copy_file(fx.dir / (std::string("stands") + ext), fx.dir / "b" / (std::string("stands") + ext));
        // Snapshots taken before the click are compared with those after it, showing nothing was
        // written in either folder.
        const auto before = korvane::test::FolderSnapshot::read(fx.dir);
        const auto beforeB = korvane::test::FolderSnapshot::read(fx.dir / "b");
        fx.driver.addLines({"input 10", "input 0.5"});
        fx.cmd.OnClick();
        // The refusal comes through the driver's refusal slot, not through a message box or an
        // error report.
        ASSERT_TRUE(fx.driver.refusal);
        EXPECT_EQ(*fx.driver.refusal, "Make Hexagon Regions: the layer \"" + c.name + "\" does not name its own "
                                          "shapefile " + fx.path("stands.shp") + ": its name leads to " +
                                          fx.path(c.leadsTo) +
                                          "; nothing is written (the layer's name stands for its shapefile's name)");
        EXPECT_EQ(korvane::test::FolderSnapshot::read(fx.dir), before);
        EXPECT_EQ(korvane::test::FolderSnapshot::read(fx.dir / "b"), beforeB);
        EXPECT_TRUE(fx.driver.messages.empty());
        EXPECT_TRUE(fx.driver.errorReports.empty());
        EXPECT_EQ(fx.map()->layerCount(), 1);
    }
}

// A name already taken by anything, a link that leads nowhere among them, is
// passed over: the builder makes its files new and follows no link.
TEST(CreateHexCommand, NamesTakenByLinksArePassedOver) {
    CreateHex fx;
    const std::string folder = fx.dir.string();
    // Dangling links hold hex.shp and error.log, and error2.log is a folder, so the first free
    // names are hex2 and error3.
    fs::create_symlink(fx.dir / "nowhere" / "x.shp", fx.dir / "hex.shp");
    fs::create_symlink(fx.dir / "nowhere" / "x.log", fx.dir / "error.log");
    fs::create_directory(fx.dir / "error2.log");
    EXPECT_EQ(fx.cmd.MakeFileName(folder, "hex", "shp"), folder + "/hex2.shp");
    EXPECT_EQ(fx.cmd.MakeFileName(folder, "error", "log"), folder + "/error3.log");
}
