// The two registered commands of the raster library that no menu lists:
// Load Sample Data, which does nothing, and Select Patches Based on
// Attributes, which only checks the table-of-contents selection.
#include <gtest/gtest.h>

#include "host/Component.h"
#include "host/Layer.h"
#include "host/map/FeatureLayer.h"
#include "shared/App.h"
#include "tests/support/TestUi.h"

namespace h = korvane::host;

// This is the library's registration entry point, declared with C linkage so the test can fill its
// own registry directly.
extern "C" void korvane_register_components(h::ComponentRegistry& r);

namespace {

// The static registry lives across tests. Registration runs whenever the id is absent, so the
// first call fills the registry, and an id that no registration provides runs it again on every
// call.
std::unique_ptr<h::Component> create(const char* id) {
    static h::ComponentRegistry registry;
    if (!registry.has(id)) korvane_register_components(registry);
    return registry.create(id);
}

// A reference dynamic_cast throws std::bad_cast if the component is not an ICommand.
h::ICommand& command(const std::unique_ptr<h::Component>& c) { return dynamic_cast<h::ICommand&>(*c); }

// Flattens every message box shown into "title: text" lines, so a test compares them all at once;
// the result is empty when none was shown.
std::string messages(const TestUi& ui) {
    std::string all;
    for (auto& m : ui.driver.messages) all += m.title + ": " + m.text + "\n";
    return all;
}

}  // namespace

// Unlike the patch-selection command, creating this one leaves the library title alone, and a
// click leaves the document, its layers and its tables unchanged.
TEST(GridLoadSample, EnabledOnAnEmptyMapAndAClickChangesNothing) {
    TestUi ui;
    auto& app = h::Application::instance();
    kv::App::SetOwnTitle("untouched");
    auto holder = create("KorvaneGrid.clsG_LoadSample");
    ASSERT_TRUE(holder);
    h::ICommand& cmd = command(holder);
    EXPECT_EQ(kv::App::Title(), "untouched");
    cmd.OnCreate(&app);
    EXPECT_EQ(cmd.Name(), "gridLoadSample");
    EXPECT_EQ(cmd.Caption(), "Load Sample Data");
    // Concatenating the four strings checks that all of them are empty in one comparison.
    EXPECT_EQ(cmd.Category() + cmd.Tooltip() + cmd.Message() + cmd.HelpFile(), "");
    EXPECT_EQ(cmd.HelpContextID() + cmd.Bitmap(), 0);
    EXPECT_FALSE(cmd.Checked());
    h::DocumentPtr doc = app.document();
    EXPECT_EQ(doc->focusMap()->layerCount(), 0);
    EXPECT_TRUE(cmd.Enabled());
    cmd.OnClick();
    EXPECT_EQ(app.document(), doc);
    EXPECT_EQ(doc->focusMap()->layerCount(), 0);
    EXPECT_TRUE(doc->focusMap()->tables().empty());
    EXPECT_EQ(kv::App::Title(), "untouched");
    EXPECT_EQ(messages(ui), "");
    EXPECT_TRUE(ui.driver.errorReports.empty());
}

// Each case builds its own TestUi and checks what Enabled answers and which message a click shows.
// A leading "@" in a message stands for the library title read after creation.
TEST(GridSelectPatches, EachSelectionGetsItsAnswerAndItsMessage) {
    auto& app = h::Application::instance();
    struct Case {
        const char* what;
        bool layers, select, raster, hooked;
        bool enabled;
        const char* message;   // title ": " text, or empty
    } cases[] = {
        {"no layers", false, false, false, true, false, "@: There are no layers loaded.  Cannot continue.\n"},
        {"no hook", true, true, true, false, false, "Cannot Continue: Error with ArcMap hook\n"},
        {"nothing selected", true, false, false, true, false,
         "Invalid Layer Selection: You need to have one, and only one, layer selected.\n"},
        {"a feature layer selected", true, true, false, true, false, "@: Layer must be a grid layer.\n"},
        {"a grid selected", true, true, true, true, true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TestUi ui;
        auto holder = create("KorvaneGrid.clsG_SelectPatches");
        ASSERT_TRUE(holder);
        h::ICommand& cmd = command(holder);
        EXPECT_EQ(cmd.Name(), "gridPatchSelect");
        EXPECT_EQ(cmd.Caption(), "Select Patches Based on Attributes");
        // Creating this command sets the library title, which starts with "Korvane Grid - ".
        const std::string title = kv::App::Title();
        EXPECT_EQ(title.rfind("Korvane Grid - ", 0), 0u) << title;
        h::MapPtr map = app.document()->focusMap();
        if (c.layers) {
            auto grid = std::make_shared<h::RegisteredLayer>("dem", "", h::LayerKind::Raster);
            auto polygons = std::make_shared<h::RegisteredLayer>("stands", "", h::LayerKind::Feature);
            map->addLayer(grid);
            map->addLayer(polygons);
            if (c.select) app.document()->setSelectedLayer(c.raster ? h::LayerPtr(grid) : h::LayerPtr(polygons));
        }
        // The "no hook" case skips OnCreate, so OnClick runs on a command that was never given the
        // application.
        if (c.hooked) {
            cmd.OnCreate(&app);
            EXPECT_EQ(cmd.Enabled(), c.enabled);
        }
        // Clearing the messages first keeps any message shown before the click out of the
        // comparison.
        ui.driver.messages.clear();
        cmd.OnClick();
        std::string expected = c.message;
        // For example, "@: Layer must be a grid layer.\n" becomes the title followed by ": Layer
        // must be a grid layer.\n".
        if (expected.rfind("@", 0) == 0) expected = title + expected.substr(1);
        EXPECT_EQ(messages(ui), expected);
        EXPECT_TRUE(ui.driver.errorReports.empty());
        // The check only looks at selections: a click never adds or removes a layer.
        EXPECT_EQ(map->layerCount(), c.layers ? 2 : 0);
    }
}
