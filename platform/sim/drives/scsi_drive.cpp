#include "sim/drives/scsi_drive.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <set>
#include <sstream>

#include "sim/drives/command_record.h"
#include "sim/drives/drives.h"
#include "sim/drives/json_fields.h"
#include "sim/layouts/scsi.h"

namespace kvsim {

namespace {

// WRITE BUFFER / READ BUFFER modes.
constexpr uint8_t kModeVendor = 0x01;
constexpr uint8_t kModeData = 0x02;
constexpr uint8_t kModeDescriptor = 0x03;
constexpr uint8_t kModeMicrocodeOffsetsDefer = 0x0E;
constexpr uint8_t kModeActivateDeferred = 0x0F;

// Sense keys, additional sense codes and qualifiers.
struct Asc {
    uint8_t asc, ascq;
};
constexpr Asc kInvalidOpcode{layout::kAscInvalidOpcode, 0x00};
constexpr Asc kInvalidFieldInCdb{layout::kAscInvalidFieldInCdb, 0x00};
constexpr Asc kInvalidFieldInParameterList{layout::kAscInvalidFieldInParameterList, 0x00};
constexpr Asc kParameterListLengthError{layout::kAscParameterListLength, 0x00};
constexpr Asc kCommandSequenceError{layout::kAscCommandSequenceError, 0x00};
constexpr Asc kInternalTargetFailure{layout::kAscInternalTargetFailure, 0x00};

constexpr size_t kDataBufferCapacity = 64u << 10;
constexpr size_t kVendorLen = 8, kModelLen = 16, kRevisionLen = 4, kSerialLen = 20;

uint32_t be24(const uint8_t* p) {
    return uint32_t{p[0]} << 16 | uint32_t{p[1]} << 8 | p[2];
}
uint32_t be16(const uint8_t* p) {
    return uint32_t{p[0]} << 8 | p[1];
}

void put_padded(uint8_t* at, size_t len, const std::string& s) {
    std::memset(at, ' ', len);
    std::memcpy(at, s.data(), std::min(len, s.size()));
}

// Copies an answer into the caller's buffer, as far as the allocation length and
// the buffer allow.
void answer(ScsiIo& io, const std::vector<uint8_t>& data, uint32_t allocation) {
    uint32_t n = std::min<uint32_t>({static_cast<uint32_t>(data.size()), allocation, io.data_len});
    if (io.direction != DataDirection::FromDevice || io.data == nullptr)
        n = 0;
    if (n != 0)
        std::memcpy(io.data, data.data(), n);
    io.transferred = n;
}

} // namespace

ScsiDrive::ScsiDrive(std::string id, ScsiDriveConfig config)
    : Drive(std::move(id)), config_(std::move(config)), fw_(config_.model, config_.firmware) {}

std::shared_ptr<ScsiDrive> ScsiDrive::from_json(const json& j) {
    std::string id = drive_id_of(j);
    JsonFields f = drive_fields(j, id);
    ScsiDriveConfig c;
    c.vendor = f.str("vendor", c.vendor, kVendorLen);
    c.model = f.str("model", c.model, kModelLen);
    c.firmware = f.str("firmware", c.firmware, kRevisionLen);
    c.serial = f.str("serial", c.serial, kSerialLen);
    if (f.has("naa")) {
        std::vector<uint8_t> naa = f.hex("naa", 8);
        if (naa.size() != 8 || (naa[0] >> 4) != 5)
            f.fail("naa", "must be 16 hex digits of an NAA 5 designator (5xxxxxxxxxxxxxxx)");
        for (uint8_t b : naa)
            c.naa = c.naa << 8 | b;
    }
    c.activation = parse_activation(
        f, "activation", c.activation,
        {ActivationTiming::Immediate, ActivationTiming::Reset, ActivationTiming::PowerCycle});
    if (f.has("accept_any_revision"))
        c.accept_any_revision = f.str("accept_any_revision", "", kRevisionLen);
    c.microcode_capacity =
        static_cast<uint32_t>(f.num("microcode_capacity", c.microcode_capacity, 0x1000000));
    c.max_transfer = static_cast<uint32_t>(f.num("max_transfer", c.max_transfer, 0xFFFFFF));
    if (const json* pj = f.obj("diagnostic_pages")) {
        JsonFields p(*pj, f.where().at("diagnostic_pages"));
        for (auto it = pj->begin(); it != pj->end(); ++it) {
            std::vector<uint8_t> code = p.parse_hex(it.key(), it.key());
            if (code.size() != 1)
                p.fail(it.key(), "must name a page code in two hex digits");
            std::vector<uint8_t> page = p.hex(it.key().c_str(), 0xFFFF);
            if (page.size() < 4)
                p.fail(it.key(), "must hold a page of at least its 4-byte header");
            c.diagnostic_pages[code[0]] = std::move(page);
        }
    }
    c.data_buffer = f.hex("data_buffer", kDataBufferCapacity);

    auto drive = std::make_shared<ScsiDrive>(id, c);
    if (auto fl = read_faults(f))
        drive->faults = *fl;
    // SCSI drives speak the channel at level 5.
    if (const json* vj = f.obj("vendor_channel"))
        drive->channel_ =
            VendorChannel::from_json(*vj, "scsi drive '" + id + "': vendor_channel", 5);
    if (const json* sj = f.obj("state")) {
        JsonFields s(*sj, f.where().at("state"));
        drive->fw_.read_running(s, kModelLen, kRevisionLen);
        drive->fw_.last_rejection = s.str("last_rejection", "", 200);
        if (const json* pj = s.obj("pending")) {
            JsonFields p(*pj, s.where().at("pending"));
            PendingActivation pend = read_pending(p, kRevisionLen, kModelLen);
            if (pend.revision.empty())
                p.fail("revision", "of a pending activation must be given");
            drive->fw_.pending = pend;
        }
        if (s.has("staged")) {
            drive->staged_ = s.hex("staged", c.microcode_capacity);
            if (!drive->staged_.empty())
                drive->chunks_.push_back({0, static_cast<uint32_t>(drive->staged_.size())});
        }
        s.no_unknown();
    }
    f.no_unknown();
    return drive;
}

DrivePtr make_scsi_drive(const json& j) {
    return ScsiDrive::from_json(j);
}

DriveIdentity ScsiDrive::identity() const {
    DriveIdentity id;
    id.vendor = config_.vendor;
    id.product = fw_.model;
    id.revision = fw_.revision;
    id.serial = config_.serial;
    id.bus_type = layout::kBusTypeSas;
    return id;
}

json ScsiDrive::to_json() const {
    json j;
    j["kind"] = "scsi";
    j["id"] = id();
    j["vendor"] = config_.vendor;
    j["model"] = config_.model;
    j["firmware"] = config_.firmware;
    j["serial"] = config_.serial;
    if (config_.naa != 0) {
        char naa[17];
        std::snprintf(naa, sizeof naa, "%016llx", static_cast<unsigned long long>(config_.naa));
        j["naa"] = naa;
    }
    j["activation"] = activation_name(config_.activation);
    if (config_.accept_any_revision)
        j["accept_any_revision"] = *config_.accept_any_revision;
    j["microcode_capacity"] = config_.microcode_capacity;
    j["max_transfer"] = config_.max_transfer;
    if (!config_.diagnostic_pages.empty()) {
        json pages = json::object();
        for (const auto& [code, page] : config_.diagnostic_pages) {
            char key[3];
            std::snprintf(key, sizeof key, "%02X", code);
            pages[key] = to_hex(page);
        }
        j["diagnostic_pages"] = pages;
    }
    if (!config_.data_buffer.empty())
        j["data_buffer"] = to_hex(config_.data_buffer);
    json f = faults.to_json();
    if (!f.empty())
        j["faults"] = f;
    json s;
    fw_.write_running(s);
    if (!fw_.last_rejection.empty())
        s["last_rejection"] = fw_.last_rejection;
    if (!staged_.empty())
        s["staged"] = to_hex(staged_);
    j["state"] = s;
    if (channel_)
        j["vendor_channel"] = channel_->to_json();
    return j;
}

std::string ScsiDrive::describe_state() const {
    std::ostringstream o;
    o << fw_.describe_running();
    if (!staged_.empty())
        o << ", staged " << staged_.size() << " bytes";
    else
        o << ", nothing staged";
    o << fw_.describe_pending();
    if (!fw_.last_rejection.empty())
        o << ", last image refused: " << fw_.last_rejection;
    if (channel_)
        o << ", " << channel_->describe();
    return o.str();
}

void ScsiDrive::power_cycle() {
    // Deferred microcode that was saved but never activated runs from power-on, if it
    // is a valid image.
    if (!staged_.empty()) {
        PendingActivation p;
        if (accept_staged(p))
            fw_.pending = p;
        clear_staging();
    }
    fw_.run_pending(channel());
    std::memset(last_sense_, 0, sizeof last_sense_);
    if (channel_)
        channel_->power_cycle();
}

void ScsiDrive::reset() {
    std::lock_guard lock(mutex);
    fw_.reset(channel());
}

VendorChannel* ScsiDrive::channel() {
    return channel_ ? &*channel_ : nullptr;
}

ScsiFirmwareState ScsiDrive::firmware_state() {
    std::lock_guard lock(mutex);
    return {fw_.model,   fw_.revision,       staged_,        chunks_,
            fw_.pending, fw_.last_rejection, fw_.activations};
}

std::vector<ScsiCommandRecord> ScsiDrive::history() {
    std::lock_guard lock(mutex);
    return history_;
}

std::vector<uint8_t> ScsiDrive::last_diagnostic_sent() {
    std::lock_guard lock(mutex);
    return last_diagnostic_;
}

namespace {

void check_condition(ScsiIo& io, uint8_t key, Asc a) {
    io.status = layout::kScsiStatusCheckCondition;
    io.sense_len = layout::fixed_sense(io.sense, sizeof io.sense, key, a.asc, a.ascq);
    io.transferred = 0;
}

} // namespace

void ScsiDrive::scsi(ScsiIo& io) {
    std::lock_guard lock(mutex);
    io.status = layout::kScsiStatusGood;
    io.sense_len = 0;
    io.transferred = 0;
    ScsiCommandRecord rec;
    if (io.cdb != nullptr)
        rec.cdb.assign(io.cdb, io.cdb + io.cdb_len);
    rec.data_len = io.data_len;
    if (io.cdb == nullptr || io.cdb_len == 0) {
        check_condition(io, layout::kSenseKeyIllegalRequest, kInvalidOpcode);
    } else {
        switch (faults.on_command(io.cdb[0], io.data_len)) {
        case CommandFaults::Outcome::Gone:
            // No answer at all: the driver sees a device that has gone.
            return;
        case CommandFaults::Outcome::Fail:
            if (faults.error_status != 0 &&
                faults.error_status != layout::kScsiStatusCheckCondition) {
                io.status = static_cast<uint8_t>(faults.error_status);
            } else {
                check_condition(io, layout::kSenseKeyHardwareError, kInternalTargetFailure);
            }
            break;
        case CommandFaults::Outcome::Pass:
            run(io);
            break;
        }
    }
    rec.status = io.status;
    if (io.sense_len >= 14) {
        rec.sense_key = io.sense[2] & 0x0F;
        rec.asc = io.sense[12];
        rec.ascq = io.sense[13];
        std::memcpy(last_sense_, io.sense, sizeof last_sense_);
    }
    command_record::note_scsi(id(), rec.cdb, rec.data_len);
    history_.push_back(std::move(rec));
}

void ScsiDrive::run(ScsiIo& io) {
    // Six-byte commands are the shortest this drive knows; ten-byte ones carry the
    // buffer commands.
    const uint8_t op = io.cdb[0];
    uint32_t need = (op == layout::kScsiOpWriteBuffer || op == layout::kScsiOpReadBuffer) ? 10 : 6;
    if (io.cdb_len < need) {
        check_condition(io, layout::kSenseKeyIllegalRequest, kInvalidFieldInCdb);
        return;
    }
    switch (op) {
    case layout::kScsiOpTestUnitReady:
        return;
    case layout::kScsiOpRequestSense: {
        std::vector<uint8_t> s(last_sense_, last_sense_ + sizeof last_sense_);
        if (s[0] == 0)
            layout::fixed_sense(s.data(), s.size(), layout::kSenseKeyNoSense, 0, 0);
        std::memset(last_sense_, 0, sizeof last_sense_);
        answer(io, s, io.cdb[4]);
        return;
    }
    case layout::kScsiOpInquiry:
        inquiry(io);
        return;
    case layout::kScsiOpWriteBuffer:
        write_buffer(io);
        return;
    case layout::kScsiOpReadBuffer:
        read_buffer(io);
        return;
    case layout::kScsiOpSendDiagnostic:
        send_diagnostic(io);
        return;
    case layout::kScsiOpReceiveDiagnostic:
        receive_diagnostic(io);
        return;
    default:
        check_condition(io, layout::kSenseKeyIllegalRequest, kInvalidOpcode);
        return;
    }
}

uint64_t ScsiDrive::naa() const {
    if (config_.naa != 0)
        return config_.naa;
    // NAA 5 with a made-up company id and the drive id hashed into the vendor part.
    uint64_t h = 1469598103934665603ull;
    for (unsigned char c : id())
        h = (h ^ c) * 1099511628211ull;
    return 0x5000CCA000000000ull | (h & 0xFFFFFFFFFull);
}

std::vector<uint8_t> ScsiDrive::standard_inquiry() const {
    std::vector<uint8_t> d(96, 0);
    if (faults.zero_identify)
        return d;
    d[0] = 0x00; // peripheral device type: direct access block device
    d[2] = 0x06; // SPC-4
    d[3] = 0x12; // HISUP, response data format 2
    d[4] = static_cast<uint8_t>(d.size() - 5);
    d[7] = 0x02; // CMDQUE
    put_padded(&d[8], kVendorLen, config_.vendor);
    put_padded(&d[16], kModelLen, fw_.model);
    put_padded(&d[32], kRevisionLen, fw_.revision);
    put_padded(&d[36], kSerialLen, config_.serial);
    return d;
}

void ScsiDrive::inquiry(ScsiIo& io) {
    const uint8_t* c = io.cdb;
    bool evpd = c[1] & 0x01;
    uint8_t page = c[2];
    uint32_t alloc = be16(c + 3);
    if ((c[1] & 0xFE) != 0 || (!evpd && page != 0)) {
        check_condition(io, layout::kSenseKeyIllegalRequest, kInvalidFieldInCdb);
        return;
    }
    if (!evpd) {
        answer(io, standard_inquiry(), alloc);
        return;
    }
    std::vector<uint8_t> d = {0x00, page, 0, 0};
    switch (page) {
    case 0x00:
        d.insert(d.end(), {0x00, 0x80, 0x83});
        break;
    case 0x80:
        d.insert(d.end(), config_.serial.begin(), config_.serial.end());
        break;
    case 0x83: {
        // NAA designator of the logical unit, then the T10 vendor id designator.
        uint64_t n = naa();
        d.insert(d.end(), {0x01, 0x03, 0x00, 0x08});
        for (int i = 7; i >= 0; --i)
            d.push_back(static_cast<uint8_t>(n >> (8 * i)));
        std::vector<uint8_t> t10(kVendorLen + kModelLen, ' ');
        put_padded(t10.data(), kVendorLen, config_.vendor);
        put_padded(t10.data() + kVendorLen, kModelLen, config_.model);
        t10.insert(t10.end(), config_.serial.begin(), config_.serial.end());
        d.insert(d.end(), {0x02, 0x01, 0x00, static_cast<uint8_t>(t10.size())});
        d.insert(d.end(), t10.begin(), t10.end());
        break;
    }
    default:
        check_condition(io, layout::kSenseKeyIllegalRequest, kInvalidFieldInCdb);
        return;
    }
    if (faults.zero_identify)
        std::fill(d.begin() + 4, d.end(), 0);
    uint32_t len = static_cast<uint32_t>(d.size() - 4);
    d[2] = static_cast<uint8_t>(len >> 8);
    d[3] = static_cast<uint8_t>(len);
    answer(io, d, alloc);
}

void ScsiDrive::write_buffer(ScsiIo& io) {
    const uint8_t* c = io.cdb;
    uint8_t mode = c[1] & 0x1F;
    uint32_t offset = be24(c + 3);
    uint32_t length = be24(c + 6);
    if (mode == kModeActivateDeferred) {
        activate_microcode(io);
        return;
    }
    // The parameter list the CDB announces has to come with the command.
    if (length != 0 &&
        (io.direction != DataDirection::ToDevice || io.data == nullptr || io.data_len < length)) {
        check_condition(io, layout::kSenseKeyIllegalRequest, kParameterListLengthError);
        return;
    }
    if (mode == kModeVendor && channel_) {
        if (!channel_->write_buffer(offset, io.data, length)) {
            check_condition(io, layout::kSenseKeyIllegalRequest, kInvalidFieldInCdb);
            return;
        }
        io.transferred = length;
        return;
    }
    switch (mode) {
    case kModeVendor:
    case kModeData: {
        if (uint64_t{offset} + length > kDataBufferCapacity) {
            check_condition(io, layout::kSenseKeyIllegalRequest, kInvalidFieldInCdb);
            return;
        }
        if (config_.data_buffer.size() < offset + length)
            config_.data_buffer.resize(offset + length, 0);
        if (length != 0)
            std::memcpy(config_.data_buffer.data() + offset, io.data, length);
        io.transferred = length;
        return;
    }
    case kModeMicrocodeOffsetsDefer:
        download_microcode(io, offset, length);
        return;
    default:
        check_condition(io, layout::kSenseKeyIllegalRequest, kInvalidFieldInCdb);
        return;
    }
}

void ScsiDrive::download_microcode(ScsiIo& io, uint32_t offset, uint32_t length) {
    if (config_.max_transfer != 0 && length > config_.max_transfer) {
        check_condition(io, layout::kSenseKeyIllegalRequest, kInvalidFieldInCdb);
        return;
    }
    if (length == 0)
        return;
    // A chunk at offset 0 starts a new image; any other chunk has to continue the
    // staged one exactly. A gap or an overlap leaves no trustworthy image.
    if (offset == 0)
        clear_staging();
    if (offset != staged_.size() || uint64_t{offset} + length > config_.microcode_capacity) {
        clear_staging();
        check_condition(io, layout::kSenseKeyIllegalRequest, kInvalidFieldInCdb);
        return;
    }
    staged_.insert(staged_.end(), io.data, io.data + length);
    chunks_.push_back({offset, length});
    io.transferred = length;
}

void ScsiDrive::activate_microcode(ScsiIo& io) {
    if (staged_.empty()) {
        check_condition(io, layout::kSenseKeyIllegalRequest, kCommandSequenceError);
        return;
    }
    PendingActivation p;
    bool ok = accept_staged(p);
    clear_staging();
    if (!ok) {
        check_condition(io, layout::kSenseKeyIllegalRequest, kInvalidFieldInParameterList);
        return;
    }
    p.timing = config_.activation;
    fw_.activate(p, channel());
}

bool ScsiDrive::accept_staged(PendingActivation& out) {
    return fw_.accept(staged_, config_.accept_any_revision, channel(), out, kRevisionLen,
                      kModelLen);
}

std::optional<VendorChannel> ScsiDrive::vendor_channel() {
    std::lock_guard lock(mutex);
    return channel_;
}

void ScsiDrive::clear_staging() {
    staged_.clear();
    chunks_.clear();
}

void ScsiDrive::read_buffer(ScsiIo& io) {
    const uint8_t* c = io.cdb;
    uint8_t mode = c[1] & 0x1F;
    uint32_t offset = be24(c + 3);
    uint32_t alloc = be24(c + 6);
    if (mode == kModeVendor && channel_) {
        // The channel's answer, at the offset the host names; outside vendor mode or
        // past the answer the drive refuses.
        std::vector<uint8_t> d;
        if (c[2] != 0 || !channel_->read_buffer(offset, alloc, d)) {
            check_condition(io, layout::kSenseKeyIllegalRequest, kInvalidFieldInCdb);
            return;
        }
        answer(io, d, alloc);
        return;
    }
    switch (mode) {
    case kModeVendor:
    case kModeData: {
        std::vector<uint8_t> d;
        if (offset < config_.data_buffer.size())
            d.assign(config_.data_buffer.begin() + offset, config_.data_buffer.end());
        answer(io, d, alloc);
        return;
    }
    case kModeDescriptor: {
        // Offset boundary 0 (any byte offset), then the buffer capacity.
        auto cap = static_cast<uint32_t>(kDataBufferCapacity);
        std::vector<uint8_t> d = {0x00, static_cast<uint8_t>(cap >> 16),
                                  static_cast<uint8_t>(cap >> 8), static_cast<uint8_t>(cap)};
        answer(io, d, alloc);
        return;
    }
    default:
        check_condition(io, layout::kSenseKeyIllegalRequest, kInvalidFieldInCdb);
        return;
    }
}

void ScsiDrive::send_diagnostic(ScsiIo& io) {
    const uint8_t* c = io.cdb;
    bool selftest = c[1] & 0x04;
    uint32_t length = be16(c + 3);
    if (selftest) {
        // The default self-test passes; it takes no parameter list.
        if (length != 0 || (c[1] >> 5) != 0)
            check_condition(io, layout::kSenseKeyIllegalRequest, kInvalidFieldInCdb);
        return;
    }
    if (length != 0 &&
        (io.direction != DataDirection::ToDevice || io.data == nullptr || io.data_len < length)) {
        check_condition(io, layout::kSenseKeyIllegalRequest, kParameterListLengthError);
        return;
    }
    // With the channel, a vendor request: a 512-byte list without the page format.
    if (channel_ && (c[1] & 0x10) == 0 && length == vuc::kSector) {
        channel_->send_request(io.data, length);
        io.transferred = length;
        return;
    }
    last_diagnostic_.assign(io.data, io.data + length);
    io.transferred = length;
}

void ScsiDrive::receive_diagnostic(ScsiIo& io) {
    const uint8_t* c = io.cdb;
    bool pcv = c[1] & 0x01;
    uint8_t page = c[2];
    uint32_t alloc = be16(c + 3);
    if (!pcv) {
        // Without a page code the drive answers with the page the last SEND DIAGNOSTIC
        // asked for.
        if (last_diagnostic_.empty()) {
            check_condition(io, layout::kSenseKeyIllegalRequest, kCommandSequenceError);
            return;
        }
        page = last_diagnostic_[0];
    }
    std::vector<uint8_t> d;
    if (channel_ && pcv && page == vuc::kDiagnosticPage) {
        answer(io, channel_->phase_status_page(), alloc);
        return;
    }
    if (page == 0x00) {
        d = {0x00, 0x00, 0x00, 0x00, 0x00};
        for (const auto& entry : config_.diagnostic_pages)
            d.push_back(entry.first);
        uint32_t len = static_cast<uint32_t>(d.size() - 4);
        d[2] = static_cast<uint8_t>(len >> 8);
        d[3] = static_cast<uint8_t>(len);
    } else {
        auto it = config_.diagnostic_pages.find(page);
        if (it == config_.diagnostic_pages.end()) {
            check_condition(io, layout::kSenseKeyIllegalRequest, kInvalidFieldInCdb);
            return;
        }
        d = it->second;
    }
    answer(io, d, alloc);
}

} // namespace kvsim
