// The loader: the package appended to the tool's own file becomes the update
// configuration and the images held in memory for the run.
#include <cstdlib>
#include <cstring>

#include "app/update_config.h"
#include "common/error.h"
#include "common/log.h"
#include "win/base.h"
#include "yextpackbin/pack.h"

namespace {
constexpr const char* kv_source = "app/package";
constexpr win::DWORD OWN_PATH_SIZE = 260;
constexpr char FWCONFIG_NAME[] = "fwconfig";

void report_invalid(const error_record* err) {
    if (log_level >= LOG_ERROR)
        log_printf("Packed data is invalid.\n");
    if (log_level >= LOG_INFO)
        error_print(err);
}

// Unpacks every entry of the opened package, each read from the file straight into the
// block the run keeps; on failure the caller releases what was filled.
int unpack_entries(update_config* config, packbin_package* package) {
    error_record err{};
    const packbin_directory& directory = package->directory;
    if (directory.version != PACKBIN_VERSION) {
        if (log_level >= LOG_ERROR)
            log_printf("Packed data is of an unsupported version (%08xh).\n", directory.version);
        return 1;
    }
    // The directory check has bounded the count by the directory's 100 entries.
    size_t table_size = static_cast<size_t>(directory.count) * sizeof(packed_binary);
    config->binaries = static_cast<packed_binary*>(packbin_malloc(table_size > 0 ? table_size : 1));
    if (config->binaries == nullptr) {
        if (log_level >= LOG_ERROR)
            log_printf(
                "Insufficient system resources, allocating %llu bytes for binaries failed.\n",
                static_cast<unsigned long long>(table_size));
        return 1;
    }
    config->binary_count = 0;

    for (uint32_t i = 0; i < directory.count; ++i) {
        const packbin_entry& entry = directory.entries[i];
        // The name field need not hold a terminator; every use below goes through this
        // bounded copy.
        char name[sizeof entry.name + 1] = {};
        std::memcpy(name, entry.name, sizeof entry.name);
        // The directory check has placed every entry inside the image, so each size
        // fits in 32 bits.
        auto size = static_cast<uint32_t>(entry.size);
        auto* data = static_cast<uint8_t*>(packbin_malloc(size > 0 ? size : 1));
        if (data == nullptr) {
            if (log_level >= LOG_ERROR)
                log_printf("Insufficient system resources, allocating %llu bytes for a packed "
                           "binary failed.\n",
                           static_cast<unsigned long long>(entry.size));
            return 1;
        }
        if (yextpackbin_package_read_binary(&err, package, data, entry.size, name) != 0) {
            std::free(data);
            if (log_level >= LOG_ERROR)
                log_printf("Failed to unpack the binary \"%s\".\n", name);
            if (log_level >= LOG_INFO)
                error_print(&err);
            return 1;
        }
        if (std::strcmp(name, FWCONFIG_NAME) == 0) {
            int parsed = parse_fwconfig(config, data, size);
            std::free(data);
            if (parsed != 0) {
                if (log_level >= LOG_ERROR)
                    log_printf("Failed to unpack the fwconfig.\n");
                return 1;
            }
            continue;
        }
        packed_binary& binary = config->binaries[config->binary_count];
        std::memcpy(binary.name, entry.name, sizeof binary.name);
        binary.data = data;
        binary.size = size;
        ++config->binary_count;
        if (log_level >= LOG_INFO)
            log_printf("Unpacked binary \"%s\" (%llu bytes).\n", name,
                       static_cast<unsigned long long>(entry.size));
    }
    return 0;
}

} // namespace

int load_package_from_file(update_config* config, const char* path) {
    error_record err{};
    error_clear(&err);
    packbin_package package;
    if (yextpackbin_package_open(&err, &package, path) != 0) {
        report_invalid(&err);
        return 1;
    }
    int result = unpack_entries(config, &package);
    yextpackbin_package_close(&package);
    // A half-filled configuration is of no use to the run, which falls back to the
    // command line; what the load had allocated goes with it.
    if (result != 0)
        update_config_release(config);
    return result;
}

int load_package(update_config* config) {
    char path[OWN_PATH_SIZE] = {};
    win::DWORD length = win::GetModuleFileNameA(nullptr, path, OWN_PATH_SIZE);
    // A cut name could open some other file; only a name that fitted is used.
    if (length == 0 || length >= OWN_PATH_SIZE) {
        error_record err{};
        ERROR_SET(&err, ERROR_CODE_OS, win::GetLastError(),
                  "failed to get the file name of the running tool (%u characters at most)",
                  OWN_PATH_SIZE - 1);
        report_invalid(&err);
        return 1;
    }
    return load_package_from_file(config, path);
}
