// The window system's built-in text metrics and the line breaking of a static.
#include "sim/window/text_metrics.h"

#include <algorithm>
#include <cstdint>

namespace kvsim::window {
namespace {

// Advances of the printable ASCII characters (32 to 126) in thousandths of an em.
constexpr short REGULAR[95] = {
    278,  278, 355, 556, 556, 889, 667, 191, 333, 333, 389, 584, 278, 333, 278, 278, // ' ' to '/'
    556,  556, 556, 556, 556, 556, 556, 556, 556, 556, 278, 278, 584, 584, 584, 556, // '0' to '?'
    1015, 667, 667, 722, 722, 667, 611, 778, 722, 278, 500, 667, 556, 833, 722, 778, // '@' to 'O'
    667,  778, 722, 667, 611, 722, 667, 944, 667, 667, 611, 278, 278, 278, 469, 556, // 'P' to '_'
    333,  556, 556, 500, 556, 556, 278, 556, 556, 222, 222, 500, 222, 833, 556, 556, // '`' to 'o'
    556,  556, 333, 500, 278, 556, 500, 722, 500, 500, 500, 334, 260, 334, 584,      // 'p' to '~'
};
constexpr short BOLD[95] = {
    278, 333, 474, 556, 556, 889, 722, 238, 333, 333, 389, 584, 278, 333, 278, 278, // ' ' to '/'
    556, 556, 556, 556, 556, 556, 556, 556, 556, 556, 333, 333, 584, 584, 584, 611, // '0' to '?'
    975, 722, 722, 722, 722, 667, 611, 778, 722, 278, 556, 722, 611, 833, 722, 778, // '@' to 'O'
    667, 778, 722, 667, 611, 722, 667, 944, 667, 667, 611, 333, 278, 333, 584, 556, // 'P' to '_'
    333, 556, 611, 556, 611, 556, 333, 611, 611, 278, 278, 556, 278, 889, 611, 611, // '`' to 'o'
    611, 611, 389, 556, 333, 611, 556, 778, 556, 556, 500, 389, 280, 389, 584,      // 'p' to '~'
};
// Anything else (the tool writes ASCII) takes a digit's advance.
constexpr short OTHER = 556;

int units_of(bool bold, unsigned char c) {
    return c >= 32 && c <= 126 ? (bold ? BOLD : REGULAR)[c - 32] : OTHER;
}

// Segoe UI's cell (ascent and descent) is 2724 units of its 2048-unit em.
constexpr int64_t CELL_UNITS = 2724;
constexpr int64_t EM_UNITS = 2048;

bool is_break(char c) {
    return c == '\r' || c == '\n';
}

} // namespace

TextFont text_font(const std::optional<FontInfo>& font) {
    if (!font)
        return TextFont{};
    // A negative height is the character height; the cell adds Segoe UI's internal
    // leading, a quarter of the cell.
    int cell = font->height < 0 ? -font->height * 4 / 3 : font->height;
    if (cell <= 0)
        return TextFont{};
    return TextFont{cell, font->weight >= 600};
}

int em_pixels(int cell_height) {
    return static_cast<int>(cell_height * EM_UNITS / CELL_UNITS);
}

int text_width(const TextFont& font, std::string_view text) {
    int64_t units = 0;
    for (char c : text)
        units += units_of(font.bold, static_cast<unsigned char>(c));
    // At the em of the cell height, to the next whole pixel.
    const int64_t per = CELL_UNITS * 1000;
    return static_cast<int>((units * font.cell_height * EM_UNITS + per - 1) / per);
}

std::vector<std::string> wrap_lines(std::string_view text, int width, const WidthOf& width_of) {
    std::vector<std::string> lines;
    size_t i = 0;
    const size_t n = text.size();
    while (i < n) {
        size_t end = i;
        while (end < n && !is_break(text[end]))
            ++end;
        // Whole words from i while they fit; the first word of a line always goes in.
        size_t fit = i;
        size_t j = i;
        while (j < end) {
            size_t word_end = j;
            while (word_end < end && text[word_end] == ' ')
                ++word_end;
            while (word_end < end && text[word_end] != ' ')
                ++word_end;
            if (fit > i && width_of(text.substr(i, word_end - i)) > width)
                break;
            fit = word_end;
            j = word_end;
        }
        std::string_view line = text.substr(i, fit - i);
        while (!line.empty() && line.back() == ' ')
            line.remove_suffix(1);
        lines.emplace_back(line);
        i = fit;
        if (i < n && is_break(text[i])) {
            if (text[i] == '\r' && i + 1 < n && text[i + 1] == '\n')
                ++i;
            ++i;
        } else {
            // The blanks where a line was broken start no line.
            while (i < n && text[i] == ' ')
                ++i;
        }
    }
    return lines;
}

WrappedText wrap_text(const TextFont& font, std::string_view text, int width) {
    WrappedText out;
    out.lines = wrap_lines(text, width, [&](std::string_view s) { return text_width(font, s); });
    for (const std::string& l : out.lines)
        out.width = std::max(out.width, text_width(font, l));
    out.height = static_cast<int>(out.lines.size()) * font.cell_height;
    return out;
}

DrawnText drawn_text(const Control& c) {
    DrawnText d;
    d.x = c.x;
    d.y = c.y;
    if (c.kind != Kind::Static || !c.visible)
        return d;
    TextFont f = text_font(c.font);
    WrappedText t = wrap_text(f, c.text, c.w);
    int y = c.y;
    for (const std::string& l : t.lines) {
        d.lines.push_back(DrawnLine{l, c.x, y, text_width(f, l), f.cell_height});
        y += f.cell_height;
    }
    d.w = t.width;
    d.h = t.height;
    return d;
}

} // namespace kvsim::window
