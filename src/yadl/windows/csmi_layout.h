#pragma once
// The Common Storage Management Interface requests (the published CSMI SAS layouts) that
// discovery and the STP transport send with IOCTL_SCSI_MINIPORT, in their 32-bit
// layout. Offsets count from the start of the buffer, the IOCTL header included.
#include <cstdint>

#include "yadl/windows/win_srb_layout.h"

constexpr uint32_t CSMI_DISCOVERY_TIMEOUT_S = 60;

constexpr uint32_t CC_CSMI_SAS_GET_DRIVER_INFO = 1;
constexpr uint32_t CC_CSMI_SAS_GET_RAID_INFO = 10;
constexpr uint32_t CC_CSMI_SAS_GET_RAID_CONFIG = 11;
constexpr uint32_t CC_CSMI_SAS_GET_PHY_INFO = 20;
constexpr uint32_t CC_CSMI_SAS_STP_PASSTHRU = 25;

// CSMI_SAS_DRIVER_INFO_BUFFER
constexpr uint32_t CSMI_DRIVER_INFO_SIZE = 204;
// CSMI_SAS_PHY_INFO_BUFFER: bNumberOfPhys, then 32 phy entries of 64 bytes.
constexpr uint32_t CSMI_PHY_INFO_SIZE = 2080;
constexpr uint32_t CSMI_PHY_COUNT = 28;
constexpr uint32_t CSMI_PHY_ENTRIES = 32;
constexpr uint32_t CSMI_PHY_ENTRY_SIZE = 64;
constexpr uint32_t CSMI_MAX_PHYS = 32;
// Inside a phy entry: the own phy's CSMI_SAS_IDENTIFY, the port and link fields, and
// the attached device's CSMI_SAS_IDENTIFY.
constexpr uint32_t CSMI_PHY_IDENTIFY = 0;
constexpr uint32_t CSMI_PHY_PORT_ID = 28;
constexpr uint32_t CSMI_PHY_LINK_RATE = 29;
constexpr uint32_t CSMI_PHY_MIN_LINK_RATE = 30;
constexpr uint32_t CSMI_PHY_MAX_LINK_RATE = 31;
constexpr uint32_t CSMI_PHY_CHANGE_COUNT = 32;
constexpr uint32_t CSMI_PHY_AUTO_DISCOVER = 33;
constexpr uint32_t CSMI_PHY_ATTACHED = 36;
// Inside a CSMI_SAS_IDENTIFY.
constexpr uint32_t CSMI_ID_DEVICE_TYPE = 0;
constexpr uint32_t CSMI_ID_INITIATOR_PROTO = 2;
constexpr uint32_t CSMI_ID_TARGET_PROTO = 3;
constexpr uint32_t CSMI_ID_SAS_ADDRESS = 12;
constexpr uint32_t CSMI_ID_PHY_ID = 20;
constexpr uint32_t CSMI_ID_SIGNAL_CLASS = 21;
constexpr uint8_t CSMI_SAS_END_DEVICE = 0x10;

// CSMI_SAS_RAID_INFO_BUFFER
constexpr uint32_t CSMI_RAID_INFO_SIZE = 128;
constexpr uint32_t CSMI_RAID_INFO_NUM_SETS = 28;
constexpr uint32_t CSMI_RAID_INFO_MAX_DRIVES = 32;
// CSMI_SAS_RAID_CONFIG_BUFFER: the set's fields, then its CSMI_SAS_RAID_DRIVES.
constexpr uint32_t CSMI_RAID_CONFIG_FIXED = 172;
constexpr uint32_t CSMI_CFG_INDEX = 28;
constexpr uint32_t CSMI_CFG_CAPACITY = 32;
constexpr uint32_t CSMI_CFG_STRIPE = 36;
constexpr uint32_t CSMI_CFG_RAID_TYPE = 40;
constexpr uint32_t CSMI_CFG_STATUS = 41;
constexpr uint32_t CSMI_CFG_INFORMATION = 42;
constexpr uint32_t CSMI_CFG_DRIVE_COUNT = 43;
constexpr uint32_t CSMI_CFG_DATA_TYPE = 44;
constexpr uint32_t CSMI_CFG_FAILURE_CODE = 56;
constexpr uint32_t CSMI_CFG_CHANGE_COUNT = 60;
constexpr uint32_t CSMI_CFG_DRIVES = 64;
constexpr uint32_t CSMI_DRIVE_SIZE = 136;
constexpr uint32_t CSMI_DRIVE_MODEL = 0;     // char[40]
constexpr uint32_t CSMI_DRIVE_FIRMWARE = 40; // char[8]
constexpr uint32_t CSMI_DRIVE_SERIAL = 48;   // char[40]
constexpr uint32_t CSMI_DRIVE_SAS_ADDRESS = 88;
constexpr uint32_t CSMI_DRIVE_SAS_LUN = 96;

// CSMI_SAS_STP_PASSTHRU_BUFFER: parameters, status, then the data.
constexpr uint32_t STP_PHY_ID = 28;
constexpr uint32_t STP_PORT_ID = 29;
constexpr uint32_t STP_CONNECTION_RATE = 30;
constexpr uint32_t STP_DEST_SAS_ADDRESS = 32;
constexpr uint32_t STP_COMMAND_FIS = 44; // 20 bytes
constexpr uint32_t STP_FLAGS = 64;
constexpr uint32_t STP_DATA_LENGTH = 68;
constexpr uint32_t STP_STATUS_FIS = 76; // 20 bytes
constexpr uint32_t STP_DATA = 164;
