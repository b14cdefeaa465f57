// The requests every disk answers, sent to a driver built on StorageDriverBase with a
// recording SCSI target behind its one disk. Request bytes are laid out here at the
// 32-bit offsets Windows defines.
#include <gtest/gtest.h>
#include <optional>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "sim/drivers/storage_driver.h"
#include "win/base.h"
#include "win/ioctl.h"

namespace {

using namespace kvsim;

// Stores the low byte first, as Windows lays out its structures, so 56 becomes 38 00 in hex. The
// vector must already reach at + 2, because indexing doesn't grow it.
void put16(std::vector<uint8_t>& v, size_t at, uint16_t x) {
    v[at] = static_cast<uint8_t>(x);
    v[at + 1] = static_cast<uint8_t>(x >> 8);
}
// Same byte order over four bytes: 0xFFFFFFF0 is written as F0 FF FF FF.
void put32(std::vector<uint8_t>& v, size_t at, uint32_t x) {
    for (int i = 0; i < 4; ++i)
        v[at + i] = static_cast<uint8_t>(x >> (8 * i));
}
// Each byte is widened to uint32_t before its shift. A plain uint8_t would be promoted to int, and
// a top byte of 0x80 or more shifted by 24 would run into the sign bit.
uint32_t get32(const std::vector<uint8_t>& v, size_t at) {
    return uint32_t{v[at]} | uint32_t{v[at + 1]} << 8 | uint32_t{v[at + 2]} << 16 |
           uint32_t{v[at + 3]} << 24;
}

// A drive that answers every command with what the test sets and keeps what it got.
class RecordingDrive : public Drive, public ScsiTarget {
  public:
    RecordingDrive() : Drive("d0") {}
    const char* kind() const override { return "scsi"; }
    DriveIdentity identity() const override {
        return {"KORVALE", "KV-SAS1200", "KS10", "S123", 10};
    }
    json to_json() const override { return json::object(); }
    std::string describe_state() const override { return {}; }
    void power_cycle() override {}

    // Runs under the drive's mutex, and the fault hook comes before anything is recorded. A
    // command that finds the drive gone therefore leaves cdb, got and the reply fields as they
    // were, and an empty cdb can serve as proof that no command arrived.
    void scsi(ScsiIo& io) override {
        std::lock_guard<std::mutex> g(mutex);
        if (faults.on_command(io.cdb[0], io.data_len) == CommandFaults::Outcome::Gone)
            return;
        cdb.assign(io.cdb, io.cdb + io.cdb_len);
        direction = io.direction;
        data_len = io.data_len;
        // Taken before the reply is copied in below, since both use the same data buffer. Done
        // later, a data-in command would record the reply instead of what the driver sent.
        got.assign(io.data, io.data + io.data_len);
        // Copies the shorter of the two lengths: a 36-byte reply to a 512-byte request fills 36
        // bytes and leaves the other 476 alone.
        if (io.direction == DataDirection::FromDevice)
            for (uint32_t i = 0; i < io.data_len && i < reply.size(); ++i)
                io.data[i] = reply[i];
        // Set apart from the size of reply, so a test can have the drive claim more than it
        // delivered, such as 4096 bytes for an 8-byte buffer.
        io.transferred = transferred;
        io.status = status;
        std::copy(sense.begin(), sense.end(), io.sense);
        io.sense_len = static_cast<uint32_t>(sense.size());
    }

    std::vector<uint8_t> cdb, got, reply, sense;
    // Empty until the first command arrives, so comparing it with a direction also fails when
    // nothing reached the drive.
    std::optional<DataDirection> direction;
    uint32_t data_len = 0, transferred = 0;
    uint8_t status = 0;
};

// The smallest driver the base class allows. It claims no requests of its own, so whatever the
// base doesn't answer is refused, and pass-through commands go to target. Setting target to null
// stands for a disk that takes no SCSI commands.
class TestDriver : public StorageDriverBase {
  public:
    const char* name() const override { return "test"; }
    ScsiTarget* target = nullptr;

  protected:
    bool ioctl_own(const OpenTarget&, IoRequest&, win::DWORD&) override { return false; }
    ScsiTarget* scsi_target(const OpenTarget&) override { return target; }
};

class ScsiStorageDriver : public ::testing::Test {
  protected:
    // Port, path, target, unit and disk number all differ, so a reply with two fields swapped
    // can't pass by luck. The disk number 5 is what callers are told, while disk.disk = 0 is the
    // index into ctl.disks. The driver is given a pointer to ctl, so later changes to its faults
    // and settings apply to the next request.
    void SetUp() override {
        drive = std::make_shared<RecordingDrive>();
        ctl.port_number = 3;
        Attachment a;
        a.drive = drive;
        a.disk_number = 5;
        a.path_id = 1;
        a.target_id = 2;
        a.lun = 4;
        ctl.disks.push_back(a);
        driver.attach(&ctl);
        driver.target = drive.get();
        disk.kind = OpenTarget::Kind::Disk;
        disk.controller = &ctl;
        disk.disk = 0;
    }

    // Passes an empty vector as a null pointer with length 0, which is how the exists query is
    // sent without output. The returned member is overwritten on failures too, so it belongs to
    // the latest call only.
    win::DWORD call(win::DWORD code, std::vector<uint8_t>& in, std::vector<uint8_t>& out) {
        IoRequest r;
        r.code = code;
        r.in = in.empty() ? nullptr : in.data();
        r.in_len = static_cast<win::DWORD>(in.size());
        r.out = out.empty() ? nullptr : out.data();
        r.out_len = static_cast<win::DWORD>(out.size());
        win::DWORD e = driver.ioctl(disk, r);
        returned = r.returned;
        return e;
    }
    // The pass-through buffer as this system builds it: header, 32 sense bytes at 44,
    // data at 76; the same buffer goes in and out.
    win::DWORD spt(std::vector<uint8_t>& buf) {
        // The request is read from a copy while the reply goes into buf, so bytes the driver
        // doesn't write keep the request's values. A buffer sent a second time carries the first
        // reply's header as its request.
        std::vector<uint8_t> in = buf;
        win::DWORD e = call(win::IOCTL_SCSI_PASS_THROUGH, in, buf);
        return e;
    }
    // Builds the 44-byte header, 32 bytes for sense and then the data, so 512 data bytes make a
    // buffer of 588. The command field runs from 28 to 43, which limits cdb to 16 bytes. In
    // data_in, 1 reads from the device, 0 writes to it and 2 moves nothing. A bad header is made
    // by changing a good one afterwards.
    static std::vector<uint8_t> spt_buffer(std::vector<uint8_t> cdb, uint8_t data_in,
                                           uint32_t data_len, uint8_t sense_len = 32) {
        std::vector<uint8_t> b(76 + data_len, 0);
        put16(b, 0, 44);
        b[6] = static_cast<uint8_t>(cdb.size());
        b[7] = sense_len;
        b[8] = data_in;
        put32(b, 12, data_len);
        put32(b, 16, 30);
        // The condition groups as (length or direction) before the question mark. The offset is 0
        // only when there is no data and the direction is 2; a data direction with length 0 still
        // points at 76.
        put32(b, 20, data_len != 0 || data_in != 2 ? 76 : 0);
        put32(b, 24, 44);
        std::memcpy(b.data() + 28, cdb.data(), cdb.size());
        return b;
    }

    Controller ctl;
    TestDriver driver;
    std::shared_ptr<RecordingDrive> drive;
    OpenTarget disk;
    win::DWORD returned = 0;
};

// The reply is three 32-bit numbers: device type 7 (disk), disk number 5 and partition 0. The 0xCC
// fill exposes any byte the driver leaves unwritten.
TEST_F(ScsiStorageDriver, DeviceNumber) {
    std::vector<uint8_t> in, out(12, 0xCC);
    ASSERT_EQ(call(win::IOCTL_STORAGE_GET_DEVICE_NUMBER, in, out), win::ERROR_SUCCESS);
    EXPECT_EQ(returned, 12u);
    EXPECT_EQ(out, (std::vector<uint8_t>{7, 0, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0}));

    std::vector<uint8_t> small(11);
    EXPECT_EQ(call(win::IOCTL_STORAGE_GET_DEVICE_NUMBER, in, small),
              win::ERROR_INSUFFICIENT_BUFFER);

    // The setting is changed after the driver was attached and still takes effect, so it is looked
    // up for each request.
    ctl.disks[0].settings = json{{"fail_device_number", true}};
    EXPECT_EQ(call(win::IOCTL_STORAGE_GET_DEVICE_NUMBER, in, out), win::ERROR_INVALID_FUNCTION);
}

TEST_F(ScsiStorageDriver, DescriptorInFullAndInTheFortyBytesDiscoveryAsksFor) {
    // Twelve zero bytes ask for property 0, the device descriptor, with query type 0, the standard
    // query.
    std::vector<uint8_t> q(12, 0), full(512, 0xCC);
    ASSERT_EQ(call(win::IOCTL_STORAGE_QUERY_PROPERTY, q, full), win::ERROR_SUCCESS);
    // 40-byte fixed part, then "KORVALE\0" "KV-SAS1200\0" "KS10\0" "S123\0".
    const uint32_t size = 40 + 8 + 11 + 5 + 5;
    ASSERT_EQ(returned, size);
    EXPECT_EQ(get32(full, 0), 40u);  // Version
    EXPECT_EQ(get32(full, 4), size); // Size
    EXPECT_EQ(full[8], 0);           // DeviceType: direct access
    EXPECT_EQ(get32(full, 12), 40u); // VendorIdOffset
    EXPECT_EQ(get32(full, 16), 48u); // ProductIdOffset
    EXPECT_EQ(get32(full, 20), 59u); // ProductRevisionOffset
    EXPECT_EQ(get32(full, 24), 64u); // SerialNumberOffset
    EXPECT_EQ(get32(full, 28), 10u); // BusType SAS
    EXPECT_STREQ(reinterpret_cast<const char*>(&full[40]), "KORVALE");
    EXPECT_STREQ(reinterpret_cast<const char*>(&full[48]), "KV-SAS1200");
    EXPECT_STREQ(reinterpret_cast<const char*>(&full[59]), "KS10");
    EXPECT_STREQ(reinterpret_cast<const char*>(&full[64]), "S123");

    // A buffer too small for the strings is not an error. The reply is cut at 40 bytes, yet its
    // Size field still says 69, which tells the caller how much to ask for next.
    std::vector<uint8_t> forty(40, 0xCC);
    ASSERT_EQ(call(win::IOCTL_STORAGE_QUERY_PROPERTY, q, forty), win::ERROR_SUCCESS);
    EXPECT_EQ(returned, 40u);
    EXPECT_EQ(forty, std::vector<uint8_t>(full.begin(), full.begin() + 40));
}

// The setting drives both the byte count and the Size field. The buffer has room for 40, so 24
// can't come from cutting.
TEST_F(ScsiStorageDriver, DescriptorOfAnotherSize) {
    ctl.disks[0].settings = json{{"descriptor_size", 24}};
    std::vector<uint8_t> q(12, 0), out(40, 0);
    ASSERT_EQ(call(win::IOCTL_STORAGE_QUERY_PROPERTY, q, out), win::ERROR_SUCCESS);
    EXPECT_EQ(returned, 24u);
    EXPECT_EQ(get32(out, 4), 24u);
}

TEST_F(ScsiStorageDriver, PropertyQueryRefusals) {
    // Each row breaks one thing in a query that would otherwise work. An input of 8 bytes is
    // shorter than the 12 of a full query, and an output of 7 can't hold Version and Size, which
    // take 8. The exists query succeeds with no output at all.
    struct Case {
        uint32_t property, type;
        size_t in_len, out_len;
        win::DWORD error;
    } cases[] = {
        {0, 0, 8, 40, win::ERROR_BAD_LENGTH},
        {1, 0, 12, 40, win::ERROR_NOT_SUPPORTED}, // adapter descriptor: not a disk request
        {0, 2, 12, 40, win::ERROR_INVALID_PARAMETER},
        {0, 0, 12, 7, win::ERROR_INSUFFICIENT_BUFFER},
        {0, 1, 12, 0, win::ERROR_SUCCESS}, // exists query
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> q(c.in_len, 0), out(c.out_len, 0);
        put32(q, 0, c.property);
        if (c.in_len >= 8)
            put32(q, 4, c.type);
        EXPECT_EQ(call(win::IOCTL_STORAGE_QUERY_PROPERTY, q, out), c.error)
            << "property " << c.property << " type " << c.type << " in " << c.in_len;
    }
}

// The first four bytes are the structure's own length, 8. After it come port 3, path 1, target 2
// and unit 4, each in one byte.
TEST_F(ScsiStorageDriver, ScsiAddress) {
    std::vector<uint8_t> in(8, 0), out(8, 0xCC);
    ASSERT_EQ(call(win::IOCTL_SCSI_GET_ADDRESS, in, out), win::ERROR_SUCCESS);
    EXPECT_EQ(returned, 8u);
    EXPECT_EQ(out, (std::vector<uint8_t>{8, 0, 0, 0, 3, 1, 2, 4}));
    std::vector<uint8_t> small(7);
    EXPECT_EQ(call(win::IOCTL_SCSI_GET_ADDRESS, in, small), win::ERROR_INSUFFICIENT_BUFFER);
}

TEST_F(ScsiStorageDriver, PassThroughDataInWithGoodStatus) {
    drive->reply.assign(36, 0x5A);
    drive->transferred = 36;
    // The command asks for 0x0200, that is 512 bytes, while the drive delivers 36. The reply has
    // to report the smaller number.
    auto b = spt_buffer({0x12, 0, 0, 0x02, 0, 0}, 1, 512);
    ASSERT_EQ(spt(b), win::ERROR_SUCCESS);
    EXPECT_EQ(drive->cdb, (std::vector<uint8_t>{0x12, 0, 0, 0x02, 0, 0}));
    EXPECT_EQ(drive->direction, DataDirection::FromDevice);
    EXPECT_EQ(drive->data_len, 512u);
    EXPECT_EQ(b[2], 0);           // ScsiStatus
    EXPECT_EQ(b[7], 0);           // SenseInfoLength: no sense on GOOD
    EXPECT_EQ(get32(b, 12), 36u); // DataTransferLength
    EXPECT_EQ(get32(b, 20), 76u);
    EXPECT_EQ(get32(b, 24), 44u);
    EXPECT_EQ(b[76], 0x5A);
    EXPECT_EQ(b[76 + 35], 0x5A);
    // The count ends with the last byte transferred, 112, and not with the 588-byte buffer.
    EXPECT_EQ(returned, 76u + 36u);
}

// A SCSI error is not a failed request: the call succeeds and the caller must read the status in
// the header. Nothing was transferred, so the returned count ends after the sense, 44 + 18 = 62,
// short of the data at 76.
TEST_F(ScsiStorageDriver, PassThroughCheckConditionReturnsSense) {
    drive->status = 2;
    // Fixed-format sense: byte 7 counts the 10 bytes that follow it, which makes 18 in all. Byte 2
    // is the sense key and byte 12 the additional code.
    drive->sense = {0x70, 0, 0x05, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0x24, 0x00, 0, 0, 0, 0};
    auto b = spt_buffer({0x3B, 0x0E, 0, 0, 0, 0, 0, 0, 0x10, 0}, 0, 16);
    for (int i = 0; i < 16; ++i)
        b[76 + i] = static_cast<uint8_t>(i);
    ASSERT_EQ(spt(b), win::ERROR_SUCCESS);
    EXPECT_EQ(drive->direction, DataDirection::ToDevice);
    EXPECT_EQ(drive->got, std::vector<uint8_t>(b.begin() + 76, b.end()));
    EXPECT_EQ(b[2], 2);
    EXPECT_EQ(b[7], 18);
    EXPECT_EQ(b[44], 0x70);
    EXPECT_EQ(b[44 + 2], 0x05);
    EXPECT_EQ(b[44 + 12], 0x24);
    EXPECT_EQ(returned, 44u + 18u);

    // A caller that asks for no sense gets none.
    auto quiet = spt_buffer({0x3B, 0x0E, 0, 0, 0, 0, 0, 0, 0x10, 0}, 0, 16, 0);
    // Offset 0 lies inside the header but is accepted because the sense length is 0. With a length
    // of 32, an offset inside the header is refused.
    put32(quiet, 24, 0);
    ASSERT_EQ(spt(quiet), win::ERROR_SUCCESS);
    EXPECT_EQ(quiet[2], 2);
    EXPECT_EQ(quiet[7], 0);
    EXPECT_EQ(quiet[44], 0);
    EXPECT_EQ(returned, 44u);
}

// The buffer is just header and sense room, 76 bytes, and its data offset is 0. Direction 2 must
// reach the drive as no direction rather than as an empty read.
TEST_F(ScsiStorageDriver, PassThroughWithoutData) {
    auto b = spt_buffer({0x00, 0, 0, 0, 0, 0}, 2, 0);
    ASSERT_EQ(spt(b), win::ERROR_SUCCESS);
    EXPECT_EQ(drive->direction, DataDirection::None);
    EXPECT_EQ(drive->data_len, 0u);
    EXPECT_EQ(get32(b, 12), 0u);
}

// The drive claims 4096 bytes for an 8-byte buffer. The reported length is held to 8 and the count
// to 76 + 8 = 84, so a caller trusting either stays inside its buffer.
TEST_F(ScsiStorageDriver, PassThroughTransferLongerThanBufferIsCut) {
    drive->reply.assign(8, 1);
    drive->transferred = 4096;
    auto b = spt_buffer({0x3C, 0x01, 0, 0, 0, 0, 0, 0, 8, 0}, 1, 8);
    ASSERT_EQ(spt(b), win::ERROR_SUCCESS);
    EXPECT_EQ(get32(b, 12), 8u);
    EXPECT_EQ(returned, 84u);
}

TEST_F(ScsiStorageDriver, PassThroughHeaderChecks) {
    // The bounds sit one byte past what fits in 588: sense at 561 plus 32 ends at 593, and data at
    // 76 plus 513 ends at 589. The wrapping offsets look small if added in 32 bits, since
    // 0xFFFFFFF0 + 32 gives 16, so the sum must not be trusted at that width. Data-in is measured
    // against the output and data-out against the input.
    struct Case {
        const char* what;
        void (*mangle)(std::vector<uint8_t>&);
        size_t in_len, out_len; // 0: the buffer's size
        win::DWORD error;
    } cases[] = {
        {"64-bit length", [](std::vector<uint8_t>& b) { put16(b, 0, 56); }, 0, 0, 1306},
        {"cdb of 17", [](std::vector<uint8_t>& b) { b[6] = 17; }, 0, 0,
         win::ERROR_INVALID_PARAMETER},
        {"cdb of 0", [](std::vector<uint8_t>& b) { b[6] = 0; }, 0, 0, win::ERROR_INVALID_PARAMETER},
        {"direction 3", [](std::vector<uint8_t>& b) { b[8] = 3; }, 0, 0,
         win::ERROR_INVALID_PARAMETER},
        {"sense inside header", [](std::vector<uint8_t>& b) { put32(b, 24, 40); }, 0, 0,
         win::ERROR_INVALID_PARAMETER},
        {"sense past output", [](std::vector<uint8_t>& b) { put32(b, 24, 80 + 512 - 31); }, 0, 0,
         win::ERROR_INVALID_PARAMETER},
        {"sense offset wraps", [](std::vector<uint8_t>& b) { put32(b, 24, 0xFFFFFFF0u); }, 0, 0,
         win::ERROR_INVALID_PARAMETER},
        {"data past output", [](std::vector<uint8_t>& b) { put32(b, 12, 513); }, 0, 0,
         win::ERROR_INVALID_PARAMETER},
        {"data offset wraps", [](std::vector<uint8_t>& b) { put32(b, 20, 0xFFFFFFFFu); }, 0, 0,
         win::ERROR_INVALID_PARAMETER},
        {"short input", [](std::vector<uint8_t>&) {}, 43, 0, win::ERROR_INVALID_PARAMETER},
        {"short output", [](std::vector<uint8_t>&) {}, 0, 43, win::ERROR_INVALID_PARAMETER},
        {"data-in needs the output", [](std::vector<uint8_t>&) {}, 0, 76 + 511,
         win::ERROR_INVALID_PARAMETER},
        {"data-out needs the input", [](std::vector<uint8_t>& b) { b[8] = 0; }, 76 + 511, 0,
         win::ERROR_INVALID_PARAMETER},
        {"data-out with short output is fine", [](std::vector<uint8_t>& b) { b[8] = 0; }, 0, 76,
         win::ERROR_SUCCESS},
    };
    for (const Case& c : cases) {
        auto b = spt_buffer({0x12, 0, 0, 0x02, 0, 0}, 1, 512);
        // Changed before the copies are cut, so each change has the whole buffer to write in.
        c.mangle(b);
        std::vector<uint8_t> in(b.begin(),
                                b.begin() + static_cast<long>(c.in_len ? c.in_len : b.size()));
        std::vector<uint8_t> out(c.out_len ? c.out_len : b.size(), 0);
        // Cleared for each row, so the check below sees this request only: a refused header must
        // never reach the drive, and the accepted one must.
        drive->cdb.clear();
        EXPECT_EQ(call(win::IOCTL_SCSI_PASS_THROUGH, in, out), c.error) << c.what;
        EXPECT_EQ(drive->cdb.empty(), c.error != win::ERROR_SUCCESS) << c.what;
    }
}

// The fault can sit in the driver or in the drive, and each pass turns on just one. All lengths
// and offsets in the reply then point outside the 588 bytes, but the returned count stays true.
TEST_F(ScsiStorageDriver, GarbageLengthsInTheReply) {
    for (int where = 0; where < 2; ++where) {
        ctl.driver_faults.garbage_lengths = where == 0;
        drive->faults.garbage_lengths = where == 1;
        drive->transferred = 36;
        // Built anew in each pass, because the garbage offsets left in a used buffer would fail
        // the header checks.
        auto b = spt_buffer({0x12, 0, 0, 0x02, 0, 0}, 1, 512);
        ASSERT_EQ(spt(b), win::ERROR_SUCCESS);
        EXPECT_GT(get32(b, 12), 512u) << where;
        EXPECT_GT(b[7], 32) << where;
        EXPECT_GT(get32(b, 20), b.size()) << where;
        EXPECT_GT(get32(b, 24), b.size()) << where;
        EXPECT_LE(returned, b.size());
    }
}

TEST_F(ScsiStorageDriver, DriverFaultsFailTheRequest) {
    // Counts requests from one: only the second fails, with the default error, and the third goes
    // through.
    ctl.driver_faults.fail_nth = 2;
    auto b = spt_buffer({0x00, 0, 0, 0, 0, 0}, 2, 0);
    EXPECT_EQ(spt(b), win::ERROR_SUCCESS);
    EXPECT_EQ(spt(b), win::ERROR_IO_DEVICE);
    EXPECT_EQ(spt(b), win::ERROR_SUCCESS);

    // This fault goes by the command's first byte, and error_status replaces the default error.
    ctl.driver_faults.fail_opcode = 0x12;
    ctl.driver_faults.error_status = win::ERROR_GEN_FAILURE;
    auto inq = spt_buffer({0x12, 0, 0, 0, 36, 0}, 1, 36);
    EXPECT_EQ(spt(inq), win::ERROR_GEN_FAILURE);
}

TEST_F(ScsiStorageDriver, VanishedDriveIsNotConnected) {
    // The drive serves one command and is gone from the second on. The pass-throughs come first
    // because they are what runs the count down.
    drive->faults.disappear_after = 1;
    auto b = spt_buffer({0x00, 0, 0, 0, 0, 0}, 2, 0);
    EXPECT_EQ(spt(b), win::ERROR_SUCCESS);
    EXPECT_EQ(spt(b), win::ERROR_DEVICE_NOT_CONNECTED);
    for (win::DWORD code : {win::IOCTL_STORAGE_GET_DEVICE_NUMBER, win::IOCTL_STORAGE_QUERY_PROPERTY,
                            win::IOCTL_SCSI_GET_ADDRESS}) {
        // Large enough for all three requests, so no length error can hide the missing drive.
        std::vector<uint8_t> in(12, 0), out(40);
        EXPECT_EQ(call(code, in, out), win::ERROR_DEVICE_NOT_CONNECTED) << std::hex << code;
    }
}

TEST_F(ScsiStorageDriver, RefusalsOutsideTheDiskRequests) {
    std::vector<uint8_t> in(12), out(40);
    // Without a target the pass-through is refused as an unknown function, not as a missing
    // device.
    driver.target = nullptr;
    auto b = spt_buffer({0x00, 0, 0, 0, 0, 0}, 2, 0);
    EXPECT_EQ(spt(b), win::ERROR_INVALID_FUNCTION);
    EXPECT_EQ(call(win::IOCTL_ATA_PASS_THROUGH, in, out), win::ERROR_INVALID_FUNCTION);
    disk.kind = OpenTarget::Kind::StoragePort;
    EXPECT_EQ(call(win::IOCTL_STORAGE_QUERY_PROPERTY, in, out), win::ERROR_INVALID_FUNCTION);
}

} // namespace
