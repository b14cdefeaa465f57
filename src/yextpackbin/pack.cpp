// Reading the package appended to a file: the whole file into memory, the directory
// nearest its end, and the entries in front of it.
#include "yextpackbin/pack.h"

#include <array>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

void* (*packbin_malloc)(size_t size) = std::malloc;

namespace {
constexpr const char* kv_source = "yextpackbin/pack";

constexpr uint32_t SIGNATURE_OFFSET = offsetof(packbin_directory, signature);
constexpr size_t SIGNATURE_FIELD = sizeof(packbin_directory::signature);
static_assert(sizeof PACKBIN_SIGNATURE == SIGNATURE_FIELD);

// The tool's own file is searched for the signature, so the signature must not sit
// in the tool's own bytes: a plain copy of it in the constant data would be taken for
// a directory in a tool that carries no package. The search compares against a
// masked copy made at compile time.
constexpr uint8_t SIGNATURE_MASK = 0x5A;
consteval std::array<uint8_t, SIGNATURE_FIELD> masked_signature() {
    std::array<uint8_t, SIGNATURE_FIELD> masked{};
    for (size_t i = 0; i < SIGNATURE_FIELD; ++i)
        masked[i] =
            static_cast<uint8_t>(static_cast<uint8_t>(PACKBIN_SIGNATURE[i]) ^ SIGNATURE_MASK);
    return masked;
}
constexpr std::array<uint8_t, SIGNATURE_FIELD> MASKED_SIGNATURE = masked_signature();

// The whole signature field, terminator included, equals the signature text.
bool signature_at(const uint8_t* field) {
    for (size_t i = 0; i < SIGNATURE_FIELD; ++i)
        if (static_cast<uint8_t>(field[i] ^ SIGNATURE_MASK) != MASKED_SIGNATURE[i])
            return false;
    return true;
}

// Entry names fill their 32-byte field without a terminator when they are 32
// characters long; nothing may read past the field.
std::string_view entry_name(const packbin_entry& entry) {
    return {entry.name, strnlen(entry.name, sizeof entry.name)};
}

struct image_buffer {
    uint8_t* data = nullptr;
    uint32_t size = 0;
    ~image_buffer() { std::free(data); }
};

int read_image(error_record* err, const char* operation, const char* path, image_buffer* out) {
    int32_t size = file_size(path);
    if (size < 0)
        return error_set(err, ERROR_CODE_GENERAL, 0, kv_source, operation, __LINE__,
                         "failed to open target %s to unpack", path);
    // An empty file still gets a block, so that it is reported as carrying no package
    // rather than as a failed allocation.
    auto* data = static_cast<uint8_t*>(packbin_malloc(size > 0 ? static_cast<size_t>(size) : 1));
    if (data == nullptr)
        return error_set(err, ERROR_CODE_GENERAL, 0, kv_source, operation, __LINE__,
                         "failed to malloc %u bytes for target to unpack",
                         static_cast<uint32_t>(size));
    if (read_file(path, data, static_cast<uint32_t>(size)) != 0) {
        std::free(data);
        return error_set(err, ERROR_CODE_GENERAL, 0, kv_source, operation, __LINE__,
                         "failed to read %s to buffer to unpack", path);
    }
    out->data = data;
    out->size = static_cast<uint32_t>(size);
    return error_clear(err);
}

// Locates the directory nearest the end and checks what the rest of the reader
// relies on: a count the directory can hold, and entries that lie inside the bytes
// in front of it.
int locate(error_record* err, const char* operation, const uint8_t* image, uint32_t size,
           packbin_directory* directory, uint32_t* directory_offset) {
    bool found = false;
    uint32_t offset = 0;
    if (size >= PACKBIN_DIRECTORY_SIZE) {
        for (uint32_t candidate = size - PACKBIN_DIRECTORY_SIZE + 1; candidate-- > 0;) {
            if (signature_at(image + candidate + SIGNATURE_OFFSET)) {
                found = true;
                offset = candidate;
                break;
            }
        }
    }
    if (!found)
        return error_set(err, ERROR_CODE_GENERAL, 0, kv_source, operation, __LINE__,
                         "packed directory signature not present in binary");
    std::memcpy(directory, image + offset, PACKBIN_DIRECTORY_SIZE);
    if (directory->count > PACKBIN_MAX_ENTRIES)
        return error_set(err, ERROR_CODE_GENERAL, 0, kv_source, operation, __LINE__,
                         "packed directory entry count %u exceeds the %u entries of the directory",
                         directory->count, PACKBIN_MAX_ENTRIES);
    uint64_t total = 0;
    for (uint32_t i = 0; i < directory->count; ++i) {
        // Compared against what is left, so that no sum of sizes can wrap.
        if (directory->entries[i].size > offset - total)
            return error_set(err, ERROR_CODE_GENERAL, 0, kv_source, operation, __LINE__,
                             "packed entry sizes exceed the %u bytes in front of the directory",
                             offset);
        total += directory->entries[i].size;
    }
    if (directory_offset != nullptr)
        *directory_offset = offset;
    return error_clear(err);
}

int copy_binary(error_record* err, const char* operation, void* destination,
                uint64_t destination_size, const char* name, const uint8_t* image, uint32_t size) {
    packbin_directory directory;
    uint32_t directory_offset = 0;
    if (locate(err, operation, image, size, &directory, &directory_offset) != 0)
        return 1;
    uint64_t total = 0;
    bool found = false;
    uint64_t found_offset = 0;
    uint64_t found_size = 0;
    for (uint32_t i = 0; i < directory.count; ++i) {
        const packbin_entry& entry = directory.entries[i];
        if (entry_name(entry) == name) {
            found = true;
            found_offset = total;
            found_size = entry.size;
        }
        total += entry.size;
    }
    if (!found)
        return error_clear(err);
    if (destination_size < found_size)
        return error_set(err, ERROR_CODE_GENERAL, 0, kv_source, operation, __LINE__,
                         "provided binary size is not large enough to hold packed binary "
                         "(%llu/%llu)",
                         static_cast<unsigned long long>(destination_size),
                         static_cast<unsigned long long>(found_size));
    // locate() has shown total <= directory_offset, so the range lies in the image.
    std::memcpy(destination, image + (directory_offset - total) + found_offset, found_size);
    return error_clear(err);
}

} // namespace

int32_t file_size(const char* path) {
    std::FILE* file = std::fopen(path, "rb");
    if (file == nullptr)
        return -1;
    long end = -1;
    if (std::fseek(file, 0, SEEK_END) == 0)
        end = std::ftell(file);
    std::fclose(file);
    // Sizes are 32-bit signed here; a larger file cannot be held and is refused
    // rather than handed on as a negative or wrapped size.
    if (end < 0 || end > INT32_MAX)
        return -1;
    return static_cast<int32_t>(end);
}

int read_file(const char* path, void* buffer, uint32_t buffer_size) {
    std::FILE* file = std::fopen(path, "rb");
    if (file == nullptr)
        return 1;
    long end = -1;
    if (std::fseek(file, 0, SEEK_END) == 0)
        end = std::ftell(file);
    int result = 1;
    if (end >= 0 && std::fseek(file, 0, SEEK_SET) == 0) {
        size_t want =
            static_cast<uint64_t>(end) < buffer_size ? static_cast<size_t>(end) : buffer_size;
        // A short read leaves part of the buffer unfilled; reporting success then
        // would hand stale bytes on as file content.
        if (std::fread(buffer, 1, want, file) == want)
            result = 0;
    }
    std::fclose(file);
    return result;
}

int yextpackbin_unpack_directory(error_record* err, packbin_directory* directory,
                                 const char* path) {
    image_buffer image;
    if (read_image(err, __func__, path, &image) != 0)
        return 1;
    if (locate(err, __func__, image.data, image.size, directory, nullptr) != 0)
        return 1;
    return error_clear(err);
}

int yextpackbin_unpack_binary(error_record* err, void* destination, uint64_t destination_size,
                              const char* name, const char* path) {
    image_buffer image;
    if (read_image(err, __func__, path, &image) != 0)
        return 1;
    return copy_binary(err, __func__, destination, destination_size, name, image.data, image.size);
}

int yextpackbin_read_image(error_record* err, const char* path, uint8_t** image, uint32_t* size) {
    image_buffer buffer;
    if (read_image(err, "yextpackbin_unpack_directory", path, &buffer) != 0)
        return 1;
    *image = buffer.data;
    *size = buffer.size;
    buffer.data = nullptr;
    return error_clear(err);
}

int yextpackbin_unpack_directory_from_image(error_record* err, packbin_directory* directory,
                                            uint32_t* directory_offset, const uint8_t* image,
                                            uint32_t size) {
    if (locate(err, "yextpackbin_unpack_directory", image, size, directory, directory_offset) != 0)
        return 1;
    return error_clear(err);
}

int yextpackbin_unpack_binary_from_image(error_record* err, void* destination,
                                         uint64_t destination_size, const char* name,
                                         const uint8_t* image, uint32_t size) {
    return copy_binary(err, "yextpackbin_unpack_binary", destination, destination_size, name, image,
                       size);
}
