#include "yadl/windows/yadl_nvme_marvell.h"

#include <cstdio>
#include <cstring>

#include "common/log.h"
#include "yadl/windows/yadl_nvme_windows.h"
#include "yadl/windows/yadl_nvme_windows_rst.h"
#include "yadl/windows/yadl_nvme_windows_rste.h"
#include "yadl/windows/yadl_windows_enumerate.h"

namespace {

// The controller's vendor-specific admin commands.
constexpr uint32_t OP_INFORMATION = 0xE2;
constexpr uint32_t OP_TUNNEL_FROM_DEVICE = 0xC2;
constexpr uint32_t OP_TUNNEL_OTHER = 0xC3;
constexpr uint32_t INFORMATION_PAGE = 0x3FF;
constexpr uint32_t ADAPTER_INFORMATION = 0xE0;
constexpr uint32_t PHYSICAL_DISK_INFORMATION = 0xE1;
constexpr uint32_t INFORMATION_SIZE = 4096;
constexpr uint32_t INFORMATION_TIMEOUT_MS = 500;
constexpr uint32_t ADAPTER_MAX_PD = 36; // byte
constexpr uint32_t PD_INFO_ID = 104;    // u16, little-endian

int information(yadl_dev* dev, uint32_t page, uint32_t index, uint8_t (&reply)[INFORMATION_SIZE],
                error_record* err) {
    std::memset(reply, 0, sizeof reply);
    yadl_nvme_cmd cmd;
    std::memset(&cmd, 0, sizeof cmd);
    cmd.cdw0 = OP_INFORMATION;
    cmd.cdw10 = INFORMATION_PAGE;
    cmd.cdw12 = page;
    cmd.cdw14 = index;
    cmd.data = reply;
    cmd.data_len = INFORMATION_SIZE;
    cmd.direction = DIR_FROM_DEVICE;
    cmd.timeout_ms = INFORMATION_TIMEOUT_MS;
    // The disk pass has given the controller's record WINDOWS_NVME before it runs this one.
    return yadl_nvme_windows_execute(err, dev, &cmd);
}

// The controller and its drives are records of the Windows side, opened, copied and
// closed by it.
void close_logged(yadl_dev* dev, const char* line) {
    error_record err{};
    if (yadl_windows_dev_is_open(dev) && yadl_windows_dev_close(&err, dev) != 0 &&
        log_level >= LOG_DETAIL) {
        log_printf("%s", line);
        error_print(&err);
    }
}

} // namespace

int yadl_nvme_marvell_nevox_execute(error_record* err, yadl_dev* dev, yadl_nvme_cmd* cmd) {
    // Both values must be saved before cdw0 and nsid are overwritten. A read with opcode 06h and
    // nsid 1 leaves as cdw0 C2h, nsid set to the drive id, cdw14 06h and cdw15 1. The command
    // stays rewritten after the call, so it has to be filled in again before it is sent once more.
    const uint32_t opcode = cmd->cdw0;
    const uint32_t nsid = cmd->nsid;
    cmd->cdw0 = cmd->direction == DIR_FROM_DEVICE ? OP_TUNNEL_FROM_DEVICE : OP_TUNNEL_OTHER;
    cmd->nsid = dev->marvell_pd;
    cmd->cdw14 = opcode;
    cmd->cdw15 = nsid;
    if (yadl_dev_is_intel_rst(dev))
        return yadl_nvme_windows_rst_execute(err, dev, cmd);
    if (yadl_dev_is_rste(dev))
        return yadl_nvme_windows_rste_execute(err, dev, cmd);
    return yadl_nvme_windows_execute(err, dev, cmd);
}

void yadl_marvell_nevox_enumerate(yadl_dev_enumeration* list, uint32_t controller) {
    error_record err{};
    if (yadl_windows_dev_open(&err, &list->items[controller]) != 0) {
        if (log_level >= LOG_DETAIL) {
            log_printf("failed to open marvell nevox\n");
            error_print(&err);
        }
        return;
    }
    uint8_t reply[INFORMATION_SIZE];
    if (information(&list->items[controller], ADAPTER_INFORMATION, 0, reply, &err) != 0) {
        if (log_level >= LOG_DETAIL) {
            log_printf("failed to get adapter info\n");
            error_print(&err);
        }
        close_logged(&list->items[controller], "failed to close marvell nevox after failure\n");
        return;
    }
    if (log_level >= LOG_DETAIL) {
        log_hex_dump("adapter info", reply, sizeof reply);
        log_printf("max physical disk count: %xh\n", reply[ADAPTER_MAX_PD]);
    }
    const uint32_t count = reply[ADAPTER_MAX_PD];
    for (uint32_t i = 0; i < count; ++i) {
        if (log_level >= LOG_DETAIL)
            log_printf("pd %u\n", static_cast<unsigned>(i));
        if (information(&list->items[controller], PHYSICAL_DISK_INFORMATION, i, reply, &err) != 0) {
            if (log_level >= LOG_DETAIL) {
                log_printf("pd %u failed to get pd info\n", static_cast<unsigned>(i));
                error_print(&err);
            }
            continue;
        }
        if (log_level >= LOG_DEBUG)
            log_hex_dump("pd info", reply, sizeof reply);
        const uint16_t pd = static_cast<uint16_t>(reply[PD_INFO_ID] | reply[PD_INFO_ID + 1] << 8);
        yadl_dev* child = yadl_dev_enumeration_push_back(list);
        if (child == nullptr) {
            if (log_level >= LOG_DETAIL)
                log_printf("device skipped due to enumeration push_back failure\n");
            continue;
        }
        // The append may have moved the records: the controller is found by its index.
        // A copy whose handles could not be opened opens them by its path later.
        const yadl_dev* parent = &list->items[controller];
        std::memmove(child, parent, sizeof *child);
        yadl_windows_dev_copy(child, parent);
        char name[sizeof child->name];
        std::snprintf(name, sizeof name, "%.240s.pd%u", parent->name, static_cast<unsigned>(pd));
        std::memcpy(child->name, name, sizeof name);
        child->marvell_pd = pd;
        child->iface = MARVELL_NEVOX;
        close_logged(child, "failed to close marvell nevox child\n");
    }
    close_logged(&list->items[controller], "failed to close marvell nevox after enumeration\n");
}
