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

win::HANDLE create_unnamed_mutex() { return win::CreateMutexA(nullptr, win::FALSE, nullptr); }

} // namespace

const run_stages run_default_stages = {
    load_package,
    scan_devices,
    nullptr, // until the strategies exist, every scanned device stays ignored
    nullptr, // placeholder until the update threads exist: a silent run goes straight to the summary
    nullptr, // the fonts come with the main window
    nullptr, // placeholder until the main window exists: a window run goes straight to the summary as if the window had been closed at once
    create_unnamed_mutex,
    std::calloc,
};
