#include "sim/ata/sat.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "sim/ata/ata_drive.h"
#include "sim/layouts/ata.h"
#include "sim/layouts/scsi.h"

namespace kvsim {

namespace {

namespace L = kvsim::layout;

constexpr uint8_t kTestUnitReady = 0x00;
constexpr uint8_t kRequestSense = 0x03;
constexpr uint8_t kInquiry = 0x12;
constexpr uint8_t kAtaPassThrough12 = 0xA1;
constexpr uint8_t kAtaPassThrough16 = 0x85;

constexpr uint8_t kCheckCondition = 0x02;
constexpr uint8_t kKeyRecovered = 0x01;
constexpr uint8_t kKeyNotReady = 0x02;
constexpr uint8_t kKeyIllegalRequest = 0x05;
constexpr uint8_t kKeyAborted = 0x0B;

void fixed_sense(ScsiIo& io, uint8_t key, uint8_t asc, uint8_t ascq) {
    io.sense_len = layout::fixed_sense(io.sense, sizeof io.sense, key, asc, ascq);
    io.status = kCheckCondition;
}

void illegal(ScsiIo& io, uint8_t asc) {
    io.transferred = 0;
    fixed_sense(io, kKeyIllegalRequest, asc, 0x00);
}
constexpr uint8_t kInvalidOpcode = 0x20;
constexpr uint8_t kInvalidFieldInCdb = 0x24;

// The drive did not answer: the logical unit does not respond to selection.
void not_responding(ScsiIo& io) {
    io.transferred = 0;
    fixed_sense(io, kKeyNotReady, 0x05, 0x00);
}

// The return registers, in descriptor format (ATA Status Return descriptor) or in
// fixed format (registers in the INFORMATION and COMMAND-SPECIFIC INFORMATION fields).
void ata_sense(ScsiIo& io, bool fixed, uint8_t key, uint8_t asc, uint8_t ascq, const AtaCommand& c,
               bool extend) {
    std::memset(io.sense, 0, sizeof io.sense);
    uint64_t lba = c.out_lba;
    auto lb = [&](int i) { return static_cast<uint8_t>(lba >> (8 * i)); };
    if (fixed) {
        uint8_t* s = io.sense;
        s[0] = 0xF0; // current, VALID: the INFORMATION field holds registers
        s[2] = key;
        s[3] = c.error;
        s[4] = c.status;
        s[5] = c.out_device;
        s[6] = static_cast<uint8_t>(c.out_count);
        s[7] = 10;
        s[8] = static_cast<uint8_t>((extend ? 0x80 : 0) | ((c.out_count >> 8) ? 0x40 : 0) |
                                    ((lba >> 24) ? 0x20 : 0));
        s[9] = lb(0);
        s[10] = lb(1);
        s[11] = lb(2);
        s[12] = asc;
        s[13] = ascq;
        io.sense_len = 18;
    } else {
        uint8_t* s = io.sense;
        s[0] = 0x72;
        s[1] = key;
        s[2] = asc;
        s[3] = ascq;
        s[7] = 14;
        uint8_t* d = s + 8;
        d[0] = 0x09;
        d[1] = 0x0C;
        d[2] = extend ? 0x01 : 0x00;
        d[3] = c.error;
        d[4] = static_cast<uint8_t>(c.out_count >> 8);
        d[5] = static_cast<uint8_t>(c.out_count);
        d[6] = lb(3);
        d[7] = lb(0);
        d[8] = lb(4);
        d[9] = lb(1);
        d[10] = lb(5);
        d[11] = lb(2);
        d[12] = c.out_device;
        d[13] = c.status;
        io.sense_len = 22;
    }
    io.status = kCheckCondition;
}

void reply(ScsiIo& io, const uint8_t* src, size_t n, uint32_t alloc) {
    size_t k =
        std::min<size_t>({n, alloc, io.direction == DataDirection::FromDevice ? io.data_len : 0});
    if (k)
        std::memcpy(io.data, src, k);
    io.transferred = static_cast<uint32_t>(k);
    io.status = 0;
    io.sense_len = 0;
}

// IDENTIFY strings come byte-pair swapped; INQUIRY wants them in reading order.
std::string id_string(const std::array<uint8_t, 512>& id, size_t off, size_t len) {
    std::string s(len, ' ');
    for (size_t i = 0; i < len; ++i)
        s[i] = static_cast<char>(id[off + (i ^ 1)]);
    return s;
}

} // namespace

SatLayer::SatLayer(std::shared_ptr<AtaDrive> drive, SatOptions options)
    : drive_(std::move(drive)), options_(options) {}

void SatLayer::scsi(ScsiIo& io) {
    io.transferred = 0;
    io.status = 0;
    io.sense_len = 0;
    if (!io.cdb || io.cdb_len == 0) {
        illegal(io, kInvalidOpcode);
        return;
    }
    const uint8_t* cdb = io.cdb;
    uint8_t op = cdb[0];

    if (op == kAtaPassThrough16 || op == kAtaPassThrough12) {
        bool sixteen = op == kAtaPassThrough16;
        if (io.cdb_len < (sixteen ? 16u : 12u)) {
            illegal(io, kInvalidFieldInCdb);
            return;
        }
        uint8_t protocol = cdb[1] >> 1 & 0x0F;
        bool extend = sixteen && (cdb[1] & 0x01);
        bool ck_cond = cdb[2] & 0x20;
        bool t_dir_in = cdb[2] & 0x08;
        AtaCommand c;
        if (sixteen) {
            c.feature = static_cast<uint16_t>((extend ? cdb[3] << 8 : 0) | cdb[4]);
            c.count = static_cast<uint16_t>((extend ? cdb[5] << 8 : 0) | cdb[6]);
            c.lba = uint64_t{cdb[8]} | uint64_t{cdb[10]} << 8 | uint64_t{cdb[12]} << 16;
            if (extend)
                c.lba |= uint64_t{cdb[7]} << 24 | uint64_t{cdb[9]} << 32 | uint64_t{cdb[11]} << 40;
            c.device = cdb[13];
            c.command = cdb[14];
        } else {
            c.feature = cdb[3];
            c.count = cdb[4];
            c.lba = uint64_t{cdb[5]} | uint64_t{cdb[6]} << 8 | uint64_t{cdb[7]} << 16;
            c.device = cdb[8];
            c.command = cdb[9];
        }
        c.ext = extend;

        DataDirection dir; // what the protocol moves
        switch (protocol) {
        case 0: // hardware reset
        case 1: // software reset
            drive_->reset();
            if (ck_cond) {
                AtaCommand sig; // the signature of an ATA device after reset
                sig.status = ata::kStatusGood;
                sig.out_count = 1;
                sig.out_lba = 1;
                ata_sense(io, options_.fixed_sense, kKeyRecovered, 0x00, 0x1D, sig, false);
            }
            return;
        case 3:
            dir = DataDirection::None;
            break;
        case 4:
        case 10:
            dir = DataDirection::FromDevice;
            break;
        case 5:
        case 11:
            dir = DataDirection::ToDevice;
            break;
        case 6:
        case 12:
            dir = t_dir_in ? DataDirection::FromDevice : DataDirection::ToDevice;
            break;
        default:
            illegal(io, kInvalidFieldInCdb);
            return;
        }
        // The transfer is the pass-through's buffer; its direction must agree with the
        // protocol and with T_DIR.
        if (dir != DataDirection::None) {
            if (io.direction != dir || (dir == DataDirection::FromDevice) != t_dir_in ||
                io.data_len == 0) {
                illegal(io, kInvalidFieldInCdb);
                return;
            }
            c.direction = dir;
            c.data = io.data;
            c.data_len = io.data_len;
        }
        drive_->execute(c);
        if (c.gone) {
            not_responding(io);
            return;
        }
        io.transferred = c.transferred;
        if (c.status & 0x01)
            ata_sense(io, options_.fixed_sense, kKeyAborted, 0x00, 0x00, c, extend);
        else if (ck_cond)
            ata_sense(io, options_.fixed_sense, kKeyRecovered, 0x00, 0x1D, c, extend);
        return;
    }

    if (drive_->gone()) {
        not_responding(io);
        return;
    }

    switch (op) {
    case kTestUnitReady:
        return;
    case kRequestSense: {
        if (io.cdb_len < 6) {
            illegal(io, kInvalidFieldInCdb);
            return;
        }
        uint8_t s[layout::kSenseFixedLen];
        layout::fixed_sense(s, sizeof s, 0, 0, 0); // NO SENSE
        reply(io, s, sizeof s, cdb[4]);
        return;
    }
    case kInquiry: {
        if (io.cdb_len < 6 || (cdb[1] & 0x02) || (!(cdb[1] & 0x01) && cdb[2] != 0)) {
            illegal(io, kInvalidFieldInCdb);
            return;
        }
        uint32_t alloc = uint32_t{cdb[3]} << 8 | cdb[4];
        auto id = drive_->identify_data();
        std::string model = id_string(id, L::kIdentifyModel, L::kIdentifyModelLen);
        std::string serial = id_string(id, L::kIdentifySerial, L::kIdentifySerialLen);
        std::string fw = id_string(id, L::kIdentifyFirmware, L::kIdentifyFirmwareLen);
        if (!(cdb[1] & 0x01)) {
            uint8_t d[96] = {};
            d[2] = 0x06; // SPC-4
            d[3] = 0x02;
            d[4] = sizeof d - 5;
            d[7] = 0x02;
            std::memcpy(d + 8, "ATA     ", 8);
            std::memcpy(d + 16, model.data(), 16);
            // The last four characters of the revision, or the first four when the
            // last four are blank.
            std::string rev = fw.substr(4, 4) == "    " ? fw.substr(0, 4) : fw.substr(4, 4);
            std::memcpy(d + 32, rev.data(), 4);
            reply(io, d, sizeof d, alloc);
            return;
        }
        switch (cdb[2]) {
        case 0x00: {
            uint8_t d[] = {0, 0x00, 0, 3, 0x00, 0x80, 0x83};
            reply(io, d, sizeof d, alloc);
            return;
        }
        case 0x80: {
            uint8_t d[4 + L::kIdentifySerialLen] = {0, 0x80, 0, L::kIdentifySerialLen};
            std::memcpy(d + 4, serial.data(), L::kIdentifySerialLen);
            reply(io, d, sizeof d, alloc);
            return;
        }
        case 0x83: {
            // T10 vendor id designator: "ATA", the model and the serial number.
            constexpr size_t n = 8 + L::kIdentifyModelLen + L::kIdentifySerialLen;
            uint8_t d[4 + 4 + n] = {0, 0x83, 0, 4 + n, 0x02, 0x01, 0, n};
            std::memcpy(d + 8, "ATA     ", 8);
            std::memcpy(d + 16, model.data(), L::kIdentifyModelLen);
            std::memcpy(d + 16 + L::kIdentifyModelLen, serial.data(), L::kIdentifySerialLen);
            reply(io, d, sizeof d, alloc);
            return;
        }
        default:
            illegal(io, kInvalidFieldInCdb);
            return;
        }
    }
    default:
        illegal(io, kInvalidOpcode);
        return;
    }
}

} // namespace kvsim
