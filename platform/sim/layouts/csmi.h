#pragma once
// The Common Storage Management Interface (CSMI SAS specification) as a SAS or RAID
// driver decodes it: the SRB_IO_CONTROL signatures and control codes, the driver, phy,
// RAID information and RAID configuration buffers, and the STP pass-through buffer.
// Offsets count from the start of the request buffer (the 28-byte header included).
#include <cstddef>
#include <cstdint>

namespace kvsim::layout {

constexpr char CSMI_ALL_SIGNATURE[8] = {'C', 'S', 'M', 'I', 'A', 'L', 'L', 0};
constexpr char CSMI_SAS_SIGNATURE[8] = {'C', 'S', 'M', 'I', 'S', 'A', 'S', 0};
constexpr char CSMI_RAID_SIGNATURE[8] = {'C', 'S', 'M', 'I', 'A', 'R', 'Y', 0};

constexpr uint32_t CC_CSMI_SAS_GET_DRIVER_INFO = 1;
constexpr uint32_t CC_CSMI_SAS_GET_RAID_INFO = 10;
constexpr uint32_t CC_CSMI_SAS_GET_RAID_CONFIG = 11;
constexpr uint32_t CC_CSMI_SAS_GET_PHY_INFO = 20;
constexpr uint32_t CC_CSMI_SAS_STP_PASSTHRU = 25;

constexpr uint32_t CSMI_SAS_STATUS_SUCCESS = 0;
constexpr uint32_t CSMI_SAS_STATUS_FAILED = 1;
constexpr uint32_t CSMI_SAS_STATUS_BAD_CNTL_CODE = 2;
constexpr uint32_t CSMI_SAS_STATUS_INVALID_PARAMETER = 3;
constexpr uint32_t CSMI_SAS_RAID_SET_OUT_OF_RANGE = 1000;
constexpr uint32_t CSMI_SAS_NO_SATA_DEVICE = 2010;
constexpr uint32_t CSMI_SAS_NO_DEVICE_ADDRESS = 2015;

// bDeviceType of CSMI_SAS_IDENTIFY.
constexpr uint8_t CSMI_SAS_NO_DEVICE_ATTACHED = 0x00;
constexpr uint8_t CSMI_SAS_END_DEVICE = 0x10;
constexpr uint8_t CSMI_SAS_EDGE_EXPANDER_DEVICE = 0x20;
constexpr uint8_t CSMI_SAS_FANOUT_EXPANDER_DEVICE = 0x30;
// Port protocols.
constexpr uint8_t CSMI_SAS_PROTOCOL_SATA = 0x01;
constexpr uint8_t CSMI_SAS_PROTOCOL_SMP = 0x02;
constexpr uint8_t CSMI_SAS_PROTOCOL_STP = 0x04;
constexpr uint8_t CSMI_SAS_PROTOCOL_SSP = 0x08;

// CSMI_SAS_DRIVER_INFO_BUFFER: header, szName[81], szDescription[81], six u16 revisions.
constexpr uint32_t kCsmiDriverInfoName = 28;
constexpr uint32_t kCsmiDriverInfoDescription = 28 + 81;
constexpr uint32_t kCsmiDriverInfoMajor = 28 + 162;
constexpr uint32_t kCsmiDriverInfoSize = 28 + 174;

// CSMI_SAS_IDENTIFY (28 bytes).
constexpr uint32_t kCsmiIdentifyDeviceType = 0;
constexpr uint32_t kCsmiIdentifyInitiatorProtocol = 2;
constexpr uint32_t kCsmiIdentifyTargetProtocol = 3;
constexpr uint32_t kCsmiIdentifySasAddress = 12;
constexpr uint32_t kCsmiIdentifyPhyIdentifier = 20;
constexpr uint32_t kCsmiIdentifySignalClass = 21;
constexpr uint32_t kCsmiIdentifySize = 28;
// CSMI_SAS_PHY_ENTITY (64 bytes): Identify, bPortIdentifier, bNegotiatedLinkRate,
// bMinimumLinkRate, bMaximumLinkRate, bPhyChangeCount, bAutoDiscover, bPhyFeatures,
// bReserved, Attached.
constexpr uint32_t kCsmiPhyIdentify = 0;
constexpr uint32_t kCsmiPhyPortIdentifier = 28;
constexpr uint32_t kCsmiPhyNegotiatedLinkRate = 29;
constexpr uint32_t kCsmiPhyMinimumLinkRate = 30;
constexpr uint32_t kCsmiPhyMaximumLinkRate = 31;
constexpr uint32_t kCsmiPhyAutoDiscover = 33;
constexpr uint32_t kCsmiPhyAttached = 36;
constexpr uint32_t kCsmiPhyEntitySize = 64;
// CSMI_SAS_PHY_INFO_BUFFER: header, bNumberOfPhys, bReserved[3], Phy[32].
constexpr uint32_t kCsmiPhyInfoCount = 28;
constexpr uint32_t kCsmiPhyInfoPhys = 32;
constexpr uint32_t kCsmiMaxPhys = 32;
constexpr uint32_t kCsmiPhyInfoSize = 32 + 32 * 64;

// CSMI_SAS_RAID_INFO_BUFFER: header, uNumRaidSets, uMaxDrivesPerSet, bReserved[92].
constexpr uint32_t kCsmiRaidInfoNumSets = 28;
constexpr uint32_t kCsmiRaidInfoMaxDrives = 32;
constexpr uint32_t kCsmiRaidInfoSize = 28 + 100;

// CSMI_SAS_RAID_CONFIG_BUFFER: header, uRaidSetIndex, uCapacity, uStripeSize,
// bRaidType, bStatus, bInformation, bDriveCount, bDataType, bReserved[11],
// uFailureCode, uChangeCount, then the CSMI_SAS_RAID_DRIVES entries.
constexpr uint32_t kCsmiRaidConfigIndex = 28;
constexpr uint32_t kCsmiRaidConfigCapacity = 32;
constexpr uint32_t kCsmiRaidConfigStripe = 36;
constexpr uint32_t kCsmiRaidConfigType = 40;
constexpr uint32_t kCsmiRaidConfigStatus = 41;
constexpr uint32_t kCsmiRaidConfigInformation = 42;
constexpr uint32_t kCsmiRaidConfigDriveCount = 43;
constexpr uint32_t kCsmiRaidConfigDataType = 44;
constexpr uint32_t kCsmiRaidConfigFailureCode = 56;
constexpr uint32_t kCsmiRaidConfigChangeCount = 60;
constexpr uint32_t kCsmiRaidConfigDrives = 64;
// CSMI_SAS_RAID_DRIVES (136 bytes): bModel[40], bFirmware[8], bSerialNumber[40],
// bSASAddress[8], bSASLun[8], bDriveStatus, bDriveUsage, usBlockSize, bDriveType,
// bReserved[15], uDriveIndex, ullTotalUserBlocks.
constexpr uint32_t kCsmiDriveModel = 0;
constexpr uint32_t kCsmiDriveFirmware = 40;
constexpr uint32_t kCsmiDriveSerial = 48;
constexpr uint32_t kCsmiDriveSasAddress = 88;
constexpr uint32_t kCsmiDriveSasLun = 96;
constexpr uint32_t kCsmiDriveStatus = 104;
constexpr uint32_t kCsmiDriveUsage = 105;
constexpr uint32_t kCsmiDriveIndex = 124;
constexpr uint32_t kCsmiDriveSize = 136;

constexpr uint8_t CSMI_SAS_RAID_SET_STATUS_OK = 0;
constexpr uint8_t CSMI_SAS_DRIVE_STATUS_OK = 0;
constexpr uint8_t CSMI_SAS_DRIVE_CONFIG_MEMBER = 1;

// CSMI_SAS_STP_PASSTHRU_BUFFER: header; Parameters (bPhyIdentifier, bPortIdentifier,
// bConnectionRate, bReserved, bDestinationSASAddress[8], bReserved2[4],
// bCommandFIS[20], uFlags, uDataLength); Status (bConnectionStatus, bReserved[3],
// bStatusFIS[20], uSCR[16], uDataBytes); bDataBuffer.
constexpr uint32_t kStpPhyIdentifier = 28;
constexpr uint32_t kStpPortIdentifier = 29;
constexpr uint32_t kStpConnectionRate = 30;
constexpr uint32_t kStpDestinationSasAddress = 32;
constexpr uint32_t kStpCommandFis = 44;
constexpr uint32_t kStpFlags = 64;
constexpr uint32_t kStpDataLength = 68;
constexpr uint32_t kStpConnectionStatus = 72;
constexpr uint32_t kStpStatusFis = 76;
constexpr uint32_t kStpScr = 96;
constexpr uint32_t kStpDataBytes = 160;
constexpr uint32_t kStpData = 164;

// uFlags of an STP pass-through.
constexpr uint32_t CSMI_SAS_STP_READ = 0x01;
constexpr uint32_t CSMI_SAS_STP_WRITE = 0x02;
constexpr uint32_t CSMI_SAS_STP_UNSPECIFIED = 0x04;
constexpr uint32_t CSMI_SAS_STP_PIO = 0x10;
constexpr uint32_t CSMI_SAS_STP_DMA = 0x20;
constexpr uint32_t CSMI_SAS_STP_PACKET = 0x40;
constexpr uint32_t CSMI_SAS_STP_DMA_QUEUED = 0x80;
constexpr uint32_t CSMI_SAS_STP_EXECUTE_DIAG = 0x100;
constexpr uint32_t CSMI_SAS_STP_RESET_DEVICE = 0x200;

constexpr uint8_t CSMI_SAS_LINK_RATE_6_0_GBPS = 0x0A;
constexpr uint8_t CSMI_SAS_CONNECTION_SUCCESS = 0;

// FIS types.
constexpr uint8_t kFisRegH2D = 0x27;
constexpr uint8_t kFisRegD2H = 0x34;

} // namespace kvsim::layout
