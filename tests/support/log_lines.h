#pragma once
// Reading what a run logged or printed, line by line.
#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

namespace test_support {

// Whether one of `lines` is `line`, to the letter.
bool has_line(const std::vector<std::string>& lines, const std::string& line);
// Whether one of the lines of `text` (without their line ends) is `line`.
bool has_line(const std::string& text, const std::string& line);

// How many times `part` stands in `text` (overlapping ones counted).
size_t occurrences(const std::string& text, const std::string& part);

// The lines of a file, without their line ends.
std::vector<std::string> read_lines(const std::filesystem::path& file);

// The lines of a log file, each run's start and end time stamps reduced to their
// labels ("Start Timestamp", "End Timestamp"), so that a whole log compares equal
// from run to run.
std::vector<std::string> log_lines_without_stamps(const std::filesystem::path& file);

} // namespace test_support
