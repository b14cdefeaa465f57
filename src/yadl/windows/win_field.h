#pragma once
// The description of a request field that drives its debug field line. Kept apart
// from the request buffer so that the layout headers need nothing of the tool.
#include <cstdint>

// One field of a request as its debug field line shows it: the label (with its
// padding), where the field sits, how wide it is and how its value prints.
struct win_field {
    enum format_kind : uint8_t {
        HEX,        // "%xh"
        DEC,        // "%u"
        TEXT,       // the field's bytes as text, "%.<width>s"
        HEX_BYTES,  // "%xh (bytes)"
        HEX_DWORDS, // the value divided by 4, "%xh (dwords)"
    };
    const char* label;
    uint32_t offset;
    uint8_t width; // 1, 2, 4 or 8 bytes; TEXT up to 16
    format_kind format;
};
