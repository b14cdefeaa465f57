#pragma once
// The run the driver reply fuzz target makes for each input, apart from the target so
// that a test of the ordinary suite can replay an input the target finds a fault with.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "fuzz_util.h"
#include "scan/yextscan.h"
#include "sim/drivers/fuzzed_driver.h"
#include "sim/machine/sim.h"
#include "yextbasics/identification.h"
#include "yextfirmware/firmware.h"

namespace fuzz {

// One drive behind each controller kind the simulator has, Windows 10.
inline const char* driver_replies_machine() {
    return R"({"release": "10", "controllers": [
      {"kind": "inbox_nvme", "disks": [{"drive": {"kind": "nvme", "id": "n0"}}]},
      {"kind": "kv_nvme", "disks": [{"drive": {"kind": "nvme", "id": "n1"}}]},
      {"kind": "inbox_ahci", "disks": [{"drive": {"kind": "ata", "id": "a0"}}]},
      {"kind": "intel_rst", "disks": [{"drive": {"kind": "ata", "id": "a1"}}]},
      {"kind": "sas_hba", "disks": [{"drive": {"kind": "scsi", "id": "s0"}}]},
      {"kind": "usb_bridge", "disks": [{"drive": {"kind": "ata", "id": "a2"}}]}]})";
}

// What the tool does with a device before and during its update, on every device the
// scan keeps; results are whatever the replies make them.
inline void exercise(yadl_dev* dev, const std::vector<uint8_t>& image) {
    error_record err{};
    char text[41];
    yextbasics_get_model(&err, dev, text, sizeof text);
    yextbasics_get_serial(&err, dev, text, sizeof text);
    yextfirmware_get_current_firmware_revision(&err, dev, text, sizeof text);
    double progress = 0;
    const auto size = static_cast<uint32_t>(image.size());
    uint32_t transfer = YEXTFIRMWARE_TRANSFER_SIZE;
    if (yadl_dev_is_nvme(dev)) {
        uint8_t slot = 0;
        yextfirmware_nvme_get_safe_transfer_size(&err, dev, &transfer);
        yextfirmware_nvme_get_safe_firmware_slot(&err, dev, &slot);
        if (transfer != 0 &&
            yextfirmware_nvme_download(&err, dev, image.data(), size, transfer, &progress) == 0)
            yextfirmware_nvme_activate(&err, dev, slot, 1, 0, &progress);
    } else if (yadl_dev_is_ata(dev)) {
        yextfirmware_ata_check_download_mode_support(&err, dev, 0x0E);
        yextfirmware_ata_get_min_transfer_size(&err, dev, &transfer);
        yextfirmware_ata_get_safe_transfer_size(&err, dev, &transfer);
        if (transfer != 0 && yextfirmware_ata_download(&err, dev, image.data(), size, 0x0E,
                                                       transfer, &progress) == 0)
            yextfirmware_ata_activate(&err, dev, &progress);
    } else if (yadl_dev_is_scsi(dev)) {
        if (yextfirmware_scsi_download(&err, dev, image.data(), size, 0x0E, transfer, &progress) ==
            0)
            yextfirmware_activate(&err, dev, &progress);
    }
}

inline void run_with_driver_replies(const uint8_t* data, size_t size) {
    static const std::vector<uint8_t> image(4096 + 512, 0xA5);
    static auto list = std::make_unique<yextscan_device_list>();
    kvsim::set_fuzzed_replies(data, size);
    kvsim::load_machine_text(driver_replies_machine());
    yextscan_scan(list.get(), 1);
    yextscan_eliminate_extra_device_nodes(list.get());
    for (uint32_t i = 0; i < list->count; ++i)
        exercise(&list->devices[i], image);
    for (uint32_t i = 0; i < list->count; ++i)
        yadl_dev_cleanup(&list->devices[i]);
    list->count = 0;
    kvsim::set_fuzzed_replies(nullptr, 0);
    kvsim::load_machine_text("{}");
}

} // namespace fuzz
