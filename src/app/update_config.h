#pragma once
// The update configuration unpacked from the package, or zero in command-line
// configuration.
#include <cstdint>

enum : uint32_t {
    STRATEGY_CLI = 0,
    STRATEGY_MONB = 1,
    STRATEGY_MONMB = 2,
    STRATEGY_BREMCIDONB = 3,
    STRATEGY_DFMONMB = 4,
};

enum : uint32_t {
    CUSTOMER_OSTRIN = 1,
    CUSTOMER_BREM = 2, // any other value is Generic
};

// A firmware image held in memory for the run.
struct packed_binary {
    char name[32];
    uint8_t* data;
    uint32_t size;
};

// Strategy-data records as stored in the "fwconfig" entry: fixed-size text fields,
// back to back, no padding.
#pragma pack(push, 1)
struct monb_record {
    char model[41];
    char old_firmware[9];
    char new_firmware[9];
    char binary_name[32];
};
struct monmb_record {
    char model[41];
    char old_firmware[9];
    char new_firmware[9];
    char new_model[41];
    char binary_name[32];
};
struct bremcidonb_record {
    char component_id[13];
    char old_firmware[9];
    char new_firmware[9];
    char binary_name[32];
};
struct dfmonmb_record {
    uint8_t global_product_id[4]; // u32 little-endian
    char model[41];
    char old_firmware[20];
    char new_firmware[20];
    char new_model[41];
    char binary_name[32];
};
#pragma pack(pop)
static_assert(sizeof(monb_record) == 91);
static_assert(sizeof(monmb_record) == 132);
static_assert(sizeof(bremcidonb_record) == 63);
static_assert(sizeof(dfmonmb_record) == 158);

struct update_config {
    uint32_t strategy;
    uint32_t customer;
    uint32_t internal_release;
    uint32_t silent;
    uint32_t flag;
    uint32_t strategy_data_count;
    uint8_t* strategy_data; // count x record size of the strategy
    uint32_t binary_count;
    packed_binary* binaries;
};

// Record size of a strategy's data, 0 for the CLI strategy and unknown values.
uint32_t strategy_record_size(uint32_t strategy);
// Parses the "fwconfig" entry into the configuration; 0 or 1.
int parse_fwconfig(update_config* config, const uint8_t* entry, uint32_t entry_size);
// Fills the binary table and the configuration from the tool's own file; 0 or 1.
int load_package(update_config* config);
// The same from the named file: its end is searched for the directory, and each
// entry's bytes are read once, into the block the configuration keeps. A failed load
// releases what it had allocated and leaves the configuration zero.
int load_package_from_file(update_config* config, const char* path);
// Frees the strategy data, the images and the binary table, and zeroes the record.
void update_config_release(update_config* config);
