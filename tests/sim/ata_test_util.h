#pragma once
// Helpers of the SATA simulator tests: little-endian byte access, ATA strings as the
// IDENTIFY data holds them, and the drive's commands built register by register.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "sim/drives/ata_drive.h"
#include "sim/drives/image.h"

namespace atatest {

inline void put16(std::vector<uint8_t>& v, size_t at, uint16_t x) {
    v[at] = static_cast<uint8_t>(x);
    v[at + 1] = static_cast<uint8_t>(x >> 8);
}
inline void put32(std::vector<uint8_t>& v, size_t at, uint32_t x) {
    for (int i = 0; i < 4; ++i)
        v[at + i] = static_cast<uint8_t>(x >> (8 * i));
}
inline void put64(std::vector<uint8_t>& v, size_t at, uint64_t x) {
    for (int i = 0; i < 8; ++i)
        v[at + i] = static_cast<uint8_t>(x >> (8 * i));
}
template <class B> uint16_t get16(const B& v, size_t at) {
    return static_cast<uint16_t>(v[at] | v[at + 1] << 8);
}
template <class B> uint32_t get32(const B& v, size_t at) {
    return uint32_t{v[at]} | uint32_t{v[at + 1]} << 8 | uint32_t{v[at + 2]} << 16 |
           uint32_t{v[at + 3]} << 24;
}
template <class B> uint64_t get64(const B& v, size_t at) {
    return uint64_t{get32(v, at)} | uint64_t{get32(v, at + 4)} << 32;
}
// An ATA string read back into reading order (pairs swapped), blanks kept.
template <class B> std::string ata_text(const B& v, size_t at, size_t len) {
    std::string s(len, '\0');
    for (size_t i = 0; i < len; i += 2) {
        s[i] = static_cast<char>(v[at + i + 1]);
        s[i + 1] = static_cast<char>(v[at + i]);
    }
    return s;
}
inline std::string padded(std::string s, size_t n) {
    s.resize(n, ' ');
    return s;
}

inline std::shared_ptr<kvsim::AtaDrive> make_drive(kvsim::AtaDriveConfig c = {},
                                                   std::string id = "sata0") {
    return std::make_shared<kvsim::AtaDrive>(std::move(id), std::move(c));
}

// An image for the default drive model, moving from its default revision.
inline std::vector<uint8_t> good_image(const std::string& revision = "KS01A200",
                                       uint32_t payload = 4096, const std::string& new_model = "") {
    kvsim::ImageSpec s;
    s.model = "KORVALE KS500*";
    s.applies_over = {"KS01A100"};
    s.revision = revision;
    s.new_model = new_model;
    s.payload_size = payload;
    return kvsim::make_image(s);
}

// The image padded to whole 512-byte blocks, as DOWNLOAD MICROCODE moves it.
inline std::vector<uint8_t> blocks_of(std::vector<uint8_t> v) {
    v.resize((v.size() + 511) / 512 * 512, 0);
    return v;
}

struct Regs {
    uint8_t status, error;
};

inline kvsim::AtaCommand dlmc(uint8_t sub, uint32_t blocks, uint32_t block_offset, uint8_t* data,
                              uint32_t len) {
    kvsim::AtaCommand c;
    c.command = 0x92;
    c.feature = sub;
    c.count = static_cast<uint8_t>(blocks);
    c.lba = (blocks >> 8 & 0xFF) | uint64_t{block_offset} << 8;
    c.direction = sub == 0x0F ? kvsim::DataDirection::None : kvsim::DataDirection::ToDevice;
    c.data = data;
    c.data_len = len;
    return c;
}

// Sends an image in segments of `seg_blocks` with subcommand `sub`; the registers of
// the last segment, or of the first that failed.
inline Regs download(kvsim::AtaDrive& d, std::vector<uint8_t> image, uint8_t sub,
                     uint32_t seg_blocks) {
    image = blocks_of(std::move(image));
    Regs r{0, 0};
    for (size_t off = 0; off < image.size(); off += size_t{seg_blocks} * 512) {
        uint32_t n =
            static_cast<uint32_t>(std::min<size_t>(size_t{seg_blocks} * 512, image.size() - off));
        auto c = dlmc(sub, n / 512, static_cast<uint32_t>(off / 512), image.data() + off, n);
        d.execute(c);
        r = {c.status, c.error};
        if (c.status & 1)
            break;
    }
    return r;
}

inline Regs activate(kvsim::AtaDrive& d) {
    auto c = dlmc(0x0F, 0, 0, nullptr, 0);
    d.execute(c);
    return {c.status, c.error};
}

} // namespace atatest
