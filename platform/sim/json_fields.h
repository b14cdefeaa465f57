/*
 * Reads typed fields out of one JSON object and throws MachineError on the first problem. Each
 * reader records the key it was asked for, whether or not the object has it, and no_unknown
 * compares the object's keys with that record. It therefore has to be called last, after all the
 * fields have been read. A nested object found with obj gets a JsonFields of its own, with its own
 * record and a longer location text.
 */
#pragma once
// Reading the objects of a machine file with the checks it deserves: every problem
// names the object and the field, and a misspelt field is an error rather than a
// silent default. Shared by the drive models.
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "sim/core.h"

namespace kvsim {

class JsonFields {
  public:
    JsonFields(const json& j, std::string where) : j_(j), where_(std::move(where)) {
        if (!j_.is_object())
            fail("", "must be an object");
    }

    // Joins place, field and problem, as in "x: faults: field 'refuse_enable' must be true or
    // false". Being noreturn, it lets the readers go on without a return after a failed check.
    [[noreturn]] void fail(const std::string& field, const std::string& what) const {
        std::string m = where_;
        if (!field.empty())
            m += ": field '" + field + "'";
        throw MachineError(m + " " + what);
    }

    // Does not record the key, so a field that is only tested here still counts as unknown until a
    // reader or skip names it.
    bool has(const char* k) const { return j_.contains(k); }

    // The length and character checks apply to a value from the file; def is returned unchecked.
    std::string str(const char* k, const std::string& def, size_t max_len) {
        seen_.insert(k);
        if (!j_.contains(k))
            return def;
        const json& v = j_.at(k);
        if (!v.is_string())
            fail(k, "must be a string");
        std::string s = v.get<std::string>();
        if (s.size() > max_len)
            fail(k, "is longer than " + std::to_string(max_len) + " characters");
        for (unsigned char c : s)
            if (c < 0x20 || c > 0x7E)
                fail(k, "must hold printable ASCII characters only");
        return s;
    }

    uint64_t num(const char* k, uint64_t def, uint64_t max) {
        seen_.insert(k);
        if (!j_.contains(k))
            return def;
        const json& v = j_.at(k);
        // Accepts a signed integer too if it is not negative, since a value set from code may be
        // stored as one. Fractions fail even when whole, such as 2.0.
        if (!v.is_number_unsigned() && !(v.is_number_integer() && v.get<int64_t>() >= 0))
            fail(k, "must be a non-negative integer");
        uint64_t n = v.get<uint64_t>();
        if (n > max)
            fail(k, "must be at most " + std::to_string(max));
        return n;
    }

    bool flag(const char* k, bool def) {
        seen_.insert(k);
        if (!j_.contains(k))
            return def;
        if (!j_.at(k).is_boolean())
            fail(k, "must be true or false");
        return j_.at(k).get<bool>();
    }

    std::vector<uint8_t> hex(const char* k, size_t max_bytes) {
        // Two digits make a byte, so the text limit is twice the byte limit.
        std::string text = str(k, "", max_bytes * 2);
        return parse_hex(k, text);
    }

    std::vector<uint8_t> parse_hex(const std::string& k, const std::string& text) const {
        if (text.size() % 2 != 0)
            fail(k, "must hold an even number of hex digits");
        std::vector<uint8_t> out;
        out.reserve(text.size() / 2);
        auto digit = [&](char c) -> int {
            if (c >= '0' && c <= '9')
                return c - '0';
            if (c >= 'a' && c <= 'f')
                return c - 'a' + 10;
            if (c >= 'A' && c <= 'F')
                return c - 'A' + 10;
            fail(k, "must hold hex digits only");
        };
        // The even length checked above keeps i + 1 in range. "1F" gives 1 << 4 | 15, which is 31.
        for (size_t i = 0; i < text.size(); i += 2)
            out.push_back(static_cast<uint8_t>(digit(text[i]) << 4 | digit(text[i + 1])));
        return out;
    }

    // The pointer refers into the parsed document, so it is valid only as long as that document is
    // alive and unchanged.
    const json* obj(const char* k) {
        seen_.insert(k);
        if (!j_.contains(k))
            return nullptr;
        if (!j_.at(k).is_object())
            fail(k, "must be an object");
        return &j_.at(k);
    }

    // Accepts a key without reading or checking its value.
    void skip(const char* k) { seen_.insert(k); }

    void no_unknown() const {
        for (auto it = j_.begin(); it != j_.end(); ++it)
            if (!seen_.count(it.key()))
                fail(it.key(), "is not a field of this object");
    }

  private:
    // Held by reference, so the object must outlive this reader.
    const json& j_;
    std::string where_;
    std::set<std::string> seen_;
};

// Lower-case hex digits, two per byte, as the write-back stores images and logs.
inline std::string to_hex(const std::vector<uint8_t>& v) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    s.reserve(v.size() * 2);
    for (uint8_t b : v) {
        // The high digit goes first, the order parse_hex expects: 4Bh becomes "4b".
        s.push_back(digits[b >> 4]);
        s.push_back(digits[b & 15]);
    }
    return s;
}

} // namespace kvsim
