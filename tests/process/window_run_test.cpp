// Whole window runs of kvpack-built packages, headless, driven by the simulator's
// scripted user: the layout of each edition read from the window tree, Start buttons,
// the automatic editions, monmb chains through one Start, and the window stage's
// failures.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/log_lines.h"
#include "support/process_run.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

const fs::path bin_dir = KV_BIN_DIR;

using test_support::read_lines;

std::string read_text(const fs::path& file) {
    return process_run::read_file(file);
}

// Counts whole-line matches, so a log line with anything before or after the text does not count.
// Callers use it where a message must appear an exact number of times.
int count_of(const std::vector<std::string>& lines, const std::string& line) {
    return static_cast<int>(std::count(lines.begin(), lines.end(), line));
}

// Gives the position of the first exact match, so that tests can compare the order of two log
// lines. A missing line gives npos, which as the largest size_t compares greater than every real
// index; an order check therefore needs to know separately that its line is there.
size_t index_of(const std::vector<std::string>& lines, const std::string& line) {
    auto it = std::find(lines.begin(), lines.end(), line);
    return it == lines.end() ? std::string::npos : static_cast<size_t>(it - lines.begin());
}

// One simulated disk as the tests describe it. The model and the firmware decide whether a package
// entry applies, and the serial tells two drives of one model apart in labels and log lines.
struct drive {
    std::string model, serial, firmware;
};

// An ATA drive per disk on one in-box AHCI controller.
json machine(const std::vector<drive>& drives) {
    // Ids follow the position in the list (d0, d1, ...), and the disks keep the caller's order,
    // which is the order drives_after() reads back and not necessarily the order of the window's
    // rows.
    json disks = json::array();
    for (size_t i = 0; i < drives.size(); ++i)
        disks.push_back({{"drive",
                          {{"kind", "ata"},
                           {"id", "d" + std::to_string(i)},
                           {"model", drives[i].model},
                           {"serial", drives[i].serial},
                           {"firmware", drives[i].firmware}}}});
    // Without drives the machine has no controller at all, rather than a controller with an empty
    // disk list.
    if (drives.empty())
        return json::object();
    // json::array is spelled out because nlohmann's brace lists turn into an object or an array by
    // their contents; here it pins "controllers" as an array holding one controller object.
    return {{"controllers", json::array({{{"kind", "inbox_ahci"}, {"disks", disks}}})}};
}

// Drives one packaged tool through a window run. A test makes its images first, packs them, then
// calls run_window(), which fills log and output; drives_after() reads the machine file that the
// run has updated. All of it happens in the test's own folder, so the file names can be fixed.
class WindowRun : public ::testing::Test {
  protected:
    void SetUp() override { dir = process_run::test_folder("kv_window_"); }
    // A failed test keeps its folder, so that the package, the machine file, the log and the
    // window dumps can still be looked at.
    void TearDown() override {
        if (!HasFailure())
            fs::remove_all(dir);
    }

    // Each helper names its own capture file: kvsim.txt, kvpack.txt, or output.txt for the tool.
    // That keeps output.txt free of build messages, which matters because tests compare it
    // exactly, mostly with an empty string.
    int run_program(const fs::path& exe, std::vector<std::string> args,
                    std::vector<std::string> env, const char* output = "output.txt") {
        return process_run::exit_code_or_signal(
            process_run::run_status(dir, exe, std::move(args), "",
                                    {.output = output, .environment = std::move(env)}),
            200);
    }

    // A simulated image for `model` that brings `revision` over `over`. 7936 payload
    // bytes make an 8 KiB image, whole ATA blocks.
    void image(const std::string& name, const std::string& model, const std::string& over,
               const std::string& revision, const std::string& new_model = "",
               const std::string& payload = "7936") {
        // The 7936 default plus 256 header bytes is 8192, sixteen blocks of 512. A payload that
        // breaks this rule makes an image an ATA drive cannot be sent whole, which one chain test
        // uses on purpose.
        std::vector<std::string> args = {"make-image",     name + ".bin", "--model",    model,
                                         "--over",         over,          "--revision", revision,
                                         "--payload-size", payload};
        // Without --new-model the image changes the revision but not the model the drive reports.
        // The reboot test of the chain depends on that difference.
        if (!new_model.empty()) {
            args.push_back("--new-model");
            args.push_back(new_model);
        }
        // ASSERT returns from this helper alone, so the calling test carries on after a failed
        // image, already marked as failed. It also needs a void function, which is why package(),
        // returning a path, uses EXPECT.
        ASSERT_EQ(run_program(bin_dir / "kvsim", args, {}, "kvsim.txt"), 0)
            << read_text(dir / "kvsim.txt");
    }

    // The package: the description's entries name images made with image().
    fs::path package(const json& description) {
        // The stream is a temporary, destroyed at the end of this statement, so the file is
        // flushed and closed before kvpack opens it.
        std::ofstream(dir / "package.json") << description.dump(2);
        EXPECT_EQ(run_program(bin_dir / "kvpack", {"build", "package.json", "-o", "kvupdate-test"},
                              {}, "kvpack.txt"),
                  0)
            << read_text(dir / "kvpack.txt");
        // The name is fixed, so a second package in the same test would replace the first. The
        // path is returned even when packing failed; the EXPECT above has then marked the test.
        return dir / "kvupdate-test";
    }

    // Runs the packaged tool as a window run on `m` with the user's script.
    int run_window(const fs::path& exe, const json& m, const std::string& script) {
        // Every call writes the machine file anew from `m`, so a second run in one test starts
        // from the given drives and not from what the first run left behind.
        std::ofstream(dir / "machine.json") << m.dump(2);
        std::vector<std::string> env = {"KVSIM_MACHINE=" + (dir / "machine.json").string()};
        // An empty script leaves KVSIM_USER unset and writes no user.txt. The run then goes by a
        // script the machine file names under "window", or by the simulator's default user, who
        // presses Exit.
        if (!script.empty()) {
            std::ofstream(dir / "user.txt") << script;
            env.push_back("KVSIM_USER=user.txt");
        }
        // There is no /s here, which is what makes this a window run. The log name is relative and
        // resolves in the test's folder, as user.txt does.
        int rc = run_program(exe, {"/log=log.txt"}, env);
        log = read_lines(dir / "log.txt");
        output = read_text(dir / "output.txt");
        return rc;
    }

    // The drives' firmware state as the run wrote it back: {revision, model} per disk.
    std::vector<json> drives_after() {
        // Reads the first controller alone, which is all machine() creates, in disk order. A drive
        // without a saved state gives an empty object, so callers pass a default to value(): "FW1"
        // where no update is expected lets an unwritten state count as unchanged, and the same
        // default fails a test that expects a new revision.
        std::ifstream in(dir / "machine.json");
        json m = json::parse(in);
        std::vector<json> out;
        for (const json& d : m["controllers"][0]["disks"])
            out.push_back(d["drive"].value("state", json::object()));
        return out;
    }

    fs::path dir;
    // Both are replaced by each run_window(), so a test with several runs has to check them before
    // starting the next one.
    std::vector<std::string> log;
    std::string output;
};

// Describes a package that takes each listed model from FW1 to FW2. Images are named by position,
// so {"KORVALE KV-A"} refers to img0 and img0.bin; the test must have made that file with
// image("img0", ...) before packing.
json monb_package(const std::string& customer, bool internal_release,
                  const std::vector<std::string>& models) {
    json entries = json::array();
    json images = json::object();
    for (size_t i = 0; i < models.size(); ++i) {
        std::string name = "img" + std::to_string(i);
        entries.push_back({{"model", models[i]},
                           {"old_firmware", "FW1"},
                           {"new_firmware", "FW2"},
                           {"image", name}});
        images[name] = name + ".bin";
    }
    return {{"strategy", "monb"},
            {"customer", customer},
            {"internal_release", internal_release},
            {"entries", entries},
            {"images", images}};
}

// The lines of a window tree as the scripted user dumps it, laid out independently.
struct row_expect {
    // One row of the window. An applicable row has a third line with the progress bar and either a
    // Start button or a percentage; a row that does not apply ends after its operation text.
    std::string display, operation;
    bool applicable;
    int start_id; // -1: no Start button (automatic editions)
};

// One edition's window, given drives in and rows out. The height is written down per case instead
// of being summed from the rows, so a wrong row step shows up against it. row_unit is the base
// offset of the rows: 50 in the cases with the backup notice, 30 in those without.
struct layout_case {
    const char* name;
    const char* customer;
    bool internal_release;
    std::vector<drive> drives;
    int height;
    std::string title;
    std::string headline;
    std::string headline_font;
    std::string headline_color;
    bool backup_notice;
    int row_unit;
    std::vector<row_expect> rows;
};

// Builds the dump line by line in the order the window lists its controls. The test compares whole
// vectors, so the order, each coordinate and each attribute have to agree with the simulator's
// dump format.
std::vector<std::string> expected_tree(const layout_case& c) {
    std::vector<std::string> out;
    auto rect = [](int x, int y, int w, int h) {
        return "rect=" + std::to_string(x) + "," + std::to_string(y) + "," + std::to_string(w) +
               "x" + std::to_string(h);
    };
    const std::string normal = "font=\"Segoe UI\"/18/400", bold = "font=\"Segoe UI\"/18/700";
    // The client area is 6 narrower and 29 lower than the window: a height of 372 gives
    // client=524x343.
    out.push_back("window \"" + c.title +
                  "\" class=DesktopApplicationMainWindow style=10CA0000 rect=26,26,530x" +
                  std::to_string(c.height) + " client=524x" + std::to_string(c.height - 29) +
                  " visible close=on icon=application");
    out.push_back("  static id=0 " + rect(30, 10, 500, 20) + " visible enabled " + c.headline_font +
                  " color=" + c.headline_color + " text=\"" + c.headline + "\"");
    // The notice covers y 30 to 60, which is where the first row starts when the unit is 50 (50 +
    // 10). Without it the unit is 30 and the first row starts at 40, under the headline that ends
    // at 30.
    if (c.backup_notice)
        out.push_back("  static id=0 " + rect(30, 30, 500, 30) + " visible enabled " + bold +
                      " color=0000FF text=\"Back up your device prior to firmware update to "
                      "avoid risk of data loss.\"");
    const int u = c.row_unit;
    // Running height of the rows already laid out. With a unit of 50 and two applicable rows
    // before one that is not, the names sit at 60, 135 and 210, the operation texts 20 below each,
    // and y ends at 75 + 75 + 55 = 205.
    int y = 0;
    for (const row_expect& r : c.rows) {
        out.push_back("  static id=0 " + rect(30, u + 10 + y, 500, u) + " visible enabled " + bold +
                      " color=000000 text=\"" + r.display + "\"");
        out.push_back("  static id=0 " + rect(30, u + 30 + y, 500, 20) + " visible enabled " +
                      normal + " color=000000 text=\"" + r.operation + "\"");
        if (r.applicable) {
            // The Start button and the percentage label share one rectangle. With a button the
            // label starts hidden, and so has no painted colour yet; the click hides the button.
            // The automatic editions have no button, so their label is visible from the beginning.
            if (r.start_id >= 0) {
                out.push_back("  static id=0 " + rect(395, u + 50 + y, 105, 20) +
                              " hidden enabled " + normal +
                              " color=unpainted text=\"0% complete\"");
                out.push_back("  button id=" + std::to_string(r.start_id) + " " +
                              rect(395, u + 50 + y, 105, 20) +
                              " visible enabled font=system text=\"Start\"");
            } else {
                out.push_back("  static id=0 " + rect(395, u + 50 + y, 105, 20) +
                              " visible enabled " + normal + " color=000000 text=\"0% complete\"");
            }
            out.push_back("  progress id=0 " + rect(30, u + 50 + y, 350, 20) +
                          " visible enabled font=system range=0..100 pos=0 bar=default");
        }
        // The line with the bar adds 20, hence 75 for an applicable row and 55 for one without it.
        y += r.applicable ? 75 : 55;
    }
    // Exit's id 99 is 63h, which is why its click is logged as "Button clicked - 0063h.".
    out.push_back("  button id=99 " + rect(400, u + 25 + y, 100, 25) +
                  " visible enabled font=system text=\"Exit\"");
    // With unit 50 and y 205 this line starts at 315 and ends at 327, 16 above the bottom of the
    // 343 high client area. That is where the 117 in the cases' heights comes from: 60 + 12 + 16
    // below the rows, plus the 29 between client and window height.
    out.push_back("  static id=0 " + rect(3, u + 60 + y, 530, 12) +
                  " visible enabled font=\"Segoe UI\"/12/400 color=000000 text=\"Korvale "
                  "Quillmark firmware update tool. Copyright (C) Korvale. All rights reserved.\"");
    return out;
}

const std::string power_headline =
    "Ensure devices are connected to a stable power source before updating.";
const std::string caption = "The following devices were detected:";
// Takes the place of the edition's own headline in an internal release, whether that is the power
// warning (Generic) or the plain caption (Brem).
const std::string engineering = "Engineering Release - INTERNAL USE ONLY";
const std::string op_text = "Update firmware from current revision FW1 to target revision FW2.";
// Shown for the KV-B drives, since the packages built here have entries for KV-A alone.
const std::string no_op = "Update does not apply to device.";

class WindowLayout : public WindowRun, public ::testing::WithParamInterface<layout_case> {};

// The window as laid out, before any update thread touches it: the script holds the
// window's sends, dumps the tree and releases them.
TEST_P(WindowLayout, MatchesTheEditionsLayout) {
    const layout_case& c = GetParam();
    image("img0", "KORVALE KV-A", "FW1", "FW2");
    fs::path exe = package(monb_package(c.customer, c.internal_release, {"KORVALE KV-A"}));
    // The dump has to come between hold and release: once the sends are released, an automatic
    // edition starts changing texts and bars, and the tree would depend on timing.
    int rc = run_window(exe, machine(c.drives), "hold\ndump tree.txt\nrelease\n");
    // The simulator reports script trouble as "kvsim user: ..." in the captured output, so an
    // empty capture also shows that each script command was accepted.
    EXPECT_EQ(output, "");
    std::vector<std::string> tree = read_lines(dir / "tree.txt");
    // Blank lines at the end of the dump are not part of the layout and would make the vectors
    // differ in length.
    while (!tree.empty() && tree.back().empty())
        tree.pop_back();
    std::vector<std::string> expected = expected_tree(c);
    // The control thread greys the system menu's Close directly (menus belong to no
    // thread), so in the automatic editions it may be greyed already.
    if (std::string(c.customer) != "Generic" && !tree.empty()) {
        // The token is cut from both sides, so the rest of the window line is still compared in
        // full. Generic keeps the check, because nothing is updated there before a Start click.
        for (std::string* line : {&tree[0], &expected[0]})
            for (const char* token : {" close=on", " close=greyed"})
                if (size_t at = line->find(token); at != std::string::npos)
                    line->erase(at, std::string(token).size());
    }
    EXPECT_EQ(tree, expected);
    // The cases end in different ways, some with an update and some without any drive, so the
    // exact code is left to the tests below.
    EXPECT_GE(rc, 0);
}

// The digit in these names is the drive's serial number, not its row.
const std::string display_a1 = "SN: S1 - MN: KORVALE KV-A - FW: FW1";
const std::string display_a2 = "SN: S2 - MN: KORVALE KV-A - FW: FW1";
const std::string display_b3 = "SN: S3 - MN: KORVALE KV-B - FW: FW1";

// Drives are listed in machine order and rows in window order. Applicable drives come first and
// keep their order among themselves: S1 (KV-A), S3 (KV-B), S2 (KV-A) becomes rows S1, S2, S3.
// Start ids count the applicable rows from 0. Ostrin leaves out the rows that do not apply, while
// Generic and Brem show them.
INSTANTIATE_TEST_SUITE_P(
    Editions, WindowLayout,
    ::testing::Values(
        // Two applicable and one not: 50 + 117 + 75 + 75 + 55.
        layout_case{"GenericThreeRows",
                    "Generic",
                    false,
                    {{"KORVALE KV-A", "S1", "FW1"},
                     {"KORVALE KV-B", "S3", "FW1"},
                     {"KORVALE KV-A", "S2", "FW1"}},
                    372,
                    "Drivolant - v6.13.2",
                    power_headline,
                    "font=\"Segoe UI\"/18/700",
                    "0000FF",
                    true,
                    50,
                    {{display_a1, op_text, true, 0},
                     {display_a2, op_text, true, 1},
                     {display_b3, no_op, false, -1}}},
        // One applicable and two not: only the applicable row, 30 + 117 + 75.
        layout_case{"OstrinOneRow",
                    "Ostrin",
                    false,
                    {{"KORVALE KV-B", "S3", "FW1"},
                     {"KORVALE KV-A", "S1", "FW1"},
                     {"KORVALE KV-B", "S4", "FW1"}},
                    222,
                    "pellufix - v3.13.2",
                    caption,
                    "font=\"Segoe UI\"/18/400",
                    "000000",
                    false,
                    30,
                    {{display_a1, op_text, true, -1}}},
        layout_case{"BremAllRows",
                    "Brem",
                    false,
                    {{"KORVALE KV-A", "S1", "FW1"}, {"KORVALE KV-B", "S3", "FW1"}},
                    30 + 117 + 75 + 55,
                    "Korvale Quillmark - v1.13.2",
                    caption,
                    "font=\"Segoe UI\"/18/400",
                    "000000",
                    false,
                    30,
                    {{display_a1, op_text, true, -1}, {display_b3, no_op, false, -1}}},
        layout_case{"InternalReleaseGeneric",
                    "Generic",
                    true,
                    {{"KORVALE KV-A", "S1", "FW1"}},
                    50 + 117 + 75,
                    "Drivolant - v6.13.2",
                    engineering,
                    "font=\"Segoe UI\"/18/700",
                    "0000FF",
                    true,
                    50,
                    {{display_a1, op_text, true, 0}}},
        layout_case{"InternalReleaseBrem",
                    "Brem",
                    true,
                    {},
                    30 + 117,
                    "Korvale Quillmark - v1.13.2",
                    engineering,
                    "font=\"Segoe UI\"/18/700",
                    "0000FF",
                    false,
                    30,
                    {}},
        // No device at all: headlines, Exit and the notice line.
        layout_case{"GenericEmpty",
                    "Generic",
                    false,
                    {},
                    50 + 117,
                    "Drivolant - v6.13.2",
                    power_headline,
                    "font=\"Segoe UI\"/18/700",
                    "0000FF",
                    true,
                    50,
                    {}}),
    [](const ::testing::TestParamInfo<layout_case>& i) { return std::string(i.param.name); });

// Two Start buttons: Exit goes grey with the first and comes back only when the last
// update ends, whichever of the two that is; then Exit ends the run with the summary.
class ConcurrentStarts : public WindowRun, public ::testing::WithParamInterface<int> {};

// The parameter is the index of the slow drive, so both finishing orders are tried with the same
// expectations.
TEST_P(ConcurrentStarts, ExitIsDisabledOnceAndEnabledAfterTheLast) {
    image("img0", "KORVALE KV-A", "FW1", "FW2");
    fs::path exe = package(monb_package("Generic", false, {"KORVALE KV-A"}));
    json m = machine({{"KORVALE KV-A", "S1", "FW1"}, {"KORVALE KV-A", "S2", "FW1"}});
    // One drive answers slowly, so the other one tends to finish first.
    m["controllers"][0]["disks"][GetParam()]["drive"]["faults"] = {{"latency_us", 2000}};
    // "#" addresses a control by id. Exit is enabled before any click as well, so waiting for #99
    // alone could pass too early; the two waits for hidden Start buttons first make sure both
    // updates have begun. The script does not click Exit, so the press found in the log comes
    // after the script has run out.
    int rc = run_window(exe, m,
                        // Both threads are under way (each waits for its first window call)
                        // before either can get anywhere.
                        "hold\nclick #0\nclick #1\nwait sends 2\nrelease\n"
                        "wait #0 hidden\nwait #1 hidden\nwait #99 enabled\ndump tree.txt\n");
    EXPECT_EQ(rc, 0) << output;
    EXPECT_EQ(output, "");
    // Two updates ran, yet each of the two messages may appear once: the second start must not
    // disable again, and the first finish must not enable.
    EXPECT_EQ(count_of(log, "Disabling Exit button and Close control during update."), 1);
    EXPECT_EQ(count_of(log, "Enabling Exit button and Close control now that updates are "
                            "complete."),
              1);
    size_t enabled =
        index_of(log, "Enabling Exit button and Close control now that updates are complete.");
    size_t first = index_of(log, "Device SN: S1 - MN: KORVALE KV-A - FW: FW2 operation result: "
                                 "Firmware update to revision FW2 successful.");
    size_t second = index_of(log, "Device SN: S2 - MN: KORVALE KV-A - FW: FW2 operation result: "
                                  "Firmware update to revision FW2 successful.");
    ASSERT_NE(first, std::string::npos);
    ASSERT_NE(second, std::string::npos);
    // The count above vouches that `enabled` is a real position. It has to follow the later of the
    // two results, whichever drive that was.
    EXPECT_GT(enabled, std::max(first, second));
    EXPECT_LT(enabled, index_of(log, "Button clicked - 0063h."));
    EXPECT_NE(index_of(log, "    2 devices updated successfully."), std::string::npos);
    // The verdict is followed by one closing line, so it stands second from the end.
    EXPECT_EQ(log[log.size() - 2], "Tool was successful in updating applicable device firmware.");
    std::string tree = read_text(dir / "tree.txt");
    // Exit sits at 50 + 25 + 2 * 75 = 225 for two applicable rows.
    EXPECT_NE(tree.find("button id=99 rect=400,225,100x25 visible enabled"), std::string::npos)
        << tree;
    for (const json& d : drives_after())
        EXPECT_EQ(d.value("revision", ""), "FW2");
}

INSTANTIATE_TEST_SUITE_P(SlowDrive, ConcurrentStarts, ::testing::Values(0, 1));

// Closing the window with no Start click counts as nothing applicable, though a drive could have
// been updated. The exit code is 0 here, where a silent Generic run that finds nothing applicable
// returns 4.
TEST_F(WindowRun, ClosedWithoutStartNothingApplies) {
    image("img0", "KORVALE KV-A", "FW1", "FW2");
    fs::path exe = package(monb_package("Generic", false, {"KORVALE KV-A"}));
    int rc = run_window(exe, machine({{"KORVALE KV-A", "S1", "FW1"}}), "close\n");
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(output, "");
    // Closing the window and pressing Exit log different lines; the first must be there and the
    // second must not.
    EXPECT_EQ(count_of(log, "User has selected to exit via standard window destruction."), 1);
    EXPECT_EQ(index_of(log, "User has selected to exit via the exit control."), std::string::npos);
    EXPECT_NE(index_of(log, "Tool could not detect any applicable device firmware for update."),
              std::string::npos);
    EXPECT_EQ(drives_after()[0].value("revision", "FW1"), "FW1");
}

TEST_F(WindowRun, BremStartsByItselfAndShowsEachResult) {
    image("img0", "KORVALE KV-A", "FW1", "FW2");
    fs::path exe = package(monb_package("Brem", false, {"KORVALE KV-A"}));
    json m = machine({{"KORVALE KV-A", "S1", "FW1"},
                      {"KORVALE KV-B", "S3", "FW1"},
                      {"KORVALE KV-A", "S2", "FW1"}});
    // Brem needs no click. The script waits until the updates have settled, so that the dump shows
    // final texts and not a step in progress.
    int rc = run_window(exe, m, "wait idle\ndump tree.txt\n");
    EXPECT_EQ(rc, 0) << output;
    EXPECT_EQ(output, "");
    // With a unit of 30 the operation texts are at 60 and, one applicable row further, at 135.
    // Both KV-A drives come before KV-B, though the machine lists KV-B between them.
    std::string tree = read_text(dir / "tree.txt");
    // Rows 0 and 1 (after reordering) were updated; row 2 was skipped.
    EXPECT_NE(tree.find("static id=0 rect=30,60,500x20 visible enabled font=\"Segoe UI\"/18/400 "
                        "color=000000 text=\"Firmware update successful.\""),
              std::string::npos)
        << tree;
    EXPECT_NE(tree.find("static id=0 rect=30,135,500x20 visible enabled font=\"Segoe UI\"/18/400 "
                        "color=000000 text=\"Firmware update successful.\""),
              std::string::npos)
        << tree;
    EXPECT_NE(tree.find("text=\"" + no_op + "\""), std::string::npos);
    // The number is the row's index from 0 after the reordering, so device 2 is the KV-B drive
    // that the machine lists second.
    EXPECT_NE(index_of(log, "Device 2 skipped, device was not ready for update."),
              std::string::npos);
    // Brem leaves its window open with the results until Exit is pressed, unlike Ostrin below.
    EXPECT_NE(index_of(log, "Button clicked - 0063h."), std::string::npos);
}

TEST_F(WindowRun, OstrinStartsByItselfAndCloses) {
    image("img0", "KORVALE KV-A", "FW1", "FW2");
    fs::path exe = package(monb_package("Ostrin", false, {"KORVALE KV-A"}));
    // No script is needed: the tool closes the window itself when the update is done.
    int rc = run_window(exe, machine({{"KORVALE KV-A", "S1", "FW1"}}), "");
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(output, "");
    size_t send = index_of(log, "Sending a message to shut down the GUI now that updates are "
                                "complete.");
    size_t destroyed = index_of(log, "User has selected to exit via standard window destruction.");
    ASSERT_NE(send, std::string::npos);
    EXPECT_GT(destroyed, send);
    // The window goes away through the tool's own message, so no Exit click may be logged.
    EXPECT_EQ(index_of(log, "Button clicked - 0063h."), std::string::npos);
    EXPECT_EQ(drives_after()[0].value("revision", "FW1"), "FW2");
}

// A script that cannot be used ends the run at once, saying why, with its own code.
TEST_F(WindowRun, UnusableScriptsEndTheRun) {
    image("img0", "KORVALE KV-A", "FW1", "FW2");
    fs::path exe = package(monb_package("Generic", false, {"KORVALE KV-A"}));
    json m = machine({{"KORVALE KV-A", "S1", "FW1"}});
    // Three ways to fail follow: a script file that is not there, a line with an unknown command,
    // and a valid command aimed at a control that does not exist. The first is named in the
    // machine file, which works because the empty script passed below leaves KVSIM_USER unset.
    m["window"] = {{"user", "missing.txt"}};
    EXPECT_EQ(run_window(exe, m, ""), 125);
    EXPECT_EQ(output, "kvsim user: cannot read the script missing.txt\n");
    EXPECT_EQ(run_window(exe, machine({{"KORVALE KV-A", "S1", "FW1"}}), "click #0\npress #99\n"),
              125);
    EXPECT_EQ(output, "kvsim user: user.txt: line 2: unknown command \"press\"\n");
    // A control the window does not have.
    EXPECT_EQ(run_window(exe, machine({{"KORVALE KV-A", "S1", "FW1"}}), "click #7\n"), 125);
    EXPECT_EQ(output, "kvsim user: line 1: no button #7\n");
    // Each run rewrote the machine file, so this looks at the drive after the last of the three
    // runs.
    EXPECT_EQ(drives_after()[0].value("revision", "FW1"), "FW1");
}

// The run sequence's window stage when Windows refuses the class or the window.
TEST_F(WindowRun, WindowStageFailures) {
    image("img0", "KORVALE KV-A", "FW1", "FW2");
    fs::path exe = package(monb_package("Generic", false, {"KORVALE KV-A"}));
    json m = machine({{"KORVALE KV-A", "S1", "FW1"}});
    m["window"] = {{"fail_register_class", true}};
    EXPECT_EQ(run_window(exe, m, ""), 1);
    // Checked first because size() - 3 is unsigned and would wrap round on a shorter log.
    ASSERT_GE(log.size(), 3u);
    EXPECT_EQ(log[log.size() - 3], "Failed to initialize the graphical user interface.");
    EXPECT_EQ(log[log.size() - 2],
              "Please run the update in silent mode by appending /s to the command line.");
    // A prefix test, since the time itself differs from run to run.
    EXPECT_EQ(log.back().rfind("End Timestamp: ", 0), 0u);

    // The assignment replaces the whole "window" object, so the class registration fault of the
    // first run is gone and the run gets as far as creating the window.
    m["window"] = {{"fail_create_window", true}};
    EXPECT_EQ(run_window(exe, m, ""), 1);
    ASSERT_GE(log.size(), 2u);
    // In this failure the advice is the last line of the log and no end timestamp follows it, so
    // the positions are one closer to the end than above.
    EXPECT_EQ(log[log.size() - 2], "Failed to create the graphical user interface.");
    EXPECT_EQ(log.back(),
              "Please run the update in silent mode by appending /s to the command line.");
    EXPECT_EQ(drives_after()[0].value("revision", "FW1"), "FW1");
}

// A Start click whose thread the system will not start (the run's first CreateThread
// fails): the row says the update failed, one line says why, the Start button stays;
// Exit then ends the run with the device counted failed, or a second click updates it.
struct start_refused_case {
    const char* name;
    std::string script; // after the failed click and its row's text
    int rc;
    std::string revision;
    std::string summary;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of the
// bytes of the struct.
void PrintTo(const start_refused_case& c, std::ostream* os) {
    *os << c.name;
}

class StartThreadRefused : public WindowRun,
                           public ::testing::WithParamInterface<start_refused_case> {};

TEST_P(StartThreadRefused, TheRowSaysSoAndTheRunGoesOn) {
    const start_refused_case& c = GetParam();
    image("img0", "KORVALE KV-A", "FW1", "FW2");
    fs::path exe = package(monb_package("Generic", false, {"KORVALE KV-A"}));
    json m = machine({{"KORVALE KV-A", "S1", "FW1"}});
    // Just the first thread creation fails, so a second click in the same run gets its thread.
    m["os_faults"] = {{"fail_create_thread_nth", 1}};
    // "@" addresses a control by its place in the tree, counted from 1: headline, backup notice,
    // name, operation text, so @4 is the first row's operation. The dump comes before the case's
    // own script, and so both cases see the window right after the refused click.
    const int rc = run_window(exe, m,
                              "click #0\nwait @4 text \"Firmware update FAILED.\"\n"
                              "dump tree.txt\n" +
                                  c.script);
    EXPECT_EQ(rc, c.rc) << output;
    EXPECT_EQ(output, "");
    EXPECT_EQ(count_of(log, "Failed to start the update thread on device SN: S1 - MN: KORVALE "
                            "KV-A - FW: FW1, error 8."),
              1);
    EXPECT_NE(index_of(log, c.summary), std::string::npos);
    const std::string tree = read_text(dir / "tree.txt");
    // Start has to be visible and enabled again for another try, and Exit enabled so that the run
    // can be ended. With one row, Exit is at 50 + 25 + 75 = 150.
    for (const char* line :
         {"  static id=0 rect=30,80,500x20 visible enabled font=\"Segoe UI\"/18/400 "
          "color=000000 text=\"Firmware update FAILED.\"",
          "  button id=0 rect=395,100,105x20 visible enabled font=system text=\"Start\"",
          "  button id=99 rect=400,150,100x25 visible enabled font=system text=\"Exit\""})
        EXPECT_NE(tree.find(line), std::string::npos) << line << "\n" << tree;
    EXPECT_EQ(drives_after()[0].value("revision", "FW1"), c.revision);
}

// In the second case the successful retry replaces the earlier failure: the code is 0 and the
// device is counted as updated.
INSTANTIATE_TEST_SUITE_P(
    Refusals, StartThreadRefused,
    ::testing::Values(
        // The default user presses Exit: the failed device makes the run fail.
        start_refused_case{"ThenExit", "", 1, "FW1", "    1 devices failed to update."},
        start_refused_case{"ThenAnotherClick", "click #0\nwait #0 hidden\nwait #99 enabled\n", 0,
                           "FW2", "    1 devices updated successfully."}),
    [](const auto& info) { return std::string(info.param.name); });

// The control thread of an automatic edition will not start: the applicable device is
// failed at once, and the run still ends with its summary, by itself in Ostrin, by the
// default user's Exit in Brem.
class ControlThreadRefused : public WindowRun, public ::testing::WithParamInterface<const char*> {};

TEST_P(ControlThreadRefused, TheDevicesFailAndTheRunEnds) {
    const std::string customer = GetParam();
    image("img0", "KORVALE KV-A", "FW1", "FW2");
    fs::path exe = package(monb_package(customer, false, {"KORVALE KV-A"}));
    // The KV-B drive has no entry in the package. It must not be counted as failed, so the summary
    // below says 1 although there are two drives.
    json m = machine({{"KORVALE KV-A", "S1", "FW1"}, {"KORVALE KV-B", "S3", "FW1"}});
    m["os_faults"] = {{"fail_create_thread_nth", 1}};
    EXPECT_EQ(run_window(exe, m, ""), 1) << output;
    EXPECT_EQ(output, "");
    EXPECT_EQ(count_of(log, "Failed to start the device update control thread, error 8."), 1);
    EXPECT_EQ(index_of(log, "Device update control thread started."), std::string::npos);
    const size_t destroyed =
        index_of(log, "User has selected to exit via standard window destruction.");
    ASSERT_NE(destroyed, std::string::npos);
    // One comparison covers both editions: the Exit click must be in the log for Brem and must be
    // absent for Ostrin.
    EXPECT_EQ(index_of(log, "Button clicked - 0063h.") != std::string::npos, customer == "Brem");
    EXPECT_GT(index_of(log, "    1 devices failed to update."), destroyed);
    // Third from the end here, where the successful run in ConcurrentStarts has its verdict second
    // from the end.
    EXPECT_EQ(log[log.size() - 3], "Tool was unsuccessful in updating applicable device firmware.");
    EXPECT_EQ(drives_after()[0].value("revision", "FW1"), "FW1");
}

INSTANTIATE_TEST_SUITE_P(AutoStart, ControlThreadRefused, ::testing::Values("Ostrin", "Brem"),
                         [](const auto& info) { return std::string(info.param); });

// A monmb chain M/FWA -> M/FWB -> N/FWC -> N/FWD through one Start button.
class MonmbWindowRun : public WindowRun {
  protected:
    // Each entry's new model and firmware are the next entry's old ones, which is what links the
    // three into a chain. The description is the same for every test; they differ in how they make
    // ab.bin, bc.bin and cd.bin, which must exist before this is called.
    fs::path chain_package() {
        json entries = json::array({
            {{"model", "KORVALE KV-M"},
             {"old_firmware", "FWA"},
             {"new_firmware", "FWB"},
             {"new_model", "KORVALE KV-M"},
             {"image", "ab"}},
            {{"model", "KORVALE KV-M"},
             {"old_firmware", "FWB"},
             {"new_firmware", "FWC"},
             {"new_model", "KORVALE KV-N"},
             {"image", "bc"}},
            {{"model", "KORVALE KV-N"},
             {"old_firmware", "FWC"},
             {"new_firmware", "FWD"},
             {"new_model", "KORVALE KV-N"},
             {"image", "cd"}},
        });
        return package({{"strategy", "monmb"},
                        {"customer", "Generic"},
                        {"entries", entries},
                        {"images", {{"ab", "ab.bin"}, {"bc", "bc.bin"}, {"cd", "cd.bin"}}}});
    }
    // The history is written once Exit is enabled again, so it holds the texts of every step that
    // ran. The wait for #0 to hide comes first because Exit is enabled before the click too.
    int run_chain() {
        return run_window(chain_package(), machine({{"KORVALE KV-M", "S0", "FWA"}}),
                          "click #0\nwait #0 hidden\nwait #99 enabled\ndump tree.txt\n"
                          "history texts.txt\n");
    }
    // The texts the operation label (@4) and the display-name label (@3) have shown.
    std::vector<std::string> texts_of(int position) {
        // History lines look like @4 "text". The prefix takes in the opening quote, and the length
        // leaves out the closing one: for @4 "Step", nine characters with a prefix of four,
        // substr(4, 4) gives Step. A text that is empty or all blanks is skipped: its first
        // non-blank character is the closing quote, the last one of the line.
        std::vector<std::string> out;
        std::string prefix = "@" + std::to_string(position) + " \"";
        for (const std::string& line : read_lines(dir / "texts.txt"))
            if (line.rfind(prefix, 0) == 0 &&
                line.find_first_not_of(' ', prefix.size()) != line.size() - 1)
                out.push_back(line.substr(prefix.size(), line.size() - prefix.size() - 1));
        return out;
    }
};

TEST_F(MonmbWindowRun, ThreeStepsWithAModelChange) {
    image("ab", "KORVALE KV-M", "FWA", "FWB");
    image("bc", "KORVALE KV-M", "FWB", "FWC", "KORVALE KV-N");
    image("cd", "KORVALE KV-N", "FWC", "FWD");
    // The middle image changes the model as well as the revision, so the last step applies only if
    // the tool asks the drive again and looks for KV-N.
    EXPECT_EQ(run_chain(), 0) << output;
    EXPECT_EQ(output, "");
    const std::vector<std::string> operation = {
        "Multistep Update: FWA to FWB to FWC to FWD",  "Step 1: Updating from FWA to FWB...",
        "Step 2: Updating from FWB to FWC...",         "Step 3: Updating from FWC to FWD...",
        "Firmware update to revision FWD successful.",
    };
    EXPECT_EQ(texts_of(4), operation);
    // The display name is shown again after each step, with the model the drive reports.
    const std::vector<std::string> display = {
        "SN: S0 - MN: KORVALE KV-M", "SN: S0 - MN: KORVALE KV-M", "SN: S0 - MN: KORVALE KV-N",
        "SN: S0 - MN: KORVALE KV-N"};
    // Four entries: the first display and one after each step. The model turns to KV-N from the
    // third on, after the second step.
    EXPECT_EQ(texts_of(3), display);
    json d = drives_after()[0];
    EXPECT_EQ(d["revision"], "FWD");
    EXPECT_EQ(d["model"], "KORVALE KV-N");
    EXPECT_EQ(count_of(log, "Collect device operation state for strategy \"monmb\"."), 2);
}

// A payload of 4000 makes an image of 4256 bytes, which is eight blocks of 512 and 160 bytes over.
TEST_F(MonmbWindowRun, AFailedSecondStepTurnsTheBarRed) {
    image("ab", "KORVALE KV-M", "FWA", "FWB");
    // Not whole ATA blocks: the tool cannot send its last chunk, the download fails.
    image("bc", "KORVALE KV-M", "FWB", "FWC", "KORVALE KV-N", "4000");
    image("cd", "KORVALE KV-N", "FWC", "FWD");
    EXPECT_EQ(run_chain(), 1) << output;
    std::vector<std::string> operation = texts_of(4);
    ASSERT_FALSE(operation.empty());
    EXPECT_EQ(operation.back(), "Firmware update FAILED. (Step 2/3)");
    // The chain stops at the failed step; a third step would start from a firmware the drive does
    // not have.
    EXPECT_EQ(std::count(operation.begin(), operation.end(), "Step 3: Updating from FWC to FWD..."),
              0);
    std::string tree = read_text(dir / "tree.txt");
    // The bar is filled to 100 as well as recoloured, so a full bar alone does not mean success.
    EXPECT_NE(tree.find("progress id=0 rect=30,100,350x20 visible enabled font=system range=0..100 "
                        "pos=100 bar=0000FF"),
              std::string::npos)
        << tree;
    // The first step stays in place: the drive is left at FWB, neither rolled back to FWA nor
    // moved on.
    EXPECT_EQ(drives_after()[0].value("revision", "FW1"), "FWB");
}

// The second image brings FWC but leaves the model at KV-M, while the third entry expects KV-N.
// The step therefore counts as waiting for a reboot and not as failed, and the chain goes no
// further.
TEST_F(MonmbWindowRun, AStepThatKeepsTheOldModelNeedsAReboot) {
    image("ab", "KORVALE KV-M", "FWA", "FWB");
    image("bc", "KORVALE KV-M", "FWB", "FWC"); // brings FWC but no new model
    image("cd", "KORVALE KV-N", "FWC", "FWD");
    EXPECT_EQ(run_chain(), 3) << output; // Generic's reboot-required code
    std::vector<std::string> operation = texts_of(4);
    ASSERT_FALSE(operation.empty());
    EXPECT_EQ(operation.back(), "Firmware update to revision FWC requires reboot.");
    EXPECT_EQ(std::count(operation.begin(), operation.end(), "Step 3: Updating from FWC to FWD..."),
              0);
    // The line gives both the expected and the current pair, since the firmware did arrive and the
    // model alone is behind.
    EXPECT_NE(index_of(log, "Did not successfully update from firmware FWB to FWC or model KORVALE "
                            "KV-M to KORVALE KV-N on device SN: S0 - MN: KORVALE KV-M. Current "
                            "firmware is FWC and model is KORVALE KV-M."),
              std::string::npos);
    json d = drives_after()[0];
    EXPECT_EQ(d["revision"], "FWC");
    EXPECT_EQ(d["model"], "KORVALE KV-M");
}

} // namespace
