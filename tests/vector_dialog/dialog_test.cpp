// The Spatial Statistics command and dialog driven like a user: activation,
// layer and level rules, the output table choice, the messages, and the run
// request's batch line and configuration file.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "FaultInjection.h"
#include "host/Failure.h"
#include "host/FileReplace.h"
#include "host/Layer.h"
#include "DialogSession.h"

namespace h = korvane::host;
using kvtest::DialogSession;

namespace {

// The three core-area boxes, in the same order as the tca, cad and tcai flags of the layer-choice
// steps, so index k of one matches index k of the other.
const char* const kCoreBoxes[] = {"chkTotalArea", "chkAreaDensity", "chkTotalAreaIndex"};

// Typed lookups by control name, so each assertion names the control it checks.
h::CheckBox& box(h::Form& f, const std::string& name) { return f.get<h::CheckBox>(name); }
h::OptionButton& option(h::Form& f, const std::string& name) { return f.get<h::OptionButton>(name); }

// Used wherever a path or name may hold blanks or commas, such as "Forest, old" or a folder path,
// so the action keeps it as one value.
std::string quoted(const std::string& s) { return "\"" + s + "\""; }

// Writes one byte so the path exists as a file; the dialog then treats it as an existing table,
// which is what enables Overwrite.
void touch(const std::string& path) { std::ofstream(path) << "x"; }

// A request the batch line can be checked against: layer Forest with its
// one field COVER, metres, so hectares are checked at activation.
void forestRequest(DialogSession& s) {
    // With only one field, choosing Forest fills cboClass with COVER by itself, which is why the
    // batch tests below choose the layer and never the class.
    s.addLayer(s.fixtureLayer("Forest", {{"COVER", h::FieldString, 20}}));
    // Metres enable and check chkHectares, which gives the True that ends each batch line until
    // the hectare box is clicked off.
    s.map()->setMapUnits(h::UnitMeters);
}

}  // namespace

// The command stays disabled on an empty map, and a click still only shows one OKOnly message: the
// layer check comes before the units are set and before the form is shown.
TEST(SpatialStatsCommand, EmptyMapRefusesBeforeTheUnitsAndTheDialog) {
    DialogSession s;
    auto& cmd = s.command();
    EXPECT_EQ(cmd.Name(), "spatial_Statistics");
    EXPECT_EQ(cmd.Caption(), "Spatial Statistics");
    EXPECT_FALSE(cmd.Enabled());
    cmd.OnClick();
    // Exactly one message, so no unit warning or second refusal follows the first.
    ASSERT_EQ(s.driver().messages.size(), 1u);
    EXPECT_EQ(s.driver().messages[0].text, "There are no layers loaded.  Cannot continue");
    EXPECT_EQ(s.driver().messages[0].style, h::mb::OKOnly);
    EXPECT_EQ(s.map()->mapUnits(), h::UnitUnknown);   // not set to metres
    EXPECT_EQ(s.driver().lastShown("frmSpatialStat"), nullptr);

    // Enabled is read again after the layer is added, so it follows the layer count at the time of
    // the query.
    s.addLayer(s.sampleLayer("landscape"));
    EXPECT_TRUE(cmd.Enabled());
    EXPECT_TRUE(s.driver().errorReports.empty());
}

// Feet and yards give acres, metres give hectares, and degrees or kilometres disable the box;
// unknown units behave as metres because the command sets metres before activation.
TEST(SpatialStatsActivation, HectareBoxFollowsTheMapUnits) {
    struct Case {
        int32_t units;
        const char* caption;
        bool enabled;
    } cases[] = {
        {h::UnitMeters, "State areas in hectares", true},
        {h::UnitFeet, "State areas in acres", true},
        {h::UnitYards, "State areas in acres", true},
        {h::UnitDecimalDegrees, "State areas in unknown units", false},
        {h::UnitKilometers, "State areas in unknown units", false},
        {h::UnitUnknown, "State areas in hectares", true},   // the command sets metres first
    };
    DialogSession s;
    s.addLayer(s.sampleLayer("landscape"));
    // Each case reopens the same dialog, so the caption and state are worked out again on every
    // activation, not only when the form first loads.
    for (const Case& c : cases) {
        s.map()->setMapUnits(c.units);
        h::Form& f = s.open();   // a second click re-activates the open dialog
        auto& hectares = box(f, "chkHectares");
        EXPECT_EQ(hectares.caption(), c.caption) << c.units;
        EXPECT_EQ(hectares.enabled(), c.enabled) << c.units;
        // Checked mirrors enabled in every case: activation checks the box when it enables it and
        // leaves it unchecked when it disables it.
        EXPECT_EQ(hectares.checked(), c.enabled) << c.units;
    }
    EXPECT_TRUE(s.driver().errorReports.empty());
}

// Covers a group layer holding a feature layer, a raster, a polyline, a point and a polygon layer,
// so the list's filtering can be seen in one activation.
TEST(SpatialStatsActivation, ResetsListTextsAndOptionsButKeepsTheChoices) {
    DialogSession s;
    auto group = std::make_shared<h::GroupLayer>("group");
    group->layers().push_back(s.fixtureLayer("inner", {{"TYPE", h::FieldString, 10}}));
    s.addLayer(group);
    s.addLayer(std::make_shared<h::RegisteredLayer>("grid", s.file("grid.tif"), h::LayerKind::Raster));
    s.addLayer(s.fixtureLayer("roads", {{"KIND", h::FieldString, 10}}, h::ShapeType::Polyline));
    s.addLayer(s.fixtureLayer("wells", {{"DEPTH", h::FieldDouble}}, h::ShapeType::Point));
    s.addLayer(s.sampleLayer("landscape"));
    s.map()->setMapUnits(h::UnitMeters);
    // An existing file, so choosing it makes Overwrite available.
    const std::string existing = s.file("old.dbf");
    touch(existing);

    h::Form& f = s.open();
    auto& lst = f.get<h::ListBox>("lstLayers");
    // Feature layers of every geometry, top level only, in map order.
    EXPECT_EQ(lst.items(), (std::vector<std::string>{"landscape", "wells", "roads"}));
    // No layer is preselected, so the user must choose one.
    EXPECT_EQ(lst.listIndex(), -1);
    EXPECT_TRUE(f.get<h::CommandButton>("cmdBatch").enabled());
    // With the output box empty, neither Append nor Overwrite can be chosen.
    EXPECT_FALSE(option(f, "optAppend").enabled());
    EXPECT_FALSE(option(f, "optOverwrite").enabled());

    s.act({"choose lstLayers landscape", "choose cboClass FORTYPE", "click optLandscape", "click chkMeanEdge",
           "click txtOutputTableName", "file " + quoted(existing)});
    EXPECT_EQ(f.get<h::TextBox>("txtOutputTableName").text(), existing);
    // The chosen file exists, so Overwrite becomes available.
    EXPECT_TRUE(option(f, "optOverwrite").enabled());

    // The new layer is added on top, so after reactivation it heads the list.
    s.addLayer(s.sampleLayer("regions"));
    s.open();   // activated again
    EXPECT_EQ(lst.items(), (std::vector<std::string>{"regions", "landscape", "wells", "roads"}));
    EXPECT_EQ(lst.listIndex(), -1);
    auto& cbo = f.get<h::ComboBox>("cboClass");
    EXPECT_EQ(cbo.text(), "");
    // The class items are still landscape's fields even though no layer is selected now:
    // activation clears the text and the list choice but not the items.
    EXPECT_EQ(cbo.items(), (std::vector<std::string>{"FORTYPE", "TYPECODE", "PATCHID", "SPCOMP"}));
    EXPECT_EQ(f.get<h::TextBox>("txtOutputTableName").text(), "");
    EXPECT_FALSE(option(f, "optAppend").enabled());
    EXPECT_FALSE(option(f, "optOverwrite").enabled());
    // Level and metric choices survive activation; chkShannonsDiversity is checked because the
    // landscape level enables and checks the diversity boxes.
    EXPECT_TRUE(option(f, "optLandscape").value());
    EXPECT_FALSE(box(f, "chkMeanEdge").checked());
    EXPECT_TRUE(box(f, "chkShannonsDiversity").checked());

    // Cancelling the save dialog brings back the path chosen before.
    s.act({"click txtOutputTableName", "cancel"});
    // The save dialog remembers the last file, so cancelling it restores that path even though
    // activation had cleared the box.
    EXPECT_EQ(f.get<h::TextBox>("txtOutputTableName").text(), existing);

    // Cancel closes the window; the next click starts from the design.
    s.act({"click cmdCancel"});
    EXPECT_FALSE(f.loaded());
    h::Form& again = s.open();
    // After Cancel the form unloads, so these values are the form's design defaults, with class
    // level, Append, vector, chkMeanEdge checked and chkAddToMap unchecked.
    EXPECT_TRUE(option(again, "optClass").value());
    EXPECT_TRUE(option(again, "optAppend").value());
    EXPECT_TRUE(option(again, "optVector").value());
    EXPECT_TRUE(box(again, "chkMeanEdge").checked());
    EXPECT_FALSE(box(again, "chkShannonsDiversity").enabled());
    EXPECT_FALSE(box(again, "chkAddToMap").checked());
    EXPECT_EQ(again.get<h::CommandButton>("cmdCancel").caption(), "Cancel");
    EXPECT_TRUE(s.driver().errorReports.empty()) << s.transcript();
}

// Layers cover both core fields in upper case, both in lower case, only one of them, and a single
// non-core field.
TEST(SpatialStatsLayerChoice, CoreBoxesNeedBothCoreFieldsInAnyLetterCase) {
    DialogSession s;
    s.addLayer(s.sampleLayer("landscape"));
    s.addLayer(s.sampleLayer("cores"));   // Patch_Area, Core_Area
    // Lower-case names must count as the same core fields as Patch_Area and Core_Area.
    s.addLayer(s.fixtureLayer("lowcores", {{"TYPE", h::FieldString, 10},
                                           {"patch_area", h::FieldDouble, 0, 20, 5},
                                           {"core_area", h::FieldDouble, 0, 20, 5}}));
    // Only one of the two core fields, which must not be enough.
    s.addLayer(s.fixtureLayer("patchonly", {{"TYPE", h::FieldString, 10}, {"PATCH_AREA", h::FieldDouble, 0, 20, 5}}));
    s.addLayer(s.fixtureLayer("onefield", {{"COVER", h::FieldString, 10}}));
    h::Form& f = s.open();

    // The steps run in order on one form, so each step's expected state includes what earlier
    // steps did.
    struct Step {
        std::vector<std::string> actions;
        bool enabled;
        bool tca, cad, tcai;   // checked
    } steps[] = {
        {{"choose lstLayers landscape"}, false, false, false, false},
        {{"choose lstLayers cores"}, true, true, true, true},
        // Between two layers with core fields the user's choice stays.
        {{"click chkTotalArea", "choose lstLayers lowcores"}, true, false, true, true},
        // Disabling does not uncheck.
        {{"choose lstLayers patchonly"}, false, false, true, true},
        // Coming back from a layer without them checks all three again.
        {{"choose lstLayers lowcores"}, true, true, true, true},
    };
    // Actions accumulate across steps; step 2 unchecks chkTotalArea, and step 3 shows that leaving
    // for patchonly keeps it unchecked but disabled.
    for (size_t i = 0; i < std::size(steps); ++i) {
        s.act(steps[i].actions);
        bool checked[] = {steps[i].tca, steps[i].cad, steps[i].tcai};
        for (size_t k = 0; k < 3; ++k) {
            // The message names the step and the box, so a failure points to the exact pair.
            EXPECT_EQ(box(f, kCoreBoxes[k]).enabled(), steps[i].enabled) << "step " << i << " " << kCoreBoxes[k];
            EXPECT_EQ(box(f, kCoreBoxes[k]).checked(), checked[k]) << "step " << i << " " << kCoreBoxes[k];
        }
    }

    auto& cbo = f.get<h::ComboBox>("cboClass");
    s.act({"choose lstLayers onefield"});
    // A layer with one field selects it at once, with list index 0.
    EXPECT_EQ(cbo.text(), "COVER");   // the only field is chosen at once
    EXPECT_EQ(cbo.listIndex(), 0);
    s.act({"choose lstLayers landscape"});
    // A layer with several fields leaves the choice empty, so the previous COVER is not carried to
    // a layer that may lack it.
    EXPECT_EQ(cbo.text(), "");
    EXPECT_EQ(cbo.listIndex(), -1);
    EXPECT_TRUE(s.driver().errorReports.empty()) << s.transcript();
}

// Checks that the landscape level enables the diversity boxes and that Select All checks only
// enabled boxes.
TEST(SpatialStatsLevel, DiversityOnlyAtLandscapeAndSelectAllSkipsDisabledBoxes) {
    DialogSession s;
    s.addLayer(s.sampleLayer("landscape"));
    s.map()->setMapUnits(h::UnitMeters);
    h::Form& f = s.open();
    const char* diversity[] = {"chkShannonsDiversity", "chkShannonsEvenness"};

    // At landscape level the two diversity boxes become enabled and checked.
    s.act({"click optLandscape"});
    for (const char* d : diversity) {
        EXPECT_TRUE(box(f, d).enabled());
        EXPECT_TRUE(box(f, d).checked());
    }
    // Select None unchecks every check box on the form except chkHectares, chkAddToMap included.
    s.act({"click cmdSelectNone"});
    for (h::Control* c : f.controls()) {
        // The C++17 if-initialiser skips controls that are not check boxes.
        if (auto* k = dynamic_cast<h::CheckBox*>(c); k && k->name() != "chkHectares") {
            EXPECT_FALSE(k->checked()) << k->name();
        }
    }
    EXPECT_TRUE(box(f, "chkHectares").checked());   // no metric: untouched

    // Back at class level the diversity boxes are disabled, and landscape has no core fields, so
    // both groups must stay unchecked after Select All.
    s.act({"click optClass", "click cmdSelectAll"});
    for (h::Control* c : f.controls()) {
        auto* k = dynamic_cast<h::CheckBox*>(c);
        // chkHectares and chkAddToMap are not part of Select All, so they are left out of the
        // enabled-equals-checked rule.
        if (!k || k->name() == "chkHectares" || k->name() == "chkAddToMap") continue;
        // Disabled at class level: diversity; without core fields: core boxes.
        EXPECT_EQ(k->checked(), k->enabled()) << k->name();
    }
    for (const char* d : diversity) EXPECT_FALSE(box(f, d).enabled());
    // Select All does not check chkAddToMap, which Select None had cleared.
    EXPECT_FALSE(box(f, "chkAddToMap").checked());
    EXPECT_TRUE(s.driver().errorReports.empty()) << s.transcript();
}

// Raises the four messages in order: no layer, no class, then two overwrite questions answered No
// and Yes.
TEST(SpatialStatsMessages, RunNeedsLayerAndClassAndOverwriteIsConfirmed) {
    DialogSession s;
    s.addLayer(std::make_shared<h::RegisteredLayer>("grid", s.file("grid.tif"), h::LayerKind::Raster));
    s.map()->setMapUnits(h::UnitMeters);
    h::Form& f = s.open();
    EXPECT_EQ(f.get<h::ListBox>("lstLayers").listCount(), 0);   // rasters are not listed
    // Only a raster is loaded, so the list is empty and OK gives the first message.
    s.act({"click cmdOK"});

    s.addLayer(s.sampleLayer("landscape"));
    s.open();
    // A layer is chosen but no class, and the landscape level still needs one.
    s.act({"choose lstLayers landscape", "click optLandscape", "click cmdOK"});   // class needed at any level

    const std::string existing = s.file("old.dbf");
    touch(existing);
    // Answering No puts the choice back on Append.
    s.act({"click txtOutputTableName", "file " + quoted(existing), "click optOverwrite", "answer No"});
    EXPECT_TRUE(option(f, "optAppend").value());
    // Answering Yes keeps Overwrite selected.
    s.act({"click optOverwrite", "answer Yes"});
    EXPECT_TRUE(option(f, "optOverwrite").value());

    const auto& ms = s.driver().messages;
    // Exactly four messages: choosing the file and switching options raise nothing else.
    ASSERT_EQ(ms.size(), 4u) << s.transcript();
    struct Expected {
        const char* text;
        int32_t style;
        const char* title;
    } expected[] = {
        {"A layer must first be chosen", h::mb::OKOnly | h::mb::Exclamation, "Missing Information"},
        {"A class must first be chosen", h::mb::OKOnly | h::mb::Exclamation, "Missing Information"},
        {"Are you sure you want to overwrite this file?", h::mb::YesNo | h::mb::Question, "Confirm Overwrite"},
        {"Are you sure you want to overwrite this file?", h::mb::YesNo | h::mb::Question, "Confirm Overwrite"},
    };
    for (size_t i = 0; i < std::size(expected); ++i) {
        EXPECT_EQ(ms[i].text, expected[i].text) << i;
        EXPECT_EQ(ms[i].style, expected[i].style) << i;
        EXPECT_EQ(ms[i].title, expected[i].title) << i;
    }
    EXPECT_TRUE(s.driver().errorReports.empty()) << s.transcript();
}

// The path checked is the one in the box, and a new table starts in Append.
TEST(SpatialStatsOutputTable, ChoiceResetsToAppendAndAClearedBoxAsksForATable) {
    DialogSession s;
    s.addLayer(s.sampleLayer("landscape"));
    h::Form& f = s.open();
    const std::string first = s.file("first.dbf"), second = s.file("second.dbf");
    touch(first);
    touch(second);

    // A name typed relative to the current folder becomes its full path.
    s.act({"click txtOutputTableName", "file sub/../new.dbf"});
    // The name is made absolute against the current folder and "sub/.." is removed, leaving just
    // new.dbf in that folder.
    EXPECT_EQ(f.get<h::TextBox>("txtOutputTableName").text(),
              (std::filesystem::current_path() / "new.dbf").string());
    EXPECT_FALSE(option(f, "optAppend").enabled());   // no such file yet
    // Append stays the selected value even while it is disabled.
    EXPECT_TRUE(option(f, "optAppend").value());

    s.act({"click txtOutputTableName", "file " + quoted(first), "click optOverwrite", "answer Yes"});
    EXPECT_TRUE(option(f, "optOverwrite").value());
    // A different file, although it also exists, drops the Overwrite confirmed for the first one.
    s.act({"click txtOutputTableName", "file " + quoted(second)});
    EXPECT_TRUE(option(f, "optAppend").value()) << "Overwrite carried over to another table";
    // second.dbf exists, so Overwrite is offered again.
    EXPECT_TRUE(option(f, "optOverwrite").enabled());

    // An activation clears the box while the save dialog still holds the name.
    s.open();
    // Message 0 is the overwrite question from earlier; OK and Batch then each add the
    // missing-filename message, giving 3.
    s.act({"choose lstLayers landscape", "choose cboClass FORTYPE", "click cmdOK", "click cmdBatch"});
    ASSERT_EQ(s.driver().messages.size(), 3u) << s.transcript();
    for (size_t i : {1u, 2u}) {
        EXPECT_EQ(s.driver().messages[i].text, "No filename provided for output table");
        EXPECT_EQ(s.driver().messages[i].style, h::mb::Exclamation);
        EXPECT_EQ(s.driver().messages[i].title, "Missing Information");
    }
    // A refused batch request creates no batch file.
    EXPECT_FALSE(std::filesystem::exists(s.batchFile()));
    EXPECT_TRUE(s.driver().errorReports.empty()) << s.transcript();
}

// Writes three lines and checks each field against the dialog state that produced it.
TEST(SpatialStatsBatch, LinesAreWrittenAsTheRunWillReadThem) {
    DialogSession s;
    forestRequest(s);
    s.addLayer(s.sampleLayer("cores"));
    const std::string table = s.file("out/stats.dbf");
    const std::string existing = s.file("old.dbf");
    touch(existing);
    h::Form& f = s.open();

    // The core boxes get checked on cores and stay checked, disabled, on
    // Forest: a disabled box is no part of the request.
    s.act({"choose lstLayers cores", "choose lstLayers Forest", "click cmdSelectNone", "click chkMeanShapeIndex",
           "click chkNumOfPatches", "click chkClassArea", "click chkAddToMap", "click txtOutputTableName",
           "file " + quoted(table), "click cmdBatch"});
    // The core box is still checked, yet it is left out of the bracketed list because it is
    // disabled on Forest.
    ASSERT_TRUE(box(f, "chkTotalArea").checked());
    // Between this line and the next, the level, the vector or raster choice, chkAddToMap and the
    // table change; the third line shows that the last flag follows chkHectares.
    const std::string line1 = "RunSpatialStats ArcMapHook, Forest, COVER, False, True, " + table +
                              ", True, [chkMeanShapeIndex,chkNumOfPatches,chkClassArea], False, True";
    std::string raw;
    EXPECT_EQ(kvtest::readLines(s.batchFile(), &raw), std::vector<std::string>{line1});
    // The raw bytes show the line ends in CR LF and that nothing stood before it in the file.
    EXPECT_EQ(raw, line1 + "\r\n");

    // Nothing checked, landscape, raster, Overwrite confirmed: the list is
    // [NIL] and a saved run always appends. The line goes at the end.
    s.act({"click optLandscape", "click optRaster", "click chkAddToMap", "click cmdSelectNone",
           "click txtOutputTableName", "file " + quoted(existing), "click optOverwrite", "answer Yes",
           "click cmdBatch"});
    const std::string line2 =
        "RunSpatialStats ArcMapHook, Forest, COVER, True, False, " + existing + ", True, [NIL], True, True";
    // The second line is appended after the first, and the first is kept.
    EXPECT_EQ(kvtest::readLines(s.batchFile()), (std::vector<std::string>{line1, line2}));

    // One box: no comma in the list. Hectares off.
    s.act({"click chkClassArea", "click chkHectares", "click cmdBatch"});
    // A single box name stands alone in the brackets, with no trailing comma.
    EXPECT_EQ(kvtest::readLines(s.batchFile()).back(),
              "RunSpatialStats ArcMapHook, Forest, COVER, True, False, " + existing +
                  ", True, [chkClassArea], True, False");

    // Batch mode leaves the dialog as it was.
    EXPECT_EQ(f.get<h::CommandButton>("cmdCancel").caption(), "Cancel");
    // Unlike a run, a batch entry leaves the confirmed Overwrite selected.
    EXPECT_TRUE(option(f, "optOverwrite").value());
    // Batch only records the request and never creates the output table.
    EXPECT_FALSE(std::filesystem::exists(table));
    EXPECT_EQ(s.driver().messages.size(), 1u);   // the overwrite question only
    EXPECT_TRUE(s.driver().errorReports.empty()) << s.transcript();
}

// Seeds the batch file with a last line that lacks CR LF.
TEST(SpatialStatsBatch, ALineNeverRunsIntoAnUnfinishedLastLine) {
    DialogSession s;
    forestRequest(s);
    std::ofstream(s.batchFile(), std::ios::binary) << "RunSpatialStats ArcMapHook, x, y";   // no line end
    s.open();
    s.act({"choose lstLayers Forest", "click txtOutputTableName", "file " + quoted(s.file("t.dbf")),
           "click cmdBatch"});
    auto lines = kvtest::readLines(s.batchFile());
    // The new entry starts on its own line, so the file reads as two lines and not one joined
    // line.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "RunSpatialStats ArcMapHook, x, y");
    // rfind at position 0 is a prefix check: the second line is a full Forest entry.
    EXPECT_EQ(lines[1].rfind("RunSpatialStats ArcMapHook, Forest, COVER, ", 0), 0u);
}

// Add to Batch on a full disk (a private mount), the disk filling at steps
// through the line: the batch file stays byte for byte as it was, the write
// is recorded as failed (korvane exits 7), and the next append, with room
// again, adds the whole line on a line of its own, never after a fragment.
TEST(SpatialStatsBatch, AnAppendOnAFullDiskAddsTheWholeLineOrNothing) {
    DialogSession s;
    forestRequest(s);
    s.open();
    // A first entry in the default batch file captures the exact bytes, CR LF included, that each
    // append should write.
    s.act({"choose lstLayers Forest", "click txtOutputTableName", "file " + quoted(s.file("t.dbf")),
           "click cmdBatch"});
    std::string line;   // with its line end, as Add to Batch writes it
    kvtest::readLines(s.batchFile(), &line);
    // Over 100 bytes keeps the fixed 44-byte case below line.size() / 2, so the room cases grow in
    // order.
    ASSERT_GT(line.size(), 100u);
    const std::string disk = s.file("disk");
    const std::string batch = disk + "/runs.kv";
    // The ini points the batch file at the small disk, so each append in the child goes there.
    s.writeIni({"[KorvaneBatch]", "Location=" + batch});
    constexpr size_t kPage = 4096;   // the unit the disk hands out
    struct Case {
        size_t room;       // bytes the file's last page has left
        bool lineEnd;      // the file's last line has its line end
    } cases[] = {
        {0, true}, {1, true}, {44, true}, {line.size() / 2, true}, {line.size() - 1, true},
        {1, false}, {line.size(), false},   // the line end put first takes two of the bytes
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("room " + std::to_string(c.room) + (c.lineEnd ? "" : ", no line end"));
        // The file ends exactly room bytes short of two pages: 8192 - room - 2 bytes of x and then
        // CR LF, so room 0 gives 8192 bytes, two full pages, and room 44 gives 8148.
        std::string old = std::string(2 * kPage - c.room - 2, 'x') + "\r\n";
        // The comma operator drops the CR LF and pads with two more x, keeping the size at 8192 -
        // room while leaving the last line open; the append must then write CR LF first, so room 1
        // cannot even hold that and room line.size() falls two bytes short.
        if (!c.lineEnd) old.resize(old.size() - 2, 'x'), old += "xx";
        // Expected bytes after the retry: the old content, CR LF only if it was missing, then the
        // whole line.
        const std::string after = old + (c.lineEnd ? "" : "\r\n") + line;
        // The checks run in a child on a 16-page disk; the lambda returns 0 when all pass, or 1
        // with the reason set in why.
        korvane::test::ChildOutcome out = korvane::test::runOnFullDisk(disk, 16 * kPage, [&](std::string& why) {
            std::ofstream(batch, std::ios::binary) << old;
            korvane::test::fillDisk(disk);
            // Clearing the record means a listed path can only come from this append.
            h::clearFailedWrites();
            // Count reports first, so exactly one new report can be required.
            const size_t reports = s.driver().errorReports.size();
            s.act({"click cmdBatch"});
            std::string raw;
            kvtest::readLines(batch, &raw);
            // The failed append must leave the file byte for byte as it was, with no partial line.
            if (raw != old) return why = "the full disk left " + std::to_string(raw.size()) + " bytes, not " +
                                         std::to_string(old.size()), 1;
            auto failed = h::failedWrites();
            if (std::find(failed.begin(), failed.end(), std::filesystem::path(batch)) == failed.end())
                return why = "the failed append was not recorded", 1;
            if (s.driver().errorReports.size() != reports + 1) return why = "no report of the failure", 1;
            // The report must carry the system's reason, not just say that the write failed.
            if (s.driver().errorReports.back().find("No space left on device") == std::string::npos)
                return why = "the report gives no reason: " + s.driver().errorReports.back(), 1;
            // Removing the filler file frees space for the retry.
            std::filesystem::remove(disk + "/filler");
            s.act({"click cmdBatch"});
            kvtest::readLines(batch, &raw);
            if (raw != after) return why = "the next append left " + std::to_string(raw.size()) + " bytes, not " +
                                           std::to_string(after.size()), 1;
            // The lock file beside the batch file must be gone after a successful append.
            if (std::filesystem::exists(batch + ".kvtmp-lock")) return why = "the lock file stayed", 1;
            return 0;
        });
        // The child reports skipped when the full-disk mount cannot be set up, which skips the
        // test instead of failing it.
        if (out.skipped) GTEST_SKIP() << out.message;
        EXPECT_TRUE(out.exited && out.code == 0) << korvane::test::describe(out);
    }
    EXPECT_FALSE(std::filesystem::exists(batch));   // the disk was the child's
}

TEST(SpatialStatsBatch, LocationComesFromTheLineAfterTheLastSectionLine) {
    DialogSession s;
    forestRequest(s);
    const std::string d = s.folder();
    const std::string invalid = " is an invalid file location.  Please set it to a valid one.\r\n"
                                "The file location can be set from Korvane - Set and Run Batch Processes";
    // The cases show the rules: comments are ignored, and blanks around the value and "=" are
    // trimmed; a bare path with no key is accepted; the line after the last exact "[KorvaneBatch]"
    // wins whatever its key; the section name is case-sensitive and must not carry a trailing
    // blank; no section, or a section as the last line, gives no location; a missing folder is
    // refused by name.
    struct Case {
        std::vector<std::string> ini;
        std::string writtenTo;   // empty: the invalid-location message for `location`
        std::string location;
    } cases[] = {
        {{"; settings", "[KorvaneBatch]", "Location = " + d + "/a.kv  "}, d + "/a.kv", ""},
        {{"[KorvaneBatch]", "  " + d + "/b.kv"}, d + "/b.kv", ""},
        {{"[KorvaneBatch]", "Location=" + d + "/first.kv", "[Other]", "Location=" + d + "/other.kv",
          "[KorvaneBatch]", "Path=" + d + "/second.kv"},
         d + "/second.kv", ""},
        {{"[korvanebatch]", "Location=" + d + "/lower.kv"}, "", ""},
        {{"[KorvaneBatch] ", "Location=" + d + "/blank.kv"}, "", ""},
        {{"Location=" + d + "/nosection.kv"}, "", ""},
        {{"Location=" + d + "/last.kv", "[KorvaneBatch]"}, "", ""},
        {{"[KorvaneBatch]", "Location=" + d + "/missing/folder.kv"}, "", d + "/missing/folder.kv"},
    };
    // The request is set up once, and each case only rewrites the ini before clicking Batch.
    s.open();
    s.act({"choose lstLayers Forest", "click txtOutputTableName", "file " + quoted(s.file("t.dbf"))});
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        s.writeIni(c.ini);
        size_t before = s.driver().messages.size();
        s.act({"click cmdBatch"});
        // When a file is expected there is no message, and the file holds exactly one line.
        if (!c.writtenTo.empty()) {
            EXPECT_EQ(s.driver().messages.size(), before) << i;
            EXPECT_EQ(kvtest::readLines(c.writtenTo).size(), 1u) << i;
        } else {
            ASSERT_EQ(s.driver().messages.size(), before + 1) << i;
            const auto& m = s.driver().messages.back();
            // Cases with no usable location have an empty location, so the text starts with " is
            // an invalid".
            EXPECT_EQ(m.text, c.location + invalid) << i;
            EXPECT_EQ(m.title, "Invalid file location") << i;
            EXPECT_EQ(m.icon(), h::mb::Exclamation) << i;
        }
    }
    // None of the decoy paths from the wrong sections or keys was written.
    for (const char* never : {"first.kv", "other.kv", "lower.kv", "blank.kv", "nosection.kv", "last.kv"})
        EXPECT_FALSE(std::filesystem::exists(s.file(never))) << never;
    EXPECT_TRUE(s.driver().errorReports.empty()) << s.transcript();
}

TEST(SpatialStatsBatch, MissingKorvaneIniBlocksRunAndBatchAndIsNotCreated) {
    // The session starts without Korvane.ini.
    DialogSession s(/*withIni=*/false);
    forestRequest(s);
    const std::string table = s.file("stats.dbf");
    s.open();
    // Both OK and Batch are tried, and each should give the same refusal.
    s.act({"choose lstLayers Forest", "click txtOutputTableName", "file " + quoted(table), "click cmdOK",
           "click cmdBatch"});
    const std::string text = "'" + s.folder() + "/Korvane.ini' could not be found.  Cannot continue.";
    // One message per click, OK and Batch.
    ASSERT_EQ(s.driver().messages.size(), 2u) << s.transcript();
    for (const auto& m : s.driver().messages) {
        EXPECT_EQ(m.text, text);
        EXPECT_EQ(m.title, "Missing system file");
        EXPECT_EQ(m.style, h::mb::OKOnly);
    }
    // Refusing does not create the ini, the batch file or the table.
    EXPECT_FALSE(std::filesystem::exists(s.iniFile()));
    EXPECT_FALSE(std::filesystem::exists(s.batchFile()));
    EXPECT_FALSE(std::filesystem::exists(table));
    EXPECT_TRUE(s.driver().errorReports.empty()) << s.transcript();
}

// A value with "," "[" "]" (or a line break, or blanks at its ends) would be
// read back as other arguments: the request is refused, nothing is written.
TEST(SpatialStatsBatch, RefusesValuesThatALineCannotHold) {
    DialogSession s;
    // The layer gets a name holding a comma, which would split into two arguments on the line.
    auto layer = s.fixtureLayer("plain", {{"COVER", h::FieldString, 10}});
    layer->setName("Forest, old");
    s.addLayer(layer);
    // A second layer with a usable name, which later cases switch to.
    s.addLayer(s.fixtureLayer("Forest", {{"COVER", h::FieldString, 10}}));
    // Each case adds one bad value: a layer name with a comma, a typed class with brackets, a
    // table path with a comma and a path ending in a blank.
    struct Case {
        std::vector<std::string> actions;
        std::string named;   // what the message names
    } cases[] = {
        {{"choose lstLayers " + quoted("Forest, old"), "click txtOutputTableName", "file " + quoted(s.file("t.dbf"))},
         "The layer name 'Forest, old'"},
        {{"choose lstLayers Forest", "set cboClass " + quoted("CO[VER]")}, "The class field name 'CO[VER]'"},
        {{"choose cboClass COVER", "click txtOutputTableName", "file " + quoted(s.file("a,b.dbf"))},
         "The output table path '" + s.file("a,b.dbf") + "'"},
        {{"click txtOutputTableName", "file " + quoted(s.file("t.dbf "))},
         "The output table path '" + s.file("t.dbf ") + "'"},
    };
    // The cases share one dialog, so each keeps the choices before it; the third case keeps layer
    // Forest from the second and replaces the bracketed class with COVER.
    s.open();
    for (const Case& c : cases) {
        auto actions = c.actions;
        actions.push_back("click cmdBatch");
        size_t before = s.driver().messages.size();
        s.act(actions);
        // One message per refusal; the transcript helps when the count is off.
        ASSERT_EQ(s.driver().messages.size(), before + 1) << c.named << "\n" << s.transcript();
        const auto& m = s.driver().messages.back();
        // The message starts with the kind of value and the value itself in quotes.
        EXPECT_EQ(m.text.rfind(c.named, 0), 0u) << m.text;
        EXPECT_EQ(m.title, "Cannot Continue");
        EXPECT_EQ(m.icon(), h::mb::Exclamation);
    }
    // No refused request wrote anything to the batch file.
    EXPECT_FALSE(std::filesystem::exists(s.batchFile()));

    // The same request without the offending value is stored.
    s.act({"click txtOutputTableName", "file " + quoted(s.file("t.dbf")), "click cmdBatch"});
    EXPECT_EQ(kvtest::readLines(s.batchFile()).size(), 1u);
    EXPECT_TRUE(s.driver().errorReports.empty()) << s.transcript();
}

namespace {
// Rows of an output table and its largest run number.
struct TableState {
    int64_t rows = 0;
    int32_t lastRun = 0;
};
TableState tableState(const std::string& path) {
    TableState st;
    auto t = h::Table::open(path);
    h::Cursor c = t->search(nullptr, false);
    // The loop ends when next yields a null row.
    while (h::RowPtr r = c.next()) {
        ++st.rows;
        st.lastRun = std::max(st.lastRun, static_cast<int32_t>(h::toDouble(r->value("Run"))));
    }
    return st;
}
}  // namespace

// Run leaves the dialog open for the next run; an Overwrite confirmed for
// one run does not carry over to the next one.
TEST(SpatialStatsRun, RunKeepsTheDialogOpenAndSpendsAConfirmedOverwrite) {
    DialogSession s;
    s.addLayer(s.sampleLayer("landscape"));
    s.map()->setMapUnits(h::UnitMeters);
    const std::string table = s.file("stats.dbf");
    h::Form& f = s.open();
    // A single metric keeps the row counts small and the same on each run.
    s.act({"choose lstLayers landscape", "choose cboClass FORTYPE", "click cmdSelectNone", "click chkClassArea",
           "click txtOutputTableName", "file " + quoted(table), "click cmdOK"});
    ASSERT_TRUE(std::filesystem::exists(table)) << s.transcript();
    EXPECT_EQ(tableState(table).rows, 6);
    EXPECT_TRUE(f.visible());
    // After a successful run the Cancel button reads Done.
    EXPECT_EQ(f.get<h::CommandButton>("cmdCancel").caption(), "Done");
    EXPECT_TRUE(option(f, "optAppend").enabled());
    // The table now exists, so both Append and Overwrite are offered.
    EXPECT_TRUE(option(f, "optOverwrite").enabled());

    // Each run adds 6 rows: appending gives 12 rows with run 2, Overwrite replaces the table back
    // to 6 rows with run 1, and the next plain run appends again to 12 and run 2.
    struct Step {
        std::vector<std::string> actions;
        int64_t rows;
        int32_t lastRun;
    } steps[] = {
        {{"click cmdOK"}, 12, 2},                                           // appended
        {{"click optOverwrite", "answer Yes", "click cmdOK"}, 6, 1},        // replaced
        {{"click cmdOK"}, 12, 2},                                           // appended again
    };
    for (size_t i = 0; i < std::size(steps); ++i) {
        s.act(steps[i].actions);
        TableState st = tableState(table);
        EXPECT_EQ(st.rows, steps[i].rows) << i;
        EXPECT_EQ(st.lastRun, steps[i].lastRun) << i;
        // After every run the option is back on Append, so a confirmed Overwrite is used once.
        EXPECT_TRUE(option(f, "optAppend").value()) << i;
    }

    // A failure inside the run is reported by the run request; the dialog's
    // options and Cancel caption stay as they were.
    f.get<h::CommandButton>("cmdCancel").setCaption("Cancel");
    // The folder does not exist, so the run fails inside.
    s.act({"click txtOutputTableName", "file " + quoted(s.file("no/such/folder/stats.dbf")), "click cmdOK"});
    ASSERT_EQ(s.driver().errorReports.size(), 1u) << s.transcript();
    // The report names ExecuteStatistics in frmSpatialStat1 with a line marker.
    EXPECT_NE(s.driver().errorReports[0].find("\tExecuteStatistics Forms/frmSpatialStat1 Line : "),
              std::string::npos)
        << s.driver().errorReports[0];
    EXPECT_EQ(f.get<h::CommandButton>("cmdCancel").caption(), "Cancel");
    // Append is disabled because the box now names a file that does not exist.
    EXPECT_FALSE(option(f, "optAppend").enabled());
}

// A layer in degrees: Run asks first (default No).
TEST(SpatialStatsRun, AGeographicLayerRunsOnlyAfterYes) {
    DialogSession s;
    // Only the .shp, .shx and .dbf of the sample are copied, so the .prj written next decides the
    // coordinate system.
    for (const std::string& file : s.sampleLayer("landscape")->featureClass()->files()) {
        std::string ext = std::filesystem::path(file).extension().string();
        if (ext == ".shp" || ext == ".shx" || ext == ".dbf")
            std::filesystem::copy_file(file, s.file("geo" + ext));
    }
    {
        std::ofstream prj(s.file("geo.prj"));
        // A geographic coordinate system in degrees.
        prj << "GEOGCS[\"GCS_WGS_1984\",DATUM[\"D_WGS_1984\",SPHEROID[\"WGS_1984\",6378137.0,298.257223563]],"
               "PRIMEM[\"Greenwich\",0.0],UNIT[\"Degree\",0.0174532925199433]]";
    }
    s.addLayer(h::openFeatureLayer(s.file("geo.shp")));
    // The map is in metres, so the degree question must come from the layer, not from the map
    // units.
    s.map()->setMapUnits(h::UnitMeters);
    const std::string table = s.file("stats.dbf");
    s.open();
    s.act({"choose lstLayers geo", "choose cboClass FORTYPE", "click cmdSelectNone", "click chkClassArea",
           "click txtOutputTableName", "file " + quoted(table), "click cmdOK"});
    ASSERT_FALSE(s.driver().messages.empty()) << s.transcript();
    const auto& q = s.driver().messages.back();
    EXPECT_EQ(q.title, "Geographic Coordinates");
    EXPECT_EQ(q.buttons(), h::mb::YesNo);
    EXPECT_EQ(q.defaultAnswer(), h::mb::No);
    EXPECT_NE(q.text.find("square degrees and degrees, which distort with latitude"), std::string::npos) << q.text;
    EXPECT_NE(q.text.find("Projecting the layer gives meaningful values"), std::string::npos) << q.text;
    // Until the question is answered Yes, no table is created.
    EXPECT_FALSE(std::filesystem::exists(table));
    // OK again, answered Yes this time, runs and creates the table.
    s.act({"click cmdOK", "answer Yes"});
    EXPECT_TRUE(std::filesystem::exists(table)) << s.transcript();
    EXPECT_TRUE(s.driver().errorReports.empty()) << s.transcript();
}
