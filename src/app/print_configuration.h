#pragma once
// The start-up print of the run's configuration, options and packed binaries.
#include "app/run_state.h"
#include "app/update_config.h"
#include "app/update_options.h"

// Logs at LOG_INFO (the caller's level check is made here, line by line).
void print_configuration(const update_config* config, const update_options* options,
                         const run_state* run);
