#pragma once
// The Authenticode signature of a Windows program: its attribute certificate table,
// which the optional header's data directory (entry 4) points at by file offset. The
// signature covers every byte of the file but that table, the header's checksum and
// the directory entry, so a package appended after signing breaks it and bytes put
// inside the table are not covered by it: the package must lie in front of the table.
#include <cstddef>
#include <cstdint>

enum pe_signature_state : uint32_t {
    // Not a PE image (no MZ and PE headers): nothing to bound the package by.
    PE_SIGNATURE_NOT_PE = 0,
    // A PE image whose certificate entry is empty.
    PE_SIGNATURE_NONE = 1,
    // A certificate table that lies after the headers and ends the file.
    PE_SIGNATURE_PRESENT = 2,
    // A certificate entry that does not describe such a table; `problem` says why.
    PE_SIGNATURE_MALFORMED = 3,
};

struct pe_signature {
    pe_signature_state state;
    uint32_t table_offset; // of the table, for PRESENT and MALFORMED
    uint32_t table_size;
    char problem[160]; // for MALFORMED
};

// Reads [offset, offset + length) of the file, which the caller's size covers; false
// when the read fails.
using pe_read_fn = bool (*)(void* context, uint32_t offset, void* to, size_t length);

// Finds the certificate table of a file of file_size bytes. Every offset and size the
// file gives is checked against the file before it is used. Returns 0, or 1 when a
// read fails.
int pe_signature_find(pe_signature* signature, uint32_t file_size, pe_read_fn read, void* context);
// The same over a file held in memory.
void pe_signature_find_in_image(pe_signature* signature, const uint8_t* image, uint32_t size);
