// kvcapture.exe started with command lines of our making: the program's name (quoted or
// not) and the blanks after it are taken off, and a quoted output path keeps its blanks.
// Under Wine the machine has none of our drivers, so what it writes is an empty machine.
// Only the system's own calls here, as any program would start it.
#include "program_run.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>

namespace fs = std::filesystem;

namespace {

using kvwin32_test::own_folder;

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream o;
    o << in.rdbuf();
    return o.str();
}

class KvcaptureEntry : public ::testing::Test {
  protected:
    void SetUp() override {
        program = own_folder().parent_path() / "bin" / "kvcapture.exe";
        ASSERT_TRUE(fs::exists(program)) << program;
        dir = fs::temp_directory_path() / "kvwin32 kvcapture test";
        fs::remove_all(dir);
        fs::create_directories(dir / "out folder");
    }
    void TearDown() override { fs::remove_all(dir); }

    // Runs the program with exactly this command line, its standard output and error
    // into `printed`; the exit code, or -1.
    long run(std::string command_line) {
        fs::path out = dir / "printed.txt";
        long code = kvwin32_test::run_program(program, std::move(command_line), out);
        printed = read_file(out);
        return code;
    }

    fs::path program, dir;
    std::string printed;
};

TEST_F(KvcaptureEntry, AQuotedPathKeepsItsBlanksAfterAQuotedProgramName) {
    // A copy in a folder with a blank, so the name's quotes are what ends it.
    fs::create_directories(dir / "bin folder");
    fs::copy_file(program, dir / "bin folder" / "kvcapture.exe");
    program = dir / "bin folder" / "kvcapture.exe";
    fs::path file = dir / "out folder" / "customer a.json";
    EXPECT_EQ(run("\"" + program.string() + "\"   \"" + file.string() + "\" --keep-serials"), 0)
        << printed;
    EXPECT_EQ(printed, "kvcapture: wrote " + file.string() + ": 0 controllers, 0 drives\r\n");
    std::string text = read_file(file);
    EXPECT_NE(text.find("\n  \"controllers\": []\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\n  \"drives\": [],\n"), std::string::npos) << text;
    // Kept serials: the comment does not claim pseudonyms.
    EXPECT_EQ(text.find("Serial numbers are pseudonyms."), std::string::npos) << text;
}

TEST_F(KvcaptureEntry, AProgramNameWithoutQuotesEndsAtTheFirstBlank) {
    // Only where the build's path has no blank of its own.
    if (program.string().find(' ') != std::string::npos)
        GTEST_SKIP() << "the program's path has a blank: " << program;
    fs::path file = dir / "out folder" / "b.json";
    EXPECT_EQ(run(program.string() + "\t \"" + file.string() + "\""), 0) << printed;
    EXPECT_EQ(printed, "kvcapture: wrote " + file.string() + ": 0 controllers, 0 drives\r\n");
    EXPECT_NE(read_file(file).find("Serial numbers are pseudonyms."), std::string::npos);
}

TEST_F(KvcaptureEntry, HelpAndWrongCommandLines) {
    EXPECT_EQ(run("kvcapture.exe --help"), 0);
    EXPECT_EQ(printed.rfind("usage: kvcapture OUTPUT.json [--keep-serials]\r\n", 0), 0u) << printed;
    // Unquoted, the blank splits the path into two outputs; nothing is written.
    fs::path file = dir / "out folder" / "c d.json";
    EXPECT_EQ(run("kvcapture.exe " + file.string()), 2) << printed;
    EXPECT_TRUE(fs::is_empty(dir / "out folder"));
    EXPECT_EQ(run("kvcapture.exe"), 2) << printed;
    EXPECT_EQ(run("\"kvcapture.exe\" --bogus"), 2) << printed;
    // A folder that does not exist: the file cannot be written.
    EXPECT_EQ(run("kvcapture.exe \"" + (dir / "no folder" / "x.json").string() + "\""), 1)
        << printed;
    EXPECT_EQ(printed.rfind("kvcapture: cannot write ", 0), 0u) << printed;
}

} // namespace
