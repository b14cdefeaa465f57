// Compile-only: the simulator's ATA command set values against the i686 mingw-w64
// ddk/ata.h: the opcodes and SMART features it answers, the IDENTIFY DEVICE words it
// fills (download microcode limits, word 69, 80, 119 and 120), the IDENTIFY DEVICE data
// log address and page, and the Supported Capabilities and Download Microcode
// Capabilities qwords of that page. Bit fields are read by std::bit_cast of the
// header's own structures with one field set.
// windows.h first: ddk/ata.h builds on its types.
#include <windows.h>

#include <ddk/ata.h>

#include <bit>
#include <cstddef>
#include <cstdint>

#include "sim/layouts/ata.h"

namespace L = kvsim::layout;

static_assert(sizeof(void*) == 4, "the layout check is built for 32-bit Windows");

// Opcodes and SMART features.
static_assert(L::kAtaCmdIdentify == IDE_COMMAND_IDENTIFY);
static_assert(L::kAtaCmdReadLogExt == IDE_COMMAND_READ_LOG_EXT);
static_assert(L::kAtaCmdDownloadMicrocode == IDE_COMMAND_DOWNLOAD_MICROCODE);
static_assert(L::kAtaCmdDownloadMicrocodeDma == IDE_COMMAND_DOWNLOAD_MICROCODE_DMA);
static_assert(L::kAtaCmdSmart == IDE_COMMAND_SMART);
static_assert(L::kAtaSmartReadLog == IDE_SMART_READ_LOG);
static_assert(L::kAtaSmartWriteLog == IDE_SMART_WRITE_LOG);

// IDENTIFY DEVICE words.
static_assert(sizeof(::IDENTIFY_DEVICE_DATA) == L::kIdentifySize);
static_assert(offsetof(::IDENTIFY_DEVICE_DATA, SerialNumber) == L::kIdentifySerial);
static_assert(offsetof(::IDENTIFY_DEVICE_DATA, FirmwareRevision) == L::kIdentifyFirmware);
static_assert(offsetof(::IDENTIFY_DEVICE_DATA, ModelNumber) == L::kIdentifyModel);
static_assert(offsetof(::IDENTIFY_DEVICE_DATA, MinBlocksPerDownloadMicrocodeMode03) ==
              L::kIdentifyDmMinBlocks);
static_assert(offsetof(::IDENTIFY_DEVICE_DATA, MaxBlocksPerDownloadMicrocodeMode03) ==
              L::kIdentifyDmMaxBlocks);
static_assert(offsetof(::IDENTIFY_DEVICE_DATA, AdditionalSupported) ==
              L::kIdentifyWordAdditionalSupported * 2);
static_assert(offsetof(::IDENTIFY_DEVICE_DATA, MajorRevision) == L::kIdentifyWordMajorVersion * 2);
static_assert(offsetof(::IDENTIFY_DEVICE_DATA, CommandSetSupportExt) ==
              L::kIdentifyWordCommandSetSupportExt * 2);
static_assert(offsetof(::IDENTIFY_DEVICE_DATA, CommandSetActiveExt) ==
              L::kIdentifyWordCommandSetActiveExt * 2);

namespace {

using Word69 = decltype(::IDENTIFY_DEVICE_DATA::AdditionalSupported);
using Word119 = decltype(::IDENTIFY_DEVICE_DATA::CommandSetSupportExt);
using Caps =
    decltype(::IDENTIFY_DEVICE_DATA_LOG_PAGE_SUPPORTED_CAPABILITIES::SupportedCapabilities);
using DmCaps =
    decltype(::IDENTIFY_DEVICE_DATA_LOG_PAGE_SUPPORTED_CAPABILITIES::DownloadMicrocodeCapabilities);

constexpr uint16_t word69_dm_dma() {
    Word69 w{};
    w.DownloadMicrocodeDmaSupported = 1;
    return std::bit_cast<uint16_t>(w);
}
constexpr uint16_t word119(bool mode3, unsigned valid) {
    Word119 w{};
    w.DownloadMicrocodeMode3 = mode3;
    w.WordValid = valid & 3;
    return std::bit_cast<uint16_t>(w);
}
template <class Set> constexpr uint64_t caps(Set set) {
    Caps c{};
    set(c);
    return std::bit_cast<uint64_t>(c);
}
template <class Set> constexpr uint64_t dm_caps(Set set) {
    DmCaps c{};
    set(c);
    return std::bit_cast<uint64_t>(c);
}

} // namespace

static_assert(word69_dm_dma() == L::kWord69DownloadMicrocodeDma);
static_assert(word119(true, 0) == L::kWord119DownloadMicrocodeMode3);
static_assert(word119(false, 1) == L::kWord119Valid);

// IDENTIFY DEVICE data log 30h, page 03h.
static_assert(L::kLogIdentifyDeviceData == IDE_GP_LOG_IDENTIFY_DEVICE_DATA_ADDRESS);
static_assert(L::kIdLogPageCapabilities ==
              IDE_GP_LOG_IDENTIFY_DEVICE_DATA_SUPPORTED_CAPABILITIES_PAGE);
static_assert(offsetof(::IDENTIFY_DEVICE_DATA_LOG_PAGE_SUPPORTED_CAPABILITIES,
                       SupportedCapabilities) == L::kIdLogSupportedCapabilities);
static_assert(offsetof(::IDENTIFY_DEVICE_DATA_LOG_PAGE_SUPPORTED_CAPABILITIES,
                       DownloadMicrocodeCapabilities) == L::kIdLogDmCapabilities);
static_assert(caps([](Caps& c) { c.Valid = 1; }) == L::kDmCapValid);
static_assert(caps([](Caps& c) { c.DmMode3 = 1; }) == L::kCapDmMode3);
static_assert(caps([](Caps& c) { c.GPL = 1; }) == L::kCapGpl);
static_assert(caps([](Caps& c) { c.DownloadMicrocode = 1; }) == L::kCapDownloadMicrocode);
static_assert(caps([](Caps& c) { c.Cmd48Bit = 1; }) == L::kCap48Bit);
static_assert(caps([](Caps& c) { c.Smart = 1; }) == L::kCapSmart);
static_assert(caps([](Caps& c) { c.DownloadMicrocodeDma = 1; }) == L::kCapDownloadMicrocodeDma);
static_assert(dm_caps([](DmCaps& c) { c.Valid = 1; }) == L::kDmCapValid);
static_assert(dm_caps([](DmCaps& c) { c.DmOffsetsImmediateSupported = 1; }) ==
              L::kDmOffsetsImmediate);
static_assert(dm_caps([](DmCaps& c) { c.DmImmediateSupported = 1; }) == L::kDmImmediate);
static_assert(dm_caps([](DmCaps& c) { c.DmOffsetsDeferredSupported = 1; }) ==
              L::kDmOffsetsDeferred);
// The limits: minimum in bits 15:0, maximum in 31:16.
static_assert(dm_caps([](DmCaps& c) { c.DmMinTransferSize = 0x1234; }) == 0x1234);
static_assert(dm_caps([](DmCaps& c) { c.DmMaxTransferSize = 0x1234; }) ==
              0x1234ull << L::kDmCapMaxBlocksShift);
