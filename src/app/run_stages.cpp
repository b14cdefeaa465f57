// The stages the run calls by default. The strategies, the update threads and the
// main window come with later parts of the tool and take their entries here.
#include <cstdlib>

#include "app/run.h"
#include "app/update_config.h"
#include "scan/yextscan.h"
#include "win/base.h"

namespace {

// The scan list lives for the whole run: the update records point into it.
yextscan_device_list scan_list;

void scan_devices(yadl_dev** devices, uint32_t* count, uint32_t eliminate_extra_nodes) {
    yextscan_scan(&scan_list, 1);
    if (eliminate_extra_nodes)
        yextscan_eliminate_extra_device_nodes(&scan_list);
    *devices = scan_list.devices;
    *count = scan_list.count;
}

win::HANDLE create_unnamed_mutex() {
    return win::CreateMutexA(nullptr, win::FALSE, nullptr);
}

} // namespace

const run_stages run_default_stages = {
    .load_package = load_package,
    .scan = scan_devices,
    // Placeholder until the strategies exist: each scanned device is left unmatched.
    .collect_device_information = nullptr,
    // Placeholder until the update threads exist: a silent run goes straight to the summary.
    .run_control_thread = nullptr,
    .create_fonts = nullptr, // they come with the main window
    // Placeholder until the main window exists: the run ends as if the window closed at once.
    .run_window = nullptr,
    .create_mutex = create_unnamed_mutex,
    .allocate_records = std::calloc,
};
