#include "sim/drivers/ata_driver_common.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "sim/layouts/ata.h"
#include "sim/layouts/scsi.h"
#include "win/base.h"

namespace kvsim {

namespace {

namespace L = kvsim::layout;

// STATUS_REVISION_MISMATCH as DeviceIoControl reports it: a header whose Length is not
// the size of the structure this 32-bit system knows.

// What a driver set to return garbage puts into its replies.
constexpr uint32_t kGarbageTransferLength = 0xFFFFFFF0u;
constexpr uint32_t kGarbageDataOffset = 0xFFFFFFF8u;

bool setting_flag(const json& settings, const char* key) {
    if (!settings.is_object())
        return false;
    auto it = settings.find(key);
    return it != settings.end() && it->is_boolean() && it->get<bool>();
}

} // namespace

std::shared_ptr<AtaDrive> AtaDiskDriver::ata_drive(const OpenTarget& t) const {
    Attachment* a = attachment(t);
    return a ? ata_drive_of(a->drive) : nullptr;
}

bool AtaDiskDriver::garbage(Attachment& a) {
    if (driver_garbage_lengths())
        return true;
    std::lock_guard g(a.drive->mutex);
    return a.drive->faults.garbage_lengths;
}

std::string AtaDiskDriver::identify_revision(AtaDrive& d) {
    auto id = d.identify_data();
    std::string s(L::kIdentifyFirmwareLen, ' ');
    for (size_t i = 0; i < s.size(); ++i)
        s[i] = static_cast<char>(id[L::kIdentifyFirmware + (i ^ 1)]);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\0'))
        s.pop_back();
    return s;
}

uint32_t AtaDiskDriver::payload_max_size(const AtaDriveConfig& c) {
    uint32_t blocks = c.dm_max_blocks == 0 ? 0xFFFF : c.dm_max_blocks;
    return blocks * 512;
}

ScsiTarget* AtaDiskDriver::scsi_target(const OpenTarget& t) {
    Attachment* a = attachment(t);
    if (a == nullptr)
        return nullptr;
    auto d = ata_drive_of(a->drive);
    if (!d)
        return nullptr;
    SatOptions o;
    o.fixed_sense = controller_ && setting_flag(controller_->settings, "sat_fixed_sense");
    std::lock_guard g(driver_mutex_);
    auto& slot = sat_[d.get()];
    if (!slot)
        slot = std::make_unique<SatLayer>(d, o);
    return slot.get();
}

win::DWORD AtaDiskDriver::ata_pass_through(const OpenTarget& t, IoRequest& r) {
    Attachment* a = attachment(t);
    auto d = a ? ata_drive_of(a->drive) : nullptr;
    if (!d)
        return win::ERROR_INVALID_FUNCTION;
    constexpr uint32_t hdr = sizeof(L::AtaPassThroughEx);
    if (r.in == nullptr || r.out == nullptr || r.in_len < hdr || r.out_len < hdr)
        return win::ERROR_INVALID_PARAMETER;
    L::AtaPassThroughEx apt;
    std::memcpy(&apt, r.in, hdr);
    if (apt.Length != hdr)
        return L::kErrorRevisionMismatch;
    bool in = apt.AtaFlags & L::kAtaFlagsDataIn;
    bool out = apt.AtaFlags & L::kAtaFlagsDataOut;
    if (in && out)
        return win::ERROR_INVALID_PARAMETER;
    uint32_t len = (in || out) ? apt.DataTransferLength : 0;
    // The data area lies after the header and inside the buffer it travels in; 64-bit
    // sums so that no offset wraps around.
    if (len != 0) {
        uint64_t end = uint64_t{apt.DataBufferOffset} + len;
        if (apt.DataBufferOffset < hdr || (out && end > r.in_len) || (in && end > r.out_len))
            return win::ERROR_INVALID_PARAMETER;
    }

    const uint8_t* cur = apt.CurrentTaskFile;
    const uint8_t* prev = apt.PreviousTaskFile;
    bool ext = apt.AtaFlags & L::kAtaFlags48BitCommand;
    win::DWORD fault = driver_command(cur[L::kTaskCommand], len);
    if (fault != win::ERROR_SUCCESS)
        return fault;

    std::vector<uint8_t> data(len, 0);
    if (out && len)
        std::memcpy(data.data(), r.in + apt.DataBufferOffset, len);
    AtaCommand c;
    c.feature = cur[L::kTaskFeatures];
    c.count = cur[L::kTaskCount];
    c.lba = uint64_t{cur[L::kTaskLbaLow]} | uint64_t{cur[L::kTaskLbaMid]} << 8 |
            uint64_t{cur[L::kTaskLbaHigh]} << 16;
    if (ext) {
        c.feature |= static_cast<uint16_t>(prev[L::kTaskFeatures] << 8);
        c.count |= static_cast<uint16_t>(prev[L::kTaskCount] << 8);
        c.lba |= uint64_t{prev[L::kTaskLbaLow]} << 24 | uint64_t{prev[L::kTaskLbaMid]} << 32 |
                 uint64_t{prev[L::kTaskLbaHigh]} << 40;
    }
    c.device = cur[L::kTaskDevice];
    c.command = cur[L::kTaskCommand];
    c.ext = ext;
    c.direction = len == 0 ? DataDirection::None
                  : in     ? DataDirection::FromDevice
                           : DataDirection::ToDevice;
    c.data = data.data();
    c.data_len = len;
    // The port runs the command by ATA_FLAGS_USE_DMA and the direction flags; a
    // command issued with a protocol other than its own never completes its transfer,
    // and the drive aborts it.
    ata::Protocol issued = (apt.AtaFlags & L::kAtaFlagsUseDma) ? ata::Protocol::Dma
                           : len == 0                          ? ata::Protocol::NonData
                           : in                                ? ata::Protocol::PioIn
                                                               : ata::Protocol::PioOut;
    if (auto want = ata::protocol_of(c.command, c.feature); want && *want != issued) {
        c.status = ata::kStatusAborted;
        c.error = ata::kErrorAbort;
    } else {
        d->execute(c);
    }
    if (c.gone)
        return win::ERROR_DEVICE_NOT_CONNECTED;

    // The registers come back in both task files; for a 28-bit command the previous
    // task file is left as it was sent.
    L::AtaPassThroughEx reply = apt;
    uint8_t* rc = reply.CurrentTaskFile;
    rc[L::kTaskFeatures] = c.error;
    rc[L::kTaskCount] = static_cast<uint8_t>(c.out_count);
    rc[L::kTaskLbaLow] = static_cast<uint8_t>(c.out_lba);
    rc[L::kTaskLbaMid] = static_cast<uint8_t>(c.out_lba >> 8);
    rc[L::kTaskLbaHigh] = static_cast<uint8_t>(c.out_lba >> 16);
    rc[L::kTaskDevice] = c.out_device;
    rc[L::kTaskCommand] = c.status;
    rc[7] = 0;
    if (ext) {
        uint8_t* rp = reply.PreviousTaskFile;
        rp[L::kTaskFeatures] = 0;
        rp[L::kTaskCount] = static_cast<uint8_t>(c.out_count >> 8);
        rp[L::kTaskLbaLow] = static_cast<uint8_t>(c.out_lba >> 24);
        rp[L::kTaskLbaMid] = static_cast<uint8_t>(c.out_lba >> 32);
        rp[L::kTaskLbaHigh] = static_cast<uint8_t>(c.out_lba >> 40);
    }
    // What the drive actually moved, in either direction: a data-out buffer longer than
    // the blocks the command asks for is not all taken.
    uint32_t moved = std::min(c.transferred, len);
    reply.DataTransferLength = moved;
    if (garbage(*a)) {
        reply.DataTransferLength = kGarbageTransferLength;
        reply.DataBufferOffset = kGarbageDataOffset;
    }
    std::memcpy(r.out, &reply, hdr);
    r.returned = hdr;
    if (in && moved) {
        std::memcpy(r.out + apt.DataBufferOffset, data.data(), moved);
        r.returned = apt.DataBufferOffset + moved;
    }
    return win::ERROR_SUCCESS;
}

AtaDiskDriver::FwResult AtaDiskDriver::download_chunk(AtaDrive& d, uint64_t offset,
                                                      const uint8_t* data, uint32_t len) {
    FwResult res;
    res.fault = driver_command(ata::kCmdDownloadMicrocode, len);
    if (res.fault != win::ERROR_SUCCESS) {
        res.outcome = FwOutcome::Fault;
        return res;
    }
    uint32_t blocks = len / 512;
    uint32_t block_offset = static_cast<uint32_t>(offset / 512);
    std::vector<uint8_t> buf(data, data + len);
    AtaCommand c;
    c.command = ata::kCmdDownloadMicrocode;
    c.feature = ata::kDmOffsetsDeferred;
    c.count = static_cast<uint8_t>(blocks);
    c.lba = (blocks >> 8 & 0xFF) | uint64_t{block_offset & 0xFFFF} << 8;
    c.direction = DataDirection::ToDevice;
    c.data = buf.data();
    c.data_len = len;
    d.execute(c);
    if (c.gone)
        res.outcome = FwOutcome::Gone;
    else if (c.status & 0x01)
        res.outcome = FwOutcome::Aborted;
    return res;
}

AtaDiskDriver::FwResult AtaDiskDriver::activate(AtaDrive& d) {
    FwResult res;
    res.fault = driver_command(ata::kCmdDownloadMicrocode, 0);
    if (res.fault != win::ERROR_SUCCESS) {
        res.outcome = FwOutcome::Fault;
        return res;
    }
    AtaCommand c;
    c.command = ata::kCmdDownloadMicrocode;
    c.feature = ata::kDmActivate;
    d.execute(c);
    if (c.gone)
        res.outcome = FwOutcome::Gone;
    else if (c.status & 0x01)
        res.outcome = FwOutcome::Aborted;
    res.waits_for = c.waits_for;
    return res;
}

} // namespace kvsim
