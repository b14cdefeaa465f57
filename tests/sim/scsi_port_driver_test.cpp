// The SAS HBA and USB bridge drivers: SCSI pass-through to SCSI drives and, through
// the SAT layer, to SATA drives; descriptor bus types, adapter limits and resets.
// Requests are laid out here at the 32-bit offsets Windows defines.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "sim/drivers/drivers.h"
#include "sim/drives/ata_drive.h"
#include "sim/drives/image.h"
#include "sim/drives/scsi_drive.h"
#include "win/base.h"
#include "win/ioctl.h"

namespace {

using namespace kvsim;

// Used by the reset test alone, which sends it with neither an input nor an output buffer.
constexpr win::DWORD kIoctlStorageResetDevice = 0x002D5004u;

// Low byte first whatever the host's byte order, so 512 goes in as 00 02 00 00. The vector is not
// grown: four bytes must already exist from `at` on.
void put32(std::vector<uint8_t>& v, size_t at, uint32_t x) {
    for (int i = 0; i < 4; ++i)
        v[at + i] = static_cast<uint8_t>(x >> (8 * i));
}
// Each byte is widened before its shift; as a plain int, a top byte of 0x80 or more would be
// shifted into the sign bit.
uint32_t get32(const std::vector<uint8_t>& v, size_t at) {
    return uint32_t{v[at]} | uint32_t{v[at + 1]} << 8 | uint32_t{v[at + 2]} << 16 |
           uint32_t{v[at + 3]} << 24;
}

// The reply of one request, copied out of the buffer. `error` is the driver's answer and `status`
// the SCSI status byte, and the two are independent: a drive that refuses a command gives
// ERROR_SUCCESS with status 2, so tests look at both.
struct Spt {
    win::DWORD error = 0;
    uint8_t status = 0;
    uint8_t sense_len = 0;
    uint32_t transferred = 0;
    std::vector<uint8_t> sense, data;
};

// The pass-through buffer: header, 32 sense bytes at 44, data at 76.
Spt pass_through(Driver& drv, const OpenTarget& t, std::vector<uint8_t> cdb, uint8_t data_in,
                 std::vector<uint8_t> data) {
    std::vector<uint8_t> b(76 + data.size(), 0);
    // Length is a 16-bit field; 44 fits its low byte and the zeroed buffer supplies the high one.
    b[0] = 44;
    b[6] = static_cast<uint8_t>(cdb.size());
    // The CDB field runs from 28 to 43, so a command may have at most 16 bytes; a longer one would
    // spill into the sense area at 44.
    b[7] = 32;
    // Going in, this is the room for sense data. The driver puts the number of sense bytes it
    // returned in the same place, which is read back as sense_len below.
    b[8] = data_in;
    put32(b, 12, static_cast<uint32_t>(data.size()));
    // The timeout, in seconds.
    put32(b, 16, 30);
    // Without data the buffer ends at 76, so the offset is 0 rather than one that points past the
    // end.
    put32(b, 20, data.empty() ? 0 : 76);
    put32(b, 24, 44);
    std::memcpy(&b[28], cdb.data(), cdb.size());
    if (!data.empty())
        std::memcpy(&b[76], data.data(), data.size());
    IoRequest r;
    r.code = win::IOCTL_SCSI_PASS_THROUGH;
    r.in = b.data();
    r.in_len = static_cast<win::DWORD>(b.size());
    // One buffer serves as input and output, so the reply overwrites the header, and the fields
    // below are read from where the request had its own.
    r.out = b.data();
    r.out_len = r.in_len;
    Spt s;
    s.error = drv.ioctl(t, r);
    s.status = b[2];
    s.sense_len = b[7];
    s.transferred = get32(b, 12);
    s.sense.assign(b.begin() + 44, b.begin() + 76);
    // The whole data area is kept, not just the transferred part, so a test can index it by the
    // length it asked for.
    s.data.assign(b.begin() + 76, b.end());
    return s;
}

// With ck_cond byte 2 becomes 0x2E: CK_COND asks the SAT layer for CHECK CONDITION and sense data
// even when the ATA command succeeds. The count of 1 in byte 6 is one 512-byte block, and 0xEC in
// byte 14 is IDENTIFY DEVICE.
std::vector<uint8_t> ata_identify_cdb(bool ck_cond) {
    // ATA PASS-THROUGH (16), PIO data-in, T_DIR, BYT_BLOK, T_LENGTH in the count.
    return {0x85, 0x08, static_cast<uint8_t>(0x0E | (ck_cond ? 0x20 : 0)),
            0,    0,    0,
            1,    0,    0,
            0,    0,    0,
            0,    0,    0xEC,
            0};
}

// Offset and length are 24-bit fields, high byte first, unlike the header around them: an offset
// of 8192 goes in as 00 20 00. Bits above the 24th are dropped.
std::vector<uint8_t> write_buffer_cdb(uint8_t mode, uint32_t offset, uint32_t len) {
    return {0x3B,
            mode,
            0,
            static_cast<uint8_t>(offset >> 16),
            static_cast<uint8_t>(offset >> 8),
            static_cast<uint8_t>(offset),
            static_cast<uint8_t>(len >> 16),
            static_cast<uint8_t>(len >> 8),
            static_cast<uint8_t>(len),
            0};
}

// One adapter and its drives. Tests set the kind and settings and add the drives before they make
// the driver from `ctl`. Targets from disk() point at `ctl`, so they must not outlive the rig or
// be used after it has moved.
struct Rig {
    Controller ctl;
    std::unique_ptr<Driver> driver;
    Environment env;

    // Disk number and target id are taken before the push, so the first drive gets 0 and the
    // second 1, the same index disk() expects.
    void add(DrivePtr d) {
        Attachment a;
        a.drive = std::move(d);
        a.disk_number = static_cast<uint32_t>(ctl.disks.size());
        a.target_id = static_cast<uint8_t>(ctl.disks.size());
        ctl.disks.push_back(a);
    }
    OpenTarget disk(int i) { return {OpenTarget::Kind::Disk, &ctl, i}; }
    // Twelve zero bytes ask for property 0 with query type 0, the device descriptor, and 40 bytes
    // of output reach past the bus type at 28. EXPECT is used because ASSERT cannot return from a
    // function with a result; after a failure the caller still gets the buffer.
    std::vector<uint8_t> descriptor(int i) {
        std::vector<uint8_t> q(12, 0), out(40, 0);
        IoRequest r;
        r.code = win::IOCTL_STORAGE_QUERY_PROPERTY;
        r.in = q.data();
        r.in_len = 12;
        r.out = out.data();
        r.out_len = 40;
        EXPECT_EQ(driver->ioctl(disk(i), r), win::ERROR_SUCCESS);
        return out;
    }
};

std::shared_ptr<ScsiDrive> scsi_drive(const char* id,
                                      ActivationTiming timing = ActivationTiming::Immediate) {
    ScsiDriveConfig c;
    c.activation = timing;
    return std::make_shared<ScsiDrive>(id, c);
}

std::shared_ptr<AtaDrive> ata_drive(const char* id) {
    return std::make_shared<AtaDrive>(id, AtaDriveConfig{});
}

// ATA strings hold two characters per 16-bit word with the second one first, so each pair is
// swapped: the bytes "OK" give "KO". `len` must be even, and padding spaces stay in the result.
std::string ata_string(const std::vector<uint8_t>& id, size_t at, size_t len) {
    std::string s;
    for (size_t i = 0; i < len; i += 2) {
        s.push_back(static_cast<char>(id[at + i + 1]));
        s.push_back(static_cast<char>(id[at + i]));
    }
    return s;
}

TEST(ScsiSasHba, ScsiAndSataDrivesBehindOneAdapter) {
    Rig rig;
    rig.ctl.kind = "sas_hba";
    rig.add(scsi_drive("sas0"));
    rig.add(ata_drive("sata0"));
    rig.driver = make_sas_hba_driver(rig.ctl, rig.env);

    Spt inq =
        pass_through(*rig.driver, rig.disk(0), {0x12, 0, 0, 0, 36, 0}, 1, std::vector<uint8_t>(36));
    ASSERT_EQ(inq.error, win::ERROR_SUCCESS);
    EXPECT_EQ(inq.status, 0);
    // The product field is 16 bytes wide, so the ten characters are followed by six spaces.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&inq.data[16]), 16), "KV-SAS1200      ");

    Spt id = pass_through(*rig.driver, rig.disk(1), ata_identify_cdb(false), 1,
                          std::vector<uint8_t>(512));
    ASSERT_EQ(id.error, win::ERROR_SUCCESS);
    EXPECT_EQ(id.status, 0);
    EXPECT_EQ(id.transferred, 512u);
    // The model number starts at word 27, byte 54, and is padded to 40 bytes; only the 19
    // characters of the name are compared.
    EXPECT_EQ(ata_string(id.data, 54, 40).substr(0, 19), "KORVALE KS500 512GB");

    EXPECT_EQ(get32(rig.descriptor(0), 28), 10u); // BusTypeSas
    // The SATA drive reports SAS as well: the bus type is that of the adapter, not of the drive.
    EXPECT_EQ(get32(rig.descriptor(1), 28), 10u);
}

TEST(ScsiUsbBridge, SenseFormatOfTheSatLayerIsSwitchable) {
    // Response code 0x72 is descriptor-format sense, the default here, and 0x70 is the fixed
    // format.
    struct Case {
        json settings;
        uint8_t response_code;
    } cases[] = {{json::object(), 0x72}, {{{"fixed_sense", true}}, 0x70}};
    for (const Case& c : cases) {
        Rig rig;
        rig.ctl.kind = "usb_bridge";
        rig.ctl.settings = c.settings;
        rig.add(ata_drive("sata0"));
        rig.driver = make_usb_bridge_driver(rig.ctl, rig.env);
        Spt s = pass_through(*rig.driver, rig.disk(0), ata_identify_cdb(true), 1,
                             std::vector<uint8_t>(512));
        ASSERT_EQ(s.error, win::ERROR_SUCCESS);
        EXPECT_EQ(s.status, 2);
        EXPECT_GT(s.sense_len, 0);
        // The top bit of the first byte is not part of the response code, so it is masked off.
        EXPECT_EQ(s.sense[0] & 0x7F, c.response_code) << c.settings.dump();
        EXPECT_EQ(get32(rig.descriptor(0), 28), 7u); // BusTypeUsb
    }
}

TEST(ScsiUsbBridge, BridgeWithoutSatRefusesAtaPassThrough) {
    Rig rig;
    rig.ctl.kind = "usb_bridge";
    rig.ctl.settings = {{"sat", false}};
    rig.add(ata_drive("sata0"));
    rig.driver = make_usb_bridge_driver(rig.ctl, rig.env);
    Spt s = pass_through(*rig.driver, rig.disk(0), ata_identify_cdb(false), 1,
                         std::vector<uint8_t>(512));
    ASSERT_EQ(s.error, win::ERROR_SUCCESS);
    EXPECT_EQ(s.status, 2);
    // Sense key 5 in byte 2 and code 0x20 in byte 12 (illegal request, invalid operation code) are
    // fixed-format positions: this refusal comes in that format although fixed_sense is not set.
    EXPECT_EQ(s.sense[2] & 0x0F, 5);
    EXPECT_EQ(s.sense[12], 0x20);
    // Plain SCSI commands still work; turning SAT off takes away only the ATA pass-through.
    Spt inq =
        pass_through(*rig.driver, rig.disk(0), {0x12, 0, 0, 0, 36, 0}, 1, std::vector<uint8_t>(36));
    EXPECT_EQ(inq.status, 0);
}

TEST(ScsiUsbBridge, AdapterTransferLimit) {
    Rig rig;
    rig.ctl.kind = "usb_bridge";
    rig.ctl.settings = {{"max_transfer_length", 4096}};
    rig.add(scsi_drive("s0"));
    rig.driver = make_usb_bridge_driver(rig.ctl, rig.env);
    // 8000 payload bytes behind the 256-byte header make 8256, enough for the 8192-byte slice
    // below.
    auto img = make_image({"KV-SAS*", {}, "KS20", "", 8000});
    EXPECT_EQ(pass_through(*rig.driver, rig.disk(0), write_buffer_cdb(0x0E, 0, 8192), 0,
                           std::vector<uint8_t>(img.begin(), img.begin() + 8192))
                  .error,
              win::ERROR_INVALID_PARAMETER);
    // Exactly the limit is still accepted; only a longer transfer is refused, and as a Windows
    // error rather than a SCSI status.
    EXPECT_EQ(pass_through(*rig.driver, rig.disk(0), write_buffer_cdb(0x0E, 0, 4096), 0,
                           std::vector<uint8_t>(img.begin(), img.begin() + 4096))
                  .error,
              win::ERROR_SUCCESS);
}

TEST(ScsiSasHba, DeviceResetRunsAnImageThatWaitsForIt) {
    Rig rig;
    rig.ctl.kind = "sas_hba";
    // The test keeps its own pointer to the drive so that it can read the firmware state behind
    // the driver's back.
    auto d = scsi_drive("s0", ActivationTiming::Reset);
    rig.add(d);
    rig.driver = make_sas_hba_driver(rig.ctl, rig.env);
    auto img = make_image({"KV-SAS*", {}, "KS20", "", 4000});
    ASSERT_EQ(pass_through(*rig.driver, rig.disk(0),
                           write_buffer_cdb(0x0E, 0, static_cast<uint32_t>(img.size())), 0, img)
                  .status,
              0);
    // Mode 0x0E only stored the image; 0x0F activates it. With reset timing even that leaves KS10
    // running until the reset below.
    ASSERT_EQ(pass_through(*rig.driver, rig.disk(0), write_buffer_cdb(0x0F, 0, 0), 2, {}).status,
              0);
    EXPECT_EQ(d->firmware_state().revision, "KS10");
    IoRequest r;
    r.code = kIoctlStorageResetDevice;
    EXPECT_EQ(rig.driver->ioctl(rig.disk(0), r), win::ERROR_SUCCESS);
    EXPECT_EQ(d->firmware_state().revision, "KS20");
    // A reset goes to a disk; the same request on the adapter's port handle is refused.
    OpenTarget port{OpenTarget::Kind::StoragePort, &rig.ctl, -1};
    EXPECT_EQ(rig.driver->ioctl(port, r), win::ERROR_INVALID_FUNCTION);
}

TEST(ScsiPortDriver, ConstructionRefusals) {
    // Each case has one thing wrong, and the message must name it: a string or a number where a
    // boolean belongs, a limit of zero, or a drive kind the bridge does not take.
    struct Case {
        const char* kind;
        json settings;
        bool nvme;
        const char* message_part;
    } cases[] = {
        {"usb_bridge", {{"fixed_sense", "yes"}}, false, "fixed_sense"},
        {"sas_hba", {{"sat", 1}}, false, "sat"},
        {"usb_bridge", {{"max_transfer_length", 0}}, false, "max_transfer_length"},
        {"usb_bridge", json::object(), true, "\"nvme\""},
    };
    for (const Case& c : cases) {
        Rig rig;
        rig.ctl.kind = c.kind;
        rig.ctl.settings = c.settings;
        if (c.nvme)
            rig.add(make_nvme_drive({{"kind", "nvme"}, {"id", "n0"}}));
        else
            rig.add(scsi_drive("s0"));
        try {
            if (std::string(c.kind) == "sas_hba")
                make_sas_hba_driver(rig.ctl, rig.env);
            else
                make_usb_bridge_driver(rig.ctl, rig.env);
            // Reached only when construction did not throw. An exception of another type is not
            // caught here and fails the test as well.
            ADD_FAILURE() << c.settings.dump() << " was accepted";
        } catch (const MachineError& e) {
            EXPECT_NE(std::string(e.what()).find(c.message_part), std::string::npos) << e.what();
        }
    }
}

// Two update threads, one per drive, through the same adapter at once.
TEST(ScsiPortConcurrent, TwoDrivesUpdatedAtOnce) {
    Rig rig;
    rig.ctl.kind = "sas_hba";
    auto a = scsi_drive("s0");
    auto b = scsi_drive("s1");
    rig.add(a);
    rig.add(b);
    rig.driver = make_sas_hba_driver(rig.ctl, rig.env);
    auto img = make_image({"KV-SAS*", {"KS10"}, "KS20", "", 200000});
    // A thread's return value is lost, so the result goes out through `ok`, which stays false once
    // any step has failed. The image is only read, and each call builds its own request buffer.
    auto update = [&](int disk, bool* ok) {
        *ok = true;
        for (uint32_t p = 0; p < img.size(); p += 8192) {
            // The last piece is shorter: 200256 bytes make 24 pieces of 8192 and one of 3648.
            uint32_t n = std::min<uint32_t>(8192, static_cast<uint32_t>(img.size()) - p);
            Spt s = pass_through(*rig.driver, rig.disk(disk), write_buffer_cdb(0x0E, p, n), 0,
                                 std::vector<uint8_t>(img.begin() + p, img.begin() + p + n));
            *ok = *ok && s.error == 0 && s.status == 0;
        }
        Spt act = pass_through(*rig.driver, rig.disk(disk), write_buffer_cdb(0x0F, 0, 0), 2, {});
        *ok = *ok && act.error == 0 && act.status == 0;
    };
    bool ok_a = false, ok_b = false;
    std::thread ta(update, 0, &ok_a), tb(update, 1, &ok_b);
    // Both threads must have ended before the flags and the revisions are read.
    ta.join();
    tb.join();
    EXPECT_TRUE(ok_a);
    EXPECT_TRUE(ok_b);
    EXPECT_EQ(a->firmware_state().revision, "KS20");
    EXPECT_EQ(b->firmware_state().revision, "KS20");
}

} // namespace
