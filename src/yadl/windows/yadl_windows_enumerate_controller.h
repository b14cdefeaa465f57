#pragma once
// The controller pass: disks below the storage controllers of one setup class that the
// disk interface pass missed (or whose driver it did not recognise), and NVMe
// controllers without a disk, added on their storage port.
#include <cstdint>

#include "win/types.h"
#include "yadl/yadl_record.h"

struct yadl_disk_parent {
    uint32_t disk_number; // YADL_DISK_NUMBER_UNKNOWN: the disk could not be opened
    char parent_id[256];
};
constexpr uint32_t YADL_DISK_NUMBER_UNKNOWN = 0xFFFFFFFFu;

void yadl_windows_enumerate_controller(const win::GUID* class_guid, yadl_dev_enumeration* list);
// The disks of the disk drive class with their parents' instance ids; the caller frees
// the list (std::free).
void _enumerate_disk_drive_class(uint32_t* count, yadl_disk_parent** disks);
void _add_device(uint32_t disk_number, const char* driver_desc, yadl_dev_enumeration* list);
void _add_nvme_controller(uint32_t* counter, const char* instance_id, yadl_dev_enumeration* list);
