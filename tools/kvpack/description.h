#pragma once
// The package description: a JSON text naming the strategy, the edition, the
// strategy entries and the images, checked field by field before anything is built.
#include <cstdint>
#include <string>
#include <vector>

namespace kvpack {

using bytes = std::vector<uint8_t>;

struct image_file {
    std::string name;
    std::string path; // as resolved against the description's folder
    bytes data;
};

struct package_plan {
    uint8_t strategy = 0;
    uint8_t customer = 0;
    uint8_t internal_release = 0;
    uint8_t silent = 0;
    std::vector<bytes> records; // one strategy-data record each, in entry order
    std::vector<image_file> images;
};

// Each problem names the field it concerns ("entries[2].model: ...").
struct parse_result {
    package_plan plan;
    std::vector<std::string> problems;
};

// Parses and checks the description; image paths are taken relative to base_dir
// and every image file is read.
parse_result parse_description(const std::string& text, const std::string& base_dir);

// The "fwconfig" entry of a plan: the six header bytes and the records.
bytes fwconfig_entry(const package_plan& plan);

} // namespace kvpack
