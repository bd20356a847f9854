// korvane's command lines run in this process through runKorvane, one after
// another: the exit code each outcome gives (as the README lists them), the
// line that tells the user why, and what the run leaves on the disk. Each
// case runs in a folder of its own, where the map document and library
// folder its command line names are made first (the documents by korvane).
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "FaultInjection.h"
#include "host/FileReplace.h"
#include "host/OutputLock.h"
#include "host/table/Workspace.h"
#include "KorvaneRun.h"

namespace {

using namespace kvtest;
using kvtest::korvane;   // found before the namespace korvane

// The map documents the cases start from, made by korvane itself.
void makeDocument(const std::string& doc) {
    auto add = [&](const std::string& path) { must({"--doc", doc, "add", path}); };
    if (doc == "empty.json") {
        must({"--doc", doc, "new"});
    } else if (doc == "land.json") {
        add(kSample + "/landscape.shp");
    } else if (doc == "nounits.json") {
        add(kTestData + "/lsm-landscape/landscape_polygons.shp");
    } else if (doc == "table.json") {
        // With a statistics table that may not be replaced.
        add(kSample + "/landscape.shp");
        must({"--doc", doc, "run", "Spatial Statistics", "--script", kScripts + "/spatial-stats.kvs"});
        fs::permissions("output/landscape-stats.dbf",
                        fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                        fs::perm_options::remove);
    } else if (doc == "grid.json") {
        add(kSample + "/landscape.tif");
        add(kSample + "/regions.shp");
    } else if (doc == "rolayer.json") {
        // A layer whose attribute file is read-only.
        copyLandscape("ro", "landscape");
        fs::permissions("ro/landscape.dbf", fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                        fs::perm_options::remove);
        add("ro/landscape.shp");
    } else if (doc == "andfield.json") {
        // A class field no where clause can name: AND.
        copyLandscape("and", "landscape");
        {
            auto fc = korvane::host::FeatureClass::open("and/landscape.shp");
            fc->addField({"AND", korvane::host::FieldSmallInteger, 0, 4, 0});
            auto rows = fc->update(nullptr, false);
            while (auto r = rows.next()) {
                r->setValue("AND", static_cast<int32_t>(r->oid() % 2));
                rows.updateRow(*r);
            }
            fc->flush();
        }
        add("and/landscape.shp");
    } else if (doc == "hex.json") {
        copyLandscape("hex", "landscape");
        add("hex/landscape.shp");
        must({"--doc", doc, "toc", "landscape"});
    }
}

// What a case's command line names, made in its folder before the run: its
// map document and its library folder (the batchlibs' Korvane.ini points at
// a batch file that is not there).
void prepare(const std::vector<std::string>& args) {
    fs::create_directories("output");
    for (size_t i = 0; i + 1 < args.size(); ++i) {
        if (args[i] == "--doc") makeDocument(args[i + 1]);
        if (args[i] == "--libs")
            libraryFolder(args[i + 1], args[i + 1] == "batchlibs" ? fs::absolute("no-such-batch.kv").string() : "");
    }
}

struct File {
    std::string name, text;
};

// A write that fails during the run: the step of the first file whose name
// ends so, with that errno (host/FileReplace.h's testing hook).
struct Fault {
    korvane::host::testing::Step step;
    int error;
    std::string ending;
};

// The write and lock failures set for a run, cleared however it ends.
class Faults {
public:
    Faults(const std::optional<Fault>& fault, int lockError) {
        if (fault) korvane::host::testing::failAt(fault->step, fault->error, fault->ending);
        korvane::host::testing::failLocksWith(lockError);
    }
    ~Faults() {
        korvane::host::testing::clearFaults();
        korvane::host::testing::failLocksWith(0);
    }
    Faults(const Faults&) = delete;
    Faults& operator=(const Faults&) = delete;
};

struct Case {
    std::string name;
    std::vector<std::string> args;          // after "korvane"
    int code = -1;                          // the exit code
    std::vector<std::string> lines = {};    // each matches a line of stdout or stderr (extended regex)
    std::vector<std::string> absent = {};   // no line of stdout or stderr matches
    std::string err = "-";                  // the whole of stderr, unless "-"
    std::vector<File> files = {};           // written to the case's folder first, left byte for byte
    std::string landscapeAs = {};           // a copy of the sample landscape under this name
    std::string input = {};                 // standard input
    std::vector<std::string> made = {};     // files there after the run
    std::string noFile = {};                // no file of the case's folder (its path) matches
    std::optional<Fault> fault = {};        // a write that fails
    int lockError = 0;                      // every lock fails with this errno
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

std::string lines(std::vector<std::string> first, const std::vector<std::string>& more = {}) {
    first.insert(first.end(), more.begin(), more.end());
    std::string text;
    for (auto& l : first) text += l + "\n";
    return text;
}

const std::vector<std::string> kLayer = {"choose lstLayers landscape", "choose cboClass FORTYPE"};
const File kNoTable{"notable.kvs", lines(kLayer, {"click cmdOK"})};
const File kRun{"run.kvs", lines(kLayer, {"click txtOutputTableName", "file output/x.dbf", "click cmdOK"})};
const std::string kNoHexagons = "^hex/(hex|error\\.log)";

// The README's exit codes, each by the outcomes that give it. The stop
// messages of the dialogs exit 5; questions, information and a verbose run's
// progress boxes do not.
const std::vector<Case> kExitCodes = {
    {.name = "version", .args = {"--version"}, .code = 0, .lines = {"^korvane [0-9]+\\.[0-9]+\\.[0-9]+$"}},
    {.name = "help", .args = {"--help"}, .code = 0, .lines = {"Exit codes:"}},
    {.name = "unknown option", .args = {"--bogus", "menu"}, .code = 1, .lines = {"--bogus"}},
    {.name = "missing argument", .args = {"run"}, .code = 1, .lines = {"command is required"}},
    {.name = "extra argument", .args = {"--doc", "land.json", "status", "extra"}, .code = 1, .lines = {"not expected"}},
    {.name = "unknown command", .args = {"--doc", "land.json", "run", "No Such Thing"}, .code = 2,
     .lines = {"no command \"No Such Thing\""}},
    {.name = "missing script", .args = {"--doc", "land.json", "run", "About Korvane", "--script", "none.kvs"},
     .code = 2, .lines = {"cannot read the script"}},
    {.name = "missing file", .args = {"--doc", "land.json", "add", "none.shp"}, .code = 2, .lines = {"cannot read"}},
    {.name = "missing file named", .args = {"--doc", "land.json", "add", "none.tif"}, .code = 2,
     .lines = {"cannot read none.tif: there is no such file"}},
    {.name = "unknown layer", .args = {"--doc", "land.json", "toc", "forest"}, .code = 2,
     .lines = {"no layer \"forest\""}},
    {.name = "missing table file", .args = {"--doc", "land.json", "show-table", "none.dbf"}, .code = 2,
     .lines = {"cannot read none.dbf: there is no such file, and no layer or table"}},
    {.name = "empty map", .args = {"--doc", "empty.json", "run", "Spatial Statistics"}, .code = 3,
     .lines = {"needs a layer on the map.*"}},
    {.name = "no selected layer", .args = {"--doc", "land.json", "run", "Make Hexagon Regions"}, .code = 3,
     .lines = {"korvane toc LAYER"}},
    {.name = "no second grid", .args = {"--doc", "land.json", "run", "Intersect (Combine) Grids"}, .code = 3,
     .lines = {"it needs two grid layers on the map"}},
    {.name = "no layer chosen", .args = {"--doc", "land.json", "run", "Spatial Statistics", "--script", "nolayer.kvs"},
     .code = 5, .lines = {"A layer must first be chosen"}, .files = {{"nolayer.kvs", lines({"click cmdOK"})}}},
    {.name = "no output table", .args = {"--doc", "land.json", "run", "Spatial Statistics", "--script", "notable.kvs"},
     .code = 5, .lines = {"No filename provided for output table"}, .files = {kNoTable}},
    {.name = "no Korvane.ini",
     .args = {"--libs", "nolibini", "--doc", "land.json", "run", "Spatial Statistics", "--script", "notable.kvs"},
     .code = 5, .lines = {"Korvane.ini' could not be found"}, .files = {kNoTable}},
    {.name = "missing batch file",
     .args = {"--libs", "batchlibs", "--doc", "land.json", "run", "Set and Run Batch Processes", "--script",
              "batchrun.kvs"},
     .code = 5, .lines = {"no-such-batch.kv' could not be found.  Aborting."},
     .files = {{"batchrun.kvs", lines({"click cmdRun"})}}},
    {.name = "table cannot be replaced",
     .args = {"--doc", "table.json", "run", "Spatial Statistics", "--script", "overwrite.kvs"}, .code = 5,
     .lines = {"Cannot delete .*landscape-stats.dbf"},
     .files = {{"overwrite.kvs", lines(kLayer, {"click txtOutputTableName", "file output/landscape-stats.dbf",
                                               "click optOverwrite", "answer Yes", "click cmdOK"})}}},
    {.name = "document not saved", .args = {"--doc", "nofolder/doc.json", "add", kSample + "/landscape.shp"},
     .code = 6, .lines = {"could not be saved .*the stored one is kept"}},
    {.name = "a run", .args = {"--doc", "land.json", "run", "Spatial Statistics", "--script", "run.kvs"}, .code = 0,
     .lines = {"100 - done\\.$"}, .files = {kRun}, .made = {"output/x.dbf"}},
    // -q draws no progress; the run still succeeds.
    {.name = "a quiet run", .args = {"-q", "--doc", "land.json", "run", "Spatial Statistics", "--script", "run.kvs"},
     .code = 0, .absent = {"- done\\."}, .files = {kRun}, .made = {"output/x.dbf"}},
    // Verbose runs: every metric (Select All checks "Verbose error tracking"
    // too), and the regions with the box checked.
    {.name = "verbose grid statistics",
     .args = {"--doc", "grid.json", "run", "Spatial Statistics (FragStats Interface)", "--script", "verbosegrid.kvs"},
     .code = 0, .lines = {"Raster successfully exported to .*frag_av\\.flt"},
     .files = {{"verbosegrid.kvs",
                lines({"choose lstLayers landscape.tif", "choose cboClass Value", "click chkLandscape",
                       "click cmdSelectAll", "click txtOutputTableName", "file output/verbose-grid.dbf", "click cmdOK",
                       "click cmdCancel"})}},
     .made = {"output/verbose-grid.dbf"}},
    {.name = "verbose region statistics",
     .args = {"--doc", "grid.json", "run", "Spatial Statistics (by Regions)", "--script", "verboseregions.kvs"},
     .code = 0, .lines = {"Statistics table successfully created"},
     .files = {{"verboseregions.kvs",
                lines({"choose cboClassLayer landscape.tif", "choose cboClass Value", "choose cboRegionLayer regions",
                       "choose cboRegion REGION", "click chkLandscape", "click chkVerbose", "click txtTableName",
                       "file output/verbose-regions.dbf", "click cmdOk", "click cmdCancel"})}},
     .made = {"output/verbose-regions.dbf"}},
    // Runs that go on after a box, and do their work.
    {.name = "a read-only layer in Analysis by Regions",
     .args = {"--doc", "rolayer.json", "run", "Analysis by Regions", "--script", "roregions.kvs"}, .code = 0,
     .lines = {"Cannot add area and perimeter to landscape\\."},
     .files = {{"roregions.kvs",
                lines({"choose lstLayers landscape", "choose cboClass FORTYPE", "choose cboRegion TYPECODE",
                       "click txtTableName", "file output/r.dbf", "click cmdOK", "click cmdCancel"})}},
     .made = {"output/r.dbf"}},
    {.name = "a class field no search can name",
     .args = {"--doc", "andfield.json", "run", "Spatial Statistics", "--script", "and.kvs"}, .code = 0,
     .lines = {"Unable to search the layer\\."},
     .files = {{"and.kvs", lines({"choose lstLayers landscape", "choose cboClass AND", "click txtOutputTableName",
                                  "file output/and.dbf", "click cmdOK"})}},
     .made = {"output/and.dbf"}},
    {.name = "an information box",
     .args = {"--doc", "nounits.json", "run", "Spatial Statistics", "--script", "cancel.kvs"}, .code = 0,
     .lines = {"Map Units are unknown"}, .files = {{"cancel.kvs", lines({"click cmdCancel"})}}},
    {.name = "bad check box value",
     .args = {"--doc", "land.json", "run", "Spatial Statistics", "--script", "banana.kvs"}, .code = 2,
     .lines = {"banana.kvs line 3 \\(\"set chkHectares banana\"\\): chkHectares takes 1 or 0"},
     .files = {{"banana.kvs",
                lines({"choose lstLayers landscape", "# a comment", "set chkHectares banana", "click cmdOK"})}}},
    {.name = "unknown control",
     .args = {"--doc", "land.json", "run", "Spatial Statistics", "--script", "nocontrol.kvs"}, .code = 2,
     .lines = {"nocontrol.kvs line 1 .*has no control \"cmdNoSuch\""},
     .files = {{"nocontrol.kvs", lines({"click cmdNoSuch"})}}},
    {.name = "unknown action",
     .args = {"--doc", "land.json", "run", "Spatial Statistics", "--script", "noaction.kvs"}, .code = 2,
     .lines = {"noaction.kvs line 1 .*unknown action \"frobnicate\""},
     .files = {{"noaction.kvs", lines({"frobnicate"})}}},
    {.name = "unknown entry", .args = {"--doc", "land.json", "run", "Spatial Statistics", "--script", "noentry.kvs"},
     .code = 2, .lines = {"noentry.kvs line 1 .*lstLayers has no entry \"forest\""},
     .files = {{"noentry.kvs", lines({"choose lstLayers forest"})}}},
    {.name = "unknown button",
     .args = {"--doc", "table.json", "run", "Spatial Statistics", "--script", "nobutton.kvs"}, .code = 2,
     .lines = {"nobutton.kvs line 6 .*no button \"Maybe\""},
     .files = {{"nobutton.kvs", lines(kLayer, {"click txtOutputTableName", "file output/landscape-stats.dbf",
                                              "click optOverwrite", "answer Maybe"})}}},
    // A failed write gives 7 whatever else the run showed: what was asked
    // for is not on the disk. The document is saved or not on its own.
    {.name = "a table that cannot be written",
     .args = {"--doc", "land.json", "run", "Spatial Statistics", "--script", "run.kvs"}, .code = 7,
     .lines = {"No space left on device"}, .files = {kRun}, .noFile = "^output/x\\.",
     .fault = Fault{korvane::host::testing::Step::Write, ENOSPC, "x.dbf"}},
    {.name = "a failed write and a script error",
     .args = {"--doc", "land.json", "run", "Spatial Statistics", "--script", "run.kvs"}, .code = 7,
     .lines = {"No space left on device", "run.kvs line 7 \\(\"click cmdNoSuch\"\\): the command has ended"},
     .files = {{"run.kvs", lines(kLayer, {"click txtOutputTableName", "file output/x.dbf", "click cmdOK",
                                          "click cmdCancel", "click cmdNoSuch"})}},
     .noFile = "^output/x\\.", .fault = Fault{korvane::host::testing::Step::Write, ENOSPC, "x.dbf"}},
    {.name = "a failed write and the document not saved",
     .args = {"--doc", "land.json", "run", "Spatial Statistics", "--script", "run.kvs"}, .code = 7,
     .lines = {"Input/output error", "land.json could not be saved"}, .files = {kRun},
     .noFile = "^output/x\\.", .fault = Fault{korvane::host::testing::Step::Rename, EIO, ""}},
    {.name = "a lock refused", .args = {"--doc", "land.json", "add", kSample + "/regions.shp"}, .code = 7,
     .lines = {"^korvane: /.*/land.json is not written: it cannot be locked against other runs at the same time \\(No "
               "locks available\\)\\.$"},
     .absent = {"^\\+ layer"}, .lockError = ENOLCK},
    // A script that ends while an input box is open: the box is cancelled,
    // so Make Hexagon Regions takes its own way out and makes nothing; the
    // script stops naming its last line. `show` prints the open box again.
    {.name = "script ending at an input box",
     .args = {"-q", "--doc", "hex.json", "run", "Make Hexagon Regions", "--script", "show.kvs"}, .code = 2,
     .lines = {"^Input box \"Making Hexagons...\"", "Numbers are the only valid input",
               "^korvane: show.kvs line 1 \\(\"show\"\\): the script ends while the input box \"Making "
               "Hexagons...\" is open"},
     .files = {{"show.kvs", lines({"show"})}}, .noFile = kNoHexagons},
    // Without a script or a terminal the box is cancelled too, and no script stopped.
    {.name = "input box without a script", .args = {"-q", "--doc", "hex.json", "run", "Make Hexagon Regions"},
     .code = 5, .lines = {"input boxes are cancelled", "Numbers are the only valid input"}, .noFile = kNoHexagons},
};

// korvane's own behaviour at its command line: scripts from standard input,
// documents of another version (refused and left as they are), a library
// that cannot be loaded, names that start with "-", the pictures draw
// refuses before it writes anything.
const File kVersion2{"v2.json", "{\"korvaneDocument\": 2, \"maps\": [], \"future\": \"kept\"}\n"};
const std::string kVersion2Refused =
    "v2.json is a Korvane map document of version 2, which this korvane \\(version 1\\) does not read";
const std::string kSizeAdvice =
    ": give the picture's width and height in pixels as WxH, such as 1600x1200 (1 to 20000 a side, at most "
    "50000000 pixels in all)\n";
const std::vector<std::string> kDraw = {"-q", "--doc", "grid.json", "draw", "refused.png"};
const std::string kNoPicture = "^refused\\.";

// Map documents that korvane refuses to read, each left byte for byte.
File documentOf(const std::string& name, const std::string& map, const std::string& more = "") {
    return {name, "{\"korvaneDocument\": 1, \"maps\": [" + map + "]" + more + "}\n"};
}
const std::string kLandscapeLayer = "{\"name\": \"landscape\", \"kind\": \"feature\", \"path\": \"" + kSample +
                                    "/landscape.shp\", \"visible\": true}";
const File kKept = documentOf("kept.json", "{\"name\": \"Layers\", \"mapUnits\": 9, \"layers\": [" + kLandscapeLayer + "]}",
                              ", \"future\": \"kept\"");
// Group layers nested `depth` deep around one feature layer.
File nestedGroups(const std::string& name, int depth) {
    std::string layer = "{\"name\": \"inner\", \"kind\": \"feature\", \"path\": \"\"}";
    for (int i = 0; i < depth; ++i)
        layer = "{\"name\": \"g" + std::to_string(i) + "\", \"kind\": \"group\", \"layers\": [" + layer + "]}";
    return documentOf(name, "{\"name\": \"Layers\", \"layers\": [" + layer + "]}");
}
// Lists nested `depth` deep where the document keeps a library's lines.
File nestedLists(const std::string& name, int depth) {
    return documentOf(name, "", ", \"kept\": {\"x\": " + std::string(depth, '[') + std::string(depth, ']') + "}");
}
const std::string kNotADocument = "^korvane: [a-z]+\\.json is not a Korvane map document: ";

std::vector<std::string> draw(const std::vector<std::string>& more) {
    std::vector<std::string> args = kDraw;
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

const std::vector<Case> kBehaviour = {
    {.name = "script from standard input",
     .args = {"--doc", "about.json", "run", "About Korvane", "--script", "-"}, .code = 0,
     .lines = {"^> click cmdOK$"}, .absent = {"no actions are read"}, .input = "show\nclick cmdOK\n"},
    {.name = "script error on standard input",
     .args = {"--doc", "about.json", "run", "About Korvane", "--script", "-"}, .code = 2,
     .lines = {"standard input line 1 \\(\"click cmdNoSuch\"\\)"}, .input = "click cmdNoSuch\n"},
    {.name = "no script and no terminal", .args = {"--doc", "about.json", "run", "About Korvane"}, .code = 0,
     .lines = {"^korvane: standard input is not a terminal and no --script was given: no actions are read"}},
    {.name = "version 2 document status", .args = {"--doc", "v2.json", "status"}, .code = 2,
     .lines = {kVersion2Refused}, .files = {kVersion2}},
    {.name = "version 2 document add", .args = {"--doc", "v2.json", "add", kSample + "/landscape.shp"}, .code = 2,
     .lines = {kVersion2Refused}, .files = {kVersion2}},
    {.name = "version 2 document toc", .args = {"--doc", "v2.json", "toc", "landscape"}, .code = 2,
     .lines = {kVersion2Refused}, .files = {kVersion2}},
    {.name = "a library that cannot be loaded", .args = {"--libs", "broken", "--doc", "about.json", "menu"},
     .code = 0,
     .lines = {"^korvane: a library could not be loaded: libBroken.so: .*(invalid ELF header|file too short)",
               "About Korvane"},
     .files = {{"broken/libBroken.so", "not a library"}}},
    // Read as an option, a file name that starts with "-" is refused with
    // the line to write instead; after "--" it is a name like any other.
    {.name = "a name read as an option", .args = {"--doc", "dash.json", "add", "-dash.shp"}, .code = 1,
     .lines = {"^korvane: \"-dash.shp\" is read as an option: put \"--\" before a name that starts with \"-\":$",
               "^  korvane --doc dash.json add -- -dash.shp$"},
     .landscapeAs = "-dash", .noFile = "^dash\\.json"},
    {.name = "a name after --", .args = {"--doc", "dash.json", "add", "--", "-dash.shp"}, .code = 0,
     .lines = {"^\\+ layer -dash \\(feature, .*/-dash.shp\\)$"}, .landscapeAs = "-dash", .made = {"dash.json"}},
    {.name = "a mistyped option", .args = {"--doc", "dash.json", "run", "--scrip", "x.kvs", "About Korvane"},
     .code = 1, .absent = {"is read as an option"}},
    // korvane's own options stand before or after the command.
    {.name = "options after the command",
     .args = {"run", "About Korvane", "--script", "-", "--doc", "about.json", "-q"}, .code = 0,
     .lines = {"^> click cmdOK$"}, .input = "click cmdOK\n", .made = {"about.json"}},
    {.name = "options among the command's words", .args = {"status", "-q", "--doc", "land.json"}, .code = 0,
     .lines = {"^#1 layer landscape \\(feature, "}},
    // A command refused before it does anything leaves the document byte for
    // byte, keys this korvane does not know included.
    {.name = "a refused toc", .args = {"--doc", "kept.json", "toc", "nosuch"}, .code = 2,
     .lines = {"no layer \"nosuch\""}, .files = {kKept}},
    {.name = "a refused command", .args = {"--doc", "kept.json", "run", "No Such Thing"}, .code = 2,
     .lines = {"no command \"No Such Thing\""}, .files = {kKept}},
    {.name = "a disabled command", .args = {"--doc", "kept.json", "run", "Make Hexagon Regions"}, .code = 3,
     .lines = {"korvane toc LAYER"}, .files = {kKept}},
    // A document holding what no document holds is refused, naming it and
    // the item, and left as it is.
    {.name = "a name that is a number", .args = {"--doc", "types.json", "add", kSample + "/regions.shp"}, .code = 2,
     .lines = {kNotADocument + "maps[[]0[]]\\.layers[[]0[]]\\.name is the number 5, not a text\\.$"},
     .files = {documentOf("types.json", "{\"layers\": [{\"name\": 5, \"kind\": \"feature\"}]}")}},
    {.name = "layers that are no list", .args = {"--doc", "types.json", "status"}, .code = 2,
     .lines = {kNotADocument + "maps[[]0[]]\\.layers is a text, not a list\\.$"},
     .files = {documentOf("types.json", "{\"layers\": \"landscape\"}")}},
    {.name = "a selection of texts", .args = {"--doc", "types.json", "status"}, .code = 2,
     .lines = {kNotADocument + "maps[[]0[]]\\.layers[[]0[]]\\.selection holds a text, not a feature's number\\.$"},
     .files = {documentOf("types.json", "{\"layers\": [{\"name\": \"a\", \"selection\": [\"1\"]}]}")}},
    {.name = "map units beyond any unit", .args = {"--doc", "units.json", "toc", "landscape"}, .code = 2,
     .lines = {kNotADocument + "maps[[]0[]]\\.mapUnits is the number 1e\\+300, not a whole number from 0 to "
               "2147483647\\.$"},
     .absent = {"^selected"}, .files = {documentOf("units.json", "{\"mapUnits\": 1e300, \"layers\": [" + kLandscapeLayer + "]}")}},
    {.name = "a path with a NUL byte", .args = {"--doc", "nul.json", "status"}, .code = 2,
     .lines = {kNotADocument + "maps[[]0[]]\\.layers[[]0[]]\\.path holds a NUL byte\\.$"},
     .absent = {"layer landscape"},
     .files = {documentOf("nul.json", "{\"layers\": [{\"name\": \"landscape\", \"kind\": \"feature\", \"path\": \"" +
                                         kSample + "/landscape.shp\\u0000.kv\"}]}")}},
    // Nesting is bounded: group layers up to 100 deep are read, deeper ones
    // (and JSON nested deeper than such a document) refused.
    {.name = "groups nested 100 deep", .args = {"--doc", "deep.json", "status"}, .code = 0,
     .lines = {"^#101 layer inner \\(feature, no file\\)$"}, .files = {nestedGroups("deep.json", 100)}},
    {.name = "groups nested 101 deep", .args = {"--doc", "deep.json", "status"}, .code = 2,
     .lines = {kNotADocument + "its group layers are nested more than 100 deep\\.$"},
     .files = {nestedGroups("deep.json", 101)}},
    {.name = "lists nested 1000 deep", .args = {"--doc", "deep.json", "add", kSample + "/regions.shp"}, .code = 2,
     .lines = {kNotADocument + "it is nested more than 212 levels deep \\(group layers more than 100 deep\\)\\.$"},
     .files = {nestedLists("deep.json", 1000)}},
    // A NUL byte in a script line: no name or value holds one.
    {.name = "a NUL byte in a script line",
     .args = {"-q", "--doc", "land.json", "run", "Spatial Statistics", "--script", "-"}, .code = 2,
     .lines = {"^korvane: standard input line 4 \\(\"file output/a\\\\x00b\\.dbf\"\\): the line holds a NUL byte"},
     .input = lines(kLayer, {"click txtOutputTableName", std::string("file output/a\0b.dbf", 19), "click cmdOK"}),
     .noFile = "^output/a"},
    {.name = "draw xmin above xmax", .args = draw({"--extent", "1,2,0,3"}), .code = 1,
     .err = "korvane: --extent 1,2,0,3: xmin must be below xmax and ymin below ymax\n", .noFile = kNoPicture},
    {.name = "draw xmin beyond xmax", .args = draw({"--extent", "3,2,1,3"}), .code = 1,
     .err = "korvane: --extent 3,2,1,3: xmin must be below xmax and ymin below ymax\n", .noFile = kNoPicture},
    {.name = "draw ymin above ymax", .args = draw({"--extent", "0,3,1,2"}), .code = 1,
     .err = "korvane: --extent 0,3,1,2: xmin must be below xmax and ymin below ymax\n", .noFile = kNoPicture},
    {.name = "draw no width", .args = draw({"--size", "0x5"}), .code = 1, .err = "korvane: --size 0x5" + kSizeAdvice,
     .noFile = kNoPicture},
    {.name = "draw no height", .args = draw({"--size", "5x0", "--extent", "600000,5050000,602000,5051000"}),
     .code = 1, .err = "korvane: --size 5x0" + kSizeAdvice, .noFile = kNoPicture},
};

class KorvaneCommandLine : public testing::TestWithParam<Case> {};

TEST_P(KorvaneCommandLine, ExitCodeAndMessage) {
    const Case& c = GetParam();
    TempFolder folder("kv-app-case");
    WorkIn here(folder.path);
    prepare(c.args);
    if (!c.landscapeAs.empty()) copyLandscape(".", c.landscapeAs);
    for (const File& f : c.files) writeFile(f.name, f.text);
    // The loader knows a library by the path it was opened under: --libs
    // names the case's own folder by its whole path, or a library folder of
    // the same name that a former case loaded would be taken for it.
    std::vector<std::string> args = c.args;
    for (size_t i = 0; i + 1 < args.size(); ++i)
        if (args[i] == "--libs") args[i + 1] = (folder.path / args[i + 1]).string();

    Outcome o;
    {
        const Faults faults(c.fault, c.lockError);
        o = korvane(args, c.input);
    }

    const std::string said = "stdout:\n" + o.out + "stderr:\n" + o.err;
    EXPECT_EQ(o.code, c.code) << said;
    for (const auto& p : c.lines) EXPECT_TRUE(anyLineMatches(o, p)) << "no line matches /" << p << "/ in\n" << said;
    for (const auto& p : c.absent) EXPECT_FALSE(anyLineMatches(o, p)) << "a line matches /" << p << "/ in\n" << said;
    if (c.err != "-") {
        EXPECT_EQ(o.err, c.err) << said;
    }
    EXPECT_EQ(o.stray, "") << "printed past the run's streams";
    for (const auto& f : c.made) EXPECT_TRUE(fs::exists(f)) << f << " was not made";
    if (!c.noFile.empty()) {
        const std::regex re(c.noFile, std::regex::extended);
        for (const auto& e : fs::recursive_directory_iterator(folder.path)) {
            const std::string at = fs::relative(e.path(), folder.path).string();
            EXPECT_FALSE(std::regex_search(at, re)) << at << " was made";
        }
    }
    for (const File& f : c.files) EXPECT_EQ(readFile(f.name), f.text) << f.name << " was changed";
}

std::string caseName(const testing::TestParamInfo<Case>& info) {
    std::string name;
    for (char ch : info.param.name) name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
    return name;
}

INSTANTIATE_TEST_SUITE_P(ExitCodes, KorvaneCommandLine, testing::ValuesIn(kExitCodes), caseName);
INSTANTIATE_TEST_SUITE_P(Behaviour, KorvaneCommandLine, testing::ValuesIn(kBehaviour), caseName);

// A library's command that writes with the standard library's own calls
// (copy_command.cpp) and fails, past a file-size limit: the error it throws
// names the temporary it wrote, and korvane's last line names the user's
// file instead.
TEST(KorvaneLastLine, ALibrarysOwnErrorOfAWriteNamesTheUsersFile) {
    TempFolder folder("kv-app-copy");
    WorkIn here(folder.path);
    makeDocument("empty.json");
    fs::create_directories("copylibs");
    fs::copy_file(KV_COPY_COMMAND, "copylibs/libkv_copy_command.so");
    writeFile("source.bin", std::string(64 * 1024, 'x'));
    const std::string copy = (folder.path / "copy.bin").string();
    const auto out = korvane::test::runWithFileSizeLimit(16 * 1024, [&](std::string& why) {
        const Outcome o = korvane({"--libs", (folder.path / "copylibs").string(), "--doc", "empty.json", "run",
                                   "Copy Into Place"});
        why = "stdout:\n" + o.out + "stderr:\n" + o.err;
        if ((o.out + o.err).find(".kvtmp-") != std::string::npos) return 1;
        for (const auto& line : linesOf(o.err))
            if (line.rfind("korvane: filesystem error: ", 0) == 0 && line.find("[" + copy + "]") != std::string::npos)
                return 0;
        return 2;
    });
    if (out.skipped) GTEST_SKIP() << out.message;
    EXPECT_TRUE(out.exited && out.code == 0) << korvane::test::describe(out);
    EXPECT_FALSE(fs::exists(copy));
}

}  // namespace

namespace {

// Standard input that never ends within a test's patience: `line` again and
// again up to `limit` bytes, counting what was taken.
class EndlessInput : public std::streambuf {
public:
    EndlessInput(std::string line, size_t limit) : line_(std::move(line)), limit_(limit) {}
    size_t taken() const { return taken_; }

protected:
    int_type underflow() override {
        if (taken_ >= limit_) return traits_type::eof();
        chunk_.clear();
        while (chunk_.size() < 4096) chunk_ += line_;
        setg(chunk_.data(), chunk_.data(), chunk_.data() + chunk_.size());
        taken_ += chunk_.size();
        return traits_type::to_int_type(chunk_[0]);
    }

private:
    std::string line_;
    size_t limit_;
    size_t taken_ = 0;
    std::string chunk_;
};

struct Endless {
    std::string name;
    std::string line;          // repeated for ever
    std::string message;       // the script's stop, as korvane's last line gives it (extended regex)
};

// A script on standard input is read a line at a time as its actions are
// needed: an endless one (`yes | korvane run ... --script -`) stops at its
// first line that cannot be carried out, having read no more than some
// lines ahead; a line is read up to 1 MiB, and a longer one stops the
// script without the rest of it being read.
TEST(EndlessScripts, AreReadAsTheirActionsAreNeeded) {
    const Endless cases[] = {
        {"yes", "y\n", "^korvane: standard input line 1 \\(\"y\"\\): unknown action \"y\"; the script stops there$"},
        {"one endless line", "x",
         "^korvane: standard input line 1 \\(\"x{60}\\.\\.\\.\"\\): the line is longer than 1048576 bytes, the most a "
         "script line may hold; the script stops there$"},
    };
    for (const Endless& c : cases) {
        TempFolder folder("kv-app-endless");
        WorkIn here(folder.path);
        makeDocument("land.json");
        constexpr size_t kLimit = 8 << 20;   // what "never ends" stands for here
        EndlessInput endless(c.line, kLimit);
        std::istream in(&endless);
        std::ostringstream out, err;
        const int code = korvane::app::runKorvane(
            {"korvane", "-q", "--doc", "land.json", "run", "Spatial Statistics", "--script", "-"}, {in, out, err, false},
            kProgramFolder);
        EXPECT_EQ(code, 2) << c.name << "\n" << out.str() << err.str();
        EXPECT_TRUE(lineMatches(err.str(), c.message)) << c.name << "\n" << err.str();
        EXPECT_LE(endless.taken(), (1u << 20) + 8192) << c.name << ": standard input was read ahead";
    }
}

// Korvane.ini naming the batch file with a NUL byte in its name: the name
// is refused and nothing is appended to the file the part before the NUL
// names, nor is that file shown as the batch file.
TEST(NamesWithANulByte, AreRefusedBeforeAnyWrite) {
    TempFolder folder("kv-app-nul");
    WorkIn here(folder.path);
    makeDocument("land.json");
    const fs::path notes = fs::canonical(folder.path) / "notes.txt";
    writeFile(notes, "the user's notes\n");
    libraryFolder("libs", notes.string() + std::string(1, '\0') + ".kv");
    const Outcome o = korvane({"-q", "--libs", (folder.path / "libs").string(), "--doc", "land.json", "run",
                               "Spatial Statistics", "--script", "-"},
                              lines(kLayer, {"click txtOutputTableName", "file output/x.dbf", "click cmdBatch"}));
    EXPECT_EQ(o.code, 4) << said(o);   // the error report of Add to Batch
    EXPECT_TRUE(anyLineMatches(o, "notes\\.txt\\\\x00\\.kv cannot be a file's name: it holds a NUL byte")) << said(o);
    EXPECT_EQ(readFile(notes), "the user's notes\n");
    EXPECT_FALSE(fs::exists(folder.path / "output/x.dbf"));

    const Outcome view = korvane({"-q", "--libs", (folder.path / "libs").string(), "--doc", "land.json", "run",
                                  "Set and Run Batch Processes", "--script", "-"},
                                 "click cmdView\n");
    EXPECT_TRUE(anyLineMatches(view, "The batch file could not be found\\.")) << said(view);
    EXPECT_FALSE(anyLineMatches(view, "the user's notes")) << said(view);
}

}  // namespace
