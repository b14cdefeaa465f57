#pragma once
// Discovery and the life of a device record above the transports: which passes fill the
// enumeration, and cleaning up, copying, opening and closing a record whatever reaches it.
#include <cstdint>

#include "common/error.h"
#include "yadl/yadl_record.h"

// The discovery passes yadl_dev_enumerate_flags runs, one bit each, in this order.
constexpr uint32_t DISCOVER_DISKS = 0x1;
constexpr uint32_t DISCOVER_IDE_CONTROLLERS = 0x2;
constexpr uint32_t DISCOVER_STORAGE_CONTROLLERS = 0x4;
constexpr uint32_t DISCOVER_CSMI = 0x8;
constexpr uint32_t DISCOVER_RSTE = 0x10;
constexpr uint32_t DISCOVER_SES = 0x20;
constexpr uint32_t DISCOVER_USB = 0x40;
constexpr uint32_t DISCOVER_ADAPTEC = 0x10000;
constexpr uint32_t DISCOVER_MEGARAID = 0x20000;

void yadl_dev_enumerate_flags(yadl_dev_enumeration* list, uint32_t flags);
void yadl_dev_release(yadl_dev_enumeration* list);
void yadl_dev_cleanup(yadl_dev* dev);
int yadl_dev_copy(yadl_dev* dst, const yadl_dev* src);
int yadl_dev_open(error_record* err, yadl_dev* dev);
int yadl_dev_close(error_record* err, yadl_dev* dev);
// Opens the record and asks the probe chain which access interface reaches it; error
// family 3 when none does.
int yadl_dev_probe(error_record* err, yadl_dev* dev);
int yadl_dev_get_disk_number(error_record* err, uint32_t* out, const yadl_dev* dev);
