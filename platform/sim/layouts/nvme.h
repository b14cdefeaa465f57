#pragma once
// NVMe admin command set: the identify controller and namespace data, the firmware
// slot information log page, the power state and APST entries, opcodes and the
// status codes the drive model answers with. Little-endian, byte offsets as the NVM
// Express base definition gives them.
#include <cstddef>
#include <cstdint>

namespace kvsim::layout {

#pragma pack(push, 1)
struct NvmePowerStateDescriptor {
    uint16_t mp; // maximum power, centiwatts
    uint8_t rsvd2;
    uint8_t flags; // bit 0 MXPS, bit 1 NOPS
    uint32_t enlat;
    uint32_t exlat;
    uint8_t rrt, rrl, rwt, rwl;
    uint8_t rsvd16[16];
};
static_assert(sizeof(NvmePowerStateDescriptor) == 32);

// Identify Controller (CNS 01h), 4096 bytes. Only the fields this simulator fills are
// named; the rest is reserved here.
struct NvmeIdCtrl {
    uint16_t vid;
    uint16_t ssvid;
    char sn[20];
    char mn[40];
    char fr[8];
    uint8_t rab;
    uint8_t ieee[3];
    uint8_t cmic;
    uint8_t mdts;
    uint16_t cntlid;
    uint32_t ver;
    uint8_t rsvd84[172];
    uint16_t oacs; // bit 2: firmware commit and image download
    uint8_t acl;
    uint8_t aerl;
    uint8_t frmw; // bit 0 slot 1 read-only, bits 3:1 slot count, bit 4 activation without reset
    uint8_t lpa;
    uint8_t elpe;
    uint8_t npss;
    uint8_t avscc;
    uint8_t apsta; // bit 0: APST supported
    uint16_t wctemp;
    uint16_t cctemp;
    uint8_t rsvd270[49];
    uint8_t fwug; // 4 KiB units; 0 no information, FFh no restriction
    uint8_t rsvd320[192];
    uint8_t sqes;
    uint8_t cqes;
    uint16_t maxcmd;
    uint32_t nn;
    uint16_t oncs;
    uint8_t rsvd522[3];
    uint8_t vwc;
    uint8_t rsvd526[1522];
    NvmePowerStateDescriptor psd[32];
    uint8_t vs[1024];
};
static_assert(sizeof(NvmeIdCtrl) == 4096);
static_assert(offsetof(NvmeIdCtrl, sn) == 4);
static_assert(offsetof(NvmeIdCtrl, mn) == 24);
static_assert(offsetof(NvmeIdCtrl, fr) == 64);
static_assert(offsetof(NvmeIdCtrl, oacs) == 256);
static_assert(offsetof(NvmeIdCtrl, frmw) == 260);
static_assert(offsetof(NvmeIdCtrl, apsta) == 265);
static_assert(offsetof(NvmeIdCtrl, fwug) == 319);
static_assert(offsetof(NvmeIdCtrl, nn) == 516);
static_assert(offsetof(NvmeIdCtrl, psd) == 2048);
static_assert(offsetof(NvmeIdCtrl, vs) == 3072);

// The maker's customer component id: 8 characters in the vendor-specific area.
constexpr size_t kNvmeIdCtrlComponentId = 3126;
constexpr size_t kNvmeIdCtrlComponentIdLen = 8;

// Identify Namespace (CNS 00h), 4096 bytes.
struct NvmeIdNs {
    uint64_t nsze;
    uint64_t ncap;
    uint64_t nuse;
    uint8_t nsfeat;
    uint8_t nlbaf;
    uint8_t flbas;
    uint8_t rsvd27[77];
    uint8_t nguid[16];
    uint8_t eui64[8];
    uint32_t lbaf[16]; // bits 23:16 LBADS
    uint8_t rsvd192[3904];
};
static_assert(sizeof(NvmeIdNs) == 4096);
static_assert(offsetof(NvmeIdNs, flbas) == 26);
static_assert(offsetof(NvmeIdNs, nguid) == 104);
static_assert(offsetof(NvmeIdNs, eui64) == 120);
static_assert(offsetof(NvmeIdNs, lbaf) == 128);

// Firmware Slot Information log page (03h), 512 bytes.
struct NvmeFwSlotLog {
    uint8_t afi; // bits 2:0 active slot, bits 6:4 slot activated at the next reset
    uint8_t rsvd1[7];
    char frs[7][8];
    uint8_t rsvd64[448];
};
static_assert(sizeof(NvmeFwSlotLog) == 512);
static_assert(offsetof(NvmeFwSlotLog, frs) == 8);

// One entry of the APST data structure (feature 0Ch): 32 entries, 256 bytes.
struct NvmeApstEntry {
    uint64_t value; // bits 7:3 idle transition power state, bits 31:8 idle time (ms)
};
constexpr size_t kNvmeApstDataLen = 256;
#pragma pack(pop)

// Identify Controller bits.
constexpr uint16_t kNvmeOacsSecurity = 0x0001;
constexpr uint16_t kNvmeOacsFirmware = 0x0004;
constexpr uint8_t kNvmeFrmwSlot1ReadOnly = 0x01;
constexpr unsigned kNvmeFrmwSlotCountShift = 1; // bits 3:1
constexpr uint8_t kNvmeFrmwActivationWithoutReset = 0x10;
constexpr uint8_t kNvmeLpaSmartPerNamespace = 0x01;
constexpr uint8_t kNvmeLpaCommandEffects = 0x02;
constexpr uint8_t kNvmeLpaExtendedData = 0x04;
constexpr uint8_t kNvmeApstaSupported = 0x01;
// Firmware slot log AFI: the active slot in bits 2:0, the one the next reset runs in
// bits 6:4.
constexpr uint8_t kNvmeAfiActiveMask = 0x07;
constexpr unsigned kNvmeAfiPendingShift = 4;
// Commit action field of Firmware Commit CDW10, bits 5:3.
constexpr unsigned kNvmeCommitActionShift = 3;
// The status field (completion dword 3 bits 31:16): phase 0, SC 8:1, SCT 11:9.
constexpr unsigned kNvmeStatusScShift = 1;
constexpr unsigned kNvmeStatusSctShift = 9;

// Admin opcodes.
constexpr uint8_t kNvmeAdminGetLogPage = 0x02;
constexpr uint8_t kNvmeAdminIdentify = 0x06;
constexpr uint8_t kNvmeAdminSetFeatures = 0x09;
constexpr uint8_t kNvmeAdminGetFeatures = 0x0A;
constexpr uint8_t kNvmeAdminFwCommit = 0x10;
constexpr uint8_t kNvmeAdminFwDownload = 0x11;
constexpr uint8_t kNvmeAdminSecuritySend = 0x81;
constexpr uint8_t kNvmeAdminSecurityRecv = 0x82;
constexpr uint8_t kNvmeAdminVendorFirst = 0xC0;
// NVM command set.
constexpr uint8_t kNvmeNvmFlush = 0x00;

constexpr uint8_t kNvmeLogError = 0x01;
constexpr uint8_t kNvmeLogSmart = 0x02;
constexpr uint8_t kNvmeLogFwSlot = 0x03;

constexpr uint8_t kNvmeFeatPowerMgmt = 0x02;
constexpr uint8_t kNvmeFeatTempThresh = 0x04;
constexpr uint8_t kNvmeFeatVolatileWc = 0x06;
constexpr uint8_t kNvmeFeatNumQueues = 0x07;
constexpr uint8_t kNvmeFeatApst = 0x0C;

// Firmware commit actions (CDW10 bits 5:3).
constexpr uint8_t kNvmeCaReplace = 0;
constexpr uint8_t kNvmeCaReplaceActivate = 1;
constexpr uint8_t kNvmeCaActivate = 2;
constexpr uint8_t kNvmeCaReplaceActivateNow = 3;

// Status code types.
constexpr uint8_t kNvmeSctGeneric = 0;
constexpr uint8_t kNvmeSctCommandSpecific = 1;
constexpr uint8_t kNvmeSctMedia = 2;

// Generic status codes.
constexpr uint8_t kNvmeScSuccess = 0x00;
constexpr uint8_t kNvmeScInvalidOpcode = 0x01;
constexpr uint8_t kNvmeScInvalidField = 0x02;
constexpr uint8_t kNvmeScDataXferError = 0x04;
constexpr uint8_t kNvmeScInternal = 0x06;
constexpr uint8_t kNvmeScInvalidNs = 0x0B;
// Command-specific status codes.
constexpr uint8_t kNvmeScInvalidFwSlot = 0x06;
constexpr uint8_t kNvmeScInvalidFwImage = 0x07;
constexpr uint8_t kNvmeScInvalidLogPage = 0x09;
constexpr uint8_t kNvmeScFwNeedsConvReset = 0x0B;
constexpr uint8_t kNvmeScFwNeedsSubsysReset = 0x10;
constexpr uint8_t kNvmeScFwNeedsReset = 0x11;
constexpr uint8_t kNvmeScFwActivateProhibited = 0x13;

// The status field as completion dword 3 carries it in bits 31:16: phase tag bit 0,
// status code bits 8:1, status code type bits 11:9.
constexpr uint16_t nvme_status_field(uint8_t sct, uint8_t sc) {
    return static_cast<uint16_t>(((sct & 0x7u) << kNvmeStatusSctShift) |
                                 (uint32_t{sc} << kNvmeStatusScShift));
}

} // namespace kvsim::layout
