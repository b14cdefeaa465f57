// The text pieces of the machine file: JSON strings, ids and fixed-width answer fields.
#include <cctype>
#include <cstdio>
#include <cstring>

#include "kvcapture/capture_model.h"

namespace kvcapture {

// Turns raw captured text and bytes into pieces fit for the JSON output. field cuts an answer
// field at its first zero and hands the copy to trim, hex16 returns its number already quoted, and
// sas_text returns bare text that the caller still has to quote.
std::string quoted(const std::string& s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

std::string hex16(unsigned v) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "0x%04X", v & 0xFFFFu);
    return quoted(buf);
}

std::string trim(const char* s) {
    std::string t(s);
    while (!t.empty() && t.back() == ' ')
        t.pop_back();
    size_t b = t.find_first_not_of(' ');
    return b == std::string::npos ? std::string() : t.substr(b);
}

// The field need not be zero-terminated: reading ends at width, so at most width bytes are
// touched.
std::string field(const uint8_t* p, size_t width) {
    std::string s;
    for (size_t i = 0; i < width && p[i] != 0; ++i)
        s += static_cast<char>(p[i]);
    return trim(s.c_str());
}

std::string sas_text(const uint8_t* sas) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "0x%02x%02x%02x%02x%02x%02x%02x%02x", sas[0], sas[1], sas[2],
                  sas[3], sas[4], sas[5], sas[6], sas[7]);
    return buf;
}

// Only s is folded to upper case, so prefix has to be given in upper case to match.
bool starts_with_no_case(const std::string& s, const char* prefix) {
    size_t n = std::strlen(prefix);
    if (s.size() < n)
        return false;
    for (size_t i = 0; i < n; ++i)
        if (std::toupper(static_cast<unsigned char>(s[i])) != prefix[i])
            return false;
    return true;
}

} // namespace kvcapture
