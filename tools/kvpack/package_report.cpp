// kvpack inspect: the directory, the configuration as the tool decodes it, and the
// tool's own consistency verdict.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "app/package_layout.h"
#include "app/strategy.h"
#include "app/update_config.h"
#include "commands.h"
#include "common/log.h"
#include "image_size.h"
#include "signature.h"
#include "yextpackbin/pack.h"

namespace kvpack {
namespace {

const char INSPECT_USAGE[] =
    "usage: kvpack inspect FILE\n"
    "\n"
    "Lists the package carried by FILE (entry names, sizes and file offsets), prints\n"
    "its configuration as the update tool decodes it, and says whether it passes the\n"
    "tool's binary consistency check. Exits with 1 when FILE carries no package or a\n"
    "malformed one, saying why. Warns on standard error of each image that is not a\n"
    "whole number of 512-byte blocks, which ATA drives refuse.\n";

// The tool's own lines (load failures, the consistency check) go to standard output
// indented under the report.
void print_tool_line(const char* line) {
    // No newline is added here, so a line ends only where its own text does.
    std::printf("    %s", line);
}

// Fixed-size texts need not hold a terminator; never read past the field.
std::string field(const char* text, size_t size) {
    // strnlen stops at size, so n == size means no terminator was found. In a 4-byte field, "ABC"
    // plus a terminator gives 3 and no note, while "ABCD" gives 4 and gets the note.
    size_t n = strnlen(text, size);
    std::string s(text, n);
    if (n == size)
        s += "  [fills its field without a terminator]";
    return s;
}

const char* strategy_name(uint32_t strategy) {
    const record_layout* layout = record_layout_of(strategy);
    return layout != nullptr ? layout->name : "none";
}

const char* customer_name(uint32_t customer) {
    // Any value other than the two named ones shows as Generic, again with its number printed next
    // to it.
    return customer == CUSTOMER_BREM ? "Brem" : customer == CUSTOMER_OSTRIN ? "Ostrin" : "Generic";
}

std::string field_value(const record_field& f, const uint8_t* raw) {
    if (f.kind == record_field_kind::u32_le) {
        uint32_t value = 0;
        for (uint32_t b = f.size; b-- > 0;)
            value = (value << 8) | raw[f.offset + b];
        return std::to_string(value);
    }
    return field(reinterpret_cast<const char*>(raw + f.offset), f.size);
}

void print_records(const update_config& config) {
    // A loaded configuration always has a layout; without one an entry shows no fields.
    const record_layout* layout = record_layout_of(config.strategy);
    const std::span<const record_field> fields =
        layout != nullptr ? layout->fields : std::span<const record_field>();
    const uint32_t size = strategy_record_size(config.strategy);
    for (uint32_t i = 0; i < config.strategy_data_count; ++i) {
        const uint8_t* raw = config.strategy_data + static_cast<size_t>(i) * size;
        std::printf("  entry %u\n", i);
        for (const record_field& f : fields)
            std::printf("    %-18s %s\n", f.label, field_value(f, raw).c_str());
    }
}

} // namespace

int run_inspect(const std::vector<std::string>& args) {
    if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
        std::fputs(INSPECT_USAGE, stdout);
        return 0;
    }
    if (args.size() != 1 || (!args[0].empty() && args[0][0] == '-')) {
        std::fprintf(stderr, "kvpack inspect: one FILE is needed\n%s", INSPECT_USAGE);
        return 2;
    }
    const char* path = args[0].c_str();

    error_record err{};
    uint8_t* image = nullptr;
    uint32_t size = 0;
    if (yextpackbin_read_image(&err, path, &image, &size) != 0) {
        std::fprintf(stderr, "kvpack inspect: %s: %s\n", path, err.message);
        return 1;
    }
    packbin_directory directory;
    uint32_t offset = 0;
    int located = yextpackbin_unpack_directory_from_image(&err, &directory, &offset, image, size);
    const std::string signature =
        located == 0 ? signature_line(image, size, offset + PACKBIN_DIRECTORY_SIZE) : "";
    std::free(image);
    if (located != 0) {
        bool none =
            std::strcmp(err.message, "packed directory signature not present in binary") == 0;
        std::fprintf(stderr, "kvpack inspect: %s: %s (%s)\n", path,
                     none ? "no package" : "malformed package", err.message);
        return 1;
    }

    std::printf("%s: %u bytes, package directory at offset %u, version %08Xh, %u entries\n", path,
                size, offset, directory.version, directory.count);
    std::fputs(signature.c_str(), stdout);
    uint64_t total = 0;
    for (uint32_t i = 0; i < directory.count; ++i)
        total += directory.entries[i].size;
    uint64_t at = offset - total;
    std::printf("  %-3s %-32s %12s %12s\n", "#", "name", "size", "offset");
    for (uint32_t i = 0; i < directory.count; ++i) {
        const packbin_entry& e = directory.entries[i];
        std::printf("  %-3u %-32s %12llu %12llu\n", i, field(e.name, sizeof e.name).c_str(),
                    static_cast<unsigned long long>(e.size), static_cast<unsigned long long>(at));
        at += e.size;
    }
    if (directory.version != PACKBIN_VERSION) {
        std::fprintf(stderr, "kvpack inspect: %s: malformed package (unsupported version %08Xh)\n",
                     path, directory.version);
        return 1;
    }

    // The tool's own loader decides whether the package loads; its failure lines say why.
    log_level = LOG_ERROR;
    log_add_sink(print_tool_line);
    update_config config{};
    std::fflush(stdout);
    if (load_package_from_file(&config, path) != 0) {
        std::fflush(stdout);
        std::fprintf(stderr, "kvpack inspect: %s: malformed package (the tool cannot load it)\n",
                     path);
        return 1;
    }

    std::printf("configuration\n");
    std::printf("  strategy:          %s (%u)\n", strategy_name(config.strategy), config.strategy);
    std::printf("  customer:          %s (%u)\n", customer_name(config.customer), config.customer);
    std::printf("  internal release:  %u\n", config.internal_release);
    std::printf("  silent:            %u\n", config.silent);
    std::printf("  entries:           %u\n", config.strategy_data_count);
    print_records(config);
    std::printf("images: %u\n", config.binary_count);
    for (uint32_t i = 0; i < config.binary_count; ++i)
        std::printf("  %-32s %12u\n",
                    field(config.binaries[i].name, sizeof config.binaries[i].name).c_str(),
                    config.binaries[i].size);
    std::fflush(stdout);
    for (uint32_t i = 0; i < config.binary_count; ++i) {
        const std::string warning = kvtools::image_size_warning(
            field(config.binaries[i].name, sizeof config.binaries[i].name),
            config.binaries[i].size);
        if (!warning.empty())
            std::fprintf(stderr, "kvpack inspect: %s\n", warning.c_str());
    }

    std::printf("binary consistency check:\n");
    int inconsistent = strategy_check_binary_consistency(&config);
    std::printf("  %s\n", inconsistent == 0 ? "passed" : "failed");
    update_config_release(&config);
    if (inconsistent != 0) {
        std::fflush(stdout);
        std::fprintf(stderr,
                     "kvpack inspect: %s: malformed package (fails the binary consistency "
                     "check)\n",
                     path);
        return 1;
    }
    return 0;
}

} // namespace kvpack
