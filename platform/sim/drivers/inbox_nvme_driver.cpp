// The Windows in-box NVMe driver. From Windows 10 / Server 2016 on it answers the
// protocol-specific property queries, the storage protocol command and the
// temperature threshold request; on every release it has the "FIRMWARE" miniport
// request and the SCSI translation. What it checks per request is listed in
// docs/sim-nvme.md.
#include <algorithm>
#include <cstring>
#include <optional>

#include "sim/drivers/drivers.h"
#include "sim/drivers/nevox.h"
#include "sim/drivers/nvme_port.h"
#include "sim/layouts/nvme.h"
#include "sim/layouts/srb.h"
#include "sim/layouts/storage_nvme.h"
#include "win/base.h"
#include "win/ioctl.h"

namespace kvsim {

using namespace layout;

namespace {

// The offsets come from the request, so a field may sit at any alignment. Copying through memcpy
// keeps an unaligned read valid. The bounds check is the caller's job.
uint32_t rd32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
void wr32(uint8_t* p, uint32_t v) {
    std::memcpy(p, &v, 4);
}

// A reply length or offset no driver would give; the garbage fault puts these in.
constexpr uint32_t kGarbage = 0x7FFFFFF0u;

// Declared ahead because plan_activate returns it by value. The full type has to be known only
// where that member is defined, further down.
struct FirmwarePlan;

// Answers the requests that differ between Windows releases and turns them into NVMe commands.
// Each handler checks the request first, then asks driver_fault, then finds the drive, and runs
// the command under the drive's mutex. A malformed request is therefore refused before an injected
// fault can show, and a fault shows even where no drive is behind the target.
class InboxNvmeDriver : public NvmePortBase {
  public:
    InboxNvmeDriver(Controller& c, const Environment& env) : NvmePortBase(c), env_(env) {
        bool installed = false;
        if (auto it = c.settings.find("installed"); it != c.settings.end()) {
            if (!it->is_boolean())
                throw MachineError("settings.installed: expected true or false");
            installed = it->get<bool>();
        }
        // Before 8.1 Windows brings no NVMe driver; one installed afterwards is the
        // 8.1 driver and behaves as there.
        if (!env.has_inbox_nvme() && !installed)
            throw MachineError(
                "this Windows release has no in-box NVMe driver; set settings.installed "
                "to true to install one");
        // Wrong types and ranges throw here, while the machine is being built, so the request
        // handlers can use the stored values without checking them again.
        if (auto it = c.settings.find("download_reports_failure"); it != c.settings.end()) {
            if (!it->is_boolean())
                throw MachineError("settings.download_reports_failure: expected true or false");
            download_reports_failure_ = it->get<bool>();
        }
        if (auto it = c.settings.find("report_extra_bytes"); it != c.settings.end()) {
            if (!it->is_number_integer() || it->get<int64_t>() < 0 || it->get<int64_t>() > 0xFFFF)
                throw MachineError(
                    "settings.report_extra_bytes: expected a number from 0 to 65535");
            extra_bytes_ = it->get<uint32_t>();
        }
    }
    const char* name() const override { return "inbox_nvme"; }

  protected:
    // Returning true means the request was answered here and error holds the result. Returning
    // false leaves error untouched and hands the request back to the caller.
    bool ioctl_own(const OpenTarget& t, IoRequest& r, win::DWORD& error) override;

  private:
    win::DWORD protocol_query(const OpenTarget& t, IoRequest& r, uint32_t property);
    win::DWORD protocol_command(const OpenTarget& t, IoRequest& r);
    win::DWORD temperature_threshold(const OpenTarget& t, IoRequest& r);
    win::DWORD firmware_miniport(const OpenTarget& t, IoRequest& r);
    FirmwarePlan plan_activate(const OpenTarget& t, const FirmwareRequestBlock& frb,
                               const uint8_t* body);

    // Held as a copy, so the handlers can ask for the release long after the constructor's
    // reference is gone.
    Environment env_;
    // When set, a firmware chunk the drive accepted is still reported to the host as failed. The
    // drive keeps what it took, so its state and the reply disagree on purpose.
    bool download_reports_failure_ = false;
    // Added to the lengths a reply reports, with no data written for it. With 16, a query that
    // moved 512 bytes to offset 48 reports 528 bytes of data and returns 48 + 512 + 16 = 576.
    uint32_t extra_bytes_ = 0;
};

bool InboxNvmeDriver::ioctl_own(const OpenTarget& t, IoRequest& r, win::DWORD& error) {
    const bool win10 = env_.has_win10_storage_stack();
    switch (r.code) {
    case win::IOCTL_STORAGE_QUERY_PROPERTY: {
        // The length check also covers the four bytes read for the property just below. Older
        // releases and other properties give false here, while the two Windows 10 requests further
        // down are answered with ERROR_INVALID_FUNCTION on older releases.
        if (!win10 || r.in_len < sizeof(StoragePropertyQuery))
            return false;
        uint32_t property = rd32(r.in);
        if (property != kStorageAdapterProtocolSpecificProperty &&
            property != kStorageDeviceProtocolSpecificProperty)
            return false;
        error = protocol_query(t, r, property);
        return true;
    }
    case win::IOCTL_STORAGE_PROTOCOL_COMMAND:
        error = win10 ? protocol_command(t, r) : win::ERROR_INVALID_FUNCTION;
        return true;
    case win::IOCTL_STORAGE_SET_TEMPERATURE_THRESHOLD:
        error = win10 ? temperature_threshold(t, r) : win::ERROR_INVALID_FUNCTION;
        return true;
    case win::IOCTL_SCSI_MINIPORT:
        error = firmware_miniport(t, r);
        return true;
    default:
        return false;
    }
}

win::DWORD InboxNvmeDriver::protocol_query(const OpenTarget& t, IoRequest& r, uint32_t property) {
    // The protocol block starts where the query's parameters start, so the whole of it must be
    // present, even for a query that asks just whether the property exists.
    constexpr size_t kIn = kStoragePropertyQueryParameters + sizeof(StorageProtocolSpecificData);
    if (r.in_len < kIn)
        return win::ERROR_INVALID_PARAMETER;
    StoragePropertyQuery q;
    StorageProtocolSpecificData psd;
    std::memcpy(&q, r.in, sizeof q);
    std::memcpy(&psd, r.in + kStoragePropertyQueryParameters, sizeof psd);
    // Answered before the target, the protocol type and the output buffer are looked at, so
    // success here says nothing about whether the data itself can be read.
    if (q.QueryType == kPropertyExistsQuery) {
        r.returned = 0;
        return win::ERROR_SUCCESS;
    }
    if (q.QueryType != kPropertyStandardQuery)
        return win::ERROR_INVALID_PARAMETER;
    // The device property needs a disk handle; the adapter property is not tied to the kind of
    // target.
    if (property == kStorageDeviceProtocolSpecificProperty && t.kind != OpenTarget::Kind::Disk)
        return win::ERROR_NOT_SUPPORTED;
    if (psd.ProtocolType != kProtocolTypeNvme)
        return win::ERROR_NOT_SUPPORTED;
    if (!r.out || r.out_len < sizeof(StorageProtocolDataDescriptor))
        return win::ERROR_INSUFFICIENT_BUFFER;
    // The caller counts the data offset from the protocol block, which lies 8 bytes into the
    // descriptor, after Version and Size. An offset of 40 therefore puts the data at byte 48, and
    // 512 bytes of it need an output buffer of 560. The sum is 64 bits wide so that a huge offset
    // cannot wrap past the check.
    const uint64_t data_at = uint64_t{8} + psd.ProtocolDataOffset;
    if (psd.ProtocolDataOffset < sizeof(StorageProtocolSpecificData) ||
        data_at + psd.ProtocolDataLength > r.out_len)
        return win::ERROR_INVALID_PARAMETER;

    NvmeCommand cmd;
    cmd.data_len = psd.ProtocolDataLength;
    switch (psd.DataType) {
    case kNvmeDataTypeIdentify:
        cmd.opcode = kNvmeAdminIdentify;
        cmd.cdw10 = psd.ProtocolDataRequestValue & 0xFF;
        // A device query for namespace data means the disk's own namespace.
        cmd.nsid = psd.ProtocolDataRequestSubValue;
        // The replacement is limited to the device property. An adapter query with namespace 0
        // reaches the drive as it came.
        if (cmd.cdw10 == 0 && cmd.nsid == 0 && property == kStorageDeviceProtocolSpecificProperty)
            cmd.nsid = 1;
        break;
    case kNvmeDataTypeLogPage: {
        if (psd.ProtocolDataLength < 4 || psd.ProtocolDataLength % 4)
            return win::ERROR_INVALID_PARAMETER;
        // The command takes a dword count less one, so 512 bytes become 127. The count is split
        // over two dwords: 524288 bytes give 0x1FFFF, of which 0xFFFF goes to the top half of
        // cdw10 and 1 to the bottom half of cdw11. Lengths below 4 were refused above, as they
        // would make the subtraction wrap.
        uint32_t numd = psd.ProtocolDataLength / 4 - 1;
        uint32_t sub4 =
            psd.ProtocolDataRequestSubValue4; // bit 0 retain event, bits 4:1 log specific
        cmd.opcode = kNvmeAdminGetLogPage;
        cmd.nsid = 0xFFFFFFFFu;
        cmd.cdw10 = (psd.ProtocolDataRequestValue & 0xFF) | ((sub4 & 1) << 15) |
                    (((sub4 >> 1) & 0xF) << 8) | ((numd & 0xFFFF) << 16);
        cmd.cdw11 = (numd >> 16) | ((psd.ProtocolDataRequestSubValue3 & 0xFFFF) << 16);
        cmd.cdw12 = psd.ProtocolDataRequestSubValue;
        cmd.cdw13 = psd.ProtocolDataRequestSubValue2;
        break;
    }
    case kNvmeDataTypeFeature:
        cmd.opcode = kNvmeAdminGetFeatures;
        cmd.cdw10 = psd.ProtocolDataRequestValue & 0xFF;
        cmd.cdw11 = psd.ProtocolDataRequestSubValue;
        break;
    default:
        return win::ERROR_INVALID_PARAMETER;
    }

    bool garbage = false;
    // A nonzero result ends the request before the drive sees the command. Otherwise garbage may
    // come back set, which lets the command run and spoils the reported lengths afterwards.
    if (win::DWORD e = driver_fault(cmd.opcode, r.in_len, garbage))
        return e;
    NvmeDrive* d = drive_for(t);
    if (!d)
        return win::ERROR_NOT_SUPPORTED;
    std::vector<uint8_t> data(cmd.data_len, 0);
    cmd.data = data.data();
    NvmeCompletion c;
    {
        // The fault flag is read under the same lock as the command, so both belong to one state
        // of the drive. The reply is built after the lock is released, from local data.
        std::lock_guard<std::mutex> g(d->mutex);
        c = d->execute(cmd);
        garbage = garbage || d->faults.garbage_lengths;
    }
    if (c.gone)
        return win::ERROR_DEVICE_NOT_CONNECTED;
    // The caller gets one general error for any NVMe failure, and the output buffer is left as it
    // was.
    if (!c.ok())
        return win::ERROR_IO_DEVICE;

    // Input and output may be the same buffer, so this can wipe the request; q and psd were copied
    // out earlier for that reason. Bytes the drive did not transfer read as zero.
    std::memset(r.out, 0, std::min<uint64_t>(r.out_len, data_at + psd.ProtocolDataLength));
    StorageProtocolDataDescriptor desc{};
    desc.Version = sizeof(StorageProtocolDataDescriptor);
    desc.Size = sizeof(StorageProtocolDataDescriptor);
    // The caller's own block is sent back, with just the result and the length replaced. Under the
    // garbage fault the offset and length in the reply are overwritten too, but the data still
    // goes to the offset that was checked.
    desc.ProtocolSpecificData = psd;
    desc.ProtocolSpecificData.FixedProtocolReturnData = c.dw0;
    desc.ProtocolSpecificData.ProtocolDataLength = c.transferred + extra_bytes_;
    if (garbage) {
        desc.ProtocolSpecificData.ProtocolDataOffset = kGarbage;
        desc.ProtocolSpecificData.ProtocolDataLength = kGarbage;
    }
    std::memcpy(r.out, &desc, sizeof desc);
    if (c.transferred)
        std::memcpy(r.out + data_at, data.data(), c.transferred);
    r.returned = static_cast<win::DWORD>(data_at + c.transferred + extra_bytes_);
    return win::ERROR_SUCCESS;
}

win::DWORD InboxNvmeDriver::protocol_command(const OpenTarget& t, IoRequest& r) {
    // The command follows the 80-byte header and is 64 bytes long, so input and output must each
    // hold at least 144 bytes.
    constexpr uint32_t kCmdAt = offsetof(StorageProtocolCommand, Command);
    if (!r.in || r.in_len < kCmdAt + kStorageProtocolCommandLengthNvme)
        return win::ERROR_INVALID_PARAMETER;
    StorageProtocolCommand h;
    std::memcpy(&h, r.in, kCmdAt);
    if (h.Version != kStorageProtocolStructureVersion ||
        h.Length != sizeof(StorageProtocolCommand) || h.ProtocolType != kProtocolTypeNvme ||
        h.CommandLength != kStorageProtocolCommandLengthNvme)
        return win::ERROR_INVALID_PARAMETER;
    // An area of length zero passes whatever its offset says, since nothing is read or written
    // there. The 64-bit parameters keep the sum of two 32-bit values from wrapping.
    auto fits = [](uint64_t off, uint64_t len, uint64_t total) {
        return len == 0 || off + len <= total;
    };
    // Data for the drive must lie in the input, while error information and data from the drive
    // must lie in the output. A command that names both directions is refused, which lets one data
    // vector serve either way.
    if (!r.out || r.out_len < kCmdAt + kStorageProtocolCommandLengthNvme ||
        !fits(h.ErrorInfoOffset, h.ErrorInfoLength, r.out_len) ||
        !fits(h.DataToDeviceBufferOffset, h.DataToDeviceTransferLength, r.in_len) ||
        !fits(h.DataFromDeviceBufferOffset, h.DataFromDeviceTransferLength, r.out_len) ||
        (h.DataToDeviceTransferLength && h.DataFromDeviceTransferLength))
        return win::ERROR_INVALID_PARAMETER;
    if (h.CommandSpecific != kStorageProtocolSpecificNvmeAdminCommand &&
        h.CommandSpecific != kStorageProtocolSpecificNvmeNvmCommand)
        return win::ERROR_INVALID_PARAMETER;

    const uint8_t* sqe = r.in + kCmdAt;
    NvmeCommand cmd = nvme_command_from_sqe([&](uint32_t i) { return rd32(sqe + 4 * i); });
    cmd.admin = h.CommandSpecific == kStorageProtocolSpecificNvmeAdminCommand;
    std::vector<uint8_t> data;
    // Outgoing data is copied before the output buffer is touched, because the two buffers may
    // overlap. For a read, the vector keeps the drive's bytes away from the caller until the
    // command has succeeded.
    if (h.DataToDeviceTransferLength) {
        const uint8_t* src = r.in + h.DataToDeviceBufferOffset;
        data.assign(src, src + h.DataToDeviceTransferLength);
    } else {
        data.assign(h.DataFromDeviceTransferLength, 0);
    }
    cmd.data = data.empty() ? nullptr : data.data();
    cmd.data_len = static_cast<uint32_t>(data.size());

    // The header and the command come back as they went in (one buffer both ways).
    const size_t echo = std::min<size_t>(r.in_len, r.out_len);
    if (r.out != r.in)
        std::memmove(r.out, r.in, echo);
    // Writes one header field into the echoed copy. From here on the checks use the local h, so
    // changing the output cannot alter the offsets that were validated.
    auto set = [&](size_t field, uint32_t v) { wr32(r.out + field, v); };
    // Set before the refusals below, which return ERROR_SUCCESS and put their verdict in
    // ReturnStatus. The caller has to receive the header to see it.
    r.returned = static_cast<win::DWORD>(echo);

    // As Windows documents it, only vendor-specific admin commands pass.
    if (!cmd.admin) {
        set(offsetof(StorageProtocolCommand, ReturnStatus), kStorageProtocolStatusNotSupported);
        return win::ERROR_SUCCESS;
    }
    if (cmd.opcode < kNvmeAdminVendorFirst) {
        set(offsetof(StorageProtocolCommand, ReturnStatus), kStorageProtocolStatusInvalidRequest);
        return win::ERROR_SUCCESS;
    }

    bool garbage = false;
    if (win::DWORD e = driver_fault(cmd.opcode, r.in_len, garbage))
        return e;
    NvmeCompletion c;
    // This test comes before the drive lookup, so these commands work on a target without a drive,
    // and they run without taking a drive's mutex.
    if (controller_ && nevox_command(*controller_, cmd)) {
        // The Marvell NevoX firmware answers its own vendor commands.
        c = nevox_execute(*controller_, cmd, nevox_transfer(h));
    } else {
        NvmeDrive* d = drive_for(t);
        if (!d)
            return win::ERROR_NOT_SUPPORTED;
        std::lock_guard<std::mutex> g(d->mutex);
        c = d->execute(cmd);
        garbage = garbage || d->faults.garbage_lengths;
    }
    // A drive that is gone is reported twice, in the header and as the error of the call. A
    // command the drive rejects fails in the header alone.
    if (c.gone) {
        set(offsetof(StorageProtocolCommand, ReturnStatus), kStorageProtocolStatusNoDevice);
        return win::ERROR_DEVICE_NOT_CONNECTED;
    }
    set(offsetof(StorageProtocolCommand, FixedProtocolReturnData), c.dw0);
    if (c.ok()) {
        set(offsetof(StorageProtocolCommand, ReturnStatus), kStorageProtocolStatusSuccess);
        if (h.DataFromDeviceTransferLength) {
            std::memcpy(r.out + h.DataFromDeviceBufferOffset, data.data(), c.transferred);
            set(offsetof(StorageProtocolCommand, DataFromDeviceTransferLength),
                c.transferred + extra_bytes_);
        }
    } else {
        set(offsetof(StorageProtocolCommand, ReturnStatus), kStorageProtocolStatusError);
        set(offsetof(StorageProtocolCommand, ErrorCode), c.status_field());
        // The error information is the completion queue entry the drive posted.
        if (h.ErrorInfoLength >= 16) {
            // A completion entry is 16 bytes, so a smaller area is left unwritten. The result goes
            // in the first dword and the status in the upper half of the last; the rest stays
            // zero.
            uint8_t* e = r.out + h.ErrorInfoOffset;
            std::memset(e, 0, h.ErrorInfoLength);
            wr32(e, c.dw0);
            wr32(e + 12, uint32_t{c.status_field()} << 16);
        }
    }
    // Comes after the data copy and the normal length, so it replaces just what is reported. The
    // data is already at the offset the caller gave.
    if (garbage) {
        set(offsetof(StorageProtocolCommand, DataFromDeviceBufferOffset), kGarbage);
        set(offsetof(StorageProtocolCommand, DataFromDeviceTransferLength), kGarbage);
    }
    r.returned += extra_bytes_;
    return win::ERROR_SUCCESS;
}

win::DWORD InboxNvmeDriver::temperature_threshold(const OpenTarget& t, IoRequest& r) {
    if (!r.in || r.in_len < sizeof(StorageTemperatureThreshold))
        return win::ERROR_INVALID_PARAMETER;
    StorageTemperatureThreshold s;
    std::memcpy(&s, r.in, sizeof s);
    if (s.Version != sizeof s || s.Size < sizeof s)
        return win::ERROR_INVALID_PARAMETER;
    // The drive takes whole kelvins: 70 degrees become 343, while -300 would give -27 and is
    // refused. Index has to fit the four bits above the temperature, and bit 20 marks an
    // under-temperature limit. Threshold 70, index 1 and OverThreshold clear give 0x110157.
    int kelvin = int{s.Threshold} + 273;
    if (kelvin < 0 || s.Index > 8)
        return win::ERROR_INVALID_PARAMETER;
    NvmeCommand cmd;
    cmd.opcode = kNvmeAdminSetFeatures;
    cmd.cdw10 = kNvmeFeatTempThresh;
    cmd.cdw11 = static_cast<uint32_t>(kelvin) | (uint32_t{s.Index} << 16) |
                (s.OverThreshold ? 0u : 1u << 20);
    bool garbage = false;
    if (win::DWORD e = driver_fault(cmd.opcode, r.in_len, garbage))
        return e;
    NvmeDrive* d = drive_for(t);
    if (!d)
        return win::ERROR_NOT_SUPPORTED;
    std::lock_guard<std::mutex> g(d->mutex);
    NvmeCompletion c = d->execute(cmd);
    r.returned = 0;
    if (c.gone)
        return win::ERROR_DEVICE_NOT_CONNECTED;
    // An invalid field is blamed on the caller's values; other failures count as device errors.
    // The garbage flag has no use here because the reply carries no data.
    if (!c.ok())
        return c.sct == kNvmeSctGeneric && c.sc == kNvmeScInvalidField
                   ? win::ERROR_INVALID_PARAMETER
                   : win::ERROR_IO_DEVICE;
    return win::ERROR_SUCCESS;
}

// What a firmware request answers: the firmware status in the request's ReturnCode
// and the error DeviceIoControl reports.
struct FirmwareReply {
    uint32_t status = kFirmwareStatusSuccess;
    win::DWORD error = win::ERROR_SUCCESS;
};

// Used where the driver itself rejects the layout. A request the drive rejects gets
// ERROR_IO_DEVICE instead, even when the firmware status is the same.
const FirmwareReply kBadRequest{kFirmwareStatusInvalidParameter, win::ERROR_INVALID_PARAMETER};

// The NVMe command a firmware request becomes, or the reply that refuses it.
struct FirmwarePlan {
    NvmeCommand cmd;
    bool download = false;
    bool reset_after = false; // an activation the controller runs only after a reset
    // When this is set, cmd stays at its defaults and must not be run, so firmware_miniport tests
    // it first.
    std::optional<FirmwareReply> refused;
};

FirmwarePlan refuse(FirmwareReply reply) {
    FirmwarePlan p;
    p.refused = reply;
    return p;
}

FirmwarePlan plan_download(const FirmwareRequestBlock& frb, const uint8_t* body) {
    if (frb.DataBufferLength < sizeof(StorageFirmwareDownload))
        return refuse(kBadRequest);
    StorageFirmwareDownload dl;
    std::memcpy(&dl, body, sizeof dl);
    // Version 2 adds the slot and the image size, so its chunk starts at 32, not
    // 24. The structure's Size may leave out the image array.
    size_t image_at = kStorageFirmwareDownloadImage;
    if (dl.Version >= kStorageFirmwareDownloadStructureVersionV2) {
        if (frb.DataBufferLength < sizeof(StorageFirmwareDownloadV2))
            return refuse(kBadRequest);
        image_at = kStorageFirmwareDownloadV2Image;
    }
    if (dl.Version < kStorageFirmwareDownloadStructureVersion || dl.Size < image_at)
        return refuse(kBadRequest);
    const uint64_t offset = dl.Offset, length = dl.BufferSize;
    // Length and offset must be whole dwords, and the offset counted in dwords must fit the 32
    // bits of cdw11. The size checks above ensure that subtracting image_at cannot wrap.
    if (length == 0 || length % 4 || offset % 4 || offset / 4 > 0xFFFFFFFFu ||
        length > frb.DataBufferLength - image_at)
        return refuse(kBadRequest);
    FirmwarePlan p;
    p.cmd.opcode = kNvmeAdminFwDownload;
    // A 4096-byte chunk at offset 8192 gives a count of 1023, which is one less than its dwords,
    // and a dword offset of 2048.
    p.cmd.cdw10 = static_cast<uint32_t>(length / 4 - 1);
    p.cmd.cdw11 = static_cast<uint32_t>(offset / 4);
    // Points straight into the request instead of copying the image, so the input buffer must stay
    // unchanged until the command has run.
    p.cmd.data = const_cast<uint8_t*>(body + image_at);
    p.cmd.data_len = static_cast<uint32_t>(length);
    p.download = true;
    return p;
}

// A download's reply: the drive's status, unless the driver's quirk reports a failure
// of a download that worked.
FirmwareReply download_reply(const NvmeCompletion& c, bool reports_failure) {
    if (!c.ok())
        return {c.sct == kNvmeSctGeneric && c.sc == kNvmeScInvalidField
                    ? kFirmwareStatusInvalidParameter
                    : kFirmwareStatusDeviceError,
                win::ERROR_IO_DEVICE};
    if (reports_failure)
        return {kFirmwareStatusError, win::ERROR_IO_DEVICE};
    return {kFirmwareStatusSuccess, win::ERROR_SUCCESS};
}

bool needs_reset(const NvmeCompletion& c) {
    return c.sct == kNvmeSctCommandSpecific && c.sc == kNvmeScFwNeedsReset;
}

// Whether the driver resets the controller after a commit: when the drive asks for
// it, or as planned when the commit succeeded.
bool resets_after_commit(const NvmeCompletion& c, bool planned) {
    // A request for a reset counts even when none was planned, as after an activation that was
    // meant to take effect at once.
    if (needs_reset(c))
        return true;
    return c.ok() && planned;
}

FirmwareReply commit_reply(const NvmeCompletion& c) {
    // Needing a reset is success here because firmware_miniport has already reset the controller
    // by the time it builds this reply.
    if (c.ok() || needs_reset(c))
        return {kFirmwareStatusSuccess, win::ERROR_SUCCESS};
    if (c.sct == kNvmeSctCommandSpecific) {
        switch (c.sc) {
        case kNvmeScFwNeedsConvReset:
        case kNvmeScFwNeedsSubsysReset:
            // The call itself succeeds, and the status alone tells the caller that the new
            // firmware is not running yet. This driver's controller reset is not used for these
            // two cases.
            return {kFirmwareStatusPowerCycleRequired, win::ERROR_SUCCESS};
        case kNvmeScInvalidFwSlot:
            return {kFirmwareStatusInvalidSlot, win::ERROR_IO_DEVICE};
        case kNvmeScInvalidFwImage:
            return {kFirmwareStatusInvalidImage, win::ERROR_IO_DEVICE};
        default:
            break;
        }
    }
    if (c.sct == kNvmeSctGeneric && c.sc == kNvmeScInvalidField)
        return {kFirmwareStatusInvalidParameter, win::ERROR_IO_DEVICE};
    return {kFirmwareStatusDeviceError, win::ERROR_IO_DEVICE};
}

FirmwarePlan InboxNvmeDriver::plan_activate(const OpenTarget& t, const FirmwareRequestBlock& frb,
                                            const uint8_t* body) {
    if (frb.DataBufferLength < sizeof(StorageFirmwareActivate))
        return refuse(kBadRequest);
    StorageFirmwareActivate act;
    std::memcpy(&act, body, sizeof act);
    if (act.Version < kStorageFirmwareActivateStructureVersion || act.Size < sizeof act)
        return refuse(kBadRequest);
    // The command has three bits for the slot. Slot 0 is let through and left to the drive.
    if (act.SlotToActivate > 7)
        return refuse({kFirmwareStatusInvalidSlot, win::ERROR_INVALID_PARAMETER});
    FirmwarePlan p;
    p.cmd.opcode = kNvmeAdminFwCommit;
    p.cmd.cdw10 = act.SlotToActivate & 7u;
    uint8_t ca;
    // The flag is tested first, so switching to an image already in a slot plans a reset even on a
    // controller that could activate without one.
    if (frb.Flags & kFirmwareRequestFlagSwitchToExistingFirmware) {
        ca = kNvmeCaActivate;
        p.reset_after = true;
    } else if (activates_without_reset(t)) {
        ca = kNvmeCaReplaceActivateNow; // the controller activates without a reset
    } else {
        ca = kNvmeCaReplaceActivate;
        p.reset_after = true;
    }
    // The commit action sits above the slot bits: slot 2 with action 1 gives 2 | 8 = 10.
    p.cmd.cdw10 |= uint32_t{ca} << 3;
    return p;
}

win::DWORD InboxNvmeDriver::firmware_miniport(const OpenTarget& t, IoRequest& r) {
    constexpr uint32_t kHdr = sizeof(SrbIoControl);
    if (!r.in || r.in_len < kHdr)
        return win::ERROR_INVALID_PARAMETER;
    SrbIoControl srb;
    std::memcpy(&srb, r.in, kHdr);
    // Both lengths come from the caller and are added in 64 bits. A 28-byte header with a Length
    // of 64 needs 92 bytes of input, and the same amount of output below.
    if (srb.HeaderLength < kHdr || uint64_t{srb.HeaderLength} + srb.Length > r.in_len)
        return win::ERROR_INVALID_PARAMETER;
    if (std::memcmp(srb.Signature, "FIRMWARE", 8) != 0 ||
        srb.ControlCode != kIoctlScsiMiniportFirmware)
        return win::ERROR_INVALID_FUNCTION;
    const uint64_t total = uint64_t{srb.HeaderLength} + srb.Length;
    if (!r.out || r.out_len < total)
        return win::ERROR_INSUFFICIENT_BUFFER;
    if (r.out != r.in)
        std::memmove(r.out, r.in, total);
    r.returned = static_cast<win::DWORD>(total);
    // Usable only once the request has been copied to the output, as it writes the firmware status
    // into that copy. The earlier failures return a plain error and leave ReturnCode alone.
    auto finish = [&](FirmwareReply reply) {
        wr32(r.out + offsetof(SrbIoControl, ReturnCode), reply.status);
        return reply.error;
    };

    if (srb.Length < sizeof(FirmwareRequestBlock))
        return finish(kBadRequest);
    FirmwareRequestBlock frb;
    std::memcpy(&frb, r.in + srb.HeaderLength, sizeof frb);
    // The data offset counts from the start of the whole request, not from this block. It must lie
    // behind both headers, at 28 + 24 = 52 or later for the usual header, and the data must end
    // within the request.
    if (frb.Version < kFirmwareRequestBlockStructureVersion || frb.Size < sizeof frb ||
        frb.DataBufferOffset < srb.HeaderLength + sizeof frb ||
        uint64_t{frb.DataBufferOffset} + frb.DataBufferLength > total)
        return finish(kBadRequest);
    const uint8_t* body = r.in + frb.DataBufferOffset;

    FirmwarePlan plan;
    if (frb.Function == kFirmwareFunctionDownload)
        plan = plan_download(frb, body);
    else if (frb.Function == kFirmwareFunctionActivate)
        plan = plan_activate(t, frb, body);
    else
        plan = refuse({kFirmwareStatusIllegalRequest, win::ERROR_INVALID_FUNCTION});
    if (plan.refused)
        return finish(*plan.refused);

    bool garbage = false;
    if (win::DWORD e = driver_fault(plan.cmd.opcode, r.in_len, garbage))
        return finish({kFirmwareStatusError, e});
    NvmeDrive* d = drive_for(t);
    if (!d)
        return finish({kFirmwareStatusError, win::ERROR_NOT_SUPPORTED});
    // Held to the end of the function, so no other request can reach the drive between a commit
    // and the reset that completes it.
    std::lock_guard<std::mutex> g(d->mutex);
    NvmeCompletion c = d->execute(plan.cmd);
    if (garbage || d->faults.garbage_lengths)
        wr32(r.out + offsetof(SrbIoControl, Length), kGarbage);
    r.returned += extra_bytes_;
    if (c.gone)
        return finish({kFirmwareStatusError, win::ERROR_DEVICE_NOT_CONNECTED});
    if (plan.download)
        return finish(download_reply(c, download_reports_failure_));
    // The decision uses the commit's completion, and the reset runs before the reply is made, so a
    // reported success means the reset has been done.
    if (resets_after_commit(c, plan.reset_after))
        d->controller_reset();
    return finish(commit_reply(c));
}

} // namespace

// The constructor throws MachineError for a release without the driver or for bad settings, so a
// driver is handed out only after those checks pass and it has been attached to its controller.
std::unique_ptr<Driver> make_inbox_nvme_driver(Controller& c, const Environment& env) {
    auto d = std::make_unique<InboxNvmeDriver>(c, env);
    d->attach(&c);
    return d;
}

} // namespace kvsim
