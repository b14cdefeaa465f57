// The stages the run calls by default. The scan, the update threads and the main
// window come with later parts of the tool and replace their entries here.
#include <cstdlib>

#include "app/run.h"
#include "app/update_config.h"
#include "win/base.h"

namespace {

void scan_devices(yadl_dev** devices, uint32_t* count, uint32_t /*eliminate_extra_nodes*/) {
    // Placeholder until the device scan exists: the scan yields an empty list.
    *devices = nullptr;
    *count = 0;
}

win::HANDLE create_unnamed_mutex() { return win::CreateMutexA(nullptr, win::FALSE, nullptr); }

} // namespace

const run_stages run_default_stages = {
    load_package,
    scan_devices,
    nullptr, // the strategies arrive with the scan; no device reaches this before
    nullptr, // placeholder until the update threads exist: a silent run goes straight to the summary
    nullptr, // the fonts come with the main window
    nullptr, // placeholder until the main window exists: a window run goes straight to the summary as if the window had been closed at once
    create_unnamed_mutex,
    std::calloc,
};
