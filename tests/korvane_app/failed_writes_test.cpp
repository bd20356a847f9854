// Every writer's failed write exits 7 through korvane, whichever layer saw
// it and whichever box, report or script line told of it:
//   - outputs into an immutable folder (the create fails),
//   - outputs onto a full disk of their own, a tmpfs in a private mount
//     stepped through the free space, so that the writes fail at every stage
//     on the way: the replace helper's own writes, the shapefile driver's
//     ("Cannot store the row …"), GDAL's raster writes ("_tiffWriteProc: No
//     space left on device").
// At each step a run either succeeds (exit 0) or exits 7 leaving the folder
// as it was, temporaries included, naming a file of that folder and no
// temporary; each writer meets 7 at least once. The runs are korvane's
// command lines in process; each full-disk step is a forked child with a
// mount of its own. Skipped where no private mount or immutable folder can
// be made.
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "FaultInjection.h"
#include "KorvaneRun.h"
#include "OtherUsers.h"

namespace {

using namespace kvtest;
using kvtest::korvane;   // found before the namespace korvane
namespace kt = korvane::test;

// A writer: a command of a copy of `doc`, run by a script whose lines name
// the output folder as {out} and the work folder as {work}; `setup` puts its
// files in the output folder first.
struct Writer {
    std::string name, doc, command;
    std::vector<std::string> lines;
    std::function<void(const fs::path& out)> setup = {};
};

const std::vector<std::string> kGridStatistics = {
    "choose lstLayers landscape.tif", "choose cboClass Value", "click chkLandscape", "click cmdSelectAll",
    "click chkVerbose", "click txtOutputTableName", "file {out}/gs.dbf", "click cmdOK", "click cmdCancel"};

std::vector<std::string> clipTo(const std::string& output) {
    return {"choose lstDataSet landscape.tif", "click OKButton", "choose lstDataSet regions", "click OKButton",
            "file {out}/" + output};
}

const std::vector<Writer> kWriters = {
    {"spatial statistics", "vec.json", "Spatial Statistics",
     {"choose lstLayers landscape", "choose cboClass FORTYPE", "click txtOutputTableName", "file {out}/x.dbf",
      "click cmdOK"}},
    {"grid statistics", "grid.json", "Spatial Statistics (FragStats Interface)", kGridStatistics},
    {"clip to .tif", "grid.json", "Clip Grids to Polygon Theme", clipTo("clip.tif")},
    {"clip to GRID", "grid.json", "Clip Grids to Polygon Theme", clipTo("clipgrid")},
    {"patch theme", "grid.json", "Create Patch Theme from Grid",
     {"choose lstDataSet Value", "click OKButton", "choose lstDataSet \"4N - Use Orthogonals\"", "click OKButton",
      "set Dir1 {out}", "click OKButton"}},
    {"dissolve", "vec.json", "Dissolve Polygons",
     {"choose in_features landscape", "select dissolve_field FORTYPE", "set out_feature_class {work}/{out}/d.shp",
      "click cmdOK"}},
};

// The sample's landscape.* files (the shapefile and the grid) into `to`.
void copySampleLandscape(const fs::path& to) { copySample("landscape.", to); }

// On a full disk the grid statistics also append to a table there (one the
// grid statistics made in `base`), and the neighbourhood mean writes into its
// layer's own table, which lies there.
std::vector<Writer> fullDiskWriters(const fs::path& base) {
    std::vector<Writer> writers = kWriters;
    writers.push_back({"grid statistics appended", "grid.json", "Spatial Statistics (FragStats Interface)",
                       kGridStatistics,
                       [base](const fs::path& out) { fs::copy_file(base / "gs.dbf", out / "gs.dbf"); }});
    writers.push_back({"neighbourhood mean", "own.json", "Neighbourhood mean",
                       {"choose lstDataSet TYPECODE", "click OKButton", "input 600",
                        "choose lstDataSet \"<New Field>\"", "click OKButton", "set txtFieldName NMEAN",
                        "choose cboFieldType Double", "click cmdOK"},
                       copySampleLandscape});
    return writers;
}

void replaceAll(std::string& text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

// The bytes of every file below a folder, by its path there, Korvane's
// temporaries included; not the filler of a full disk.
std::map<std::string, std::string> filesBelow(const fs::path& folder) {
    std::map<std::string, std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(folder)) {
        const std::string at = fs::relative(e.path(), folder).string();
        if (e.is_regular_file() && at != "filler") files[at] = readFile(e.path());
    }
    return files;
}

// A run of a writer and what is wrong with it beside its exit code.
struct WriterRun {
    int code = -1;
    std::string faults;   // "changed", "temporary", "unnamed", each followed by a space
    std::string said;     // everything it printed
};

// korvane -q on a copy of the writer's document (NAME.json) with its script
// (NAME.kvs), writing into the folder `out` (relative to the current one).
// A failed run must leave `out` as it was ("changed"), no message may name
// one of korvane's temporaries instead of the user's file ("temporary"), and
// a run that exits 7 names a file of `out` ("unnamed").
WriterRun runWriter(const Writer& w, const std::string& name, const std::string& out) {
    std::string script;
    for (const auto& line : w.lines) script += line + "\n";
    replaceAll(script, "{out}", out);
    replaceAll(script, "{work}", fs::current_path().string());
    writeFile(name + ".kvs", script);
    fs::copy_file(w.doc, name + ".json", fs::copy_options::overwrite_existing);

    const auto before = filesBelow(out);
    const Outcome o = korvane({"-q", "--doc", name + ".json", "run", w.command, "--script", name + ".kvs"});
    WriterRun r{o.code, "", o.out + o.err + o.stray};
    if (r.code != 0 && filesBelow(out) != before) r.faults += "changed ";
    if (r.said.find("kvtmp") != std::string::npos) r.faults += "temporary ";
    if (r.code == 7 && r.said.find(out + "/") == std::string::npos) r.faults += "unnamed ";
    return r;
}

std::string describe(const WriterRun& r) {
    return "exit " + std::to_string(r.code) + (r.faults.empty() ? "" : ", " + r.faults) + "; it printed:\n" + r.said;
}

// The documents the runs start from, made by korvane in a folder of their
// own that is the current folder while a test lasts. own.json has the
// landscape from full/, where the full-disk runs find their own copy.
class FailedWritesThroughKorvane : public testing::Test {
protected:
    void SetUp() override {
        fs::create_directory("full");
        copySampleLandscape("full");
        must({"-q", "--doc", "vec.json", "add", kSample + "/landscape.shp"});
        must({"-q", "--doc", "own.json", "add", "full/landscape.shp"});
        must({"-q", "--doc", "own.json", "toc", "landscape"});
        must({"-q", "--doc", "grid.json", "add", kSample + "/landscape.tif"});
        must({"-q", "--doc", "grid.json", "add", kSample + "/regions.shp"});
        must({"-q", "--doc", "grid.json", "toc", "landscape.tif"});
        for (const auto& e : fs::directory_iterator("full")) fs::remove(e.path());
    }

    TempFolder work{"kv-failed-writes"};
    WorkIn here{work.path};
};

TEST_F(FailedWritesThroughKorvane, IntoAnImmutableFolder) {
    fs::create_directory("imm");
    const kt::ImmutableFile immutable("imm");
    if (!immutable.active()) GTEST_SKIP() << "no immutable folder: " << immutable.reason();
    for (const Writer& w : kWriters) {
        const WriterRun r = runWriter(w, "imm", "imm");
        EXPECT_TRUE(r.code == 7 && r.faults.empty()) << w.name << " into an immutable folder (want exit 7): "
                                                     << describe(r);
    }
    const Outcome o = korvane({"--doc", "grid.json", "draw", "imm/p.png"});
    EXPECT_EQ(o.code, 7) << "draw into an immutable folder: " << o.out << o.err;
}

// A full disk of the output's own, stepped through the free space: each step
// a fresh tmpfs in a mount namespace of its own (a child of the writer's
// child), the writer's files put there and the rest filled, so that the size
// of the tmpfs does not matter beyond holding them. The writers' steps run
// beside one another; each child tells what failed.
TEST_F(FailedWritesThroughKorvane, OntoAFullDiskOfItsOwn) {
    const kt::ChildOutcome probe = kt::runOnFullDisk(work.path / "probe", 64 * 1024, [](std::string&) { return 0; });
    if (probe.skipped) GTEST_SKIP() << "no private mount: " << probe.message;

    fs::create_directory("base");
    const WriterRun base = runWriter(kWriters[1], "base", "base");
    ASSERT_TRUE(fs::exists("base/gs.dbf")) << "no grid statistics table to append to: " << describe(base);

    const fs::path full = work.path / "full";
    const std::vector<Writer> writers = fullDiskWriters(work.path / "base");
    std::vector<kt::ChildBody> sweeps;
    for (size_t i = 0; i < writers.size(); ++i) {
        sweeps.push_back([&, i](std::string& why) {
            const Writer& w = writers[i];
            const std::string name = "full" + std::to_string(i);
            int sevens = 0;
            for (int kib : {0, 4, 8, 12, 16, 32, 64, 96}) {
                const kt::ChildOutcome o = kt::runOnFullDisk(full, 1 << 20, [&](std::string& step) {
                    if (w.setup) w.setup(full);
                    kt::fillDisk(full, kib * 1024);
                    const WriterRun r = runWriter(w, name, "full");
                    step = r.faults + "\n" + r.said;
                    return r.code;
                });
                const bool noFaults = o.message.rfind("\n", 0) == 0;   // the step's text starts with its faults
                const bool ok = o.exited && (o.code == 0 || o.code == 7) && noFaults;
                if (!ok)
                    why += w.name + " with " + std::to_string(kib) +
                           " KiB free (want 0 or 7, the folder unchanged): " + kt::describe(o) + "\n";
                sevens += ok && o.code == 7;
            }
            if (sevens == 0) why += w.name + ": no step of the full disk failed a write\n";
            return why.empty() ? 0 : 1;
        });
    }
    for (const kt::ChildOutcome& o : kt::runInChildrenAtOnce(sweeps))
        EXPECT_TRUE(o.exited && o.code == 0) << kt::describe(o);
}

// Another user plants links in a folder all may write (sticky, as /tmp),
// under the names of the files `add` makes beside a raster of theirs there
// and of the picture `draw` writes, pointing at the victim's files: each run
// of the victim's is refused naming the link (exit 7), and nothing of the
// victim's is written or made.
TEST(SharedFolders, LinksAnotherUserPlantedAreNotWrittenThrough) {
    if (!kt::canActAsOtherUsers()) GTEST_SKIP() << kt::kNotRoot;
    TempFolder work{"kv-shared-links"};
    WorkIn here{work.path};
    fs::permissions(work.path, fs::perms::all & ~fs::perms::group_write & ~fs::perms::others_write);
    const fs::path shared = work.path / "shared", victim = work.path / "victim";
    fs::create_directory(shared);
    fs::permissions(shared, fs::perms::all | fs::perms::sticky_bit);
    writeFile(victim / "important.conf", "the victim's settings\n");
    fs::copy_file(kSample + "/standage.tif", shared / "r.tif");
    ASSERT_EQ(korvane({"-q", "--doc", "grid.json", "add", kSample + "/landscape.tif"}).code, 0);
    const kt::FolderSnapshot before(victim);
    struct Case {
        std::vector<std::string> planted;   // the links, each to a file of the victim's folder
        std::vector<std::string> command;
        std::string named;                  // the link the refusal names
    } cases[] = {
        {{"r.tif.aux.xml", "r.tif.vat.dbf", "r.tif.vat.cpg"}, {"add", (shared / "r.tif").string()}, "r.tif.vat.dbf"},
        {{"r.tif.aux.xml"}, {"add", (shared / "r.tif").string()}, "r.tif.aux.xml"},
        {{"map.png"}, {"draw", (shared / "map.png").string()}, "map.png"},
        {{"map.wld"}, {"draw", (shared / "map.png").string()}, "map.wld"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.named);
        for (const auto& e : fs::directory_iterator(shared))
            if (e.path().filename() != "r.tif") fs::remove(e.path());
        const kt::ChildOutcome plant = kt::runAs(kt::kBen, [&](std::string& why) {
            for (const std::string& name : c.planted) {
                std::error_code ec;
                fs::create_symlink(victim / (name == "r.tif.aux.xml" ? "important.conf" : "made-" + name),
                                   shared / name, ec);
                if (ec) {
                    why = name + ": " + ec.message();
                    return 1;
                }
            }
            return 0;
        });
        if (plant.skipped) GTEST_SKIP() << plant.message;
        ASSERT_TRUE(plant.exited && plant.code == 0) << kt::describe(plant);
        std::vector<std::string> args{"-q", "--doc", "grid.json"};
        args.insert(args.end(), c.command.begin(), c.command.end());
        const Outcome o = korvane(args);
        EXPECT_EQ(o.code, 7) << said(o);
        EXPECT_TRUE(lineMatches(o.err, "Cannot write " + (shared / c.named).string() + ": .*link of ")) << said(o);
        EXPECT_TRUE(before.sameAsNow()) << before.differences();
        EXPECT_EQ(kt::FolderSnapshot::read(victim).size(), before.files().size());
        for (const std::string& name : c.planted) EXPECT_TRUE(fs::is_symlink(shared / name)) << name;
    }
}

}  // namespace
