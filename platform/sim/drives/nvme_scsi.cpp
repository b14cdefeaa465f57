// The field mapping is documented in docs/sim-nvme.md.
#include "sim/drives/nvme_scsi.h"

#include <algorithm>
#include <cstring>

#include "sim/layouts/nvme.h"
#include "sim/layouts/scsi.h"

namespace kvsim {

using namespace layout;

namespace {

// Leaves io.transferred alone, so a caller that has already moved data sets that count itself.
void check_condition(ScsiIo& io, uint8_t key, uint8_t asc, uint8_t ascq) {
    io.status = kScsiStatusCheckCondition;
    io.sense_len = fixed_sense(io.sense, sizeof io.sense, key, asc, ascq);
}

void invalid_field_in_cdb(ScsiIo& io) {
    check_condition(io, kSenseKeyIllegalRequest, 0x24, 0x00);
}

// Reads an n-byte big-endian CDB field. n is at most 4, since earlier bytes would shift out of the
// result; 00 10 00 with n = 3 gives 4096.
uint32_t be(const uint8_t* p, int n) {
    uint32_t v = 0;
    for (int i = 0; i < n; ++i)
        v = (v << 8) | p[i];
    return v;
}

void reply(ScsiIo& io, const std::vector<uint8_t>& data, uint32_t allocation) {
    // A short allocation length truncates the reply and is not an error: 36 bytes of INQUIRY data
    // with an allocation of 5 moves 5. A null buffer counts as length 0, so the copy is skipped.
    uint32_t n = std::min<uint32_t>(
        {static_cast<uint32_t>(data.size()), allocation, io.data ? io.data_len : 0u});
    if (n)
        std::memcpy(io.data, data.data(), n);
    io.transferred = n;
    io.status = kScsiStatusGood;
}

std::string trimmed(std::string s) {
    while (!s.empty() && s.back() == ' ')
        s.pop_back();
    return s;
}

// NVMe completion status to SCSI status and sense.
void complete(ScsiIo& io, const NvmeCompletion& c) {
    // Tested before the status codes because a vanished drive's completion carries zeros there and
    // would otherwise end as the hardware error at the bottom.
    if (c.gone) {
        check_condition(io, kSenseKeyNotReady, 0x3A, 0x00); // not reachable: treated as no medium
        return;
    }
    if (c.ok()) {
        io.status = kScsiStatusGood;
        return;
    }
    if (c.sct == kNvmeSctCommandSpecific) {
        switch (c.sc) {
        case kNvmeScInvalidFwSlot:
        case kNvmeScInvalidFwImage:
        case kNvmeScInvalidLogPage:
            invalid_field_in_cdb(io);
            return;
        // These statuses mean the commit was accepted and the image waits for a reset, so the
        // initiator gets a unit attention and not a refusal.
        case kNvmeScFwNeedsConvReset:
        case kNvmeScFwNeedsSubsysReset:
        case kNvmeScFwNeedsReset:
            check_condition(io, kSenseKeyUnitAttention, 0x3F, 0x01); // microcode has been changed
            return;
        default:
            break;
        }
    }
    if (c.sct == kNvmeSctGeneric) {
        switch (c.sc) {
        case kNvmeScInvalidOpcode:
            check_condition(io, kSenseKeyIllegalRequest, 0x20, 0x00);
            return;
        case kNvmeScInvalidField:
        case kNvmeScInvalidNs:
            invalid_field_in_cdb(io);
            return;
        case kNvmeScDataXferError:
            check_condition(io, kSenseKeyAbortedCommand, 0x4B, 0x00);
            return;
        default:
            break;
        }
    }
    // Reached by every status not mapped above, whatever its status code type.
    check_condition(io, kSenseKeyHardwareError, 0x44, 0x00); // internal target failure
}

// Builds the page behind a 4-byte header whose length is filled in last. An unsupported page
// clears `known` and returns no bytes, so the caller checks `known` first.
std::vector<uint8_t> vpd_page(const NvmeDrive& d, uint8_t page, bool& known) {
    known = true;
    std::vector<uint8_t> p(4, 0);
    p[1] = page;
    switch (page) {
    case 0x00:
        // Lists the pages this switch answers, in ascending order; a new case needs its code here
        // too.
        p.insert(p.end(), {0x00, 0x80, 0x83});
        break;
    case 0x80: {
        std::string sn = d.scsi_serial();
        p.insert(p.end(), sn.begin(), sn.end());
        break;
    }
    case 0x83: {
        // T10 vendor id designator: "NVMe    ", the 40-byte model and the 20-byte serial.
        std::string id = "NVMe    ";
        std::string mn = d.model(), sn = d.serial();
        // Fixed widths keep the serial at the same offset for any model, and make the designator 8
        // + 40 + 20 = 68 bytes, which fits its one-byte length.
        mn.resize(40, ' ');
        sn.resize(20, ' ');
        id += mn + sn;
        p.insert(p.end(), {0x02, 0x01, 0x00, static_cast<uint8_t>(id.size())});
        p.insert(p.end(), id.begin(), id.end());
        if (!d.eui64_text().empty()) {
            p.insert(p.end(), {0x01, 0x02, 0x00, 0x08}); // binary EUI-64
            // Relies on the text being 16 hex digits, two per byte, to fill the 8 bytes announced
            // in the designator header.
            for (size_t i = 0; i < 16; i += 2)
                p.push_back(
                    static_cast<uint8_t>(std::stoul(d.eui64_text().substr(i, 2), nullptr, 16)));
        }
        break;
    }
    default:
        known = false;
        return {};
    }
    // The page length leaves out the 4 header bytes: page 83h with both designators is 88 bytes
    // long and states 84.
    size_t len = p.size() - 4;
    p[2] = static_cast<uint8_t>(len >> 8);
    p[3] = static_cast<uint8_t>(len);
    return p;
}

} // namespace

// Starts from blanks so that a short model or revision is already padded; the binary bytes are
// then set one by one.
std::vector<uint8_t> nvme_scsi_standard_inquiry(const NvmeDrive& d) {
    std::vector<uint8_t> q(36, ' ');
    q[0] = 0x00; // direct-access block device
    q[1] = 0x00;
    q[2] = 0x06; // SPC-4
    q[3] = 0x02; // response data format 2
    q[4] = 36 - 5;
    q[5] = 0x00;
    q[6] = 0x00;
    q[7] = 0x02; // CMDQUE
    std::memcpy(&q[8], "NVMe    ", 8);
    std::string mn = d.model();
    std::memcpy(&q[16], mn.data(), std::min<size_t>(16, mn.size()));
    // The last four characters of the revision that are not blanks.
    std::string fr = trimmed(d.firmware_revision());
    // A revision "AB12CD34" gives "CD34"; one of four characters or fewer is used whole, so the
    // copy stays within bytes 32 to 35.
    std::string rev = fr.size() > 4 ? fr.substr(fr.size() - 4) : fr;
    std::memcpy(&q[32], rev.data(), rev.size());
    return q;
}

void NvmeScsiTranslation::scsi(ScsiIo& io) {
    io.transferred = 0;
    io.sense_len = 0;
    io.status = kScsiStatusGood;
    // Six bytes cover what the cases read without a check of their own; those that read further
    // test cdb_len again.
    if (!io.cdb || io.cdb_len < 6) {
        check_condition(io, kSenseKeyIllegalRequest, 0x20, 0x00);
        return;
    }
    const uint8_t* cdb = io.cdb;
    // Held until return, so the download and commit of one WRITE BUFFER run without another
    // command in between.
    std::lock_guard<std::mutex> g(drive_->mutex);
    NvmeDrive& d = *drive_;
    NvmeCommand cmd;
    switch (cdb[0]) {
    case kScsiOpTestUnitReady:
        // No NVMe command is sent here or for INQUIRY, so execute() cannot report a vanished drive
        // and the fault is checked directly.
        if (d.faults.gone)
            complete(io, NvmeCompletion{0, 0, 0, true, 0});
        return;
    case kScsiOpInquiry: {
        bool evpd = cdb[1] & 1;
        uint32_t alloc = be(cdb + 3, 2);
        if (d.faults.gone) {
            complete(io, NvmeCompletion{0, 0, 0, true, 0});
            return;
        }
        if (!evpd) {
            if (cdb[2] != 0)
                return invalid_field_in_cdb(io);
            return reply(io, nvme_scsi_standard_inquiry(d), alloc);
        }
        bool known = false;
        auto page = vpd_page(d, cdb[2], known);
        if (!known)
            return invalid_field_in_cdb(io);
        return reply(io, page, alloc);
    }
    case kScsiOpWriteBuffer: {
        if (io.cdb_len < 10)
            return invalid_field_in_cdb(io);
        uint8_t mode = cdb[1] & 0x1F;
        uint8_t buffer_id = cdb[2];
        uint32_t offset = be(cdb + 3, 3), length = be(cdb + 6, 3);
        if (mode == 0x0E || mode == 0x05 || mode == 0x07) {
            // The NVMe download counts in dwords, so both values must be multiples of 4; a zero
            // length would wrap the zero-based count below.
            if (length == 0 || length % 4 || offset % 4 ||
                io.direction != DataDirection::ToDevice || !io.data || io.data_len < length)
                return invalid_field_in_cdb(io);
            cmd.opcode = kNvmeAdminFwDownload;
            // The dword count is zero-based: 4096 bytes give 1023, while an offset of 8192 bytes
            // gives plain 2048.
            cmd.cdw10 = length / 4 - 1;
            cmd.cdw11 = offset / 4;
            cmd.data = io.data;
            cmd.data_len = length;
            NvmeCompletion c = d.execute(cmd);
            // A failed download returns here, so modes 05h and 07h never commit after one.
            if (!c.ok() || mode == 0x0E) {
                io.transferred = c.ok() ? length : 0;
                return complete(io, c);
            }
            io.transferred = length;
            // Modes 05h and 07h also activate, as mode 0Fh does.
        } else if (mode != 0x0F) {
            return invalid_field_in_cdb(io);
        }
        // The buffer ID becomes the firmware slot in bits 2:0 of the commit dword; a larger value
        // would spill into the action field that starts at bit 3.
        if (buffer_id > 7)
            return invalid_field_in_cdb(io);
        NvmeCommand commit;
        commit.opcode = kNvmeAdminFwCommit;
        commit.cdw10 = buffer_id | (uint32_t{kNvmeCaReplaceActivate} << 3);
        return complete(io, d.execute(commit));
    }
    case kScsiOpSecurityProtocolIn:
    case kScsiOpSecurityProtocolOut: {
        if (io.cdb_len < 12)
            return invalid_field_in_cdb(io);
        bool in = cdb[0] == kScsiOpSecurityProtocolIn;
        uint32_t len = be(cdb + 6, 4);
        if (cdb[4] & 0x80) { // INC_512: the length counts 512-byte blocks
            // Keeps the product within 32 bits: 8388608 blocks would wrap to 0 and pass the buffer
            // check below.
            if (len > 0xFFFFFFFFu / 512)
                return invalid_field_in_cdb(io);
            len *= 512;
        }
        if (len > (io.data ? io.data_len : 0))
            return invalid_field_in_cdb(io);
        cmd.opcode = in ? kNvmeAdminSecurityRecv : kNvmeAdminSecuritySend;
        // Protocol in bits 31:24, protocol-specific field in 23:8: protocol 01h with specific
        // 0001h gives 01000100h.
        cmd.cdw10 = (uint32_t{cdb[1]} << 24) | (uint32_t{cdb[2]} << 16) | (uint32_t{cdb[3]} << 8);
        cmd.cdw11 = len;
        cmd.data = io.data;
        cmd.data_len = len;
        NvmeCompletion c = d.execute(cmd);
        // Uses the drive's own count, which may differ from the requested length; after a failure
        // it stays 0.
        if (c.ok())
            io.transferred = c.transferred;
        return complete(io, c);
    }
    case kScsiOpSynchronizeCache10:
    case kScsiOpSynchronizeCache16: {
        // The block range in the CDB is ignored and namespace 1 is flushed as a whole. Flush
        // belongs to the I/O queue, so `admin`, true by default, must be cleared.
        cmd.opcode = kNvmeNvmFlush;
        cmd.admin = false;
        cmd.nsid = 1;
        return complete(io, d.execute(cmd));
    }
    default:
        check_condition(io, kSenseKeyIllegalRequest, 0x20, 0x00); // invalid command operation code
        return;
    }
}

} // namespace kvsim
