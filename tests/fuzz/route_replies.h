#pragma once
// What the per-transport and per-pass driver reply targets share: the first input byte
// chooses a route (a small machine and what is run on it), the rest are the replies of
// its drivers. Each input loads its route's machine afresh, so no drive state carries
// over from one input to the next. They log at LOG_DETAIL: the request dumps of a
// /debug log (LOG_DEBUG) cost nine tenths of a run, and the whole-run target formats
// them for every reply.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "driver_replies_run.h"
#include "sim/drivers/driver.h"
#include "sim/drives/image.h"
#include "sim/machine/sim.h"
#include "win/win.h"
#include "yadl/windows/yadl_windows_enumerate.h"
#include "yadl/yadl_dev.h"

namespace fuzz {

struct Route {
    const char* machine;
    void (*run)();
};

template <size_t N> void run_route(const Route (&routes)[N], const uint8_t* data, size_t size) {
    log_everything();
    if (size == 0)
        return;
    log_level = LOG_DETAIL;
    // Nothing here reads the simulator's record of the requests; a test that replays an
    // input gets it back afterwards.
    const bool recording = kvsim::Driver::recording();
    kvsim::Driver::set_recording(false);
    const Route& route = routes[data[0] % N];
    const size_t handles_before = kvsim::open_handle_count();
    kvsim::set_fuzzed_replies(data + 1, size - 1);
    kvsim::load_machine_text(route.machine);
    route.run();
    // What a pass or a record opened, its clean-up closed: a handle left open is a
    // leak, and would hold this input's machine beyond it.
    if (kvsim::open_handle_count() != handles_before) {
        for (const kvsim::OpenHandleInfo& h : kvsim::open_handles())
            std::fprintf(stderr, "handle left open: %s (%s)\n", h.path.c_str(), h.target.c_str());
        std::abort();
    }
    kvsim::set_fuzzed_replies(nullptr, 0);
    // Freed within the input, so that the fuzzer's leak check stays for real leaks.
    kvsim::load_machine_text("{}");
    kvsim::Driver::set_recording(recording);
}

// A record as discovery leaves it, opened on `path`; the RST port is opened when given.
inline yadl_dev record(const char* path, uint32_t iface, uint32_t conn_type, uint32_t driver,
                       const char* rst_path = nullptr) {
    yadl_dev dev;
    std::memset(&dev, 0, sizeof dev);
    std::snprintf(dev.name, sizeof dev.name, "disk0");
    std::snprintf(dev.handle_path, sizeof dev.handle_path, "%s", path);
    dev.iface = iface;
    dev.conn.type = conn_type;
    dev.conn.driver = driver;
    dev.scsi_addr = yadl_scsi_address{8, 0, 0, 0, 0};
    dev.rste.disk_number = 0xFFFFFFFFu;
    dev.handle = yadl_windows_open_shared(path);
    dev.rst_handle = win::INVALID_HANDLE_VALUE;
    if (rst_path != nullptr) {
        std::snprintf(dev.rst_path, sizeof dev.rst_path, "%s", rst_path);
        dev.rst_handle = yadl_windows_open_shared(rst_path);
    }
    return dev;
}

// An image every simulated drive takes, so that real answers reach past the activation:
// 4608 bytes, whole ATA blocks and a short last chunk.
inline std::vector<uint8_t> any_drive_image() {
    const size_t header = kvsim::make_image({"*", {}, "FZ01", "", 0}).size();
    return kvsim::make_image({"*", {}, "FZ01", "", static_cast<uint32_t>(4608 - header)});
}

// Identification, download and activation of the record, then its handles closed.
inline void exercise_record(yadl_dev dev) {
    static const std::vector<uint8_t> image = any_drive_image();
    exercise(&dev, image);
    yadl_dev_cleanup(&dev);
}

// One discovery pass, its records released again. The RST port handle of a CSMI RAID
// drive stays open for the whole run by design (no clean-up closes it); the end of the
// input stands for the end of the run and closes it, or each input would leave handles
// behind.
inline void discover(uint32_t pass) {
    yadl_dev_enumeration list{};
    yadl_dev_enumerate_flags(&list, pass);
    for (uint32_t i = 0; i < list.count; ++i) {
        yadl_dev& dev = list.items[i];
        if (dev.conn.type == CONN_CSMI && yadl_windows_handle_valid(dev.rst_handle))
            win::CloseHandle(dev.rst_handle);
    }
    yadl_dev_release(&list);
}

} // namespace fuzz
