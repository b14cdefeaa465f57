// The scan of a machine of 128 drives (discovery, probe, keep-filter, copy) and the
// removal of extra device nodes, as a package run makes them before its first
// decision; then the same scan logged to a file at the run's level (20) and with
// /debug (40), beside /debug into a sink that drops the lines, which tells what
// writing the larger log costs apart from formatting it.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <sys/stat.h>

#include "common/log.h"
#include "scan/yextscan.h"
#include "sim/machine/sim.h"
#include "win/win.h"

namespace {

// 128 disks: NVMe controllers of one drive each, SATA drives on AHCI, SAS drives on
// an HBA, and SATA drives that a USB bridge shows a second time (the elimination
// removes those).
std::string fleet() {
    std::string drives, controllers;
    auto add_controller = [&](const std::string& text) {
        controllers += (controllers.empty() ? "" : ",\n") + text;
    };
    for (int i = 0; i < 40; ++i)
        add_controller(R"({"kind": "inbox_nvme", "disks": [{"drive": {"kind": "nvme", "id": "n)" +
                       std::to_string(i) + R"(", "serial": "KVN)" + std::to_string(100000 + i) +
                       R"("}}]})");
    std::string ahci, sas;
    for (int i = 0; i < 39; ++i) {
        drives += (drives.empty() ? "" : ",") + std::string(R"({"kind": "ata", "id": "a)") +
                  std::to_string(i) + R"(", "serial": "KVA)" + std::to_string(200000 + i) + R"("})";
        ahci += (ahci.empty() ? "" : ",") + std::string(R"({"drive": "a)") + std::to_string(i) +
                R"("})";
    }
    add_controller(R"({"kind": "inbox_ahci", "disks": [)" + ahci + "]}");
    for (int i = 0; i < 40; ++i)
        sas += (sas.empty() ? "" : ",") + std::string(R"({"drive": {"kind": "scsi", "id": "s)") +
               std::to_string(i) + R"(", "serial": "KVS)" + std::to_string(300000 + i) + R"("}})";
    add_controller(R"({"kind": "sas_hba", "disks": [)" + sas + "]}");
    for (int i = 0; i < 9; ++i)
        add_controller(R"({"kind": "usb_bridge", "disks": [{"drive": "a)" + std::to_string(i) +
                       R"("}]})");
    return R"({"release": "10", "drives": [)" + drives + R"(], "controllers": [)" + controllers +
           "]}";
}

void release(yextscan_device_list* list) {
    for (uint32_t i = 0; i < list->count; ++i)
        yadl_dev_cleanup(&list->devices[i]);
    list->count = 0;
}

void scan_once(benchmark::State& state, yextscan_device_list* list) {
    yextscan_scan(list, 1);
    state.counters["scanned"] = list->count;
    yextscan_eliminate_extra_device_nodes(list);
    state.counters["kept"] = list->count;
    release(list);
}

void BM_ScanAndElimination(benchmark::State& state) {
    kvsim::load_machine_text(fleet());
    auto list = std::make_unique<yextscan_device_list>();
    log_reset_for_tests();
    for (auto _ : state)
        scan_once(state, list.get());
    kvsim::load_machine_text("{}");
}

void drop_line(const char* line) {
    benchmark::DoNotOptimize(line);
}

// level: the log level of the run; to_file: the tool's file sink, else one that drops.
void BM_ScanLogged(benchmark::State& state, unsigned level, bool to_file) {
    kvsim::load_machine_text(fleet());
    auto list = std::make_unique<yextscan_device_list>();
    const std::string path = "/tmp/kv_bench_scan_log_" + std::to_string(::getpid()) + ".txt";
    log_reset_for_tests();
    if (to_file) {
        log_set_mutex(win::CreateMutexA(nullptr, win::FALSE, nullptr));
        log_set_path(path.c_str());
        log_add_sink(log_file_sink);
    } else {
        log_add_sink(drop_line);
    }
    log_level = level;
    off_t bytes = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // A fresh file each time; setting the path again lets the sink reopen it.
        std::remove(path.c_str());
        if (to_file)
            log_set_path(path.c_str());
        state.ResumeTiming();
        scan_once(state, list.get());
        state.PauseTiming();
        struct stat st {};
        bytes = ::stat(path.c_str(), &st) == 0 ? st.st_size : 0;
        state.ResumeTiming();
    }
    log_reset_for_tests();
    std::remove(path.c_str());
    state.counters["log_bytes"] = static_cast<double>(bytes);
    kvsim::load_machine_text("{}");
}

BENCHMARK_CAPTURE(BM_ScanLogged, level20_file, LOG_INFO, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ScanLogged, debug_file, LOG_DEBUG, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ScanLogged, debug_dropped, LOG_DEBUG, false)->Unit(benchmark::kMillisecond);
// Registered after the logged runs: scripts/bench.sh reads the figures as CSV, whose
// header takes its counters from the first benchmark.
BENCHMARK(BM_ScanAndElimination)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
