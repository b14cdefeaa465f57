#pragma once
// The Common Storage Management Interface (the published CSMI SAS layouts) as a SAS or RAID
// driver decodes it: the SRB_IO_CONTROL signatures and control codes, the driver, phy,
// RAID information and RAID configuration buffers, and the STP pass-through buffer.
// Offsets count from the start of the request buffer (the 28-byte header included).
#include <cstddef>
#include <cstdint>

namespace kvsim::layout {

constexpr char kCsmiAllSignature[8] = {'C', 'S', 'M', 'I', 'A', 'L', 'L', 0};
constexpr char kCsmiSasSignature[8] = {'C', 'S', 'M', 'I', 'S', 'A', 'S', 0};
constexpr char kCsmiRaidSignature[8] = {'C', 'S', 'M', 'I', 'A', 'R', 'Y', 0};

constexpr uint32_t kCcCsmiSasGetDriverInfo = 1;
constexpr uint32_t kCcCsmiSasGetRaidInfo = 10;
constexpr uint32_t kCcCsmiSasGetRaidConfig = 11;
constexpr uint32_t kCcCsmiSasGetPhyInfo = 20;
constexpr uint32_t kCcCsmiSasStpPassthru = 25;

constexpr uint32_t kCsmiSasStatusSuccess = 0;
constexpr uint32_t kCsmiSasStatusFailed = 1;
constexpr uint32_t kCsmiSasStatusBadCntlCode = 2;
constexpr uint32_t kCsmiSasStatusInvalidParameter = 3;
constexpr uint32_t kCsmiSasRaidSetOutOfRange = 1000;
constexpr uint32_t kCsmiSasRaidSetBufferTooSmall = 1001;
constexpr uint32_t kCsmiSasNoSataDevice = 2010;
constexpr uint32_t kCsmiSasNoDeviceAddress = 2015;

// bDeviceType of CSMI_SAS_IDENTIFY.
constexpr uint8_t kCsmiSasNoDeviceAttached = 0x00;
constexpr uint8_t kCsmiSasEndDevice = 0x10;
constexpr uint8_t kCsmiSasEdgeExpanderDevice = 0x20;
constexpr uint8_t kCsmiSasFanoutExpanderDevice = 0x30;
// Port protocols.
constexpr uint8_t kCsmiSasProtocolSata = 0x01;
constexpr uint8_t kCsmiSasProtocolSmp = 0x02;
constexpr uint8_t kCsmiSasProtocolStp = 0x04;
constexpr uint8_t kCsmiSasProtocolSsp = 0x08;

// CSMI_SAS_DRIVER_INFO_BUFFER: header, szName[81], szDescription[81], six u16 revisions.
constexpr uint32_t kCsmiDriverInfoName = 28;
constexpr uint32_t kCsmiDriverInfoDescription = 28 + 81;
constexpr uint32_t kCsmiDriverInfoMajor = 28 + 162;
constexpr uint32_t kCsmiDriverInfoSize = 28 + 174;
// sizeof(CSMI_SAS_DRIVER_INFO_BUFFER): those 202 bytes padded to the 4-byte alignment
// of the header's ULONGs.
constexpr uint32_t kCsmiDriverInfoBufferSize = 204;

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

constexpr uint8_t kCsmiSasRaidSetStatusOk = 0;
constexpr uint8_t kCsmiSasDriveStatusOk = 0;
constexpr uint8_t kCsmiSasDriveConfigMember = 1;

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
constexpr uint32_t kCsmiSasStpRead = 0x01;
constexpr uint32_t kCsmiSasStpWrite = 0x02;
constexpr uint32_t kCsmiSasStpUnspecified = 0x04;
constexpr uint32_t kCsmiSasStpPio = 0x10;
constexpr uint32_t kCsmiSasStpDma = 0x20;
constexpr uint32_t kCsmiSasStpPacket = 0x40;
constexpr uint32_t kCsmiSasStpDmaQueued = 0x80;
constexpr uint32_t kCsmiSasStpExecuteDiag = 0x100;
constexpr uint32_t kCsmiSasStpResetDevice = 0x200;

constexpr uint8_t kCsmiSasLinkRate60Gbps = 0x0A;
constexpr uint8_t kCsmiSasConnectionSuccess = 0;

// FIS types.
constexpr uint8_t kFisRegH2D = 0x27;
constexpr uint8_t kFisRegD2H = 0x34;

} // namespace kvsim::layout
