// Environment detection on each Windows release the simulated machine offers.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "sim/machine/sim.h"
#include "support/log_capture.h"
#include "yadl/yadl_environment.h"

namespace {

// A machine description and the nine flags expected from it, one character per flag in the order
// flags_of writes them.
struct EnvironmentCase {
    const char* machine;
    // winpe, 7, 2008 R2, 8, 2012, 8.1, 2012 R2, 10, 2016
    const char* flags;
};

// Flattens the flags into a string so that one comparison covers them all. A value other than 0 or
// 1 becomes '?', which is how a flag that has not been detected yet shows up. EachRelease indexes
// the result by position, so the order of this list must not change alone.
std::string flags_of(const yadl_environment& e) {
    std::string s;
    for (uint32_t f : {e.winpe, e.windows7, e.server2008r2, e.windows8, e.server2012, e.windows81,
                       e.server2012r2, e.windows10, e.server2016})
        s += f == 1 ? '1' : f == 0 ? '0' : '?';
    return s;
}

// The detected flags outlive a single test, so they are reset on both sides of each one. Without
// that, a test would get the answers of whichever test asked first.
class Environment : public ::testing::Test {
  protected:
    void SetUp() override { yadl_environment_reset_for_tests(); }
    void TearDown() override {
        yadl_environment_reset_for_tests();
        kvsim::load_machine_text("{}");
    }
};

TEST_F(Environment, EachRelease) {
    const EnvironmentCase cases[] = {
        {R"({"release": "10", "winpe": true})", "100000000"},
        {R"({"release": "Vista"})", "000000000"},
        {R"({"release": "7"})", "010000000"},
        {R"({"release": "Server 2008 R2"})", "001000000"},
        {R"({"release": "8"})", "000100000"},
        {R"({"release": "Server 2012"})", "000010000"},
        {R"({"release": "8.1"})", "000001000"},
        {R"({"release": "Server 2012 R2"})", "000000100"},
        {R"({"release": "10"})", "000000010"},
        {R"({"release": "11"})", "000000010"},
        {R"({"release": "Server 2016"})", "000000001"},
        {R"({"release": "Server 2019"})", "000000001"},
    };
    for (const EnvironmentCase& c : cases) {
        SCOPED_TRACE(c.machine);
        kvsim::load_machine_text(c.machine);
        // Without this reset every case after the first would be answered from the flags of the
        // first machine.
        yadl_environment_reset_for_tests();
        // Taking a snapshot must not start detection itself; all nine flags are still unknown
        // here.
        EXPECT_EQ(flags_of(yadl_environment_snapshot()), "?????????");
        // Any of the three questions detects everything.
        const std::string want = c.flags;
        // This first question triggers detection. For "000000001" position 8 is '1', so it answers
        // 1, and the questions on positions 7 and 5 below answer 0.
        EXPECT_EQ(yadl_environment_is_server2016(), want[8] == '1' ? 1u : 0u);
        EXPECT_EQ(flags_of(yadl_environment_snapshot()), want);
        EXPECT_EQ(yadl_environment_is_windows10(), want[7] == '1' ? 1u : 0u);
        EXPECT_EQ(yadl_environment_is_windows81(), want[5] == '1' ? 1u : 0u);
    }
}

TEST_F(Environment, DetectsOnceAndKeepsTheAnswer) {
    log_capture capture;
    log_level = LOG_DETAIL;
    kvsim::load_machine_text(R"({"release": "8.1"})");
    EXPECT_EQ(yadl_environment_is_windows81(), 1u);
    // The exact text shows that detection ran once and logged one summary. Its order differs from
    // the order used by flags_of.
    EXPECT_EQ(log_capture::text(), "initialize yadl_environment\n"
                                   "Environment Keys:\n"
                                   "Windows 10:  0\n"
                                   "Windows 8.1: 1\n"
                                   "Windows 8:   0\n"
                                   "Windows 7:   0\n"
                                   "Windows Server 2012r2: 0\n"
                                   "Windows Server 2016:   0\n"
                                   "Windows Server 2012:   0\n"
                                   "Windows Server 2008r2: 0\n");
    // Another machine does not change what this process detected.
    log_capture::lines().clear();
    // There is no reset after this load on purpose: the answers must still describe the 8.1
    // machine, and the empty log shows that nothing was detected again.
    kvsim::load_machine_text(R"({"release": "10"})");
    EXPECT_EQ(yadl_environment_is_windows10(), 0u);
    EXPECT_EQ(yadl_environment_is_windows81(), 1u);
    EXPECT_TRUE(log_capture::lines().empty());
}

// WinPE takes precedence over the release it was built from. The log ends after the WinPE line,
// with no summary of release flags.
TEST_F(Environment, WinPEBuiltFromWindows10IsNotWindows10) {
    log_capture capture;
    log_level = LOG_DETAIL;
    kvsim::load_machine_text(R"({"release": "10", "winpe": true})");
    EXPECT_EQ(yadl_environment_is_windows10(), 0u);
    EXPECT_EQ(log_capture::text(), "initialize yadl_environment\nDetected WinPE via registry.\n");
    // The release flags stay 0 on WinPE, so a later question does not detect again.
    EXPECT_EQ(yadl_environment_is_server2016(), 0u);
    EXPECT_EQ(log_capture::lines().size(), 2u);
}

TEST_F(Environment, ConcurrentFirstQuestionsAgree) {
    kvsim::load_machine_text(R"({"release": "Server 2019"})");
    // The start value 7 is no valid answer, so a slot that no thread filled fails the check.
    std::vector<uint32_t> answers(8, 7);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < answers.size(); ++i)
        threads.emplace_back([&answers, i] {
            // Each thread writes only its own element, so the vector needs no lock. Odd slots ask
            // for Server 2016, which a 2019 machine answers with 1; even slots ask for Windows 10
            // and get 0.
            answers[i] = i % 2 ? yadl_environment_is_server2016() : yadl_environment_is_windows10();
        });
    // The answers may only be read once every thread has been joined.
    for (std::thread& t : threads)
        t.join();
    for (size_t i = 0; i < answers.size(); ++i)
        EXPECT_EQ(answers[i], i % 2 ? 1u : 0u) << i;
}

} // namespace
