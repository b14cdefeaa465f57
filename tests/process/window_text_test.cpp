// What a user sees of the window's texts, over every edition with one and several
// drives and with short and long texts (long models, serials and revisions): every
// text a static draws lies inside the client area and inside its control, and no two
// drawn texts overlap. Read from the window tree with the drawn lines, headless.
#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/process_run.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using process_run::read_file;

const fs::path bin_dir = KV_BIN_DIR;

// Half-open rectangle: x + w and y + h are the first column and row past it. Controls and drawn
// lines share the client area's coordinates, so the tests compare them without any conversion.
struct box {
    int x, y, w, h;
    // Shared edges count as inside, so a text may fill its control exactly: a box 0,0,10x10 lies
    // inside another 0,0,10x10.
    bool inside(const box& o) const {
        return x >= o.x && y >= o.y && x + w <= o.x + o.w && y + h <= o.y + o.h;
    }
    // The comparisons are strict, so boxes that merely touch do not overlap: one from x 0 with
    // width 10 and one from x 10 are neighbours. A box of zero width strictly within another still
    // counts as overlapping.
    bool overlaps(const box& o) const {
        return x < o.x + o.w && o.x < x + w && y < o.y + o.h && o.y < y + h;
    }
};

struct drawn_static {
    std::string line; // the static's line in the tree
    box control;
    std::vector<box> lines;
};

struct window_tree {
    // The origin stays 0,0, as only the size is read from the tree. A width of 0 after parsing
    // means that no window line was found.
    box client{0, 0, 0, 0};
    // The outer height of the window, frame included, not the height of the client area.
    int height = 0;
    std::vector<drawn_static> statics;
};

// Takes four consecutive groups as x, y, width and height. The patterns let through nothing but
// digits and a sign, so std::stoi can fail only on a number too large for an int.
box box_of(const std::smatch& m, size_t first) {
    return {std::stoi(m[first]), std::stoi(m[first + 1]), std::stoi(m[first + 2]),
            std::stoi(m[first + 3])};
}

// Indentation carries the structure: the window line has none, a control has two spaces and a
// drawn line has four. A drawn line names no owner, so it goes to the control read last, which
// makes the order of the tree's lines essential.
window_tree parse(const std::string& text) {
    // The groups are the outer height, then the client width and height: "rect=26,0,530x700
    // client=507x671" gives 700, 507 and 671.
    static const std::regex window(R"(^window .* rect=-?\d+,-?\d+,\d+x(\d+) client=(\d+)x(\d+) )");
    static const std::regex control(R"(^  static id=\d+ rect=(-?\d+),(-?\d+),(\d+)x(\d+) )");
    static const std::regex line(R"(^    line rect=(-?\d+),(-?\d+),(\d+)x(\d+) )");
    window_tree t;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) {
        std::smatch m;
        if (std::regex_search(l, m, window)) {
            t.height = std::stoi(m[1]);
            t.client = {0, 0, std::stoi(m[2]), std::stoi(m[3])};
        } else if (std::regex_search(l, m, control)) {
            // Must be tried before the general two-space branch below, which would match a static
            // too and drop it as a placeholder.
            t.statics.push_back({l, box_of(m, 1), {}});
        } else if (std::regex_search(l, m, line) && !t.statics.empty()) {
            // The check for an empty list, made in the condition, keeps back() from being called
            // before the first control.
            t.statics.back().lines.push_back(box_of(m, 1));
        } else if (l.rfind("  ", 0) == 0 && l.rfind("    ", 0) != 0) {
            // The placeholder collects the drawn lines of a control that is not a static, so that
            // they are not counted as texts of the static before it. Its empty line marks it for
            // removal.
            t.statics.push_back({l, {0, 0, 0, 0}, {}}); // another control: ends the last static
            t.statics.back().line.clear();
        }
    }
    // Done after the loop, since the placeholders are needed as owners while lines are still being
    // read. A real static matched a pattern, so its line is never empty.
    std::erase_if(t.statics, [](const drawn_static& s) { return s.line.empty(); });
    return t;
}

struct text_case {
    // Serves as the test's name and as part of its folder's name, so it must be unique and made of
    // characters GoogleTest accepts in a test name.
    const char* name;
    const char* customer;
    int drives;
    bool long_texts;
    int fixed_height; // the window's height when every text fits
};

class WindowTexts : public ::testing::TestWithParam<text_case> {
  protected:
    void SetUp() override {
        // The process id and the case name keep tests that run at the same time out of each
        // other's files.
        dir = fs::temp_directory_path() /
              ("kv_texts_" + std::to_string(::getpid()) + "_" + GetParam().name);
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override {
        // After a failure the folder stays, with the package, the machine, the log and the tree to
        // look into.
        if (!HasFailure())
            fs::remove_all(dir);
    }
    fs::path dir;
};

TEST_P(WindowTexts, EveryTextIsSeenWhole) {
    const text_case& c = GetParam();
    // The longest an ATA drive reports: a 40-character model, a 20-character serial
    // and an 8-character revision.
    const std::string model =
        c.long_texts ? "KORVALE KV-S500 ENTERPRISE 3840GB WXYZ 1" : "KORVALE KV-A";
    const std::string old_fw = c.long_texts ? "KS500B07" : "FW1";
    const std::string new_fw = c.long_texts ? "KS500B08" : "FW2";
    ASSERT_EQ(process_run::run_in(dir, bin_dir / "kvsim",
                                  {"make-image", "img.bin", "--model", model, "--over", old_fw,
                                   "--revision", new_fw, "--payload-size", "7936"}),
              0);
    // The braces decide the JSON type: the extra pair around the entry makes "entries" an array of
    // one object, while "images" is a plain object from image name to file.
    json package = {{"strategy", "monb"},
                    {"customer", c.customer},
                    {"entries",
                     {{{"model", model},
                       {"old_firmware", old_fw},
                       {"new_firmware", new_fw},
                       {"image", "img"}}}},
                    {"images", {{"img", "img.bin"}}}};
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // kvpack reads it.
    std::ofstream(dir / "package.json") << package.dump();
    ASSERT_EQ(process_run::run_in(dir, bin_dir / "kvpack",
                                  {"build", "package.json", "-o", "kvupdate-test"}),
              0)
        << read_file(dir / "output.txt");
    // The drives: all of the package's model but the last, which is of another.
    json disks = json::array();
    for (int i = 0; i < c.drives; ++i) {
        // A single drive keeps the package's model, so there is always an applicable row. With 4
        // drives, i = 3 is the other one.
        const bool other = c.drives > 1 && i == c.drives - 1;
        // The long prefix has 17 characters and 100 + i adds three, which makes the full 20.
        std::string serial = (c.long_texts ? "KV2412S5000000000" : "S") + std::to_string(100 + i);
        disks.push_back({{"drive",
                          {{"kind", "ata"},
                           {"id", "d" + std::to_string(i)},
                           {"model", other ? (c.long_texts ? "ARDENT AD-S600 ENTERPRISE 7680GB "
                                                             "ABCDEFG"
                                                           : "KORVALE KV-B")
                                           : model},
                           {"serial", serial},
                           {"firmware", old_fw}}}});
    }
    json m = {{"controllers", {{{"kind", "inbox_ahci"}, {"disks", disks}}}}};
    std::ofstream(dir / "machine.json") << m.dump();
    // The tree is dumped between hold and release, so it shows the window as first laid out,
    // before the update changes its texts.
    std::ofstream(dir / "user.txt") << "hold\ndrawn tree.txt\nrelease\n";

    ::setenv("KVSIM_USER", "user.txt", 1);
    ::setenv("KVSIM_PRESENTER", "none", 1);
    process_run::run_setup setup;
    // Needed for the variables set above to reach the run.
    setup.inherit_environment = true;
    int rc = process_run::run_in(dir, dir / "kvupdate-test", {"/log=log.txt"},
                                 (dir / "machine.json").string(), setup);
    ::unsetenv("KVSIM_USER");
    // The exit code itself is not judged here, as the test is about the layout.
    EXPECT_GE(rc, 0);
    const std::string text = read_file(dir / "tree.txt");
    window_tree t = parse(text);
    // Without this check and the next, an empty or unreadable tree would pass, since the loops
    // below would have nothing to compare.
    ASSERT_GT(t.client.w, 0) << text;
    ASSERT_FALSE(t.statics.empty()) << text;
    for (size_t i = 0; i < t.statics.size(); ++i) {
        const drawn_static& s = t.statics[i];
        for (const box& l : s.lines) {
            EXPECT_TRUE(l.inside(t.client)) << "leaves the client area: " << s.line;
            EXPECT_TRUE(l.inside(s.control)) << "cut by its control: " << s.line;
            // Starting at i + 1 compares each pair of statics once and leaves out lines of the
            // same static.
            for (size_t j = i + 1; j < t.statics.size(); ++j)
                for (const box& o : t.statics[j].lines)
                    EXPECT_FALSE(l.overlaps(o)) << s.line << "\n  and\n" << t.statics[j].line;
        }
    }
    // Short texts keep the fixed layout; long ones have needed room.
    if (c.long_texts)
        EXPECT_GT(t.height, c.fixed_height) << text;
    else
        EXPECT_EQ(t.height, c.fixed_height) << text;
}

// Fixed heights: row unit + 117 + 75 per applicable row + 55 per other listed row.
INSTANTIATE_TEST_SUITE_P(
    Editions, WindowTexts,
    ::testing::Values(text_case{"GenericOne", "Generic", 1, false, 50 + 117 + 75},
                      text_case{"GenericOneLong", "Generic", 1, true, 50 + 117 + 75},
                      text_case{"GenericFour", "Generic", 4, false, 50 + 117 + 3 * 75 + 55},
                      text_case{"GenericFourLong", "Generic", 4, true, 50 + 117 + 3 * 75 + 55},
                      text_case{"BremOne", "Brem", 1, false, 30 + 117 + 75},
                      text_case{"BremOneLong", "Brem", 1, true, 30 + 117 + 75},
                      text_case{"BremFour", "Brem", 4, false, 30 + 117 + 3 * 75 + 55},
                      text_case{"BremFourLong", "Brem", 4, true, 30 + 117 + 3 * 75 + 55},
                      text_case{"OstrinOne", "Ostrin", 1, false, 30 + 117 + 75},
                      text_case{"OstrinOneLong", "Ostrin", 1, true, 30 + 117 + 75},
                      text_case{"OstrinFour", "Ostrin", 4, false, 30 + 117 + 3 * 75},
                      text_case{"OstrinFourLong", "Ostrin", 4, true, 30 + 117 + 3 * 75}),
    [](const ::testing::TestParamInfo<text_case>& i) { return std::string(i.param.name); });

// A Generic run on a server with 24 drives asks for a window taller than the screen's
// work area: it gets the work area's height and a scroll bar; scrolling moves the
// rows and, at the bottom, shows Exit inside the client area, where a click on it ends
// the run.
TEST(WindowTallerThanTheScreen, ScrollsToExit) {
    fs::path dir = fs::temp_directory_path() / ("kv_tall_" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    ASSERT_EQ(process_run::run_in(dir, bin_dir / "kvsim",
                                  {"make-image", "img.bin", "--model", "KORVALE KV-A", "--over",
                                   "FW1", "--revision", "FW2", "--payload-size", "7936"}),
              0);
    json package = {{"strategy", "monb"},
                    {"customer", "Generic"},
                    {"entries",
                     {{{"model", "KORVALE KV-A"},
                       {"old_firmware", "FW1"},
                       {"new_firmware", "FW2"},
                       {"image", "img"}}}},
                    {"images", {{"img", "img.bin"}}}};
    std::ofstream(dir / "package.json") << package.dump();
    ASSERT_EQ(process_run::run_in(dir, bin_dir / "kvpack",
                                  {"build", "package.json", "-o", "kvupdate-test"}),
              0);
    json disks = json::array();
    // 24 applicable rows need 50 + 117 + 24 * 75 = 1967 pixels, far more than the work area's 700.
    for (int i = 0; i < 24; ++i)
        disks.push_back({{"drive",
                          {{"kind", "ata"},
                           {"id", "d" + std::to_string(i)},
                           {"model", "KORVALE KV-A"},
                           {"serial", "S" + std::to_string(100 + i)},
                           {"firmware", "FW1"}}}});
    json m = {{"controllers", {{{"kind", "inbox_ahci"}, {"disks", disks}}}},
              {"window", {{"work_area", {{"width", 1280}, {"height", 700}}}}}};
    std::ofstream(dir / "machine.json") << m.dump();
    // Each dump follows the scroll it is to show, and the click comes last because it ends the
    // run.
    std::ofstream(dir / "user.txt") << "drawn top.txt\nscroll down\ndrawn down.txt\n"
                                       "scroll bottom\ndrawn bottom.txt\nclick #99\n";
    ::setenv("KVSIM_USER", "user.txt", 1);
    ::setenv("KVSIM_PRESENTER", "none", 1);
    process_run::run_setup setup;
    setup.inherit_environment = true;
    int rc = process_run::run_in(dir, dir / "kvupdate-test", {"/log=log.txt"},
                                 (dir / "machine.json").string(), setup);
    ::unsetenv("KVSIM_USER");
    EXPECT_EQ(rc, 0) << read_file(dir / "output.txt");
    // Control id 99 is 63 in hexadecimal, hence 0063h in the log.
    EXPECT_NE(
        read_file(dir / "log.txt")
            .find("Button clicked - 0063h.\nUser has selected to exit via the exit control.\n"),
        std::string::npos);

    const std::string top = read_file(dir / "top.txt"), down = read_file(dir / "down.txt"),
                      bottom = read_file(dir / "bottom.txt");
    // 700 high, the bar's 17 pixels off the client area, the content's 1967 - 29 in it.
    EXPECT_NE(top.find(" rect=26,0,530x700 client=507x671 visible close=on icon=application "
                       "vscroll=0..1937/671 pos=0\n"),
              std::string::npos)
        << top;
    EXPECT_NE(down.find(" vscroll=0..1937/671 pos=20\n"), std::string::npos) << down;
    // The last position is the range's end plus one less the page: 1937 + 1 - 671 = 1267.
    EXPECT_NE(bottom.find(" vscroll=0..1937/671 pos=1267\n"), std::string::npos) << bottom;
    const std::regex exit_button(R"(  button id=99 rect=(-?\d+),(-?\d+),(\d+)x(\d+) )");
    // Finds the first drive's row by its serial, S100. The dot does not match a line break, so the
    // id and the text come from the same control.
    const std::regex first_name(R"(  static id=0 rect=30,(-?\d+),\d+x\d+ .*text="SN: S100 )");
    // Returns false and leaves the box untouched if the pattern is not found.
    auto y_of = [](const std::string& tree, const std::regex& r, box* b) {
        std::smatch found;
        if (!std::regex_search(tree, found, r))
            return false;
        *b = box_of(found, 1);
        return true;
    };
    std::smatch name;
    ASSERT_TRUE(std::regex_search(top, name, first_name)) << top;
    // Read out now, because the next search reuses the match object.
    const int first_at_top = std::stoi(name[1]);
    ASSERT_TRUE(std::regex_search(down, name, first_name)) << down;
    EXPECT_EQ(std::stoi(name[1]), first_at_top - 20); // a line down
    box exit_top{}, exit_bottom{};
    ASSERT_TRUE(y_of(top, exit_button, &exit_top));
    ASSERT_TRUE(y_of(bottom, exit_button, &exit_bottom));
    const box visible{0, 0, 507, 671};
    EXPECT_FALSE(exit_top.inside(visible)); // below the screen before scrolling
    EXPECT_TRUE(exit_bottom.inside(visible)) << bottom;
    // Scrolling moves Exit by exactly the scroll position.
    EXPECT_EQ(exit_top.y - exit_bottom.y, 1267);
    // The texts stay whole at the narrower width.
    window_tree t = parse(bottom);
    // Only widths and right edges are checked: at the bottom position the upper rows have rightly
    // moved out of the client area.
    for (const drawn_static& s : t.statics)
        for (const box& l : s.lines)
            EXPECT_TRUE(l.w <= s.control.w && l.x + l.w <= 507) << s.line;
    if (!HasFailure())
        fs::remove_all(dir);
}

} // namespace
