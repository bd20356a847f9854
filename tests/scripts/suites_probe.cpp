// A test program for suites_lister.sh, which checks how the suite lister
// (tests/support/GTestSuitesList.cmake) spreads a program's suites over
// CTest tests: suites of known sizes, cases that fork, a disabled suite and case.
// Every case appends its name ("Suite.Case") to the file $KV_PROBE_LOG; a
// case whose name $KV_PROBE_SKIP matches (a regular expression) is skipped,
// and one that $KV_PROBE_FAIL matches fails.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>

namespace {

bool matches(const char* variable, const std::string& name) {
    const char* pattern = std::getenv(variable);
    return pattern != nullptr && std::regex_search(name, std::regex(pattern));
}

void probe() {
    const testing::TestInfo* info = testing::UnitTest::GetInstance()->current_test_info();
    const std::string name = std::string(info->test_suite_name()) + "." + info->name();
    if (const char* log = std::getenv("KV_PROBE_LOG")) {
        std::FILE* f = std::fopen(log, "a");
        ASSERT_NE(f, nullptr) << log;
        std::fprintf(f, "%s\n", name.c_str());
        ASSERT_EQ(std::fclose(f), 0) << log;
    }
    if (matches("KV_PROBE_SKIP", name)) GTEST_SKIP() << "skipped as asked";
    EXPECT_FALSE(matches("KV_PROBE_FAIL", name)) << name << " fails as asked";
}

// A case that forks (the lister finds fork( in its body) waits for its child.
void waitForChild(pid_t child) {
    ASSERT_GE(child, 0);
    if (child == 0) _exit(0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

class Numbered : public testing::TestWithParam<int> {};
class Forked : public testing::TestWithParam<int> {};

} // namespace

TEST(Alpha, One) { probe(); }
TEST(Alpha, Two) { probe(); }
TEST(Alpha, Three) { probe(); }
TEST(Beta, One) { probe(); }
TEST(Beta, Two) { probe(); }
TEST(Beta, DISABLED_Three) { probe(); }
TEST(Child, One) {
    waitForChild(fork());
    probe();
}
TEST(DISABLED_Off, One) { probe(); }
TEST_P(Numbered, Case) { probe(); }
TEST_P(Forked, Case) {
    waitForChild(fork());
    probe();
}

INSTANTIATE_TEST_SUITE_P(Of40, Numbered, testing::Range(0, 40));
INSTANTIATE_TEST_SUITE_P(Of50, Numbered, testing::Range(0, 50));
INSTANTIATE_TEST_SUITE_P(Of10, Numbered, testing::Range(0, 10));
INSTANTIATE_TEST_SUITE_P(Of9, Forked, testing::Range(0, 9));
