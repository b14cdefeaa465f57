// kvsim fleet on 20 machines: a package run against each, in parallel, the table, the
// JSON and the HTML page (opened in a headless browser, its screenshot kept in the build
// folder), the exit code, and the given machine files unchanged.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "support/process_run.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

const fs::path bin_dir = KV_BIN_DIR;

using process_run::read_file;

// kvsim fleet starts kvupdate runs of its own and the page test a browser: the test's
// environment goes along (without a machine file), programs are found on PATH, and each
// run's output goes to a file of its own. `args` starts with the program.
int run_in(const fs::path& dir, std::vector<std::string> args, const fs::path& output) {
    const std::string program = args.front();
    args.erase(args.begin());
    return process_run::run_in(dir, program, std::move(args), "",
                               {.output = output, .inherit_environment = true});
}

std::string nvme(const std::string& id, const std::string& model, const std::string& extra = "") {
    return R"({"kind": "nvme", "id": ")" + id + R"(", "model": ")" + model +
           R"(", "firmware": "KN800A12")" + extra + "}";
}

class Fleet : public ::testing::Test {
  protected:
    void SetUp() override {
        dir = fs::temp_directory_path() / ("kv_fleet_" + std::to_string(::getpid()));
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }

    void tool(std::vector<std::string> args) {
        args.insert(args.begin(), (bin_dir / args[0]).string());
        args.erase(args.begin() + 1);
        ASSERT_EQ(run_in(dir, args, dir / "tool.txt"), 0) << read_file(dir / "tool.txt");
    }

    // A monb package: the 960GB model gets its image, the 480GB model one made for
    // another model (the drive refuses it).
    void package() {
        tool({"kvsim", "make-image", "good.bin", "--model", "KORVALE KV-N800*", "--revision",
              "KN800A13", "--over", "KN800A12"});
        tool({"kvsim", "make-image", "bad.bin", "--model", "KORVALE KV-X*", "--revision",
              "KN800A13"});
        std::ofstream(dir / "package.json") << R"({"strategy": "monb", "customer": "Generic",
            "internal_release": false, "silent": true,
            "entries": [
              {"model": "KORVALE KV-N800 960GB", "old_firmware": "KN800A12", "new_firmware": "KN800A13", "image": "good"},
              {"model": "KORVALE KV-N800 480GB", "old_firmware": "KN800A12", "new_firmware": "KN800A13", "image": "bad"}],
            "images": {"good": "good.bin", "bad": "bad.bin"}})";
        tool({"kvpack", "build", "package.json", "-o", "kvupdate-fleet"});
    }

    fs::path machine(int i, const std::string& drive) {
        fs::path p =
            dir / ("machine-" + std::string(i < 10 ? "0" : "") + std::to_string(i) + ".json");
        std::ofstream(p)
            << R"({"release": "10", "controllers": [{"kind": "inbox_nvme", "disks": [{"drive": )"
            << drive << R"(}]}, {"kind": "inbox_nvme", "disks": [{"drive": )"
            << nvme("other", "ARDENT AD-N100 1TB") << "}]}]}";
        return p;
    }

    fs::path dir;
};

TEST_F(Fleet, TwentyMachinesReportedInTextJsonAndHtml) {
    package();
    std::vector<fs::path> machines;
    for (int i = 0; i < 20; ++i) {
        std::string drive = nvme("kv", "KORVALE KV-N800 960GB");
        if (i == 5) // an image made for another model
            drive = nvme("kv", "KORVALE KV-N800 480GB");
        if (i == 11) // every firmware download fails
            drive = nvme("kv", "KORVALE KV-N800 960GB", R"(, "faults": {"fail_opcode": 17})");
        if (i == 17) // the new firmware runs after a power cycle
            drive = nvme("kv", "KORVALE KV-N800 960GB", R"(, "activation": "power_cycle")");
        machines.push_back(machine(i, drive));
    }
    std::map<fs::path, std::string> before;
    for (const fs::path& m : machines)
        before[m] = read_file(m);

    std::vector<std::string> args = {(bin_dir / "kvsim").string(), "fleet", "kvupdate-fleet"};
    for (const fs::path& m : machines)
        args.push_back(m.filename().string());
    args.insert(args.end(), {"--json", "fleet.json", "--html", "fleet.html", "--jobs", "8"});
    int rc = run_in(dir, args, dir / "fleet.txt");
    std::string table = read_file(dir / "fleet.txt");
    EXPECT_EQ(rc, 1) << table; // two drives the package targets failed

    for (const fs::path& m : machines)
        EXPECT_EQ(read_file(m), before[m]) << m << " was changed";

    // The table: one line per drive.
    EXPECT_NE(table.find("machine-00.json"), std::string::npos) << table;
    EXPECT_NE(table.find("reboot required"), std::string::npos) << table;

    json j = json::parse(read_file(dir / "fleet.json"));
    EXPECT_EQ(j.at("exit_code"), 1);
    ASSERT_EQ(j.at("machines").size(), 20u);
    for (size_t i = 0; i < 20; ++i) {
        const json& m = j["machines"][i];
        SCOPED_TRACE(m.at("file").get<std::string>());
        EXPECT_EQ(m.at("file"), machines[i].filename().string());
        ASSERT_EQ(m.at("drives").size(), 2u);
        const json& kv = m["drives"][0];
        const json& other = m["drives"][1];
        EXPECT_EQ(kv.at("interface"), "nvme on inbox_nvme");
        EXPECT_EQ(kv.at("decision"), "applicable");
        EXPECT_EQ(kv.at("revision_before"), "KN800A12");
        EXPECT_EQ(other.at("decision"), "not applicable");
        EXPECT_EQ(other.at("outcome"), "none");
        EXPECT_EQ(other.at("revision_after"), "KN800A12");
        if (i == 5 || i == 11) {
            EXPECT_EQ(kv.at("outcome"), "failed");
            EXPECT_EQ(kv.at("revision_after"), "KN800A12");
            EXPECT_EQ(m.at("exit_code"), 1);
        } else if (i == 17) {
            EXPECT_EQ(kv.at("outcome"), "reboot required");
            // The running revision, and the drive's own words for what waits.
            const std::string after = kv.at("revision_after");
            EXPECT_EQ(after.rfind("KN800A12 (pending ", 0), 0u) << after;
            EXPECT_NE(after.find("KN800A13"), std::string::npos) << after;
            EXPECT_NE(after.find("power cycle"), std::string::npos) << after;
            EXPECT_EQ(m.at("exit_code"), 3);
        } else {
            EXPECT_EQ(kv.at("outcome"), "success");
            EXPECT_EQ(kv.at("revision_after"), "KN800A13");
            EXPECT_EQ(m.at("exit_code"), 0);
        }
    }

    std::string html = read_file(dir / "fleet.html");
    EXPECT_EQ(html.rfind("<!DOCTYPE html>", 0), 0u);
    EXPECT_EQ(html.find("<script"), std::string::npos);
    EXPECT_EQ(html.find("src="), std::string::npos) << "the page must stand alone";
    size_t rows = 0;
    for (size_t at = html.find("<details>"); at != std::string::npos;
         at = html.find("<details>", at + 1))
        ++rows;
    EXPECT_EQ(rows, 20u);
    EXPECT_NE(html.find("class=\"drive failed\""), std::string::npos);
    EXPECT_NE(html.find("class=\"drive reboot\""), std::string::npos);
    EXPECT_NE(html.find("class=\"drive ok\""), std::string::npos);

    // The page in a headless browser: it opens and draws; the screenshot stays in the
    // build folder for people to look at.
    fs::path shots = bin_dir.parent_path() / "screenshots";
    fs::create_directories(shots);
    fs::path shot = shots / "fleet-report.png";
    fs::remove(shot);
    std::vector<std::string> browser = {"timeout",
                                        "120",
                                        "chromium",
                                        "--headless",
                                        "--disable-gpu",
                                        "--no-first-run",
                                        "--disable-background-networking",
                                        "--disable-component-update",
                                        "--disable-sync",
                                        "--user-data-dir=" + (dir / "chromium-profile").string(),
                                        "--window-size=1400,1400",
                                        "--screenshot=" + shot.string()};
    if (::geteuid() == 0)
        browser.push_back("--no-sandbox");
    browser.push_back("file://" + (dir / "fleet.html").string());
    EXPECT_EQ(run_in(dir, browser, dir / "chromium.txt"), 0) << read_file(dir / "chromium.txt");
    ASSERT_TRUE(fs::exists(shot)) << read_file(dir / "chromium.txt");
    std::string png = read_file(shot);
    EXPECT_EQ(png.substr(1, 3), "PNG");
    EXPECT_GT(png.size(), 10000u);
}

TEST_F(Fleet, AllSucceededEndsWithZeroAndAMissingMachineFileStopsBeforeAnyRun) {
    package();
    fs::path a = machine(0, nvme("kv", "KORVALE KV-N800 960GB"));
    std::vector<std::string> args = {(bin_dir / "kvsim").string(), "fleet", "kvupdate-fleet",
                                     a.filename().string()};
    EXPECT_EQ(run_in(dir, args, dir / "fleet.txt"), 0) << read_file(dir / "fleet.txt");
    args.push_back("missing.json");
    EXPECT_EQ(run_in(dir, args, dir / "fleet.txt"), 1);
    EXPECT_NE(read_file(dir / "fleet.txt").find("missing.json"), std::string::npos);
    args = {(bin_dir / "kvsim").string(), "fleet", "kvupdate-fleet"};
    EXPECT_EQ(run_in(dir, args, dir / "fleet.txt"), 2);
    // An invalid machine file: named, and nothing runs.
    std::ofstream(dir / "invalid.json") << R"({"controllers": [{"kind": "floppy"}]})";
    args = {(bin_dir / "kvsim").string(), "fleet", "kvupdate-fleet", a.filename().string(),
            "invalid.json"};
    EXPECT_EQ(run_in(dir, args, dir / "fleet.txt"), 1);
    EXPECT_NE(read_file(dir / "fleet.txt").find("invalid.json"), std::string::npos);
    EXPECT_EQ(read_file(dir / "fleet.txt").find(" exit  drive "), std::string::npos)
        << "no table without runs: " << read_file(dir / "fleet.txt");
    // A report that cannot be written.
    args = {(bin_dir / "kvsim").string(), "fleet",  "kvupdate-fleet",
            a.filename().string(),        "--json", "/nonexistent-folder/fleet.json"};
    EXPECT_EQ(run_in(dir, args, dir / "fleet.txt"), 1);
    EXPECT_NE(read_file(dir / "fleet.txt").find("cannot write /nonexistent-folder/fleet.json"),
              std::string::npos)
        << read_file(dir / "fleet.txt");
    // A package that is not a program.
    args = {(bin_dir / "kvsim").string(), "fleet", "package.json", a.filename().string()};
    EXPECT_EQ(run_in(dir, args, dir / "fleet.txt"), 1);
    EXPECT_NE(read_file(dir / "fleet.txt").find("not a program"), std::string::npos);
}

// Texts of a machine file reach the page as text, never as markup.
TEST_F(Fleet, ThePageShowsMachineTextsAsText) {
    package();
    fs::path a = machine(0, nvme("kv", "KORVALE <img src=x> & KV"));
    std::vector<std::string> args = {(bin_dir / "kvsim").string(), "fleet",  "kvupdate-fleet",
                                     a.filename().string(),        "--html", "page.html"};
    EXPECT_EQ(run_in(dir, args, dir / "fleet.txt"), 0) << read_file(dir / "fleet.txt");
    std::string html = read_file(dir / "page.html");
    EXPECT_EQ(html.find("<img"), std::string::npos) << html;
    EXPECT_NE(html.find("KORVALE &lt;img src=x&gt; &amp; KV"), std::string::npos) << html;
}

// The progress line is for a terminal: `script` gives the fleet one; into a file it
// writes none.
TEST_F(Fleet, AProgressLineOnATerminalOnly) {
    package();
    fs::path a = machine(0, nvme("kv", "KORVALE KV-N800 960GB"));
    fs::path b = machine(1, nvme("kv", "KORVALE KV-N800 960GB"));
    std::string command = (bin_dir / "kvsim").string() + " fleet kvupdate-fleet " +
                          a.filename().string() + " " + b.filename().string();
    EXPECT_EQ(run_in(dir, {"script", "-qec", command, "/dev/null"}, dir / "tty.txt"), 0)
        << read_file(dir / "tty.txt");
    EXPECT_NE(read_file(dir / "tty.txt").find("fleet: 2 of 2 machines done, 0 running"),
              std::string::npos)
        << read_file(dir / "tty.txt");
    std::vector<std::string> args = {(bin_dir / "kvsim").string(), "fleet", "kvupdate-fleet",
                                     a.filename().string(), b.filename().string()};
    EXPECT_EQ(run_in(dir, args, dir / "fleet.txt"), 0);
    EXPECT_EQ(read_file(dir / "fleet.txt").find("machines done"), std::string::npos);
}

} // namespace
