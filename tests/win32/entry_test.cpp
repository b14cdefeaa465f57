// The program's entry: kvupdate.exe started with a command line of our making gets it
// as Windows hands it over (the program's name and the blanks after it taken off by the
// C runtime, everything else as it is). Only the system's own calls here: the program
// is started as any other program would start it.
#include "program_run.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace fs = std::filesystem;

namespace {

using kvwin32_test::own_folder;
using kvwin32_test::run_program;

std::string line_starting(const fs::path& log, const std::string& start) {
    std::ifstream in(log);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.rfind(start, 0) == 0)
            return line.substr(start.size());
    }
    return "<no line starting \"" + start + "\">";
}

TEST(Entry, TheCommandLineReachesTheToolAsWindowsGivesIt) {
    fs::path program = own_folder().parent_path() / "bin" / "kvupdate.exe";
    ASSERT_TRUE(fs::exists(program)) << program;
    fs::path dir = fs::temp_directory_path() / "kvwin32 entry test";
    fs::remove_all(dir);
    fs::create_directories(dir);
    fs::path log = dir / "run log.txt";

    // The program's name in quotes and blanks after it go; the rest stays as typed, its
    // quotes too (the tool drops those of the log path itself, whose blank they keep).
    std::string rest = "/s /log=\"" + log.string() + "\" /debug";
    EXPECT_EQ(run_program(program, "\"" + program.string() + "\"    " + rest), 1);
    ASSERT_TRUE(fs::exists(log));
    EXPECT_EQ(line_starting(log, "Command Line: "), rest);
    EXPECT_EQ(line_starting(log, "        Log Path:          "), log.string());

    // Without quotes around the name: it ends at the first blank (so only where the
    // build's path has none). The default log goes to the current folder, ours here.
    if (program.string().find(' ') == std::string::npos) {
        fs::path saved = fs::current_path();
        fs::current_path(dir);
        EXPECT_EQ(run_program(program, program.string() + "   /s"), 1);
        fs::current_path(saved);
        EXPECT_EQ(line_starting(dir / "kvupdlog.txt", "Command Line: "), "/s");
    }
    fs::remove_all(dir);
}

} // namespace
