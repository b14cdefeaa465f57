// Compile-only: the simulator's SCSI values against the i686 mingw-w64 ddk/scsi.h:
// operation codes, status, sense keys and additional sense codes, the fixed sense
// format, and the byte and bit positions of the ATA PASS-THROUGH (12) and (16) CDBs.
// Also the Windows values the drivers answer with that no layout structure carries:
// IOCTL_STORAGE_RESET_DEVICE and ERROR_REVISION_MISMATCH.
// windows.h first: the others build on its types.
#include <windows.h>

#include <winioctl.h>

// The kernel types ddk/srb.h, which ddk/scsi.h includes, builds on; the user-mode
// headers do not declare them, and no value checked here depends on them.
typedef LARGE_INTEGER PHYSICAL_ADDRESS;
typedef enum _INTERFACE_TYPE { InterfaceTypeUndefined = -1 } INTERFACE_TYPE;
typedef enum _KINTERRUPT_MODE { LevelSensitive, Latched } KINTERRUPT_MODE;
typedef enum _DMA_WIDTH { Width8Bits } DMA_WIDTH;
typedef enum _DMA_SPEED { Compatible } DMA_SPEED;
typedef CCHAR* PCCHAR;
#include <ddk/scsi.h>

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>

#include "sim/layouts/scsi.h"

namespace L = kvsim::layout;

static_assert(sizeof(void*) == 4, "the layout check is built for 32-bit Windows");

// Operation codes.
static_assert(L::kScsiOpTestUnitReady == SCSIOP_TEST_UNIT_READY);
static_assert(L::kScsiOpRequestSense == SCSIOP_REQUEST_SENSE);
static_assert(L::kScsiOpInquiry == SCSIOP_INQUIRY);
static_assert(L::kScsiOpReceiveDiagnostic == SCSIOP_RECEIVE_DIAGNOSTIC);
static_assert(L::kScsiOpSendDiagnostic == SCSIOP_SEND_DIAGNOSTIC);
static_assert(L::kScsiOpSynchronizeCache10 == SCSIOP_SYNCHRONIZE_CACHE);
static_assert(L::kScsiOpWriteBuffer == SCSIOP_WRITE_DATA_BUFF);
static_assert(L::kScsiOpReadBuffer == SCSIOP_READ_DATA_BUFF);
static_assert(L::kScsiOpAtaPassThrough16 == SCSIOP_ATA_PASSTHROUGH16);
static_assert(L::kScsiOpSynchronizeCache16 == SCSIOP_SYNCHRONIZE_CACHE16);
static_assert(L::kScsiOpAtaPassThrough12 == SCSIOP_ATA_PASSTHROUGH12);
static_assert(L::kScsiOpSecurityProtocolIn == SCSIOP_SECURITY_PROTOCOL_IN);
static_assert(L::kScsiOpSecurityProtocolOut == SCSIOP_SECURITY_PROTOCOL_OUT);

// Status, sense keys, additional sense codes, fixed sense.
static_assert(L::kScsiStatusGood == SCSISTAT_GOOD);
static_assert(L::kScsiStatusCheckCondition == SCSISTAT_CHECK_CONDITION);
static_assert(L::kSenseKeyNoSense == SCSI_SENSE_NO_SENSE);
static_assert(L::kSenseKeyRecoveredError == SCSI_SENSE_RECOVERED_ERROR);
static_assert(L::kSenseKeyNotReady == SCSI_SENSE_NOT_READY);
static_assert(L::kSenseKeyHardwareError == SCSI_SENSE_HARDWARE_ERROR);
static_assert(L::kSenseKeyIllegalRequest == SCSI_SENSE_ILLEGAL_REQUEST);
static_assert(L::kSenseKeyUnitAttention == SCSI_SENSE_UNIT_ATTENTION);
static_assert(L::kSenseKeyAbortedCommand == SCSI_SENSE_ABORTED_COMMAND);
static_assert(L::kAscNoSense == SCSI_ADSENSE_NO_SENSE);
static_assert(L::kAscParameterListLength == SCSI_ADSENSE_PARAMETER_LIST_LENGTH);
static_assert(L::kAscInvalidOpcode == SCSI_ADSENSE_ILLEGAL_COMMAND);
static_assert(L::kAscInvalidFieldInCdb == SCSI_ADSENSE_INVALID_CDB);
static_assert(L::kAscInvalidFieldInParameterList == SCSI_ADSENSE_INVALID_FIELD_PARAMETER_LIST);
static_assert(L::kAscOperatingConditionsChanged == SCSI_ADSENSE_OPERATING_CONDITIONS_CHANGED);
static_assert(sizeof(::SENSE_DATA) == L::kSenseFixedLen);
static_assert(offsetof(::SENSE_DATA, AdditionalSenseLength) == L::kSenseFixedAdditionalLength);
static_assert(offsetof(::SENSE_DATA, AdditionalSenseCode) == L::kSenseFixedAsc);
static_assert(offsetof(::SENSE_DATA, AdditionalSenseCodeQualifier) == L::kSenseFixedAscq);

// ATA PASS-THROUGH (16) and (12): byte positions ...
using Apt16 = decltype(::CDB::ATA_PASSTHROUGH16);
using Apt12 = decltype(::CDB::ATA_PASSTHROUGH12);
static_assert(offsetof(Apt16, Features15_8) == L::kApt16Features15_8);
static_assert(offsetof(Apt16, Features7_0) == L::kApt16Features7_0);
static_assert(offsetof(Apt16, SectorCount15_8) == L::kApt16Count15_8);
static_assert(offsetof(Apt16, SectorCount7_0) == L::kApt16Count7_0);
static_assert(offsetof(Apt16, LbaLow15_8) == L::kApt16LbaLow15_8);
static_assert(offsetof(Apt16, LbaLow7_0) == L::kApt16LbaLow7_0);
static_assert(offsetof(Apt16, LbaMid15_8) == L::kApt16LbaMid15_8);
static_assert(offsetof(Apt16, LbaMid7_0) == L::kApt16LbaMid7_0);
static_assert(offsetof(Apt16, LbaHigh15_8) == L::kApt16LbaHigh15_8);
static_assert(offsetof(Apt16, LbaHigh7_0) == L::kApt16LbaHigh7_0);
static_assert(offsetof(Apt16, Device) == L::kApt16Device);
static_assert(offsetof(Apt16, Command) == L::kApt16Command);
static_assert(offsetof(Apt12, Features) == L::kApt12Features);
static_assert(offsetof(Apt12, SectorCount) == L::kApt12Count);
static_assert(offsetof(Apt12, LbaLow) == L::kApt12LbaLow);
static_assert(offsetof(Apt12, LbaMid) == L::kApt12LbaMid);
static_assert(offsetof(Apt12, LbaHigh) == L::kApt12LbaHigh);
static_assert(offsetof(Apt12, Device) == L::kApt12Device);
static_assert(offsetof(Apt12, Command) == L::kApt12Command);

// ... and the bits of bytes 1 and 2, the header's bit fields set one at a time.
namespace {

template <class Cdb, class Set> constexpr std::array<uint8_t, sizeof(Cdb)> bytes(Set set) {
    Cdb c{};
    set(c);
    return std::bit_cast<std::array<uint8_t, sizeof(Cdb)>>(c);
}

} // namespace

static_assert(bytes<Apt16>([](Apt16& c) { c.Protocol = 0xF; })[L::kAptProtocolByte] ==
              0xF << L::kAptProtocolShift);
static_assert(bytes<Apt12>([](Apt12& c) { c.Protocol = 0xF; })[L::kAptProtocolByte] ==
              0xF << L::kAptProtocolShift);
static_assert(bytes<Apt16>([](Apt16& c) { c.Extend = 1; })[L::kAptProtocolByte] == L::kApt16Extend);
static_assert(bytes<Apt16>([](Apt16& c) { c.TLength = 3; })[L::kAptFlagsByte] ==
              L::kAptTLengthMask);
static_assert(bytes<Apt16>([](Apt16& c) { c.ByteBlock = 1; })[L::kAptFlagsByte] == L::kAptBytBlok);
static_assert(bytes<Apt16>([](Apt16& c) { c.TDir = 1; })[L::kAptFlagsByte] == L::kAptTDir);
static_assert(bytes<Apt16>([](Apt16& c) { c.CkCond = 1; })[L::kAptFlagsByte] == L::kAptCkCond);
static_assert(bytes<Apt12>([](Apt12& c) { c.ByteBlock = 1; })[L::kAptFlagsByte] == L::kAptBytBlok);
// T_TYPE (bit 4 of byte 2) is Reserved1 in these headers, which predate it.
static_assert(bytes<Apt16>([](Apt16& c) { c.Reserved1 = 1; })[L::kAptFlagsByte] == L::kAptTType);

// Fixed sense: response code 70h in bits 6:0 of byte 0, the sense key in bits 3:0 of
// byte 2.
constexpr std::array<uint8_t, sizeof(::SENSE_DATA)> fixed_sense_bytes() {
    ::SENSE_DATA d{};
    d.ErrorCode = L::kSenseFixedCurrent;
    d.SenseKey = 0xF;
    return std::bit_cast<std::array<uint8_t, sizeof(::SENSE_DATA)>>(d);
}
static_assert(fixed_sense_bytes()[0] == L::kSenseFixedCurrent);
static_assert(fixed_sense_bytes()[L::kSenseFixedKey] == 0x0F);

// The stray values.
static_assert(L::kIoctlStorageResetDevice == IOCTL_STORAGE_RESET_DEVICE);
static_assert(L::kErrorRevisionMismatch == ERROR_REVISION_MISMATCH);
