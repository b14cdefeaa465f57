// The tool's own time per updated device: a silent run's control thread updates N
// simulated NVMe drives one after the other (engine, workers, progress poll), with no
// command latency and with a fixed latency per command. The device time is the same
// commands sent straight from one thread, on a fresh copy of the machine (so sleep
// overshoot of the simulated latency counts as device time, not as the tool's). What
// is left, per device, is what the threads, waits and polls cost. The goal is at most
// 5 ms per device. engine_cmds and direct_cmds (commands per device) show that the
// baseline sends what the engine sends. Each device costs a handful of thread starts
// and wake-ups, so on a machine busy with other work the figure mostly measures the
// scheduler; measure on a quiet machine, or at a real-time priority
// (`chrt -f 10 bench_update_engine`).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "app/engine/update_threads.h"
#include "app/run_state.h"
#include "app/strategy.h"
#include "common/log.h"
#include "scan/yextscan.h"
#include "sim/drivers/driver.h"
#include "sim/drives/image.h"
#include "sim/machine/sim.h"
#include "win/base.h"
#include "yadl/yadl_environment.h"
#include "yextfirmware/firmware.h"

namespace {

constexpr uint32_t IMAGE_PAYLOAD = 65536 - 256; // eight 8 KiB chunks with the header

std::string machine(int drives, int latency_us) {
    std::string text = R"({"release": "10", "controllers": [)";
    for (int i = 0; i < drives; ++i) {
        if (i > 0)
            text += ", ";
        text +=
            R"({"kind": "inbox_nvme", "disks": [{"drive": {"kind": "nvme", "id": "n)" +
            std::to_string(i) +
            R"(", "model": "KORVALE KV-N800 960GB", "firmware": "KN800A12", "faults": {"latency_us": )" +
            std::to_string(latency_us) + "}}}]}";
    }
    return text + "]}";
}

void load(yextscan_device_list* list, int drives, int latency_us) {
    kvsim::load_machine_text(machine(drives, latency_us));
    yadl_environment_reset_for_tests();
    yextscan_scan(list, 1);
}

void release(yextscan_device_list* list) {
    for (uint32_t i = 0; i < list->count; ++i)
        yadl_dev_cleanup(&list->devices[i]);
}

// The commands one engine attempt sends, in its order, without threads or waits.
double direct_seconds(yextscan_device_list* list, const packed_binary& binary) {
    const auto start = std::chrono::steady_clock::now();
    for (uint32_t i = 0; i < list->count; ++i) {
        yadl_dev* dev = &list->devices[i];
        error_record err{};
        uint32_t transfer = 0;
        uint8_t slot = 0;
        double progress = 0;
        char revision[41];
        yextfirmware_nvme_get_safe_transfer_size(&err, dev, &transfer);
        yextfirmware_nvme_get_safe_firmware_slot(&err, dev, &slot);
        yextfirmware_nvme_download(&err, dev, binary.data, binary.size, transfer, &progress);
        yextfirmware_nvme_activate(&err, dev, slot, 1, 0, &progress);
        yextfirmware_get_current_firmware_revision(&err, dev, revision, sizeof revision);
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_SilentUpdate(benchmark::State& state) {
    const int drives = static_cast<int>(state.range(0));
    const int latency_us = static_cast<int>(state.range(1));
    log_level = 0;

    std::vector<uint8_t> image =
        kvsim::make_image({"KORVALE KV-N800*", {"KN800A12"}, "KN800A13", "", IMAGE_PAYLOAD});
    packed_binary binary{};
    std::snprintf(binary.name, sizeof binary.name, "img");
    binary.data = image.data();
    binary.size = static_cast<uint32_t>(image.size());
    std::vector<uint8_t> entry(91, 0);
    std::memcpy(&entry[0], "KORVALE KV-N800 960GB", 21);
    std::memcpy(&entry[41], "KN800A12", 8);
    std::memcpy(&entry[50], "KN800A13", 8);
    std::memcpy(&entry[59], "img", 3);
    app_config = update_config{};
    app_config.strategy = STRATEGY_MONB;
    app_config.strategy_data_count = 1;
    app_config.strategy_data = entry.data();
    app_config.binary_count = 1;
    app_config.binaries = &binary;
    app_run = run_state{};
    app_run.firmware_activate = 1;
    app_run.profile = run_edition_profile(EDITION_GENERIC, 1);

    auto list = std::make_unique<yextscan_device_list>();
    std::vector<update_record> records;
    double overhead_s = 0, device_s = 0;
    uint64_t updated = 0, engine_commands = 0, direct_commands = 0;
    for (auto _ : state) {
        state.PauseTiming();
        load(list.get(), drives, latency_us);
        records.assign(list->count, update_record{});
        for (uint32_t i = 0; i < list->count; ++i) {
            records[i].device = &list->devices[i];
            records[i].configuration = &app_config;
            records[i].options = &app_options;
            strategy_collect_device_information(&records[i]);
        }
        update_records = records.data();
        update_record_count = list->count;
        for (kvsim::Controller* c : kvsim::controllers())
            for (auto& a : c->disks)
                a.drive->faults.commands_seen = 0;
        state.ResumeTiming();

        const auto start = std::chrono::steady_clock::now();
        update_run_control_thread();
        const std::chrono::duration<double> wall = std::chrono::steady_clock::now() - start;

        state.PauseTiming();
        for (kvsim::Controller* c : kvsim::controllers())
            for (auto& a : c->disks)
                engine_commands += a.drive->faults.commands_seen;
        for (const update_record& r : records)
            updated += r.state == UPDATE_SUCCEEDED;
        release(list.get());
        load(list.get(), drives, latency_us);
        for (kvsim::Controller* c : kvsim::controllers())
            for (auto& a : c->disks)
                a.drive->faults.commands_seen = 0;
        const double device = direct_seconds(list.get(), binary);
        for (kvsim::Controller* c : kvsim::controllers())
            for (auto& a : c->disks)
                direct_commands += a.drive->faults.commands_seen;
        release(list.get());
        device_s += device;
        overhead_s += wall.count() - device;
        state.ResumeTiming();
    }
    update_records = nullptr;
    update_record_count = 0;
    const double devices = static_cast<double>(state.iterations()) * drives;
    state.counters["tool_ms_per_device"] = overhead_s * 1e3 / devices;
    state.counters["device_ms_per_device"] = device_s * 1e3 / devices;
    state.counters["engine_cmds"] = static_cast<double>(engine_commands) / devices;
    state.counters["direct_cmds"] = static_cast<double>(direct_commands) / devices;
    state.counters["updated_per_run"] = static_cast<double>(updated) / state.iterations();
}

BENCHMARK(BM_SilentUpdate)
    ->ArgsProduct({{1, 8, 32}, {0, 200}})
    ->ArgNames({"drives", "latency_us"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(5);

} // namespace

BENCHMARK_MAIN();
