// SCSI pass-through to a disk on the in-box NVMe driver: the NVMe SCSI translation.
#include <gtest/gtest.h>

#include <thread>

#include "nvme_test_util.h"
#include "sim/drives/nvme_scsi.h"

using namespace nvmetest;
using kvsim::DataDirection;
using kvsim::json;

namespace {

// error is what the driver call returned, while status is the SCSI status byte read back from the
// request buffer. Sense and data are copies, cut to the lengths the header holds after the call.
struct Reply {
    uint32_t error;
    uint8_t status;
    std::vector<uint8_t> sense, data;
};

// SCSI_PASS_THROUGH (44 bytes in the 32-bit layout), 32 bytes of sense, then data.
Reply pass_through(Rig& rig, std::vector<uint8_t> cdb, uint8_t data_in, std::vector<uint8_t> data) {
    // The 44-byte header and 32 bytes of sense put the data at byte 76, so an INQUIRY for 96 bytes
    // makes a buffer of 172.
    std::vector<uint8_t> b(76 + data.size(), 0);
    put16(b, 0, 44);
    b[6] = static_cast<uint8_t>(cdb.size());
    b[7] = 32;
    // Callers pass 1 to read from the device, 0 to write to it and 2 for no data.
    b[8] = data_in;
    put32(b, 12, static_cast<uint32_t>(data.size()));
    put32(b, 16, 30);
    put32(b, 20, data.empty() ? 0 : 76);
    put32(b, 24, 44);
    // The CDB field runs from byte 28 to the sense at 44, so a CDB may have at most 16 bytes; the
    // copy itself does not check this. The longest one sent here has 12.
    std::memcpy(&b[28], cdb.data(), cdb.size());
    // Without data the buffer ends at byte 76, and &b[76] would index past its end.
    if (!data.empty())
        std::memcpy(&b[76], data.data(), data.size());
    Reply r;
    // The answer overwrites the request in b, so status and lengths are read from the same offsets
    // the request used.
    r.error = rig.ioctl_inout(IOCTL_SCSI_PASS_THROUGH, b);
    r.status = b[2];
    r.sense.assign(b.begin() + 44, b.begin() + 44 + b[7]);
    // The header's data length now tells how much was transferred: 36 after an INQUIRY with room
    // for 96. The minimum keeps the copy inside b if the header names more than was sent.
    r.data.assign(b.begin() + 76, b.begin() + 76 + std::min<size_t>(get32(b, 12), data.size()));
    return r;
}

// The allocation length goes into CDB bytes 3 and 4, high byte first, so 96 becomes 00 60. The
// data buffer has the same size, and evpd 1 asks for the vital product data page named by page.
Reply inquiry(Rig& rig, uint8_t evpd, uint8_t page, uint16_t alloc = 255) {
    return pass_through(rig, {0x12, evpd, page, uint8_t(alloc >> 8), uint8_t(alloc), 0}, 1,
                        std::vector<uint8_t>(alloc, 0));
}

// Picks sense key, ASC and ASCQ out of fixed-format sense; the mask drops the flag bits above the
// key. Sense shorter than 14 bytes gives an empty vector, which matches no expected triple, so the
// comparison fails instead of reading past the end.
std::vector<uint8_t> key_asc(const Reply& r) {
    if (r.sense.size() < 14)
        return {};
    return {uint8_t(r.sense[2] & 0x0F), r.sense[12], r.sense[13]};
}

// The product field holds the first 16 characters of the model and the revision field the last
// four of the firmware, so KV010203 gives 0203. Shorter strings are padded with spaces to the
// field width.
TEST(NvmeScsiTranslation, StandardInquiryFromIdentifyData) {
    struct Case {
        const char* model;
        const char* firmware;
        const char* product; // bytes 16..31
        const char* rev;     // bytes 32..35
    } cases[] = {
        {"KORVALE KVN-3000 1TB", "KV010203", "KORVALE KVN-3000", "0203"},
        {"KV SHORT", "AB1", "KV SHORT        ", "AB1 "},
    };
    for (auto& k : cases) {
        Rig rig(json{{"model", k.model}, {"firmware", k.firmware}});
        Reply r = inquiry(rig, 0, 0, 96);
        ASSERT_EQ(r.error, 0u);
        ASSERT_EQ(r.status, 0);
        ASSERT_EQ(r.data.size(), 36u); // additional length 31
        EXPECT_EQ(r.data[0], 0x00);
        // This byte counts what follows it: 5 + 31 = 36 bytes, although 96 were asked for.
        EXPECT_EQ(r.data[4], 31);
        EXPECT_EQ(text(r.data, 8, 8), "NVMe    ");
        EXPECT_EQ(text(r.data, 16, 16), k.product);
        EXPECT_EQ(text(r.data, 32, 4), k.rev);
    }
}

// Two drives are compared because the serial number page depends on whether the drive has an
// EUI-64: plain has none configured, eui has one.
TEST(NvmeScsiTranslation, VitalProductDataPages) {
    Rig plain;
    Reply r = inquiry(plain, 1, 0x00);
    ASSERT_EQ(r.status, 0);
    // Byte 3 is the length of the page list, and the three supported pages follow in ascending
    // order.
    EXPECT_EQ(r.data, (std::vector<uint8_t>{0, 0, 0, 3, 0x00, 0x80, 0x83}));

    r = inquiry(plain, 1, 0x80);
    ASSERT_EQ(r.data.size(), 24u);
    EXPECT_EQ(r.data[3], 20);
    // Without an EUI-64 the page carries the drive's serial, padded to 20 characters.
    EXPECT_EQ(text(r.data, 4, 20), "SN0001              ");

    Rig eui(json{{"eui64", "0025385a71b10b1a"}});
    r = inquiry(eui, 1, 0x80);
    // With an EUI-64 the serial is its 16 hex digits in upper case, in groups of four: 16 digits,
    // 3 underscores and the final period make 20 characters.
    EXPECT_EQ(text(r.data, 4, r.data[3]), "0025_385A_71B1_0B1A.");

    r = inquiry(eui, 1, 0x83);
    // The sum is the page header, the first designator's header and its 68-byte body, then the
    // second designator's header and at least the 8-byte identifier.
    ASSERT_GE(r.data.size(), 4u + 4 + 68 + 4 + 8);
    EXPECT_EQ(r.data[4], 0x02); // ASCII
    EXPECT_EQ(r.data[5], 0x01); // T10 vendor id
    EXPECT_EQ(r.data[7], 68);
    EXPECT_EQ(text(r.data, 8, 8), "NVMe    ");
    EXPECT_EQ(text(r.data, 16, 20), "KORVALE KVN-3000 1TB");
    // The body holds 8 bytes of vendor, 40 of model and 20 of serial, which is the 68 above; the
    // serial therefore starts at 8 + 8 + 40 = 56.
    EXPECT_EQ(text(r.data, 56, 6), "SN0001");
    // The second designator starts at 4 + 4 + 68 = 76. Its type is in byte 77 and its identifier
    // in bytes 80 to 87, so the last two checks look at the first and last byte of the EUI-64.
    EXPECT_EQ(r.data[77], 0x02); // EUI-64
    EXPECT_EQ(r.data[80], 0x00);
    EXPECT_EQ(r.data[87], 0x1A);

    // Page B0 is not in the list that page 00 returned, so it must end in CHECK CONDITION with
    // invalid field in CDB.
    r = inquiry(plain, 1, 0xB0);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(key_asc(r), (std::vector<uint8_t>{0x05, 0x24, 0x00}));
}

TEST(NvmeScsiTranslation, WriteBufferDownloadsAndActivates) {
    Rig rig(json{{"activation", "immediate"}});
    auto img = image_for(kModel, "KV020000", {}, 12000);
    // The translation takes whole dwords only, as the 3-byte download at the end shows. Padding
    // img itself also lets it be compared with the staged bytes later.
    while (img.size() % 4)
        img.push_back(0);
    // Offset and length each take three CDB bytes, high byte first; offset 8192 goes out as 00 20
    // 00. The last chunk carries whatever is left.
    for (size_t p = 0; p < img.size(); p += 8192) {
        uint32_t n = static_cast<uint32_t>(std::min<size_t>(8192, img.size() - p));
        Reply r = pass_through(rig,
                               {0x3B, 0x0E, 0x00, uint8_t(p >> 16), uint8_t(p >> 8), uint8_t(p),
                                uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n), 0},
                               0, std::vector<uint8_t>(img.begin() + p, img.begin() + p + n));
        ASSERT_EQ(r.error, 0u);
        ASSERT_EQ(r.status, 0);
    }
    EXPECT_EQ(rig.drive->staged(), img);
    // Activate deferred microcode commits with action 1 and resets nothing: the image
    // waits for the next controller reset, however soon the drive could run it.
    Reply r = pass_through(rig, {0x3B, 0x0F, 0x02, 0, 0, 0, 0, 0, 0, 0}, 2, {});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(rig.drive->firmware_revision(), "KV010000");
    // The buffer ID in CDB byte 2, here 2, is the firmware slot the commit goes to.
    EXPECT_EQ(rig.drive->pending_slot(), 2);
    {
        // The reset runs under the drive's mutex, and the braces release it before the next
        // command is sent.
        std::lock_guard<std::mutex> g(rig.drive->mutex);
        rig.drive->controller_reset();
    }
    EXPECT_EQ(rig.drive->firmware_revision(), "KV020000");
    EXPECT_EQ(rig.drive->active_slot(), 2);

    // A bad image: ILLEGAL REQUEST, and the drive keeps its firmware.
    std::vector<uint8_t> junk(4096, 0x11);
    // The reply to this download is not looked at; the refusal is expected from the activation
    // into slot 3 that follows.
    pass_through(rig, {0x3B, 0x0E, 0, 0, 0, 0, 0, 0x10, 0x00, 0}, 0, junk);
    r = pass_through(rig, {0x3B, 0x0F, 0x03, 0, 0, 0, 0, 0, 0, 0}, 2, {});
    EXPECT_EQ(key_asc(r), (std::vector<uint8_t>{0x05, 0x24, 0x00}));
    EXPECT_EQ(rig.drive->firmware_revision(), "KV020000");

    // A length that is not a whole number of dwords, and an unknown mode.
    r = pass_through(rig, {0x3B, 0x0E, 0, 0, 0, 0, 0, 0, 0x03, 0}, 0, {1, 2, 3});
    EXPECT_EQ(key_asc(r), (std::vector<uint8_t>{0x05, 0x24, 0x00}));
    r = pass_through(rig, {0x3B, 0x02, 0, 0, 0, 0, 0, 0, 0x04, 0}, 0, {1, 2, 3, 4});
    EXPECT_EQ(key_asc(r), (std::vector<uint8_t>{0x05, 0x24, 0x00}));
}

TEST(NvmeScsiTranslation, PowerCycleDriveReportsMicrocodeChanged) {
    Rig rig(json{{"activation", "power_cycle"}});
    auto img = image_for(kModel, "KV020000", {}, 4000);
    while (img.size() % 4)
        img.push_back(0);
    uint32_t n = static_cast<uint32_t>(img.size());
    pass_through(rig, {0x3B, 0x0E, 0, 0, 0, 0, uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n), 0}, 0,
                 img);
    Reply r = pass_through(rig, {0x3B, 0x0F, 0x02, 0, 0, 0, 0, 0, 0, 0}, 2, {});
    // UNIT ATTENTION with microcode changed does not mean the commit was lost: the image still
    // waits in slot 2.
    EXPECT_EQ(key_asc(r), (std::vector<uint8_t>{0x06, 0x3F, 0x01}));
    EXPECT_EQ(rig.drive->pending_slot(), 2);
}

TEST(NvmeScsiTranslation, SecurityProtocolsAndSynchronizeCache) {
    Rig rig(json{{"security_protocols", {0xEF}}});
    Reply r = pass_through(rig, {0xA2, 0x00, 0x00, 0x00, 0, 0, 0, 0, 0, 16, 0, 0}, 1,
                           std::vector<uint8_t>(16, 0));
    ASSERT_EQ(r.status, 0);
    // Byte 7 is the low byte of the list length and the list starts at byte 8. It has two entries
    // although one protocol was configured, and 0xEF is the second.
    EXPECT_EQ(r.data[7], 2);
    EXPECT_EQ(r.data[9], 0xEF);

    // What is sent to protocol 0xEF must come back from the SECURITY PROTOCOL IN below, which
    // names the same protocol and specific value 0001.
    r = pass_through(rig, {0xB5, 0xEF, 0x00, 0x01, 0, 0, 0, 0, 0, 4, 0, 0}, 0, {9, 8, 7, 6});
    EXPECT_EQ(r.status, 0);
    r = pass_through(rig, {0xA2, 0xEF, 0x00, 0x01, 0, 0, 0, 0, 0, 4, 0, 0}, 1,
                     std::vector<uint8_t>(4, 0));
    EXPECT_EQ(r.data, (std::vector<uint8_t>{9, 8, 7, 6}));
    // Protocol 02 was not configured for this drive, so sending to it is refused.
    r = pass_through(rig, {0xB5, 0x02, 0x00, 0x00, 0, 0, 0, 0, 0, 4, 0, 0}, 0, {1, 2, 3, 4});
    EXPECT_EQ(key_asc(r), (std::vector<uint8_t>{0x05, 0x24, 0x00}));

    r = pass_through(rig, {0x35, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 2, {});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(rig.drive->flush_count(), 1u);

    // READ(10) is refused as an unknown operation code, not as a bad field.
    r = pass_through(rig, {0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0}, 1, std::vector<uint8_t>(512, 0));
    EXPECT_EQ(key_asc(r), (std::vector<uint8_t>{0x05, 0x20, 0x00}));
}

TEST(NvmeScsiTranslation, KvNvmePortDisksAnswerTheTranslationToo) {
    Rig rig(json::object(), kvsim::Release::Win10, json::object(), "kv_nvme");
    Reply r = inquiry(rig, 1, 0x80);
    ASSERT_EQ(r.error, 0u);
    // Only the serial is compared; this test is about the other port driver reaching the same
    // translation.
    EXPECT_EQ(text(r.data, 4, 6), "SN0001");
}

} // namespace

namespace {

// Pass-through and the driver's own requests on one controller at once: one set of
// driver fault counters, one drive state.
TEST(NvmeScsiTranslationConcurrent, PassThroughBesideProtocolQueries) {
    Rig rig;
    constexpr int kRounds = 200;
    std::thread scsi([&] {
        for (int i = 0; i < kRounds; ++i)
            EXPECT_EQ(inquiry(rig, 1, 0x80).status, 0);
    });
    std::thread query([&] {
        for (int i = 0; i < kRounds; ++i) {
            std::vector<uint8_t> q(48, 0);
            put32(q, 0, 49);
            put32(q, 8, 3);
            put32(q, 12, 1);
            put32(q, 16, 1);
            // The data offset counts from the protocol block at byte 8, so 8 + 40 = 48 is where
            // the 4096 data bytes begin in out.
            put32(q, 24, 40);
            put32(q, 28, 4096);
            std::vector<uint8_t> out(48 + 4096, 0);
            EXPECT_EQ(rig.ioctl(IOCTL_STORAGE_QUERY_PROPERTY, q, &out), 0u);
        }
    });
    scsi.join();
    query.join();
    // Each request must be counted once, 200 from each thread. An increment lost between the
    // threads would leave the total below 400. Both threads are joined before the counter is read.
    EXPECT_EQ(rig.c.driver_faults.commands_seen, 2u * kRounds);
}

} // namespace

namespace {

// CDBs the translation refuses, and drive errors as sense, on the target itself.
TEST(NvmeScsiTranslation, RefusalsAndStatusMapping) {
    // drive holds settings laid over the default drive, mostly to make one opcode fail. In the
    // INC_512 case the length counts units of 512 bytes, so FF FF FF FF asks for almost 2 TiB
    // against 4 bytes of data.
    struct Case {
        const char* what;
        json drive;
        std::vector<uint8_t> cdb;
        DataDirection direction;
        uint32_t data_len;
        std::vector<uint8_t> sense; // key, ASC, ASCQ
    } cases[] = {
        {"short cdb",
         json::object(),
         {0x12, 0, 0},
         DataDirection::FromDevice,
         0,
         {0x05, 0x20, 0x00}},
        {"short write buffer",
         json::object(),
         {0x3B, 0x0E, 0, 0, 0, 0},
         DataDirection::ToDevice,
         0,
         {0x05, 0x24, 0x00}},
        {"buffer id above 7",
         json::object(),
         {0x3B, 0x0F, 8, 0, 0, 0, 0, 0, 0, 0},
         DataDirection::None,
         0,
         {0x05, 0x24, 0x00}},
        {"write buffer reading",
         json::object(),
         {0x3B, 0x0E, 0, 0, 0, 0, 0, 0, 4, 0},
         DataDirection::FromDevice,
         4,
         {0x05, 0x24, 0x00}},
        {"short security cdb",
         json::object(),
         {0xA2, 0, 0, 0, 0, 0, 0, 0, 0, 4},
         DataDirection::FromDevice,
         4,
         {0x05, 0x24, 0x00}},
        {"security length past the data",
         json::object(),
         {0xA2, 0, 0, 0, 0, 0, 0, 0, 0, 8, 0, 0},
         DataDirection::FromDevice,
         4,
         {0x05, 0x24, 0x00}},
        {"INC_512 overflow",
         json::object(),
         {0xA2, 0, 0, 0, 0x80, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0},
         DataDirection::FromDevice,
         4,
         {0x05, 0x24, 0x00}},
        {"download with activation fails",
         {{"faults", {{"fail_opcode", 0x11}, {"error_status", 0x0004}}}},
         {0x3B, 0x05, 0, 0, 0, 0, 0, 0, 4, 0},
         DataDirection::ToDevice,
         4,
         {0x0B, 0x4B, 0x00}},
        {"flush fails",
         {{"faults", {{"fail_opcode", 0x00}}}},
         {0x35, 0, 0, 0, 0, 0, 0, 0, 0, 0},
         DataDirection::None,
         0,
         {0x04, 0x44, 0x00}},
        {"commit answers invalid opcode",
         {{"faults", {{"fail_opcode", 0x10}, {"error_status", 0x0001}}}},
         {0x3B, 0x0F, 1, 0, 0, 0, 0, 0, 0, 0},
         DataDirection::None,
         0,
         {0x05, 0x20, 0x00}},
    };
    for (auto& k : cases) {
        SCOPED_TRACE(k.what);
        // A new drive for each case keeps injected faults and staged data from reaching the next
        // one.
        auto d = std::make_shared<kvsim::NvmeDrive>(drive_json(k.drive));
        kvsim::NvmeScsiTranslation t(d);
        std::vector<uint8_t> data(k.data_len, 0);
        kvsim::ScsiIo io;
        io.cdb = k.cdb.data();
        io.cdb_len = static_cast<uint32_t>(k.cdb.size());
        io.data = data.empty() ? nullptr : data.data();
        io.data_len = k.data_len;
        io.direction = k.direction;
        t.scsi(io);
        EXPECT_EQ(io.status, 2);
        // The checks cover complete 18-byte fixed-format sense; 0x70 marks it as a current error.
        ASSERT_EQ(io.sense_len, 18u);
        EXPECT_EQ(io.sense[0], 0x70);
        EXPECT_EQ((std::vector<uint8_t>{uint8_t(io.sense[2] & 0xF), io.sense[12], io.sense[13]}),
                  k.sense);
    }
}

} // namespace
