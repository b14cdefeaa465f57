#pragma once
// The simulated firmware image: which model family it is for, which revisions it may
// be applied over, the revision (and optionally the model) it brings, and a checksum
// of its payload. Drives validate the staged image when it is activated.
#include <cstddef>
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

// Native revisions an image brings to drives that speak the vendor-unique channel
// (at most 8 characters each); empty: unchanged.
struct ImageNative {
    std::string controller;
    std::string servo;
    std::string overlay;
    bool empty() const { return controller.empty() && servo.empty() && overlay.empty(); }
};

// The same, with native revisions (none when `native` is empty).
std::vector<uint8_t> make_image(const ImageSpec& spec, const ImageNative& native);
// The size of the header make_image writes in front of the payload: 256 bytes, 288 with
// native revisions.
size_t image_header_size(const ImageNative& native);
// The native revisions an image that check_image accepted brings.
ImageNative image_native(std::span<const uint8_t> image);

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
