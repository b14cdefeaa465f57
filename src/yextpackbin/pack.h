#pragma once
// The package appended to the tool's file: entry data followed by a 4040-byte
// directory that ends in its signature.
#include <cstdint>

#include "common/error.h"

constexpr uint32_t PACKBIN_MAX_ENTRIES = 100;
constexpr uint32_t PACKBIN_DIRECTORY_SIZE = 4040;
constexpr uint32_t PACKBIN_VERSION = 0xDBDBDBDBu;
constexpr const char PACKBIN_SIGNATURE[] = "YEXTPACKBIN DIRECTORY SIGNATURE";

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

int yextpackbin_unpack_directory(error_record* err, packbin_directory* directory,
                                 const char* path);
int yextpackbin_unpack_binary(error_record* err, void* destination, uint64_t destination_size,
                              const char* name, const char* path);

// File helpers shared with the command-line strategy. Sizes are 32-bit.
int32_t file_size(const char* path);
int read_file(const char* path, void* buffer, uint32_t buffer_size);
