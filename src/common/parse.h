#pragma once
// Small exact helpers for taking fields out of device data, and the bounded field
// parsers that report a too-short buffer through the error record.
#include <cstdint>

#include "common/error.h"

uint16_t get_le16(const uint8_t* p);
uint32_t get_le32(const uint8_t* p);
uint64_t get_le64(const uint8_t* p);
void put_le16(uint8_t* p, uint16_t value);
// True when n <= 63 and bit n of value is set.
bool test_bit64(uint64_t value, unsigned n);
uint32_t min_u32(uint32_t a, uint32_t b);

// ATA strings come with the bytes of every pair exchanged; swaps them in place.
void ata_swap_bytes(char* text);
// Removes leading blanks (0x20 only) and trailing white space, in place.
void trim(char* text);
// Three-way compare where "?" matches any one character and "*" matches the rest,
// in either text.
int wildcard_compare(const char* a, const char* b);

// A fixed-width text field of device data: clears the destination, requires
// offset + width source bytes (else code 1 with `too_short` as the message, in the
// caller's module and function), copies at most dst_size - 1 characters of the field,
// exchanges the byte pairs when the field is an ATA string, and trims.
int parse_text_field(error_record* err, const char* source_path, const char* function, char* dst,
                     uint32_t dst_size, const uint8_t* src, uint32_t src_len, uint32_t offset,
                     uint32_t width, bool ata_string, const char* too_short);
// Copies at most dst_size - 1 of n bytes into dst (dst_size > 0), terminates, trims.
void copy_text_trimmed(char* dst, uint32_t dst_size, const uint8_t* src, uint32_t n);

// The bounded parsers. `source_path` is the path of the module that uses them
// ("yextnvme/parse", "yextvuc/kv/parse"); it goes into the error record.
int parsecstr(error_record* err, const char* source_path, char* dst, uint32_t dst_size,
              uint32_t offset, const char* label, const uint8_t* src, uint32_t src_len);
int parsew(error_record* err, const char* source_path, uint16_t* dst, uint32_t offset,
           const char* label, const uint8_t* src, uint32_t src_len);
int parseb(error_record* err, const char* source_path, uint8_t* dst, uint32_t offset,
           const char* label, const uint8_t* src, uint32_t src_len);
