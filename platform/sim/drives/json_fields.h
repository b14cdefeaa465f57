#pragma once
// Reading the objects of a machine file with the checks it deserves: every problem
// names the place of the field ("controllers[2].disks[0].lun: must be at most 255"),
// and a misspelt field is an error rather than a silent default. The machine, the
// device nodes, the faults and every drive model read their fields through this one
// reader, so a mistake in a machine file has one wording wherever it is made.
#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "sim/drives/drive.h"

namespace kvsim {

// The place of a field in the machine file, for messages: "controllers[2].disks[0]".
struct FieldPath {
    std::string path;

    FieldPath at(const std::string& key) const { return {path.empty() ? key : path + "." + key}; }
    FieldPath at(size_t i) const { return {path + "[" + std::to_string(i) + "]"}; }
    [[noreturn]] void fail(const std::string& what) const {
        throw MachineError(path.empty() ? what : path + ": " + what);
    }
};

class JsonFields {
  public:
    JsonFields(const json& j, FieldPath where) : j_(j), where_(std::move(where)) {
        if (!j_.is_object())
            where_.fail("expected an object");
    }
    JsonFields(const json& j, std::string where) : JsonFields(j, FieldPath{std::move(where)}) {}

    const FieldPath& where() const { return where_; }

    // A problem of one field; with an empty field name, of the object itself.
    [[noreturn]] void fail(const std::string& field, const std::string& what) const {
        if (field.empty())
            where_.fail(what);
        where_.at(field).fail(what);
    }

    bool has(const char* k) const { return j_.contains(k); }

    // Refuses, before anything is read, a field that is not one of `allowed`.
    void only(std::initializer_list<const char*> allowed) const {
        for (auto it = j_.begin(); it != j_.end(); ++it) {
            bool ok = false;
            for (const char* a : allowed)
                ok = ok || it.key() == a;
            if (!ok)
                unknown(it.key());
        }
    }

    // Any text (names, descriptions, instance ids).
    std::string text(const char* k, const std::string& def) {
        mark(k);
        auto it = j_.find(k);
        if (it == j_.end())
            return def;
        if (!it->is_string())
            fail(k, "expected a text");
        return it->get<std::string>();
    }

    // A text a drive reports in a fixed-size field: printable ASCII, at most `max_len`.
    std::string str(const char* k, const std::string& def, size_t max_len) {
        if (!has(k)) {
            mark(k);
            return def;
        }
        std::string s = text(k, def);
        if (s.size() > max_len)
            fail(k, "longer than " + std::to_string(max_len) + " characters");
        for (unsigned char c : s)
            if (c < 0x20 || c > 0x7E)
                fail(k, "only printable ASCII characters are allowed");
        return s;
    }

    uint64_t num(const char* k, uint64_t def, uint64_t max) { return num(k, def, 0, max); }

    uint64_t num(const char* k, uint64_t def, uint64_t min, uint64_t max) {
        mark(k);
        auto it = j_.find(k);
        if (it == j_.end())
            return def;
        // Numbers written in C++ arrive signed, numbers parsed from a file unsigned.
        if (!it->is_number_integer() || (!it->is_number_unsigned() && it->get<int64_t>() < 0))
            fail(k, "expected a number");
        return in_range(k, it->get<uint64_t>(), min, max);
    }

    // A signed number (results and counts a library answers, which may be negative).
    int64_t snum(const char* k, int64_t def, int64_t min, int64_t max) {
        mark(k);
        auto it = j_.find(k);
        if (it == j_.end())
            return def;
        if (!it->is_number_integer())
            fail(k, "expected a number");
        if (it->is_number_unsigned() && it->get<uint64_t>() > static_cast<uint64_t>(max))
            fail(k, "must be from " + std::to_string(min) + " to " + std::to_string(max));
        int64_t v = it->get<int64_t>();
        if (v < min || v > max)
            fail(k, "must be from " + std::to_string(min) + " to " + std::to_string(max));
        return v;
    }

    // A number written as a JSON number or as a "0x..." text (PCI ids read better in
    // hex); nothing when the field is absent.
    std::optional<uint64_t> num_or_hex(const char* k, uint64_t max) {
        mark(k);
        auto it = j_.find(k);
        if (it == j_.end())
            return std::nullopt;
        if (!it->is_string())
            return num(k, 0, max);
        const char* what = "expected a number or a hexadecimal text such as \"0x1F2A\"";
        std::string s = it->get<std::string>();
        if (s.size() < 3 || s.size() > 18 || s[0] != '0' || (s[1] != 'x' && s[1] != 'X'))
            fail(k, what);
        uint64_t v = 0;
        for (size_t i = 2; i < s.size(); ++i) {
            int d = hex_digit(s[i]);
            if (d < 0)
                fail(k, what);
            v = v * 16 + static_cast<uint64_t>(d);
        }
        return in_range(k, v, 0, max);
    }

    bool flag(const char* k, bool def) {
        mark(k);
        auto it = j_.find(k);
        if (it == j_.end())
            return def;
        if (!it->is_boolean())
            fail(k, "expected true or false");
        return it->get<bool>();
    }

    std::vector<uint8_t> hex(const char* k, size_t max_bytes) {
        mark(k);
        auto it = j_.find(k);
        if (it == j_.end())
            return {};
        if (!it->is_string())
            fail(k, "expected an even number of hexadecimal digits");
        std::string s = it->get<std::string>();
        if (s.size() > max_bytes * 2)
            fail(k, "longer than " + std::to_string(max_bytes) + " bytes");
        return parse_hex(k, s);
    }

    std::vector<uint8_t> parse_hex(const std::string& k, const std::string& text) const {
        if (text.size() % 2 != 0)
            fail(k, "expected an even number of hexadecimal digits");
        std::vector<uint8_t> out;
        out.reserve(text.size() / 2);
        for (size_t i = 0; i < text.size(); i += 2) {
            int hi = hex_digit(text[i]), lo = hex_digit(text[i + 1]);
            if (hi < 0 || lo < 0)
                fail(k, "expected hexadecimal digits");
            out.push_back(static_cast<uint8_t>(hi << 4 | lo));
        }
        return out;
    }

    const json* obj(const char* k) {
        mark(k);
        auto it = j_.find(k);
        if (it == j_.end())
            return nullptr;
        if (!it->is_object())
            fail(k, "expected an object");
        return &*it;
    }

    // A list field; `what` says what it lists ("expected a list of disks").
    const json* list(const char* k, const std::string& what) {
        mark(k);
        auto it = j_.find(k);
        if (it == j_.end())
            return nullptr;
        if (!it->is_array())
            fail(k, "expected a list of " + what);
        return &*it;
    }

    void skip(const char* k) { mark(k); }

    // Refuses, after reading, a field nothing read.
    void no_unknown() const {
        for (auto it = j_.begin(); it != j_.end(); ++it)
            if (std::find(seen_.begin(), seen_.end(), it.key()) == seen_.end())
                unknown(it.key());
    }

  private:
    // The names read so far, once each. A list, not a set: an object has a few dozen
    // fields at most, and a set's node for each name read is an allocation of its own.
    void mark(const char* k) {
        if (std::find(seen_.begin(), seen_.end(), k) == seen_.end())
            seen_.emplace_back(k);
    }

    [[noreturn]] void unknown(const std::string& key) const {
        where_.fail("unknown field \"" + key + "\"");
    }

    uint64_t in_range(const char* k, uint64_t v, uint64_t min, uint64_t max) const {
        if (min == 0 && v > max)
            fail(k, "must be at most " + std::to_string(max));
        if (v < min || v > max)
            fail(k, "must be from " + std::to_string(min) + " to " + std::to_string(max));
        return v;
    }

    static int hex_digit(char c) {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        return -1;
    }

    const json& j_;
    FieldPath where_;
    std::vector<std::string> seen_;
};

// The machine file's names of the activation timings, and the reading of one. A drive
// kind names the timings it offers; the message lists them.
const char* activation_name(ActivationTiming t);
ActivationTiming parse_activation(JsonFields& f, const char* k, ActivationTiming def,
                                  std::initializer_list<ActivationTiming> offered);

// The "id" of a drive object; empty when it is missing or not a text.
std::string drive_id_of(const json& j);
// The reader of a drive object, past what every kind reads alike: refuses a drive
// without an id and takes "kind" and "id" as read.
JsonFields drive_fields(const json& j, const std::string& id);
// The drive's "faults" object, when it has one.
std::optional<CommandFaults> read_faults(JsonFields& f);

// A pending activation of a drive's "state" object, with the drive's field lengths.
PendingActivation read_pending(JsonFields& f, size_t revision_len, size_t model_len);

// Lower-case hex digits, two per byte, as the write-back stores images and logs.
inline std::string to_hex(const std::vector<uint8_t>& v) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    s.reserve(v.size() * 2);
    for (uint8_t b : v) {
        s.push_back(digits[b >> 4]);
        s.push_back(digits[b & 15]);
    }
    return s;
}

} // namespace kvsim
