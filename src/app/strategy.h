#pragma once
// The strategy operations over the run's configuration.
#include "app/update_config.h"

// 0 when every strategy-data entry names a packed binary of the package, else 1
// after logging the first entry that does not (or the unrecognised strategy).
int strategy_check_binary_consistency(const update_config* config);
