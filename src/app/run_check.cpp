// The check run: nothing is sent beyond identification; the decisions are told.
#include "app/run_check.h"

#include <cstdio>
#include <string>

#include "app/help.h"
#include "common/log.h"
#include "yadl/yadl_dev.h"

// Turns each record's state into one line, counting only UPDATE_APPLICABLE as an update that would
// happen. Each line goes to the log as it is made, if the level allows, and is gathered for a
// single console write at the end. The records are only read, so the return value carries the
// result: 2 applicable of 5 gives 10, none gives 0.
int run_check_tell(const update_record* records, uint32_t count) {
    std::string told;
    uint32_t would_update = 0;
    char line[1024];
    for (uint32_t i = 0; i < count; ++i) {
        const update_record& r = records[i];
        const bool applicable = record_state(&r) == UPDATE_APPLICABLE;
        if (applicable)
            ++would_update;
        const char* name = r.display_name[0] != '\0' ? r.display_name
                           : r.device != nullptr     ? r.device->name
                                                     : "";
        const char* why = r.operation_text;
        // The record's own text wins. These fixed words only fill in for a record that is not
        // applicable and has no text.
        if (why[0] == '\0' && !applicable)
            why = record_state(&r) == UPDATE_IGNORED ? "ignored." : "not applicable.";
        std::snprintf(line, sizeof line, "Check: device %u %s would %sbe updated: %s\n", i, name,
                      applicable ? "" : "not ", why);
        if (log_level >= LOG_INFO)
            log_printf("%s", line);
        told += line;
    }
    std::snprintf(line, sizeof line, "Check complete: %u of %u devices would be updated.\n",
                  would_update, count);
    if (log_level >= LOG_INFO)
        log_printf("%s", line);
    told += line;
    help_write_console(told);
    return would_update > 0 ? EXIT_CODE_CHECK_WOULD_UPDATE : 0;
}
