// The simulated firmware image. A 256-byte header, little-endian, then the payload:
//
//   0   magic "KVSIMFW1"                 8 bytes
//   8   header size (256)                u32
//   12  payload size                     u32
//   16  CRC-32 of the payload            u32 (the zlib polynomial)
//   20  number of revisions it applies over (0: any, at most 16)   u32
//   24  model family it is for (wildcards "*" and "?")             40 bytes, NUL-padded
//   64  model it brings (empty: unchanged)                         40 bytes
//   104 revision it brings                                         8 bytes
//   112 revisions it applies over                                  16 x 8 bytes
//   240 reserved, zero                                             16 bytes
//
// An image that brings native revisions (for drives that speak the vendor-unique
// channel) has a 288-byte header; the payload follows it:
//
//   256 controller revision it brings (empty: unchanged)           8 bytes
//   264 servo revision                                             8 bytes
//   272 overlay revision                                           8 bytes
//   280 reserved, zero                                             8 bytes
//
// Bytes after the payload are ignored: downloads padded to the transfer granularity
// stay valid.
#include "sim/drives/image.h"

#include <array>
#include <cstring>
#include <stdexcept>

namespace kvsim {

namespace {

constexpr char kMagic[8] = {'K', 'V', 'S', 'I', 'M', 'F', 'W', '1'};
constexpr size_t kHeaderSize = 256;
constexpr size_t kNativeHeaderSize = 288;
constexpr size_t kOffController = 256;
constexpr size_t kOffServo = 264;
constexpr size_t kOffOverlay = 272;
constexpr size_t kOffHeaderSize = 8;
constexpr size_t kOffPayloadSize = 12;
constexpr size_t kOffCrc = 16;
constexpr size_t kOffApplyCount = 20;
constexpr size_t kOffModel = 24;
constexpr size_t kOffNewModel = 64;
constexpr size_t kOffRevision = 104;
constexpr size_t kOffApplies = 112;
constexpr size_t kModelLen = 40;
constexpr size_t kRevisionLen = 8;
constexpr size_t kMaxApplies = 16;

uint32_t crc32(std::span<const uint8_t> data) {
    static const std::array<uint32_t, 256> table = [] {
        std::array<uint32_t, 256> t{};
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k)
                c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    uint32_t c = 0xFFFFFFFFu;
    for (uint8_t b : data)
        c = table[(c ^ b) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

void put_u32(std::vector<uint8_t>& v, size_t at, uint32_t x) {
    for (int i = 0; i < 4; ++i)
        v[at + i] = static_cast<uint8_t>(x >> (8 * i));
}

uint32_t get_u32(std::span<const uint8_t> v, size_t at) {
    uint32_t x = 0;
    for (int i = 0; i < 4; ++i)
        x |= uint32_t{v[at + i]} << (8 * i);
    return x;
}

void put_text(std::vector<uint8_t>& v, size_t at, size_t len, const std::string& s,
              const char* what) {
    if (s.size() > len)
        throw std::invalid_argument(std::string(what) + " \"" + s + "\" is longer than " +
                                    std::to_string(len) + " characters");
    std::memcpy(v.data() + at, s.data(), s.size());
}

std::string get_text(std::span<const uint8_t> v, size_t at, size_t len) {
    std::string s(reinterpret_cast<const char*>(v.data() + at), len);
    s.resize(std::strlen(s.c_str()));
    return s;
}

// Trailing blanks are padding in drives' identity fields, not part of the name.
std::string trim_right(std::string s) {
    while (!s.empty() && (s.back() == ' ' || s.back() == '\0'))
        s.pop_back();
    return s;
}

// "*" matches any run of characters, "?" any one character.
bool wildcard_match(const std::string& pattern, const std::string& text) {
    size_t p = 0, t = 0, star = std::string::npos, mark = 0;
    while (t < text.size()) {
        if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
            ++p;
            ++t;
        } else if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            mark = t;
        } else if (star != std::string::npos) {
            p = star + 1;
            t = ++mark;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*')
        ++p;
    return p == pattern.size();
}

} // namespace

std::vector<uint8_t> make_image(const ImageSpec& spec) {
    return make_image(spec, ImageNative{});
}

size_t image_header_size(const ImageNative& native) {
    return native.empty() ? kHeaderSize : kNativeHeaderSize;
}

std::vector<uint8_t> make_image(const ImageSpec& spec, const ImageNative& native_revisions) {
    if (spec.model.empty())
        throw std::invalid_argument("the image needs the model family it is for");
    if (spec.revision.empty())
        throw std::invalid_argument("the image needs the revision it brings");
    if (spec.applies_over.size() > kMaxApplies)
        throw std::invalid_argument("an image applies over at most " + std::to_string(kMaxApplies) +
                                    " revisions");
    const bool native = !native_revisions.empty();
    const size_t header = image_header_size(native_revisions);
    std::vector<uint8_t> v(header + spec.payload_size, 0);
    std::memcpy(v.data(), kMagic, sizeof kMagic);
    put_u32(v, kOffHeaderSize, static_cast<uint32_t>(header));
    put_u32(v, kOffPayloadSize, spec.payload_size);
    put_u32(v, kOffApplyCount, static_cast<uint32_t>(spec.applies_over.size()));
    put_text(v, kOffModel, kModelLen, spec.model, "model");
    put_text(v, kOffNewModel, kModelLen, spec.new_model, "new model");
    put_text(v, kOffRevision, kRevisionLen, spec.revision, "revision");
    for (size_t i = 0; i < spec.applies_over.size(); ++i) {
        if (spec.applies_over[i].empty())
            throw std::invalid_argument("an empty revision to apply over");
        put_text(v, kOffApplies + i * kRevisionLen, kRevisionLen, spec.applies_over[i],
                 "revision to apply over");
    }
    if (native) {
        put_text(v, kOffController, kRevisionLen, native_revisions.controller,
                 "controller revision");
        put_text(v, kOffServo, kRevisionLen, native_revisions.servo, "servo revision");
        put_text(v, kOffOverlay, kRevisionLen, native_revisions.overlay, "overlay revision");
    }
    // Filler that differs from image to image, so that a drive holding pieces of two
    // images fails the checksum.
    uint32_t x = crc32(std::span<const uint8_t>(v.data(), header)) | 1u;
    for (size_t i = header; i < v.size(); ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        v[i] = static_cast<uint8_t>(x);
    }
    put_u32(v, kOffCrc, crc32(std::span<const uint8_t>(v).subspan(header)));
    return v;
}

ImageCheck check_image(std::span<const uint8_t> image, const std::string& model,
                       const std::string& revision) {
    ImageCheck r;
    if (image.size() < sizeof kMagic || std::memcmp(image.data(), kMagic, sizeof kMagic) != 0) {
        r.reason = "bad magic";
        return r;
    }
    if (image.size() < kHeaderSize) {
        r.reason = "short image";
        return r;
    }
    uint32_t apply_count = get_u32(image, kOffApplyCount);
    const uint32_t header = get_u32(image, kOffHeaderSize);
    if ((header != kHeaderSize && header != kNativeHeaderSize) || apply_count > kMaxApplies) {
        r.reason = "bad header";
        return r;
    }
    if (image.size() < header) {
        r.reason = "short image";
        return r;
    }
    uint64_t payload = get_u32(image, kOffPayloadSize);
    if (image.size() - header < payload) {
        r.reason = "short image";
        return r;
    }
    if (crc32(image.subspan(header, payload)) != get_u32(image, kOffCrc)) {
        r.reason = "checksum";
        return r;
    }
    std::string family = get_text(image, kOffModel, kModelLen);
    if (!wildcard_match(family, trim_right(model))) {
        r.reason = "wrong model";
        return r;
    }
    std::string running = trim_right(revision);
    bool applies = apply_count == 0;
    for (uint32_t i = 0; i < apply_count && !applies; ++i)
        applies =
            wildcard_match(get_text(image, kOffApplies + i * kRevisionLen, kRevisionLen), running);
    if (!applies) {
        r.reason = "not applicable over revision " + running;
        return r;
    }
    r.ok = true;
    r.revision = get_text(image, kOffRevision, kRevisionLen);
    r.new_model = get_text(image, kOffNewModel, kModelLen);
    return r;
}

ImageNative image_native(std::span<const uint8_t> image) {
    ImageNative n;
    if (image.size() < kNativeHeaderSize || get_u32(image, kOffHeaderSize) != kNativeHeaderSize)
        return n;
    n.controller = get_text(image, kOffController, kRevisionLen);
    n.servo = get_text(image, kOffServo, kRevisionLen);
    n.overlay = get_text(image, kOffOverlay, kRevisionLen);
    return n;
}

} // namespace kvsim
