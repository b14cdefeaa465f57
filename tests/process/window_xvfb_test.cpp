// The window on a real X display: each test starts its own virtual X server
// (xvfb-run -a), runs a packaged kvupdate there, finds its window with xdotool and
// takes screenshots with ImageMagick's import. The screenshots are kept in the build
// folder (screenshots/). Presenter tests run in builds without sanitizers: FLTK's
// font libraries keep allocations LeakSanitizer would report.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/process_run.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

const fs::path bin_dir = KV_BIN_DIR;
const fs::path shots = fs::path(KV_BIN_DIR).parent_path() / "screenshots";

std::string read_text(const fs::path& file) {
    return process_run::read_file(file);
}

std::string trim(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' '))
        s.pop_back();
    return s;
}

// The shell part of a test: runs the tool in the background on the virtual display,
// waits for its window, and leaves the window's id in $wid. The waits are bounded, so
// a window that never comes fails the test instead of hanging it; the bounds (about a
// minute) leave room for a machine busy with the rest of the suite.
const char* const script_head = R"sh(set -u
export KVSIM_MACHINE=machine.json
[ -e user.txt ] && export KVSIM_USER=user.txt
./kvupdate-test /log=log.txt > output.txt 2>&1 &
pid=$!
wid=
for i in $(seq 1 1200); do
  wid=$(xdotool search --onlyvisible --name "$TITLE" 2>/dev/null | head -1)
  [ -n "$wid" ] && break
  sleep 0.05
done
[ -n "$wid" ] || { echo "no window" > fail.txt; kill $pid; exit 1; }
# The first screenshot that is no longer a blank page: the presenter has drawn.
shot() {
  for i in $(seq 1 600); do
    import -window "$wid" "$1" 2>/dev/null &&
      [ "$(convert "$1" -format %k info:)" -ge 8 ] && return 0
    sleep 0.05
  done
  return 1
}
)sh";

const char* const script_tail = R"sh(
wait $pid
echo $? > rc.txt
)sh";

class WindowOnDisplay : public ::testing::Test {
  protected:
    void SetUp() override {
#if !KV_PRESENTER_TESTS
        GTEST_SKIP() << "presenter tests run in builds with FLTK and without sanitizers";
#endif
        for (const char* tool : {"xvfb-run", "xdotool", "import", "convert"})
            ASSERT_EQ(std::system((std::string("command -v ") + tool + " >/dev/null").c_str()), 0)
                << tool << " is missing: run scripts/deps.sh";
        dir = process_run::test_folder("kv_xvfb_");
        fs::create_directories(shots);
    }
    void TearDown() override {
        if (!HasFailure() && !dir.empty())
            fs::remove_all(dir);
    }

    void sh(const std::string& command) {
        std::string full = "cd '" + dir.string() + "' && " + command;
        ASSERT_EQ(std::system(full.c_str()), 0) << command;
    }

    // A monb package of the edition for KORVALE KV-A on FW1, and a machine with one
    // drive of that model and one of another.
    void prepare(const std::string& customer) {
        sh("'" + (bin_dir / "kvsim").string() +
           "' make-image img.bin --model 'KORVALE KV-A' --over FW1 --revision FW2 "
           "--payload-size 7936 > kvsim.txt");
        json package = {{"strategy", "monb"},
                        {"customer", customer},
                        {"entries",
                         {{{"model", "KORVALE KV-A"},
                           {"old_firmware", "FW1"},
                           {"new_firmware", "FW2"},
                           {"image", "img"}}}},
                        {"images", {{"img", "img.bin"}}}};
        std::ofstream(dir / "package.json") << package.dump();
        sh("'" + (bin_dir / "kvpack").string() +
           "' build package.json -o kvupdate-test > kvpack.txt");
        json disks = json::array();
        const char* models[] = {"KORVALE KV-A", "KORVALE KV-B"};
        for (int i = 0; i < 2; ++i)
            disks.push_back({{"drive",
                              {{"kind", "ata"},
                               {"id", "d" + std::to_string(i)},
                               {"model", models[i]},
                               {"serial", "S" + std::to_string(i + 1)},
                               {"firmware", "FW1"}}}});
        json m = {{"controllers", {{{"kind", "inbox_ahci"}, {"disks", disks}}}}};
        std::ofstream(dir / "machine.json") << m.dump();
    }

    // Runs `body` between the head and the tail of the script on its own X server.
    int run_on_display(const std::string& title, const std::string& user, const std::string& body) {
        if (!user.empty())
            std::ofstream(dir / "user.txt") << user;
        std::ofstream(dir / "run.sh") << "TITLE='" << title << "'\n"
                                      << script_head << body << script_tail;
        // xvfb-run -a takes the first free display from its start number on; tests that
        // start at once from the same number can both take it. Each process starts from
        // a number of its own. The number goes before -a: xvfb-run looks for the free
        // display when it reads -a, from the number it has by then.
        // -noreset: an X server resets when its last client goes, and refuses the
        // connections that come while it resets. The script's xdotool and import come and
        // go while kvupdate opens the display, which a reset leaves headless, without a
        // window to find.
        const std::string server = std::to_string(100 + ::getpid() % 20000);
        std::string command = "cd '" + dir.string() + "' && xvfb-run -n " + server +
                              " -a -s '-screen 0 1024x768x24 -noreset' bash run.sh" +
                              " > xvfb.txt 2>&1";
        int status = std::system(command.c_str());
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << read_text(dir / "xvfb.txt") << read_text(dir / "fail.txt");
        return std::atoi(read_text(dir / "rc.txt").c_str());
    }

    std::string size_of(const std::string& png) {
        std::string command =
            "cd '" + dir.string() + "' && identify -format %wx%h " + png + " > size.txt";
        EXPECT_EQ(std::system(command.c_str()), 0);
        return trim(read_text(dir / "size.txt"));
    }

    void keep(const std::string& png, const std::string& name) {
        fs::copy_file(dir / png, shots / name, fs::copy_options::overwrite_existing);
    }

    fs::path dir;
};

struct edition_case {
    const char* customer;
    const char* title;
    int height;
};

class EditionOnDisplay : public WindowOnDisplay,
                         public ::testing::WithParamInterface<edition_case> {};

// The window as laid out, before the update threads get a window call through; then
// the run goes on to its usual end (Exit, or Ostrin's own close).
TEST_P(EditionOnDisplay, ShowsTheWindowAtItsSize) {
    const edition_case& c = GetParam();
    prepare(c.customer);
    int rc = run_on_display(c.title, "hold\nwait file go\nrelease\n",
                            "shot window.png || echo blank > fail.txt\ntouch go\n");
    EXPECT_EQ(rc, 0) << read_text(dir / "output.txt");
    EXPECT_EQ(read_text(dir / "fail.txt"), "");
    EXPECT_EQ(read_text(dir / "output.txt"), "");
    EXPECT_EQ(size_of("window.png"), "530x" + std::to_string(c.height));
    keep("window.png", std::string(c.customer) + ".png");
}

INSTANTIATE_TEST_SUITE_P(
    Editions, EditionOnDisplay,
    ::testing::Values(edition_case{"Generic", "Drivolant - v6.13.2", 50 + 117 + 75 + 55},
                      edition_case{"Brem", "Korvale Quillmark - v1.13.2", 30 + 117 + 75 + 55},
                      edition_case{"Ostrin", "pellufix - v3.13.2", 30 + 117 + 75}),
    [](const ::testing::TestParamInfo<edition_case>& i) { return std::string(i.param.customer); });

// A click on the Start button, by an X client, runs the update to its result text.
TEST_F(WindowOnDisplay, ClickOnStartRunsTheUpdate) {
    prepare("Generic");
    // Start of the first row: client (395, 100) + (52, 10) inside it; the client area
    // begins 3 pixels right of and 26 below the window's corner.
    const std::string body = R"sh(shot before.png || echo blank > fail.txt
xdotool mousemove --window "$wid" 450 136 click 1
for i in $(seq 1 1200); do [ -s tree.txt ] && break; sleep 0.05; done
shot after.png || echo blank > fail.txt
touch go
)sh";
    int rc = run_on_display("Drivolant - v6.13.2",
                            "wait @4 contains \"successful\"\ndump tree.txt\n"
                            "wait file go\n",
                            body);
    EXPECT_EQ(rc, 0) << read_text(dir / "output.txt");
    EXPECT_EQ(read_text(dir / "fail.txt"), "");
    std::string tree = read_text(dir / "tree.txt");
    EXPECT_NE(tree.find("text=\"Firmware update to revision FW2 successful.\""), std::string::npos)
        << tree;
    EXPECT_NE(read_text(dir / "log.txt").find("Button clicked - 0000h.\n"), std::string::npos);
    EXPECT_EQ(size_of("after.png"), "530x297");
    keep("before.png", "generic-before-start.png");
    keep("after.png", "generic-after-start.png");
}

// The display goes away in the middle of a firmware download, its X server killed or
// the window destroyed by another X client: the window runs on headless, the default
// user takes over from the person who was at the screen, the update finishes, and the
// run ends as one without a display would.
class DisplayGone : public WindowOnDisplay, public ::testing::WithParamInterface<const char*> {};

TEST_P(DisplayGone, TheUpdateFinishesAsWithoutADisplay) {
    if (std::system("command -v Xvfb >/dev/null") != 0)
        GTEST_SKIP() << "Xvfb is missing";
    prepare("Brem");
    // The image goes a block a command, slowly enough that the server dies while it is
    // still on its way; the run without a display takes the same drive at full speed.
    json m = json::parse(read_text(dir / "machine.json"));
    json& drive = m["controllers"][0]["disks"][0]["drive"];
    drive["download_microcode"] = {{"max_blocks", 1}};
    std::ofstream(dir / "headless.json") << m.dump();
    drive["faults"] = {{"latency_us", 50000}};
    std::ofstream(dir / "machine.json") << m.dump();
    // The server picks a free display and names it on fd 3; the tool is killed if it
    // outlives the bounded waits, so a hang fails the test instead of holding it.
    std::ofstream(dir / "run.sh") << R"sh(set -u
Xvfb -displayfd 3 -screen 0 1024x768x24 -noreset -nolisten tcp 3> display.txt 2> xvfb.txt &
xpid=$!
for i in $(seq 1 600); do [ -s display.txt ] && break; sleep 0.05; done
[ -s display.txt ] || { echo "no display" > fail.txt; kill $xpid; exit 0; }
DISPLAY=:$(cat display.txt) KVSIM_MACHINE=machine.json ./kvupdate-test /log=log.txt > output.txt 2>&1 &
pid=$!
for i in $(seq 1 1200); do grep -q "^Attempting " log.txt 2>/dev/null && break; sleep 0.01; done
if [ "$WAY" = window ]; then
  DISPLAY=:$(cat display.txt) xdotool search --name "$TITLE" windowclose 2>> xvfb.txt
fi
grep -q "successfully completed ATA download" log.txt && echo "gone too late" > fail.txt
[ "$WAY" = server ] && { kill $xpid; wait $xpid; }
for i in $(seq 1 1200); do kill -0 $pid 2>/dev/null || break; sleep 0.05; done
kill -0 $pid 2>/dev/null && { echo "the run did not end" > fail.txt; kill -9 $pid; }
wait $pid
echo $? > rc.txt
kill $xpid 2>/dev/null
wait $xpid
exit 0
)sh";
    sh(std::string("WAY=") + GetParam() + " TITLE='Korvale Quillmark - v1.13.2' bash run.sh");
    EXPECT_EQ(read_text(dir / "fail.txt"), "");
    EXPECT_EQ(read_text(dir / "output.txt"),
              "kvsim: the display went away; the window runs headless\n");
    // The same run without a display.
    sh("env -u DISPLAY KVSIM_PRESENTER=none KVSIM_MACHINE=headless.json ./kvupdate-test "
       "/log=headless.txt > headless-out.txt 2>&1; "
       "echo $? > headless-rc.txt");
    EXPECT_EQ(read_text(dir / "rc.txt"), read_text(dir / "headless-rc.txt"));
    EXPECT_EQ(trim(read_text(dir / "rc.txt")), "0");
    auto summary = [&](const std::string& log) {
        std::string text = read_text(dir / log);
        size_t at = text.find("Update application complete.");
        size_t end = text.find("End Timestamp");
        return at == std::string::npos || end == std::string::npos ? text
                                                                   : text.substr(at, end - at);
    };
    EXPECT_EQ(summary("log.txt"), summary("headless.txt"));
    EXPECT_NE(summary("log.txt").find("1 devices updated successfully."), std::string::npos)
        << read_text(dir / "log.txt");
    json after = json::parse(read_text(dir / "machine.json"));
    EXPECT_EQ(after["controllers"][0]["disks"][0]["drive"]["state"]["revision"], "FW2")
        << after.dump(2);
}

INSTANTIATE_TEST_SUITE_P(Ways, DisplayGone, ::testing::Values("server", "window"),
                         [](const ::testing::TestParamInfo<const char*>& i) {
                             return std::string(i.param);
                         });

// On a display and without a script nobody but the person at the screen uses the
// window: it stays until Exit is clicked.
TEST_F(WindowOnDisplay, WithoutAScriptTheWindowWaitsForItsUser) {
    prepare("Generic");
    // Exit: client (400, 205) + (50, 12) inside it.
    const std::string body = R"sh(shot window.png || echo blank > fail.txt
kill -0 $pid 2>/dev/null || echo "the window did not wait" > fail.txt
xdotool mousemove --window "$wid" 453 243 click 1
)sh";
    int rc = run_on_display("Drivolant - v6.13.2", "", body);
    EXPECT_EQ(rc, 0) << read_text(dir / "output.txt");
    EXPECT_EQ(read_text(dir / "fail.txt"), "");
    std::string log = read_text(dir / "log.txt");
    EXPECT_NE(
        log.find("Button clicked - 0063h.\nUser has selected to exit via the exit control.\n"),
        std::string::npos)
        << log;
}

} // namespace
