// Raster datasets and raster layers: what is read from the file, what is
// refused, and how a layer is named.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include "RasterFixtures.h"
#include "TestFiles.h"
#include "host/Document.h"
#include "host/Failure.h"
#include "host/map/FeatureLayer.h"
#include "host/map/RasterLayer.h"

namespace h = korvane::host;
using korvane::test::GridSpec;
using korvane::test::TempFolder;
using korvane::test::writeGrid;

// The default grid is 3 by 2 cells of 10 m with its top-left corner at (600000, 5055000), so xmax
// is 600000 + 3 × 10 and ymin 5055000 - 2 × 10.
TEST(RasterDataset, ReadsSizeCellsExtentTypeNoDataAndUnits) {
    TempFolder tmp;
    GridSpec s;
    s.type = GDT_Int16;
    s.cells = {1, 2, 3, 4, 5, -1};
    s.noData = -1;
    auto r = h::RasterDataset::open(writeGrid(tmp.file("g.tif"), s));
    EXPECT_EQ(r->name(), "g.tif");
    EXPECT_EQ(r->format(), h::RasterFormat::Tiff);
    EXPECT_EQ(r->width(), 3);
    EXPECT_EQ(r->height(), 2);
    EXPECT_DOUBLE_EQ(r->cellSizeX(), 10);
    EXPECT_DOUBLE_EQ(r->cellSizeY(), 10);
    h::Envelope e = r->extent();
    EXPECT_DOUBLE_EQ(e.xmin, 600000);
    EXPECT_DOUBLE_EQ(e.xmax, 600030);
    EXPECT_DOUBLE_EQ(e.ymin, 5054980);
    EXPECT_DOUBLE_EQ(e.ymax, 5055000);
    EXPECT_EQ(r->pixelType(), h::PixelType::Int16);
    EXPECT_TRUE(r->isIntegerGrid());
    ASSERT_TRUE(r->noData());
    EXPECT_EQ(*r->noData(), -1);
    EXPECT_EQ(r->units(), h::UnitMeters);
    // cell takes the column, then the row: (2, 1) is the last cell, -1, read as NaN since it
    // equals NoData; (1, 0) is the second cell, 2.
    EXPECT_TRUE(std::isnan(r->cell(2, 1)));
    EXPECT_EQ(r->cell(1, 0), 2);
    // The same file opened again while it is open is the same dataset.
    EXPECT_EQ(h::RasterDataset::open(tmp.file("g.tif")), r);
}

// A folder holding a GeoTIFF of its own name opens as a Grid named after the folder, with its data
// file and its value-table sidecar inside it.
TEST(RasterDataset, OpensGridFoldersAndImagineFiles) {
    TempFolder tmp;
    std::filesystem::create_directory(tmp.file("stands"));
    GridSpec s;
    s.cells = {1, 1, 2, 2, 3, 3};
    writeGrid(tmp.file("stands/stands.tif"), s);
    auto grid = h::RasterDataset::open(tmp.file("stands"));
    EXPECT_EQ(grid->format(), h::RasterFormat::Grid);
    EXPECT_EQ(grid->name(), "stands");
    EXPECT_EQ(grid->dataPath(), tmp.file("stands/stands.tif"));
    EXPECT_EQ(grid->tableSidecarPath(), tmp.file("stands/stands.tif.vat.dbf"));

    // The same cells written by the HFA driver open as an Imagine file named after the file.
    s.driver = "HFA";
    auto img = h::RasterDataset::open(writeGrid(tmp.file("g.img"), s));
    EXPECT_EQ(img->format(), h::RasterFormat::Imagine);
    EXPECT_EQ(img->name(), "g.img");
    EXPECT_EQ(img->width(), 3);
}

// A rotation term and a negative cell height are both refused with HostInvalidArg; a missing path,
// an empty folder and a text file each give their own number and words.
TEST(RasterDataset, RefusesWhatItCannotRead) {
    TempFolder tmp;
    GridSpec rotated;
    rotated.rotation = 0.5;
    writeGrid(tmp.file("rotated.tif"), rotated);
    GridSpec southUp;
    southUp.cellY = -10;
    writeGrid(tmp.file("southup.tif"), southUp);
    std::filesystem::create_directory(tmp.file("empty"));
    korvane::test::writeText(tmp.file("notes.txt"), "x");
    struct Case {
        std::string path;
        int32_t number;
        const char* words;
    } cases[] = {
        {tmp.file("rotated.tif"), h::err::HostInvalidArg, "rotated"},
        {tmp.file("southup.tif"), h::err::HostInvalidArg, "north up"},
        {tmp.file("missing.tif"), h::err::HostFileNotFound, "does not exist"},
        {tmp.file("empty"), h::err::HostInvalidArg, "not a GRID"},
        {tmp.file("notes.txt"), h::err::HostInvalidArg, "Not a GeoTIFF"},
    };
    // Each case must throw a Failure: ADD_FAILURE records an open that succeeds, and the case's
    // words need only appear somewhere in the description.
    for (const Case& c : cases) {
        try {
            h::RasterDataset::open(c.path);
            ADD_FAILURE() << c.path << " opened";
        } catch (const h::Failure& f) {
            EXPECT_EQ(f.number(), c.number) << c.path;
            EXPECT_NE(f.description().find(c.words), std::string::npos) << f.description();
        }
    }
}

// openData gives a raster layer for a GeoTIFF and no feature layer; once it is added, the map's
// units are the raster's meters.
TEST(RasterLayer, NamedAfterTheDatasetWithUnitsForTheMap) {
    TempFolder tmp;
    GridSpec s;
    s.cells = {1, 1, 2, 2, 3, 3};
    writeGrid(tmp.file("cover.tif"), s);
    h::OpenedData d = h::openData(tmp.file("cover.tif"));
    ASSERT_TRUE(d.raster);
    EXPECT_FALSE(d.layer);
    EXPECT_EQ(d.raster->name(), "cover.tif");
    EXPECT_EQ(d.raster->kind(), h::LayerKind::Raster);
    EXPECT_EQ(h::layerUnits(*d.raster), h::UnitMeters);
    h::Map map;
    map.addLayer(d.raster);
    EXPECT_EQ(map.mapUnits(), h::UnitMeters);
    // Opening it as a layer built its value table.
    EXPECT_TRUE(d.raster->raster()->hasAttributeTable());
}
