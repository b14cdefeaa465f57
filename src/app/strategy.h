#pragma once
// The strategy operations over the run's configuration and its update records. Each
// dispatches on the configuration's strategy id to that strategy's row of operations.
#include "app/update_config.h"
#include "app/update_record.h"

// 0 when every strategy-data entry names a packed binary of the package, else 1
// after logging the first entry that does not (or the unrecognised strategy).
int strategy_check_binary_consistency(const update_config* config);

// Identifies and matches one device: display name, operation text and state
// (applicable, not applicable, ignored or failed). Main thread, before any update.
void strategy_collect_device_information(update_record* record);
// Re-reads the device identity into the identity area and the display name.
void strategy_collect_device_data(update_record* record);
// Re-matches the device: operation text, targets, packed binary and state.
void strategy_collect_operation_state(update_record* record);
// After download and activation: turns the engine's result into succeeded, reboot
// required or failed.
void strategy_check_update(update_record* record);

// Test support: frees the image a command-line record owns (the run keeps them).
void strategy_release_record(update_record* record);
