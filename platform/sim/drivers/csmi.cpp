/*
 * Answers CSMI requests from a RaidModel, building each reply in the SrbRequest's buffer.
 * csmi_request is the way in: it checks the signature, finds the table row for signature and
 * control code, applies a configured fault, checks the buffer size and then calls one handler. The
 * handlers write at fixed offsets on the strength of that size check, so they must not be called
 * around it. Results travel on two levels: `error` is the outcome of DeviceIoControl, while
 * srb_finish sets a CSMI status, so a refused request can still be a successful DeviceIoControl.
 */
#include "sim/drivers/csmi.h"

#include <algorithm>
#include <cstring>

#include "sim/drives/ata_drive.h"
#include "sim/drives/sat.h"
#include "sim/drives/scsi_drive.h"
#include "sim/layouts/csmi.h"
#include "win/base.h"

namespace kvsim {
namespace {

namespace L = kvsim::layout;

// 2147483647 sets or drives, which raid_info reports under a Garbage fault whatever the model
// holds.
constexpr uint32_t kGarbageCount = 0x7FFFFFFFu;

// What DeviceIoControl and the header say for a request with a fault set; None lets
// the request run.
bool apply_fault(RaidFault f, IoRequest& r, SrbRequest& q, win::DWORD& error) {
    switch (f) {
    case RaidFault::Fail:
        error = win::ERROR_IO_DEVICE;
        return true;
    case RaidFault::ReturnCode:
        // The call succeeds and only the CSMI status says failure, the reverse of Fail, which
        // finishes no reply.
        srb_finish(r, q, L::kCsmiSasStatusFailed);
        error = win::ERROR_SUCCESS;
        return true;
    case RaidFault::Short:
        srb_finish(r, q, L::kCsmiSasStatusSuccess, true);
        error = win::ERROR_SUCCESS;
        return true;
    // Garbage and Flood let the request run because they change the content of an answer:
    // phy_info, raid_info and raid_config look the fault up again themselves. A handler that does
    // not ask, such as stp, runs as if no fault were set.
    case RaidFault::None:
    case RaidFault::Garbage:
    case RaidFault::Flood:
        break;
    }
    return false;
}

// Copies the identity out under the drive's mutex, so the caller can use it without holding the
// lock. The const_cast is needed because locking modifies the mutex of a drive reached as const.
DriveIdentity identity_of(const Drive& d) {
    std::lock_guard g(const_cast<Drive&>(d).mutex);
    return d.identity();
}

uint8_t target_protocol(const RaidDevice& d) {
    // A device may have no drive behind it; it is then reported as an SMP target.
    if (!d.drive)
        return L::kCsmiSasProtocolSmp;
    if (ata_drive_of(d.drive))
        return L::kCsmiSasProtocolSata;
    if (std::dynamic_pointer_cast<ScsiDrive>(d.drive))
        return L::kCsmiSasProtocolSsp;
    return 0; // NVMe behind a RAID driver speaks none of the SAS protocols
}

// Writes all n bytes or none, so a field that would run past the buffer is skipped rather than
// cut.
void put_bytes(SrbRequest& q, uint32_t off, const uint8_t* src, size_t n) {
    if (q.fits(off, n))
        std::memcpy(q.buf.data() + off, src, n);
}

void put_text_at(SrbRequest& q, uint32_t off, size_t width, const std::string& s) {
    if (q.fits(off, width))
        put_text(q.buf.data() + off, width, s);
}

void driver_info(const CsmiIdentity& who, IoRequest& r, SrbRequest& q) {
    // Clears the whole field and keeps its last byte zero: with a width of 81 at most 80
    // characters are copied, so the text ends in a NUL.
    auto zero_text = [&](uint32_t off, size_t width, const std::string& s) {
        std::memset(q.buf.data() + off, 0, width);
        std::memcpy(q.buf.data() + off, s.data(), std::min(width - 1, s.size()));
    };
    zero_text(L::kCsmiDriverInfoName, 81, who.name);
    zero_text(L::kCsmiDriverInfoDescription, 81, who.description);
    const uint16_t revisions[6] = {17, 9, 1, 1009, 0, 82}; // driver 17.9.1.1009, CSMI 0.82
    // The six 16-bit values go out in one copy, so their order must match the revision fields from
    // kCsmiDriverInfoMajor on.
    std::memcpy(q.buf.data() + L::kCsmiDriverInfoMajor, revisions, sizeof revisions);
    srb_finish(r, q, L::kCsmiSasStatusSuccess);
}

void phy_info(const RaidModel& m, const CsmiIdentity& who, IoRequest& r, SrbRequest& q) {
    // Clears the count and the entries first, so unused phy slots read as zero instead of
    // returning the caller's bytes.
    std::memset(q.buf.data() + L::kCsmiPhyInfoCount, 0, L::kCsmiPhyInfoSize - L::kCsmiPhyInfoCount);
    uint32_t n = 0;
    for (const RaidDevice& d : m.devices) {
        // n counts entries written, not devices seen, so a device off a phy leaves no gap: with
        // devices on, off and on a phy, the two reported take slots 0 and 1. Devices beyond
        // kCsmiMaxPhys are dropped.
        if (!d.on_phy || n == L::kCsmiMaxPhys)
            continue;
        uint32_t e = L::kCsmiPhyInfoPhys + n * L::kCsmiPhyEntitySize;
        uint32_t own = e + L::kCsmiPhyIdentify, att = e + L::kCsmiPhyAttached;
        q.put8(own + L::kCsmiIdentifyDeviceType, L::kCsmiSasEndDevice);
        q.put8(own + L::kCsmiIdentifyInitiatorProtocol,
               L::kCsmiSasProtocolSata | L::kCsmiSasProtocolSmp | L::kCsmiSasProtocolStp |
                   L::kCsmiSasProtocolSsp);
        put_bytes(q, own + L::kCsmiIdentifySasAddress, who.sas_address.data(), 8);
        q.put8(own + L::kCsmiIdentifyPhyIdentifier, d.phy);
        q.put8(e + L::kCsmiPhyPortIdentifier, d.port);
        q.put8(e + L::kCsmiPhyNegotiatedLinkRate, L::kCsmiSasLinkRate60Gbps);
        q.put8(e + L::kCsmiPhyMinimumLinkRate, 0x08);
        q.put8(e + L::kCsmiPhyMaximumLinkRate, L::kCsmiSasLinkRate60Gbps);
        q.put8(att + L::kCsmiIdentifyDeviceType, d.device_type);
        q.put8(att + L::kCsmiIdentifyTargetProtocol, target_protocol(d));
        put_bytes(q, att + L::kCsmiIdentifySasAddress, d.sas_address.data(), 8);
        ++n;
    }
    // Under Garbage the count says 255 while the entries stay as built above.
    q.put8(L::kCsmiPhyInfoCount,
           m.fault("phy_info") == RaidFault::Garbage ? uint8_t{0xFF} : static_cast<uint8_t>(n));
    srb_finish(r, q, L::kCsmiSasStatusSuccess);
}

// Sets, and drives per set, under a Flood fault. raid_info announces this number and raid_config
// answers every index below it; 255 is also the most a one-byte drive count can hold.
constexpr uint32_t kFloodCount = 255;

void raid_info(const RaidModel& m, IoRequest& r, SrbRequest& q) {
    const RaidFault f = m.fault("raid_info");
    const bool garbage = f == RaidFault::Garbage;
    const bool flood = f == RaidFault::Flood;
    q.put32(L::kCsmiRaidInfoNumSets, garbage ? kGarbageCount
                                     : flood ? kFloodCount
                                             : static_cast<uint32_t>(m.sets.size()));
    q.put32(L::kCsmiRaidInfoMaxDrives, garbage ? kGarbageCount
                                       : flood ? kFloodCount
                                               : m.max_drives_per_set);
    srb_finish(r, q, L::kCsmiSasStatusSuccess);
}

// A flooded set: 255 drives, each with a SAS address no other drive starts with.
void flood_config(IoRequest& r, SrbRequest& q, uint32_t index) {
    std::memset(q.buf.data() + L::kCsmiRaidConfigCapacity, 0,
                q.size() - L::kCsmiRaidConfigCapacity);
    q.put8(L::kCsmiRaidConfigType, 0);
    q.put8(L::kCsmiRaidConfigStatus, L::kCsmiSasRaidSetStatusOk);
    q.put8(L::kCsmiRaidConfigDriveCount, static_cast<uint8_t>(kFloodCount));
    // The size check in csmi_request guarantees kCsmiRaidConfigDrives bytes, so the subtraction
    // cannot wrap. Entries without room are left out, though the drive count still says 255.
    uint32_t room = (q.size() - L::kCsmiRaidConfigDrives) / L::kCsmiDriveSize;
    for (uint32_t k = 0; k < kFloodCount && k < room; ++k) {
        uint32_t e = L::kCsmiRaidConfigDrives + k * L::kCsmiDriveSize;
        // Index and k are both below 255 and fit a byte each without loss, which keeps the
        // addresses distinct: set 2, drive 7 gets 5F 02 07 00 00 00 00 01.
        const uint8_t sas[8] = {
            0x5F, static_cast<uint8_t>(index), static_cast<uint8_t>(k), 0, 0, 0, 0, 1};
        put_text_at(q, e + L::kCsmiDriveModel, 40, "FLOOD");
        put_text_at(q, e + L::kCsmiDriveSerial, 40,
                    "FLOOD" + std::to_string(index) + "-" + std::to_string(k));
        put_bytes(q, e + L::kCsmiDriveSasAddress, sas, 8);
        q.put8(e + L::kCsmiDriveStatus, L::kCsmiSasDriveStatusOk);
        q.put8(e + L::kCsmiDriveUsage, L::kCsmiSasDriveConfigMember);
    }
    srb_finish(r, q, L::kCsmiSasStatusSuccess);
}

void raid_config(const RaidModel& m, IoRequest& r, SrbRequest& q) {
    uint32_t index = q.u32(L::kCsmiRaidConfigIndex);
    // Tested before the range check, because flooded indexes run up to 254 however few sets the
    // model has. Index 255 and above go on to that check.
    if (m.fault("raid_config") == RaidFault::Flood && index < kFloodCount) {
        flood_config(r, q, index);
        return;
    }
    if (index >= m.sets.size()) {
        srb_finish(r, q, L::kCsmiSasRaidSetOutOfRange);
        return;
    }
    const RaidSet& s = m.sets[index];
    std::memset(q.buf.data() + L::kCsmiRaidConfigCapacity, 0,
                q.size() - L::kCsmiRaidConfigCapacity);
    q.put32(L::kCsmiRaidConfigCapacity, 0x7470C058); // blocks of the volume, any size
    q.put32(L::kCsmiRaidConfigStripe, 128);
    q.put8(L::kCsmiRaidConfigType, s.raid_type);
    q.put8(L::kCsmiRaidConfigStatus, L::kCsmiSasRaidSetStatusOk);
    const bool garbage = m.fault("raid_config") == RaidFault::Garbage;
    q.put8(L::kCsmiRaidConfigDriveCount,
           garbage ? uint8_t{0xFF} : static_cast<uint8_t>(s.members.size()));
    // bDriveCount says how many Drives[] entries follow, so a list cut to the buffer
    // would describe drives it does not hold: a buffer without room for every drive of
    // the set gets the fixed part alone, its bDriveCount saying the room it needs.
    uint32_t room = (q.size() - L::kCsmiRaidConfigDrives) / L::kCsmiDriveSize;
    // Garbage skips this refusal: it claims 255 drives and fills in just the members that fit.
    if (!garbage && s.members.size() > room) {
        srb_finish(r, q, L::kCsmiSasRaidSetBufferTooSmall);
        return;
    }
    for (uint32_t k = 0; k < s.members.size() && k < room; ++k) {
        // Members are indexes into m.devices, and the entry must have a drive, since it is
        // dereferenced on the next line. The same index goes out as the drive index below.
        const RaidDevice& d = m.devices[s.members[k]];
        DriveIdentity id = identity_of(*d.drive);
        uint32_t e = L::kCsmiRaidConfigDrives + k * L::kCsmiDriveSize;
        put_text_at(q, e + L::kCsmiDriveModel, 40, id.product);
        put_text_at(q, e + L::kCsmiDriveFirmware, 8, id.revision);
        put_text_at(q, e + L::kCsmiDriveSerial, 40, id.serial);
        put_bytes(q, e + L::kCsmiDriveSasAddress, d.sas_address.data(), 8);
        q.put8(e + L::kCsmiDriveStatus, L::kCsmiSasDriveStatusOk);
        q.put8(e + L::kCsmiDriveUsage, L::kCsmiSasDriveConfigMember);
        q.put32(e + L::kCsmiDriveIndex, static_cast<uint32_t>(s.members[k]));
    }
    srb_finish(r, q, L::kCsmiSasStatusSuccess);
}

// ATA commands that use the 48-bit register set: the FIS always carries both halves,
// the drive reads the upper one only for these.
bool is_48bit(uint8_t command) {
    static const uint8_t ext[] = {0x24, 0x25, 0x27, 0x29, 0x2F, 0x34, 0x35, 0x37, 0x39,
                                  0x3F, 0x42, 0x43, 0x47, 0x57, 0x60, 0x61, 0xEA};
    return std::find(std::begin(ext), std::end(ext), command) != std::end(ext);
}

void stp(const RaidModel& m, IoRequest& r, SrbRequest& q, win::DWORD& error) {
    error = win::ERROR_SUCCESS;
    uint32_t len = q.u32(L::kStpDataLength);
    uint32_t flags = q.u32(L::kStpFlags);
    // len comes from the caller and sizes the copies below, so it is checked against the buffer
    // first. The fixed fields can be read before that because the table row for stp demands
    // kStpData bytes.
    if (q.size() < L::kStpData || !q.fits(L::kStpData, len)) {
        srb_finish(r, q, L::kCsmiSasStatusInvalidParameter);
        return;
    }
    const RaidDevice* d = m.by_sas_address(q.buf.data() + L::kStpDestinationSasAddress);
    if (!d) {
        srb_finish(r, q, L::kCsmiSasNoDeviceAddress);
        return;
    }
    auto ata = ata_drive_of(d->drive);
    if (!ata) {
        srb_finish(r, q, L::kCsmiSasNoSataDevice);
        return;
    }
    const uint8_t* fis = q.buf.data() + L::kStpCommandFis;
    // Only a host-to-device register FIS with the C bit set carries a command; with the bit clear
    // it is a device control update.
    if (fis[0] != L::kFisRegH2D || (fis[1] & 0x80) == 0) {
        srb_finish(r, q, L::kCsmiSasStatusInvalidParameter);
        return;
    }
    AtaCommand c;
    c.command = fis[2];
    c.ext = is_48bit(c.command);
    // The upper halves count only for 48-bit commands. With fis[12] = 0 and fis[13] = 1 the count
    // below is 256 for command 0x25, which is in the table, and 0 for a command that is not.
    c.feature = static_cast<uint16_t>(fis[3] | (c.ext ? fis[11] << 8 : 0));
    c.count = static_cast<uint16_t>(fis[12] | (c.ext ? fis[13] << 8 : 0));
    c.lba = uint64_t{fis[4]} | uint64_t{fis[5]} << 8 | uint64_t{fis[6]} << 16;
    if (c.ext)
        c.lba |= uint64_t{fis[8]} << 24 | uint64_t{fis[9]} << 32 | uint64_t{fis[10]} << 40;
    // For a 28-bit command c.lba holds just 24 bits; ATA keeps bits 24 to 27 in the low half of
    // the device register, which is passed on whole.
    c.device = fis[7];
    bool reads = flags & L::kCsmiSasStpRead, writes = flags & L::kCsmiSasStpWrite;
    // The driver programs a DMA transfer before the drive sees the command, so a DMA
    // request that moves data must say which way; it is refused otherwise.
    if (!reads && !writes && (flags & (L::kCsmiSasStpDma | L::kCsmiSasStpDmaQueued)) && len != 0) {
        srb_finish(r, q, L::kCsmiSasStatusInvalidParameter);
        return;
    }
    // With both directions set, or neither, the command runs without data and the length is
    // dropped. A request with len 512, no direction and no DMA flag therefore reaches the drive
    // with a length of 0, while the same request with a DMA flag was refused above.
    if (len == 0 || (reads && writes) || (!reads && !writes)) {
        c.direction = DataDirection::None;
        len = 0;
    } else {
        c.direction = reads ? DataDirection::FromDevice : DataDirection::ToDevice;
    }
    // The drive works on a copy, so the request's data area stays as it was if the drive turns out
    // to be gone.
    std::vector<uint8_t> data(q.buf.begin() + L::kStpData, q.buf.begin() + L::kStpData + len);
    // A read starts from zeros, so where the drive fills less than len the caller does not get its
    // own input back as data.
    if (reads)
        std::fill(data.begin(), data.end(), 0);
    c.data = data.data();
    c.data_len = len;
    ata->execute(c);
    // A drive that is gone fails DeviceIoControl itself and sets no CSMI status, unlike the
    // refusals above.
    if (c.gone) {
        error = win::ERROR_DEVICE_NOT_CONNECTED;
        return;
    }
    uint8_t* st = q.buf.data() + L::kStpStatusFis;
    // The register FIS is 20 bytes long; those not set below stay zero.
    std::memset(st, 0, 20);
    st[0] = L::kFisRegD2H;
    st[2] = c.status;
    st[3] = c.error;
    // The LBA is split around the device byte: 0x010203040506 gives 06 05 04 in st[4] to st[6] and
    // 03 02 01 in st[8] to st[10].
    st[4] = static_cast<uint8_t>(c.out_lba);
    st[5] = static_cast<uint8_t>(c.out_lba >> 8);
    st[6] = static_cast<uint8_t>(c.out_lba >> 16);
    st[7] = c.out_device;
    st[8] = static_cast<uint8_t>(c.out_lba >> 24);
    st[9] = static_cast<uint8_t>(c.out_lba >> 32);
    st[10] = static_cast<uint8_t>(c.out_lba >> 40);
    st[12] = static_cast<uint8_t>(c.out_count);
    st[13] = static_cast<uint8_t>(c.out_count >> 8);
    q.put8(L::kStpConnectionStatus, L::kCsmiSasConnectionSuccess);
    q.put32(L::kStpDataBytes, c.transferred);
    if (reads)
        std::memcpy(q.buf.data() + L::kStpData, data.data(), len);
    // Success means that the command reached the drive. An ATA error shows only in the status and
    // error bytes, st[2] and st[3].
    srb_finish(r, q, L::kCsmiSasStatusSuccess);
}

} // namespace

bool csmi_request(const RaidModel& m, const CsmiIdentity& who, IoRequest& r, SrbRequest& q,
                  win::DWORD& error) {
    // `request` doubles as the name under which the model's faults are looked up; `min_size` is
    // what the handler may touch without a check of its own.
    struct Row {
        const char (*signature)[8];
        uint32_t code;
        const char* request;
        uint32_t min_size;
    };
    static const Row rows[] = {
        {&L::kCsmiAllSignature, L::kCcCsmiSasGetDriverInfo, "driver_info",
         L::kCsmiDriverInfoBufferSize},
        {&L::kCsmiSasSignature, L::kCcCsmiSasGetPhyInfo, "phy_info", L::kCsmiPhyInfoSize},
        {&L::kCsmiSasSignature, L::kCcCsmiSasStpPassthru, "stp", L::kStpData},
        {&L::kCsmiRaidSignature, L::kCcCsmiSasGetRaidInfo, "raid_info", L::kCsmiRaidInfoSize},
        {&L::kCsmiRaidSignature, L::kCcCsmiSasGetRaidConfig, "raid_config",
         L::kCsmiRaidConfigDrives},
    };
    bool csmi = q.signature_is(L::kCsmiAllSignature) || q.signature_is(L::kCsmiSasSignature) ||
                q.signature_is(L::kCsmiRaidSignature);
    // `error` is not set on this path, so the caller has to choose one.
    if (!csmi)
        return false;
    error = win::ERROR_SUCCESS;
    const Row* row = nullptr;
    // Signature and code must match in the same row, so a known code sent under another of the
    // signatures gets the bad control code status.
    for (const Row& w : rows)
        if (q.signature_is(*w.signature) && q.control_code == w.code)
            row = &w;
    if (!row) {
        srb_finish(r, q, L::kCsmiSasStatusBadCntlCode);
        return true;
    }
    // Faults come before the size check, so a request with Fail, ReturnCode or Short set gets that
    // result even when its buffer is too small.
    if (apply_fault(m.fault(row->request), r, q, error))
        return true;
    if (q.size() < row->min_size) {
        srb_finish(r, q, L::kCsmiSasStatusInvalidParameter);
        return true;
    }
    switch (row->code) {
    case L::kCcCsmiSasGetDriverInfo:
        driver_info(who, r, q);
        break;
    case L::kCcCsmiSasGetPhyInfo:
        phy_info(m, who, r, q);
        break;
    case L::kCcCsmiSasStpPassthru:
        stp(m, r, q, error);
        break;
    case L::kCcCsmiSasGetRaidInfo:
        raid_info(m, r, q);
        break;
    case L::kCcCsmiSasGetRaidConfig:
        raid_config(m, r, q);
        break;
    }
    return true;
}

} // namespace kvsim
