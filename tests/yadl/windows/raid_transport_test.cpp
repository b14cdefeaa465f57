// The RAID transports byte for byte: the Intel RST "IntelNvm" pass-through and its
// firmware carriers, the Intel RSTe "NvmeRAID" pass-through and the CSMI STP
// pass-through, each against a scripted driver that records the request and answers
// as badly as a driver can; and the discovery requests as the simulated drivers
// received them. Expected bytes are laid out here from the published layouts.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "transport_fixture.h"
#include "win/ioctl.h"
#include "yadl/windows/yadl_ata_windows_csmi.h"
#include "yadl/windows/yadl_nvme_windows_rst.h"
#include "yadl/windows/yadl_nvme_windows_rste.h"
#include "yadl/windows/yadl_windows_enumerate_raid.h"

namespace {

using namespace wire;

// Spelled as a number rather than through a win:: constant, so a wrong value there would show up
// as a mismatch.
constexpr win::DWORD kMiniport = 0x4D008;

// An SRB_IO_CONTROL header as the published layout has it.
Bytes srb(size_t size, const char* signature, uint32_t timeout, uint32_t code,
          uint32_t return_code = 0) {
    // The size counts the 28-byte header as well, so the length at 24 is what follows it: 164
    // gives 136. A size below 28 would wrap around to a huge length. The return code stays zero
    // except for the RSTe pass-through, which carries its disk id there.
    Bytes b(size);
    b.u32(0, 28).text(4, signature).u32(12, timeout).u32(16, code).u32(20, return_code);
    b.u32(24, static_cast<uint32_t>(size - 28));
    return b;
}

// An NVMe disk behind an Intel RST port. A test queues lambdas in driver->replies to play the
// driver, runs a command and then reads what was sent from driver->seen. With no reply queued the
// call simply succeeds, which the download test relies on.
class RstNvme : public ScriptedDiskTest {
  protected:
    RstNvme() : ScriptedDiskTest("intel_rst", "nvme", INTEL_RST) {}
    void SetUp() override {
        // Overriding SetUp hides the one of the base, so it has to be called by hand, and before
        // the lines that adjust dev.
        ScriptedDiskTest::SetUp();
        // The 2, 3 and 1 come back as bytes 29 to 31 of the pass-through request, so a change here
        // needs the same change in the expected bytes.
        open_rst_port(dev, 0, 2, 3, 1);
        dev.iface = WINDOWS_NVME_INTEL_RST;
    }
};

TEST_F(RstNvme, PassThroughRequestAndTheWholeCompletion) {
    driver->replies.push_back([](kvsim::IoRequest& r) {
        // The completion sits at 97, not aligned.
        const uint32_t cpl[4] = {0x11111111, 0x22222222, 0x33333333, 0x44440000};
        for (int i = 0; i < 4; ++i)
            put32(r.out + 97 + 4 * i, cpl[i]);
        r.returned = r.out_len;
        return win::DWORD{0};
    });
    yadl_nvme_cmd cmd{};
    cmd.cdw0 = 0xABCD000A; // Get Features with command identifier bits
    cmd.nsid = 1;
    cmd.cdw10 = 0x0C;
    cmd.cdw11 = 0xB1;
    cmd.cdw12 = 0xC2;
    cmd.cdw13 = 0xD3;
    cmd.cdw14 = 0xE4;
    cmd.cdw15 = 0xF5;
    cmd.timeout_ms = 2999;
    ASSERT_EQ(yadl_nvme_execute(&err, &dev, &cmd), 0) << err.message;
    ASSERT_EQ(driver->seen.size(), 1u);
    EXPECT_EQ(driver->seen[0].code, kMiniport);
    EXPECT_TRUE(driver->seen[0].same_buffer);
    // 2999 ms go out as 3 s: rounded up, so a short time-out never becomes 0.
    Bytes want = srb(164, "IntelNvm", 3, 0xF0002808);
    want.u8(28, 1).u8(29, 2).u8(30, 3).u8(31, 1).u32(32, 0x0A).u32(36, 1);
    want.u32(72, 0x0C).u32(76, 0xB1).u32(80, 0xC2).u32(84, 0xD3).u32(88, 0xE4).u32(92, 0xF5);
    want.u32(116, 164).u32(120, 0);
    EXPECT_EQ(driver->seen[0].in, want.v);
    EXPECT_EQ(cmd.cpl_dw0, 0x11111111u);
    EXPECT_EQ(cmd.cpl_dw1, 0x22222222u);
    EXPECT_EQ(cmd.cpl_dw2, 0x33333333u);
    EXPECT_EQ(cmd.cpl_dw3, 0x44440000u);
    EXPECT_TRUE(logged("    passthru->cmd.dw0:                  ah\n"));
    EXPECT_TRUE(logged("    passthru->data_buffer_offs:         164\n"));
}

TEST_F(RstNvme, DataOffsetFromTheDriverStaysInsideTheRequest) {
    driver->replies.push_back([](kvsim::IoRequest& r) {
        // Chosen to wrap: 0xFFFFFFF0 + 512 is 0x1F0 in 32 bits, or 496, which looks like an end
        // inside the request. A bounds check that adds offset and length in 32 bits would let this
        // through.
        put32(r.out + 116, 0xFFFFFFF0u);
        return win::DWORD{0};
    });
    std::vector<uint8_t> data(512, 0xEE);
    yadl_nvme_cmd cmd{};
    cmd.cdw0 = 0x02;
    cmd.data = data.data();
    cmd.data_len = 512;
    cmd.direction = DIR_FROM_DEVICE;
    // A bad offset is not reported as an error. The command counts as done, only the copy is left
    // out, and the caller's buffer keeps its fill.
    ASSERT_EQ(yadl_nvme_execute(&err, &dev, &cmd), 0);
    EXPECT_EQ(data, std::vector<uint8_t>(512, 0xEE));
}

TEST_F(RstNvme, RerouteFormatToTheDiskHandle) {
    yadl_nvme_cmd cmd{};
    cmd.cdw0 = 0x80;
    cmd.timeout_ms = 1000;
    // The result is not looked at, because only the route matters: the first request must be the
    // storage protocol command and not the miniport one.
    yadl_nvme_execute(&err, &dev, &cmd);
    ASSERT_FALSE(driver->seen.empty());
    EXPECT_EQ(driver->seen[0].code, win::IOCTL_STORAGE_PROTOCOL_COMMAND);
    EXPECT_TRUE(logged("reroute rst command to basic windows execute\n"));
}

TEST_F(RstNvme, DownloadSendsTheByteOffsetWithTheControllerFlag) {
    auto chunk = pattern(4096, 3);
    yadl_nvme_cmd cmd{};
    cmd.cdw0 = 0x11;
    cmd.cdw10 = 4096 / 4 - 1;
    // NVMe counts this offset in dwords and the carrier in bytes, so 0x200 here must arrive as
    // 0x800. The length in cdw10 is in dwords too, and zero-based: 4096 bytes are 1023.
    cmd.cdw11 = 0x200;
    cmd.data = chunk.data();
    cmd.data_len = 4096;
    cmd.direction = DIR_TO_DEVICE;
    cmd.timeout_ms = 60000;
    ASSERT_EQ(yadl_nvme_execute(&err, &dev, &cmd), 0) << err.message;
    ASSERT_EQ(driver->seen.size(), 1u);
    const auto& in = driver->seen[0].in;
    // The image starts at 88, behind the SRB header and the firmware fields; the offset checked
    // below lies 8 bytes into the block at 56.
    ASSERT_EQ(in.size(), 88u + 4096);
    EXPECT_EQ(std::string(in.begin() + 4, in.begin() + 12), "IntelFw ");
    EXPECT_EQ(le32(in, 12), 60u);
    EXPECT_EQ(le32(in, 44), 1u);         // controller
    EXPECT_EQ(le32(in, 56 + 8), 0x800u); // Offset
    EXPECT_EQ(std::vector<uint8_t>(in.begin() + 88, in.end()), chunk);
}

TEST_F(RstNvme, DownloadVerdictOfTheDriver) {
    // The two ways a download fails. When the call itself goes through, the subcode is the return
    // code from the header; when the call fails, it is the Windows error. The error code is 4 for
    // both.
    const struct {
        win::DWORD error;
        uint32_t return_code;
        uint32_t subcode;
        const char* message;
    } cases[] = {
        {0, 3, 3, "SRB_IO_CONTROL return code 3 on iRST firmware download"},
        {win::ERROR_IO_DEVICE, 0, win::ERROR_IO_DEVICE,
         "error executing firmware download DeviceIoControl"},
    };
    for (const auto& c : cases) {
        // Replaces the reply of the previous round instead of queueing behind it, so each round
        // meets its own verdict.
        driver->replies.assign(1, [c](kvsim::IoRequest& r) {
            put32(r.out + 20, c.return_code);
            return c.error;
        });
        auto chunk = pattern(512, 1);
        yadl_nvme_cmd cmd{};
        cmd.cdw0 = 0x11;
        cmd.cdw10 = 512 / 4 - 1;
        cmd.data = chunk.data();
        cmd.data_len = 512;
        cmd.direction = DIR_TO_DEVICE;
        EXPECT_EQ(yadl_nvme_execute(&err, &dev, &cmd), 1);
        EXPECT_EQ(err.code, 4u);
        EXPECT_EQ(err.subcode, c.subcode);
        EXPECT_STREQ(err.message, c.message);
        EXPECT_STREQ(err.function, "execute_firmware_download");
    }
}

// A data length no request can carry is refused before anything is sent.
TEST_F(RstNvme, RequestsTooLargeToBuildAreFamilyOne) {
    // A single byte stands behind a length of almost 4 GB. The refusal has to come before the data
    // is copied, or the copy would run off this variable.
    uint8_t byte = 0;
    // The two opcodes build different requests, the pass-through with 164 bytes ahead of the data
    // and the firmware carrier with 88, so the size check is exercised on both paths.
    for (uint8_t op : {uint8_t{0x02}, uint8_t{0x11}}) {
        yadl_nvme_cmd cmd{};
        cmd.cdw0 = op;
        cmd.data = &byte;
        // Added to 164 in 32 bits this wraps to 148, and added to 88 it wraps to 72. A buffer of
        // that size would be far too small for the copy.
        cmd.data_len = 0xFFFFFFF0u;
        cmd.direction = DIR_FROM_DEVICE;
        EXPECT_EQ(yadl_nvme_execute(&err, &dev, &cmd), 1);
        EXPECT_EQ(err.code, 1u) << int(op);
    }
    EXPECT_TRUE(driver->seen.empty());
}

// One answer of the driver to an activation and what the caller must get for it. The code and
// subcode are compared only when result is non-zero.
struct ActivateCase {
    const char* name;
    win::DWORD error;
    uint32_t return_code;
    int result;
    uint32_t code, subcode;
};

// WithParamInterface adds the parameter alone. TestWithParam would bring in testing::Test a second
// time next to the one from RstNvme.
class RstActivate : public RstNvme, public testing::WithParamInterface<ActivateCase> {};

TEST_P(RstActivate, VerdictOfTheDriver) {
    const ActivateCase c = GetParam();
    driver->replies.push_back([c](kvsim::IoRequest& r) {
        put32(r.out + 20, c.return_code);
        return c.error;
    });
    yadl_nvme_cmd cmd{};
    cmd.cdw0 = 0x10;
    cmd.cdw10 = 2 | 3 << 3; // slot 2; the commit action is not passed on
    cmd.timeout_ms = 30000;
    EXPECT_EQ(yadl_nvme_execute(&err, &dev, &cmd), c.result);
    ASSERT_EQ(driver->seen.size(), 1u);
    EXPECT_EQ(driver->seen[0].in.at(56 + 8), 2); // SlotToActivate
    EXPECT_EQ(cmd.cpl_dw3, 0u);                  // the carrier writes no completion
    if (c.result != 0) {
        EXPECT_EQ(err.code, c.code);
        EXPECT_EQ(err.subcode, c.subcode);
        EXPECT_STREQ(err.file, "yadl/windows/yadl_nvme_windows_rst");
    }
}

// A non-zero return code does not always mean refusal: 32 is mapped to code 6 with its own
// subcode, while 1 is passed through as the subcode of a code 4 error.
INSTANTIATE_TEST_SUITE_P(
    Codes, RstActivate,
    testing::Values(ActivateCase{"Accepted", 0, 0, 0, 0, 0},
                    // Taken, pending a reset: the activation result every transport gives.
                    ActivateCase{"PowerCycleRequired", 0, 32, 1, 6, YADL_ACTIVATION_PENDING},
                    ActivateCase{"Refused", 0, 1, 1, 4, 1},
                    ActivateCase{"CallFails", win::ERROR_IO_DEVICE, 0, 1, 4, win::ERROR_IO_DEVICE}),
    [](const auto& i) { return std::string(i.param.name); });

TEST_F(RstNvme, ProbeRefusesADiskWithoutScsiAddress) {
    driver->replies.push_back(
        [](kvsim::IoRequest&) { return win::DWORD{win::ERROR_INVALID_FUNCTION}; });
    // The probe asks for the SCSI address first and gives up when that fails, so exactly one
    // request is seen and no NVMe command follows.
    EXPECT_EQ(yadl_nvme_windows_rst_probe(&dev), 0);
    ASSERT_EQ(driver->seen.size(), 1u);
    EXPECT_EQ(driver->seen[0].code, win::IOCTL_SCSI_GET_ADDRESS);
}

// An NVMe disk behind Intel RSTe. There is no port to open here: the disk is addressed by its id
// alone, which the request carries in the ReturnCode field of the SRB header.
class Rste : public ScriptedDiskTest {
  protected:
    Rste() : ScriptedDiskTest("intel_rste", "nvme", INTEL_RSTE) {}
    void SetUp() override {
        ScriptedDiskTest::SetUp();
        dev.iface = WINDOWS_NVME_INTEL_RSTE;
        dev.conn.type = CONN_RSTE;
        dev.rste.disk_id = 5;
    }
};

TEST_F(Rste, RequestCarriesTheDiskIdAndCopiesNoMoreThanTheBuffer) {
    driver->replies.push_back([](kvsim::IoRequest& r) {
        // The length at 140 claims 65536 bytes while the caller's buffer and the request have room
        // for 4096. The copy has to be limited by the caller's length and not by this one.
        put32(r.out + 140, 0x10000); // more data than was asked for
        // The completion starts at 116, so this is its fourth dword, expected back in cpl_dw3.
        put32(r.out + 116 + 12, 0x00020000);
        for (uint32_t i = 152; i < r.out_len; ++i)
            r.out[i] = 0x5A;
        return win::DWORD{0};
    });
    // Sixteen bytes more than data_len says. They must keep 0xEE, so a copy that runs over the end
    // is noticed without damaging other memory.
    std::vector<uint8_t> data(4096 + 16, 0xEE);
    yadl_nvme_cmd cmd{};
    cmd.cdw0 = 0x12340006;
    cmd.nsid = 0;
    cmd.cdw10 = 1;
    cmd.data = data.data();
    cmd.data_len = 4096;
    cmd.direction = DIR_FROM_DEVICE;
    cmd.timeout_ms = 5000;
    // The reply does not write offset 20, where the disk id 5 went in, and the command must
    // succeed all the same.
    ASSERT_EQ(yadl_nvme_execute(&err, &dev, &cmd), 0);
    ASSERT_EQ(driver->seen.size(), 1u);
    Bytes want = srb(152 + 4096, "NvmeRAID", 5, 0xE0002000, 5);
    want.u32(52, 0x12340006).u32(52 + 40, 1).u32(132, DIR_FROM_DEVICE).u32(136, 0);
    // The last field is the size of the whole request, 152 + 4096 = 4248, whereas the length in
    // the SRB header leaves out the 28 bytes of that header.
    want.u32(140, 4096).u32(144, 0).u32(148, 152 + 4096);
    want.fill(152, std::vector<uint8_t>(4096, 0xEE)); // the data goes along whatever the direction
    EXPECT_EQ(driver->seen[0].in, want.v);
    EXPECT_EQ(std::vector<uint8_t>(data.begin(), data.begin() + 4096),
              std::vector<uint8_t>(4096, 0x5A));
    EXPECT_EQ(std::vector<uint8_t>(data.begin() + 4096, data.end()),
              std::vector<uint8_t>(16, 0xEE));
    EXPECT_EQ(cmd.cpl_dw3, 0x00020000u);
    EXPECT_TRUE(logged("pt_ioctl->SrbIoCtrl.ReturnCode:   5h\n")); // the disk id going in
    EXPECT_TRUE(logged("pt_ioctl->NVMeCmd[0]:             12340006h\n"));
    EXPECT_TRUE(logged("pt_ioctl->CplEntry[3]:          00020000h\n"));
}

TEST_F(Rste, RequestTooLargeToBuildIsFamilyOne) {
    uint8_t byte = 0;
    yadl_nvme_cmd cmd{};
    cmd.cdw0 = 0x02;
    cmd.data = &byte;
    // With the 152 bytes ahead of the data this wraps to 136 in 32 bits, so the sum has to be
    // checked before a buffer is made from it.
    cmd.data_len = 0xFFFFFFF0u;
    EXPECT_EQ(yadl_nvme_execute(&err, &dev, &cmd), 1);
    EXPECT_EQ(err.code, 1u);
    EXPECT_TRUE(driver->seen.empty());
}

TEST_F(Rste, FailedCallIsFamilyFour) {
    driver->replies.push_back([](kvsim::IoRequest&) { return win::DWORD{win::ERROR_IO_DEVICE}; });
    yadl_nvme_cmd cmd{};
    cmd.cdw0 = 0x06;
    EXPECT_EQ(yadl_nvme_execute(&err, &dev, &cmd), 1);
    EXPECT_EQ(err.code, 4u);
    EXPECT_EQ(err.subcode, win::ERROR_IO_DEVICE);
    EXPECT_STREQ(err.function, "yadl_nvme_windows_rste_execute");
    EXPECT_STREQ(err.message, "error executing rste passthrough DeviceIoControl");
}

// An ATA disk reached through a CSMI controller. The interface is the plain WINDOWS_ATA; the
// connection type sets the disk apart, and the phy, port and SAS address pick it on the
// controller.
class Stp : public ScriptedDiskTest {
  protected:
    Stp() : ScriptedDiskTest("csmi_sas", "ata", DRIVER_NONE) {}
    void SetUp() override {
        ScriptedDiskTest::SetUp();
        dev.iface = WINDOWS_ATA;
        dev.conn.type = CONN_CSMI;
        dev.csmi.phy_id = 4;
        dev.csmi.port_id = 1;
        const uint8_t sas[8] = {0x44, 0x33, 0x22, 0x11, 0xA0, 0xB0, 0xC0, 0xD0};
        std::memcpy(dev.csmi.sas_addr, sas, 8);
    }
    // The request's parameters as the CSMI layout has them.
    Bytes expected(uint32_t data_len, uint32_t timeout_s) {
        // The part the tests have in common. Each adds the register bytes from 44 and the word at
        // 64, and for a write the data from 164.
        Bytes b = srb(164 + data_len, "CSMISAS", timeout_s, 25);
        b.u8(28, 4).u8(29, 1).u8(30, 0);
        b.fill(32, {0x44, 0x33, 0x22, 0x11, 0xA0, 0xB0, 0xC0, 0xD0});
        b.u32(68, data_len);
        return b;
    }
};

TEST_F(Stp, ReadLogExtFillsTheUpperRegistersOnlyWhenExtended) {
    for (int extend = 0; extend <= 1; ++extend) {
        driver->seen.clear();
        std::vector<uint8_t> data(512);
        yadl_ata_cmd cmd{};
        cmd.protocol = 4;
        cmd.extend = static_cast<uint8_t>(extend);
        cmd.command = 0x2F;
        cmd.feature = 0xA1B2;
        cmd.count = 0x0301;
        cmd.lba = 0x665544332211ull;
        cmd.device = 0x40;
        cmd.data = data.data();
        cmd.data_len = 512;
        cmd.direction = DIR_FROM_DEVICE;
        cmd.timeout_ms = 10999;
        ASSERT_EQ(yadl_ata_execute(&err, &dev, &cmd), 0) << err.message;
        ASSERT_EQ(driver->seen.size(), 1u);
        Bytes want = expected(512, 11);
        want.u8(44, 0x27).u8(45, 0x80).u8(46, 0x2F).u8(47, 0xB2);
        want.u8(48, 0x11).u8(49, 0x22).u8(50, 0x33).u8(51, 0x40).u8(56, 0x01);
        if (extend)
            want.u8(52, 0x44).u8(53, 0x55).u8(54, 0x66).u8(55, 0xA1).u8(57, 0x03);
        want.u32(64, 0x11);
        EXPECT_EQ(driver->seen[0].in, want.v) << "extend " << extend;
    }
}

TEST_F(Stp, DmaChunkAndNonDataActivation) {
    auto chunk = pattern(1024, 9);
    yadl_ata_cmd dl{};
    dl.protocol = 6;
    dl.command = 0x93;
    dl.data = chunk.data();
    dl.data_len = 1024;
    dl.direction = DIR_TO_DEVICE;
    ASSERT_EQ(yadl_ata_execute(&err, &dev, &dl), 0);
    // DMA carries its direction (DMA | WRITE): the driver cannot take it from the opcode.
    Bytes want = expected(1024, 0);
    want.u8(44, 0x27).u8(45, 0x80).u8(46, 0x93).u32(64, 0x22).fill(164, chunk);
    EXPECT_EQ(driver->seen.at(0).in, want.v);

    yadl_ata_cmd act{};
    act.protocol = 3;
    act.command = 0x92;
    act.feature = 0x0F;
    ASSERT_EQ(yadl_ata_execute(&err, &dev, &act), 0);
    Bytes want_act = expected(0, 0);
    want_act.u8(44, 0x27).u8(45, 0x80).u8(46, 0x92).u8(47, 0x0F).u32(64, 0x04);
    EXPECT_EQ(driver->seen.at(1).in, want_act.v);

    std::vector<uint8_t> in(512);
    yadl_ata_cmd rd{};
    rd.protocol = 6;
    rd.command = 0xC8; // READ DMA
    rd.count = 1;
    rd.data = in.data();
    rd.data_len = 512;
    rd.direction = DIR_FROM_DEVICE;
    ASSERT_EQ(yadl_ata_execute(&err, &dev, &rd), 0);
    Bytes want_rd = expected(512, 0);
    want_rd.u8(44, 0x27).u8(45, 0x80).u8(46, 0xC8).u8(56, 0x01).u32(64, 0x21);
    EXPECT_EQ(driver->seen.at(2).in, want_rd.v);
}

TEST_F(Stp, RegistersComeBackAndAReturnCodeFails) {
    driver->replies.push_back([](kvsim::IoRequest& r) {
        // A register FIS as the device sends it: status and error at 2 and 3, the address split
        // over 4 to 6 and 8 to 10 around the device byte, and the count low byte first, so 0x02,
        // 0x01 reads as 0x0102.
        const uint8_t fis[14] = {0x34, 0,    0x51, 0x04, 0x11, 0x22, 0x33,
                                 0xE0, 0x44, 0x55, 0x66, 0,    0x02, 0x01};
        std::memcpy(r.out + 76, fis, sizeof fis);
        put32(r.out + 20, 3);
        return win::DWORD{0};
    });
    yadl_ata_cmd cmd{};
    cmd.protocol = 3;
    cmd.command = 0xEF;
    // The command fails on the return code, yet the registers must be filled in, because they tell
    // the caller why the drive refused.
    EXPECT_EQ(yadl_ata_execute(&err, &dev, &cmd), 1);
    EXPECT_EQ(err.code, 4u);
    EXPECT_EQ(err.subcode, 3u);
    EXPECT_STREQ(err.message, "non-zero return code executing stp passthru DeviceIoControl");
    EXPECT_EQ(cmd.status, 0x51);
    EXPECT_EQ(cmd.error, 0x04);
    EXPECT_EQ(cmd.count, 0x0102);
    EXPECT_EQ(cmd.lba, 0x665544332211ull);
    EXPECT_EQ(cmd.device, 0xE0);
}

TEST_F(Stp, FailedCallAndOversizedRequest) {
    driver->replies.push_back([](kvsim::IoRequest&) { return win::DWORD{win::ERROR_IO_DEVICE}; });
    yadl_ata_cmd cmd{};
    cmd.protocol = 3;
    cmd.command = 0xE7;
    EXPECT_EQ(yadl_ata_execute(&err, &dev, &cmd), 1);
    EXPECT_EQ(err.subcode, win::ERROR_IO_DEVICE);
    EXPECT_STREQ(err.message, "error executing stp passthru DeviceIoControl");
    EXPECT_STREQ(err.file, "yadl/windows/yadl_ata_windows_csmi");
    uint8_t byte = 0;
    yadl_ata_cmd big{};
    big.protocol = 4;
    big.data = &byte;
    big.data_len = 0xFFFFFFF0u;
    big.direction = DIR_FROM_DEVICE;
    EXPECT_EQ(yadl_ata_execute(&err, &dev, &big), 1);
    EXPECT_EQ(err.code, 1u);
    // This is still the request of the failed call; the oversized one was never sent.
    EXPECT_EQ(driver->seen.size(), 1u);
}

// The probe asks whether the identify call goes through and does not judge the data that comes
// back.
TEST_F(Stp, ProbeTakesAnyAnswerOfTheController) {
    EXPECT_EQ(yadl_ata_windows_probe_csmi(&dev), 1); // all-zero identify data
    driver->replies.push_back([](kvsim::IoRequest&) { return win::DWORD{win::ERROR_IO_DEVICE}; });
    EXPECT_EQ(yadl_ata_windows_probe_csmi(&dev), 0);
    EXPECT_TRUE(logged("ata windows csmi ident failed\n"));
}

// The discovery requests as the simulated drivers received them.
class RaidDiscoveryRequests : public TransportTest {};

TEST_F(RaidDiscoveryRequests, CsmiAndRsteRequestsByteForByte) {
    load(R"({"controllers": [
      {"kind": "csmi_sas", "port": 0, "raid": {"devices": [{"drive": {"kind": "ata", "id": "a"}}],
                                               "sets": [{"members": [0]}], "max_drives_per_set": 4}},
      {"kind": "intel_rste", "port": 1, "raid": {"devices": [{"drive": {"kind": "nvme", "id": "n"}, "disk_id": 7}],
                                                 "sets": [{"members": [0]}], "passthrough": [0]}}]})");
    yadl_dev_enumeration list{};
    yadl_dev_enumerate_flags(&list, 0x8 | 0x10);
    auto csmi = requests(0);
    ASSERT_GE(csmi.size(), 4u);
    EXPECT_EQ(csmi[0].in, srb(204, "CSMIALL", 60, 1).v);
    EXPECT_EQ(csmi[1].in, srb(2080, "CSMISAS", 60, 20).v);
    EXPECT_EQ(csmi[2].in, srb(128, "CSMIARY", 60, 10).v);
    // The factor 4 is max_drives_per_set from the machine above: 544 + 172 = 716 bytes.
    EXPECT_EQ(csmi[3].in, srb(4 * 136 + 172, "CSMIARY", 60, 11).v);
    auto rste = requests(1);
    std::vector<std::vector<uint8_t>> want;
    want.push_back(srb(32, "NvmeRAID", 40, 0xE0002014).v);
    want.push_back(srb(132, "NvmeRAID", 40, 0xE0002018).u32(28, 1).v);
    // 216 is the number of bytes behind that field: 252 - 36 here, and 248 - 32 in the two
    // requests below that carry it at 28.
    want.push_back(srb(108 + 144, "NvmeRAID", 40, 0xE000201C).u32(28, 1).u32(32, 216).v);
    want.push_back(srb(32, "NvmeRAID", 40, 0xE0002028).v);
    want.push_back(srb(108 + 140, "NvmeRAID", 40, 0xE000202C).u32(28, 216).v);
    // The same request goes out twice, once ahead of each of its followers. The vectors are
    // compared in order, so repeats and sequence count.
    want.push_back(srb(32, "NvmeRAID", 40, 0xE0002028).v);
    want.push_back(srb(108 + 140, "NvmeRAID", 40, 0xE0002024).u32(28, 216).v);
    // The CSMI pass asked the RSTe port for driver information first.
    std::vector<std::vector<uint8_t>> got;
    // The size is tested first because begin() + 12 would lie past the end of a shorter request.
    for (auto& r : rste)
        if (r.in.size() >= 12 && std::string(r.in.begin() + 4, r.in.begin() + 12) == "NvmeRAID")
            got.push_back(r.in);
    EXPECT_EQ(got, want);
    // The test closes the handles that CSMI entries hold, skipping both values that mean there is
    // none. This has to happen before the release, while the items can still be read.
    for (uint32_t i = 0; i < list.count; ++i)
        if (list.items[i].conn.type == CONN_CSMI && list.items[i].rst_handle != nullptr &&
            list.items[i].rst_handle != win::INVALID_HANDLE_VALUE)
            win::CloseHandle(list.items[i].rst_handle);
    yadl_dev_release(&list);
}

} // namespace
