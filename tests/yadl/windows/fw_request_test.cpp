// The firmware request builders, byte for byte against the published layouts.
#include <gtest/gtest.h>

#include <ostream>

#include <functional>
#include <string>
#include <vector>

#include "support/log_capture.h"
#include "wire.h"
#include "yadl/windows/intel_fw_common.h"
#include "yadl/windows/win_fw_common.h"

namespace {

using wire::Bytes;

// Copies the finished request out by its own size, so a comparison with the expected bytes catches
// a wrong total length as well as a wrong byte.
std::vector<uint8_t> bytes_of(const win_request& r) {
    return std::vector<uint8_t>(r.data(), r.data() + r.size());
}

// SRB_IO_CONTROL, the drive address and FIRMWARE_REQUEST_BLOCK of an "IntelFw " request.
Bytes intel_header(size_t total, uint32_t timeout, uint32_t function, uint32_t flags) {
    // Both length fields follow from the total: for a 68-byte activate request, Length is 68 - 28
    // = 40, everything after SRB_IO_CONTROL, and DataBufferLength is 68 - 56 = 12, the payload
    // alone.
    Bytes b(total);
    b.u32(0, 28).text(4, "IntelFw ").u32(12, timeout).u32(16, 0xF0000040u).u32(20, 0);
    b.u32(24, static_cast<uint32_t>(total - 28));
    b.u8(28, 1).u8(29, 1).u8(30, 3).u8(31, 4); // version, path, target, lun
    // The 56 is DataBufferOffset, counted from the start of the request: 28 bytes of
    // SRB_IO_CONTROL, 4 of version and address, 24 of block. Callers add their payload fields from
    // that offset on.
    b.u32(32, 1).u32(36, 24).u32(40, function).u32(44, flags).u32(48, 56);
    b.u32(52, static_cast<uint32_t>(total - 56));
    return b;
}

// SRB_IO_CONTROL and FIRMWARE_REQUEST_BLOCK of a "FIRMWARE" request.
Bytes miniport_header(size_t total, uint32_t timeout, uint32_t function) {
    // There is no address here, so the block starts at 28 and the payload at 28 + 24 = 52, four
    // bytes earlier than in the Intel request. Flags are 1 for both functions, which is why they
    // are not a parameter.
    Bytes b(total);
    b.u32(0, 28).text(4, "FIRMWARE").u32(12, timeout).u32(16, 0x1B0780u).u32(20, 0);
    b.u32(24, static_cast<uint32_t>(total - 28));
    b.u32(28, 1).u32(32, 24).u32(36, function).u32(40, 1).u32(44, 52);
    b.u32(48, static_cast<uint32_t>(total - 52));
    return b;
}

// The last three values, 1, 3 and 4, are the ones that appear in the request, at bytes 29 to 31.
// All five differ, so a builder that picks the wrong member fails the comparison.
const yadl_scsi_address kAddr{8, 2, 1, 3, 4};
// At namespace scope, so the captureless build lambdas can refer to it when they run later.
const std::vector<uint8_t> kChunk = wire::pattern(4096, 0x11);

// The builder call is stored as a function and not as a finished request, so it runs inside the
// test body, where a refused build is reported under the case's name.
struct BuildCase {
    const char* name;
    std::function<win_request()> build;
    std::vector<uint8_t> expected;
};
// GoogleTest finds this overload through the argument's namespace and prints the name on failure
// in place of a dump of the object.
void PrintTo(const BuildCase& c, std::ostream* os) {
    *os << c.name;
}

class FirmwareRequestEncoding : public testing::TestWithParam<BuildCase> {};

TEST_P(FirmwareRequestEncoding, MatchesTheLayoutByteForByte) {
    const BuildCase& c = GetParam();
    win_request r = c.build();
    // This stops the test before the bytes of a request that was not built are read.
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(bytes_of(r), c.expected);
}

std::vector<BuildCase> build_cases() {
    std::vector<BuildCase> cases;
    // The arguments after the address are timeout 7, flags 1 and slot 2. Timeout lands at 12,
    // flags at 44 and the slot in the single byte at 64.
    cases.push_back({"IntelActivate", [] { return intel_fw_build_activate(&kAddr, 7, 1, 2); },
                     intel_header(68, 7, 3, 1).u32(56, 1).u32(60, 12).u8(64, 2).v});
    // The total is 88 + 4096 = 4184, with the chunk directly behind the 32-byte download header at
    // 56. The file offset 8192 goes in as 0x2000 bytes, 64 bits wide, and the slot byte is 0xFF
    // because the builder takes no slot.
    cases.push_back(
        {"IntelDownload4096At8192",
         [] { return intel_fw_build_download(&kAddr, 30, 0, kChunk.data(), 4096, 8192); },
         intel_header(4184, 30, 2, 0)
             .u32(56, 2)
             .u32(60, 32)
             .u64(64, 0x2000)
             .u64(72, 0x1000)
             .u8(80, 0xFF)
             .u32(84, 0)
             .fill(88, kChunk)
             .v});
    // A null chunk of length 0 still gives a valid request: just the 88 header bytes, with the
    // flags argument 1 passed through.
    cases.push_back({"IntelDownloadEmptyChunk",
                     [] { return intel_fw_build_download(&kAddr, 0, 1, nullptr, 0, 0); },
                     intel_header(88, 0, 2, 1).u32(56, 2).u32(60, 32).u8(80, 0xFF).v});
    cases.push_back({"MiniportActivateSlot2", [] { return win_fw_build_miniport_activate(1, 2); },
                     miniport_header(64, 1, 3).u32(52, 1).u32(56, 12).u8(60, 2).v});
    // The arguments are ordered differently from the Intel builder: timeout, offset, chunk,
    // length. The download header is 24 bytes and has no slot field, so data starts at 52 + 24 =
    // 76 and the total is 4172.
    cases.push_back({"MiniportDownload4096At400h",
                     [] { return win_fw_build_miniport_download(0, 0x400, kChunk.data(), 4096); },
                     miniport_header(4172, 0, 2)
                         .u32(52, 1)
                         .u32(56, 24)
                         .u64(60, 0x400)
                         .u64(68, 4096)
                         .fill(76, kChunk)
                         .v});
    return cases;
}

// The case name becomes part of the test name, so it must be unique and hold letters, digits and
// underscores only.
INSTANTIATE_TEST_SUITE_P(Builders, FirmwareRequestEncoding, testing::ValuesIn(build_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// The debug field lines a field engineer reads, as the builders have always written
// them: labels, padding, and which fields print in decimal.
TEST(FirmwareRequestFieldLines, ReadTheFieldsBackUnderTheirLabels) {
    // The lines are listed in the order they are logged. The miniport builder prints the timeout
    // in decimal, the Intel builder in hex, so 30 reads 30 in one and 1eh in the other. The
    // miniport download also shows its offset twice, 400h bytes being 100h dwords.
    struct Case {
        const char* name;
        std::function<win_request()> build;
        std::vector<std::string> lines;
    } cases[] = {
        {"MiniportDownload",
         [] { return win_fw_build_miniport_download(30, 0x400, kChunk.data(), 4096); },
         {"srb->HeaderLength:       1ch\n", "srb->Signature:          FIRMWARE\n",
          "srb->Timeout:            30\n", "srb->ControlCode:        1b0780h\n",
          "srb->ReturnCode:         0h\n", "srb->Length:             1030h\n",
          "fwreq->Version:          1h\n", "fwreq->Size:             18h\n",
          "fwreq->Function:         2h\n", "fwreq->Flags:            1h\n",
          "fwreq->DataBufferOffset: 34h\n", "fwreq->DataBufferLength: 1018h\n",
          "fwdl->Version:           1h\n", "fwdl->Size:              18h\n",
          "fwdl->Offset:            400h (bytes)\n", "fwdl->Offset:            100h (dwords)\n",
          "fwdl->BufferSize:        1000h\n"}},
        {"MiniportActivate",
         [] { return win_fw_build_miniport_activate(12, 2); },
         {"srb->HeaderLength:       1ch\n", "srb->Signature:          FIRMWARE\n",
          "srb->Timeout:            12\n", "srb->ControlCode:        1b0780h\n",
          "srb->ReturnCode:         0h\n", "srb->Length:             24h\n",
          "fwreq->Version:          1h\n", "fwreq->Size:             18h\n",
          "fwreq->Function:         3h\n", "fwreq->Flags:            1h\n",
          "fwreq->DataBufferOffset: 34h\n", "fwreq->DataBufferLength: ch\n",
          "fwact->Version:          1h\n", "fwact->Size:             ch\n",
          "fwact->SlotToActivate:   2h\n"}},
        {"IntelActivate",
         [] { return intel_fw_build_activate(&kAddr, 30, 1, 2); },
         {"intel activate command\n", "    srb->HeaderLength:             1ch\n",
          "    srb->ControlCode:              f0000040h\n",
          "    srb->Timeout:                  1eh\n", "    srb->Length:                   28h\n",
          "    fwreq->version:                1h\n", "    fwreq->block.Version:          1h\n",
          "    fwreq->block.Size:             18h\n", "    fwreq->block.Function:         3h\n",
          "    fwreq->block.Flags:            1h\n", "    fwreq->block.DataBufferOffset: 38h\n",
          "    fwreq->block.DataBufferLength: ch\n", "    fwreq->path_id:                1h\n",
          "    fwreq->tgt_id:                 3h\n", "    fwreq->lun:                    4h\n",
          "    fwact->Version:                1h\n", "    fwact->Size:                   ch\n",
          "    fwact->SlotToActivate:         2h\n"}},
        {"IntelDownload",
         [] { return intel_fw_build_download(&kAddr, 30, 0, kChunk.data(), 512, 0x2000); },
         {"irst download command\n",
          "    fwbuf->srb_io_ctrl.HeaderLength:     1ch\n",
          "    fwbuf->srb_io_ctrl.ControlCode:      f0000040h\n",
          "    fwbuf->srb_io_ctrl.Timeout:          1eh\n",
          "    fwbuf->srb_io_ctrl.Length:           23ch\n",
          "    fwbuf->block.version:                1h\n",
          "    fwbuf->block.block.Version:          1h\n",
          "    fwbuf->block.block.Size:             18h\n",
          "    fwbuf->block.block.Function:         2h\n",
          "    fwbuf->block.block.Flags:            0h\n",
          "    fwbuf->block.block.DataBufferOffset: 38h\n",
          "    fwbuf->block.block.DataBufferLength: 220h\n",
          "    fwbuf->block.path_id:                1h\n",
          "    fwbuf->block.tgt_id:                 3h\n",
          "    fwbuf->block.lun:                    4h\n",
          "    fwbuf->download.Version:             2h\n",
          "    fwbuf->download.Size:                20h\n",
          "    fwbuf->download.Offset:              2000h\n",
          "    fwbuf->download.BufferSize:          200h\n",
          "    fwbuf->download.Slot:                ffh\n"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log_capture capture;
        log_level = LOG_DEBUG;
        ASSERT_TRUE(c.build().ok());
        const std::vector<std::string>& logged = log_capture::lines();
        // More lines than the listed ones must follow. Only the leading field lines are compared,
        // and this check also keeps the iterator range below inside the log.
        ASSERT_GT(logged.size(), c.lines.size());
        EXPECT_EQ(std::vector<std::string>(logged.begin(), logged.begin() + c.lines.size()),
                  c.lines);
    }
    log_level = 0;
}

// The header pushes the total past 32 bits: 88 + 0xFFFFFFFF would wrap to 87 in a 32-bit sum, so
// the size has to be checked in a wider type. The chunk really holds 4096 bytes, and copying the
// claimed length would run far beyond it.
TEST(FirmwareRequestSize, ARequestLargerThanADeviceIoControlLengthIsNotBuilt) {
    // The chunk is never read: the size is refused first.
    EXPECT_FALSE(intel_fw_build_download(&kAddr, 0, 0, kChunk.data(), 0xFFFFFFFFu, 0).ok());
    EXPECT_FALSE(win_fw_build_miniport_download(0, 0, kChunk.data(), 0xFFFFFFFFu).ok());
}

} // namespace
