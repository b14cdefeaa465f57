// A large image through the firmware operations, the dispatch, the transport and the
// simulated driver and drive, per interface, beside a memcpy of the same bytes: what
// the tool adds to a download is its own overhead on top of the drive's time, and the
// simulated drives take no time of their own. Images are as large as each interface
// allows: 64 MiB for NVMe, and the offset limits of ATA (16-bit block offset, 32 MiB)
// and SCSI (24-bit byte offset, 16 MiB).
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "sim/machine/sim.h"
#include "win/win.h"
#include "yadl/yadl_cmd.h"
#include "yextfirmware/firmware.h"

namespace {

constexpr uint32_t MIB = 1 << 20;

struct route {
    const char* controller;
    const char* drive;
    uint32_t driver;
};

const route NVME = {"inbox_nvme", R"({"kind": "nvme", "id": "d0", "fwug": 0})", WINDOWS_INBOX_NVME};
const route ATA = {"inbox_ahci",
                   R"({"kind": "ata", "id": "d0",
                       "download_microcode": {"min_blocks": 1, "max_blocks": 65535}})",
                   WINDOWS_INBOX_AHCI};
const route SCSI = {"sas_hba", R"({"kind": "scsi", "id": "d0", "max_transfer": 0})",
                    WINDOWS_INBOX_AHCI};

// One drive on one controller, probed as discovery would leave it.
bool open_device(const route& r, yadl_dev* dev) {
    kvsim::load_machine_text(R"({"release": "10", "controllers": [{"kind": ")" +
                             std::string(r.controller) + R"(", "port": 0, "disks": [{"drive": )" +
                             r.drive + R"(, "disk_number": 0}]}]})");
    std::memset(dev, 0, sizeof *dev);
    std::strcpy(dev->name, "disk0");
    std::strcpy(dev->handle_path, "\\\\.\\PhysicalDrive0");
    dev->conn.type = CONN_DISK;
    dev->conn.driver = r.driver;
    dev->handle = win::INVALID_HANDLE_VALUE;
    dev->rst_handle = win::INVALID_HANDLE_VALUE;
    dev->scsi_addr.PortNumber = 0xFF;
    dev->rste.disk_number = 0xFFFFFFFF;
    error_record err{};
    return yadl_dev_probe(&err, dev) == 0;
}

std::vector<uint8_t> image_of(uint32_t size) {
    std::vector<uint8_t> image(size);
    for (uint32_t i = 0; i < size; ++i)
        image[i] = static_cast<uint8_t>(i * 131 + 7);
    return image;
}

enum class kind { nvme, ata, scsi };

void BM_Download(benchmark::State& state, kind k, uint32_t size) {
    const route& r = k == kind::nvme ? NVME : k == kind::ata ? ATA : SCSI;
    yadl_dev dev;
    if (!open_device(r, &dev)) {
        state.SkipWithError("the drive did not probe");
        return;
    }
    const std::vector<uint8_t> image = image_of(size);
    error_record err{};
    uint32_t transfer = YEXTFIRMWARE_TRANSFER_SIZE;
    if (k == kind::nvme)
        yextfirmware_nvme_get_safe_transfer_size(&err, &dev, &transfer);
    else if (k == kind::ata)
        yextfirmware_ata_get_safe_transfer_size(&err, &dev, &transfer);
    for (auto _ : state) {
        double progress = 0;
        int result = k == kind::nvme  ? yextfirmware_nvme_download(&err, &dev, image.data(), size,
                                                                   transfer, &progress)
                     : k == kind::ata ? yextfirmware_ata_download(&err, &dev, image.data(), size,
                                                                  0x0E, transfer, &progress)
                                      : yextfirmware_scsi_download(&err, &dev, image.data(), size,
                                                                   0x0E, transfer, &progress);
        if (result != 0 || progress != 1.0) {
            state.SkipWithError(err.message);
            break;
        }
    }
    state.counters["chunk_bytes"] = transfer;
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(size));
    yadl_dev_close(&err, &dev);
    kvsim::load_machine_text("{}");
}

void BM_Memcpy(benchmark::State& state, uint32_t size) {
    const std::vector<uint8_t> image = image_of(size);
    std::vector<uint8_t> copy(size);
    for (auto _ : state) {
        std::memcpy(copy.data(), image.data(), size);
        benchmark::DoNotOptimize(copy.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(size));
}

BENCHMARK_CAPTURE(BM_Download, nvme_64MiB, kind::nvme, 64 * MIB)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Memcpy, 64MiB, 64 * MIB)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Download, ata_32MiB, kind::ata, 32 * MIB)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Memcpy, 32MiB, 32 * MIB)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Download, scsi_16MiB, kind::scsi, 16 * MIB)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Memcpy, 16MiB, 16 * MIB)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
