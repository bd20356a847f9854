// korvane's tools as a user runs them, in this process: rasters added to a
// map (the sample grid, rasters the grid library writes, a float raster, a
// read-only folder, the value-table progress line), the grid patch tools
// from the shipped form scripts, the attribute derivation commands, area and
// perimeter fields, and core areas. Each case works in a folder of its own,
// the current folder with $TMPDIR in it, on the map document doc.json there;
// the sample folder is only read.
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <gdal_priv.h>
#include <gdal_rat.h>
#include <ogrsf_frmts.h>
#include <gtest/gtest.h>

#include "KorvaneRun.h"
#include "host/System.h"

namespace {

using namespace kvtest;
using kvtest::korvane;   // found before the namespace korvane

// True when a line of text matches the extended regular expression.
testing::AssertionResult hasLine(const std::string& text, const std::string& pattern) {
    const std::regex re(pattern, std::regex::extended);
    for (const auto& line : linesOf(text))
        if (std::regex_search(line, re)) return testing::AssertionSuccess();
    return testing::AssertionFailure() << "expected /" << pattern << "/ in:\n" << text;
}

// Standard output, then standard error, as one text to match lines of.
std::string printed(const Outcome& o) {
    return o.out + (o.out.empty() || o.out.back() == '\n' ? "" : "\n") + o.err;
}

testing::AssertionResult noErrorReport(const Outcome& o) {
    if (printed(o).find("Error report") == std::string::npos) return testing::AssertionSuccess();
    return testing::AssertionFailure() << "unexpected error report:\n" << printed(o);
}

// A number as awk reads a field: its leading number, 0 without one.
double num(const std::string& text) { return std::strtod(text.c_str(), nullptr); }

// What `ls -la` shows of a folder: each entry's name, type and permissions,
// links, owner, size and modification time, for the folder itself, its
// parent and everything in it.
std::string listing(const fs::path& folder) {
    std::vector<std::string> names = {".", ".."};
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
    std::sort(names.begin() + 2, names.end());
    std::string text;
    for (const auto& name : names) {
        struct stat st {};
        if (::lstat((folder / name).c_str(), &st) != 0) {
            text += name + " gone\n";
            continue;
        }
        text += name + " " + std::to_string(st.st_mode) + " " + std::to_string(st.st_nlink) + " " +
                std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid) + " " + std::to_string(st.st_size) +
                " " + std::to_string(st.st_mtime) + "\n";
    }
    return text;
}

// A raster as GDAL opens it: the authority of its coordinate system and its
// value table.
struct RasterInfo {
    bool opened = false;
    std::string authority;   // "EPSG:26917"
    bool table = false;
    int rows = 0;
    std::vector<std::string> columns;
};

RasterInfo rasterInfo(const std::string& path) {
    GDALAllRegister();
    RasterInfo info;
    GDALDatasetUniquePtr ds(GDALDataset::Open(path.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY));
    if (!ds) return info;
    info.opened = true;
    if (const OGRSpatialReference* srs = ds->GetSpatialRef()) {
        const char* name = srs->GetAuthorityName(nullptr);
        const char* code = srs->GetAuthorityCode(nullptr);
        if (name && code) info.authority = std::string(name) + ":" + code;
    }
    if (ds->GetRasterCount() > 0)
        if (GDALRasterAttributeTable* rat = ds->GetRasterBand(1)->GetDefaultRAT()) {
            info.table = true;
            info.rows = rat->GetRowCount();
            for (int i = 0; i < rat->GetColumnCount(); ++i) info.columns.push_back(rat->GetNameOfCol(i));
        }
    return info;
}

// A raster opens with the sample's coordinate system and a value table of `rows` rows.
void expectOpens(const std::string& path, int rows) {
    const RasterInfo info = rasterInfo(path);
    ASSERT_TRUE(info.opened) << path << " does not open";
    EXPECT_EQ(info.authority, "EPSG:26917") << path;
    EXPECT_TRUE(info.table) << path << " has no value table";
    EXPECT_EQ(info.rows, rows) << path << ": the rows of its table";
}

// A case's folder, the current folder with $TMPDIR in it while the case
// runs, and its map document. The cases are one suite, so that they share
// one start of this program.
class KorvaneTools : public testing::Test {
protected:
    // korvane --doc doc.json ARGS, a run that ends with exit code 0.
    Outcome k(std::vector<std::string> args) {
        std::string line = "korvane";
        for (const auto& a : args) line += " " + a;
        args.insert(args.begin(), {"--doc", doc});
        Outcome o = korvane(std::move(args));
        EXPECT_EQ(o.code, 0) << line << "\nstdout:\n" << o.out << "stderr:\n" << o.err;
        EXPECT_EQ(o.stray, "") << line << ": printed past the run's streams";
        return o;
    }

    // A copy of the sample landscape shapefile in the case's folder.
    std::string landscapeCopy() {
        copyLandscape(work, "landscape");
        for (const char* ext : {".shp", ".shx", ".dbf", ".prj"})
            fs::permissions(work + "/landscape" + ext, fs::perms::owner_write, fs::perm_options::add);
        return work + "/landscape.shp";
    }

    TempFolder folder{"kv-tools"};
    WorkIn here{folder.path};
    const std::string work = folder.path.string();
    const std::string doc = work + "/doc.json";
    const std::string sampleBefore = listing(kSample);
};

// Rasters through korvane: the sample grid with its shipped table (nothing
// written beside it), rasters written by MakePermanentRaster as GeoTIFF,
// IMAGINE and GRID, a float raster, and the document reopening them.
TEST_F(KorvaneTools, RasterSampleGridWithItsTable) {
    const Outcome added = k({"add", kSample + "/landscape.tif"});
    EXPECT_TRUE(hasLine(added.out, "^\\+ layer landscape.tif \\(raster, .*landscape.tif\\)$"));
    EXPECT_TRUE(hasLine(added.out, "^~ map units metres \\(9\\)$"));
    EXPECT_TRUE(hasLine(k({"status"}).out, "^raster landscape.tif: 500 x 500 cells, cell size 10 x 10, Int16, value "
                                           "table .*landscape.tif.vat.dbf \\(6 rows\\)$"));
    EXPECT_EQ(listing(kSample), sampleBefore) << "the sample folder changed";

    // Selecting the raster layer enables the patch-theme command.
    k({"toc", "landscape.tif"});
    EXPECT_TRUE(hasLine(k({"menu"}).out, "Create Patch Theme from Grid +enabled"));
}

TEST_F(KorvaneTools, RastersWrittenByTheGridLibrary) {
    // Written by a program of their own, which the grid library is linked into.
    ASSERT_EQ(korvane::host::Shell().RunCapturing("\"" KV_MAKE_RASTERS "\" \"" + kSample + "/standage.tif\" \"" + work +
                                                      "/out\"",
                                                  work + "/make-rasters.log"),
              0)
        << readFile(work + "/make-rasters.log");
    for (const std::string name : {"ages.tif", "ages.img", "ages"})
        EXPECT_TRUE(hasLine(k({"add", work + "/out/" + name}).out, "^\\+ layer " + name + " \\(raster"));
    const std::string status = k({"status"}).out;
    EXPECT_TRUE(hasLine(status, "^raster ages.tif: 500 x 500 cells, cell size 10 x 10, Int16, value table "
                                ".*ages.tif.vat.dbf \\(5 rows\\)$"));
    EXPECT_TRUE(hasLine(status, "^raster ages.img: .*value table .*ages.img.vat.dbf \\(5 rows\\)$"));
    EXPECT_TRUE(hasLine(status, "^raster ages: .*value table .*ages/ages.tif.vat.dbf \\(5 rows\\)$"));

    // A float raster opens but has no value table.
    EXPECT_TRUE(hasLine(k({"add", work + "/out/float.tif"}).out, "^\\+ layer float.tif"));
    EXPECT_TRUE(
        hasLine(k({"status"}).out, "^raster float.tif: 4 x 3 cells, .*Float32, floating-point cells: no value table$"));

    // A raster in a read-only folder: its table is built in memory, nothing is written there.
    fs::create_directory(work + "/ro");
    fs::copy_file(work + "/out/int.tif", work + "/ro/int.tif");
    fs::permissions(work + "/ro", fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                    fs::perm_options::remove);
    EXPECT_TRUE(hasLine(k({"add", work + "/ro/int.tif"}).out, "^\\+ layer int.tif"));
    EXPECT_TRUE(
        hasLine(k({"status"}).out, "^raster int.tif: .*value table .*korvane-scratch.*int.tif.vat.dbf \\(3 rows\\)$"));
    EXPECT_FALSE(fs::exists(work + "/ro/int.tif.vat.dbf"));
}

// Building a value table is a pass over every cell: korvane add shows it as a
// progress line on stderr (none with -q, none for a grid with its table).
TEST_F(KorvaneTools, RasterValueTableProgress) {
    fs::create_directory(work + "/bare");
    fs::copy_file(kSample + "/landscape.tif", work + "/bare/a.tif");
    fs::copy_file(kSample + "/landscape.tif", work + "/bare/b.tif");
    const std::string err = k({"add", work + "/bare/a.tif"}).err;
    EXPECT_TRUE(hasExactLine(err, "Building the value table of " + work + "/bare/a.tif"));
    EXPECT_TRUE(hasExactLine(err, "0...10...20...30...40...50...60...70...80...90...100 - done."));
    EXPECT_TRUE(fs::exists(work + "/bare/a.tif.vat.dbf"));
    EXPECT_EQ(k({"-q", "add", work + "/bare/b.tif"}).err, "") << "korvane -q add drew progress";
    EXPECT_EQ(k({"add", kSample + "/standage.tif"}).err, "") << "a grid with its table drew progress";
}

// The rows of a patch raster's value table, as the status line of its layer gives them.
int statusRows(const std::string& status, const std::string& table) {
    const std::regex re("^raster landscape.tif by OldValue: .*" + table + " \\(([0-9]+) rows\\)$",
                        std::regex::extended);
    std::smatch m;
    for (const auto& line : linesOf(status))
        if (std::regex_search(line, m, re)) return std::stoi(m[1]);
    ADD_FAILURE() << "no layer with the table " << table << " in:\n" << status;
    return -1;
}

// The grid patch tools through the shipped form scripts: patch rasters of the
// sample grid (8 and 4 neighbours, the second under the next free name),
// their unique-value renderer in the document, the sample grid clipped to the
// regions that tile it and combined with the stand-age grid. Every output
// opens in GDAL with its coordinate system and value table, and the sample
// folder is left as it was.
TEST_F(KorvaneTools, PatchesClipAndCombine) {
    fs::create_directories("output/patches");
    k({"add", kSample + "/landscape.tif"});
    k({"toc", "landscape.tif"});
    EXPECT_TRUE(hasLine(k({"run", "Create Patch Theme from Grid", "--script", kScripts + "/patch-8n.kvs"}).out,
                        "^\\+ layer landscape.tif by OldValue \\(raster, .*output/patches/landscape.tif\\)$"));
    k({"toc", "landscape.tif"});
    EXPECT_TRUE(hasLine(k({"run", "Create Patch Theme from Grid", "--script", kScripts + "/patch-4n.kvs"}).out,
                        "^\\+ layer landscape.tif by OldValue \\(raster, .*output/patches/landscape_1.tif\\)$"));
    const std::string status = k({"status"}).out;
    EXPECT_TRUE(hasLine(status, "renderer unique values of OldValue: 6 classes"));
    EXPECT_TRUE(hasLine(status, "^    #[0-9a-f]{6} 10$"));
    const int rows8 = statusRows(status, "patches/landscape.tif.vat.dbf");
    const int rows4 = statusRows(status, "patches/landscape_1.tif.vat.dbf");
    EXPECT_GT(rows4, rows8) << "4 neighbours make no more patches than 8";
    expectOpens("output/patches/landscape.tif", rows8);
    expectOpens("output/patches/landscape_1.tif", rows4);
    // The renderer is kept in the document file.
    EXPECT_NE(readFile(doc).find("\"type\": \"uniqueValue\""), std::string::npos) << "no renderer in the document";

    k({"add", kSample + "/regions.shp"});
    EXPECT_TRUE(hasLine(k({"run", "Clip Grids to Polygon Theme", "--script", kScripts + "/clip-regions.kvs"}).out,
                        "^\\+ layer landscape-regions.tif \\(raster"));
    expectOpens("output/landscape-regions.tif", 6);
    {
        GDALAllRegister();
        GDALDatasetUniquePtr vat(GDALDataset::Open("output/landscape-regions.tif.vat.dbf", GDAL_OF_VECTOR));
        ASSERT_TRUE(vat) << "the clip's value table does not open";
        OGRLayer* layer = vat->GetLayer(0);
        ASSERT_NE(layer, nullptr);
        ASSERT_GE(layer->GetLayerDefn()->GetFieldIndex("Count"), 0);
        int64_t cells = 0;
        for (auto& f : *layer) cells += f->GetFieldAsInteger64("Count");
        EXPECT_EQ(cells, 250000) << "the clip kept other cells than the 250000 of the landscape";
    }

    k({"add", kSample + "/standage.tif"});
    EXPECT_TRUE(hasLine(k({"run", "Intersect (Combine) Grids", "--script", kScripts + "/combine-standage.kvs"}).out,
                        "^\\+ layer landscape-standage.tif \\(raster"));
    const RasterInfo combined = rasterInfo("output/landscape-standage.tif");
    ASSERT_TRUE(combined.opened);
    EXPECT_GE(combined.columns.size(), 3u) << "no third column in the combined table";
    for (const char* name : {"landscape", "standage"})
        EXPECT_NE(std::find(combined.columns.begin(), combined.columns.end(), name), combined.columns.end())
            << "no column " << name << " in the combined table";
    EXPECT_EQ(listing(kSample), sampleBefore) << "the sample folder changed";
}

// The three attribute derivation commands on a copy of the sample landscape.
TEST_F(KorvaneTools, AttributeModelSpeciesAndNeighbourhoodMean) {
    const std::string shp = landscapeCopy();
    const std::string dbf = work + "/landscape.dbf";
    k({"add", shp});
    k({"toc", "landscape"});
    auto run = [&](const std::string& command, const std::string& script) {
        writeFile(work + "/tool.kvs", script);
        const Outcome o = k({"run", command, "--script", work + "/tool.kvs"});
        EXPECT_TRUE(noErrorReport(o)) << command;
    };

    // Attribute Modelling: three entries into a field added from the Run
    // button; the third tests what the second wrote.
    run("Attribute Modelling", "set txtAttributeValue 1\n"
                               "set txtQuery \"[FORTYPE] = 'Pine'\"\n"
                               "click cmdAdd\n"
                               "set txtAttributeValue 2\n"
                               "set txtQuery \"[TYPECODE] >= 40\"\n"
                               "click cmdAdd\n"
                               "set txtAttributeValue [HSI]*10+[TYPECODE]\n"
                               "set txtQuery \"[HSI] = 2\"\n"
                               "click cmdAdd\n"
                               "choose cboTargetField \"<New Field>\"\n"
                               "click cmdRun\n"
                               "set txtFieldName HSI\n"
                               "choose cboFieldType Double\n"
                               "set txtWidth 12\n"
                               "set txtDecimalPlaces 2\n"
                               "click cmdOK\n"
                               "click cmdCancel\n");
    {
        const Shown t = showTable(doc, dbf);
        const size_t typecode = t.column("TYPECODE"), hsi = t.column("HSI");
        ASSERT_LT(hsi, t.header.size());
        EXPECT_EQ(t.rows.size(), 302u);
        for (size_t r = 0; r < t.rows.size(); ++r) {
            const double code = num(Shown::at(t.rows[r], typecode));
            const std::string v = Shown::at(t.rows[r], hsi);
            if (code == 10) EXPECT_EQ(num(v), 1) << "row " << r << " TYPECODE " << code;
            else if (code >= 40) EXPECT_EQ(num(v), 20 + code) << "row " << r << " TYPECODE " << code;
            else EXPECT_EQ(v, "") << "row " << r << " TYPECODE " << code;
        }
    }

    // The query-set library outlives the command: a set saved in one run of
    // korvane is there in the next, whose Save fills the animal box with both.
    run("Attribute Modelling", "set txtAttributeValue 7\n"
                               "set txtQuery \"[TYPECODE] = 10\"\n"
                               "click cmdAdd\n"
                               "click cmdSave\n"
                               "input Moose\n"
                               "click cmdCancel\n");
    run("Attribute Modelling", "set txtAttributeValue 1\n"
                               "set txtQuery \"[TYPECODE] = 20\"\n"
                               "click cmdAdd\n"
                               "click cmdSave\n"
                               "input Hare\n"
                               "click cmdRemoveAll\n"
                               "choose cboCritterBox Moose\n"
                               "click cmdLoad\n"
                               "choose cboTargetField HSI\n"
                               "click cmdRun\n"
                               "click cmdCancel\n");
    {
        const Shown t = showTable(doc, dbf);
        const size_t typecode = t.column("TYPECODE"), hsi = t.column("HSI");
        ASSERT_LT(hsi, t.header.size());
        int tens = 0;
        for (const auto& row : t.rows)
            if (num(Shown::at(row, typecode)) == 10) {
                ++tens;
                EXPECT_EQ(num(Shown::at(row, hsi)), 7) << "the saved set did not outlive its command";
            }
        EXPECT_GT(tens, 0);
    }

    // Parse Species Composition String on SPCOMP: one field per code, and
    // each stand's shares add up to ten tenths.
    run("Parse Species Composition String", "answer Yes\nchoose lstDataSet SPCOMP\nclick OKButton\n");
    {
        const Shown t = showTable(doc, dbf);
        const std::regex species("^(Pj|Pw|Pr|Sb|Bw|La|Bf|Po|Sw|Pb|Ce)$", std::regex::extended);
        std::vector<size_t> cols;
        for (size_t i = 0; i < t.header.size(); ++i)
            if (std::regex_search(t.header[i], species)) cols.push_back(i);
        ASSERT_GE(cols.size(), 8u) << "species fields missing";
        const size_t spcomp = t.column("SPCOMP");
        for (size_t r = 0; r < t.rows.size(); ++r) {
            double sum = 0;
            for (size_t c : cols) sum += num(Shown::at(t.rows[r], c));
            EXPECT_EQ(sum, 10) << "row " << r << " " << Shown::at(t.rows[r], spcomp);
        }
    }

    // Neighbourhood mean of TYPECODE within 600 m into a new field, against a
    // brute-force computation over GEOS centroids.
    run("Neighbourhood mean", "choose lstDataSet TYPECODE\nclick OKButton\ninput 600\n"
                              "choose lstDataSet \"<New Field>\"\nclick OKButton\nset txtFieldName NMEAN\n"
                              "choose cboFieldType Double\nclick cmdOK\n");
    struct Centroid {
        double x, y, v;
    };
    std::map<int64_t, Centroid> centroids;
    {
        GDALAllRegister();
        GDALDatasetUniquePtr ds(GDALDataset::Open(shp.c_str(), GDAL_OF_VECTOR));
        ASSERT_TRUE(ds);
        for (auto& f : *ds->GetLayer(0)) {
            OGRPoint c;
            ASSERT_EQ(f->GetGeometryRef()->Centroid(&c), OGRERR_NONE);
            centroids[f->GetFID()] = {c.getX(), c.getY(), f->GetFieldAsDouble("TYPECODE")};
        }
    }
    const Shown t = showTable(doc, dbf);
    const size_t nmean = t.column("NMEAN");
    ASSERT_LT(nmean, t.header.size());
    const double threshold = 600;
    int checked = 0;
    for (size_t id = 0; id < t.rows.size(); ++id) {
        const Centroid& at = centroids.at(static_cast<int64_t>(id));
        double sum = 0;
        int count = 0;
        bool near = false;   // a neighbour at the threshold, which rounding may put on either side
        for (const auto& [j, other] : centroids) {
            const double d = std::sqrt((at.y - other.y) * (at.y - other.y) + (at.x - other.x) * (at.x - other.x));
            if (d <= threshold) {
                sum += other.v;
                ++count;
            }
            if (d > threshold - 1e-6 && d < threshold + 1e-6) near = true;
        }
        if (near) continue;
        const double mean = num(Shown::at(t.rows[id], nmean));
        EXPECT_TRUE(count > 0 && std::pow(mean - sum / count, 2) <= 1e-12)
            << "feature " << id << " mean " << mean << ", want " << sum / count;
        ++checked;
    }
    EXPECT_GE(checked, 290);

    // The committed sample was only read.
    EXPECT_NE(readFile(kSample + "/landscape.dbf"), readFile(dbf)) << "the copy did not change";
}

// Add/Refresh Area and Perimeter fields on a copy of the sample landscape,
// and the table afterwards.
TEST_F(KorvaneTools, AreaPerimeterAddedThenKept) {
    k({"add", landscapeCopy()});
    EXPECT_TRUE(hasLine(k({"toc", "landscape"}).out, "^selected landscape$"));

    writeFile("yes.kvs", "answer Yes\n");
    Outcome o = k({"run", "Add/Refresh Area and Perimeter fields", "--script", "yes.kvs"});
    EXPECT_TRUE(hasLine(printed(o), "Calculate Area and Perimeter for landscape\\?"));
    EXPECT_TRUE(noErrorReport(o));

    // Every patch gets a positive area and perimeter, and the areas add up to
    // the landscape's 2500 ha.
    const Shown t = showTable(doc, work + "/landscape.dbf");
    const size_t area = t.column("Area"), perimeter = t.column("Perimeter");
    ASSERT_TRUE(area < t.header.size() && perimeter < t.header.size());
    double total = 0;
    for (size_t r = 0; r < t.rows.size(); ++r) {
        EXPECT_GT(num(Shown::at(t.rows[r], area)), 0) << "row " << r + 1;
        EXPECT_GT(num(Shown::at(t.rows[r], perimeter)), 0) << "row " << r + 1;
        total += num(Shown::at(t.rows[r], area));
    }
    EXPECT_EQ(t.rows.size(), 302u);
    EXPECT_GE(total, 24999000);
    EXPECT_LE(total, 25001000);

    // A second run asks before overwriting; No to both leaves the table as it was.
    writeFile("keep.kvs", "answer Yes\nanswer No\nanswer No\n");
    o = k({"run", "Add/Refresh Area and Perimeter fields", "--script", "keep.kvs"});
    EXPECT_TRUE(hasLine(printed(o), "Overwrite existing Area field\\?"));
    EXPECT_TRUE(hasLine(printed(o), "Overwrite existing Perimeter field\\?"));
    const Shown after = showTable(doc, work + "/landscape.dbf");
    EXPECT_TRUE(after.header == t.header && after.rows == t.rows) << "the table changed after No";
}

// A landscape table whose header contradicts its fields is refused, naming
// the table, before Add/Refresh Area and Perimeter rewrites it: the
// shapefile's files stay as they were.
TEST_F(KorvaneTools, AreaPerimeterRefusesATableWhoseHeaderContradictsItsFields) {
    struct Case {
        const char* what;
        long at;                         // where in the header
        std::vector<unsigned char> bytes;
    } cases[] = {{"a record length of 1", 10, {1, 0}}, {"a first field of length 0", 32 + 16, {0}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string shp = landscapeCopy();
        k({"add", shp});
        k({"toc", "landscape"});
        {
            std::fstream f(work + "/landscape.dbf", std::ios::in | std::ios::out | std::ios::binary);
            f.seekp(c.at);
            f.write(reinterpret_cast<const char*>(c.bytes.data()), static_cast<std::streamsize>(c.bytes.size()));
        }
        std::map<std::string, std::string> before;
        for (const char* ext : {".shp", ".shx", ".dbf", ".prj"}) before[ext] = readFile(work + "/landscape" + ext);
        writeFile("yes.kvs", "answer Yes\n");
        const Outcome o = korvane({"--doc", doc, "run", "Add/Refresh Area and Perimeter fields", "--script", "yes.kvs"});
        EXPECT_NE(o.code, 0) << o.out << o.err;
        EXPECT_NE((o.out + o.err).find(work + "/landscape.dbf"), std::string::npos) << o.out << o.err;
        for (const auto& [ext, bytes] : before)
            EXPECT_TRUE(readFile(work + "/landscape" + ext) == bytes) << "landscape" << ext << " changed";
        fs::remove(doc);
        for (const auto& [ext, bytes] : before) fs::remove(work + "/landscape" + ext);
    }
}

// Create core areas on the sample landscape: the cores of a 30 m edge agree,
// patch by patch, with the sample's committed core-area shapefile, and the
// new layer is on the map.
TEST_F(KorvaneTools, CoreAreasAgreeWithTheSampleCores) {
    k({"add", kSample + "/landscape.shp"});
    writeFile("run.kvs", "set lstLayers landscape\n"
                         "click txtFilenameOut\n"
                         "file " + work + "/cores.shp\n"
                         "set cboIdField PATCHID\n"
                         "set txtBufferSize 30\n"
                         "click cmdOK\n");
    const Outcome o = k({"run", "Create core areas", "--script", "run.kvs"});
    EXPECT_TRUE(noErrorReport(o));
    EXPECT_NE(printed(o).find("+ layer cores (feature, " + work + "/cores.shp)"), std::string::npos)
        << "no new layer in:\n" << printed(o);

    // The sample's cores were cut by the generator from its own patch
    // geometry, not from the shapefile read back, and GEOS may place a narrow
    // neck's vertices a little differently: core areas agree to 0.1 %, patch
    // areas exactly. One entry per patch with a core, in row order: its
    // Patch_Area and Core_Area (and, for the new output, the sum of its rows'
    // Area).
    struct Patch {
        double patchArea, coreArea, sum;
    };
    std::vector<Patch> mine, theirs;
    const Shown made = showTable(doc, work + "/cores.dbf");
    {
        const size_t id = made.column("PATCHID"), pa = made.column("Patch_Area"), ca = made.column("Core_Area"),
                     a = made.column("Area");
        ASSERT_TRUE(id < made.header.size() && pa < made.header.size() && ca < made.header.size() &&
                    a < made.header.size());
        const std::vector<std::string>* last = nullptr;
        for (const auto& row : made.rows) {
            if (last && Shown::at(row, id) == Shown::at(*last, id)) {
                EXPECT_TRUE(num(Shown::at(row, pa)) == num(Shown::at(*last, pa)) && num(Shown::at(row, ca)) == num(Shown::at(*last, ca)))
                    << "patch " << Shown::at(row, id) << " rows differ";
                mine.back().sum += num(Shown::at(row, a));
            } else {
                mine.push_back({num(Shown::at(row, pa)), num(Shown::at(row, ca)), num(Shown::at(row, a))});
            }
            last = &row;
        }
    }
    const Shown sample = showTable(doc, kSample + "/cores.dbf");
    {
        const size_t pa = sample.column("Patch_Area"), ca = sample.column("Core_Area");
        ASSERT_TRUE(pa < sample.header.size() && ca < sample.header.size());
        std::string last;
        for (const auto& row : sample.rows) {
            const std::string key = Shown::at(row, pa) + " " + Shown::at(row, ca);
            if (key != last) theirs.push_back({num(Shown::at(row, pa)), num(Shown::at(row, ca)), 0});
            last = key;
        }
    }
    EXPECT_EQ(made.rows.size(), 364u);
    EXPECT_EQ(sample.rows.size(), 364u) << "the sample's rows";
    ASSERT_EQ(mine.size(), 284u) << "patches with a core";
    ASSERT_EQ(theirs.size(), 284u) << "the sample's patches with a core";
    for (size_t n = 0; n < mine.size(); ++n) {
        const Patch& m = mine[n];
        const Patch& s = theirs[n];
        EXPECT_LE(std::abs(m.patchArea - s.patchArea), 0.01) << "patch " << n + 1 << " Patch_Area";
        EXPECT_LE(std::abs(m.coreArea - s.coreArea), 0.001 * s.coreArea + 0.01) << "patch " << n + 1 << " Core_Area";
        EXPECT_LE(std::abs(m.sum - m.coreArea), 0.001 * m.coreArea + 0.01)
            << "patch " << n + 1 << ": its parts add up to " << m.sum << ", not " << m.coreArea;
    }
}

}  // namespace
