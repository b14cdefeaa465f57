// The SAT layer in front of a simulated SATA drive: ATA PASS-THROUGH (12) and (16)
// with their sense data byte for byte, INQUIRY translated from IDENTIFY DEVICE, and
// the refusals.
#include <gtest/gtest.h>

#include "ata_test_util.h"
#include "sim/ata/sat.h"

namespace {

using namespace kvsim;
using namespace atatest;

struct Result {
    uint8_t status;
    std::vector<uint8_t> sense;
    uint32_t transferred;
};

Result run(SatLayer& sat, std::vector<uint8_t> cdb, std::vector<uint8_t>& data,
           DataDirection direction) {
    ScsiIo io;
    io.cdb = cdb.data();
    io.cdb_len = static_cast<uint32_t>(cdb.size());
    io.data = data.empty() ? nullptr : data.data();
    io.data_len = static_cast<uint32_t>(data.size());
    io.direction = direction;
    sat.scsi(io);
    return {io.status, std::vector<uint8_t>(io.sense, io.sense + io.sense_len), io.transferred};
}

// ATA PASS-THROUGH (16) as SAT lays it out.
std::vector<uint8_t> pt16(uint8_t protocol, uint8_t byte2, uint16_t feature, uint16_t count,
                          uint64_t lba, uint8_t command, bool extend) {
    auto b = [&](int shift) { return static_cast<uint8_t>(lba >> shift); };
    return {0x85,
            static_cast<uint8_t>(protocol << 1 | (extend ? 1 : 0)),
            byte2,
            static_cast<uint8_t>(feature >> 8),
            static_cast<uint8_t>(feature),
            static_cast<uint8_t>(count >> 8),
            static_cast<uint8_t>(count),
            b(24),
            b(0),
            b(32),
            b(8),
            b(40),
            b(16),
            0,
            command,
            0};
}

TEST(AtaSat, IdentifyThroughPassThrough16) {
    auto d = make_drive();
    SatLayer sat(d);
    std::vector<uint8_t> data(512, 0);
    // PIO data-in, T_DIR, BYT_BLOK, T_LENGTH in the count field.
    auto r = run(sat, pt16(4, 0x0E, 0, 1, 0, 0xEC, false), data, DataDirection::FromDevice);
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.sense.empty());
    EXPECT_EQ(r.transferred, 512u);
    auto id = d->identify_data();
    EXPECT_EQ(data, std::vector<uint8_t>(id.begin(), id.end()));
}

TEST(AtaSat, CheckConditionCarriesTheRegistersInDescriptorFormat) {
    auto d = make_drive();
    SatLayer sat(d);
    std::vector<uint8_t> data(512, 0);
    // READ LOG EXT, 48-bit, with CK_COND: log 30h, page 03h.
    auto r = run(sat, pt16(4, 0x2E, 0, 1, 0x0330, 0x2F, true), data, DataDirection::FromDevice);
    EXPECT_EQ(r.status, 2);
    std::vector<uint8_t> expected = {0x72, 0x01, 0x00, 0x1D, 0, 0, 0, 14,
                                     // ATA Status Return descriptor
                                     0x09, 0x0C, 0x01, 0x00, 0x00, 0x01, 0x00, 0x30, 0x00, 0x03,
                                     0x00, 0x00, 0x00, 0x50};
    EXPECT_EQ(r.sense, expected);
    EXPECT_EQ(get64(data, 16) >> 63, 1u);
}

TEST(AtaSat, FailedCommandIsAbortedCommandWithTheRegisters) {
    AtaDriveConfig cfg;
    cfg.id_data_log = false;
    SatLayer sat(make_drive(cfg));
    std::vector<uint8_t> data(512, 0);
    auto r = run(sat, pt16(4, 0x0E, 0, 1, 0x0330, 0x2F, true), data, DataDirection::FromDevice);
    EXPECT_EQ(r.status, 2);
    ASSERT_EQ(r.sense.size(), 22u);
    EXPECT_EQ(r.sense[1], 0x0B);
    EXPECT_EQ(r.sense[2], 0x00);
    EXPECT_EQ(r.sense[3], 0x00);
    EXPECT_EQ(r.sense[8], 0x09);
    EXPECT_EQ(r.sense[8 + 3], 0x04);  // error
    EXPECT_EQ(r.sense[8 + 13], 0x51); // status
}

TEST(AtaSat, FixedFormatSenseForBridgesSetSo) {
    SatLayer sat(make_drive(), SatOptions{true});
    std::vector<uint8_t> data(512, 0);
    auto r = run(sat, pt16(4, 0x2E, 0, 1, 0x0330, 0x2F, true), data, DataDirection::FromDevice);
    EXPECT_EQ(r.status, 2);
    // INFORMATION: error, status, device, count; COMMAND-SPECIFIC INFORMATION: extend
    // flag, then LBA bits 7:0, 15:8, 23:16.
    std::vector<uint8_t> expected = {0xF0, 0,    0x01, 0x00, 0x50, 0x00, 0x01, 10, 0x80,
                                     0x30, 0x03, 0x00, 0x00, 0x1D, 0,    0,    0,  0};
    EXPECT_EQ(r.sense, expected);
}

TEST(AtaSat, PassThrough12AndDownloadMicrocode) {
    auto d = make_drive();
    SatLayer sat(d);
    auto image = blocks_of(good_image("KS01A400"));
    // 0Eh segments through ATA PASS-THROUGH (12): PIO data-out, count and LBA low
    // hold the block count, LBA mid and high the block offset.
    for (size_t off = 0; off < image.size(); off += 1024) {
        std::vector<uint8_t> seg(image.begin() + static_cast<long>(off),
                                 image.begin() +
                                     static_cast<long>(std::min(off + 1024, image.size())));
        uint32_t blocks = static_cast<uint32_t>(seg.size() / 512);
        uint32_t boff = static_cast<uint32_t>(off / 512);
        std::vector<uint8_t> cdb = {0xA1,
                                    5 << 1,
                                    0x06,
                                    0x0E,
                                    static_cast<uint8_t>(blocks),
                                    static_cast<uint8_t>(blocks >> 8),
                                    static_cast<uint8_t>(boff),
                                    static_cast<uint8_t>(boff >> 8),
                                    0,
                                    0x92,
                                    0,
                                    0};
        auto r = run(sat, cdb, seg, DataDirection::ToDevice);
        ASSERT_EQ(r.status, 0) << off;
    }
    std::vector<uint8_t> none;
    auto r = run(sat, pt16(3, 0x20, 0x0F, 0, 0, 0x92, false), none, DataDirection::None);
    EXPECT_EQ(r.status, 2);
    ASSERT_EQ(r.sense.size(), 22u);
    EXPECT_EQ(r.sense[1], 0x01);     // CK_COND: recovered error with the registers
    EXPECT_EQ(r.sense[8 + 5], 0x02); // count 02h: the new microcode runs
    EXPECT_EQ(d->firmware_state().revision, "KS01A400");
}

TEST(AtaSat, DmaProtocolTakesItsDirectionFromTDir) {
    auto d = make_drive();
    SatLayer sat(d);
    std::vector<uint8_t> data(512, 0);
    // Protocol 6 (DMA) with T_DIR set reads; the drive runs the command either way.
    EXPECT_EQ(run(sat, pt16(6, 0x0E, 0, 1, 0, 0xEC, false), data, DataDirection::FromDevice).status,
              0);
    EXPECT_EQ(data[510], 0xA5);
    EXPECT_EQ(
        run(sat, pt16(6, 0x06, 0, 1, 0, 0xEC, false), data, DataDirection::FromDevice).sense[12],
        0x24)
        << "T_DIR clear: data going out, but the buffer is for data in";
    std::vector<uint8_t> none;
    std::vector<uint8_t> sense(18, 0xEE);
    auto r = run(sat, {0x03, 0, 0, 0, 18, 0}, sense, DataDirection::FromDevice);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(sense[0], 0x70);
    EXPECT_EQ(sense[2], 0x00);
}

TEST(AtaSat, ResetProtocolStartsFirmwareThatWaitsForAReset) {
    AtaDriveConfig cfg;
    cfg.activation = ActivationTiming::Reset;
    auto d = make_drive(cfg);
    ASSERT_EQ(download(*d, good_image(), 0x0E, 8).status, 0x50);
    ASSERT_EQ(activate(*d).status, 0x50);
    SatLayer sat(d);
    std::vector<uint8_t> none;
    EXPECT_EQ(run(sat, pt16(1, 0, 0, 0, 0, 0, false), none, DataDirection::None).status, 0);
    EXPECT_EQ(d->firmware_state().revision, "KS01A200");
}

TEST(AtaSat, InquiryIsTranslatedFromIdentify) {
    AtaDriveConfig cfg;
    cfg.model = "KORVALE KS500 512GB";
    cfg.serial = "KVS0042";
    cfg.firmware = "KS01A100";
    SatLayer sat(make_drive(cfg));
    std::vector<uint8_t> data(96, 0);
    auto r = run(sat, {0x12, 0, 0, 0, 96, 0}, data, DataDirection::FromDevice);
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.transferred, 96u);
    EXPECT_EQ(data[0], 0x00);
    EXPECT_EQ(std::string(data.begin() + 8, data.begin() + 16), "ATA     ");
    EXPECT_EQ(std::string(data.begin() + 16, data.begin() + 32), "KORVALE KS500 51");
    EXPECT_EQ(std::string(data.begin() + 32, data.begin() + 36), "A100");
    // VPD 80h: the serial number, 20 characters.
    std::vector<uint8_t> vpd(255, 0);
    r = run(sat, {0x12, 1, 0x80, 0, 255, 0}, vpd, DataDirection::FromDevice);
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.transferred, 24u);
    EXPECT_EQ(vpd[1], 0x80);
    EXPECT_EQ(vpd[3], 20);
    EXPECT_EQ(std::string(vpd.begin() + 4, vpd.begin() + 24), padded("KVS0042", 20));
    r = run(sat, {0x12, 1, 0x00, 0, 255, 0}, vpd, DataDirection::FromDevice);
    EXPECT_EQ(std::vector<uint8_t>(vpd.begin(), vpd.begin() + 7),
              (std::vector<uint8_t>{0, 0, 0, 3, 0, 0x80, 0x83}));
    r = run(sat, {0x12, 1, 0x83, 0, 255, 0}, vpd, DataDirection::FromDevice);
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.transferred, 8u + 68);
    EXPECT_EQ(std::vector<uint8_t>(vpd.begin(), vpd.begin() + 8),
              (std::vector<uint8_t>{0, 0x83, 0, 72, 0x02, 0x01, 0, 68}));
    EXPECT_EQ(std::string(vpd.begin() + 8, vpd.begin() + 76),
              "ATA     " + padded("KORVALE KS500 512GB", 40) + padded("KVS0042", 20));
    // The allocation length limits the transfer.
    std::vector<uint8_t> small(36, 0);
    r = run(sat, {0x12, 0, 0, 0, 20, 0}, small, DataDirection::FromDevice);
    EXPECT_EQ(r.transferred, 20u);
    // A revision whose last four characters are blank gives its first four.
    cfg.firmware = "KS02";
    SatLayer sat2(make_drive(cfg));
    run(sat2, {0x12, 0, 0, 0, 96, 0}, data, DataDirection::FromDevice);
    EXPECT_EQ(std::string(data.begin() + 32, data.begin() + 36), "KS02");
}

TEST(AtaSat, RefusalsAreIllegalRequest) {
    auto d = make_drive();
    SatLayer sat(d);
    struct Case {
        const char* what;
        std::vector<uint8_t> cdb;
        DataDirection direction;
        uint8_t asc;
    } cases[] = {
        {"unknown opcode", {0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0}, DataDirection::FromDevice, 0x20},
        {"unsupported VPD page", {0x12, 1, 0xB0, 0, 255, 0}, DataDirection::FromDevice, 0x24},
        {"page without EVPD", {0x12, 0, 0x80, 0, 255, 0}, DataDirection::FromDevice, 0x24},
        {"protocol 2", pt16(2, 0x0E, 0, 1, 0, 0xEC, false), DataDirection::FromDevice, 0x24},
        {"data-in protocol, data going out", pt16(4, 0x0E, 0, 1, 0, 0xEC, false),
         DataDirection::ToDevice, 0x24},
        {"T_DIR against the protocol", pt16(4, 0x06, 0, 1, 0, 0xEC, false),
         DataDirection::FromDevice, 0x24},
        {"short (16) CDB", {0x85, 8, 0x0E, 0, 0, 0, 1}, DataDirection::FromDevice, 0x24},
        {"INQUIRY CmdDt", {0x12, 2, 0, 0, 255, 0}, DataDirection::FromDevice, 0x24},
    };
    for (Case& k : cases) {
        std::vector<uint8_t> data(512, 0);
        auto r = run(sat, k.cdb, data, k.direction);
        EXPECT_EQ(r.status, 2) << k.what;
        ASSERT_EQ(r.sense.size(), 18u) << k.what;
        EXPECT_EQ(r.sense[0], 0x70) << k.what;
        EXPECT_EQ(r.sense[2], 0x05) << k.what;
        EXPECT_EQ(r.sense[12], k.asc) << k.what;
        EXPECT_EQ(r.transferred, 0u) << k.what;
    }
    EXPECT_TRUE(d->history().empty()) << "nothing reached the drive";
}

TEST(AtaSat, VanishedDriveDoesNotRespond) {
    auto d = make_drive();
    d->faults.disappear_after = 1;
    SatLayer sat(d);
    std::vector<uint8_t> data(512, 0);
    EXPECT_EQ(run(sat, pt16(4, 0x0E, 0, 1, 0, 0xEC, false), data, DataDirection::FromDevice).status,
              0);
    auto r = run(sat, pt16(4, 0x0E, 0, 1, 0, 0xEC, false), data, DataDirection::FromDevice);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.sense[2], 0x02);
    EXPECT_EQ(r.sense[12], 0x05);
    std::vector<uint8_t> none;
    EXPECT_EQ(run(sat, {0, 0, 0, 0, 0, 0}, none, DataDirection::None).sense[2], 0x02);
}

} // namespace
