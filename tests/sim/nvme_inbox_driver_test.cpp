// The in-box NVMe driver through its requests, built byte by byte at the published
// 32-bit offsets.
#include <gtest/gtest.h>

#include <thread>

#include "nvme_test_util.h"

using namespace nvmetest;
using kvsim::json;
using kvsim::Release;

namespace {

// Windows system error codes. The ioctl helpers return them directly, with 0 for success.
constexpr uint32_t ERROR_INVALID_FUNCTION = 1, ERROR_NOT_SUPPORTED = 50,
                   ERROR_INVALID_PARAMETER = 87, ERROR_IO_DEVICE = 1117,
                   ERROR_DEVICE_NOT_CONNECTED = 1167;

// STORAGE_PROPERTY_QUERY with STORAGE_PROTOCOL_SPECIFIC_DATA at 8, as the tool builds it.
std::vector<uint8_t> protocol_query(uint32_t property, uint32_t data_type, uint32_t value,
                                    uint32_t sub, uint32_t length) {
    // 8 bytes of query header and 40 of protocol data make 48. The query type at 4 stays 0, a
    // standard query.
    std::vector<uint8_t> q(48, 0);
    // 49 is the adapter's protocol property and 50 the device's. In the structure that follows,
    // protocol type 3 is NVMe, and the data types used below are 1 for identify, 2 for a log page
    // and 3 for a feature.
    put32(q, 0, property);
    put32(q, 8, 3);
    put32(q, 12, data_type);
    put32(q, 16, value);
    put32(q, 20, sub);
    // Counted from the protocol data at 8, not from the start of the buffer: 8 + 40 = 48 is where
    // the answer's data begins.
    put32(q, 24, 40);
    put32(q, 28, length);
    return q;
}

TEST(NvmeInboxDriver, IdentifyQueriesReturnTheDescriptorAndData) {
    Rig rig(json{{"component_id", "CID00042"}});
    // Both properties must give the same controller data through the disk handle.
    for (uint32_t property : {49u, 50u}) {
        auto q = protocol_query(property, 1, 1, 0, 4096);
        std::vector<uint8_t> out(48 + 4096, 0xEE);
        uint32_t returned = 0;
        ASSERT_EQ(rig.ioctl(IOCTL_STORAGE_QUERY_PROPERTY, q, &out, &returned), 0u);
        EXPECT_EQ(get32(out, 0), 48u);    // Version
        EXPECT_EQ(get32(out, 8), 3u);     // ProtocolType
        EXPECT_EQ(get32(out, 24), 40u);   // ProtocolDataOffset
        EXPECT_EQ(get32(out, 28), 4096u); // ProtocolDataLength
        EXPECT_EQ(returned, 48u + 4096u);
        // The data follows the 48-byte descriptor, so identify offset 4 is found at 52. The
        // serial, revision and component id are spread over the page and would expose a shifted or
        // shortened copy.
        EXPECT_EQ(text(out, 48 + 4, 6), "SN0001");
        EXPECT_EQ(text(out, 48 + 64, 8), "KV010000");
        EXPECT_EQ(text(out, 48 + 3126, 8), "CID00042");
    }
    // Namespace data through the disk's device property: the disk's namespace.
    auto q = protocol_query(50, 1, 0, 0, 4096);
    std::vector<uint8_t> out(48 + 4096, 0);
    ASSERT_EQ(rig.ioctl(IOCTL_STORAGE_QUERY_PROPERTY, q, &out), 0u);
    // CNS 0 is the namespace data, and its first field is the size in blocks. The subvalue is 0,
    // so the driver has to supply the namespace itself.
    EXPECT_EQ(get32(out, 48), static_cast<uint32_t>(1953525168ull));
}

TEST(NvmeInboxDriver, LogPageAndFeatureQueries) {
    Rig rig(json{{"activation", "reset"}});
    // A 4-byte log read travels as a 512-byte query; the data starts at 48.
    auto q = protocol_query(49, 2, 3, 0, 512);
    put32(q, 44, 0x01); // SubValue4: retain the asynchronous event, no log specific field
    std::vector<uint8_t> out(48 + 512, 0);
    ASSERT_EQ(rig.ioctl(IOCTL_STORAGE_QUERY_PROPERTY, q, &out), 0u);
    // Byte 0 of the log has the active slot in its low bits and the next slot above them. Nothing
    // was committed, so only the 1 is present.
    EXPECT_EQ(out[48], 0x01); // active slot 1, nothing pending
    EXPECT_EQ(text(out, 48 + 8, 8), "KV010000");
    // SubValue4 bits 4:1 are the log specific field, which the slot log does not define:
    // the raw CDW10 of log 03h there (0x03) reads as LSP 1, and the drive refuses it.
    put32(q, 44, 0x03);
    EXPECT_EQ(rig.ioctl(IOCTL_STORAGE_QUERY_PROPERTY, q, &out), ERROR_IO_DEVICE);

    q = protocol_query(50, 3, 0x0C, 0, 512);
    // The buffer still holds the slot log; clearing it keeps those bytes from being taken for the
    // feature's answer.
    std::fill(out.begin(), out.end(), 0);
    ASSERT_EQ(rig.ioctl(IOCTL_STORAGE_QUERY_PROPERTY, q, &out), 0u);
    EXPECT_EQ(get32(out, 32), 1u); // FixedProtocolReturnData: APSTE
    // 512 bytes were asked for but the table has 256, and the length field reports what was
    // supplied. The table therefore ends at 48 + 256 = 304.
    EXPECT_EQ(get32(out, 28), 256u);
    EXPECT_EQ(std::vector<uint8_t>(out.begin() + 48, out.begin() + 304), rig.drive->apst_data());

    // Refusals: the drive's error fails the request; malformed queries are refused.
    q = protocol_query(49, 2, 0x7F, 0, 512);
    EXPECT_EQ(rig.ioctl(IOCTL_STORAGE_QUERY_PROPERTY, q, &out), ERROR_IO_DEVICE);
    // The buffer has 48 + 512 bytes while the query announces 4096 of data.
    q = protocol_query(49, 1, 1, 0, 4096);
    EXPECT_EQ(rig.ioctl(IOCTL_STORAGE_QUERY_PROPERTY, q, &out),
              ERROR_INVALID_PARAMETER); // out too small
    q = protocol_query(49, 1, 1, 0, 512);
    put32(q, 8, 2); // ATA
    EXPECT_EQ(rig.ioctl(IOCTL_STORAGE_QUERY_PROPERTY, q, &out), ERROR_NOT_SUPPORTED);
    q = protocol_query(49, 1, 1, 0, 512);
    // The structure is 40 bytes long, so data at 8 would overwrite its own fields.
    put32(q, 24, 8); // data offset inside the descriptor
    EXPECT_EQ(rig.ioctl(IOCTL_STORAGE_QUERY_PROPERTY, q, &out), ERROR_INVALID_PARAMETER);
    // The property number is valid, but 20 bytes end inside the protocol structure. The length
    // must be checked before the later fields are read.
    std::vector<uint8_t> shortq(20, 0);
    put32(shortq, 0, 49);
    EXPECT_EQ(rig.ioctl(IOCTL_STORAGE_QUERY_PROPERTY, shortq, &out), ERROR_INVALID_PARAMETER);
}

// The storage protocol command buffer: 80-byte header, 64-byte command, 64 bytes
// of error information, then data.
std::vector<uint8_t> protocol_command(uint8_t opcode, uint32_t command_specific,
                                      uint32_t from_len) {
    // 80 + 64 + 64 = 208 bytes precede the data, so the error information starts at 80 + 64 = 144.
    std::vector<uint8_t> b(208 + from_len, 0);
    put32(b, 0, 1);
    // The declared structure length is 84 although the command starts at 80; the test below shows
    // that 80 is refused here.
    put32(b, 4, 84);
    put32(b, 8, 3);
    // The top flag bit marks the request as one for the adapter.
    put32(b, 12, 0x80000000u);
    put32(b, 24, 64);
    put32(b, 28, 64);
    put32(b, 36, from_len);
    put32(b, 40, 30);
    put32(b, 44, 144);
    // Without data the offset is 0 as well, so a request never points at the end of its own
    // buffer.
    put32(b, 52, from_len ? 208 : 0);
    // 1 marks an admin command and 2 an NVM command. The opcode is the first byte of the command
    // at 80.
    put32(b, 56, command_specific);
    b[80] = opcode;
    return b;
}

TEST(NvmeInboxDriver, ProtocolCommandPassesVendorSpecificAdminCommandsOnly) {
    Rig rig;
    // The request succeeds at the system level in each of these cases; how the command fared
    // stands in the buffer at 16. Callers must look at both.
    struct Case {
        uint8_t opcode;
        uint32_t specific;
        uint32_t status;
    } cases[] = {
        {0x06, 1, 3},    // Identify: invalid request
        {0x0C, 1, 3},    // Set Features goes elsewhere; here refused
        {0xC1, 1, 2},    // vendor specific: reaches the drive, which has none
        {0x81, 2, 0xFF}, // an NVM command: not supported
    };
    for (auto& k : cases) {
        SCOPED_TRACE(int(k.opcode));
        auto b = protocol_command(k.opcode, k.specific, 512);
        // An ASSERT, because the fields read below mean nothing if the request itself failed.
        ASSERT_EQ(rig.ioctl_inout(IOCTL_STORAGE_PROTOCOL_COMMAND, b), 0u);
        EXPECT_EQ(get32(b, 16), k.status);
        // Only here did the command reach the drive, so only here is there a completion entry to
        // read.
        if (k.status == 2) {
            EXPECT_EQ(get32(b, 20), 0x0002u); // ErrorCode: the status field, invalid opcode
            // The status occupies the upper half of the entry's last dword with the phase bit
            // lowest. Invalid Opcode, code 01h, therefore appears shifted by one as 0002h.
            EXPECT_EQ(get32(b, 144 + 12) >> 16, 0x0002u); // completion entry in the error info
        }
    }
    auto bad = protocol_command(0xC1, 1, 0);
    put32(bad, 4, 80);
    EXPECT_EQ(rig.ioctl_inout(IOCTL_STORAGE_PROTOCOL_COMMAND, bad), ERROR_INVALID_PARAMETER);
    bad = protocol_command(0xC1, 1, 512);
    // The buffer is 208 + 512 = 720 bytes long, so an offset of 4000 lies outside it.
    put32(bad, 52, 4000); // data beyond the buffer
    EXPECT_EQ(rig.ioctl_inout(IOCTL_STORAGE_PROTOCOL_COMMAND, bad), ERROR_INVALID_PARAMETER);
}

TEST(NvmeInboxDriver, TemperatureThresholdBecomesSetFeatures) {
    Rig rig;
    // Builds the 16-byte request. Version and size are separate fields, and only the version can
    // be varied, which isolates that check below.
    auto req = [](int16_t celsius, uint8_t over, uint16_t index = 0, uint32_t version = 16) {
        std::vector<uint8_t> b(16, 0);
        put32(b, 0, version);
        put32(b, 4, 16);
        put16(b, 8, 1);
        put16(b, 10, index);
        // The cast keeps the bits of a negative temperature: -20 is sent as FFECh and must be read
        // back as signed by the driver.
        put16(b, 12, static_cast<uint16_t>(celsius));
        b[14] = over;
        return b;
    };
    auto b = req(68, 1);
    ASSERT_EQ(rig.ioctl(IOCTL_STORAGE_SET_TEMPERATURE_THRESHOLD, b, nullptr), 0u);
    b = req(-20, 0);
    ASSERT_EQ(rig.ioctl(IOCTL_STORAGE_SET_TEMPERATURE_THRESHOLD, b, nullptr), 0u);
    {
        std::lock_guard<std::mutex> g(rig.drive->mutex);
        // The drive works in kelvin: 68 + 273 = 341 for the over threshold and -20 + 273 = 253 for
        // the under one. Both are read after both requests, so the second must have left the first
        // alone.
        EXPECT_EQ(rig.drive->temperature_threshold(0, false), 341);
        EXPECT_EQ(rig.drive->temperature_threshold(0, true), 253);
    }
    b = req(50, 1, 0, 12);
    EXPECT_EQ(rig.ioctl(IOCTL_STORAGE_SET_TEMPERATURE_THRESHOLD, b, nullptr),
              ERROR_INVALID_PARAMETER);
    // The version is right again; index 4 alone is refused, with a parameter error and not a
    // failure from the drive.
    b = req(50, 1, 4);
    EXPECT_EQ(rig.ioctl(IOCTL_STORAGE_SET_TEMPERATURE_THRESHOLD, b, nullptr),
              ERROR_INVALID_PARAMETER);
}

TEST(NvmeInboxDriver, Windows81HasOnlyTheMiniportRequestAndTheTranslation) {
    Rig rig(json::object(), Release::Win81);
    auto b = protocol_command(0xC1, 1, 0);
    EXPECT_EQ(rig.ioctl_inout(IOCTL_STORAGE_PROTOCOL_COMMAND, b), ERROR_INVALID_FUNCTION);
    // Version and size are correct, so the refusal is for the request code and not for its
    // content.
    std::vector<uint8_t> t(16, 0);
    put32(t, 0, 16);
    put32(t, 4, 16);
    EXPECT_EQ(rig.ioctl(IOCTL_STORAGE_SET_TEMPERATURE_THRESHOLD, t, nullptr),
              ERROR_INVALID_FUNCTION);
    // Only failure is required here, not a particular error code.
    auto q = protocol_query(49, 1, 1, 0, 4096);
    std::vector<uint8_t> out(48 + 4096, 0);
    EXPECT_NE(rig.ioctl(IOCTL_STORAGE_QUERY_PROPERTY, q, &out), 0u);
    auto img = image_for(kModel, "KV020000");
    // The same release does accept a firmware download, and the staged bytes show that it reached
    // the drive.
    auto dl = fw_download_request(0, img.data(), 4096);
    EXPECT_EQ(rig.ioctl_inout(IOCTL_SCSI_MINIPORT, dl), 0u);
    EXPECT_EQ(rig.drive->staged().size(), 4096u);
}

TEST(NvmeInboxDriver, OlderReleasesHaveTheDriverOnlyWhenInstalled) {
    // On this release the driver is not part of the system, so building the rig fails. The same
    // release works below once the driver's settings say it is installed.
    EXPECT_THROW(Rig(json::object(), Release::Win7), kvsim::MachineError);
    Rig rig(json::object(), Release::Win7, json{{"installed", true}});
    auto b = protocol_command(0xC1, 1, 0);
    EXPECT_EQ(rig.ioctl_inout(IOCTL_STORAGE_PROTOCOL_COMMAND, b), ERROR_INVALID_FUNCTION);
    auto img = image_for(kModel, "KV020000");
    auto dl = fw_download_request(0, img.data(), 4096);
    EXPECT_EQ(rig.ioctl_inout(IOCTL_SCSI_MINIPORT, dl), 0u);
}

// Download in 4096-byte chunks and activate slot 2 through the "FIRMWARE" request.
uint32_t miniport_update(Rig& rig, const std::vector<uint8_t>& img, uint32_t* return_code,
                         uint32_t* download_error = nullptr) {
    // Zero padding to whole dwords, because the driver refuses a chunk of another length. The
    // caller's image stays as it was.
    std::vector<uint8_t> padded = img;
    while (padded.size() % 4)
        padded.push_back(0);
    // The last chunk carries the remainder: 10000 bytes go out as 4096, 4096 and 1808.
    for (size_t p = 0; p < padded.size(); p += 4096) {
        uint32_t n = static_cast<uint32_t>(std::min<size_t>(4096, padded.size() - p));
        auto b = fw_download_request(p, padded.data() + p, n);
        uint32_t e = rig.ioctl_inout(IOCTL_SCSI_MINIPORT, b);
        // With download_error given, a failed chunk is recorded and the loop goes on, so later
        // chunks and the activation are still sent. The value is overwritten each time, which
        // leaves the result of the last chunk. Without it, a failed chunk fails the test.
        if (download_error)
            *download_error = e;
        else
            EXPECT_EQ(e, 0u);
    }
    // Sent even after failed downloads. The outcome has two parts: the system error is returned,
    // and the ReturnCode is read from the same buffer at 20, where the driver writes it.
    auto a = fw_activate_request(2);
    uint32_t e = rig.ioctl_inout(IOCTL_SCSI_MINIPORT, a);
    *return_code = get32(a, 20);
    return e;
}

TEST(NvmeInboxDriver, FirmwareMiniportActivatesAsWindowsDoes) {
    // The caller sees success in all four rows, so error alone does not tell whether the new image
    // runs. Code 20h with the old revision means that the image waits for a power cycle. resets
    // counts the controller resets the driver did on its own to start the image.
    struct Case {
        json cfg;
        uint32_t error, return_code;
        const char* revision;
        uint32_t resets;
    } cases[] = {
        {{{"activation", "immediate"}}, 0, 0x00, "KV020000", 0}, // commit 3, no reset needed
        {{{"activation", "reset"}}, 0, 0x00, "KV020000", 1},     // commit 1, then a reset
        {{{"activation", "reset"}, {"activation_without_reset", true}}, 0, 0x00, "KV020000", 1},
        {{{"activation", "power_cycle"}}, 0, 0x20, "KV010000", 0}, // power cycle required
    };
    for (auto& k : cases) {
        SCOPED_TRACE(k.cfg.dump());
        Rig rig(k.cfg);
        // Preset to a value that no row expects, so a ReturnCode that was not written would fail
        // the check.
        uint32_t rc = 0xFF;
        EXPECT_EQ(miniport_update(rig, image_for(kModel, "KV020000"), &rc), k.error);
        EXPECT_EQ(rc, k.return_code);
        EXPECT_EQ(rig.drive->firmware_revision(), k.revision);
        EXPECT_EQ(rig.drive->controller_resets(), k.resets);
    }
}

// STORAGE_FIRMWARE_DOWNLOAD by its version: version 1 carries the chunk at 24 of the
// structure, version 2 (Slot at 24, ImageSize at 28) at 32. Offsets below are the
// request's: SRB_IO_CONTROL 0-27, request block 28-51, structure from 52.
std::vector<uint8_t> download_request_v(uint32_t version, uint32_t size, uint64_t offset,
                                        const std::vector<uint8_t>& chunk) {
    // The structure starts at 52 and is 24 bytes long in version 1 and 32 in version 2, so the
    // chunk begins at 76 or at 84.
    const size_t image_at = version >= 2 ? 84 : 76;
    std::vector<uint8_t> b(image_at + chunk.size(), 0);
    put32(b, 0, 28);
    std::memcpy(&b[4], "FIRMWARE", 8);
    put32(b, 12, 30);
    put32(b, 16, 0x1B0780);
    // The header counts what follows it, without its own 28 bytes. With a chunk of 4096 bytes,
    // version 1 is 4172 bytes in all and states 4144.
    put32(b, 24, static_cast<uint32_t>(b.size() - 28));
    put32(b, 28, 1);  // request block Version
    put32(b, 32, 24); // Size
    put32(b, 36, 2);  // download
    put32(b, 40, 1);  // controller
    // Offset and length of the download structure, which here runs to the end of the buffer and so
    // takes in the chunk.
    put32(b, 44, 52);
    put32(b, 48, static_cast<uint32_t>(b.size() - 52));
    put32(b, 52, version);
    // Passed in apart from the version, so that a request can state a size that does not belong to
    // it.
    put32(b, 56, size);
    put64(b, 60, offset);
    put64(b, 68, chunk.size());
    // In version 1 these bytes belong to the chunk itself, so the two fields may be written only
    // for version 2.
    if (version >= 2) {
        b[76] = 2;          // Slot
        put32(b, 80, 8192); // ImageSize
    }
    std::memcpy(&b[image_at], chunk.data(), chunk.size());
    return b;
}

TEST(NvmeInboxDriver, FirmwareMiniportDownloadIsReadByItsVersion) {
    struct Chunk {
        uint32_t version, size;
        uint64_t offset;
        uint32_t error;
    };
    struct Case {
        const char* what;
        std::vector<Chunk> chunks;
        // An empty list means that the request left nothing in the drive's staging memory.
        std::vector<std::pair<uint64_t, uint64_t>> staged; // offset and length per chunk
    } cases[] = {
        {"version 1", {{1, 24, 0, 0}}, {{0, 4096}}},
        {"version 2", {{2, 32, 0, 0}}, {{0, 4096}}},
        {"version 2, two chunks", {{2, 32, 0, 0}, {2, 32, 4096, 0}}, {{0, 4096}, {4096, 4096}}},
        {"version 2 with a version-1 size", {{2, 24, 0, ERROR_INVALID_PARAMETER}}, {}},
    };
    for (auto& k : cases) {
        SCOPED_TRACE(k.what);
        Rig rig;
        std::vector<uint8_t> image(8192);
        // i * 13 alone would repeat every 256 bytes; adding i / 256 makes neighbouring blocks
        // differ. A chunk read from the wrong structure offset, eight bytes early or late, would
        // therefore not compare equal, and the second chunk cannot pass for the first.
        for (size_t i = 0; i < image.size(); ++i)
            image[i] = static_cast<uint8_t>(i * 13 + i / 256);
        for (auto& c : k.chunks) {
            std::vector<uint8_t> chunk(image.begin() + static_cast<long>(c.offset),
                                       image.begin() + static_cast<long>(c.offset) + 4096);
            auto b = download_request_v(c.version, c.size, c.offset, chunk);
            EXPECT_EQ(rig.ioctl_inout(IOCTL_SCSI_MINIPORT, b), c.error);
        }
        std::lock_guard<std::mutex> g(rig.drive->mutex);
        EXPECT_EQ(rig.drive->staged_chunks(), k.staged);
        // The end of the last chunk is the number of bytes staged: 4096 + 4096 = 8192 in the
        // two-chunk case and 0 when nothing was accepted.
        size_t staged = k.staged.empty() ? 0 : k.staged.back().first + k.staged.back().second;
        EXPECT_EQ(rig.drive->staged(),
                  std::vector<uint8_t>(image.begin(), image.begin() + static_cast<long>(staged)));
    }
}

TEST(NvmeInboxDriver, FirmwareMiniportRefusals) {
    Rig rig(json{{"activation", "immediate"}, {"slot_count", 2}});
    uint32_t rc = 0;
    // The downloads pass, because the drive looks at the model only when the image is committed;
    // the activation then fails with code 07h.
    EXPECT_EQ(miniport_update(rig, image_for("OTHER", "KV020000"), &rc), ERROR_IO_DEVICE);
    EXPECT_EQ(rc, 0x07u); // invalid image
    EXPECT_EQ(rig.drive->firmware_revision(), "KV010000");

    // 5 is a slot number the request can express, but this drive has two slots, so the drive
    // refuses it and the error is an I/O error. A number above 7 is treated differently and fails
    // as a bad parameter.
    auto a = fw_activate_request(5);
    EXPECT_EQ(rig.ioctl_inout(IOCTL_SCSI_MINIPORT, a), ERROR_IO_DEVICE);
    EXPECT_EQ(get32(a, 20), 0x06u); // invalid slot

    // An unknown signature, control code or function is ERROR_INVALID_FUNCTION, meaning that
    // nobody handles such a request. A known request with inconsistent lengths or offsets is
    // ERROR_INVALID_PARAMETER.
    struct Bad {
        const char* what;
        size_t at;
        uint32_t value;
        uint32_t error;
    } bad[] = {
        {"signature", 4, 0x4D656D76, ERROR_INVALID_FUNCTION},
        {"control code", 16, 0x1B0781, ERROR_INVALID_FUNCTION},
        {"length past the buffer", 24, 4096, ERROR_INVALID_PARAMETER},
        {"header length", 0, 20, ERROR_INVALID_PARAMETER},
        {"request block version", 28, 0, ERROR_INVALID_PARAMETER},
        {"data offset inside the header", 44, 28, ERROR_INVALID_PARAMETER},
        {"chunk size past the data", 68, 8192, ERROR_INVALID_PARAMETER},
        {"odd offset", 60, 2, ERROR_INVALID_PARAMETER},
        {"unknown function", 36, 9, ERROR_INVALID_FUNCTION},
    };
    std::vector<uint8_t> chunk(1024, 1);
    for (auto& k : bad) {
        SCOPED_TRACE(k.what);
        auto b = fw_download_request(0, chunk.data(), 1024);
        // Overwrites one 32-bit field of a valid request. Offset (60) and chunk size (68) are
        // 64-bit fields, of which this sets the low half.
        put32(b, k.at, k.value);
        EXPECT_EQ(rig.ioctl_inout(IOCTL_SCSI_MINIPORT, b), k.error);
    }
    // The failed activation above used up the first image, and none of the bad requests may have
    // staged anything since.
    EXPECT_TRUE(rig.drive->staged().empty());
}

// Every check of the "FIRMWARE" request, one field spoiled at a time: the system
// error and the ReturnCode (FFh: none written).
TEST(NvmeInboxDriver, FirmwareMiniportFieldChecks) {
    // at counts from the start of the whole request: the header's length is at 24, the request
    // block begins at 28 and the download or activate structure at 52. A length of 20 at offset 24
    // is less than the 24-byte request block. Slot 9 has a code of its own, 06h; the other rows
    // share 03h.
    struct Bad {
        const char* what;
        bool activate;
        size_t at;
        uint32_t value;
        uint32_t error, return_code;
    } bad[] = {
        {"request block size", false, 32, 20, ERROR_INVALID_PARAMETER, 0x03},
        {"data length past the request", false, 48, 4096, ERROR_INVALID_PARAMETER, 0x03},
        {"download version", false, 52, 0, ERROR_INVALID_PARAMETER, 0x03},
        {"download size", false, 56, 16, ERROR_INVALID_PARAMETER, 0x03},
        {"empty chunk", false, 68, 0, ERROR_INVALID_PARAMETER, 0x03},
        {"chunk not in dwords", false, 68, 1022, ERROR_INVALID_PARAMETER, 0x03},
        {"short download structure", false, 48, 20, ERROR_INVALID_PARAMETER, 0x03},
        {"activate version", true, 52, 0, ERROR_INVALID_PARAMETER, 0x03},
        {"activate size", true, 56, 8, ERROR_INVALID_PARAMETER, 0x03},
        {"short activate structure", true, 48, 8, ERROR_INVALID_PARAMETER, 0x03},
        {"slot above 7", true, 60, 9, ERROR_INVALID_PARAMETER, 0x06},
        {"no request block", true, 24, 20, ERROR_INVALID_PARAMETER, 0x03},
    };
    std::vector<uint8_t> chunk(1024, 1);
    for (auto& k : bad) {
        SCOPED_TRACE(k.what);
        Rig rig(json{{"activation", "immediate"}});
        auto b = k.activate ? fw_activate_request(2) : fw_download_request(0, chunk.data(), 1024);
        // The field is spoiled after the builder has filled in consistent lengths, so the other
        // fields still describe a valid request.
        put32(b, k.at, k.value);
        // The builder's own value must not be mistaken for an answer, so the ReturnCode is preset
        // after the request is complete.
        put32(b, 20, 0xFF);
        EXPECT_EQ(rig.ioctl_inout(IOCTL_SCSI_MINIPORT, b), k.error);
        EXPECT_EQ(get32(b, 20), k.return_code);
        EXPECT_TRUE(rig.drive->staged().empty());
    }
    Rig rig;
    // Shorter than the 28-byte header, so there is not even a complete place for a ReturnCode.
    std::vector<uint8_t> tiny(20, 0);
    EXPECT_EQ(rig.ioctl_inout(IOCTL_SCSI_MINIPORT, tiny), ERROR_INVALID_PARAMETER);
    auto b = fw_activate_request(2);
    // The request is valid, but its answer, which includes the ReturnCode, does not fit into 32
    // bytes.
    std::vector<uint8_t> small_out(32, 0);
    EXPECT_EQ(rig.ioctl(IOCTL_SCSI_MINIPORT, b, &small_out), 122u); // ERROR_INSUFFICIENT_BUFFER
}

// What the drive answers, as the miniport request reports it.
TEST(NvmeInboxDriver, FirmwareMiniportDriveOutcomes) {
    std::vector<uint8_t> chunk(1024, 1);
    // The injected fault supplies the status of a commit, so the activations need no download
    // first. A status of 0110h asks for a subsystem reset and is reported as success with code
    // 20h, whereas 0113h is a failure. Without error_status the fault is an internal error, which
    // comes out as the general code 40h.
    struct Case {
        const char* what;
        json drive;
        bool activate;
        uint64_t offset;
        uint32_t error, return_code;
    } cases[] = {
        {"download refused",
         {{"faults", {{"fail_opcode", 0x11}}}},
         false,
         0,
         ERROR_IO_DEVICE,
         0x40},
        {"download beyond the staging memory", json::object(), false, 128ull << 20, ERROR_IO_DEVICE,
         0x03},
        {"commit fails", {{"faults", {{"fail_opcode", 0x10}}}}, true, 0, ERROR_IO_DEVICE, 0x40},
        {"commit invalid field",
         {{"faults", {{"fail_opcode", 0x10}, {"error_status", 0x0002}}}},
         true,
         0,
         ERROR_IO_DEVICE,
         0x03},
        {"commit needs a subsystem reset",
         {{"faults", {{"fail_opcode", 0x10}, {"error_status", 0x0110}}}},
         true,
         0,
         0,
         0x20},
        {"commit prohibited",
         {{"faults", {{"fail_opcode", 0x10}, {"error_status", 0x0113}}}},
         true,
         0,
         ERROR_IO_DEVICE,
         0x40},
    };
    for (auto& k : cases) {
        SCOPED_TRACE(k.what);
        Rig rig(k.drive);
        auto b =
            k.activate ? fw_activate_request(2) : fw_download_request(k.offset, chunk.data(), 1024);
        EXPECT_EQ(rig.ioctl_inout(IOCTL_SCSI_MINIPORT, b), k.error);
        EXPECT_EQ(get32(b, 20), k.return_code);
    }
    // Switching to an image already in a slot: commit action 2 and a reset.
    Rig rig(json{{"slots", {{{"revision", "KV010000"}}, {{"revision", "KV015000"}}}}});
    // The top flag bit asks for a switch to an image already stored. Nothing is downloaded, and
    // one controller reset starts the contents of slot 2.
    auto a = fw_activate_request(2, 1u | 0x80000000u);
    EXPECT_EQ(rig.ioctl_inout(IOCTL_SCSI_MINIPORT, a), 0u);
    EXPECT_EQ(rig.drive->firmware_revision(), "KV015000");
    EXPECT_EQ(rig.drive->controller_resets(), 1u);
}

TEST(NvmeInboxDriver, QueryAndProtocolCommandChecks) {
    Rig rig;
    std::vector<uint8_t> out(48 + 4096, 0);
    auto q = protocol_query(49, 1, 1, 0, 4096);
    put32(q, 4, 1); // exists query
    // Preset so that the 0 expected below has to be written by the call: an exists query succeeds
    // and returns no data.
    uint32_t returned = 99;
    EXPECT_EQ(rig.ioctl(IOCTL_STORAGE_QUERY_PROPERTY, q, &out, &returned), 0u);
    EXPECT_EQ(returned, 0u);
    put32(q, 4, 2);
    EXPECT_EQ(rig.ioctl(IOCTL_STORAGE_QUERY_PROPERTY, q, &out), ERROR_INVALID_PARAMETER);
    // The remaining queries break one rule at a time: an unknown data type, a length that is not a
    // multiple of four, and a buffer of 40 bytes that cannot hold the 48-byte descriptor.
    q = protocol_query(49, 9, 1, 0, 512);
    EXPECT_EQ(rig.ioctl(IOCTL_STORAGE_QUERY_PROPERTY, q, &out), ERROR_INVALID_PARAMETER);
    q = protocol_query(49, 2, 3, 0, 510);
    EXPECT_EQ(rig.ioctl(IOCTL_STORAGE_QUERY_PROPERTY, q, &out), ERROR_INVALID_PARAMETER);
    std::vector<uint8_t> small_out(40, 0);
    q = protocol_query(49, 1, 1, 0, 0);
    EXPECT_EQ(rig.ioctl(IOCTL_STORAGE_QUERY_PROPERTY, q, &small_out), 122u);
    std::vector<uint8_t> bare(48, 0); // no room for data, and none asked for
    EXPECT_EQ(rig.ioctl(IOCTL_STORAGE_QUERY_PROPERTY, q, &bare, &returned), 0u);
    EXPECT_EQ(returned, 48u);

    // The storage port handle answers the adapter query, not the device query.
    kvsim::OpenTarget port{kvsim::OpenTarget::Kind::StoragePort, &rig.c, -1};
    for (auto [property, error] : {std::pair{49u, 0u}, std::pair{50u, ERROR_NOT_SUPPORTED}}) {
        q = protocol_query(property, 1, 1, 0, 4096);
        // Built by hand and sent straight to the driver, because the target is the port here and
        // not the rig's disk.
        kvsim::IoRequest r;
        r.code = IOCTL_STORAGE_QUERY_PROPERTY;
        r.in = q.data();
        r.in_len = 48;
        r.out = out.data();
        r.out_len = static_cast<uint32_t>(out.size());
        EXPECT_EQ(rig.c.driver->ioctl(port, r), error);
    }

    // The starting point is a valid command that reads 512 bytes. "both directions" adds 16 bytes
    // to send to that read, and "command specific" uses 3, which is neither an admin nor an NVM
    // command.
    struct Bad {
        const char* what;
        size_t at;
        uint32_t value;
    } bad[] = {
        {"version", 0, 2},           {"protocol type", 8, 2},
        {"command length", 24, 32},  {"error info outside", 44, 4096},
        {"both directions", 32, 16}, {"command specific", 56, 3},
    };
    for (auto& k : bad) {
        SCOPED_TRACE(k.what);
        auto b = protocol_command(0xC1, 1, 512);
        put32(b, k.at, k.value);
        EXPECT_EQ(rig.ioctl_inout(IOCTL_STORAGE_PROTOCOL_COMMAND, b), ERROR_INVALID_PARAMETER);
    }
    // 100 bytes hold the 80-byte header but end inside the 64-byte command.
    std::vector<uint8_t> tiny(100, 0);
    EXPECT_EQ(rig.ioctl_inout(IOCTL_STORAGE_PROTOCOL_COMMAND, tiny), ERROR_INVALID_PARAMETER);

    Rig gone(json{{"faults", {{"disappear_after", 0}, {"fail_opcode", 9}}}});
    auto b = protocol_command(0xC1, 1, 0);
    {
        std::lock_guard<std::mutex> g(gone.drive->mutex);
        // Set directly, so the first request already finds the drive missing. The failure is then
        // reported twice, as the system error and as status 4 in the returned buffer.
        gone.drive->faults.gone = true;
    }
    EXPECT_EQ(gone.ioctl_inout(IOCTL_STORAGE_PROTOCOL_COMMAND, b), ERROR_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(get32(b, 16), 4u); // NO_DEVICE
    // Opcode 9 is Set Features, the command a temperature request is turned into. The drive's
    // failure is an I/O error, distinct from the error for a drive that is gone.
    Rig failing(json{{"faults", {{"fail_opcode", 9}}}});
    std::vector<uint8_t> t(16, 0);
    put32(t, 0, 16);
    put32(t, 4, 16);
    b = t;
    EXPECT_EQ(failing.ioctl(IOCTL_STORAGE_SET_TEMPERATURE_THRESHOLD, b, nullptr), ERROR_IO_DEVICE);
    EXPECT_EQ(gone.ioctl(IOCTL_STORAGE_SET_TEMPERATURE_THRESHOLD, t, nullptr),
              ERROR_DEVICE_NOT_CONNECTED);
}

TEST(NvmeInboxDriver, QuirkDownloadReportsFailureButStagesTheChunk) {
    Rig rig(json{{"activation", "immediate"}}, Release::Win10,
            json{{"download_reports_failure", true}});
    uint32_t rc = 0, download_error = 0;
    auto img = image_for(kModel, "KV020000");
    // Passing download_error keeps the helper from failing the test at the first chunk. The
    // activation succeeds only if the chunks were staged in spite of the errors reported for them.
    EXPECT_EQ(miniport_update(rig, img, &rc, &download_error), 0u);
    EXPECT_EQ(download_error, ERROR_IO_DEVICE);
    EXPECT_EQ(rc, 0u);
    EXPECT_EQ(rig.drive->firmware_revision(), "KV020000");
}

TEST(NvmeInboxDriver, QuirkReportsMoreBytesThanGiven) {
    Rig rig(json::object(), Release::Win10, json{{"report_extra_bytes", 64}});
    auto q = protocol_query(49, 1, 1, 0, 4096);
    std::vector<uint8_t> out(48 + 4096, 0);
    uint32_t returned = 0;
    ASSERT_EQ(rig.ioctl(IOCTL_STORAGE_QUERY_PROPERTY, q, &out, &returned), 0u);
    // 48 + 4096 + 64 = 4208 is more than the buffer holds. The length field in the descriptor is
    // raised by the same 64, so code that trusts either number would read past the end.
    EXPECT_EQ(returned, out.size() + 64);
    EXPECT_EQ(get32(out, 28), 4096u + 64);
    // A setting of the wrong type is refused while the rig is being built, before a request can be
    // sent.
    EXPECT_THROW(Rig(json::object(), Release::Win10, json{{"report_extra_bytes", "many"}}),
                 kvsim::MachineError);
}

TEST(NvmeInboxDriver, DriverAndDriveFaults) {
    Rig rig;
    // The first request fails and the second goes through, so the garbage values are seen on a
    // request that reports success.
    rig.c.driver_faults.fail_nth = 1;
    rig.c.driver_faults.garbage_lengths = true;
    auto q = protocol_query(49, 1, 1, 0, 4096);
    std::vector<uint8_t> out(48 + 4096, 0);
    EXPECT_EQ(rig.ioctl(IOCTL_STORAGE_QUERY_PROPERTY, q, &out), ERROR_IO_DEVICE);
    ASSERT_EQ(rig.ioctl(IOCTL_STORAGE_QUERY_PROPERTY, q, &out), 0u);
    EXPECT_EQ(get32(out, 24), 0x7FFFFFF0u); // garbage offset
    EXPECT_EQ(get32(out, 28), 0x7FFFFFF0u); // garbage length

    // The first query uses up the one command the drive will answer. After that, the query and the
    // firmware request both report the missing device.
    Rig gone(json{{"faults", {{"disappear_after", 1}}}});
    q = protocol_query(49, 1, 1, 0, 4096);
    EXPECT_EQ(gone.ioctl(IOCTL_STORAGE_QUERY_PROPERTY, q, &out), 0u);
    EXPECT_EQ(gone.ioctl(IOCTL_STORAGE_QUERY_PROPERTY, q, &out), ERROR_DEVICE_NOT_CONNECTED);
    auto a = fw_activate_request(2);
    EXPECT_EQ(gone.ioctl_inout(IOCTL_SCSI_MINIPORT, a), ERROR_DEVICE_NOT_CONNECTED);

    Rig zero(json{{"faults", {{"zero_identify", true}}}});
    // Old data is replaced by EEh, so the zeros checked below must have come from this answer.
    std::fill(out.begin(), out.end(), 0xEE);
    ASSERT_EQ(zero.ioctl(IOCTL_STORAGE_QUERY_PROPERTY, q, &out), 0u);
    EXPECT_EQ(std::vector<uint8_t>(out.begin() + 48, out.end()), std::vector<uint8_t>(4096, 0));
}

TEST(NvmeInboxDriver, KvNvmePortRefusesMiniportRequests) {
    Rig rig(json::object(), Release::Win10, json::object(), "kv_nvme");
    // 28 bytes of header and 124 behind it, with the length field in agreement, so the refusal is
    // for the kind of request and not for a malformed buffer.
    std::vector<uint8_t> b(152, 0);
    put32(b, 0, 28);
    std::memcpy(&b[4], "NvmeMini", 8);
    put32(b, 16, 0xE0002000u);
    put32(b, 24, 152 - 28);
    EXPECT_EQ(rig.ioctl_inout(IOCTL_SCSI_MINIPORT, b), ERROR_INVALID_FUNCTION);
    // The same activation request is handled by the in-box driver in the tests above; on this port
    // it is refused as an unknown function before a slot or an image is considered.
    auto a = fw_activate_request(2);
    EXPECT_EQ(rig.ioctl_inout(IOCTL_SCSI_MINIPORT, a), ERROR_INVALID_FUNCTION);
}

TEST(NvmeInboxDriverConcurrent, TwoDrivesUpdateAtOnce) {
    Rig a(json{{"id", "a"}, {"activation", "reset"}});
    Rig b(json{{"id", "b"}, {"activation", "reset"}});
    auto img = image_for(kModel, "KV020000", {}, 60000);
    // Preset to failure. Each thread writes only its own pair, and the main thread reads them
    // after both joins, so no lock is needed for them.
    uint32_t rc_a = 1, rc_b = 1, e_a = 1, e_b = 1;
    // The threads share just the image, which the helper takes by const reference and copies; each
    // has its own rig and drive. What remains in common is the driver code, and state kept there
    // across drives could mix up the two updates.
    std::thread ta([&] { e_a = miniport_update(a, img, &rc_a); });
    std::thread tb([&] { e_b = miniport_update(b, img, &rc_b); });
    ta.join();
    tb.join();
    EXPECT_EQ(e_a, 0u);
    EXPECT_EQ(e_b, 0u);
    EXPECT_EQ(a.drive->firmware_revision(), "KV020000");
    EXPECT_EQ(b.drive->firmware_revision(), "KV020000");
}

} // namespace
