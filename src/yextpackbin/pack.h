#pragma once
// The package appended to the tool's file: entry data followed by a 4040-byte
// directory that ends in its signature.
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "common/error.h"

constexpr uint32_t PACKBIN_MAX_ENTRIES = 100;
constexpr uint32_t PACKBIN_DIRECTORY_SIZE = 4040;
constexpr uint32_t PACKBIN_VERSION = 0xDBDBDBDBu;
// Inline so that it is emitted only where it is used: the loader searches the tool's
// own file for this text, and a copy of it in the tool's constant data would pass
// for a directory.
inline constexpr char PACKBIN_SIGNATURE[] = "YEXTPACKBIN DIRECTORY SIGNATURE";

#pragma pack(push, 1)
struct packbin_entry {
    char name[32];
    uint64_t size;
};
struct packbin_directory {
    uint32_t count;
    packbin_entry entries[PACKBIN_MAX_ENTRIES];
    uint32_t version;
    char signature[32];
};
#pragma pack(pop)
static_assert(sizeof(packbin_entry) == 40);
static_assert(sizeof(packbin_directory) == PACKBIN_DIRECTORY_SIZE);

int yextpackbin_unpack_directory(error_record* err, packbin_directory* directory, const char* path);
int yextpackbin_unpack_binary(error_record* err, void* destination, uint64_t destination_size,
                              const char* name, const char* path);

// A package read from its file piece by piece: the directory is searched for from the
// file's end in blocks, and each entry is read once, straight into the caller's
// memory, so the whole file is never held. The error records carry the names and
// texts of the two operations above: opening fails as yextpackbin_unpack_directory,
// reading an entry as yextpackbin_unpack_binary.
struct packbin_package {
    std::FILE* file;
    const char* path;
    uint32_t size;
    uint32_t directory_offset;
    packbin_directory directory;
};
// Opens the file and finds and checks its directory nearest the end, as
// yextpackbin_unpack_directory_from_image does. On failure nothing stays open.
int yextpackbin_package_open(error_record* err, packbin_package* package, const char* path);
// Copies the entry of that name (the last of equal names) into the destination.
int yextpackbin_package_read_binary(error_record* err, packbin_package* package, void* destination,
                                    uint64_t destination_size, const char* name);
void yextpackbin_package_close(packbin_package* package);

// The same reads over a file already held in memory, for callers that unpack many
// entries and want to read the file only once. The error records carry the names
// and texts of the two operations above.
// Reads the whole file into a heap block (std::free) of *size bytes.
int yextpackbin_read_image(error_record* err, const char* path, uint8_t** image, uint32_t* size);
// Finds the directory nearest the end of the image (of a signed program: nearest its
// certificate table, in front of it; a malformed certificate entry fails), checks that its entry
// count fits the directory and that its entries fit in front of it, and copies it out.
int yextpackbin_unpack_directory_from_image(error_record* err, packbin_directory* directory,
                                            uint32_t* directory_offset, const uint8_t* image,
                                            uint32_t size);
int yextpackbin_unpack_binary_from_image(error_record* err, void* destination,
                                         uint64_t destination_size, const char* name,
                                         const uint8_t* image, uint32_t size);

// The allocator behind the whole-file buffer and the search block, the loader's tables and the
// strategy data (std::malloc); tests replace it to reach the out-of-memory paths.
extern void* (*packbin_malloc)(size_t size);

// File helpers shared with the command-line strategy. Sizes are 32-bit.
int32_t file_size(const char* path);
int read_file(const char* path, void* buffer, uint32_t buffer_size);
