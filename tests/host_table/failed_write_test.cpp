// Every layer of the host that sees an output's create or write fail says so
// (korvane exits 7 on it), whatever the failure; a file of the run's own
// working folder is no output.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>

#include "FaultInjection.h"
#include "RasterFixtures.h"
#include "TestFiles.h"
#include "TestUi.h"
#include "host/Application.h"
#include "host/Failure.h"
#include "host/FileReplace.h"
#include "host/System.h"
#include "host/map/MapView.h"
#include "host/raster/RasterWorkspace.h"
#include "host/table/Workspace.h"

using namespace korvane::host;
using korvane::test::TempFolder;
namespace stdfs = std::filesystem;

namespace {

// Runs `write`, which must fail, and gives the files noted as failed writes.
std::vector<stdfs::path> failedBy(const std::function<void()>& write) {
    clearFailedWrites();
    EXPECT_THROW(write(), Failure);
    auto noted = failedWrites();
    clearFailedWrites();
    return noted;
}

}  // namespace

// Writers whose create fails in a folder that may not change (immutable:
// root included) or that has gone: each notes the file it could not write.
TEST(FailedWrites, EveryWriterNotesTheOutputItCouldNotCreate) {
    TempFolder dir;
    const stdfs::path imm = stdfs::path(dir.path()) / "imm";
    stdfs::create_directory(imm);
    korvane::test::ImmutableFile frozen(imm);
    if (!frozen.active()) GTEST_SKIP() << frozen.reason();
    const std::vector<FieldDef> fields = {{"V", FieldInteger, 0, 9, 0}};
    struct Case {
        const char* name;
        std::function<void()> write;
        stdfs::path file;
    } cases[] = {
        {"a table", [&] { ShapefileWorkspace::open(imm.string()).createTable("t", fields); }, imm / "t.dbf"},
        {"a shapefile",
         [&] { ShapefileWorkspace::open(imm.string()).createFeatureClass("s", fields, ShapeType::Polygon, nullptr); },
         imm / "s.shp"},
        {"a text file", [&] { fs::WriteTextFile((imm / "a.txt").string(), {"line"}); }, imm / "a.txt"},
        {"an appended line", [&] { fs::WriteTextFile((imm / "b.txt").string(), {"line"}, true); }, imm / "b.txt"},
        {"a whole file", [&] { replaceFileContents(imm / "c.bin", "bytes"); }, imm / "c.bin"},
    };
    for (const Case& c : cases) {
        auto noted = failedBy(c.write);
        ASSERT_EQ(noted.size(), 1u) << c.name;
        EXPECT_EQ(noted[0], c.file) << c.name;
    }
    EXPECT_TRUE(korvane::test::temporariesIn(imm).empty());
}

// A failure in the run's own working folder (a scratch export) is the
// command's to tell; the same failure beside a user's file is a failed write.
TEST(FailedWrites, AWorkingFolderHoldsNoOutput) {
    TempFolder work, user;
    addWorkingFolder(work.path());
    korvane::host::testing::failAt(korvane::host::testing::Step::Write, ENOSPC);
    EXPECT_TRUE(failedBy([&] { replaceFileContents(stdfs::path(work.path()) / "frag_av.flt", "cells"); }).empty());
    auto noted = failedBy([&] { replaceFileContents(stdfs::path(user.path()) / "frag_av.flt", "cells"); });
    korvane::host::testing::clearFaults();
    ASSERT_EQ(noted.size(), 1u);
    EXPECT_EQ(noted[0], stdfs::path(user.path()) / "frag_av.flt");
}

// A writer works on temporaries, and what fails there (the system's error,
// a driver's text, the writer's own words) is told of the user's file: no
// message a failed write gives, nor what the UI shows of it, holds a
// temporary's name.
TEST(FailedWrites, MessagesNameTheUsersFilesNeverATemporary) {
    namespace t = korvane::host::testing;
    TestUi ui;
    TempFolder dir;
    const std::string d = dir.path();
    const std::vector<FieldDef> fields = {{"V", FieldInteger, 0, 9, 0}};
    auto ws = ShapefileWorkspace::open(d);
    FeatureClassPtr shapes = ws.createFeatureClass("shapes", fields, ShapeType::Polygon, nullptr);
    for (int i = 0; i < 3; ++i) {
        RowPtr r = shapes->createRow();
        r->setValue("V", i);
        r->setShape(Geometry::polygon({{{i * 1.0, 0}, {i + 1.0, 0}, {i + 1.0, 1}, {i * 1.0, 1}}}));
        r->store();
    }
    shapes->flush();
    korvane::test::GridSpec spec;
    spec.cells = {1, 2, 3, 1, 2, 3};
    auto grid = RasterDataset::open(korvane::test::writeGrid(dir.file("grid.tif"), spec));
    grid->buildValueTable();
    auto rasters = RasterWorkspace::open(d);
    rasters.saveReplacing(*grid, "saved.tif", RasterFormat::Tiff);
    fs::WriteTextFile(dir.file("log.txt"), {"first"});
    Picture picture;
    picture.width = picture.height = 2;
    picture.extent = Envelope{0, 0, 2, 2, false};
    picture.rgba.assign(16, 0xff);

    struct Case {
        std::string name;
        std::function<void()> inject;
        std::function<void()> write;
    };
    std::vector<Case> cases;
    for (const auto& f : korvane::test::partWayFailures(".dbf")) {
        cases.push_back({std::string("table rows written: ") + f.name, f.inject, [&] {
                             EditSession edit(*shapes);
                             for (int64_t oid = 0; oid < 3; ++oid) {
                                 RowPtr r = shapes->row(oid);
                                 r->setValue("V", 7);
                                 r->store();
                             }
                             edit.commit();
                         }});
        cases.push_back({std::string("dBASE written directly: ") + f.name, f.inject, [&] {
                             shapes->rewriteFields({"V"}, {{"W", FieldDouble, 0, 12, 3}},
                                                   [](const Row&, Table::AddedValues& a) {
                                                       a = {Value(1.5)};
                                                       return true;
                                                   });
                         }});
    }
    const auto at = [](t::Step step, int error, const char* ending, int skip = 0) {
        return [=] { t::failAt(step, error, ending, skip); };
    };
    const auto save = [&] { rasters.saveReplacing(*grid, "saved.tif", RasterFormat::Tiff); };
    cases.push_back({"raster saved: the close", at(t::Step::Close, EIO, ".tif"), save});
    cases.push_back({"raster saved: the rename", at(t::Step::Rename, EIO, ".tif"), save});
    cases.push_back({"raster's table sidecar: the rename", at(t::Step::Rename, EIO, ".dbf"), save});
    cases.push_back({"float grid sidecar: the header", at(t::Step::Rename, EIO, ".hdr"),
                     [&] { exportFloatGrid(*grid, dir.file("floats")); }});
    cases.push_back({"text file: a full disk", at(t::Step::Write, ENOSPC, "new.txt"),
                     [&] { fs::WriteTextFile(dir.file("new.txt"), {"line"}); }});
    cases.push_back({"text file: the rename", at(t::Step::Rename, EIO, "new.txt"),
                     [&] { fs::WriteTextFile(dir.file("new.txt"), {"line"}); }});
    cases.push_back({"batch append: a full disk", at(t::Step::Write, ENOSPC, "log.txt"),
                     [&] { fs::WriteTextFile(dir.file("log.txt"), {"more"}, true); }});
    cases.push_back({"batch append: the close", at(t::Step::Close, EIO, "log.txt"),
                     [&] { fs::WriteTextFile(dir.file("log.txt"), {"more"}, true); }});
    cases.push_back({"map picture: the close", at(t::Step::Close, EIO, ".png"),
                     [&] { writePng(picture, dir.file("view.png")); }});
    cases.push_back({"map picture: the rename", at(t::Step::Rename, EIO, ".png"),
                     [&] { writePng(picture, dir.file("view.png")); }});

    for (const Case& c : cases) {
        c.inject();
        std::string told;
        try {
            c.write();
            ADD_FAILURE() << c.name << ": the write did not fail";
        } catch (const Failure& f) {
            told = f.description();
        }
        t::clearFaults();
        clearFailedWrites();
        EXPECT_EQ(told.find(".kvtmp-"), std::string::npos) << c.name << ": " << told;
        // What the user sees of it: a message box and an error report.
        MsgBox(told, mb::Critical, "");
        ErrorReportViewer viewer;
        viewer.setReportText(told);
        viewer.show(true);
        EXPECT_EQ(ui.driver.messages.back().text.find(".kvtmp-"), std::string::npos) << c.name;
        EXPECT_EQ(ui.driver.errorReports.back().find(".kvtmp-"), std::string::npos) << c.name;
    }
    EXPECT_TRUE(korvane::test::temporariesIn(d).empty());
}

// Where the system, not a hook, refuses the bytes (a file-size limit): the
// driver's own text of a raster it writes under a temporary name, and the
// shapes appended to a working copy of a shapefile.
TEST(FailedWrites, ADriversOrAppendersTextNamesTheUsersFile) {
    TempFolder dir;
    const std::string d = dir.path();
    korvane::test::GridSpec spec;
    spec.columns = spec.rows = 300;
    spec.cells.assign(300 * 300, 0);
    for (size_t i = 0; i < spec.cells.size(); ++i) spec.cells[i] = static_cast<double>(i % 9973);
    const std::string grid = korvane::test::writeGrid(dir.file("grid.tif"), spec);
    auto ws = ShapefileWorkspace::open(d);
    ws.createFeatureClass("shapes", {{"V", FieldInteger, 0, 9, 0}}, ShapeType::Polygon, nullptr)->close();
    const auto square = [](double x) {
        std::vector<std::vector<Point>> ring(1);
        for (int k = 0; k < 200; ++k) ring[0].push_back({x + k * 0.001, 0});
        ring[0].push_back({x + 1, 1});
        ring[0].push_back({x, 1});
        ring[0].push_back({x, 0});
        return ring;
    };
    const std::pair<const char*, std::function<void()>> cases[] = {
        {"raster saved", [&] { RasterWorkspace::open(d).saveReplacing(*RasterDataset::open(grid), "saved.tif", RasterFormat::Tiff); }},
        {"shapes appended",
         [&] {
             auto fc = FeatureClass::open(dir.file("shapes.shp"));
             EditSession edit(*fc);
             for (int i = 0; i < 400; ++i) {
                 RowPtr r = fc->createRow();
                 r->setValue("V", i);
                 r->setShape(Geometry::polygon(square(i)));
                 r->store();
             }
             edit.commit();
         }},
    };
    for (const auto& [name, write] : cases) {
        auto out = korvane::test::runWithFileSizeLimit(64 * 1024, [&](std::string& why) {
            TestUi ui;
            try {
                write();
            } catch (const Failure& f) {
                MsgBox(f.description(), mb::Critical, "");
                const std::string& shown = ui.driver.messages.back().text;
                if (f.description().find(".kvtmp-") == std::string::npos && shown.find(".kvtmp-") == std::string::npos)
                    return 0;
                why = f.description();
                return 1;
            }
            why = "the write did not fail";
            return 2;
        });
        if (out.skipped) GTEST_SKIP() << out.message;
        EXPECT_TRUE(out.exited && out.code == 0) << name << ": " << korvane::test::describe(out);
    }
}

// The driver makes a new shapefile's files itself, outside the host's hooks.
// On a full disk its create fails (the .shp, the .shx), the files it made
// are found cut short, or the records that follow cannot be written: each
// message names the user's dataset, never the temporary being made.
TEST(FailedWrites, ANewShapefileOnAFullDiskNamesTheUsersDataset) {
    TempFolder dir;
    const stdfs::path disk = stdfs::path(dir.path()) / "disk";
    const std::string made = (disk / "made.").string();
    auto out = korvane::test::runOnFullDisk(disk, 1024 * 1024, [&](std::string& why) {
        TestUi ui;
        for (std::uint64_t room : {0, 4, 8, 16, 32}) {
            for (const auto& e : stdfs::directory_iterator(disk)) stdfs::remove(e.path());
            korvane::test::fillDisk(disk, room * 1024);
            const std::string at = std::to_string(room) + " KiB free: ";
            try {
                auto ws = ShapefileWorkspace::open(disk.string());
                DatasetReplacement next(ws, "made", true);
                FeatureClassPtr fc = ws.createFeatureClass(next.temporaryName(), {{"NAME", FieldString, 200, 0, 0}},
                                                           ShapeType::Polygon, nullptr);
                for (int i = 0; i < 200; ++i) {
                    RowPtr r = fc->createRow();
                    r->setValue("NAME", std::string(150, 'a'));
                    r->setShape(Geometry::polygon({{{i * 1.0, 0}, {i + 1.0, 0}, {i + 1.0, 1}, {i * 1.0, 1}}}));
                    r->store();
                }
                fc->flush();
                fc.reset();
                next.commit();
                return why = at + "the shapefile was written", 1;
            } catch (const Failure& f) {
                MsgBox(f.description(), mb::Critical, "");
                const std::string& shown = ui.driver.messages.back().text;
                if (f.description().find(".kvtmp-") != std::string::npos || shown.find(".kvtmp-") != std::string::npos ||
                    f.description().find(made) == std::string::npos)
                    return why = at + f.description(), 1;
            }
        }
        return 0;
    });
    if (out.skipped) GTEST_SKIP() << out.message;
    EXPECT_TRUE(out.exited && out.code == 0) << korvane::test::describe(out);
}

// A new shapefile given a coordinate system (its own, or the .prj of the
// features it is exported from) has it on the disk, or its create fails: on a
// full disk stepped a block at a time, no create that returns leaves the .prj
// missing or shorter than the source's.
TEST(FailedWrites, ANewShapefilesCoordinateSystemIsWrittenOrItsCreateFails) {
    TempFolder dir;
    const stdfs::path source = stdfs::path(dir.path()) / "source";
    const stdfs::path disk = stdfs::path(dir.path()) / "disk";
    stdfs::create_directories(source);
    for (const char* ext : {".shp", ".shx", ".dbf", ".prj"})
        stdfs::copy_file(std::string(KORVANE_SAMPLES) + "/world-pop/world" + ext, source / (std::string("world") + ext));
    const auto prjSize = stdfs::file_size(source / "world.prj");
    const std::optional<SpatialReference> sr = readPrj((source / "world.shp").string());
    ASSERT_TRUE(sr);
    auto out = korvane::test::runOnFullDisk(disk, 1024 * 1024, [&](std::string& why) {
        auto fc = ShapefileWorkspace::open(source.string()).openFeatureClass("world");
        SelectionSet some(fc);
        some.add(1);
        for (std::uint64_t room = 0; room <= 40; room += 4) {
            for (bool exported : {false, true}) {
                for (const auto& e : stdfs::directory_iterator(disk)) stdfs::remove(e.path());
                korvane::test::fillDisk(disk, room * 1024);
                const std::string at = std::to_string(room) + " KiB free, " + (exported ? "exported" : "created") + ": ";
                try {
                    auto ws = ShapefileWorkspace::open(disk.string());
                    if (exported) ws.exportFeatures(*fc, some, "made");
                    else ws.createFeatureClass("made", {{"NAME", FieldString, 20, 0, 0}}, ShapeType::Polygon, &*sr);
                } catch (const Failure&) {
                    continue;
                }
                std::error_code ec;
                const auto size = stdfs::file_size(disk / "made.prj", ec);
                if (ec || size == 0 || (exported && size != prjSize))
                    return why = at + "made with a .prj of " + (ec ? "no" : std::to_string(size)) + " bytes", 1;
            }
        }
        return 0;
    });
    if (out.skipped) GTEST_SKIP() << out.message;
    EXPECT_TRUE(out.exited && out.code == 0) << korvane::test::describe(out);
}
