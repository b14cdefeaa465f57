#pragma once
// Test helpers for the Windows transports: expected request bytes written field by
// field at the published offsets, and a driver that records what it is handed and
// answers as a test scripts it, so replies can be made as bad as a driver's can be.
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "sim/drivers/driver.h"
#include "win/win.h"

namespace wire {

// Expected bytes of a request, built by the test from the published layout.
struct Bytes {
    std::vector<uint8_t> v;
    explicit Bytes(size_t n) : v(n, 0) {}
    Bytes& u8(size_t off, uint8_t x) {
        v.at(off) = x;
        return *this;
    }
    Bytes& u16(size_t off, uint16_t x) { return le(off, x, 2); }
    Bytes& u32(size_t off, uint32_t x) { return le(off, x, 4); }
    Bytes& u64(size_t off, uint64_t x) { return le(off, x, 8); }
    Bytes& text(size_t off, const char* s) {
        for (size_t i = 0; s[i] != 0; ++i)
            v.at(off + i) = static_cast<uint8_t>(s[i]);
        return *this;
    }
    Bytes& fill(size_t off, const std::vector<uint8_t>& data) {
        for (size_t i = 0; i < data.size(); ++i)
            v.at(off + i) = data[i];
        return *this;
    }

  private:
    Bytes& le(size_t off, uint64_t x, unsigned n) {
        for (unsigned i = 0; i < n; ++i)
            v.at(off + i) = static_cast<uint8_t>(x >> (8 * i));
        return *this;
    }
};

inline uint32_t le32(const std::vector<uint8_t>& v, size_t off) {
    return uint32_t{v.at(off)} | uint32_t{v.at(off + 1)} << 8 | uint32_t{v.at(off + 2)} << 16 |
           uint32_t{v.at(off + 3)} << 24;
}

inline void put32(uint8_t* p, uint32_t x) {
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(x >> (8 * i));
}

inline std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = static_cast<uint8_t>(seed + i * 7);
    return v;
}

// One request as the scripted driver saw it.
struct Seen {
    win::DWORD code = 0;
    std::vector<uint8_t> in;
    win::DWORD out_len = 0;
    bool same_buffer = false;
};

// Stands in for a controller's driver. `reply` may write anything into the output
// buffer and returns the error DeviceIoControl reports (0: success).
class ScriptedDriver : public kvsim::Driver {
  public:
    const char* name() const override { return "scripted"; }
    win::DWORD ioctl(const kvsim::OpenTarget&, kvsim::IoRequest& r) override {
        seen.push_back({r.code, std::vector<uint8_t>(r.in, r.in + r.in_len), r.out_len,
                        r.in != nullptr && r.in == r.out});
        if (!replies.empty()) {
            auto f = replies.front();
            if (replies.size() > 1)
                replies.erase(replies.begin());
            return f(r);
        }
        return 0;
    }
    // Consumed one per request; the last one stays for the requests after it.
    std::vector<std::function<win::DWORD(kvsim::IoRequest&)>> replies;
    std::vector<Seen> seen;
};

} // namespace wire
