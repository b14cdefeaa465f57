// The administrator's options of whole kvupdate processes: the run report of every
// edition's outcomes read back and held against the log and `kvsim show`; the help
// texts, which touch no device; and /check on every example machine with every example
// package, proven by the simulator's record of the commands the drives received.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <ostream>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "update_fixture.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using process_run::contains;
using process_run::read_file;

// The helper spawn changes directory before it executes a program, and a relative path would then
// be looked up in the wrong folder, so this path has to be absolute.
const fs::path bin_dir = KV_BIN_DIR;
const fs::path source_dir = KV_SOURCE_DIR;

// Starts `exe` in `dir` with exactly the environment given, output to output.txt there.
pid_t spawn(const fs::path& dir, const fs::path& exe, std::vector<std::string> args,
            std::vector<std::string> env) {
    // Both vectors come in by value because execve wants writable char pointers. The child fills
    // its argument arrays from its own copies, so the parent's strings are untouched.
    pid_t pid = ::fork();
    if (pid == 0) {
        // The child leaves through _exit, never by returning. Otherwise it would carry on as a
        // second copy of the test program and flush the buffered output it inherited. 126 means
        // the folder could not be entered, 127 that the program could not be started.
        if (::chdir(dir.c_str()) != 0)
            ::_exit(126);
        // The name is relative, so the file lands in `dir` only because chdir has already run.
        // Truncation drops the text of an earlier run in the same folder. Descriptors 1 and 2
        // share one open file and thus one offset, so the two streams append to each other instead
        // of overwriting.
        int out = ::open("output.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (out >= 0) {
            ::dup2(out, 1);
            ::dup2(out, 2);
        }
        std::string program = exe.string();
        // The arrays hold pointers into `program`, `args` and `env`, which must stay alive and
        // unchanged until execve. Each array ends with a null pointer, as execve requires.
        std::vector<char*> argv{program.data()};
        for (std::string& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        // Nothing is inherited from the test's own environment, so a KVSIM_ variable set in the
        // developer's shell cannot reach the child.
        std::vector<char*> envp;
        for (std::string& e : env)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        ::execve(program.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
    // The parent does not wait here. Each pid has to go to wait_exit once, which also reaps the
    // process; this split is what lets several runs overlap.
    return pid;
}

// Returns the low eight bits of the exit code, or -1 for a process ended by a signal, a value no
// normal exit can give.
int wait_exit(pid_t pid) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The four counts of the log's summary.
std::map<std::string, int> summary_of(const std::string& log) {
    // A line absent from the log leaves its key out instead of counting as zero, so a caller can
    // check for four entries to prove that the whole summary was printed.
    std::map<std::string, int> counts;
    // The first match in the text wins, so the log should hold a single run; callers delete the
    // old file beforehand.
    const std::pair<const char*, const char*> lines[] = {
        {"reboot_required", "    (\\d+) devices require reboot to activate firmware\\."},
        {"updated", "    (\\d+) devices updated successfully\\."},
        {"failed", "    (\\d+) devices failed to update\\."},
        {"not_appropriate", "    (\\d+) devices were not appropriate for update\\."}};
    for (const auto& [name, pattern] : lines) {
        std::smatch m;
        if (std::regex_search(log, m, std::regex(pattern)))
            counts[name] = std::stoi(m[1]);
    }
    return counts;
}

// Commands that change a drive: firmware download and activation, feature changes.
bool changes_the_drive(const json& c) {
    // The numbers are specific to each command set and must not be mixed: 0x10 counts for an NVMe
    // admin command but means nothing here for the other two.
    static const std::set<int> nvme = {0x09, 0x10, 0x11}; // set features, commit, download
    static const std::set<int> ata = {0x92, 0x93, 0xEF};  // download microcode (DMA), set features
    static const std::set<int> scsi = {0x3B, 0x15, 0x55}; // write buffer, mode select
    const std::string protocol = c["protocol"];
    // The queue matters as well as the opcode, because NVMe numbers its I/O commands separately:
    // 0x09 is Set Features on the admin queue but Dataset Management on an I/O queue.
    if (protocol == "nvme")
        return c["queue"] == "admin" && nvme.count(c["opcode"].get<int>()) > 0;
    if (protocol == "ata")
        return ata.count(c["command"].get<int>()) > 0;
    // Whatever is neither "nvme" nor "ata" is read as SCSI and must carry a cdb. The empty case is
    // settled first because the code below reads cdb[0].
    const std::vector<int> cdb = c["cdb"];
    if (cdb.empty())
        return false;
    // An ATA command carried in ATA PASS-THROUGH (16 and 12).
    if (cdb[0] == 0x85 && cdb.size() >= 16)
        return ata.count(cdb[14]) > 0;
    // The ATA command sits at byte 14 of the 16-byte form and byte 9 of the 12-byte one. With 0xA1
    // first and 0xEC (identify) at byte 9 the answer is false; with 0x92 there it is true. The
    // size test keeps the index inside the block.
    if (cdb[0] == 0xA1 && cdb.size() >= 12)
        return ata.count(cdb[9]) > 0;
    return scsi.count(cdb[0]) > 0;
}

class AdminProcess : public process_run::UpdateTest {
  protected:
    AdminProcess() : UpdateTest("kv_admin_", {"/s", "/log=run.log", "/report=report.json"}) {}
    // Reads whatever report.json the last run left in `dir`. If there is none, the parser throws
    // and the test fails.
    json report() const { return json::parse(std::ifstream(dir / "report.json")); }
};

// Model and firmware equal the first entry of the packages built below, and good.bin accepts this
// model, so this is the drive that updates.
const char* const kNvmeGood = R"({"kind": "nvme", "id": "good", "model": "KORVALE KV-N800 960GB",
    "serial": "GOOD0001", "firmware": "KN800A12"})";
// The image for this model is built for another one: the drive refuses every commit.
const char* const kNvmeRefuses = R"({"kind": "nvme", "id": "refuses",
    "model": "KORVALE KV-N800 480GB", "serial": "REFUSES1", "firmware": "KN800A12"})";
// Matches the same entry as the good drive, but the new firmware does not become the running one
// during the test: the expected outcome is "reboot required" and kvsim goes on showing KN800A12.
const char* const kNvmePowerCycle = R"({"kind": "nvme", "id": "cycle",
    "model": "KORVALE KV-N800 960GB", "serial": "CYCLE001", "firmware": "KN800A12",
    "activation": "power_cycle"})";
// The model is listed but KN800A10 is no entry's old firmware, so no entry applies and the drive
// must stay as it is.
const char* const kNvmeOther = R"({"kind": "nvme", "id": "other",
    "model": "KORVALE KV-N800 960GB", "serial": "OTHER001", "firmware": "KN800A10"})";

// Puts each drive on an inbox_nvme controller of its own. The drive texts are pasted in unparsed,
// so each must be a complete JSON object; an empty list gives a machine without controllers.
std::string machine_of(const std::vector<const char*>& drives) {
    std::string text = R"({"release": "10", "controllers": [)";
    for (size_t i = 0; i < drives.size(); ++i)
        text += std::string(i > 0 ? ", " : "") + R"({"kind": "inbox_nvme", "disks": [{"drive": )" +
                drives[i] + "}]}";
    return text + "]}";
}

// What the report must say of each drive, by serial.
struct Outcome {
    // Becomes the last part of the test's name, for which GoogleTest accepts only letters, digits
    // and underscores.
    const char* name;
    std::vector<const char*> drives;
    // Exit codes as the report gives them, in full; the process status can hold only their low
    // byte.
    int generic, brem, ostrin;
    // Must list every drive of the machine, including those left alone, since its size is compared
    // with the number of records.
    std::map<std::string, std::string> outcomes;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// Outcome. Without it a parameter would be printed as raw bytes.
void PrintTo(const Outcome& c, std::ostream* os) {
    *os << c.name;
}

class ReportOutcome : public AdminProcess, public ::testing::WithParamInterface<Outcome> {
  protected:
    // The customer goes into both the description and the file name, so the three editions of one
    // test do not overwrite each other. The entries' order matters: the test expects index 0 for
    // the good image and 1 for the bad one.
    fs::path package(const std::string& customer) {
        kvsim({"make-image", "good.bin", "--model", "KORVALE KV-N800*", "--revision", "KN800A13",
               "--over", "KN800A12"});
        // The image is made for KV-X* while the package offers it to a KV-N800 480GB. The mismatch
        // shows only when the drive is asked to take it, which gives a failed update instead of a
        // drive that was passed over.
        kvsim({"make-image", "bad.bin", "--model", "KORVALE KV-X*", "--revision", "KN800A13"});
        return pack(R"({"strategy": "monb", "customer": ")" + customer +
                        R"(", "internal_release": false, "silent": false,
            "entries": [
              {"model": "KORVALE KV-N800 960GB", "old_firmware": "KN800A12", "new_firmware": "KN800A13", "image": "good"},
              {"model": "KORVALE KV-N800 480GB", "old_firmware": "KN800A12", "new_firmware": "KN800A13", "image": "bad"}],
            "images": {"good": "good.bin", "bad": "bad.bin"}})",
                    dir / ("kvupdate-" + customer));
    }
};

// Runs the same machine once per edition. Drives and outcomes stay the same across the three; only
// the edition name and the exit code differ.
TEST_P(ReportOutcome, TheReportAgreesWithTheLogAndTheMachine) {
    const Outcome& c = GetParam();
    const std::tuple<const char*, const char*, int> editions[] = {{"Generic", "Generic", c.generic},
                                                                  {"Brem", "Brem", c.brem},
                                                                  {"Ostrin", "Ostrin", c.ostrin}};
    for (const auto& [customer, edition, code] : editions) {
        SCOPED_TRACE(customer);
        tool = package(customer);
        // Leaves only the coming run's text in the log, so the counts and the order checks cannot
        // pick up lines of the previous edition.
        fs::remove(dir / "run.log");
        // A process status keeps eight bits: 3000 arrives as 184 and 1602 as 66. The report is
        // held against the unmasked number further down.
        EXPECT_EQ(run(machine_of(c.drives)), code & 0xFF) << log;
        const json r = report();
        EXPECT_EQ(r["schema"], 1);
        EXPECT_EQ(r["edition"], edition);
        EXPECT_EQ(r["mode"]["run"], "silent");
        EXPECT_EQ(r["exit_code"], code);
        // Counts what the package carries, not what matched, so it stays 2 on a machine where no
        // entry applies.
        EXPECT_EQ(r["package"]["entries"], 2);
        // The package's file as sha256sum sees it.
        EXPECT_EQ(r["package"]["sha256"].get<std::string>().size(), 64u);
        const std::map<std::string, int> counts = summary_of(log);
        ASSERT_EQ(counts.size(), 4u) << log;
        for (const auto& [name, n] : counts)
            EXPECT_EQ(r["summary"][name], n) << name;
        // The report comes after the summary and before the last line.
        EXPECT_LT(log.find("Update application complete."), log.find("Run report written to"));
        // A search without a hit gives npos, the largest value, so a log lacking the report line
        // fails here: npos is not less than any position.
        EXPECT_LT(log.find("Run report written to"), log.find("End Timestamp"));

        // Taken after the run, so it is the simulator's own view of the drives, independent of
        // what kvupdate claims.
        const std::string shown = show();
        ASSERT_EQ(r["records"].size(), c.outcomes.size());
        for (size_t i = 0; i < r["records"].size(); ++i) {
            const json& rec = r["records"][i];
            EXPECT_EQ(rec["number"], i);
            const std::string serial = rec["serial"];
            SCOPED_TRACE(serial);
            // Stops at an unknown serial before the lookup below, where at() would throw.
            ASSERT_EQ(c.outcomes.count(serial), 1u);
            EXPECT_EQ(rec["outcome"], c.outcomes.at(serial));
            // Each record's display name is in the log as it gives it.
            EXPECT_TRUE(contains(log, rec["display_name"].get<std::string>()));
            const std::string model = rec["model"];
            // kvsim shows the drive's running revision: the report's after a success.
            if (rec["outcome"] == "succeeded") {
                EXPECT_EQ(rec["revision_after"], "KN800A13");
                EXPECT_TRUE(contains(shown, model + " KN800A13, serial " + serial)) << shown;
            } else {
                // "Reboot required" comes here too: the drive still runs its old revision, so the
                // report gives no new one and kvsim must show the old.
                EXPECT_TRUE(rec["revision_after"].is_null());
                EXPECT_TRUE(contains(shown, model + " " +
                                                rec["revision_before"].get<std::string>() +
                                                ", serial " + serial))
                    << shown;
            }
            if (rec["outcome"] == "failed" || rec["outcome"] == "reboot required") {
                // An assertion that ends the test, because the lines after it read members of the
                // object. The line break added to the searched text makes sure that the reason is
                // the end of the log line and not a piece cut from its middle.
                ASSERT_TRUE(rec["reason"].is_object());
                const std::string line = rec["reason"]["line"];
                EXPECT_TRUE(contains(log, line + "\n")) << line;
            } else {
                EXPECT_TRUE(rec["reason"].is_null());
            }
            if (rec["outcome"] == "failed") {
                // The failed commit's error record, as the log printed it after the line.
                const json& e = rec["reason"]["error"];
                // Asked of failures only; a drive that waits for a reboot has a reason line, but
                // its error is not looked at.
                ASSERT_TRUE(e.is_object()) << rec.dump();
                EXPECT_TRUE(contains(
                    log, "error code:    " + std::to_string(e["code"].get<int>()) +
                             "\nerror subcode: " + std::to_string(e["subcode"].get<int>()) +
                             "\nmessage: " + e["message"].get<std::string>() +
                             "\nlocation: " + e["location"].get<std::string>()));
            }
            if (rec["decision"] == "applicable") {
                EXPECT_EQ(rec["entry"], serial == "REFUSES1" ? 1 : 0);
                EXPECT_EQ(rec["image"], serial == "REFUSES1" ? "bad" : "good");
                EXPECT_EQ(rec["target_revision"], "KN800A13");
                // Only a completed activation counts as a done step: a drive waiting for its
                // reboot reports 0, just like a failed one.
                EXPECT_EQ(rec["steps"]["done"], rec["outcome"] == "succeeded" ? 1 : 0);
            } else {
                EXPECT_EQ(rec["outcome"], "not updated");
                EXPECT_TRUE(rec["entry"].is_null());
            }
        }
    }
}

// The three numbers are the codes for Generic, Brem and Ostrin. One machine can give very
// different ones: with a success, a pending reboot and a failure together they are 3, 1602 and 0.
// Ostrin returns 1 only where no drive took the firmware.
INSTANTIATE_TEST_SUITE_P(
    Editions, ReportOutcome,
    ::testing::Values(
        Outcome{"Success", {kNvmeGood}, 0, 0, 0, {{"GOOD0001", "succeeded"}}},
        Outcome{"Partial",
                {kNvmeGood, kNvmeRefuses},
                2,
                3000,
                0,
                {{"GOOD0001", "succeeded"}, {"REFUSES1", "failed"}}},
        Outcome{
            "Reboot",
            {kNvmeGood, kNvmePowerCycle, kNvmeRefuses},
            3,
            1602,
            0,
            {{"GOOD0001", "succeeded"}, {"CYCLE001", "reboot required"}, {"REFUSES1", "failed"}}},
        Outcome{"AllFailed", {kNvmeRefuses}, 1, 1, 1, {{"REFUSES1", "failed"}}},
        Outcome{"NothingApplicable", {kNvmeOther}, 4, 0, 1, {{"OTHER001", "not updated"}}}),
    [](const auto& info) { return std::string(info.param.name); });

// An early stop of a whole process: the package names an image it does not carry.
TEST_F(AdminProcess, AnInconsistentPackageStillReports) {
    kvsim({"make-image", "good.bin", "--model", "KORVALE KV-N800*", "--revision", "KN800A13"});
    tool = pack(R"({"strategy": "monb", "customer": "Brem", "internal_release": false,
        "silent": false, "entries": [
          {"model": "KORVALE KV-N800 960GB", "old_firmware": "KN800A12", "new_firmware": "KN800A13", "image": "good"}],
        "images": {"good": "good.bin"}})",
                dir / "kvupdate-ok");
    // kvpack refuses an inconsistent description, so the package is made one by renaming
    // its only image inside the file (the name field is fixed-size and unchecked).
    std::string bytes = read_file(tool);
    // The explicit length of 5 keeps the terminating zero in the search text, so "good.bin" or a
    // longer name cannot match. The search runs from the end of the file.
    const size_t at = bytes.rfind(std::string("good\0", 5));
    ASSERT_NE(at, std::string::npos);
    // Four bytes replace four, so no offset in the file moves; the entry still asks for "good",
    // which no longer exists.
    bytes.replace(at, 4, "gone");
    std::ofstream(dir / "kvupdate-bad", std::ios::binary) << bytes;
    // A file written through a stream is not executable. The stream was a temporary and is closed
    // by now, which matters because Linux refuses to execute a file that is open for writing.
    fs::permissions(dir / "kvupdate-bad", fs::perms::owner_all);
    tool = dir / "kvupdate-bad";
    EXPECT_EQ(run(machine_of({kNvmeGood})), 1) << log;
    const json r = report();
    EXPECT_EQ(r["exit_code"], 1);
    EXPECT_EQ(r["stopped_early"], "package inconsistent");
    EXPECT_EQ(r["edition"], "Brem");
    // The drive would have matched the entry, so the empty list shows that the stop comes before
    // any drive is recorded.
    EXPECT_TRUE(r["records"].empty());
    EXPECT_TRUE(contains(log, "Run report written to report.json.\nEnd Timestamp"));
}

TEST_F(AdminProcess, HelpTouchesNoDeviceAndReadsNoPackage) {
    kvsim({"make-image", "good.bin", "--model", "KORVALE KV-N800*", "--revision", "KN800A13",
           "--over", "KN800A12"});
    // A silent package: without the help it would update the drive at once.
    const fs::path silent = pack(R"({"strategy": "monb", "customer": "Generic",
        "internal_release": false, "silent": true, "entries": [
          {"model": "KORVALE KV-N800 960GB", "old_firmware": "KN800A12", "new_firmware": "KN800A13", "image": "good"}],
        "images": {"good": "good.bin"}})",
                                 dir / "kvupdate-silent");
    std::ofstream(dir / "machine.json") << machine_of({kNvmeGood});
    const std::string before = show();
    // The version is spelled out here and again in the loop, so both have to change along with the
    // program's version.
    const std::string usage_start = "kvupdate (Korvale Quillmark) version 1.13.2\n\nUsage: ";
    const struct {
        fs::path exe;
        std::vector<std::string> args;
        bool usage;
    } cases[] = {
        {bin_dir / "kvupdate", {"/?"}, true}, {silent, {"/?"}, true},
        {silent, {"/s", "/help"}, true},      {silent, {"--help"}, true},
        {silent, {"-h", "/s"}, true},         {silent, {"/version"}, false},
        {silent, {"--version"}, false},       {bin_dir / "kvupdate", {"/h"}, true},
    };
    // Covers the bare program and the silent package, with the help option before and after /s, so
    // it must win wherever it stands. The trace uses args[0], so no case may have an empty list.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0]);
        const pid_t pid = spawn(dir, c.exe, c.args,
                                {"KVSIM_MACHINE=" + (dir / "machine.json").string(),
                                 "KVSIM_COMMAND_RECORD=" + (dir / "commands.json").string()});
        EXPECT_EQ(wait_exit(pid), 0);
        const std::string out = read_file(dir / "output.txt");
        if (c.usage)
            EXPECT_EQ(out.rfind(usage_start, 0), 0u) << out;
        else
            EXPECT_EQ(out, "kvupdate (Korvale Quillmark) version 1.13.2\n");
        // The record must exist and be an empty array: the simulator was active and received no
        // command at all.
        EXPECT_EQ(json::parse(std::ifstream(dir / "commands.json")), json::array());
        EXPECT_FALSE(fs::exists(dir / "kvupdlog.txt"));
        EXPECT_EQ(show(), before);
    }
}

// The window stage's early stops, which the simulated window system provokes.
TEST_F(AdminProcess, WindowStageStopsStillReport) {
    kvsim({"make-image", "good.bin", "--model", "KORVALE KV-N800*", "--revision", "KN800A13",
           "--over", "KN800A12"});
    tool = pack(R"({"strategy": "monb", "customer": "Generic", "internal_release": false,
        "silent": false, "entries": [
          {"model": "KORVALE KV-N800 960GB", "old_firmware": "KN800A12", "new_firmware": "KN800A13", "image": "good"}],
        "images": {"good": "good.bin"}})",
                dir / "kvupdate-window");
    // Each fault name is used as a key in the machine's "window" object, and end_timestamp says
    // whether the log goes on after the report line.
    const struct {
        const char* fault;
        const char* stopped_early;
        bool end_timestamp;
    } cases[] = {{"fail_register_class", "window class", true},
                 {"fail_create_window", "window creation", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fault);
        json m = json::parse(machine_of({kNvmeGood}));
        // The nested braces build an object, for example {"fail_create_window": true}, because the
        // inner pair starts with a string.
        m["window"] = {{c.fault, true}};
        std::ofstream(dir / "machine.json") << m.dump();
        fs::remove(dir / "run.log");
        // The command line has no /s and the package is not silent, so the run reaches the window
        // stage where the fault waits.
        EXPECT_EQ(wait_exit(spawn(
                      dir, tool, {"/log=run.log", "/report=report.json"},
                      {"KVSIM_MACHINE=" + (dir / "machine.json").string(), "KVSIM_USER=none"})),
                  1);
        const json r = report();
        EXPECT_EQ(r["mode"]["run"], "window");
        EXPECT_EQ(r["exit_code"], 1);
        EXPECT_EQ(r["stopped_early"], c.stopped_early);
        // The drive is already examined and matched when the window fails, so there is a record
        // with an applicable decision, but nothing was sent to it.
        ASSERT_EQ(r["records"].size(), 1u);
        EXPECT_EQ(r["records"][0]["decision"], "applicable");
        EXPECT_EQ(r["records"][0]["outcome"], "not updated");
        const std::string log = read_file(dir / "run.log");
        EXPECT_TRUE(contains(log, c.end_timestamp ? "Run report written to report.json.\nEnd "
                                                    "Timestamp: "
                                                  : "Run report written to report.json.\n"))
            << log;
        // Tests whether the log ends with this line; the size check keeps the subtraction from
        // wrapping on a short log. It must hold for the failed window creation and must not for
        // the failed class, where the timestamp follows.
        const std::string last = "Run report written to report.json.\n";
        EXPECT_EQ(log.size() >= last.size() &&
                      log.compare(log.size() - last.size(), last.size(), last) == 0,
                  !c.end_timestamp);
    }
}

// A three-step chain through one Start button (a window run): the steps the report
// counts, and where a failed step leaves the drive.
TEST_F(AdminProcess, MultistepStepsInTheReport) {
    const auto image = [&](const std::string& name, const std::string& model,
                           const std::string& over, const std::string& revision,
                           const std::string& new_model, const std::string& payload) {
        kvsim({"make-image", name + ".bin", "--model", model, "--over", over, "--revision",
               revision, "--payload-size", payload, "--new-model", new_model});
    };
    // Only the second image's payload size differs between the cases. `done` and the revision
    // follow from where the chain stops.
    const struct {
        const char* name;
        const char* second_payload; // not whole ATA blocks: that step's download fails
        int exit_code;
        const char* outcome;
        int done;
        const char* shown;
        const char* revision_after; // as kvsim shows it
    } cases[] = {
        {"all steps", "7936", 0, "succeeded", 3, "KORVALE KV-N FWD, serial S0", "FWD"},
        {"second step fails", "4000", 1, "failed", 1, "KORVALE KV-M FWB, serial S0", "FWB"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        image("ab", "KORVALE KV-M", "FWA", "FWB", "KORVALE KV-M", "7936");
        image("bc", "KORVALE KV-M", "FWB", "FWC", "KORVALE KV-N", c.second_payload);
        image("cd", "KORVALE KV-N", "FWC", "FWD", "KORVALE KV-N", "7936");
        // Each entry starts where the one before it ends: KV-M FWA to KV-M FWB, then KV-N FWC,
        // then KV-N FWD. The second step also renames the model, so the third entry fits only
        // after it. If the second fails, the drive stays at KV-M FWB with one step done.
        tool = pack(R"({"strategy": "monmb", "customer": "Generic", "internal_release": false,
            "silent": false, "entries": [
              {"model": "KORVALE KV-M", "old_firmware": "FWA", "new_firmware": "FWB", "new_model": "KORVALE KV-M", "image": "ab"},
              {"model": "KORVALE KV-M", "old_firmware": "FWB", "new_firmware": "FWC", "new_model": "KORVALE KV-N", "image": "bc"},
              {"model": "KORVALE KV-N", "old_firmware": "FWC", "new_firmware": "FWD", "new_model": "KORVALE KV-N", "image": "cd"}],
            "images": {"ab": "ab.bin", "bc": "bc.bin", "cd": "cd.bin"}})",
                    dir / "kvupdate-chain");
        std::ofstream(dir / "machine.json")
            << R"({"controllers": [{"kind": "inbox_ahci", "disks": [{"drive": {"kind": "ata",
                 "id": "d0", "model": "KORVALE KV-M", "serial": "S0", "firmware": "FWA"}}]}]})";
        // There is a single click, so all three steps have to follow from it without further
        // input.
        std::ofstream(dir / "user.txt") << "click #0\nwait #0 hidden\nwait #99 enabled\n";
        fs::remove(dir / "run.log");
        EXPECT_EQ(wait_exit(spawn(
                      dir, tool, {"/log=run.log", "/report=report.json"},
                      {"KVSIM_MACHINE=" + (dir / "machine.json").string(), "KVSIM_USER=user.txt"})),
                  c.exit_code)
            << read_file(dir / "output.txt");
        const json r = report();
        ASSERT_EQ(r["records"].size(), 1u);
        const json& rec = r["records"][0];
        EXPECT_EQ(rec["outcome"], c.outcome);
        // The whole chain is registered up front, so this is 3 even when the second step fails.
        EXPECT_EQ(rec["steps"]["registered"], 3);
        EXPECT_EQ(rec["steps"]["done"], c.done);
        EXPECT_EQ(rec["revision_before"], "FWA");
        EXPECT_EQ(rec["entry"], 0);
        EXPECT_TRUE(contains(show(), c.shown));
        // A failed chain still reports a revision if an earlier step succeeded: FWB here, where a
        // failed single update reports null.
        EXPECT_EQ(rec["revision_after"], c.revision_after);
        if (c.exit_code == 0) {
            EXPECT_TRUE(rec["reason"].is_null());
        } else {
            ASSERT_TRUE(rec["reason"].is_object());
            EXPECT_TRUE(contains(read_file(dir / "run.log"),
                                 rec["reason"]["line"].get<std::string>() + "\n"));
        }
    }
}

// A record that cannot be written is said on standard error; the run's outcome stands.
TEST_F(AdminProcess, AnUnwritableCommandRecordLeavesTheExitCode) {
    kvsim({"make-image", "good.bin", "--model", "KORVALE KV-N800*", "--revision", "KN800A13",
           "--over", "KN800A12"});
    tool = pack(R"({"strategy": "monb", "customer": "Generic", "internal_release": false,
        "silent": true, "entries": [
          {"model": "KORVALE KV-N800 960GB", "old_firmware": "KN800A12", "new_firmware": "KN800A13", "image": "good"}],
        "images": {"good": "good.bin"}})",
                dir / "kvupdate-silent");
    std::ofstream(dir / "machine.json") << machine_of({kNvmeGood});
    // The folder "absent" is never created, so the file cannot be opened, whatever rights the user
    // has.
    const std::string record = (dir / "absent" / "commands.json").string();
    EXPECT_EQ(wait_exit(spawn(dir, tool, {},
                              {"KVSIM_MACHINE=" + (dir / "machine.json").string(),
                               "KVSIM_COMMAND_RECORD=" + record})),
              0);
    // An exact comparison: the silent run may print this one message and nothing else.
    EXPECT_EQ(read_file(dir / "output.txt"),
              "kvupdate: cannot write the command record " + record + "\n");
    EXPECT_TRUE(contains(show(), "KORVALE KV-N800 960GB KN800A13, serial GOOD0001"));
}

// /check sends identification only, on every example machine with every example
// package. The runs go four at a time; each has a folder of its own.
TEST_F(AdminProcess, CheckOnEveryExampleMachineChangesNothing) {
    std::vector<fs::path> packages, machines;
    for (const auto& e : fs::directory_iterator(source_dir / "examples"))
        if (e.path().filename().string().rfind("package-", 0) == 0 &&
            e.path().extension() == ".json")
            packages.push_back(e.path());
    for (const auto& e : fs::directory_iterator(source_dir / "examples" / "machines"))
        if (e.path().extension() == ".json")
            machines.push_back(e.path());
    // Directory iteration has no defined order; sorting makes job order and trace names
    // repeatable. From here on, `packages` must not be reordered, because `tools` is matched to it
    // by index.
    std::sort(packages.begin(), packages.end());
    std::sort(machines.begin(), machines.end());
    // With either list empty the loops below would have nothing to check.
    ASSERT_FALSE(packages.empty());
    ASSERT_FALSE(machines.empty());
    std::vector<fs::path> tools;
    for (const fs::path& p : packages) {
        tools.push_back(dir / p.stem());
        ASSERT_EQ(process_run::run_in(source_dir / "examples", bin_dir / "kvpack",
                                      {"build", p.string(), "-o", tools.back().string()}, "",
                                      {.output = (dir / "pack.txt").string()}),
                  0)
            << read_file(dir / "pack.txt");
    }

    // One process to run: args[0] is the program and the rest its arguments. The rc of -1 stands
    // until the job has been waited for.
    struct job {
        fs::path folder;
        std::string name;
        std::vector<std::string> args;
        pid_t pid = 0;
        int rc = -1;
    };
    std::vector<job> jobs;
    for (const fs::path& m : machines)
        for (size_t t = 0; t < tools.size(); ++t) {
            job j;
            j.name = m.stem().string() + " x " + packages[t].stem().string();
            j.folder = dir / (m.stem().string() + "__" + packages[t].stem().string());
            fs::create_directories(j.folder);
            // Works on a copy, so every job starts from the example's original state and the
            // source tree is not written to.
            fs::copy_file(m, j.folder / "machine.json");
            j.args = {tools[t].string(), "/check", "/log=run.log", "/report=report.json"};
            jobs.push_back(std::move(j));
        }
    // The proof that the record sees what an update sends: the same package's ordinary
    // silent run on the fullest machine.
    job control;
    control.name = "control";
    control.folder = dir / "control";
    fs::create_directories(control.folder);
    fs::copy_file(source_dir / "examples" / "machines" / "every-controller.json",
                  control.folder / "machine.json");
    const auto monb =
        std::find(packages.begin(), packages.end(), source_dir / "examples" / "package-monb.json");
    // Guards the index computed next, which picks the tool at the same position as the package.
    ASSERT_NE(monb, packages.end());
    control.args = {tools[static_cast<size_t>(monb - packages.begin())].string(), "/s",
                    "/log=run.log"};
    // Has to be the last job added, since the evaluation takes it from the back of the list.
    jobs.push_back(control);

    const size_t parallel = 4;
    // Keeps at most four processes between `done` and `started`. Jobs 0 to 3 start, then job 0 is
    // awaited and job 4 takes its place, even if job 2 ended sooner; a finished child keeps its
    // status until it is collected, so waiting in order loses nothing.
    for (size_t started = 0, done = 0; done < jobs.size();) {
        while (started < jobs.size() && started - done < parallel) {
            job& j = jobs[started++];
            std::vector<std::string> args(j.args.begin() + 1, j.args.end());
            j.pid = spawn(j.folder, j.args[0], args,
                          {"KVSIM_MACHINE=" + (j.folder / "machine.json").string(),
                           "KVSIM_COMMAND_RECORD=" + (j.folder / "commands.json").string()});
        }
        jobs[done].rc = wait_exit(jobs[done].pid);
        ++done;
    }

    job& ctl = jobs.back();
    const json control_commands = json::parse(std::ifstream(ctl.folder / "commands.json"));
    EXPECT_TRUE(std::any_of(control_commands.begin(), control_commands.end(), changes_the_drive));
    // Removes the control so that the checks below see only /check runs. `ctl` refers to the
    // removed element and must not be used after this.
    jobs.pop_back();

    int would_update = 0;
    for (const job& j : jobs) {
        SCOPED_TRACE(j.name);
        const std::string log = read_file(j.folder / "run.log");
        // 10 means that at least one drive would be updated and 0 that none would; the comparison
        // with would_update below holds this in both directions.
        ASSERT_TRUE(j.rc == 0 || j.rc == 10) << j.rc << "\n" << log;
        const json r = json::parse(std::ifstream(j.folder / "report.json"));
        EXPECT_EQ(r["mode"]["run"], "check");
        EXPECT_EQ(r["exit_code"], j.rc);
        EXPECT_EQ(j.rc == 10, r["check"]["would_update"].get<int>() > 0);
        would_update += j.rc == 10;
        EXPECT_FALSE(contains(log, "Starting device update thread"));
        EXPECT_FALSE(contains(log, "Update application complete."));
        const json commands = json::parse(std::ifstream(j.folder / "commands.json"));
        for (const json& c : commands)
            EXPECT_FALSE(changes_the_drive(c)) << c.dump();
        // The check's lines, on standard output as in the log.
        const std::string out = read_file(j.folder / "output.txt");
        EXPECT_TRUE(contains(out, "Check complete: ")) << out;
        // The entire output must stand in the log as one unbroken piece. An empty output would
        // pass this, but the line above already demands text.
        EXPECT_TRUE(contains(log, out)) << out;
    }
    // Some of these pairs are real updates: a check that said no to everything proves
    // little.
    EXPECT_GT(would_update, 0);
}

} // namespace
