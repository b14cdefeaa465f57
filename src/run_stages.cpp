// The stages the run calls by default.
#include "run_stages.h"

#include <cstdlib>

#include "app/engine/update_threads.h"
#include "app/run.h"
#include "app/strategy.h"
#include "app/update_config.h"
#include "gui/main_window.h"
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
    .collect_device_information = strategy_collect_device_information,
    .run_control_thread = update_run_control_thread,
    .create_fonts = gui_create_fonts,
    .run_window = gui_run_main_window,
    .create_mutex = create_unnamed_mutex,
    .allocate_records = std::calloc,
};
