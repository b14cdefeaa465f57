#pragma once
// The check run (/check): the record stage's decisions, told instead of carried out.
#include <cstdint>

#include "app/update_record.h"

// At least one device would be updated.
constexpr int EXIT_CODE_CHECK_WOULD_UPDATE = 10;

// Logs (and shows on the starting console) what each record would do, and returns the
// check's exit code: 10 when a record is applicable, else 0.
int run_check_tell(const update_record* records, uint32_t count);
