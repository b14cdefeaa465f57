// Locating a Windows program's certificate table from its headers.
#include "yextpackbin/pe_signature.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

uint32_t le16(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8;
}
uint32_t le32(const uint8_t* p) {
    return le16(p) | le16(p + 2) << 16;
}

// The DOS header's offset of the PE header, the PE header's signature and COFF
// header, the optional header's magic and where its data directory starts for each
// magic, and the certificate entry's index in it.
constexpr uint32_t LFANEW_AT = 0x3C;
constexpr uint32_t DOS_HEADER_SIZE = 0x40;
constexpr uint32_t COFF_SIZE = 4 + 20;
constexpr uint32_t OPTIONAL_SIZE_AT = 4 + 16;
constexpr uint32_t PE32_MAGIC = 0x10B;
constexpr uint32_t PE32_PLUS_MAGIC = 0x20B;
constexpr uint32_t PE32_DIRECTORY_AT = 96;
constexpr uint32_t PE32_PLUS_DIRECTORY_AT = 112;
constexpr uint32_t CERTIFICATE_ENTRY = 4;
// A WIN_CERTIFICATE: its length (u32), revision (u16) and type (u16), then the data.
constexpr uint32_t CERTIFICATE_HEADER = 8;

void set(pe_signature* s, pe_signature_state state) {
    s->state = state;
}

__attribute__((format(printf, 2, 3))) void malformed(pe_signature* s, const char* format, ...) {
    s->state = PE_SIGNATURE_MALFORMED;
    va_list args;
    va_start(args, format);
    std::vsnprintf(s->problem, sizeof s->problem, format, args);
    va_end(args);
}

struct image_view {
    const uint8_t* data;
};

bool read_image(void* context, uint32_t offset, void* to, size_t length) {
    std::memcpy(to, static_cast<image_view*>(context)->data + offset, length);
    return true;
}

} // namespace

int pe_signature_find(pe_signature* s, uint32_t file_size, pe_read_fn read, void* context) {
    *s = pe_signature{};
    set(s, PE_SIGNATURE_NOT_PE);
    // Only what is plainly a PE image is looked into; anything else keeps the whole
    // file for its package, as before signing existed.
    uint8_t dos[DOS_HEADER_SIZE];
    if (file_size < sizeof dos)
        return 0;
    if (!read(context, 0, dos, sizeof dos))
        return 1;
    if (dos[0] != 'M' || dos[1] != 'Z')
        return 0;
    const uint32_t pe = le32(dos + LFANEW_AT);
    uint8_t coff[COFF_SIZE + 2];
    if (pe > file_size || file_size - pe < sizeof coff)
        return 0;
    if (!read(context, pe, coff, sizeof coff))
        return 1;
    if (std::memcmp(coff, "PE\0\0", 4) != 0)
        return 0;
    const uint32_t optional_size = le16(coff + OPTIONAL_SIZE_AT);
    const uint32_t magic = le16(coff + COFF_SIZE);
    uint32_t directory_at = 0;
    if (magic == PE32_MAGIC)
        directory_at = PE32_DIRECTORY_AT;
    else if (magic == PE32_PLUS_MAGIC)
        directory_at = PE32_PLUS_DIRECTORY_AT;
    else
        return 0;
    // The headers end where the section table would start at the earliest; the
    // certificate table lies past them.
    const uint64_t optional = static_cast<uint64_t>(pe) + COFF_SIZE;
    const uint64_t headers_end = optional + optional_size;
    if (headers_end > file_size) {
        malformed(s, "the optional header (%u bytes at offset %llu) runs past the file's end",
                  optional_size, static_cast<unsigned long long>(optional));
        return 0;
    }
    // The entry count sits just in front of the directory.
    const uint32_t entry_end = directory_at + (CERTIFICATE_ENTRY + 1) * 8;
    if (optional_size < entry_end) {
        set(s, PE_SIGNATURE_NONE);
        return 0;
    }
    uint8_t count[4];
    uint8_t entry[8];
    if (!read(context, static_cast<uint32_t>(optional + directory_at - 4), count, 4) ||
        !read(context, static_cast<uint32_t>(optional + directory_at + CERTIFICATE_ENTRY * 8),
              entry, 8))
        return 1;
    if (le32(count) <= CERTIFICATE_ENTRY) {
        set(s, PE_SIGNATURE_NONE);
        return 0;
    }
    const uint32_t offset = le32(entry);
    const uint32_t size = le32(entry + 4);
    s->table_offset = offset;
    s->table_size = size;
    if (offset == 0 && size == 0) {
        set(s, PE_SIGNATURE_NONE);
        return 0;
    }
    const uint64_t end = static_cast<uint64_t>(offset) + size;
    if (size < CERTIFICATE_HEADER)
        malformed(s, "the certificate table at offset %u is %u bytes, too small for a certificate",
                  offset, size);
    else if (offset < headers_end)
        malformed(s, "the certificate table at offset %u lies inside the headers (%llu bytes)",
                  offset, static_cast<unsigned long long>(headers_end));
    else if (end > file_size)
        malformed(s,
                  "the certificate table at offset %u, %u bytes, runs past the file's end "
                  "(%u bytes)",
                  offset, size, file_size);
    else if (offset % 8 != 0)
        malformed(s, "the certificate table at offset %u is not 8-byte aligned", offset);
    else if (end != file_size)
        // What follows the table is covered by the signature only if the table
        // ends the file: anything after it was added after signing.
        malformed(s, "the certificate table at offset %u ends at %llu, before the file's end (%u)",
                  offset, static_cast<unsigned long long>(end), file_size);
    if (s->state == PE_SIGNATURE_MALFORMED)
        return 0;
    uint8_t header[CERTIFICATE_HEADER];
    if (!read(context, offset, header, sizeof header))
        return 1;
    const uint32_t length = le32(header);
    if (length < CERTIFICATE_HEADER || length > size) {
        malformed(s, "the first certificate's length %u does not fit the table's %u bytes", length,
                  size);
        return 0;
    }
    set(s, PE_SIGNATURE_PRESENT);
    return 0;
}

void pe_signature_find_in_image(pe_signature* signature, const uint8_t* image, uint32_t size) {
    image_view view{image};
    pe_signature_find(signature, size, read_image, &view);
}
