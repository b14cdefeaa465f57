#pragma once
// The scan: discovery into a temporary enumeration, probe, keep-filter, copy into the
// caller's fixed list; then the removal of extra device nodes of drives seen twice.
#include <cstdint>

#include "yadl/yadl_dev.h"

constexpr uint32_t YEXTSCAN_MAX_DEVICES = 128;

struct yextscan_device_list {
    uint32_t count;
    yadl_dev devices[YEXTSCAN_MAX_DEVICES];
};

int yextscan_scan(yextscan_device_list* list, uint32_t should_probe);
int __scan(yextscan_device_list* list, uint32_t should_probe, uint32_t include_nvme,
           uint32_t include_scsi, uint32_t include_ata, uint32_t include_usb_hub, uint32_t flags);
void yextscan_eliminate_extra_device_nodes(yextscan_device_list* list);
// Removes record *index, keeping the order of the rest, and steps *index back so the
// record that moved into its place is examined next.
void eliminate_device(yextscan_device_list* list, uint32_t* index);
