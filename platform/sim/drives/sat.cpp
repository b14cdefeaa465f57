#include "sim/drives/sat.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "sim/drives/ata_drive.h"
#include "sim/layouts/ata.h"
#include "sim/layouts/scsi.h"

namespace kvsim {

namespace {

namespace L = kvsim::layout;

void fixed_sense(ScsiIo& io, uint8_t key, uint8_t asc, uint8_t ascq) {
    io.sense_len = layout::fixed_sense(io.sense, sizeof io.sense, key, asc, ascq);
    io.status = L::kScsiStatusCheckCondition;
}

void illegal(ScsiIo& io, uint8_t asc) {
    io.transferred = 0;
    fixed_sense(io, L::kSenseKeyIllegalRequest, asc, 0x00);
}
constexpr uint64_t kLogicalSector = 512;

// The drive did not answer: the logical unit does not respond to selection.
void not_responding(ScsiIo& io) {
    io.transferred = 0;
    fixed_sense(io, L::kSenseKeyNotReady, 0x05, 0x00);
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
    io.status = L::kScsiStatusCheckCondition;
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

// The fields of an ATA PASS-THROUGH (12) or (16) CDB; `command` holds the registers.
struct PassThrough {
    AtaCommand command;
    uint8_t protocol = 0;
    bool extend = false;
    bool ck_cond = false;
    bool t_dir_in = false;
    uint8_t t_length = 0;
    bool byt_blok = false;
};

PassThrough decode_pass_through(const uint8_t* cdb, bool sixteen) {
    PassThrough p;
    p.protocol = cdb[L::kAptProtocolByte] >> L::kAptProtocolShift & 0x0F;
    p.extend = sixteen && (cdb[L::kAptProtocolByte] & L::kApt16Extend);
    p.ck_cond = cdb[L::kAptFlagsByte] & L::kAptCkCond;
    p.t_dir_in = cdb[L::kAptFlagsByte] & L::kAptTDir;
    p.t_length = cdb[L::kAptFlagsByte] & L::kAptTLengthMask;
    p.byt_blok = cdb[L::kAptFlagsByte] & L::kAptBytBlok;
    bool extend = p.extend;
    AtaCommand& c = p.command;
    if (sixteen) {
        c.feature = static_cast<uint16_t>((extend ? cdb[L::kApt16Features15_8] << 8 : 0) |
                                          cdb[L::kApt16Features7_0]);
        c.count = static_cast<uint16_t>((extend ? cdb[L::kApt16Count15_8] << 8 : 0) |
                                        cdb[L::kApt16Count7_0]);
        c.lba = uint64_t{cdb[L::kApt16LbaLow7_0]} | uint64_t{cdb[L::kApt16LbaMid7_0]} << 8 |
                uint64_t{cdb[L::kApt16LbaHigh7_0]} << 16;
        if (extend)
            c.lba |= uint64_t{cdb[L::kApt16LbaLow15_8]} << 24 |
                     uint64_t{cdb[L::kApt16LbaMid15_8]} << 32 |
                     uint64_t{cdb[L::kApt16LbaHigh15_8]} << 40;
        c.device = cdb[L::kApt16Device];
        c.command = cdb[L::kApt16Command];
    } else {
        c.feature = cdb[L::kApt12Features];
        c.count = cdb[L::kApt12Count];
        c.lba = uint64_t{cdb[L::kApt12LbaLow]} | uint64_t{cdb[L::kApt12LbaMid]} << 8 |
                uint64_t{cdb[L::kApt12LbaHigh]} << 16;
        c.device = cdb[L::kApt12Device];
        c.command = cdb[L::kApt12Command];
    }
    c.ext = extend;
    return p;
}

// What a PROTOCOL field asks for: a device reset, a command that moves its data one
// way (as the drive model names the protocol), or nothing a translator accepts.
struct ProtocolUse {
    enum class Kind { Reset, Command, Invalid } kind = Kind::Invalid;
    DataDirection dir = DataDirection::None;
    ata::Protocol proto = ata::Protocol::NonData;
};

ProtocolUse protocol_use(uint8_t protocol, bool t_dir_in) {
    using K = ProtocolUse::Kind;
    switch (protocol) {
    case 0: // hardware reset
    case 1: // software reset
        return {K::Reset};
    case 3:
        return {K::Command, DataDirection::None, ata::Protocol::NonData};
    case 4:
        return {K::Command, DataDirection::FromDevice, ata::Protocol::PioIn};
    case 5:
        return {K::Command, DataDirection::ToDevice, ata::Protocol::PioOut};
    case 10: // UDMA data-in
        return {K::Command, DataDirection::FromDevice, ata::Protocol::Dma};
    case 11: // UDMA data-out
        return {K::Command, DataDirection::ToDevice, ata::Protocol::Dma};
    case 6:
    case 12:
        return {K::Command, t_dir_in ? DataDirection::FromDevice : DataDirection::ToDevice,
                ata::Protocol::Dma};
    default:
        return {K::Invalid};
    }
}

// The transfer the CDB states: T_LENGTH names the field that holds it (01b
// FEATURE, 10b COUNT; 11b, the TPSIU, carries none of these commands), and
// BYT_BLOK says whether it counts bytes (0) or blocks (1) — with T_TYPE 0 of
// 512 bytes, with T_TYPE 1 of the logical sector size, 512 bytes on these
// drives as well. A data-moving protocol must state a transfer, and a
// non-data one none.
bool transfer_agrees(const PassThrough& p, DataDirection dir, const ScsiIo& io) {
    if (p.t_length == 3 || (dir == DataDirection::None) != (p.t_length == 0))
        return false;
    if (dir == DataDirection::None)
        return true;
    uint64_t field = p.t_length == 1 ? p.command.feature : p.command.count;
    uint64_t stated = p.byt_blok ? field * kLogicalSector : field;
    // The buffer is the pass-through's; its direction must agree with the
    // protocol and with T_DIR, and its length with the stated transfer: a
    // translator does not guess which of two disagreeing lengths is meant.
    return io.direction == dir && (dir == DataDirection::FromDevice) == p.t_dir_in && stated != 0 &&
           io.data_len == stated;
}

void pass_through(AtaDrive& drive, const SatOptions& options, ScsiIo& io, bool sixteen) {
    if (io.cdb_len < (sixteen ? 16u : 12u)) {
        illegal(io, L::kAscInvalidFieldInCdb);
        return;
    }
    PassThrough p = decode_pass_through(io.cdb, sixteen);
    AtaCommand& c = p.command;
    ProtocolUse use = protocol_use(p.protocol, p.t_dir_in);
    if (use.kind == ProtocolUse::Kind::Reset) {
        drive.reset();
        if (p.ck_cond) {
            AtaCommand sig; // the signature of an ATA device after reset
            sig.status = ata::kStatusGood;
            sig.out_count = 1;
            sig.out_lba = 1;
            ata_sense(io, options.fixed_sense, L::kSenseKeyRecoveredError, 0x00, 0x1D, sig, false);
        }
        return;
    }
    if (use.kind == ProtocolUse::Kind::Invalid) {
        illegal(io, L::kAscInvalidFieldInCdb);
        return;
    }
    // The protocol must be the one the command takes.
    if (auto want = ata::protocol_of(c.command, c.feature); want && *want != use.proto) {
        illegal(io, L::kAscInvalidFieldInCdb);
        return;
    }
    if (!transfer_agrees(p, use.dir, io)) {
        illegal(io, L::kAscInvalidFieldInCdb);
        return;
    }
    if (use.dir != DataDirection::None) {
        c.direction = use.dir;
        c.data = io.data;
        c.data_len = io.data_len;
    }
    drive.execute(c);
    if (c.gone) {
        not_responding(io);
        return;
    }
    io.transferred = c.transferred;
    if (c.status & 0x01)
        ata_sense(io, options.fixed_sense, L::kSenseKeyAbortedCommand, 0x00, 0x00, c, p.extend);
    else if (p.ck_cond)
        ata_sense(io, options.fixed_sense, L::kSenseKeyRecoveredError, 0x00, 0x1D, c, p.extend);
}

void request_sense(ScsiIo& io) {
    if (io.cdb_len < 6) {
        illegal(io, L::kAscInvalidFieldInCdb);
        return;
    }
    uint8_t s[layout::kSenseFixedLen];
    layout::fixed_sense(s, sizeof s, 0, 0, 0); // NO SENSE
    reply(io, s, sizeof s, io.cdb[4]);
}

// INQUIRY translated from IDENTIFY DEVICE: the standard data and VPD pages 00h, 80h, 83h.
void inquiry(AtaDrive& drive, ScsiIo& io) {
    const uint8_t* cdb = io.cdb;
    if (io.cdb_len < 6 || (cdb[1] & 0x02) || (!(cdb[1] & 0x01) && cdb[2] != 0)) {
        illegal(io, L::kAscInvalidFieldInCdb);
        return;
    }
    uint32_t alloc = uint32_t{cdb[3]} << 8 | cdb[4];
    auto id = drive.identify_data();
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
        illegal(io, L::kAscInvalidFieldInCdb);
        return;
    }
}

} // namespace

SatLayer::SatLayer(std::shared_ptr<AtaDrive> drive, SatOptions options)
    : drive_(std::move(drive)), options_(options) {}

void SatLayer::scsi(ScsiIo& io) {
    io.transferred = 0;
    io.status = 0;
    io.sense_len = 0;
    if (!io.cdb || io.cdb_len == 0) {
        illegal(io, L::kAscInvalidOpcode);
        return;
    }
    uint8_t op = io.cdb[0];
    if (op == L::kScsiOpAtaPassThrough16 || op == L::kScsiOpAtaPassThrough12) {
        pass_through(*drive_, options_, io, op == L::kScsiOpAtaPassThrough16);
        return;
    }
    if (drive_->gone()) {
        not_responding(io);
        return;
    }
    switch (op) {
    case L::kScsiOpTestUnitReady:
        return;
    case L::kScsiOpRequestSense:
        request_sense(io);
        return;
    case L::kScsiOpInquiry:
        inquiry(*drive_, io);
        return;
    default:
        illegal(io, L::kAscInvalidOpcode);
        return;
    }
}

} // namespace kvsim
