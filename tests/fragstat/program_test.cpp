// The program end to end: files in, files out, exit codes.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>

#include "support.h"

namespace {
using namespace kvtest;

// Fixture over a scratch folder: line() builds the program's argument list, run_it() calls run
// in-process and keeps what it wrote to the error stream in messages, and the static helpers split
// file text into lines and tokens for comparing values.
class Program : public ScratchDir {
public:
    // The caller's command line for <dir>/<base>.flt.
    std::vector<std::string> line(const std::string& base, int64_t rows, int64_t cols, const std::string& bwt = "1",
                                  const std::string& nndist = "y", const std::string& weights = "\"$\"") const {
        // Tests edit this vector by index, so positions matter: 2 is a cell size, 5 and 6 are rows
        // and columns, 9 the weight file (quoted, "$" by default), 12 bwt, 15 nndist and 16 the
        // "NO" that turns the patch file off.
        return {path(base + ".flt"), path(base), "30", "30", "7", std::to_string(rows), std::to_string(cols),
                "-9999", "$", weights, "$", "$", bwt, "y", "1000000000", nndist, "NO", "$"};
    }
    // Each call replaces messages, so a failing assertion shows only the latest run's errors.
    int run_it(const std::vector<std::string>& args) {
        std::ostringstream err;
        const int rc = run(args, err);
        messages = err.str();
        return rc;
    }
    // True if any of the three output files exists; failure cases use it to show that nothing was
    // written.
    bool has_output(const std::string& base) const {
        for (const char* ext : {".land", ".class", ".patch"})
            if (fs::exists(path(base + ext))) return true;
        return false;
    }
    // Splits on any run of whitespace, so a value containing a blank would become two tokens.
    static std::vector<std::string> tokens(const std::string& l) {
        std::istringstream in(l);
        std::vector<std::string> out;
        std::string t;
        while (in >> t) out.push_back(t);
        return out;
    }
    // getline drops each newline, and a trailing newline adds no empty last entry; a header plus
    // one row is therefore 2.
    static std::vector<std::string> lines(const std::string& text) {
        std::vector<std::string> out;
        std::istringstream in(text);
        std::string l;
        while (std::getline(in, l)) out.push_back(l);
        return out;
    }
    std::string messages;
};

// A 3 by 3 grid, row by row, with classes 1, 2 and 3 and a last cell equal to the -9999 passed as
// no-data; each class forms one connected group (3, 2 and 3 cells).
const std::vector<float> kExample3 = {1, 1, 2, 1, 3, 2, 3, 3, -9999};

TEST_F(Program, WritesLandscapeAndClassFiles) {
    write_flt("ex3", kExample3, 3, 3);
    // bwt is "0.5" and nndist is "n" here.
    ASSERT_EQ(run_it(line("ex3", 3, 3, "0.5", "n")), 0) << messages;
    EXPECT_FALSE(fs::exists(path("ex3.patch")));  // the caller says NO

    const auto land = lines(slurp(path("ex3.land")));
    ASSERT_EQ(land.size(), 2u);
    const auto head = tokens(land[0]), values = tokens(land[1]);
    ASSERT_EQ(head.size(), values.size());
    EXPECT_EQ(head[0], "LID");
    EXPECT_EQ(values[0], path("ex3.flt"));
    // Matches 8 valid cells of 30 by 30: 7200 m² is 0.72 ha; 2700/7200 is 37.5; three patches;
    // 3/0.72*100 is 416.666667; 0.72/3 is 0.24.
    const std::vector<std::string> first = {"0.7200000", "37.500000", "3", "416.666667", "0.2400000"};
    EXPECT_EQ(std::vector<std::string>(values.begin() + 1, values.begin() + 6), first);
    auto col = [&](const std::string& code) {
        return values[std::find(head.begin(), head.end(), code) - head.begin()];
    };
    EXPECT_EQ(col("TE"), "330.000000");
    // 330/0.72 is 458.333333, so this column is the 330 of TE per hectare.
    EXPECT_EQ(col("ED"), "458.333333");
    // No weight file is named, so this column holds the missing mark.
    EXPECT_EQ(col("CWED"), ".");
    EXPECT_EQ(col("LSI"), "1.502602");
    // nndist "n" leaves this at the missing mark.
    EXPECT_EQ(col("MNN"), ".");
    EXPECT_EQ(col("MPI"), ".");  // nearest neighbours switched off
    EXPECT_EQ(col("SHDI"), "1.082196");
    EXPECT_EQ(col("SIDI"), "0.6562500");
    EXPECT_EQ(col("IJI"), "86.497352");
    for (const char* class_only : {"CA", "%LAND", "C%LAND", "TYPE"})
        EXPECT_EQ(std::count(head.begin(), head.end(), class_only), 0) << class_only;

    const auto cls = lines(slurp(path("ex3.class")));
    // A header plus one row per class present, which is three here.
    ASSERT_EQ(cls.size(), 4u);
    const auto chead = tokens(cls[0]);
    EXPECT_EQ(chead[0], "LID");
    EXPECT_EQ(chead[1], "TYPE");
    for (const char* code : {"CA", "%LAND", "C%LAND", "CWED", "MCA2", "CASD2", "CACV2", "PSCV", "NP", "IJI"})
        EXPECT_EQ(std::count(chead.begin(), chead.end(), code), 1) << code;
    for (const char* land_only : {"TA", "SHDI", "SHEI", "PR"})
        EXPECT_EQ(std::count(chead.begin(), chead.end(), land_only), 0) << land_only;
    for (int k = 1; k <= 3; ++k) {
        const auto t = tokens(cls[k]);
        ASSERT_EQ(t.size(), chead.size());
        // Rows come in class order, with the code in the TYPE column.
        EXPECT_EQ(t[1], std::to_string(k));
    }
    // Every value is finite or '.', and columns are split by spaces only.
    for (const auto& text : {slurp(path("ex3.land")), slurp(path("ex3.class"))}) {
        EXPECT_EQ(text.find("nan"), std::string::npos);
        EXPECT_EQ(text.find("inf"), std::string::npos);
        EXPECT_EQ(text.find('\t'), std::string::npos);
    }
}

TEST_F(Program, BigEndianGridAndPatchFile) {
    write_flt("be", kExample3, 3, 3, /*big_endian=*/true);
    auto args = line("be", 3, 3);
    // "$" takes the default, which writes the patch file.
    args[16] = "$";  // patch_stats: default yes
    ASSERT_EQ(run_it(args), 0) << messages;
    const auto land = lines(slurp(path("be.land")));
    // Same first value as the native-order grid in the test above, so the byte order was honoured.
    EXPECT_EQ(tokens(land[1])[1], "0.7200000");
    const auto patch = lines(slurp(path("be.patch")));
    EXPECT_EQ(patch.size(), 4u);  // header + 3 patches
}

TEST_F(Program, AppendsToExistingFilesWithoutSecondHeader) {
    write_flt("ap", kExample3, 3, 3);
    ASSERT_EQ(run_it(line("ap", 3, 3)), 0) << messages;
    ASSERT_EQ(run_it(line("ap", 3, 3)), 0) << messages;
    const auto land = lines(slurp(path("ap.land")));
    // The second run appends one row and no second header; both rows are equal because the input
    // is unchanged.
    ASSERT_EQ(land.size(), 3u);
    EXPECT_EQ(land[1], land[2]);
    // One header plus two runs of three class rows.
    EXPECT_EQ(lines(slurp(path("ap.class"))).size(), 7u);
    // A foreign leftover gets our header before our lines.
    std::ofstream(path("ap.land"), std::ios::trunc) << "something else\n";
    ASSERT_EQ(run_it(line("ap", 3, 3)), 0) << messages;
    const auto mixed = lines(slurp(path("ap.land")));
    // The foreign line stays first, then a header, then the new row.
    ASSERT_EQ(mixed.size(), 3u);
    EXPECT_EQ(tokens(mixed[1])[0], "LID");
}

TEST_F(Program, UnreadableWeightFileOnlyWarns) {
    write_flt("w", kExample3, 3, 3);
    // A weight file that cannot be read is reported but the run still exits 0.
    ASSERT_EQ(run_it(line("w", 3, 3, "1", "y", "\"" + path("no such weights.txt") + "\"")), 0);
    EXPECT_NE(messages.find("weight file"), std::string::npos);
    // Weight 1 for each pair of the three classes; with every weight 1, CWED must equal ED.
    std::ofstream(path("all one.txt")) << "1 2 1\n1 3 1\n2 3 1\n";
    ASSERT_EQ(run_it(line("w", 3, 3, "1", "y", "\"" + path("all one.txt") + "\"")), 0) << messages;
    const auto land = lines(slurp(path("w.land")));
    const auto head = tokens(land[0]), values = tokens(land.back());
    auto col = [&](const std::string& code) {
        return values[std::find(head.begin(), head.end(), code) - head.begin()];
    };
    EXPECT_EQ(col("CWED"), col("ED"));
}

TEST_F(Program, FailuresWriteNothingAndExitNonZero) {
    struct Case {
        const char* name;
        std::function<std::vector<std::string>(Program&)> prepare;
        int rc;
    };
    // Exit code 2 for bad arguments, 1 for bad input or an output folder that cannot be used.
    const std::vector<Case> cases = {
        {"too few arguments", [](Program& p) { return std::vector<std::string>{p.path("g.flt"), p.path("g")}; }, 2},
        {"bad cell size", [](Program& p) { auto a = p.line("g", 3, 3); a[2] = "-30"; p.write_flt("g", kExample3, 3, 3); return a; }, 2},
        {"missing grid", [](Program& p) { return p.line("g", 3, 3); }, 1},
        {"short grid", [](Program& p) { p.write_flt("g", {1, 2, 3, 4, 5, 6, 7, 8}, 3, 3); return p.line("g", 3, 3); }, 1},
        {"long grid", [](Program& p) { p.write_flt("g", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 3, 3); return p.line("g", 3, 3); }, 1},
        {"non-integer value", [](Program& p) { p.write_flt("g", {1, 1, 2, 1, 3.5f, 2, 3, 3, 3}, 3, 3); return p.line("g", 3, 3); }, 1},
        {"infinite value", [](Program& p) { p.write_flt("g", {1, 1, 2, 1, INFINITY, 2, 3, 3, 3}, 3, 3); return p.line("g", 3, 3); }, 1},
        {"unreadable header", [](Program& p) {
             p.write_flt("g", kExample3, 3, 3);
             std::ofstream(p.path("g.hdr"), std::ios::trunc) << "ncols 3\nnrows 3\nbyteorder sideways\n";
             return p.line("g", 3, 3); }, 1},
        {"header disagrees", [](Program& p) { p.write_flt("g", kExample3, 3, 3); auto a = p.line("g", 3, 3); a[5] = "1"; a[6] = "9"; return a; }, 1},
        {"no size anywhere", [](Program& p) { p.write_flt("g", kExample3, 3, 3, false, false); auto a = p.line("g", 3, 3); a[5] = "$"; return a; }, 1},
        {"output folder missing", [](Program& p) { p.write_flt("g", kExample3, 3, 3); auto a = p.line("g", 3, 3); a[1] = p.path("nowhere/g"); return a; }, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from an empty folder, so files from a prior case cannot satisfy or
        // break its checks.
        fs::remove_all(dir);
        fs::create_directories(dir);
        const auto args = c.prepare(*this);
        EXPECT_EQ(run_it(args), c.rc);
        EXPECT_FALSE(messages.empty());
        EXPECT_FALSE(has_output("g"));
        // The missing output folder must not be created by the run.
        EXPECT_FALSE(fs::exists(path("nowhere")));
        // No temporary named with ".tmp~" may be left behind.
        for (const auto& e : fs::directory_iterator(dir))
            EXPECT_EQ(e.path().string().find(".tmp~"), std::string::npos) << e.path();
    }
}

TEST_F(Program, EmptyLandscapeStillSucceeds) {
    // NaN counts as no data just like -9999, so no cell is valid.
    write_flt("e", {-9999, NAN, -9999, -9999}, 2, 2);
    ASSERT_EQ(run_it(line("e", 2, 2)), 0) << messages;
    const auto land = lines(slurp(path("e.land")));
    ASSERT_EQ(land.size(), 2u);
    const auto t = tokens(land[1]);
    EXPECT_EQ(t[1], "0.000000");
    // With no cells, only the first value is a number (zero) and every other column is '.'.
    EXPECT_TRUE(std::all_of(t.begin() + 2, t.end(), [](const std::string& s) { return s == "."; }));
    // No class is present, so the class file has only its header.
    EXPECT_EQ(lines(slurp(path("e.class"))).size(), 1u);
}

TEST_F(Program, RealProcessExitCodesAndQuotedPaths) {
    fs::create_directories(dir / "with blank");
    // The blank in the folder name checks that quoted paths pass through the shell intact.
    const std::string base = (dir / "with blank" / "frag_av").string();
    {
        std::ofstream out(base + ".flt", std::ios::binary);
        out.write(reinterpret_cast<const char*>(kExample3.data()), kExample3.size() * 4);
    }
    const std::string cmd = std::string("\"") + FRAGSTAT_BIN + "\" \"" + base + ".flt\" \"" + base +
                            "\" 30 30 7 3 3 -9999 $ \"$\" $ $ 1 y 1000000000 y NO $ 2>/dev/null";
    // No .hdr is written, so the size comes from the 3 3 on the command line.
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    EXPECT_TRUE(fs::exists(base + ".land"));
    EXPECT_TRUE(fs::exists(base + ".class"));
    // Only the program path and no arguments must give a non-zero exit.
    const std::string bad = std::string("\"") + FRAGSTAT_BIN + "\" 2>/dev/null";
    EXPECT_NE(std::system(bad.c_str()), 0);
}

// The share done, rising strip by strip to the strips' part of the run,
// then to its end; and the descriptor a caller names in the environment
// gets it as lines, with every file as a run without it writes.
TEST_F(Program, TellsHowFarItIsOnlyOnTheDescriptorItIsGiven) {
    // Fixed seed 7, so the grid is the same on every run and the two halves of the test see the
    // same cells.
    std::mt19937 rng(7);
    std::vector<float> cells(60 * 9);
    for (float& c : cells) c = static_cast<float>(rng() % 3 + 1);

    ClassGrid g;
    g.rows = 60;
    g.cols = 9;
    for (float c : cells) g.cells.push_back(cell_code(c, -9999.0, std::nullopt));
    // Sixty rows in strips of six make ten strips.
    Params p = params(30, 30, 1, true);
    p.strip_rows = 6;
    p.threads = 3;
    std::vector<double> shares;
    p.progress = [&](double share) { shares.push_back(share); };
    compute(g, p);
    // One report per strip plus one after the neighbour search.
    ASSERT_EQ(shares.size(), 11u);   // ten strips, then the neighbour search
    EXPECT_TRUE(std::is_sorted(shares.begin(), shares.end()));
    // The ten strips reach 0.9, the neighbour search 0.95; 1.0 is left for writing the files.
    EXPECT_DOUBLE_EQ(shares[9], 0.9);
    EXPECT_DOUBLE_EQ(shares.back(), 0.95);

    write_flt("g", cells, 60, 9);
    ASSERT_EQ(run_it(line("g", 60, 9)), 0) << messages;
    const std::string land = slurp(path("g.land")), cls = slurp(path("g.class"));

    struct Case {
        const char* what;
        std::function<std::string(int readEnd, int writeEnd)> variable;
        bool told;
    } cases[] = {
        {"the pipe's write end", [](int, int w) { return std::to_string(w); }, true},
        {"its read end", [](int r, int) { return std::to_string(r); }, false},
        {"standard output", [](int, int) { return std::string("1"); }, false},
        {"a closed descriptor", [](int, int) { return std::string("1000"); }, false},
        {"no number", [](int, int w) { return std::to_string(w) + "x"; }, false},
        {"empty", [](int, int) { return std::string(); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(path("g.land"));
        fs::remove(path("g.class"));
        int fds[2];
        // Non-blocking, so the read loop below stops when the pipe is empty instead of waiting.
        ASSERT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
        ::setenv(kProgressVariable, c.variable(fds[0], fds[1]).c_str(), 1);
        // Only the case naming the write end may get lines; in every case the run must still
        // succeed silently with files identical to a run without the variable.
        const int rc = run_it(line("g", 60, 9));
        ::unsetenv(kProgressVariable);
        ::close(fds[1]);
        std::string told;
        char buffer[4096];
        // Ends on 0 or on -1 once the pipe is drained.
        for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) told.append(buffer, static_cast<size_t>(n));
        ::close(fds[0]);
        EXPECT_EQ(rc, 0) << messages;
        EXPECT_EQ(messages, "");
        EXPECT_EQ(slurp(path("g.land")), land);
        EXPECT_EQ(slurp(path("g.class")), cls);
        if (!c.told) {
            EXPECT_EQ(told, "");
            continue;
        }
        const auto said = lines(told);
        ASSERT_GE(said.size(), 2u) << told;
        EXPECT_EQ(said.back(), "1.000");
        std::vector<double> values;
        for (const std::string& l : said) {
            // Each line has five characters, such as "0.900" or "1.000".
            EXPECT_EQ(l.size(), 5u) << l;
            values.push_back(std::stod(l));
        }
        // Finding no neighbour pair with the first at least the second means every value rises
        // strictly.
        EXPECT_TRUE(std::adjacent_find(values.begin(), values.end(), std::greater_equal<double>()) == values.end())
            << told;
    }
}

TEST_F(Program, HelpPrintsUsageAndExitsZero) {
    for (const char* flag : {"--help", "-h"}) {
        std::ostringstream out, err;
        // Help goes to the output stream and leaves the error stream empty.
        EXPECT_EQ(run(std::vector<std::string>{flag}, out, err), 0) << flag;
        EXPECT_NE(out.str().find("usage: fragstat"), std::string::npos);
        EXPECT_TRUE(err.str().empty());
    }
    const std::string cmd = std::string("\"") + FRAGSTAT_BIN + "\" --help >/dev/null";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
}

// Fixed point, six decimals, more where six would keep fewer than seven
// significant digits; never an exponent.
TEST(FormatValue, FixedPointWithSevenSignificantDigits) {
    // Six decimals unless fewer than seven significant digits would show: 0.65625 needs 7 decimals
    // (0.6562500), 0.0000673215 needs 11 (0.00006732150), while 458.3333333 already has nine
    // digits at six decimals.
    const std::pair<double, const char*> cases[] = {
        {1219.235343, "1219.235343"},    {458.3333333, "458.333333"},    {1.0, "1.000000"},
        {0.656250, "0.6562500"},         {0.1, "0.1000000"},             {0.099999999999, "0.1000000"},
        {0.0000673215, "0.00006732150"}, {-0.0000673215, "-0.00006732150"}, {1e-6, "0.000001000000"},
        {1e-12, "0.000000000001000000"}, {0.0, "0.000000"},              {-1e-300 * 0, "0.000000"},
        {123456789012.5, "123456789012.500000"}, {2.5e-6, "0.000002500000"},
    };
    // 0.099999999999 rounds up to 0.1000000, and negative zero prints without a sign.
    for (auto [v, text] : cases) EXPECT_EQ(format_value(v, false), text) << v;
    // Even a subnormal value stays in fixed point.
    EXPECT_EQ(format_value(1e-320, false).find('e'), std::string::npos);
    // An empty Value prints as the missing mark.
    EXPECT_EQ(format_value(Value(), false), ".");
    // With the second argument true, 3.0 prints as the bare integer 3.
    EXPECT_EQ(format_value(3.0, true), "3");
}

}  // namespace
