/*
 * Searches text and files by whole line or by substring, and makes logs comparable between runs.
 * Lines are split with getline, so a last line without a line end still counts, and a file that
 * cannot be opened gives an empty list.
 */
#include "support/log_lines.h"

#include <algorithm>
#include <fstream>
#include <regex>
#include <sstream>

namespace test_support {

bool has_line(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

bool has_line(const std::string& text, const std::string& line) {
    std::istringstream in(text);
    std::string l;
    while (std::getline(in, l))
        if (l == line)
            return true;
    return false;
}

size_t occurrences(const std::string& text, const std::string& part) {
    size_t n = 0;
    // Moving on by one character finds overlaps: "aa" stands twice in "aaa".
    for (size_t at = 0; (at = text.find(part, at)) != std::string::npos; ++at)
        ++n;
    return n;
}

std::vector<std::string> read_lines(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

std::vector<std::string> log_lines_without_stamps(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::vector<std::string> out;
    std::string line;
    // The whole line must match, so a stamp with other text around it stays as it is.
    const std::regex stamp(
        "(Start|End) Timestamp: \\w{3} \\w{3} [ 0-9]\\d \\d\\d:\\d\\d:\\d\\d \\d{4}");
    while (std::getline(in, line))
        out.push_back(std::regex_match(line, stamp) ? line.substr(0, line.find(':')) : line);
    return out;
}

} // namespace test_support
