/*
 * Answers storage requests on simulated disk and enclosure handles by filling the caller's buffers
 * from the machine's model. ioctl() sends an enclosure handle straight to enclosure_ioctl(); a
 * disk request goes first to the derived driver's ioctl_own(), and only what that declines reaches
 * the common handlers. Those handlers resolve the handle through attachment(), refuse a drive that
 * is gone, and set r.returned when they succeed. Pass-through goes further: it checks the header
 * against both buffers, lets the driver's fault settings intervene, runs the target on a private
 * copy of the request, and copies back only the part that carries an answer.
 */
#include "sim/drivers/storage_driver.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "sim/layouts/scsi.h"
#include "win/base.h"
#include "win/ioctl.h"

namespace kvsim {

namespace L = layout;

namespace {

// STATUS_REVISION_MISMATCH as DeviceIoControl reports it: a pass-through header whose
// Length is not the size of the structure this (32-bit) system knows.

// Replies of a driver set to return garbage lengths and offsets: values far outside
// any request buffer, so that a caller that trusts them reads past its buffer.
constexpr uint32_t kGarbageTransferLength = 0xFFFFFFF0u;
// SenseInfoLength is one byte wide, so this is the largest value it can report.
constexpr uint8_t kGarbageSenseLength = 0xFF;
// Adding kGarbageSenseLength gives 0xFFFFFFFF, so the end of this sense area does not wrap in 32
// bits.
constexpr uint32_t kGarbageSenseOffset = 0xFFFFFF00u;
constexpr uint32_t kGarbageDataOffset = 0xFFFFFFF8u;

// Copies the bytes because a request buffer need not be aligned for T. The caller checks
// beforehand that sizeof(T) bytes are there.
template <class T> T load(const uint8_t* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

template <class T> void store(uint8_t* p, const T& v) {
    std::memcpy(p, &v, sizeof v);
}

// Takes the drive's mutex itself, so it must not be called with that mutex held. The answer can be
// out of date on return, which is why scsi_pass_through() asks both before and after the command.
bool drive_gone(Drive& d) {
    std::lock_guard<std::mutex> g(d.mutex);
    return d.faults.gone;
}

// Only a JSON true counts: a missing key, a settings value that is no object, or a value such as 1
// or "true" reads as false.
bool setting_flag(const json& settings, const char* key) {
    if (!settings.is_object())
        return false;
    auto it = settings.find(key);
    return it != settings.end() && it->is_boolean() && it->get<bool>();
}

// The descriptor a disk builds for its drive: the fixed part, then the id strings,
// each NUL-terminated; an empty string is left out (offset 0), as Windows does.
std::vector<uint8_t> build_device_descriptor(const DriveIdentity& id) {
    // The fixed part is reserved as zeros first, so that out.size() is already the offset from the
    // descriptor's start when a string is appended. The structure is copied in at the end, once
    // the offsets are known.
    std::vector<uint8_t> out(sizeof(L::STORAGE_DEVICE_DESCRIPTOR), 0);
    L::STORAGE_DEVICE_DESCRIPTOR d{};
    // Returns where the string starts. With a fixed part of F bytes and the vendor "ATA", the
    // vendor is at F, takes 4 bytes with its NUL, and the product follows at F + 4.
    auto put = [&out](const std::string& s) -> uint32_t {
        if (s.empty())
            return 0;
        auto at = static_cast<uint32_t>(out.size());
        out.insert(out.end(), s.begin(), s.end());
        out.push_back(0);
        return at;
    };
    d.VendorIdOffset = put(id.vendor);
    d.ProductIdOffset = put(id.product);
    d.ProductRevisionOffset = put(id.revision);
    d.SerialNumberOffset = put(id.serial);
    d.Version = sizeof(L::STORAGE_DEVICE_DESCRIPTOR);
    // Taken after the last string, so Size covers the strings as well as the fixed part.
    d.Size = static_cast<uint32_t>(out.size());
    d.DeviceType = id.device_type;
    d.BusType = id.bus_type;
    // This and CommandQueueing follow the bus type in `id`, so query_property() has to apply
    // descriptor_bus_type() before it builds the descriptor.
    d.RemovableMedia = id.bus_type == L::kBusTypeUsb ? 1 : 0;
    d.CommandQueueing = id.bus_type == L::kBusTypeUsb ? 0 : 1;
    std::memcpy(out.data(), &d, sizeof d);
    return out;
}

} // namespace

// The result points into the controller's own list, it is not a copy. Null stands for no
// controller, a handle that is not a disk's, an index outside the list, or a slot without a drive;
// a non-null result therefore also proves that controller_ is set.
Attachment* StorageDriverBase::attachment(const OpenTarget& t) const {
    if (controller_ == nullptr || t.kind != OpenTarget::Kind::Disk || t.disk < 0 ||
        static_cast<size_t>(t.disk) >= controller_->disks.size())
        return nullptr;
    Attachment& a = controller_->disks[static_cast<size_t>(t.disk)];
    return a.drive ? &a : nullptr;
}

// Without a controller there are no fault settings, and the command passes uncounted. The lock
// covers both the count and the reading of error_status, so concurrent requests are counted one
// after the other.
win::DWORD StorageDriverBase::driver_command(int opcode, uint64_t bytes) {
    if (controller_ == nullptr)
        return win::ERROR_SUCCESS;
    std::lock_guard<std::mutex> g(driver_mutex_);
    CommandFaults& f = controller_->driver_faults;
    switch (f.on_command(opcode, bytes)) {
    case CommandFaults::Outcome::Pass:
        return win::ERROR_SUCCESS;
    case CommandFaults::Outcome::Fail:
        return f.error_status != 0 ? f.error_status : win::ERROR_IO_DEVICE;
    case CommandFaults::Outcome::Gone:
        break;
    }
    return win::ERROR_DEVICE_NOT_CONNECTED;
}

uint8_t StorageDriverBase::descriptor_bus_type(const Attachment&, uint8_t drive_bus) const {
    return drive_bus;
}

bool StorageDriverBase::driver_garbage_lengths() const {
    // A setting, fixed once the machine is loaded.
    return controller_ != nullptr && controller_->driver_faults.garbage_lengths;
}

// An enclosure services device answers its descriptor and its SCSI address; its
// settings "fail_query_property" and "fail_scsi_address" refuse either request.
win::DWORD StorageDriverBase::enclosure_ioctl(const OpenTarget& t, IoRequest& r) {
    // On an enclosure handle t.disk indexes the enclosures list, not the disks list.
    if (controller_ == nullptr || t.disk < 0 ||
        static_cast<size_t>(t.disk) >= controller_->enclosures.size())
        return win::ERROR_INVALID_FUNCTION;
    const Enclosure& en = controller_->enclosures[static_cast<size_t>(t.disk)];
    switch (r.code) {
    case win::IOCTL_STORAGE_QUERY_PROPERTY: {
        if (setting_flag(en.settings, "fail_query_property"))
            return win::ERROR_INVALID_FUNCTION;
        if (r.in == nullptr || r.in_len < sizeof(L::STORAGE_PROPERTY_QUERY))
            return win::ERROR_BAD_LENGTH;
        auto q = load<L::STORAGE_PROPERTY_QUERY>(r.in);
        if (q.PropertyId != L::kStorageDeviceProperty)
            return win::ERROR_NOT_SUPPORTED;
        // Unlike query_property(), this refuses the query that only asks whether the property
        // exists.
        if (q.QueryType != L::kPropertyStandardQuery)
            return win::ERROR_INVALID_PARAMETER;
        DriveIdentity id;
        id.vendor = en.vendor;
        id.product = en.product;
        id.revision = en.revision;
        // The fixed SAS bus type also makes the descriptor say non-removable and command queueing.
        id.bus_type = L::kBusTypeSas;
        id.device_type = L::kDeviceTypeEnclosure;
        std::vector<uint8_t> desc = build_device_descriptor(id);
        // The caller must at least have room for the header, which holds the Size to ask for next
        // time. Beyond that a short buffer gets a truncated descriptor.
        if (r.out == nullptr || r.out_len < sizeof(L::STORAGE_DESCRIPTOR_HEADER))
            return win::ERROR_INSUFFICIENT_BUFFER;
        size_t n = std::min<size_t>(desc.size(), r.out_len);
        std::memcpy(r.out, desc.data(), n);
        r.returned = static_cast<win::DWORD>(n);
        return win::ERROR_SUCCESS;
    }
    case win::IOCTL_SCSI_GET_ADDRESS: {
        if (setting_flag(en.settings, "fail_scsi_address"))
            return win::ERROR_INVALID_FUNCTION;
        if (r.out == nullptr || r.out_len < sizeof(L::SCSI_ADDRESS))
            return win::ERROR_INSUFFICIENT_BUFFER;
        L::SCSI_ADDRESS a{};
        a.Length = sizeof a;
        a.PortNumber = static_cast<uint8_t>(controller_->port_number);
        a.PathId = en.path_id;
        a.TargetId = en.target_id;
        a.Lun = en.lun;
        store(r.out, a);
        r.returned = sizeof a;
        return win::ERROR_SUCCESS;
    }
    default:
        return win::ERROR_INVALID_FUNCTION;
    }
}

win::DWORD StorageDriverBase::ioctl(const OpenTarget& t, IoRequest& r) {
    if (t.kind == OpenTarget::Kind::Enclosure)
        return enclosure_ioctl(t, r);
    win::DWORD error = win::ERROR_SUCCESS;
    // True means handled, not successful: `error` is then the final result, and the common
    // handlers are not tried.
    if (ioctl_own(t, r, error))
        return error;
    switch (r.code) {
    case win::IOCTL_STORAGE_GET_DEVICE_NUMBER:
        return get_device_number(t, r);
    case win::IOCTL_STORAGE_QUERY_PROPERTY:
        return query_property(t, r);
    case win::IOCTL_SCSI_GET_ADDRESS:
        return get_scsi_address(t, r);
    case win::IOCTL_SCSI_PASS_THROUGH:
        return scsi_pass_through(t, r);
    default:
        return win::ERROR_INVALID_FUNCTION;
    }
}

win::DWORD StorageDriverBase::get_device_number(const OpenTarget& t, IoRequest& r) {
    Attachment* a = attachment(t);
    if (a == nullptr)
        return win::ERROR_INVALID_FUNCTION;
    // A missing drive is reported ahead of the "fail_device_number" setting and of a buffer that
    // is too small.
    if (drive_gone(*a->drive))
        return win::ERROR_DEVICE_NOT_CONNECTED;
    if (setting_flag(a->settings, "fail_device_number"))
        return win::ERROR_INVALID_FUNCTION;
    if (r.out == nullptr || r.out_len < sizeof(L::STORAGE_DEVICE_NUMBER))
        return win::ERROR_INSUFFICIENT_BUFFER;
    L::STORAGE_DEVICE_NUMBER n{};
    n.DeviceType = L::kFileDeviceDisk;
    n.DeviceNumber = a->disk_number;
    n.PartitionNumber = 0; // the whole disk
    store(r.out, n);
    r.returned = sizeof n;
    return win::ERROR_SUCCESS;
}

win::DWORD StorageDriverBase::query_property(const OpenTarget& t, IoRequest& r) {
    Attachment* a = attachment(t);
    if (a == nullptr)
        return win::ERROR_INVALID_FUNCTION;
    if (r.in == nullptr || r.in_len < sizeof(L::STORAGE_PROPERTY_QUERY))
        return win::ERROR_BAD_LENGTH;
    auto q = load<L::STORAGE_PROPERTY_QUERY>(r.in);
    if (q.PropertyId != L::kStorageDeviceProperty)
        return win::ERROR_NOT_SUPPORTED;
    // Answered before the drive's state is looked at and without needing an output buffer, so it
    // succeeds even for a drive that is gone.
    if (q.QueryType == L::kPropertyExistsQuery) {
        r.returned = 0;
        return win::ERROR_SUCCESS;
    }
    if (q.QueryType != L::kPropertyStandardQuery)
        return win::ERROR_INVALID_PARAMETER;

    std::vector<uint8_t> desc;
    {
        // One lock spans the check for a missing drive and the reading of its identity, so both
        // describe the same moment. drive_gone() would lock the mutex a second time here, and an
        // override of descriptor_bus_type() must not take it either.
        std::lock_guard<std::mutex> g(a->drive->mutex);
        if (a->drive->faults.gone)
            return win::ERROR_DEVICE_NOT_CONNECTED;
        DriveIdentity id = a->drive->identity();
        id.bus_type = descriptor_bus_type(*a, id.bus_type);
        desc = build_device_descriptor(id);
    }
    // A disk set to answer a descriptor of another size reports that size and returns
    // no more than it (zero-filled where the real descriptor is shorter).
    if (a->settings.is_object() && a->settings.contains("descriptor_size") &&
        a->settings["descriptor_size"].is_number_integer() &&
        a->settings["descriptor_size"].get<int64_t>() >= 0) {
        auto n = std::min<int64_t>(a->settings["descriptor_size"].get<int64_t>(), 0xFFFF);
        // Shortening can cut off the id strings while the offsets in the fixed part stay as they
        // were, so a caller may see offsets beyond Size.
        desc.resize(static_cast<size_t>(n), 0);
        // Size sits at byte 4, after Version. A descriptor_size of 4 leaves no room for it, and
        // the caller gets only those 4 bytes.
        if (desc.size() >= sizeof(L::STORAGE_DESCRIPTOR_HEADER))
            store(desc.data() + 4, static_cast<uint32_t>(desc.size()));
    }
    // Windows answers a short output buffer with the first bytes of the descriptor;
    // Size in the header tells the caller how much to ask for.
    if (r.out == nullptr || r.out_len < sizeof(L::STORAGE_DESCRIPTOR_HEADER))
        return win::ERROR_INSUFFICIENT_BUFFER;
    size_t n = std::min<size_t>(desc.size(), r.out_len);
    std::memcpy(r.out, desc.data(), n);
    r.returned = static_cast<win::DWORD>(n);
    return win::ERROR_SUCCESS;
}

win::DWORD StorageDriverBase::get_scsi_address(const OpenTarget& t, IoRequest& r) {
    Attachment* a = attachment(t);
    if (a == nullptr)
        return win::ERROR_INVALID_FUNCTION;
    if (drive_gone(*a->drive))
        return win::ERROR_DEVICE_NOT_CONNECTED;
    if (r.out == nullptr || r.out_len < sizeof(L::SCSI_ADDRESS))
        return win::ERROR_INSUFFICIENT_BUFFER;
    L::SCSI_ADDRESS s{};
    s.Length = sizeof s;
    // controller_ needs no check of its own: attachment() returns null without one.
    s.PortNumber = static_cast<uint8_t>(controller_->port_number);
    s.PathId = a->path_id;
    s.TargetId = a->target_id;
    s.Lun = a->lun;
    store(r.out, s);
    r.returned = sizeof s;
    return win::ERROR_SUCCESS;
}

win::DWORD StorageDriverBase::scsi_pass_through(const OpenTarget& t, IoRequest& r) {
    Attachment* a = attachment(t);
    if (a == nullptr)
        return win::ERROR_INVALID_FUNCTION;
    constexpr uint32_t hdr = sizeof(L::SCSI_PASS_THROUGH);
    if (r.in == nullptr || r.out == nullptr || r.in_len < hdr || r.out_len < hdr)
        return win::ERROR_INVALID_PARAMETER;
    // Later steps take lengths and offsets from this checked copy, not from the buffer the target
    // writes into.
    auto spt = load<L::SCSI_PASS_THROUGH>(r.in);
    if (spt.Length != hdr)
        return L::kErrorRevisionMismatch;
    // This bound also keeps the copy into the local 16-byte command block within its array.
    if (spt.CdbLength == 0 || spt.CdbLength > sizeof spt.Cdb)
        return win::ERROR_INVALID_PARAMETER;
    if (spt.DataIn > L::kScsiIoctlDataUnspecified)
        return win::ERROR_INVALID_PARAMETER;
    // The sense area is written back: it has to lie after the header and inside the
    // output buffer. 64-bit sums, so that no offset can wrap around.
    if (spt.SenseInfoLength != 0 &&
        (spt.SenseInfoOffset < hdr ||
         uint64_t{spt.SenseInfoOffset} + spt.SenseInfoLength > r.out_len))
        return win::ERROR_INVALID_PARAMETER;
    // The data area: inside the input for data going out, inside the output for data
    // coming in, inside both when the direction is left open.
    uint64_t data_end = uint64_t{spt.DataBufferOffset} + spt.DataTransferLength;
    // With no data to move the offset is not looked at, and io.data is left unset below. Otherwise
    // the area may end exactly at the buffer's end: offset 48 and length 512 need 560 bytes, and
    // 559 are refused.
    if (spt.DataTransferLength != 0) {
        bool in_ok = data_end <= r.in_len;
        bool out_ok = data_end <= r.out_len;
        if ((spt.DataIn == L::kScsiIoctlDataOut && !in_ok) ||
            (spt.DataIn == L::kScsiIoctlDataIn && !out_ok) ||
            (spt.DataIn == L::kScsiIoctlDataUnspecified && !(in_ok && out_ok)))
            return win::ERROR_INVALID_PARAMETER;
    }

    // Runs after the header checks, so a malformed request does not use up a fault count. It runs
    // before the drive is looked at, so a command to a missing drive still counts.
    win::DWORD fault = driver_command(spt.Cdb[0], spt.DataTransferLength);
    if (fault != win::ERROR_SUCCESS)
        return fault;
    if (drive_gone(*a->drive))
        return win::ERROR_DEVICE_NOT_CONNECTED;
    ScsiTarget* target = scsi_target(t);
    if (target == nullptr)
        return win::ERROR_INVALID_FUNCTION;

    // The request buffer as the driver sees it: one system buffer as large as the
    // larger of input and output, holding the input.
    std::vector<uint8_t> buf(std::max(r.in_len, r.out_len), 0);
    // The input fits because the buffer is as large as the larger side; what lies beyond the input
    // stays zero.
    std::memcpy(buf.data(), r.in, r.in_len);

    // Bytes past CdbLength stay zero, even if the caller left something in the rest of its Cdb
    // field.
    uint8_t cdb[16] = {};
    std::memcpy(cdb, spt.Cdb, spt.CdbLength);
    ScsiIo io;
    io.cdb = cdb;
    io.cdb_len = spt.CdbLength;
    if (spt.DataTransferLength != 0) {
        io.data = buf.data() + spt.DataBufferOffset;
        io.data_len = spt.DataTransferLength;
    }
    switch (spt.DataIn) {
    case L::kScsiIoctlDataOut:
        io.direction = spt.DataTransferLength != 0 ? DataDirection::ToDevice : DataDirection::None;
        break;
    case L::kScsiIoctlDataIn:
        io.direction =
            spt.DataTransferLength != 0 ? DataDirection::FromDevice : DataDirection::None;
        break;
    // An open direction still gives the target the data area, but with direction None. The reply
    // length below counts data bytes only for a data-in request.
    default:
        io.direction = DataDirection::None;
        break;
    }
    target->scsi(io);

    // The drive may have gone during the command; the answer is then dropped and nothing is copied
    // to the caller.
    if (drive_gone(*a->drive))
        return win::ERROR_DEVICE_NOT_CONNECTED;

    // Capped at the area lent to the target, so a larger count cannot stretch the copy back past
    // the checked range.
    uint32_t transferred = std::min(io.transferred, io.data_len);
    uint32_t sense_len = 0;
    if (spt.SenseInfoLength != 0) {
        // The smallest of what the caller has room for, what the target produced and what io.sense
        // can hold: room for 32 with 18 produced gives 18.
        sense_len = std::min<uint32_t>(
            {spt.SenseInfoLength, io.sense_len, static_cast<uint32_t>(sizeof io.sense)});
        std::memcpy(buf.data() + spt.SenseInfoOffset, io.sense, sense_len);
    }

    // Starts from the request so that the fields not set here, the offsets among them, come back
    // unchanged.
    L::SCSI_PASS_THROUGH reply = spt;
    reply.ScsiStatus = io.status;
    reply.SenseInfoLength = static_cast<uint8_t>(sense_len);
    reply.DataTransferLength = transferred;
    // Only the header's fields lie. The amount copied back below is worked out from the real
    // values, so r.returned stays within the output buffer.
    if (driver_garbage_lengths() || a->drive->faults.garbage_lengths) {
        reply.DataTransferLength = kGarbageTransferLength;
        reply.SenseInfoLength = kGarbageSenseLength;
        reply.SenseInfoOffset = kGarbageSenseOffset;
        reply.DataBufferOffset = kGarbageDataOffset;
    }
    store(buf.data(), reply);

    // What the I/O manager copies back: the header, and as far as the data read and
    // the sense bytes reach.
    uint64_t info = hdr;
    // The furthest end decides: 36 data bytes at offset 80 reach 116, 18 sense bytes at offset 48
    // reach 66, so 116 bytes go back.
    if (spt.DataIn == L::kScsiIoctlDataIn && transferred != 0)
        info = std::max<uint64_t>(info, uint64_t{spt.DataBufferOffset} + transferred);
    if (sense_len != 0)
        info = std::max<uint64_t>(info, uint64_t{spt.SenseInfoOffset} + sense_len);
    info = std::min<uint64_t>(info, r.out_len);
    std::memcpy(r.out, buf.data(), static_cast<size_t>(info));
    r.returned = static_cast<win::DWORD>(info);
    return win::ERROR_SUCCESS;
}

} // namespace kvsim
