// The SAT layer in front of a simulated SATA drive: ATA PASS-THROUGH (12) and (16)
// with their sense data byte for byte, INQUIRY translated from IDENTIFY DEVICE, and
// the refusals.
#include <gtest/gtest.h>

#include "ata_test_util.h"
#include "sim/drives/sat.h"

namespace {

using namespace kvsim;
using namespace atatest;

// Sends hand-built SCSI CDBs through a SatLayer sitting on a simulated ATA drive, and checks the
// SCSI status, the sense bytes, the transferred length and what reached the drive. A typical test
// makes a drive, wraps it in a layer, builds a CDB (often with pt16) and passes it to run, which
// returns a Result. The drive is shared with the layer, so a test can also read its history,
// firmware state or identify data directly. With the default options, sense of 18 bytes marks a
// refusal or other condition reported without registers, while 22 bytes carry the drive's
// registers in a descriptor.
struct Result {
    uint8_t status;
    std::vector<uint8_t> sense;
    uint32_t transferred;
};

// The data vector is both source and destination, so the caller sizes it before the call, and its
// size becomes the buffer length the layer compares with the CDB. The CDB is taken by value and
// stays alive until scsi returns, which lets callers pass a braced list.
Result run(SatLayer& sat, std::vector<uint8_t> cdb, std::vector<uint8_t>& data,
           DataDirection direction) {
    ScsiIo io;
    io.cdb = cdb.data();
    io.cdb_len = static_cast<uint32_t>(cdb.size());
    // An empty vector stands for "no buffer", and the explicit null avoids depending on what
    // data() returns for one.
    io.data = data.empty() ? nullptr : data.data();
    io.data_len = static_cast<uint32_t>(data.size());
    io.direction = direction;
    sat.scsi(io);
    // The sense is copied out because io ends with this function; only sense_len bytes are taken,
    // so a command without sense gives an empty vector.
    return {io.status, std::vector<uint8_t>(io.sense, io.sense + io.sense_len), io.transferred};
}

// ATA PASS-THROUGH (16) as SAT lays it out.
std::vector<uint8_t> pt16(uint8_t protocol, uint8_t byte2, uint16_t feature, uint16_t count,
                          uint64_t lba, uint8_t command, bool extend) {
    // The LBA bytes are not in ascending order: each high-order byte of the 48-bit form precedes
    // its low-order partner. LBA 0xC24FA0 puts A0h in byte 8, 4Fh in byte 10 and C2h in byte 12,
    // leaving bytes 7, 9 and 11 zero.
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
    // The data must equal the drive's own IDENTIFY block, so the layer passes it through without
    // swapping or editing bytes.
    auto id = d->identify_data();
    EXPECT_EQ(data, std::vector<uint8_t>(id.begin(), id.end()));
}

// Byte 2 is 2Eh, which is 0Eh plus the CK_COND bit 20h. That bit asks for the registers even on
// success, so status 2 here does not mean failure: the sense key is 1 and the ATA status is 50h,
// with the ERR bit clear.
TEST(AtaSat, CheckConditionCarriesTheRegistersInDescriptorFormat) {
    auto d = make_drive();
    SatLayer sat(d);
    std::vector<uint8_t> data(512, 0);
    // READ LOG EXT, 48-bit, with CK_COND: log 30h, page 03h.
    auto r = run(sat, pt16(4, 0x2E, 0, 1, 0x0330, 0x2F, true), data, DataDirection::FromDevice);
    EXPECT_EQ(r.status, 2);
    // Byte 7 counts what follows the 8-byte header: 14 bytes, one 2-byte descriptor header plus 12
    // of registers, 22 in all. LBA 0x0330 comes back in the same interleaved order as in the CDB,
    // 30h and 03h with a zero between them.
    std::vector<uint8_t> expected = {0x72, 0x01, 0x00, 0x1D, 0, 0, 0, 14,
                                     // ATA Status Return descriptor
                                     0x09, 0x0C, 0x01, 0x00, 0x00, 0x01, 0x00, 0x30, 0x00, 0x03,
                                     0x00, 0x00, 0x00, 0x50};
    EXPECT_EQ(r.sense, expected);
    // CHECK CONDITION does not cancel the transfer: the log page is in the buffer, shown by the
    // top bit of its little-endian quadword at byte 16.
    EXPECT_EQ(get64(data, 16) >> 63, 1u);
}

TEST(AtaSat, FailedCommandIsAbortedCommandWithTheRegisters) {
    AtaDriveConfig cfg;
    // Without this log the drive aborts the READ LOG EXT that succeeds in the test above. CK_COND
    // is clear in this CDB, so the registers come back because of the failure alone.
    cfg.id_data_log = false;
    SatLayer sat(make_drive(cfg));
    std::vector<uint8_t> data(512, 0);
    auto r = run(sat, pt16(4, 0x0E, 0, 1, 0x0330, 0x2F, true), data, DataDirection::FromDevice);
    EXPECT_EQ(r.status, 2);
    // The size is asserted first because the register checks index up to byte 21. The descriptor
    // starts at 8, so its error byte is at 11 and its status byte at 21.
    ASSERT_EQ(r.sense.size(), 22u);
    EXPECT_EQ(r.sense[1], 0x0B);
    EXPECT_EQ(r.sense[2], 0x00);
    EXPECT_EQ(r.sense[3], 0x00);
    EXPECT_EQ(r.sense[8], 0x09);
    EXPECT_EQ(r.sense[8 + 3], 0x04);  // error
    EXPECT_EQ(r.sense[8 + 13], 0x51); // status
}

TEST(AtaSat, FixedFormatSenseForBridgesSetSo) {
    // The option changes only how the registers are reported; the CDB is the same as in the
    // descriptor-format test.
    SatLayer sat(make_drive(), SatOptions{true});
    std::vector<uint8_t> data(512, 0);
    auto r = run(sat, pt16(4, 0x2E, 0, 1, 0x0330, 0x2F, true), data, DataDirection::FromDevice);
    EXPECT_EQ(r.status, 2);
    // INFORMATION: error, status, device, count; COMMAND-SPECIFIC INFORMATION: extend
    // flag, then LBA bits 7:0, 15:8, 23:16.
    std::vector<uint8_t> expected = {0xF0, 0,    0x01, 0x00, 0x50, 0x00, 0x01, 10, 0x80,
                                     0x30, 0x03, 0x00, 0x00, 0x1D, 0,    0,    0,  0};
    // F0h is the fixed format's 70h with the VALID bit set, as INFORMATION is filled in. The
    // additional length of 10 gives 18 bytes, and 00h/1Dh moves to bytes 12 and 13.
    EXPECT_EQ(r.sense, expected);
}

TEST(AtaSat, PassThrough12AndDownloadMicrocode) {
    auto d = make_drive();
    SatLayer sat(d);
    // Padding to whole blocks matters because the CDB counts blocks: a partial last segment would
    // be cut by the division by 512 below and disagree with its buffer.
    auto image = blocks_of(good_image("KS01A400"));
    // 0Eh segments through ATA PASS-THROUGH (12): PIO data-out, count and LBA low
    // hold the block count, LBA mid and high the block offset.
    for (size_t off = 0; off < image.size(); off += 1024) {
        std::vector<uint8_t> seg(image.begin() + static_cast<long>(off),
                                 image.begin() +
                                     static_cast<long>(std::min(off + 1024, image.size())));
        uint32_t blocks = static_cast<uint32_t>(seg.size() / 512);
        // The offset is in blocks, not bytes: the third segment starts at byte 2048, so boff is 4
        // and CDB bytes 6 and 7 hold 4 and 0.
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
        // A failed segment ends the test here, since the activation below needs the whole image
        // staged.
        ASSERT_EQ(r.status, 0) << off;
    }
    std::vector<uint8_t> none;
    // Feature 0Fh activates what the segments staged. It moves no data, so T_LENGTH is 0, and byte
    // 2 has only CK_COND set to bring the count register back.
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
    // A5h is the signature in the last word of IDENTIFY data, so the block arrived up to its end.
    EXPECT_EQ(data[510], 0xA5);
    // Only T_DIR differs from the read above (06h instead of 0Eh). DMA names no direction of its
    // own, so that bit decides, and it must agree with the buffer's direction.
    EXPECT_EQ(
        run(sat, pt16(6, 0x06, 0, 1, 0, 0xEC, false), data, DataDirection::FromDevice).sense[12],
        0x24)
        << "T_DIR clear: data going out, but the buffer is for data in";
    std::vector<uint8_t> none;
    std::vector<uint8_t> sense(18, 0xEE);
    // REQUEST SENSE after the refusal above returns sense key 0, so the refusal's sense went back
    // with its own command and is not reported again. The EEh fill shows that the checked bytes
    // were really written.
    auto r = run(sat, {0x03, 0, 0, 0, 18, 0}, sense, DataDirection::FromDevice);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(sense[0], 0x70);
    EXPECT_EQ(sense[2], 0x00);
}

// The transfer the CDB states: T_LENGTH names the field (01b FEATURE, 10b COUNT),
// BYT_BLOK whether it counts bytes or 512-byte blocks, T_TYPE with BYT_BLOK 1 blocks
// of the logical sector size (512 here too). A buffer that disagrees with it is
// refused, INVALID FIELD IN CDB, and the drive sees nothing.
TEST(AtaSat, TransferLengthIsTheOneTheCdbStates) {
    // The low bits of byte 2 drive these cases. 0Eh with count 2 states 2 x 512 = 1024 bytes; 0Ah
    // clears BYT_BLOK, so the same count states 2 bytes. 0Dh reads FEATURE as blocks, 1 x 512, and
    // 09h reads it as bytes, 0x200 = 512, which needs the extended form because the value does not
    // fit in eight bits. LBA 0xC24FA0 holds the C24Fh key that SMART commands require above the
    // log address A0h.
    struct Case {
        const char* what;
        std::vector<uint8_t> cdb;
        uint32_t data_len;
        bool accepted;
    } cases[] = {
        // SMART READ LOG, vendor log A0h, two pages.
        {"two pages in blocks", pt16(4, 0x0E, 0xD5, 2, 0xC24FA0, 0xB0, false), 1024, true},
        {"BYT_BLOK 0: two bytes", pt16(4, 0x0A, 0xD5, 2, 0xC24FA0, 0xB0, false), 1024, false},
        {"blocks of the logical sector size (T_TYPE 1)",
         pt16(4, 0x1E, 0xD5, 2, 0xC24FA0, 0xB0, false), 1024, true},
        {"one page stated, two in the buffer", pt16(4, 0x0E, 0xD5, 1, 0xC24FA0, 0xB0, false), 1024,
         false},
        {"two pages stated, one in the buffer", pt16(4, 0x0E, 0xD5, 2, 0xC24FA0, 0xB0, false), 512,
         false},
        {"no length for a data-in protocol", pt16(4, 0x0C, 0xD5, 2, 0xC24FA0, 0xB0, false), 1024,
         false},
        {"length in the TPSIU", pt16(4, 0x0F, 0xD5, 2, 0xC24FA0, 0xB0, false), 1024, false},
        // IDENTIFY DEVICE with the length in the FEATURE field, which it does not read.
        {"length in FEATURE", pt16(4, 0x0D, 1, 0, 0, 0xEC, false), 512, true},
        {"a byte count of 512 in FEATURE and COUNT", pt16(4, 0x09, 0x200, 0, 0, 0xEC, true), 512,
         true},
    };
    for (auto& k : cases) {
        SCOPED_TRACE(k.what);
        auto d = make_drive();
        SatLayer sat(d);
        // The EEh fill is the reference for the refused cases, whose buffer must come back
        // unchanged.
        std::vector<uint8_t> data(k.data_len, 0xEE);
        size_t before = d->history().size();
        auto r = run(sat, k.cdb, data, DataDirection::FromDevice);
        if (k.accepted) {
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(r.transferred, k.data_len);
            EXPECT_EQ(d->history().size(), before + 1);
        } else {
            EXPECT_EQ(r.status, 2);
            // Eighteen bytes, not 22: the layer refuses the CDB itself, so there are no drive
            // registers to report.
            ASSERT_EQ(r.sense.size(), 18u);
            EXPECT_EQ(r.sense[2], 0x05);
            EXPECT_EQ(r.sense[12], 0x24);
            EXPECT_EQ(r.transferred, 0u);
            EXPECT_EQ(d->history().size(), before);
            EXPECT_EQ(data, std::vector<uint8_t>(k.data_len, 0xEE));
        }
    }
}

// The protocol field must be the command's: PIO data-out for DOWNLOAD MICROCODE with
// data, DMA for DOWNLOAD MICROCODE DMA, non-data for the activation of either.
TEST(AtaSat, ProtocolMustFitTheCommand) {
    // The sub value goes into FEATURE. Byte 2 agrees with the protocol's direction in each row, so
    // a refusal can come only from the protocol not fitting the command.
    struct Case {
        const char* what;
        uint8_t protocol, byte2, command, sub;
        bool accepted;
    } cases[] = {
        {"92h, PIO data-out", 5, 0x06, 0x92, 0x0E, true},
        {"92h, DMA", 6, 0x06, 0x92, 0x0E, false},
        {"92h, PIO data-in", 4, 0x0E, 0x92, 0x0E, false},
        {"93h, DMA", 6, 0x06, 0x93, 0x0E, true},
        {"93h, UDMA data-out", 11, 0x06, 0x93, 0x0E, true},
        {"93h, PIO data-out", 5, 0x06, 0x93, 0x0E, false},
        {"92h activation, non-data", 3, 0x00, 0x92, 0x0F, true},
        {"92h activation, PIO data-out", 5, 0x06, 0x92, 0x0F, false},
    };
    for (auto& k : cases) {
        SCOPED_TRACE(k.what);
        auto d = make_drive();
        SatLayer sat(d);
        std::vector<uint8_t> data =
            k.protocol == 3 ? std::vector<uint8_t>{} : std::vector<uint8_t>(1024, 0x5A);
        // The buffer direction follows the protocol as well: 3 has none, 4 reads, and the rest in
        // the table (5, 6 and 11) write.
        DataDirection dir = k.protocol == 3   ? DataDirection::None
                            : k.protocol == 4 ? DataDirection::FromDevice
                                              : DataDirection::ToDevice;
        size_t before = d->history().size();
        // Two blocks at block offset 0 (the activation carries none).
        auto r =
            run(sat, pt16(k.protocol, k.byte2, k.sub, k.protocol == 3 ? 0 : 2, 0, k.command, false),
                data, dir);
        // An accepted case shows only that the command reached the drive. Its status is not
        // checked, as the payload is filler and the activation has nothing staged before it.
        if (k.accepted) {
            EXPECT_EQ(d->history().size(), before + 1);
        } else {
            EXPECT_EQ(r.status, 2);
            ASSERT_EQ(r.sense.size(), 18u);
            EXPECT_EQ(r.sense[12], 0x24);
            EXPECT_EQ(d->history().size(), before);
        }
    }
}

// DOWNLOAD MICROCODE spreads its block count over COUNT and LBA 7:0, and T_LENGTH 10b
// points at COUNT alone: 256 blocks or more state a shorter transfer than they carry,
// and the translator refuses the disagreeing buffer.
TEST(AtaSat, DownloadMicrocodeOf256BlocksOrMoreStatesTooLittle) {
    // 255 blocks fit in COUNT. 256 leaves COUNT at 0 with 1 in LBA 7:0, so the CDB states no data
    // against 131072 bytes; 300 leaves 44, stating 22528 bytes against 153600.
    struct Case {
        uint32_t blocks;
        bool accepted;
    } cases[] = {{255, true}, {256, false}, {300, false}};
    for (auto& k : cases) {
        AtaDriveConfig cfg;
        // The drive's limit is above the largest case, so it cannot be the cause of a refusal.
        cfg.dm_max_blocks = 1024;
        auto d = make_drive(cfg);
        SatLayer sat(d);
        std::vector<uint8_t> data(size_t{k.blocks} * 512, 0x5A);
        auto r = run(
            sat,
            pt16(5, 0x06, 0x0E, static_cast<uint8_t>(k.blocks), k.blocks >> 8 & 0xFF, 0x92, false),
            data, DataDirection::ToDevice);
        EXPECT_EQ(r.status, k.accepted ? 0 : 2) << k.blocks;
        // The staged size tells the outcomes apart at the drive: all 130560 bytes for 255 blocks,
        // and nothing after a refusal.
        EXPECT_EQ(d->firmware_state().staged.size(), k.accepted ? data.size() : 0u) << k.blocks;
    }
}

TEST(AtaSat, ResetProtocolStartsFirmwareThatWaitsForAReset) {
    AtaDriveConfig cfg;
    cfg.activation = ActivationTiming::Reset;
    auto d = make_drive(cfg);
    // The image is downloaded and activated on the drive directly, before the layer exists. Both
    // calls must succeed, since with this timing the activated firmware still waits for the reset.
    ASSERT_EQ(download(*d, good_image(), 0x0E, 8).status, 0x50);
    ASSERT_EQ(activate(*d).status, 0x50);
    SatLayer sat(d);
    std::vector<uint8_t> none;
    // Protocol 1 is a software reset and carries no ATA command, so the other fields are zero.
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
    // The product field holds 16 characters, so the 19-character model is cut after "51".
    EXPECT_EQ(std::string(data.begin() + 16, data.begin() + 32), "KORVALE KS500 51");
    // The SCSI revision field has four characters and the ATA one eight; the last four are used,
    // "A100" from "KS01A100".
    EXPECT_EQ(std::string(data.begin() + 32, data.begin() + 36), "A100");
    // VPD 80h: the serial number, 20 characters.
    std::vector<uint8_t> vpd(255, 0);
    r = run(sat, {0x12, 1, 0x80, 0, 255, 0}, vpd, DataDirection::FromDevice);
    ASSERT_EQ(r.status, 0);
    // A 4-byte page header plus 20 characters; the allocation length of 255 is only an upper
    // bound.
    EXPECT_EQ(r.transferred, 24u);
    EXPECT_EQ(vpd[1], 0x80);
    EXPECT_EQ(vpd[3], 20);
    EXPECT_EQ(std::string(vpd.begin() + 4, vpd.begin() + 24), padded("KVS0042", 20));
    r = run(sat, {0x12, 1, 0x00, 0, 255, 0}, vpd, DataDirection::FromDevice);
    EXPECT_EQ(std::vector<uint8_t>(vpd.begin(), vpd.begin() + 7),
              (std::vector<uint8_t>{0, 0, 0, 3, 0, 0x80, 0x83}));
    r = run(sat, {0x12, 1, 0x83, 0, 255, 0}, vpd, DataDirection::FromDevice);
    ASSERT_EQ(r.status, 0);
    // The designator is 8 + 40 + 20 = 68 characters: vendor, full model and serial. Its own 4-byte
    // header makes the page length 72, and the page header brings the total to 76.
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
    // The first drive received a copy of the configuration, so the changed revision needs a new
    // drive and a new layer.
    SatLayer sat2(make_drive(cfg));
    run(sat2, {0x12, 0, 0, 0, 96, 0}, data, DataDirection::FromDevice);
    EXPECT_EQ(std::string(data.begin() + 32, data.begin() + 36), "KS02");
}

TEST(AtaSat, RefusalsAreIllegalRequest) {
    auto d = make_drive();
    SatLayer sat(d);
    // Each CDB is wrong in one respect. The short one, for example, starts like a valid protocol 4
    // request but ends after 7 bytes. An unknown opcode gives ASC 20h, and a bad field in a known
    // one gives 24h.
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
    // One drive serves all the cases, so a single check at the end covers them.
    EXPECT_TRUE(d->history().empty()) << "nothing reached the drive";
}

TEST(AtaSat, VanishedDriveDoesNotRespond) {
    auto d = make_drive();
    // The drive answers one command and is gone for the next, so the first IDENTIFY must succeed
    // and the same CDB must then fail.
    d->faults.disappear_after = 1;
    SatLayer sat(d);
    std::vector<uint8_t> data(512, 0);
    EXPECT_EQ(run(sat, pt16(4, 0x0E, 0, 1, 0, 0xEC, false), data, DataDirection::FromDevice).status,
              0);
    auto r = run(sat, pt16(4, 0x0E, 0, 1, 0, 0xEC, false), data, DataDirection::FromDevice);
    EXPECT_EQ(r.status, 2);
    // NOT READY with ASC 05h, logical unit does not respond to selection, keeps a lost drive
    // distinct from an aborted command (0Bh) and a refused CDB (05h).
    EXPECT_EQ(r.sense[2], 0x02);
    EXPECT_EQ(r.sense[12], 0x05);
    std::vector<uint8_t> none;
    // TEST UNIT READY carries no ATA command of its own, yet it must report the missing drive too.
    EXPECT_EQ(run(sat, {0, 0, 0, 0, 0, 0}, none, DataDirection::None).sense[2], 0x02);
}

} // namespace
