#pragma once
// Disk discovery through the disk device interface, recognition of the controller's
// driver, the switch to the maker's storage port, and the PCI bus number lookup.
#include <cstdint>

#include "yadl/yadl_record.h"

void yadl_windows_enumerate_disk(yadl_dev_enumeration* list);
uint32_t yadl_windows_recognize_driver(const char* description);
void kv_modify_handle(yadl_dev* dev, const char* parent_id);
int get_pci_bus_number(const char* instance_id, uint32_t* bus);
int get_pci_bus_device_instance(const char* instance_id, char* out, uint32_t out_size);
bool is_pci_bus(const char* instance_id);

// Instance id prefixes of the maker's own PCI functions; such a node is never taken
// as the PCI bus of a disk.
extern const char* const kv_pci_vendor_prefixes[6];
