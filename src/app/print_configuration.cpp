// The configuration print. Strategy-data texts and binary names come from the
// package as fixed-size fields that need not hold a terminator, so every one is
// printed bounded by its field.
#include "app/print_configuration.h"

#include "common/log.h"

namespace {

// Prints the state that start-up has settled, taken from three sources: the update configuration,
// the parsed options and the run state. print_configuration makes the one level check and writes
// the customer, option and strategy sections, hands the strategy records to print_records, then
// lists the unpacked images. Nothing is modified, but the run state must already hold its customer
// and flags, so set_mode has to run first. FIELD supplies the two arguments that "%.*s" takes, the
// width as an int and then the pointer; f must be a real array, because sizeof on a pointer would
// give the pointer's size.
#define FIELD(f) static_cast<int>(sizeof(f)), (f)

void print_records(const update_config* config) {
    if (config->strategy_data == nullptr)
        return;
    for (uint32_t i = 0; i < config->strategy_data_count; ++i) {
        log_printf("    Strategy Data %u\n", i);
        switch (config->strategy) {
        case STRATEGY_MONB: {
            // The cast comes before the addition, so i steps by whole records of this strategy's
            // type: i = 2 lies 2 * sizeof(monb_record) bytes into the data. Each case needs its
            // own record type for that reason.
            const auto* r = reinterpret_cast<const monb_record*>(config->strategy_data) + i;
            log_printf("        Model: %.*s\n", FIELD(r->model));
            log_printf("        Old:   %.*s\n", FIELD(r->old_firmware));
            log_printf("        New:   %.*s\n", FIELD(r->new_firmware));
            log_printf("        Name:  %.*s\n", FIELD(r->binary_name));
            break;
        }
        case STRATEGY_MONMB: {
            const auto* r = reinterpret_cast<const monmb_record*>(config->strategy_data) + i;
            log_printf("        Model:     %.*s\n", FIELD(r->model));
            log_printf("        Old:       %.*s\n", FIELD(r->old_firmware));
            log_printf("        New:       %.*s\n", FIELD(r->new_firmware));
            log_printf("        New Model: %.*s\n", FIELD(r->new_model));
            log_printf("        Name:      %.*s\n", FIELD(r->binary_name));
            break;
        }
        case STRATEGY_BREMCIDONB: {
            const auto* r = reinterpret_cast<const bremcidonb_record*>(config->strategy_data) + i;
            log_printf("        CID:  %.*s\n", FIELD(r->component_id));
            log_printf("        Old:  %.*s\n", FIELD(r->old_firmware));
            log_printf("        New:  %.*s\n", FIELD(r->new_firmware));
            log_printf("        Name: %.*s\n", FIELD(r->binary_name));
            break;
        }
        case STRATEGY_DFMONMB: {
            const auto* r = reinterpret_cast<const dfmonmb_record*>(config->strategy_data) + i;
            log_printf("        Model:     %.*s\n", FIELD(r->model));
            log_printf("        New Model: %.*s\n", FIELD(r->new_model));
            log_printf("        Name:      %.*s\n", FIELD(r->binary_name));
            break;
        }
        // Without a record type for the strategy there is no stride to read by, so the loop ends
        // here.
        default:
            return;
        }
    }
}

} // namespace

void print_configuration(const update_config* config, const update_options* options,
                         const run_state* run) {
    // This check covers the whole print, including print_records, which makes none of its own.
    if (log_level < LOG_INFO)
        return;
    log_printf("Update Configuration\n");
    log_printf("    Customer: ");
    // The customer comes from the run state and not from the configuration, so a CLI run shows the
    // EDITION_OSTRIN that set_mode gave it.
    switch (run->customer) {
    case EDITION_BREM:
        log_printf("Brem\n");
        break;
    case EDITION_OSTRIN:
        log_printf("Ostrin\n");
        break;
    default:
        log_printf("Generic\n");
        break;
    }
    log_printf("    Options:\n");
    // A null path means only that no option was given; set_up_log may still have chosen
    // DEFAULT_LOG_PATH.
    if (options->log_path != nullptr)
        log_printf("        Log Path:          %s\n", options->log_path);
    else
        log_printf("        Log Path:          Unspecified\n");
    // From here to the SAS address, "Embedded" stands for an absent option, and a CLI run prints
    // it too.
    if (options->binary != nullptr)
        log_printf("        Binary:            %s\n", options->binary);
    else
        log_printf("        Binary:            Embedded\n");
    if (options->target != nullptr)
        log_printf("        Target:            %s\n", options->target);
    else
        log_printf("        Target:            Embedded\n");
    if (options->scsi_port != nullptr)
        log_printf("        SCSI Port:         %s\n", options->scsi_port);
    else
        log_printf("        SCSI Port:         Embedded\n");
    if (options->sas_address != nullptr)
        log_printf("        SAS Address:       %s\n", options->sas_address);
    else
        log_printf("        SAS Address:       Embedded\n");
    // These two are the effective values: a package run shows firmware activation as 1 whatever
    // the command line said.
    log_printf("        Internal Release:  %d\n", static_cast<int>(run->internal_release));
    log_printf("        Firmware Activate: %d\n", static_cast<int>(run->firmware_activate));

    log_printf("    Strategy: ");
    switch (config->strategy) {
    case STRATEGY_CLI:
        log_printf("CLI\n");
        break;
    case STRATEGY_MONB:
        log_printf("monb\n");
        break;
    case STRATEGY_MONMB:
        log_printf("monmb\n");
        break;
    case STRATEGY_BREMCIDONB:
        log_printf("bremcidonb\n");
        break;
    case STRATEGY_DFMONMB:
        log_printf("dfmonmb\n");
        break;
    // An unlisted strategy value is printed as its number, which keeps it visible in the log.
    default:
        log_printf("UNKNOWN (%d)\n", static_cast<int>(config->strategy));
        break;
    }
    print_records(config);

    if (config->binaries == nullptr)
        return;
    // binary_count leaves out the fwconfig entry, which the loader parses and frees. A package of
    // fwconfig and two images therefore lists binaries 0 and 1.
    for (uint32_t i = 0; i < config->binary_count; ++i) {
        const packed_binary& binary = config->binaries[i];
        log_printf("    Firmware Binary %u\n", i);
        log_printf("        Name: %.*s\n", FIELD(binary.name));
        log_printf("        Size: %u\n", binary.size);
    }
}
