// The window system's text metrics: how a static breaks its text into lines, what
// DrawTextA reports for it, and the drawn lines of the window tree.
#include <gtest/gtest.h>

#include <cstdlib>

#include <string>
#include <vector>

#include "sim/window/text_metrics.h"
#include "sim/window/window_system.h"
#include "win/window.h"

namespace {

namespace kw = kvsim::window;

// One pixel per character: the breaking rule on its own.
int one_per_char(std::string_view s) {
    return static_cast<int>(s.size());
}

TEST(StaticTextBreaking, WordsWrapWithinTheWidth) {
    const struct {
        const char* text;
        int width;
        std::vector<std::string> lines;
    } cases[] = {
        {"", 10, {}},
        {"short", 10, {"short"}},
        {"exactly ten", 11, {"exactly ten"}},
        {"exactly ten", 10, {"exactly", "ten"}},
        {"one two three four", 9, {"one two", "three", "four"}},
        // Blanks where a line breaks start no line; blanks at the end count for nothing.
        {"aaa    bbb", 5, {"aaa", "bbb"}},
        {"aaa bbb   ", 7, {"aaa bbb"}},
        // A word wider than the line keeps a line of its own, whole.
        {"a verylongword b", 5, {"a", "verylongword", "b"}},
        // Line breaks of the text itself.
        {"one\ntwo", 50, {"one", "two"}},
        {"one\r\ntwo", 50, {"one", "two"}},
        {"  indented", 50, {"  indented"}},
        // Narrower than any word still ends.
        {"ab cd", 0, {"ab", "cd"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(kw::wrap_lines(c.text, c.width, one_per_char), c.lines)
            << '"' << c.text << "\" in " << c.width;
}

// The built-in advances: the same text is wider bold than regular, scales with the
// font, and a line is the font's cell height.
TEST(StaticTextBreaking, BuiltInMetrics) {
    kw::FontInfo regular{18, 400, "Segoe UI"}, bold{18, 700, "Segoe UI"},
        small{12, 400, "Segoe UI"};
    const std::string s = "Back up your device prior to firmware update";
    const int r = kw::text_width(kw::text_font(regular), s);
    EXPECT_GT(kw::text_width(kw::text_font(bold), s), r);
    EXPECT_LT(kw::text_width(kw::text_font(small), s), r);
    EXPECT_EQ(kw::text_font(regular).cell_height, 18);
    EXPECT_EQ(kw::text_font(small).cell_height, 12);
    // A negative height is the character height, three quarters of the cell.
    EXPECT_EQ(kw::text_font(kw::FontInfo{-12, 400, "Segoe UI"}).cell_height, 16);
    // Without a font, the system font.
    EXPECT_EQ(kw::text_font(std::nullopt).cell_height, 16);
    EXPECT_TRUE(kw::text_font(std::nullopt).bold);
    EXPECT_EQ(kw::text_width(kw::text_font(regular), ""), 0);
    // The presenter's em never exceeds Segoe UI's for the cell.
    EXPECT_EQ(kw::em_pixels(18), 13);
    EXPECT_EQ(kw::em_pixels(12), 9);
}

class DrawTextMeasure : public ::testing::Test {
  protected:
    void SetUp() override {
        ::setenv("KVSIM_PRESENTER", "none", 1);
        kw::reset_for_tests();
    }
    void TearDown() override { kw::reset_for_tests(); }
};

// DT_CALCRECT | DT_WORDBREAK: the rectangle of the wrapped text in the selected font,
// the same lines the window tree shows the static drawing.
TEST_F(DrawTextMeasure, CalcRectMatchesTheDrawnLines) {
    win::HFONT bold = win::CreateFontA(18, 0, 0, 0, 700, 0, 0, 0, 1, 8, 0, 5, 2, "Segoe UI");
    win::HDC dc = win::GetDC(nullptr);
    ASSERT_NE(dc, nullptr);
    win::HGDIOBJ old = win::SelectObject(dc, reinterpret_cast<win::HGDIOBJ>(bold));
    ASSERT_NE(old, nullptr); // the system font was selected
    const char* text = "Ensure devices are connected to a stable power source before updating.";
    const kw::TextFont f = kw::text_font(kw::FontInfo{18, 700, "Segoe UI"});
    const int one_line = kw::text_width(f, text);

    // Wide enough: one line, as wide as the text.
    win::RECT wide{10, 20, 10 + one_line, 20};
    EXPECT_EQ(win::DrawTextA(dc, text, -1, &wide, win::DT_CALCRECT | win::DT_WORDBREAK), 18);
    EXPECT_EQ(wide.right - wide.left, one_line);
    EXPECT_EQ(wide.bottom - wide.top, 18);
    // Narrower: two lines, no wider than the rectangle.
    win::RECT narrow{0, 0, one_line - 1, 0};
    EXPECT_EQ(win::DrawTextA(dc, text, -1, &narrow, win::DT_CALCRECT | win::DT_WORDBREAK), 36);
    EXPECT_LE(narrow.right, one_line - 1);
    EXPECT_EQ(narrow.bottom, 36);
    // Without DT_WORDBREAK a text is one line whatever the rectangle.
    win::RECT single{0, 0, 5, 0};
    EXPECT_EQ(win::DrawTextA(dc, text, -1, &single, win::DT_CALCRECT), 18);
    EXPECT_EQ(single.right, one_line);
    // A length counts characters: the first word only.
    win::RECT word{0, 0, 500, 0};
    win::DrawTextA(dc, text, 6, &word, win::DT_CALCRECT | win::DT_WORDBREAK);
    EXPECT_EQ(word.right, kw::text_width(f, "Ensure"));

    // The same text in a static of the narrow width draws the same two lines.
    win::WNDCLASSEXA wc = {};
    wc.cbSize = win::WNDCLASSEXA_SIZE;
    wc.lpfnWndProc = win::DefWindowProcA;
    wc.lpszClassName = "MeasureTest";
    ASSERT_NE(win::RegisterClassExA(&wc), 0);
    win::HWND main = win::CreateWindowExA(0, "MeasureTest", "t", 0x00CA0000, 0, 0, 530, 200,
                                          nullptr, nullptr, nullptr, nullptr);
    win::HWND s = win::CreateWindowExA(0, "Static", text, win::WS_CHILD | win::WS_VISIBLE, 30, 10,
                                       one_line - 1, 20, main, nullptr, nullptr, nullptr);
    win::SendMessageA(s, win::WM_SETFONT, reinterpret_cast<win::WPARAM>(bold), 1);
    auto t = kw::main_window();
    ASSERT_TRUE(t);
    kw::DrawnText d = kw::drawn_text(t->children[0]);
    ASSERT_EQ(d.lines.size(), 2u);
    EXPECT_EQ(d.h, narrow.bottom);
    EXPECT_EQ(d.w, narrow.right);
    EXPECT_EQ(d.lines[1].y, 10 + 18);
    // The tree shows them under the static, and that they leave its 20 pixels.
    const std::string tree = kw::dump_drawn(*t);
    EXPECT_NE(tree.find("    drawn rect=30,10," + std::to_string(d.w) + "x36 lines=2\n"),
              std::string::npos)
        << tree;
    EXPECT_NE(tree.find("    line rect=30,28,"), std::string::npos) << tree;

    EXPECT_EQ(win::SelectObject(dc, old), reinterpret_cast<win::HGDIOBJ>(bold));
    EXPECT_EQ(win::SelectObject(dc, old), old); // the system font again
    EXPECT_EQ(win::ReleaseDC(nullptr, dc), 1);
}

// What the measure refuses: a device context that is gone, no rectangle, no text, a
// window that does not exist; and only fonts are selected.
TEST_F(DrawTextMeasure, Refusals) {
    win::RECT r{0, 0, 100, 0};
    win::HDC dc = win::GetDC(nullptr);
    EXPECT_EQ(win::SelectObject(dc, win::GetStockObject(5)), nullptr);
    EXPECT_EQ(win::DrawTextA(dc, nullptr, -1, &r, win::DT_CALCRECT), 0);
    EXPECT_EQ(win::DrawTextA(dc, "x", -1, nullptr, win::DT_CALCRECT), 0);
    EXPECT_EQ(win::ReleaseDC(nullptr, dc), 1);
    EXPECT_EQ(win::ReleaseDC(nullptr, dc), 0);
    EXPECT_EQ(win::DrawTextA(dc, "x", -1, &r, win::DT_CALCRECT), 0);
    EXPECT_EQ(r.right, 100); // untouched
    EXPECT_EQ(win::GetDC(reinterpret_cast<win::HWND>(0x1234)), nullptr);
}

} // namespace
