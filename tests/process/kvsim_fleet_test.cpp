// kvsim fleet on 20 machines: a package run against each, in parallel, the table, the
// JSON and the HTML page (opened in a headless browser, its screenshot kept in the build
// folder), the exit code, and the given machine files unchanged.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <tuple>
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

std::vector<std::string> browser(const fs::path& dir, std::vector<std::string> what,
                                 const fs::path& page) {
    std::vector<std::string> args = {"timeout",
                                     "120",
                                     "chromium",
                                     "--headless",
                                     "--disable-gpu",
                                     "--no-first-run",
                                     "--disable-background-networking",
                                     "--disable-component-update",
                                     "--disable-sync",
                                     "--user-data-dir=" + (dir / "chromium-profile").string()};
    args.insert(args.end(), what.begin(), what.end());
    if (::geteuid() == 0)
        args.push_back("--no-sandbox");
    args.push_back("file://" + page.string());
    return args;
}

std::string ata(const std::string& id, const std::string& model, const std::string& serial,
                const std::string& firmware) {
    return R"({"kind": "ata", "id": ")" + id + R"(", "model": ")" + model + R"(", "serial": ")" +
           serial + R"(", "firmware": ")" + firmware + R"("})";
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
              {"model": "KORVALE KV-N800 480GB", "old_firmware": "KN800A12", "new_firmware": "KN800A13", "image": "bad"},
              {"model": "KORVALE KV-N8OO 960GB", "old_firmware": "KN800A12", "new_firmware": "KN800A13", "image": "good"}],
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

    // The table: one line per drive, the totals above it, a failed drive's reason and
    // log under its line, and the package's entries below it, the one with a typo in
    // its model marked.
    EXPECT_NE(table.find("machine-00.json"), std::string::npos) << table;
    EXPECT_NE(table.find("reboot required"), std::string::npos) << table;
    EXPECT_EQ(table.rfind("fleet of kvupdate-fleet: 20 machines, 40 drives: 17 success, 2 failed, "
                          "1 reboot required, 20 not updated\n",
                          0),
              0u)
        << table;
    const std::string download_failed = "failed NVMe download.";
    const size_t at_11 = table.find("machine-11.json ");
    ASSERT_NE(at_11, std::string::npos) << table;
    const std::string after_11 = table.substr(table.find('\n', at_11) + 1);
    EXPECT_EQ(after_11.rfind("    reason: Device SN: ", 0), 0u) << table;
    EXPECT_LT(after_11.find(download_failed), after_11.find('\n')) << table;
    EXPECT_NE(after_11.find("\n    error: code 4, subcode "), std::string::npos) << table;
    EXPECT_NE(after_11.find("fleet-logs/011-machine-11.json/run.log\n"), std::string::npos)
        << table;
    EXPECT_NE(table.find("  2 KORVALE KV-N8OO 960GB  KN800A12 -> KN800A13 good        0       0 "
                         "     0      0 <- matched no drive\n"),
              std::string::npos)
        << table;
    EXPECT_NE(table.find("  0 KORVALE KV-N800 960GB  KN800A12 -> KN800A13 good       19      17 "
                         "     1      1\n"),
              std::string::npos)
        << table;

    json j = json::parse(read_file(dir / "fleet.json"));
    EXPECT_EQ(j.at("exit_code"), 1);
    EXPECT_EQ(j.at("totals"), json::parse(R"({"machines": 20, "drives": 40, "success": 17,
        "failed": 2, "reboot_required": 1, "none": 20, "drives_needing_another_run": 0,
        "machines_needing_another_run": 0, "runs_not_ended": 0})"));
    const json& entries = j.at("package").at("entries");
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].at("fields").at("model"), "KORVALE KV-N800 960GB");
    EXPECT_EQ(entries[0].at("fields").at("image"), "good");
    const std::tuple<int, int, int, int, bool> coverage[] = {
        {19, 17, 1, 1, false}, {1, 0, 1, 0, false}, {0, 0, 0, 0, true}};
    for (size_t e = 0; e < 3; ++e) {
        SCOPED_TRACE(e);
        const auto& [matched, updated, failed, reboot, none] = coverage[e];
        EXPECT_EQ(entries[e].at("matched"), matched);
        EXPECT_EQ(entries[e].at("updated"), updated);
        EXPECT_EQ(entries[e].at("failed"), failed);
        EXPECT_EQ(entries[e].at("reboot_required"), reboot);
        EXPECT_EQ(entries[e].at("matched_no_drive"), none);
    }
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
        EXPECT_FALSE(kv.at("serial").get<std::string>().empty());
        EXPECT_EQ(kv.at("entry"), i == 5 ? 1 : 0);
        // The log stays where the fleet says, with the run's own lines.
        EXPECT_NE(read_file(m.at("log").get<std::string>()).find("End Timestamp"),
                  std::string::npos);
        EXPECT_TRUE(other.at("reason").is_null());
        if (i == 5 || i == 11) {
            EXPECT_EQ(kv.at("outcome"), "failed");
            EXPECT_EQ(kv.at("revision_after"), "KN800A12");
            EXPECT_EQ(m.at("exit_code"), 1);
            // The drive's reason: the tool's failure line and the error record under it.
            const json& reason = kv.at("reason");
            ASSERT_TRUE(reason.is_object()) << kv;
            EXPECT_NE(reason.at("line").get<std::string>().find(i == 5 ? "failed NVMe activation."
                                                                       : download_failed),
                      std::string::npos)
                << reason;
            EXPECT_EQ(reason.at("error").at("code"), 4) << reason;
            EXPECT_FALSE(reason.at("error").at("location").get<std::string>().empty());
        } else if (i == 17) {
            EXPECT_NE(kv.at("reason").at("line").get<std::string>().find(
                          "Did not successfully update from firmware KN800A12 to KN800A13"),
                      std::string::npos)
                << kv;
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
            EXPECT_TRUE(kv.at("reason").is_null());
            EXPECT_EQ(kv.at("steps"), json::parse(R"({"done": 1, "registered": 0})"));
            EXPECT_EQ(kv.at("needs_another_run"), false);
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
    // A folder for the logs that cannot be made: a file stands in its way.
    std::ofstream(dir / "in-the-way") << "x";
    args = {(bin_dir / "kvsim").string(), "fleet",  "kvupdate-fleet",
            a.filename().string(),        "--logs", "in-the-way/logs"};
    EXPECT_EQ(run_in(dir, args, dir / "fleet.txt"), 1);
    EXPECT_NE(read_file(dir / "fleet.txt").find("cannot make the folder in-the-way/logs"),
              std::string::npos)
        << read_file(dir / "fleet.txt");
    // A machine file a fleet run left, given again with the same folder for the logs:
    // refused before its folder is made anew, and the file kept.
    fs::copy_file(a, dir / "machine.json");
    args = {(bin_dir / "kvsim").string(), "fleet", "kvupdate-fleet", "machine.json"};
    ASSERT_EQ(run_in(dir, args, dir / "fleet.txt"), 0) << read_file(dir / "fleet.txt");
    const std::string left = "fleet-logs/000-machine.json/machine.json";
    const std::string left_text = read_file(dir / left);
    args = {(bin_dir / "kvsim").string(), "fleet", "kvupdate-fleet", left};
    EXPECT_EQ(run_in(dir, args, dir / "fleet.txt"), 1);
    EXPECT_NE(read_file(dir / "fleet.txt").find("which this run makes anew: give another --logs"),
              std::string::npos)
        << read_file(dir / "fleet.txt");
    EXPECT_EQ(read_file(dir / left), left_text);
    args.insert(args.end(), {"--logs", "second-run"});
    EXPECT_EQ(run_in(dir, args, dir / "fleet.txt"), 0) << read_file(dir / "fleet.txt");
    // A run's folder that cannot be made: a file where the baseline's runs go.
    fs::create_directories(dir / "blocked");
    std::ofstream(dir / "blocked" / "baseline") << "x";
    args = {(bin_dir / "kvsim").string(),
            "fleet",
            "kvupdate-fleet",
            a.filename().string(),
            "--baseline",
            "kvupdate-fleet",
            "--logs",
            "blocked"};
    EXPECT_EQ(run_in(dir, args, dir / "fleet.txt"), 1);
    EXPECT_NE(read_file(dir / "fleet.txt").find("cannot make " + (dir / "blocked").string()),
              std::string::npos)
        << read_file(dir / "fleet.txt");
    // A kvsim without the kvpack that reads packages beside it.
    fs::create_directories(dir / "alone");
    fs::copy_file(bin_dir / "kvsim", dir / "alone" / "kvsim");
    args = {(dir / "alone" / "kvsim").string(), "fleet", "kvupdate-fleet", a.filename().string()};
    EXPECT_EQ(run_in(dir, args, dir / "fleet.txt"), 1);
    EXPECT_NE(read_file(dir / "fleet.txt")
                  .find("cannot read the package: no kvpack at " + (dir / "alone/kvpack").string()),
              std::string::npos)
        << read_file(dir / "fleet.txt");
    // A package that is not a program.
    args = {(bin_dir / "kvsim").string(), "fleet", "package.json", a.filename().string()};
    EXPECT_EQ(run_in(dir, args, dir / "fleet.txt"), 1);
    EXPECT_NE(read_file(dir / "fleet.txt").find("not a program"), std::string::npos);
}

// Texts of a machine file, and its file name, reach the page as text, never as markup,
// and the name reaches the log's folder and the page's links only in a safe form.
TEST_F(Fleet, ThePageShowsMachineTextsAsText) {
    package();
    fs::path a = machine(0, nvme("kv", "KORVALE <img src=x> & KV"));
    const std::string odd = "rack \"7\" <i>&#x3c;?q=1.json";
    fs::rename(a, dir / odd);
    std::vector<std::string> args = {(bin_dir / "kvsim").string(),
                                     "fleet",
                                     "kvupdate-fleet",
                                     odd,
                                     "--html",
                                     "pages/page.html",
                                     "--logs",
                                     "logs of the run"};
    fs::create_directories(dir / "pages");
    EXPECT_EQ(run_in(dir, args, dir / "fleet.txt"), 0) << read_file(dir / "fleet.txt");
    std::string html = read_file(dir / "pages/page.html");
    EXPECT_EQ(html.find("<img"), std::string::npos) << html;
    EXPECT_EQ(html.find("<i>"), std::string::npos) << html;
    EXPECT_NE(html.find("KORVALE &lt;img src=x&gt; &amp; KV"), std::string::npos) << html;
    EXPECT_NE(html.find("rack &quot;7&quot; &lt;i&gt;&amp;#x3c;?q=1.json"), std::string::npos)
        << html;
    // The run's folder: its number and the name with every other byte replaced; the
    // link to its log relative to the page and percent-encoded.
    const std::string folder = "000-rack__7___i___x3c__q_1.json";
    EXPECT_TRUE(fs::exists(dir / "logs of the run" / folder / "run.log"));
    EXPECT_NE(html.find("href=\"../logs%20of%20the%20run/" + folder + "/run.log\""),
              std::string::npos)
        << html;
}

// Packages whose runs would prove nothing are refused before any run, with one line
// that names the cause and exit code 2.
TEST_F(Fleet, PackagesRefusedBeforeAnyRun) {
    package();
    fs::path a = machine(0, nvme("kv", "KORVALE KV-N800 960GB"));
    // An inconsistent package: the only image of an entry renamed inside the file (kvpack
    // refuses to build one).
    std::string bytes = read_file(dir / "kvupdate-fleet");
    const size_t at = bytes.rfind(std::string("bad\0", 4));
    ASSERT_NE(at, std::string::npos);
    bytes.replace(at, 3, "bat");
    std::ofstream(dir / "kvupdate-inconsistent", std::ios::binary) << bytes;
    fs::permissions(dir / "kvupdate-inconsistent", fs::perms::owner_all);
    // A Windows program: what kvpack packs onto kvupdate.exe starts as every PE does.
    std::ofstream(dir / "kvupdate-mypackage.exe", std::ios::binary) << "MZ\x90" << bytes;
    fs::permissions(dir / "kvupdate-mypackage.exe", fs::perms::owner_all);
    const struct {
        std::string program, cause;
    } cases[] = {
        {(bin_dir / "kvupdate").string(),
         " carries no package: it would run from its command line and leave every drive alone"},
        {"kvupdate-mypackage.exe",
         "kvupdate-mypackage.exe is a Windows program: pack the same description onto the "
         "Linux kvupdate"},
        {"kvupdate-inconsistent",
         "kvupdate-inconsistent: malformed package (fails the binary consistency check): "
         "Binary is inconsistent. Packed binary bad is configured but does not exist.; "
         "kvupdate would not run it"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.program);
        // The baseline is read as the package is, by the same code: one case of it.
        const bool with_baseline = &c == &cases[0];
        for (const char* role : {"package", "baseline"}) {
            if (std::string(role) == "baseline" && !with_baseline)
                continue;
            std::vector<std::string> args = {(bin_dir / "kvsim").string(), "fleet"};
            if (std::string(role) == "package")
                args.push_back(c.program);
            else
                args.insert(args.end(), {"kvupdate-fleet", "--baseline", c.program});
            args.push_back(a.filename().string());
            fs::remove_all(dir / "fleet-logs");
            EXPECT_EQ(run_in(dir, args, dir / "fleet.txt"), 2) << role;
            const std::string out = read_file(dir / "fleet.txt");
            EXPECT_NE(out.find(c.cause), std::string::npos) << out;
            EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
            EXPECT_FALSE(fs::exists(dir / "fleet-logs")) << "no run: " << out;
        }
    }
    // The usage says what 2 means.
    std::vector<std::string> help = {(bin_dir / "kvsim").string(), "--help"};
    EXPECT_EQ(run_in(dir, help, dir / "help.txt"), 0);
    EXPECT_NE(read_file(dir / "help.txt").find("2 also for a PACKAGE the fleet will not run"),
              std::string::npos)
        << read_file(dir / "help.txt");
}

// A run that leaves no report to read is its machine's failure, with the reason; the
// other machines are reported as ever. The programs stand in for a kvupdate that
// misbehaves: a script carrying a real package (kvpack packs any file).
TEST_F(Fleet, ARunWithoutAReportIsItsMachinesFailure) {
    package();
    fs::path a = machine(0, nvme("kv", "KORVALE KV-N800 960GB"));
    const struct {
        std::string name, script, error;
    } cases[] = {
        {"exits", "echo 'cannot start: out of luck' >&2; exit 7",
         "no run report (exit code 7): cannot start: out of luck"},
        {"crashes", "kill -SEGV $$", "ended by signal 11"},
        {"garbled", "echo '{\"schema\": ' > report.json; exit 0", "run report cannot be read: "},
        {"newer", "echo '{\"schema\": 2}' > report.json; exit 0",
         "run report of schema 2; the fleet reads 1"},
        {"early",
         "echo '{\"schema\": 1, \"stopped_early\": \"resources\", \"records\": []}' > "
         "report.json; exit 1",
         "the run stopped early: resources"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::ofstream(dir / "tool.sh") << "#!/bin/sh\n" << c.script << "\nexit 0\n";
        fs::permissions(dir / "tool.sh", fs::perms::owner_all);
        tool({"kvpack", "build", "package.json", "-o", "kvupdate-" + c.name, "--tool", "tool.sh"});
        std::vector<std::string> args = {
            (bin_dir / "kvsim").string(), "fleet",  "kvupdate-" + c.name,
            a.filename().string(),        "--json", "fleet.json"};
        EXPECT_EQ(run_in(dir, args, dir / "fleet.txt"), 1);
        const std::string out = read_file(dir / "fleet.txt");
        EXPECT_NE(out.find("    error: " + c.error), std::string::npos) << out;
        EXPECT_NE(out.find("1 run did not end normally"), std::string::npos) << out;
        const json j = json::parse(read_file(dir / "fleet.json"));
        EXPECT_EQ(j.at("machines")[0].at("error").get<std::string>().rfind(c.error, 0), 0u) << j;
        EXPECT_EQ(j.at("totals").at("runs_not_ended"), 1);
    }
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

namespace {

// Two versions of a package on one fleet: the new one brings the SATA drives a chain of
// three steps, of which a silent run carries out the first, and an image its NVMe drive
// refuses where the old one updated it. The page, read back from a headless browser,
// shows the totals, a reason, the chain and the regression.
TEST_F(Fleet, TwoVersionsComparedOnOneFleet) {
    const fs::path images = fs::path(KV_SOURCE_DIR) / "examples" / "images";
    tool({"kvsim", "make-image", "good.bin", "--model", "KORVALE KV-N800*", "--revision",
          "KN800A13", "--over", "KN800A12"});
    tool({"kvsim", "make-image", "bad.bin", "--model", "KORVALE KV-X*", "--revision", "KN800A13"});
    const std::string image_list = R"("good": "good.bin", "bad": "bad.bin", "b08": ")" +
                                   (images / "kvs500_ks500b08.bin").string() + R"(", "c01": ")" +
                                   (images / "kvs510_from_b08.bin").string() + R"(", "c02": ")" +
                                   (images / "kvs510_ks510c02.bin").string() + R"(")";
    auto entry = [](const std::string& model, const std::string& old_fw, const std::string& new_fw,
                    const std::string& new_model, const std::string& image) {
        return R"({"model": ")" + model + R"(", "old_firmware": ")" + old_fw +
               R"(", "new_firmware": ")" + new_fw + R"(", "new_model": ")" + new_model +
               R"(", "image": ")" + image + R"("})";
    };
    const std::string n800 = "KORVALE KV-N800 960GB", s500 = "KORVALE KV-S500 480GB",
                      s510 = "KORVALE KV-S510 480GB";
    std::ofstream(dir / "old.json")
        << R"({"strategy": "monmb", "customer": "Generic", "silent": true, "entries": [)"
        << entry(n800, "KN800A12", "KN800A13", n800, "good") << ","
        << entry(s500, "KS500B07", "KS500B08", s500, "b08") << R"(], "images": {)" << image_list
        << "}}";
    std::ofstream(dir / "new.json")
        << R"({"strategy": "monmb", "customer": "Generic", "silent": true, "entries": [)"
        << entry(n800, "KN800A12", "KN800A13", n800, "bad") << ","
        << entry(s500, "KS500B07", "KS500B08", s500, "b08") << ","
        << entry(s500, "KS500B08", "KS510C01", s510, "c01") << ","
        << entry(s510, "KS510C01", "KS510C02", s510, "c02") << R"(], "images": {)" << image_list
        << "}}";
    tool({"kvpack", "build", "old.json", "-o", "kvupdate-old"});
    tool({"kvpack", "build", "new.json", "-o", "kvupdate-new"});

    const std::string long_name =
        "customer-a-datacenter-frankfurt-rack-17-unit-42-storage-node.json";
    std::ofstream(dir / long_name)
        << R"({"release": "10", "controllers": [{"kind": "inbox_nvme", "disks": [{"drive": )"
        << R"({"kind": "nvme", "id": "kv", "model": "KORVALE KV-N800 960GB", "serial": "N1", )"
        << R"("firmware": "KN800A12"}}]}, {"kind": "inbox_ahci", "disks": [{"drive": )"
        << ata("sata", s500, "S1", "KS500B07") << "}]}]}";
    // S3 runs a revision only the new package's last step updates from.
    std::ofstream(dir / "b.json")
        << R"({"release": "10", "controllers": [{"kind": "inbox_ahci", "disks": [{"drive": )"
        << ata("sata", s500, "S2", "KS500B07") << R"(}, {"drive": )"
        << ata("sata510", s510, "S3", "KS510C01") << "}]}]}";

    std::vector<std::string> args = {(bin_dir / "kvsim").string(),
                                     "fleet",
                                     "kvupdate-new",
                                     long_name,
                                     "b.json",
                                     "--baseline",
                                     "kvupdate-old",
                                     "--json",
                                     "fleet.json",
                                     "--html",
                                     "fleet.html"};
    EXPECT_EQ(run_in(dir, args, dir / "fleet.txt"), 1) << "a regression";
    const std::string text = read_file(dir / "fleet.txt");

    // Text: the totals, the machines that need another run, the comparison with the
    // regression first, the chain's step.
    EXPECT_EQ(text.rfind("fleet of kvupdate-new: 2 machines, 4 drives: 3 success, 1 failed, 0 "
                         "reboot required, 0 not updated\n"
                         "fleet: 2 machines need another run (2 drives updated only part of the "
                         "way); 0 runs did not end normally\n",
                         0),
              0u)
        << text;
    const size_t against = text.find("against the baseline kvupdate-old: 1 regression, 3 changed, "
                                     "0 the same\nchange ");
    ASSERT_NE(against, std::string::npos) << text;
    const std::string first = text.substr(text.find('\n', text.find('\n', against) + 1) + 1);
    EXPECT_EQ(first.rfind("regression " + long_name + "  KORVALE KV-N800 960GB N1     success", 0),
              0u)
        << text;
    EXPECT_LT(first.find("outcome success -> failed"), first.find('\n')) << text;
    EXPECT_NE(text.find("applicable success, step 1 of 3 KS500B07 -> KS500B08"), std::string::npos)
        << text;
    EXPECT_NE(text.find("<- later step of entry 1's chain (another run)"), std::string::npos)
        << text;

    // JSON: the steps, the comparison, both runs' machines.
    const json j = json::parse(read_file(dir / "fleet.json"));
    EXPECT_EQ(j.at("exit_code"), 1);
    const json& sata = j.at("machines")[1].at("drives")[0];
    EXPECT_EQ(sata.at("outcome"), "success");
    EXPECT_EQ(sata.at("steps"), json::parse(R"({"done": 1, "registered": 3})"));
    EXPECT_EQ(sata.at("needs_another_run"), true);
    EXPECT_EQ(j.at("machines")[1].at("needs_another_run"), true);
    EXPECT_EQ(j.at("totals").at("machines_needing_another_run"), 2);
    const json& entries = j.at("package").at("entries");
    EXPECT_EQ(entries[1].at("matched"), 2);
    // Entry 2 is reached by the chain's next run; entry 3 matched a drive of its own.
    EXPECT_EQ(entries[2].at("chain_of"), 1);
    EXPECT_EQ(entries[2].at("matched_no_drive"), false);
    EXPECT_TRUE(entries[3].at("chain_of").is_null());
    EXPECT_EQ(entries[3].at("matched"), 1);
    EXPECT_EQ(entries[3].at("updated"), 1);
    EXPECT_EQ(j.at("baseline").at("machines").size(), 2u);
    EXPECT_EQ(j.at("baseline").at("totals").at("success"), 3);
    EXPECT_EQ(j.at("baseline").at("totals").at("none"), 1);
    const json& comparison = j.at("comparison");
    EXPECT_EQ(comparison.at("regressions"), 1);
    ASSERT_EQ(comparison.at("drives").size(), 4u);
    const json& regression = comparison.at("drives")[0];
    EXPECT_EQ(regression.at("change"), "regression");
    EXPECT_EQ(regression.at("file"), long_name);
    EXPECT_EQ(regression.at("serial"), "N1");
    EXPECT_FALSE(regression.at("path").get<std::string>().empty());
    EXPECT_EQ(regression.at("baseline").at("outcome"), "success");
    EXPECT_EQ(regression.at("package").at("outcome"), "failed");
    EXPECT_EQ(comparison.at("drives")[1].at("change"), "changed");
    // A drive only the new package updates: an improvement, after the regressions.
    EXPECT_EQ(comparison.at("drives")[3].at("change"), "improved");
    EXPECT_EQ(comparison.at("drives")[3].at("serial"), "S3");
    EXPECT_EQ(comparison.at("drives")[3].at("baseline").at("decision"), "not applicable");
    EXPECT_NE(comparison.at("drives")[1].at("what").get<std::string>().find(
                  "outcome success -> success, step 1 of 3"),
              std::string::npos)
        << comparison;
    // A regression alone sets the exit code: on b.json no drive fails under either
    // package, and only the old package, taken as the new one, loses a drive.
    const struct {
        std::string package, baseline;
        int exit_code;
        std::string regressions;
    } directions[] = {{"kvupdate-new", "kvupdate-old", 0, "0 regressions"},
                      {"kvupdate-old", "kvupdate-new", 1, "1 regression"}};
    for (const auto& d : directions) {
        SCOPED_TRACE(d.package);
        std::vector<std::string> one = {(bin_dir / "kvsim").string(),
                                        "fleet",
                                        d.package,
                                        "b.json",
                                        "--baseline",
                                        d.baseline,
                                        "--logs",
                                        "one-machine"};
        EXPECT_EQ(run_in(dir, one, dir / "one.txt"), d.exit_code) << read_file(dir / "one.txt");
        const std::string out = read_file(dir / "one.txt");
        EXPECT_NE(out.find(" 0 failed, "), std::string::npos) << out;
        EXPECT_NE(out.find("against the baseline " + d.baseline + ": " + d.regressions),
                  std::string::npos)
            << out;
    }

    // Each version ran on its own copy of the machine: the old package's run left the
    // NVMe drive updated, the new one's did not.
    EXPECT_NE(
        read_file(dir / ("fleet-logs/baseline/000-" + long_name) / "machine.json").find("KN800A13"),
        std::string::npos);
    EXPECT_EQ(read_file(dir / ("fleet-logs/000-" + long_name) / "machine.json").find("KN800A13"),
              std::string::npos);

    // The page in a headless browser: the screenshot kept for people, the text it shows
    // read back.
    fs::path shots = bin_dir.parent_path() / "screenshots";
    fs::create_directories(shots);
    fs::path shot = shots / "fleet-baseline.png";
    fs::remove(shot);
    EXPECT_EQ(run_in(dir,
                     browser(dir, {"--window-size=1400,1100", "--screenshot=" + shot.string()},
                             dir / "fleet.html"),
                     dir / "chromium.txt"),
              0)
        << read_file(dir / "chromium.txt");
    EXPECT_TRUE(fs::exists(shot)) << read_file(dir / "chromium.txt");
    EXPECT_EQ(run_in(dir, browser(dir, {"--dump-dom"}, dir / "fleet.html"), dir / "dom.txt"), 0)
        << read_file(dir / "dom.txt");
    const std::string dom = read_file(dir / "dom.txt");
    for (const std::string& shown :
         {std::string("<span class=\"chip failed\">1 failed</span>"),
          std::string("<span class=\"chip partial\">2 machines need another run</span>"),
          std::string("failed NVMe activation."), std::string("success, step 1 of 3"),
          std::string("Against the baseline kvupdate-old: 1 regression"),
          std::string("<tr class=\"failed\"><td>regression</td><td class=\"machine\">" +
                      long_name)})
        EXPECT_NE(dom.find(shown), std::string::npos) << shown << "\n" << dom;
}

} // namespace
