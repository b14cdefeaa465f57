// The capture's command line as Windows hands it over: a path with blanks comes in
// double quotes, which keep it together and are not part of it. The machine is the
// empty one, which is what kvcapture.exe meets under Wine: the file is still written,
// with no controllers and no drives, and the one line says so.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "kvcapture/capture.h"
#include "sim/machine/sim.h"
#include "yadl/yadl_environment.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

struct LineCase {
    const char* name;
    // DIR stands for the test's own folder, whose name has no blank of its own.
    const char* command_line;
    int exit_code;
    // The file written (below DIR), for exit code 0.
    const char* written;
};

const LineCase kLines[] = {
    {"quoted_path", "\"DIR/with blank/out.json\"", 0, "with blank/out.json"},
    {"quoted_path_then_option", "\"DIR/with blank/out.json\" --keep-serials", 0,
     "with blank/out.json"},
    {"option_then_quoted_path", "--keep-serials  \"DIR/with blank/out.json\"", 0,
     "with blank/out.json"},
    {"quotes_inside_the_path", "DIR/\"with blank\"/out.json", 0, "with blank/out.json"},
    {"quoted_option", "\"--keep-serials\" DIR/plain.json", 0, "plain.json"},
    // Without quotes the blank ends the path, and two paths are one too many.
    {"unquoted_blank", "DIR/with blank/out.json", 2, nullptr},
    {"empty_quotes", "\"\"", 2, nullptr},
    {"quoted_unknown_option", "\"--bogus\" DIR/plain.json", 2, nullptr},
    {"two_quoted_paths", "\"DIR/with blank/a.json\" \"DIR/with blank/b.json\"", 2, nullptr},
};

void PrintTo(const LineCase& c, std::ostream* os) {
    *os << c.command_line;
}

class CaptureLine : public ::testing::TestWithParam<LineCase> {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/kvcapture_line_XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir = tmpl;
        fs::create_directories(dir / "with blank");
        yadl_environment_reset_for_tests();
        kvsim::load_machine_text("{}");
    }
    void TearDown() override {
        fs::remove_all(dir);
        kvsim::load_default_machine();
        yadl_environment_reset_for_tests();
    }

    fs::path dir;
};

TEST_P(CaptureLine, APathInQuotesKeepsItsBlanks) {
    const LineCase& c = GetParam();
    std::string line = c.command_line;
    for (size_t at; (at = line.find("DIR")) != std::string::npos;)
        line.replace(at, 3, dir.string());

    ::testing::internal::CaptureStdout();
    int rc = kvcapture_main(line.c_str());
    std::string printed = ::testing::internal::GetCapturedStdout();
    ASSERT_EQ(rc, c.exit_code) << line;

    if (c.written == nullptr) {
        EXPECT_EQ(printed, "");
        // Nothing at all is written on a wrong command line.
        EXPECT_TRUE(fs::is_empty(dir / "with blank"));
        EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
        return;
    }
    fs::path file = dir / c.written;
    EXPECT_EQ(printed, "kvcapture: wrote " + file.string() + ": 0 controllers, 0 drives\n");
    ASSERT_TRUE(fs::exists(file));
    json m = json::parse(std::ifstream(file));
    EXPECT_EQ(m.at("release"), "10");
    EXPECT_EQ(m.at("controllers"), json::array());
    EXPECT_EQ(m.at("drives"), json::array());
    // The capture is a machine the simulator loads.
    yadl_environment_reset_for_tests();
    std::ifstream in(file);
    EXPECT_NO_THROW(kvsim::load_machine_text(std::string(std::istreambuf_iterator<char>(in), {})));
}

INSTANTIATE_TEST_SUITE_P(Lines, CaptureLine, ::testing::ValuesIn(kLines),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
