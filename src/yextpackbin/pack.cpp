// Reading the package appended to a file: the whole file into memory, the directory
// nearest its end, and the entries in front of it.
#include "yextpackbin/pack.h"

#include <array>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "yextpackbin/pe_signature.h"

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

// Where a reader's bytes come from: the package's file, read range by range, or a
// copy of the whole file already in memory.
struct byte_source {
    std::FILE* file = nullptr;
    const char* path = nullptr;
    const uint8_t* image = nullptr;
    uint32_t size = 0;
};

int read_failure(error_record* err, const char* operation, const char* path) {
    return error_set(err, ERROR_CODE_GENERAL, 0, kv_source, operation, __LINE__,
                     "failed to read %s to buffer to unpack", path);
}

// Copies [offset, offset + length) of the source, which the caller has placed inside
// it. A short read is a failure: the bytes left unfilled would pass for content.
int read_range(error_record* err, const char* operation, const byte_source& source, uint32_t offset,
               void* to, size_t length) {
    if (length == 0)
        return error_clear(err);
    if (source.image != nullptr) {
        std::memcpy(to, source.image + offset, length);
        return error_clear(err);
    }
    if (std::fseek(source.file, static_cast<long>(offset), SEEK_SET) != 0 ||
        std::fread(to, 1, length, source.file) != length)
        return read_failure(err, operation, source.path);
    return error_clear(err);
}

// The directory search reads the file from its end in blocks of this size: a package
// sits at the end, so its directory is found in the first block, while a file without
// one is read through once without ever being held whole.
constexpr uint32_t SEARCH_BLOCK = 64 * 1024;

// The bytes of the source being searched, one window at a time, from the end back.
class search_window {
  public:
    explicit search_window(const byte_source& source) : source_(source) {}
    ~search_window() { std::free(block_); }
    search_window(const search_window&) = delete;
    search_window& operator=(const search_window&) = delete;

    // Makes [start, end) readable at data(), start as low as one window allows.
    int load(error_record* err, const char* operation, uint32_t end) {
        if (source_.image != nullptr) {
            start_ = 0;
            data_ = source_.image;
            return error_clear(err);
        }
        uint32_t capacity = source_.size < SEARCH_BLOCK ? source_.size : SEARCH_BLOCK;
        if (block_ == nullptr) {
            block_ = static_cast<uint8_t*>(packbin_malloc(capacity));
            if (block_ == nullptr)
                return error_set(err, ERROR_CODE_GENERAL, 0, kv_source, operation, __LINE__,
                                 "failed to malloc %u bytes for target to unpack", capacity);
        }
        start_ = end > capacity ? end - capacity : 0;
        data_ = block_;
        return read_range(err, operation, source_, start_, block_, end - start_);
    }
    uint32_t start() const { return start_; }
    const uint8_t* at(uint32_t offset) const { return data_ + (offset - start_); }

  private:
    const byte_source& source_;
    uint8_t* block_ = nullptr;
    const uint8_t* data_ = nullptr;
    uint32_t start_ = 0;
};

// The signature lookup's reads, failing as the reader's own reads fail.
struct signature_source {
    error_record* err;
    const char* operation;
    const byte_source* source;
};
bool read_for_signature(void* context, uint32_t offset, void* to, size_t length) {
    auto* reader = static_cast<signature_source*>(context);
    return read_range(reader->err, reader->operation, *reader->source, offset, to, length) == 0;
}

// Locates the directory nearest the end and checks what the rest of the reader
// relies on: a count the directory can hold, and entries that lie inside the bytes
// in front of it.
int locate(error_record* err, const char* operation, const byte_source& source,
           packbin_directory* directory, uint32_t* directory_offset) {
    // A signed program's package lies in front of its certificate table: the
    // signature does not cover the table's bytes, so nothing is looked for there.
    pe_signature signature;
    signature_source reader{err, operation, &source};
    if (pe_signature_find(&signature, source.size, read_for_signature, &reader) != 0)
        return 1;
    if (signature.state == PE_SIGNATURE_MALFORMED)
        return error_set(err, ERROR_CODE_GENERAL, 0, kv_source, operation, __LINE__,
                         "malformed signature: %s", signature.problem);
    const uint32_t searched =
        signature.state == PE_SIGNATURE_PRESENT ? signature.table_offset : source.size;
    bool found = false;
    uint32_t offset = 0;
    if (searched >= PACKBIN_DIRECTORY_SIZE) {
        // A signature field starts between SIGNATURE_OFFSET (a directory at the file's
        // start) and size - SIGNATURE_FIELD. Windows overlap by one field less a byte,
        // so a field that straddles two windows is seen whole in the lower one and
        // every start is compared once.
        search_window window(source);
        uint32_t end = searched;
        for (;;) {
            if (window.load(err, operation, end) != 0)
                return 1;
            uint32_t lowest = window.start() > SIGNATURE_OFFSET ? window.start() : SIGNATURE_OFFSET;
            for (uint32_t field = end - SIGNATURE_FIELD + 1; field-- > lowest;) {
                if (signature_at(window.at(field))) {
                    found = true;
                    offset = field - SIGNATURE_OFFSET;
                    break;
                }
            }
            if (found) {
                if (offset >= window.start())
                    std::memcpy(directory, window.at(offset), PACKBIN_DIRECTORY_SIZE);
                else if (read_range(err, operation, source, offset, directory,
                                    PACKBIN_DIRECTORY_SIZE) != 0)
                    return 1;
                break;
            }
            if (window.start() <= SIGNATURE_OFFSET)
                break;
            end = window.start() + SIGNATURE_FIELD - 1;
        }
    }
    if (!found)
        return error_set(err, ERROR_CODE_GENERAL, 0, kv_source, operation, __LINE__,
                         "packed directory signature not present in binary");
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

// Copies the entry of that name out of a source whose directory locate() has checked.
int copy_binary(error_record* err, const char* operation, const byte_source& source,
                const packbin_directory& directory, uint32_t directory_offset, void* destination,
                uint64_t destination_size, const char* name) {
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
    // locate() has shown total <= directory_offset, so the range lies in the source.
    if (read_range(err, operation, source,
                   static_cast<uint32_t>(directory_offset - total + found_offset), destination,
                   static_cast<size_t>(found_size)) != 0)
        return 1;
    return error_clear(err);
}

// Opens the file for reading range by range, with its size bounded as file_size()
// bounds it.
int open_source(error_record* err, const char* operation, const char* path, byte_source* source) {
    std::FILE* file = std::fopen(path, "rb");
    long end = -1;
    if (file != nullptr) {
        // Every read goes straight into its destination, not through a stream buffer.
        std::setvbuf(file, nullptr, _IONBF, 0);
        if (std::fseek(file, 0, SEEK_END) == 0)
            end = std::ftell(file);
    }
    if (end < 0 || end > INT32_MAX) {
        if (file != nullptr)
            std::fclose(file);
        return error_set(err, ERROR_CODE_GENERAL, 0, kv_source, operation, __LINE__,
                         "failed to open target %s to unpack", path);
    }
    source->file = file;
    source->path = path;
    source->size = static_cast<uint32_t>(end);
    return error_clear(err);
}

byte_source file_source(const packbin_package& package) {
    byte_source source;
    source.file = package.file;
    source.path = package.path;
    source.size = package.size;
    return source;
}

byte_source image_source(const uint8_t* image, uint32_t size) {
    byte_source source;
    source.image = image;
    source.size = size;
    return source;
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

int yextpackbin_package_open(error_record* err, packbin_package* package, const char* path) {
    const char* operation = "yextpackbin_unpack_directory";
    *package = packbin_package{};
    byte_source source;
    if (open_source(err, operation, path, &source) != 0)
        return 1;
    if (locate(err, operation, source, &package->directory, &package->directory_offset) != 0) {
        std::fclose(source.file);
        return 1;
    }
    package->file = source.file;
    package->path = path;
    package->size = source.size;
    return error_clear(err);
}

int yextpackbin_package_read_binary(error_record* err, packbin_package* package, void* destination,
                                    uint64_t destination_size, const char* name) {
    return copy_binary(err, "yextpackbin_unpack_binary", file_source(*package), package->directory,
                       package->directory_offset, destination, destination_size, name);
}

void yextpackbin_package_close(packbin_package* package) {
    if (package->file != nullptr)
        std::fclose(package->file);
    *package = packbin_package{};
}

int yextpackbin_unpack_directory(error_record* err, packbin_directory* directory,
                                 const char* path) {
    packbin_package package;
    if (yextpackbin_package_open(err, &package, path) != 0)
        return 1;
    std::memcpy(directory, &package.directory, sizeof *directory);
    yextpackbin_package_close(&package);
    return error_clear(err);
}

int yextpackbin_unpack_binary(error_record* err, void* destination, uint64_t destination_size,
                              const char* name, const char* path) {
    byte_source source;
    if (open_source(err, __func__, path, &source) != 0)
        return 1;
    packbin_directory directory;
    uint32_t directory_offset = 0;
    int result = locate(err, __func__, source, &directory, &directory_offset);
    if (result == 0)
        result = copy_binary(err, __func__, source, directory, directory_offset, destination,
                             destination_size, name);
    std::fclose(source.file);
    return result;
}

int yextpackbin_read_image(error_record* err, const char* path, uint8_t** image, uint32_t* size) {
    const char* operation = "yextpackbin_unpack_directory";
    byte_source source;
    if (open_source(err, operation, path, &source) != 0)
        return 1;
    // An empty file still gets a block, so that it is reported as carrying no package
    // rather than as a failed allocation.
    auto* data = static_cast<uint8_t*>(packbin_malloc(source.size > 0 ? source.size : 1));
    if (data == nullptr) {
        std::fclose(source.file);
        return error_set(err, ERROR_CODE_GENERAL, 0, kv_source, operation, __LINE__,
                         "failed to malloc %u bytes for target to unpack", source.size);
    }
    int result = read_range(err, operation, source, 0, data, source.size);
    std::fclose(source.file);
    if (result != 0) {
        std::free(data);
        return 1;
    }
    *image = data;
    *size = source.size;
    return error_clear(err);
}

int yextpackbin_unpack_directory_from_image(error_record* err, packbin_directory* directory,
                                            uint32_t* directory_offset, const uint8_t* image,
                                            uint32_t size) {
    if (locate(err, "yextpackbin_unpack_directory", image_source(image, size), directory,
               directory_offset) != 0)
        return 1;
    return error_clear(err);
}

int yextpackbin_unpack_binary_from_image(error_record* err, void* destination,
                                         uint64_t destination_size, const char* name,
                                         const uint8_t* image, uint32_t size) {
    const char* operation = "yextpackbin_unpack_binary";
    byte_source source = image_source(image, size);
    packbin_directory directory;
    uint32_t directory_offset = 0;
    if (locate(err, operation, source, &directory, &directory_offset) != 0)
        return 1;
    return copy_binary(err, operation, source, directory, directory_offset, destination,
                       destination_size, name);
}
