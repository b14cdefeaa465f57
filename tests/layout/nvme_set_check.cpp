// Compile-only: the simulator's NVMe command set values against the i686 mingw-w64
// nvme.h: opcodes, log and feature identifiers, commit actions, status code types and
// codes, the Identify Controller and Namespace offsets, and the bit positions of
// OACS, FRMW, LPA, APSTA and the slot log's AFI. The bit fields are read by
// std::bit_cast of the header's own structures with one bit set. (The status field is
// a union in nvme.h, which a constant expression cannot read; its positions are held
// by the in-box driver tests, which read the status field back as ErrorCode.)
// windows.h first: nvme.h builds on its types.
#include <windows.h>

#include <nvme.h>

#include <bit>
#include <cstddef>
#include <cstdint>

#include "sim/layouts/nvme.h"

namespace L = kvsim::layout;

// Keeps this check on the same 32-bit target as the request layouts, so that one set of headers
// judges both.
static_assert(sizeof(void*) == 4, "the layout check is built for 32-bit Windows");

// Opcodes.
static_assert(L::kNvmeAdminGetLogPage == NVME_ADMIN_COMMAND_GET_LOG_PAGE);
static_assert(L::kNvmeAdminIdentify == NVME_ADMIN_COMMAND_IDENTIFY);
static_assert(L::kNvmeAdminSetFeatures == NVME_ADMIN_COMMAND_SET_FEATURES);
static_assert(L::kNvmeAdminGetFeatures == NVME_ADMIN_COMMAND_GET_FEATURES);
static_assert(L::kNvmeAdminFwCommit == NVME_ADMIN_COMMAND_FIRMWARE_COMMIT);
static_assert(L::kNvmeAdminFwDownload == NVME_ADMIN_COMMAND_FIRMWARE_IMAGE_DOWNLOAD);
static_assert(L::kNvmeAdminSecuritySend == NVME_ADMIN_COMMAND_SECURITY_SEND);
static_assert(L::kNvmeAdminSecurityRecv == NVME_ADMIN_COMMAND_SECURITY_RECEIVE);
// Flush is an I/O command. Its opcodes are numbered separately from the admin ones above, so an
// equal value in the two lists is no conflict.
static_assert(L::kNvmeNvmFlush == NVME_NVM_COMMAND_FLUSH);

// Logs and features.
static_assert(L::kNvmeLogError == NVME_LOG_PAGE_ERROR_INFO);
// Log identifiers and the feature identifiers below are separate number spaces too, so a value is
// meaningful only together with the command that carries it.
static_assert(L::kNvmeLogSmart == NVME_LOG_PAGE_HEALTH_INFO);
static_assert(L::kNvmeLogFwSlot == NVME_LOG_PAGE_FIRMWARE_SLOT_INFO);
static_assert(L::kNvmeFeatPowerMgmt == NVME_FEATURE_POWER_MANAGEMENT);
static_assert(L::kNvmeFeatTempThresh == NVME_FEATURE_TEMPERATURE_THRESHOLD);
static_assert(L::kNvmeFeatVolatileWc == NVME_FEATURE_VOLATILE_WRITE_CACHE);
static_assert(L::kNvmeFeatNumQueues == NVME_FEATURE_NUMBER_OF_QUEUES);
static_assert(L::kNvmeFeatApst == NVME_FEATURE_AUTONOMOUS_POWER_STATE_TRANSITION);

// Commit actions.
static_assert(L::kNvmeCaReplace == NVME_FIRMWARE_ACTIVATE_ACTION_DOWNLOAD_TO_SLOT);
// The two sides use different words, so the pairs are matched by meaning: "replace" is a download
// to the slot. Confusing this action with plain activate would decide whether the slot's old image
// is overwritten.
static_assert(L::kNvmeCaReplaceActivate ==
              NVME_FIRMWARE_ACTIVATE_ACTION_DOWNLOAD_TO_SLOT_AND_ACTIVATE);
static_assert(L::kNvmeCaActivate == NVME_FIRMWARE_ACTIVATE_ACTION_ACTIVATE);
// Differs from the replace-and-activate action above in timing: the new image takes effect at once
// instead of at a later reset.
static_assert(L::kNvmeCaReplaceActivateNow ==
              NVME_FIRMWARE_ACTIVATE_ACTION_DOWNLOAD_TO_SLOT_AND_ACTIVATE_IMMEDIATE);

// Status code types and codes.
static_assert(L::kNvmeSctGeneric == NVME_STATUS_TYPE_GENERIC_COMMAND);
// The type has to travel with the code, because codes are reused between types. For example, 0x06
// is an internal device error under the generic type and an invalid firmware slot under the
// command-specific one.
static_assert(L::kNvmeSctCommandSpecific == NVME_STATUS_TYPE_COMMAND_SPECIFIC);
static_assert(L::kNvmeSctMedia == NVME_STATUS_TYPE_MEDIA_ERROR);
static_assert(L::kNvmeScSuccess == NVME_STATUS_SUCCESS_COMPLETION);
static_assert(L::kNvmeScInvalidOpcode == NVME_STATUS_INVALID_COMMAND_OPCODE);
static_assert(L::kNvmeScInvalidField == NVME_STATUS_INVALID_FIELD_IN_COMMAND);
static_assert(L::kNvmeScDataXferError == NVME_STATUS_DATA_TRANSFER_ERROR);
static_assert(L::kNvmeScInternal == NVME_STATUS_INTERNAL_DEVICE_ERROR);
static_assert(L::kNvmeScInvalidNs == NVME_STATUS_INVALID_NAMESPACE_OR_FORMAT);
// From here on the codes belong to the command-specific type, while those above are generic. A
// reply that pairs one of these with the generic type would report a different error.
static_assert(L::kNvmeScInvalidFwSlot == NVME_STATUS_INVALID_FIRMWARE_SLOT);
static_assert(L::kNvmeScInvalidFwImage == NVME_STATUS_INVALID_FIRMWARE_IMAGE);
static_assert(L::kNvmeScInvalidLogPage == NVME_STATUS_INVALID_LOG_PAGE);
// This code and the next two each name a different kind of reset that the new firmware waits for.
// Swapping them would send the host to a reset that may not activate the image.
static_assert(L::kNvmeScFwNeedsConvReset ==
              NVME_STATUS_FIRMWARE_ACTIVATION_REQUIRES_CONVENTIONAL_RESET);
static_assert(L::kNvmeScFwNeedsSubsysReset ==
              NVME_STATUS_FIRMWARE_ACTIVATION_REQUIRES_NVM_SUBSYSTEM_RESET);
static_assert(L::kNvmeScFwNeedsReset == NVME_STATUS_FIRMWARE_ACTIVATION_REQUIRES_RESET);
static_assert(L::kNvmeScFwActivateProhibited == NVME_STATUS_FIRMWARE_ACTIVATION_PROHIBITED);

// Identify Controller.
#define KV_SAME_OFFSET(ours, theirs, field, their_field)                                           \
    static_assert(offsetof(L::ours, field) == offsetof(::theirs, their_field), #ours "." #field)

static_assert(sizeof(L::NvmeIdCtrl) == sizeof(::NVME_IDENTIFY_CONTROLLER_DATA));
// The header writes its field names in capitals, so the macro takes both spellings. It compares
// offsets alone; the widths of these same fields are compared with libnvme's in
// nvme_id_ctrl_check.cpp.
KV_SAME_OFFSET(NvmeIdCtrl, NVME_IDENTIFY_CONTROLLER_DATA, vid, VID);
KV_SAME_OFFSET(NvmeIdCtrl, NVME_IDENTIFY_CONTROLLER_DATA, ssvid, SSVID);
KV_SAME_OFFSET(NvmeIdCtrl, NVME_IDENTIFY_CONTROLLER_DATA, sn, SN);
KV_SAME_OFFSET(NvmeIdCtrl, NVME_IDENTIFY_CONTROLLER_DATA, mn, MN);
KV_SAME_OFFSET(NvmeIdCtrl, NVME_IDENTIFY_CONTROLLER_DATA, fr, FR);
KV_SAME_OFFSET(NvmeIdCtrl, NVME_IDENTIFY_CONTROLLER_DATA, rab, RAB);
KV_SAME_OFFSET(NvmeIdCtrl, NVME_IDENTIFY_CONTROLLER_DATA, ieee, IEEE);
KV_SAME_OFFSET(NvmeIdCtrl, NVME_IDENTIFY_CONTROLLER_DATA, cmic, CMIC);
KV_SAME_OFFSET(NvmeIdCtrl, NVME_IDENTIFY_CONTROLLER_DATA, mdts, MDTS);
KV_SAME_OFFSET(NvmeIdCtrl, NVME_IDENTIFY_CONTROLLER_DATA, cntlid, CNTLID);
KV_SAME_OFFSET(NvmeIdCtrl, NVME_IDENTIFY_CONTROLLER_DATA, ver, VER);
KV_SAME_OFFSET(NvmeIdCtrl, NVME_IDENTIFY_CONTROLLER_DATA, oacs, OACS);
KV_SAME_OFFSET(NvmeIdCtrl, NVME_IDENTIFY_CONTROLLER_DATA, acl, ACL);
KV_SAME_OFFSET(NvmeIdCtrl, NVME_IDENTIFY_CONTROLLER_DATA, aerl, AERL);
KV_SAME_OFFSET(NvmeIdCtrl, NVME_IDENTIFY_CONTROLLER_DATA, frmw, FRMW);
KV_SAME_OFFSET(NvmeIdCtrl, NVME_IDENTIFY_CONTROLLER_DATA, lpa, LPA);
KV_SAME_OFFSET(NvmeIdCtrl, NVME_IDENTIFY_CONTROLLER_DATA, elpe, ELPE);
KV_SAME_OFFSET(NvmeIdCtrl, NVME_IDENTIFY_CONTROLLER_DATA, npss, NPSS);
KV_SAME_OFFSET(NvmeIdCtrl, NVME_IDENTIFY_CONTROLLER_DATA, avscc, AVSCC);
KV_SAME_OFFSET(NvmeIdCtrl, NVME_IDENTIFY_CONTROLLER_DATA, apsta, APSTA);
KV_SAME_OFFSET(NvmeIdCtrl, NVME_IDENTIFY_CONTROLLER_DATA, wctemp, WCTEMP);
KV_SAME_OFFSET(NvmeIdCtrl, NVME_IDENTIFY_CONTROLLER_DATA, cctemp, CCTEMP);
KV_SAME_OFFSET(NvmeIdCtrl, NVME_IDENTIFY_CONTROLLER_DATA, fwug, FWUG);
KV_SAME_OFFSET(NvmeIdCtrl, NVME_IDENTIFY_CONTROLLER_DATA, sqes, SQES);
KV_SAME_OFFSET(NvmeIdCtrl, NVME_IDENTIFY_CONTROLLER_DATA, cqes, CQES);
KV_SAME_OFFSET(NvmeIdCtrl, NVME_IDENTIFY_CONTROLLER_DATA, maxcmd, MAXCMD);
KV_SAME_OFFSET(NvmeIdCtrl, NVME_IDENTIFY_CONTROLLER_DATA, nn, NN);
KV_SAME_OFFSET(NvmeIdCtrl, NVME_IDENTIFY_CONTROLLER_DATA, oncs, ONCS);
KV_SAME_OFFSET(NvmeIdCtrl, NVME_IDENTIFY_CONTROLLER_DATA, vwc, VWC);
// The header spells this field PDS where ours is psd, so the two names differ by more than case.
KV_SAME_OFFSET(NvmeIdCtrl, NVME_IDENTIFY_CONTROLLER_DATA, psd, PDS);
KV_SAME_OFFSET(NvmeIdCtrl, NVME_IDENTIFY_CONTROLLER_DATA, vs, VS);
// Checks just the element size, which sets the stride through the descriptor array. The latency
// offsets within an element are compared in the libnvme check.
static_assert(sizeof(L::NvmePowerStateDescriptor) == sizeof(::NVME_POWER_STATE_DESC));

// Identify Namespace.
static_assert(sizeof(L::NvmeIdNs) == sizeof(::NVME_IDENTIFY_NAMESPACE_DATA));
KV_SAME_OFFSET(NvmeIdNs, NVME_IDENTIFY_NAMESPACE_DATA, nsze, NSZE);
KV_SAME_OFFSET(NvmeIdNs, NVME_IDENTIFY_NAMESPACE_DATA, ncap, NCAP);
KV_SAME_OFFSET(NvmeIdNs, NVME_IDENTIFY_NAMESPACE_DATA, nuse, NUSE);
KV_SAME_OFFSET(NvmeIdNs, NVME_IDENTIFY_NAMESPACE_DATA, nlbaf, NLBAF);
KV_SAME_OFFSET(NvmeIdNs, NVME_IDENTIFY_NAMESPACE_DATA, flbas, FLBAS);
KV_SAME_OFFSET(NvmeIdNs, NVME_IDENTIFY_NAMESPACE_DATA, nguid, NGUID);
KV_SAME_OFFSET(NvmeIdNs, NVME_IDENTIFY_NAMESPACE_DATA, eui64, EUI64);
KV_SAME_OFFSET(NvmeIdNs, NVME_IDENTIFY_NAMESPACE_DATA, lbaf, LBAF);

// Firmware slot log.
static_assert(sizeof(L::NvmeFwSlotLog) == sizeof(::NVME_FIRMWARE_SLOT_INFO_LOG));
// The offset places the byte; the bit positions inside it are checked separately through afi()
// below.
KV_SAME_OFFSET(NvmeFwSlotLog, NVME_FIRMWARE_SLOT_INFO_LOG, afi, AFI);
KV_SAME_OFFSET(NvmeFwSlotLog, NVME_FIRMWARE_SLOT_INFO_LOG, frs, FRS);

// Bit positions: the header's bit-field structure with one field set, as bytes.
namespace {

using Oacs = decltype(NVME_IDENTIFY_CONTROLLER_DATA::OACS);
using Frmw = decltype(NVME_IDENTIFY_CONTROLLER_DATA::FRMW);
using Lpa = decltype(NVME_IDENTIFY_CONTROLLER_DATA::LPA);
using Apsta = decltype(NVME_IDENTIFY_CONTROLLER_DATA::APSTA);
using Afi = decltype(NVME_FIRMWARE_SLOT_INFO_LOG::AFI);

// Builds the 16-bit word from the header's own bit-fields. The {} clears the other bits, so one
// true argument yields a single-bit mask, and bit_cast refuses to compile if the structure is not
// exactly 2 bytes.
constexpr uint16_t oacs(bool security, bool firmware) {
    Oacs o{};
    o.SecurityCommands = security;
    o.FirmwareCommands = firmware;
    return std::bit_cast<uint16_t>(o);
}
// Packs the three FRMW fields into one byte. The mask keeps slots within the three-bit count, so 8
// would become 0 and not touch a neighbouring field.
constexpr uint8_t frmw(bool read_only, unsigned slots, bool without_reset) {
    Frmw f{};
    f.Slot1ReadOnly = read_only;
    f.SlotCount = slots & 7;
    f.ActivationWithoutReset = without_reset;
    return std::bit_cast<uint8_t>(f);
}
// Each argument drives one flag, so a call with a single true argument isolates that flag's bit.
constexpr uint8_t lpa(bool per_namespace, bool effects, bool extended) {
    Lpa l{};
    l.SmartPagePerNamespace = per_namespace;
    l.CommandEffectsLog = effects;
    l.LogPageExtendedData = extended;
    return std::bit_cast<uint8_t>(l);
}
// Takes no argument because one flag is of interest; the rest of the byte stays zero from the {}.
constexpr uint8_t apsta() {
    Apsta a{};
    a.Supported = 1;
    return std::bit_cast<uint8_t>(a);
}
// Packs two slot numbers into the AFI byte. Both are cut to three bits, enough for slots 1 to 7,
// with 0 left to mean that no slot is named.
constexpr uint8_t afi(unsigned active, unsigned pending) {
    Afi a{};
    a.ActiveSlot = active & 7;
    a.PendingActivateSlot = pending & 7;
    return std::bit_cast<uint8_t>(a);
}

} // namespace

// Each call sets one flag and leaves the other clear, so the result can equal the constant only if
// the constant is that single bit.
static_assert(oacs(true, false) == L::kNvmeOacsSecurity);
static_assert(oacs(false, true) == L::kNvmeOacsFirmware);
static_assert(frmw(true, 0, false) == L::kNvmeFrmwSlot1ReadOnly);
// A count of 5 is 101 in binary, which sets both ends of the three-bit field. With the count
// starting at bit 1 the byte is 5 << 1 = 0x0A.
static_assert(frmw(false, 5, false) == 5u << L::kNvmeFrmwSlotCountShift);
static_assert(frmw(false, 0, true) == L::kNvmeFrmwActivationWithoutReset);
// The three LPA flags are tried one at a time, so two exchanged constants would fail even though
// their combined value is the same.
static_assert(lpa(true, false, false) == L::kNvmeLpaSmartPerNamespace);
static_assert(lpa(false, true, false) == L::kNvmeLpaCommandEffects);
static_assert(lpa(false, false, true) == L::kNvmeLpaExtendedData);
static_assert(apsta() == L::kNvmeApstaSupported);
// The active slot has no shift, so the byte must be 3 itself. It also fails if the mask drops
// either of the two low bits, since 3 & mask would then be smaller than 3.
static_assert(afi(3, 0) == (3 & L::kNvmeAfiActiveMask));
// The pending slot sits in the upper half of the byte: 6 << 4 = 0x60. Leaving the active slot at 0
// keeps the low bits from hiding a wrong shift.
static_assert(afi(0, 6) == 6u << L::kNvmeAfiPendingShift);
