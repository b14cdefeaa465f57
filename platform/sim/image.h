#pragma once
// The simulated firmware image: which model family it is for, which revisions it may
// be applied over, the revision (and optionally the model) it brings, and a checksum
// of its payload. Drives validate the staged image when it is activated.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace kvsim {

struct ImageSpec {
    std::string model;                     // model family; "*" and "?" wildcards allowed
    std::vector<std::string> applies_over; // revisions it may replace; empty: any
    std::string revision;                  // revision it brings (at most 8 characters)
    std::string new_model;                 // model it brings; empty: unchanged
    uint32_t payload_size = 4096;          // filler bytes after the header
};

// The image bytes for a spec (header, payload, checksum). Throws
// std::invalid_argument for a spec the format cannot hold (no model or revision, a
// model above 40 or a revision above 8 characters, more than 16 revisions to apply
// over).
std::vector<uint8_t> make_image(const ImageSpec& spec);

struct ImageCheck {
    bool ok = false;
    std::string reason;    // why it was refused: "bad magic", "bad header", "short image",
                           // "checksum", "wrong model", "not applicable over revision X"
    std::string revision;  // what it brings, when ok
    std::string new_model; // empty: model unchanged
};

// Validates a staged image for a drive running `model` at `revision`.
ImageCheck check_image(std::span<const uint8_t> image, const std::string& model,
                       const std::string& revision);

} // namespace kvsim
