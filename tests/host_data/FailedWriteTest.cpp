// Every layer of the host that sees an output's create or write fail says so
// (korvane exits 7 on it), whatever the failure; a file of the run's own
// working folder is no output.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>

#include "FaultInjection.h"
#include "TestFiles.h"
#include "host/Failure.h"
#include "host/FileReplace.h"
#include "host/System.h"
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
