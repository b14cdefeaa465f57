#pragma once
// How a static control's text is laid out: broken into lines between words, as
// DrawText with DT_WORDBREAK breaks it (a word wider than the line stays whole on a
// line of its own, and the clip cuts it), one line per cell height of the font,
// clipped to the control by the one who draws it.
//
// Headless runs measure with advances that are the same on every machine: a fixed
// table, in thousandths of an em, of the faces the presenter draws "Segoe UI" with
// (Liberation Sans and its bold, whose widths come close to Segoe UI's), at Segoe UI's
// em for the font's cell height (2048 of its 2724 units), a line rounded up to whole
// pixels. The presenter wraps with the same rule and the widths of the font it really
// draws with, at that em rounded down, so it never needs more room than measured.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sim/window/window_system.h"

namespace kvsim::window {

struct TextFont {
    int cell_height = 16; // pixels from one line to the next
    bool bold = true;
};
// The em size, in whole pixels, a face is drawn at for the cell height (rounded down).
int em_pixels(int cell_height);
// The font a control draws with: the one WM_SETFONT set, else the system font (bold,
// 16 pixels a line).
TextFont text_font(const std::optional<FontInfo>& font);
int text_width(const TextFont& font, std::string_view text);

struct WrappedText {
    std::vector<std::string> lines;
    int width = 0;  // the widest line
    int height = 0; // lines times the line height
};
using WidthOf = std::function<int(std::string_view)>;
// The lines of `text` in a rectangle `width` pixels wide; every line holds at least
// one word, so a rectangle narrower than any word still makes progress.
std::vector<std::string> wrap_lines(std::string_view text, int width, const WidthOf& width_of);
WrappedText wrap_text(const TextFont& font, std::string_view text, int width);

// A shown static's text as it is drawn, in its parent's client coordinates: every
// line of the wrapped text, before the clip to the control's rectangle (so a text the
// control cuts shows as lines that leave it).
struct DrawnLine {
    std::string text;
    int x = 0, y = 0, w = 0, h = 0;
};
struct DrawnText {
    std::vector<DrawnLine> lines;
    int x = 0, y = 0, w = 0, h = 0; // the extent of all lines
};
DrawnText drawn_text(const Control& c);

} // namespace kvsim::window
