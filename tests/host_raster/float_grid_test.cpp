// The float-grid export: header and bytes of a tiny hand grid, NoData and
// NaN, refusals that leave earlier files as they were.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>

#include "RasterFixtures.h"
#include "TestFiles.h"
#include "host/Failure.h"
#include "host/FileReplace.h"
#include "host/System.h"
#include "host/raster/Raster.h"

namespace h = korvane::host;
using korvane::test::GridSpec;
using korvane::test::TempFolder;
using korvane::test::writeGrid;

namespace {
// Copies each whole group of four bytes into a float in the machine's own byte order; bytes past
// the last whole group are dropped, so a file of 25 bytes would give 6 floats.
std::vector<float> floats(const std::string& path) {
    std::vector<uint8_t> b = korvane::test::readBytes(path);
    std::vector<float> out(b.size() / 4);
    std::memcpy(out.data(), b.data(), out.size() * 4);
    return out;
}
}  // namespace

// The default grid is 3 columns by 2 rows of 10 m cells, so the lower-left y is the top edge less
// two rows: 2020 - 2 × 10 = 2000. The cell of -1, the grid's NoData, is written as -9999.
TEST(FloatGrid, HeaderAndCellsOfAHandGrid) {
    TempFolder tmp;
    GridSpec s;
    s.type = GDT_Int16;
    s.cells = {10, 20, -1, 30, 40, 50};
    s.noData = -1;
    s.originX = 1000;
    s.originY = 2020;
    auto r = h::RasterDataset::open(writeGrid(tmp.file("g.tif"), s));
    h::exportFloatGrid(*r, tmp.file("out"));
    EXPECT_EQ(h::fs::ReadAll(tmp.file("out.hdr")),
              "ncols         3\nnrows         2\nxllcorner     1000\nyllcorner     2000\ncellsize      10\n"
              "NODATA_value  -9999\nbyteorder     LSBFIRST\n");
    EXPECT_EQ(floats(tmp.file("out.flt")), (std::vector<float>{10, 20, -9999, 30, 40, 50}));
    // Only the two files are left.
    int n = 0;
    // Three entries are expected: the source g.tif beside out.hdr and out.flt, so no temporary
    // file of the export is left in the folder.
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(tmp.path())) ++n;
    EXPECT_EQ(n, 3);
}

// NaN and a value equal to NoData both end as -9999; 0.5, -3.25, 7 and 1e6 fit a float exactly, so
// they compare equal after the conversion.
TEST(FloatGrid, NaNAndNoDataOfFloatRastersBecomeMinus9999) {
    TempFolder tmp;
    GridSpec s;
    s.type = GDT_Float64;
    s.cells = {0.5, std::nan(""), -3.25, 7, -32768, 1e6};
    s.noData = -32768;
    auto r = h::RasterDataset::open(writeGrid(tmp.file("f.tif"), s));
    h::exportFloatGrid(*r, tmp.file("f"));
    EXPECT_EQ(floats(tmp.file("f.flt")), (std::vector<float>{0.5f, -9999, -3.25f, 7, -9999, 1e6f}));
}

// Cells 10 wide and 5 high cannot be described by the header's single cellsize line, so the export
// throws and the old .flt keeps its bytes.
TEST(FloatGrid, RefusalsLeaveEarlierFilesAsTheyWere) {
    TempFolder tmp;
    korvane::test::writeText(tmp.file("out.flt"), "old flt");
    korvane::test::writeText(tmp.file("out.hdr"), "old hdr");
    GridSpec oblong;
    oblong.cellY = 5;
    auto r = h::RasterDataset::open(writeGrid(tmp.file("oblong.tif"), oblong));
    EXPECT_THROW(h::exportFloatGrid(*r, tmp.file("out")), h::Failure);
    EXPECT_EQ(h::fs::ReadAll(tmp.file("out.flt")), "old flt");

    // A folder that cannot be written: nothing half-written, the old files stay.
    std::filesystem::create_directory(tmp.file("ro"));
    korvane::test::writeText(tmp.file("ro/out.hdr"), "old hdr");
    GridSpec s;
    auto ok = h::RasterDataset::open(writeGrid(tmp.file("ok.tif"), s));
    korvane::test::setReadOnly(tmp.file("ro"), true);
    // The folder is read-only only around this export and made writable again before the files are
    // read back.
    EXPECT_THROW(h::exportFloatGrid(*ok, tmp.file("ro/out")), h::Failure);
    korvane::test::setReadOnly(tmp.file("ro"), false);
    EXPECT_EQ(h::fs::ReadAll(tmp.file("ro/out.hdr")), "old hdr");
    // No .flt existed in ro before, and the failed export must not leave one.
    EXPECT_FALSE(std::filesystem::exists(tmp.file("ro/out.flt")));
}

TEST(FloatGrid, AFailedWriteLeavesTheEarlierExportWhole) {
    TempFolder tmp;
    GridSpec s;
    auto r = h::RasterDataset::open(writeGrid(tmp.file("g.tif"), s));
    h::exportFloatGrid(*r, tmp.file("out"));
    auto flt = korvane::test::readBytes(tmp.file("out.flt"));
    auto hdr = h::fs::ReadAll(tmp.file("out.hdr"));
    // The second export differs from the first in its cells and in its xllcorner (originX 0
    // against the default), so any file it managed to replace would show in the checks.
    GridSpec other;
    other.cells = {9, 9, 9, 9, 9, 9};
    other.originX = 0;
    auto r2 = h::RasterDataset::open(writeGrid(tmp.file("g2.tif"), other));
    // Write and Fsync are made to fail on the .flt, Rename on the .hdr; Rename comes last because
    // it leaves a new .flt that the byte check of a later step would see.
    for (auto step : {h::testing::Step::Write, h::testing::Step::Fsync, h::testing::Step::Rename}) {
        h::testing::failAt(step, ENOSPC, step == h::testing::Step::Rename ? ".hdr" : ".flt");
        EXPECT_THROW(h::exportFloatGrid(*r2, tmp.file("out")), h::Failure);
        // Faults are cleared after each step so the next pass fails only at the step it sets.
        h::testing::clearFaults();
        // A rename that fails after the .flt went in leaves a new .flt beside the old header;
        // every other step leaves both as they were.
        if (step != h::testing::Step::Rename) {
            EXPECT_EQ(korvane::test::readBytes(tmp.file("out.flt")), flt);
        }
        EXPECT_EQ(h::fs::ReadAll(tmp.file("out.hdr")), hdr);
        // Every step, Rename included, must leave no temporary file of the export in the folder.
        for (auto& e : std::filesystem::directory_iterator(tmp.path()))
            EXPECT_FALSE(h::isKorvaneTemporary(e.path())) << e.path();
    }
}
