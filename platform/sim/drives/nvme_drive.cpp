/*
 * Simulates an NVMe SSD in memory: a JSON description sets up its state, and commands then read or
 * change that state. A command enters through execute(), which records it and lets the fault
 * settings drop or fail it; run() then checks reserved bits and transfer size before handing it to
 * a handler. Firmware updates are a chain over shared state: fw_download() fills the staging
 * buffer, fw_commit() moves the image into a slot and may mark that slot pending, and activate()
 * makes it the running one, at once or from controller_reset() or power_cycle(). Slot numbers are
 * 1-based, with 0 meaning none, so slots_ is indexed with the number less one.
 */
#include "sim/drives/nvme_drive.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <set>

#include "sim/drives/command_record.h"
#include "sim/drives/drives.h"
#include "sim/drives/image.h"
#include "sim/drives/json_fields.h"
#include "sim/layouts/nvme.h"
#include "sim/layouts/scsi.h"

namespace kvsim {

using namespace layout;

namespace {

// A staged image larger than this is refused: the drive's staging memory is finite,
// and a garbage offset must not make the simulator allocate gigabytes.
constexpr uint64_t kMaxStagedBytes = 64u << 20;
// The drive has this one namespace; identify() demands it for namespace data, while a Flush may
// also name the broadcast id FFFFFFFFh.
constexpr uint32_t kNamespaceId = 1;
constexpr unsigned kTempSensors = 2; // composite and one sensor
// CAP.MPSMIN: the unit of MDTS and FWUG.
constexpr uint64_t kMemoryPage = 4096;

// Space-padded text field, as identify data carries it.
void put_text(char* dst, size_t len, const std::string& s) {
    std::memset(dst, ' ', len);
    // Text longer than the field is cut and no terminating zero is written. "KV01" in an 8-byte
    // field becomes those four characters and the four spaces left by the memset, so the fill has
    // to come first.
    std::memcpy(dst, s.data(), std::min(len, s.size()));
}

NvmeCompletion status(uint8_t sct, uint8_t sc) {
    NvmeCompletion c;
    c.sct = sct;
    c.sc = sc;
    return c;
}

// A typical table: idle to power state 3 after 100 ms, to 4 after 2 s.
std::vector<uint8_t> default_apst_table() {
    std::vector<uint8_t> t(kNvmeApstDataLen, 0);
    auto entry = [&](unsigned ps, uint64_t v) {
        // Entries are stored low byte first whatever the host's byte order. 100 ms to state 3
        // gives (100 << 8) | (3 << 3) = 6418h, so the entry's bytes are 18h, 64h and six zeros.
        for (int b = 0; b < 8; ++b)
            t[ps * 8 + b] = static_cast<uint8_t>(v >> (8 * b));
    };
    for (unsigned ps = 0; ps < 3; ++ps)
        entry(ps, (100u << 8) | (3u << 3));
    // State 3 moves on to state 4. The entries from 4 up stay zero, which means no further
    // transition.
    entry(3, (2000u << 8) | (4u << 3));
    return t;
}

NvmeCompletion invalid_field() {
    return status(kNvmeSctGeneric, kNvmeScInvalidField);
}

// Copies `src` to the command's data buffer, as far as both reach.
uint32_t copy_out(const NvmeCommand& cmd, const uint8_t* src, size_t len) {
    // A null data pointer counts as a buffer of length 0, so the command copies nothing and
    // reports 0 bytes. A short buffer gets a truncated copy rather than an error.
    size_t n = std::min<size_t>(len, cmd.data ? cmd.data_len : 0);
    if (n)
        std::memcpy(cmd.data, src, n);
    return static_cast<uint32_t>(n);
}

} // namespace

uint16_t NvmeCompletion::status_field() const {
    return nvme_status_field(sct, sc);
}

// Each reader takes its own group of keys from the same field reader. The check for unknown keys
// must stay last, after every group has asked for its keys. Within the groups order matters too,
// for example the activation timing supplies the default for activation_without_reset.
NvmeDrive::NvmeDrive(const json& j) : Drive(drive_id_of(j)) {
    JsonFields f = drive_fields(j, id());
    read_identity(f);
    read_slots(f);
    read_activation(f);
    read_power(f);
    read_security(f);
    read_staging(f);
    if (auto fl = read_faults(f))
        faults = *fl;
    f.no_unknown();
}

// Model, serial number, ids and the namespace size.
void NvmeDrive::read_identity(JsonFields& f) {
    auto nonempty = [&](const char* k, std::string v) {
        if (v.empty())
            f.fail(k, "must not be empty");
        return v;
    };

    model_ = nonempty("model", f.str("model", "KORVALE KVN-3000 1TB", 40));
    serial_ = nonempty("serial", f.str("serial", "KVN" + id(), 20));
    component_id_ = f.str("component_id", "", kNvmeIdCtrlComponentIdLen);
    vid_ = static_cast<uint16_t>(f.num("vendor_id", 0x1F6A, 0xFFFF));
    // The subsystem vendor id falls back to the vendor id just read, so the vendor id must come
    // first. to_json() relies on the same default and leaves the key out when the two are equal.
    ssvid_ = static_cast<uint16_t>(f.num("subsystem_vendor_id", vid_, 0xFFFF));
    eui64_ = f.str("eui64", "", 16);
    if (!eui64_.empty()) {
        if (eui64_.size() != 16 ||
            eui64_.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
            f.fail("eui64", "expected 16 hexadecimal digits");
        // Digits are kept in upper case, so scsi_serial() gives the same text however the
        // description spelled them. The digit check above also lets identify() parse the pairs as
        // base 16 without meeting a bad character.
        std::transform(eui64_.begin(), eui64_.end(), eui64_.begin(),
                       [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    }
    // Counted in 512-byte blocks, the block size identify() reports: the default is 1953525168 *
    // 512 = 1000204886016 bytes, about 1 TB.
    ns_blocks_ = f.num("namespace_blocks", 1953525168ull, 1, 1ull << 48);
}

// The firmware slots, the active and the pending one, and the running revision.
void NvmeDrive::read_slots(JsonFields& f) {
    // Seven is the ceiling because a slot number has to fit the three-bit fields of the commit
    // command and of the firmware slot log, where 0 is taken for "no slot".
    unsigned count = static_cast<unsigned>(f.num("slot_count", 3, 1, 7));
    slot1_read_only_ = f.flag("slot1_read_only", false);
    slots_.assign(count, Slot{});
    // Entries beyond the end of the list, and null entries, stay empty slots. An empty revision is
    // what marks a slot as having no image throughout the class.
    if (const json* list = f.list("slots", "slots (an object or null each)")) {
        if (list->size() > count)
            f.fail("slots", "has more entries than slot_count");
        for (size_t i = 0; i < list->size(); ++i) {
            const json& sj = (*list)[i];
            if (sj.is_null())
                continue;
            JsonFields sf(sj, f.where().at("slots").at(i));
            slots_[i].revision = sf.str("revision", "", 8);
            slots_[i].model = sf.str("model", "", 40);
            sf.no_unknown();
        }
    }
    active_slot_ = static_cast<uint8_t>(f.num("active_slot", 1, 1, count));
    pending_slot_ = static_cast<uint8_t>(f.num("pending_slot", 0, 0, count));
    if (pending_slot_ && slots_[pending_slot_ - 1].revision.empty())
        f.fail("pending_slot", "names a slot without an image");
    // The running revision is the active slot's unless that slot was rewritten and
    // its new image waits for the next reset.
    running_rev_ = f.str("firmware", "", 8);
    // If neither "firmware" nor the active slot names a revision, both become KV010000. If just
    // one is given, it supplies the other, so after this step the active slot holds an image.
    Slot& act = slots_[active_slot_ - 1];
    if (running_rev_.empty())
        running_rev_ = act.revision.empty() ? "KV010000" : act.revision;
    // A mismatch is accepted only when the active slot is itself pending. With slot 1 active and
    // pending, "firmware" A and slot 1 holding B, the drive runs A now and B after activation.
    if (act.revision.empty())
        act.revision = running_rev_;
    else if (act.revision != running_rev_ && pending_slot_ != active_slot_)
        f.fail("firmware", "differs from the revision of the active slot");
}

// When a committed image runs, and what the drive accepts.
void NvmeDrive::read_activation(JsonFields& f) {
    // This timing governs commits still to come. An image already pending in the description has
    // its own key, "pending_after", read next.
    timing_ = parse_activation(f, "activation", ActivationTiming::Reset,
                               {ActivationTiming::Immediate, ActivationTiming::Reset,
                                ActivationTiming::PowerCycle, ActivationTiming::SubsystemReset});
    // Just one bit is kept: "power_cycle" makes the pending image wait for power loss, while
    // "immediate" is treated like "reset".
    pending_needs_power_ =
        parse_activation(f, "pending_after", ActivationTiming::Reset,
                         {ActivationTiming::Immediate, ActivationTiming::Reset,
                          ActivationTiming::PowerCycle}) == ActivationTiming::PowerCycle;
    // This flag is what the drive advertises and what fw_commit() tests before allowing action 3.
    // It can be set apart from the timing, giving a drive that accepts action 3 and then answers
    // that a reset is needed.
    activation_without_reset_ =
        f.flag("activation_without_reset", timing_ == ActivationTiming::Immediate);
    fwug_ = static_cast<uint8_t>(f.num("fwug", 1, 0, 255));
    mdts_ = static_cast<uint8_t>(f.num("mdts", 5, 0, 16));
    accept_any_ = f.str("accept_any_revision", "", 8);
}

// Autonomous power state transitions and the temperature sensors.
void NvmeDrive::read_power(JsonFields& f) {
    apsta_ = f.flag("apst_supported", true);
    apste_ = f.flag("apst_enabled", apsta_);
    apst_data_ = f.hex("apst_data_hex", kNvmeApstDataLen);
    if (apst_data_.empty())
        apst_data_ = default_apst_table();
    else if (apst_data_.size() != kNvmeApstDataLen)
        f.fail("apst_data_hex", "expected 256 bytes");
    // A description that switches the transitions on without support is refused, because
    // "apst_enabled" defaults to the support flag and can contradict it only when given
    // explicitly.
    if (apste_ && !apsta_)
        f.fail("apst_enabled", "the drive does not support APST");

    temperature_k_ = static_cast<uint16_t>(f.num("temperature_k", 310, 200, 400));
    // The upper limit starts at the highest 16-bit value and the lower one at 0, so no temperature
    // the description allows (200 to 400 K) crosses them. Index 0 is the composite temperature and
    // gets its own upper limit below.
    for (unsigned i = 0; i < 9; ++i) {
        temp_over_[i] = 0xFFFF;
        temp_under_[i] = 0;
    }
    temp_over_[0] = 0x0157; // 343 K, the warning composite temperature
}

void NvmeDrive::read_security(JsonFields& f) {
    if (const json* list = f.list("security_protocols", "protocol numbers")) {
        for (auto& p : *list) {
            // Protocol 0 is not accepted here because security_recv() answers it itself, as the
            // discovery protocol. The type test must come first, since the range test reads the
            // value as an integer.
            if (!p.is_number_integer() || p.get<int64_t>() < 1 || p.get<int64_t>() > 255)
                f.fail("security_protocols", "protocols are numbers from 1 to 255");
            // The entry starts with an empty payload, so a receive on this protocol returns 0
            // bytes until a send stores something.
            security_[static_cast<uint8_t>(p.get<uint64_t>())] = {};
        }
    }
}

// An image a previous run left staged.
void NvmeDrive::read_staging(JsonFields& f) {
    staged_ = f.hex("staged_hex", kMaxStagedBytes);
    // The restored bytes count as one chunk from offset 0, so a later download can go on at the
    // offset equal to the staged size.
    if (!staged_.empty())
        chunks_.push_back({0, staged_.size()});
    staged_invalid_ = f.str("staged_invalid", "", 200);
}

// Reports the revision that is running, which differs from the active slot's content while a
// rewritten active slot waits for its activation.
std::string NvmeDrive::firmware_revision() const {
    return running_rev_;
}

std::string NvmeDrive::scsi_serial() const {
    // With an EUI-64 the translation reports it in groups of four digits, ended by a
    // full stop, as the in-box driver shows such disks; otherwise the 20-byte serial.
    if (!eui64_.empty()) {
        std::string s;
        // Four groups, three underscores and the full stop make 20 characters, the same length as
        // the padded serial below: 0123456789ABCDEF becomes "0123_4567_89AB_CDEF.".
        for (size_t i = 0; i < 16; i += 4) {
            if (i)
                s += '_';
            s += eui64_.substr(i, 4);
        }
        return s + '.';
    }
    std::string s = serial_;
    s.resize(20, ' ');
    return s;
}

DriveIdentity NvmeDrive::identity() const {
    DriveIdentity d;
    d.vendor = "NVMe";
    d.product = model_;
    d.revision = firmware_revision();
    std::string sn = scsi_serial();
    // Only the padded form ends in spaces; the EUI-64 form ends in a full stop and passes through
    // unchanged.
    while (!sn.empty() && sn.back() == ' ')
        sn.pop_back();
    d.serial = sn;
    d.bus_type = kBusTypeNvme;
    return d;
}

uint16_t NvmeDrive::temperature_threshold(unsigned sensor, bool under) const {
    // Sensors 0 to 8 have an entry in the threshold arrays; a higher number yields 0 instead of
    // reading past them.
    if (sensor > 8)
        return 0;
    return under ? temp_under_[sensor] : temp_over_[sensor];
}

json NvmeDrive::to_json() const {
    json j;
    j["kind"] = "nvme";
    j["id"] = id();
    j["model"] = model_;
    j["serial"] = serial_;
    j["firmware"] = firmware_revision();
    j["vendor_id"] = vid_;
    if (ssvid_ != vid_)
        j["subsystem_vendor_id"] = ssvid_;
    if (!component_id_.empty())
        j["component_id"] = component_id_;
    if (!eui64_.empty())
        j["eui64"] = eui64_;
    j["namespace_blocks"] = ns_blocks_;
    j["slot_count"] = slots_.size();
    j["slot1_read_only"] = slot1_read_only_;
    json slots = json::array();
    for (auto& s : slots_) {
        // Empty slots are written as null to hold their place, because the position in the array
        // is the slot number. Dropping them would shift later images into lower slots.
        if (s.revision.empty()) {
            slots.push_back(nullptr);
            continue;
        }
        json o{{"revision", s.revision}};
        if (!s.model.empty())
            o["model"] = s.model;
        slots.push_back(o);
    }
    j["slots"] = slots;
    j["active_slot"] = active_slot_;
    // Both keys are written together; with nothing pending they are left out and the reader falls
    // back to no pending slot.
    if (pending_slot_) {
        j["pending_slot"] = pending_slot_;
        j["pending_after"] = pending_needs_power_ ? "power_cycle" : "reset";
    }
    j["activation"] = activation_name(timing_);
    j["activation_without_reset"] = activation_without_reset_;
    j["fwug"] = fwug_;
    j["mdts"] = mdts_;
    if (!accept_any_.empty())
        j["accept_any_revision"] = accept_any_;
    j["apst_supported"] = apsta_;
    j["apst_enabled"] = apste_;
    // The table is written only when it differs from the default one, so a change to the default
    // alters what a description without this key means.
    if (apst_data_ != default_apst_table())
        j["apst_data_hex"] = to_hex(apst_data_);
    j["temperature_k"] = temperature_k_;
    if (!security_.empty()) {
        json p = json::array();
        // Only the protocol numbers are written, not the bytes last sent to them, so a drive built
        // from this description starts with empty payloads.
        for (auto& [proto, bytes] : security_)
            p.push_back(proto);
        j["security_protocols"] = p;
    }
    if (!staged_.empty())
        j["staged_hex"] = to_hex(staged_);
    if (!staged_invalid_.empty())
        j["staged_invalid"] = staged_invalid_;
    json f = faults.to_json();
    if (!f.empty())
        j["faults"] = f;
    return j;
}

std::string NvmeDrive::describe_state() const {
    std::string s =
        "active slot " + std::to_string(active_slot_) + " (" + firmware_revision() + ")";
    s += "; slots:";
    for (size_t i = 0; i < slots_.size(); ++i) {
        s += " " + std::to_string(i + 1) + "=" +
             (slots_[i].revision.empty() ? "-" : slots_[i].revision);
        if (i == 0 && slot1_read_only_)
            s += "(ro)";
    }
    if (staged_.empty())
        s += "; nothing staged";
    else
        s += "; staged " + std::to_string(staged_.size()) + " bytes in " +
             std::to_string(chunks_.size()) + " chunks" +
             (staged_invalid_.empty() ? "" : " (invalid: " + staged_invalid_ + ")");
    if (pending_slot_)
        s += "; pending slot " + std::to_string(pending_slot_) + " (" +
             slots_[pending_slot_ - 1].revision + ") at the next " +
             (pending_needs_power_ ? "power cycle" : "reset");
    return s;
}

// Expects a slot from 1 to the slot count that holds an image, which callers ensure; slot 0 would
// index before the first element. The model changes only if the image named a new one. Pending is
// cleared only when it is this slot.
void NvmeDrive::activate(uint8_t slot) {
    active_slot_ = slot;
    running_rev_ = slots_[slot - 1].revision;
    if (!slots_[slot - 1].model.empty())
        model_ = slots_[slot - 1].model;
    if (pending_slot_ == slot)
        pending_slot_ = 0;
}

// The four members describe one image and have to be cleared together. A leftover invalid reason
// or short-chunk mark would spoil the next download.
void NvmeDrive::clear_staging() {
    staged_.clear();
    chunks_.clear();
    staged_invalid_.clear();
    short_chunk_end_ = 0;
}

uint64_t NvmeDrive::update_granule() const {
    // 0: no information, FFh: no restriction.
    return fwug_ == 0 || fwug_ == 0xFF ? 0 : uint64_t{fwug_} * kMemoryPage;
}

// A pending image that needs a power cycle stays pending through any number of resets. Staged
// bytes also survive a reset, unlike in power_cycle().
void NvmeDrive::controller_reset() {
    ++resets_;
    if (pending_slot_ && !pending_needs_power_)
        activate(pending_slot_);
}

// Activates whatever is pending, including images that a plain reset would have run. It also
// brings back a drive that a fault had made vanish and restarts the command count the faults use.
void NvmeDrive::power_cycle() {
    if (pending_slot_)
        activate(pending_slot_);
    // The staging buffer is controller memory; it does not survive power loss.
    clear_staging();
    faults.gone = false;
    faults.commands_seen = 0;
}

NvmeCompletion NvmeDrive::execute(const NvmeCommand& cmd) {
    // Recorded before the faults are consulted, so the record also holds commands that a fault
    // fails or that reach a vanished drive.
    command_record::note_nvme(id(), cmd.admin, cmd.opcode, cmd.cdw10, cmd.cdw11, cmd.data_len);
    // The faults decide before any validation, so an injected failure wins over the error a
    // malformed command would otherwise get, and the drive's own state stays as it was.
    switch (faults.on_command(cmd.opcode, cmd.data_len)) {
    case CommandFaults::Outcome::Gone: {
        NvmeCompletion c;
        c.gone = true;
        return c;
    }
    case CommandFaults::Outcome::Fail:
        if (faults.error_status == 0)
            return status(kNvmeSctGeneric, kNvmeScInternal);
        // The setting packs the status type in bits 10:8 and the code in bits 7:0: 0106h gives
        // type 1 and code 06h. A setting of 0 would mean success, which is why it is replaced by
        // an internal error above.
        return status(static_cast<uint8_t>((faults.error_status >> 8) & 7),
                      static_cast<uint8_t>(faults.error_status & 0xFF));
    case CommandFaults::Outcome::Pass:
        break;
    }
    return run(cmd);
}

// The bytes a command moves, as the command itself states them.
uint64_t NvmeDrive::transfer_length(const NvmeCommand& cmd) const {
    // I/O commands count as 0 here; the one the drive accepts, Flush, moves no data.
    if (!cmd.admin)
        return 0;
    switch (cmd.opcode) {
    case kNvmeAdminIdentify:
        return sizeof(NvmeIdCtrl);
    case kNvmeAdminGetLogPage:
        // The dword count is zero-based and split over two dwords. A CDW10 upper half of 007Fh
        // with a zero CDW11 lower half means 128 dwords, 512 bytes. The 64-bit arithmetic keeps
        // the largest count from wrapping.
        return ((uint64_t{cmd.cdw10 >> 16} | (uint64_t{cmd.cdw11 & 0xFFFF} << 16)) + 1) * 4;
    case kNvmeAdminFwDownload:
        // Also a zero-based dword count: 3FFh stands for 1024 dwords, 4096 bytes.
        return (uint64_t{cmd.cdw10} + 1) * 4;
    case kNvmeAdminSecuritySend:
    case kNvmeAdminSecurityRecv:
        // The security commands state their length directly in bytes, so it is used without
        // scaling.
        return cmd.cdw11;
    case kNvmeAdminGetFeatures:
    case kNvmeAdminSetFeatures:
        return (cmd.cdw10 & 0xFF) == kNvmeFeatApst ? kNvmeApstDataLen : 0;
    default:
        return 0;
    }
}

// The default of 5 allows 4096 << 5 = 131072 bytes. run() refuses only lengths above this, so a
// transfer of exactly the limit passes.
uint64_t NvmeDrive::max_transfer() const {
    // MDTS is a power of two in units of the minimum memory page size (4 KiB here);
    // 0 sets no limit.
    return mdts_ == 0 ? UINT64_MAX : uint64_t{kMemoryPage} << mdts_;
}

namespace {

// The bits of dwords 10 to 15 that must be 0, per command: reserved fields, and the
// fields of features the drive does not have (a UUID index beyond bit 6).
struct ReservedBits {
    // Matched together with the queue type, because the admin and NVM command sets reuse the same
    // opcode values with different meanings.
    uint8_t opcode;
    bool admin;
    uint32_t dw[6]; // dwords 10 to 15
};
constexpr uint32_t kAll = 0xFFFFFFFFu;
constexpr uint32_t kUuidIndexOnly = 0xFFFFFF80u;
constexpr ReservedBits kReservedBits[] = {
    // CNS 7:0, CNTID 31:16; CDW11 names a CNS-specific identifier; UUID index.
    {kNvmeAdminIdentify, true, {0x0000FF00u, 0, kAll, kAll, kUuidIndexOnly, kAll}},
    // LID, LSP, RAE, NUMDL; NUMDU, LSI; LPOL; LPOU; UUID index, OT, CSI.
    {kNvmeAdminGetLogPage, true, {0, 0, 0, 0, 0x007FFF80u, kAll}},
    // FID 7:0, SV 31; CDW11 to CDW13 and CDW15 are the feature's.
    {kNvmeAdminSetFeatures, true, {0x7FFFFF00u, 0, 0, 0, kUuidIndexOnly, 0}},
    // FID 7:0, SEL 10:8; CDW11 is the feature's.
    {kNvmeAdminGetFeatures, true, {0xFFFFF800u, 0, kAll, kAll, kUuidIndexOnly, kAll}},
    // FS 2:0, CA 5:3, BPID 31.
    {kNvmeAdminFwCommit, true, {0x7FFFFFC0u, kAll, kAll, kAll, kAll, kAll}},
    // NUMD; OFST.
    {kNvmeAdminFwDownload, true, {0, 0, kAll, kAll, kAll, kAll}},
    // NSSF, SPSP, SECP; TL or AL.
    {kNvmeAdminSecuritySend, true, {0, 0, kAll, kAll, kAll, kAll}},
    {kNvmeAdminSecurityRecv, true, {0, 0, kAll, kAll, kAll, kAll}},
    {kNvmeNvmFlush, false, {kAll, kAll, kAll, kAll, kAll, kAll}},
};

} // namespace

bool nvme_reserved_bits_clear(const NvmeCommand& c) {
    if (c.dword0_reserved != 0)
        return false;
    const uint32_t dw[6] = {c.cdw10, c.cdw11, c.cdw12, c.cdw13, c.cdw14, c.cdw15};
    // A set bit in both the command dword and its mask makes the command invalid: an Identify with
    // CDW10 = 0101h hits the mask 0000FF00h. Commands without a row pass, so run() can answer them
    // with an invalid opcode instead of an invalid field.
    for (const ReservedBits& r : kReservedBits) {
        if (r.opcode != c.opcode || r.admin != c.admin)
            continue;
        for (int i = 0; i < 6; ++i)
            if ((dw[i] & r.dw[i]) != 0)
                return false;
    }
    return true;
}

NvmeCompletion NvmeDrive::run(const NvmeCommand& cmd) {
    if (!nvme_reserved_bits_clear(cmd))
        return invalid_field();
    // The limit is checked against the length the command states, not the size of the host's
    // buffer, and before any handler runs, so an oversized download leaves the staging untouched.
    if (transfer_length(cmd) > max_transfer())
        return invalid_field();
    if (!cmd.admin) {
        if (cmd.opcode != kNvmeNvmFlush)
            return status(kNvmeSctGeneric, kNvmeScInvalidOpcode);
        if (cmd.nsid != kNamespaceId && cmd.nsid != 0xFFFFFFFFu)
            return status(kNvmeSctGeneric, kNvmeScInvalidNs);
        // Nothing is cached in the simulator, so a Flush is just counted.
        ++flushes_;
        return {};
    }
    switch (cmd.opcode) {
    case kNvmeAdminIdentify:
        return identify(cmd);
    case kNvmeAdminGetLogPage:
        return get_log_page(cmd);
    case kNvmeAdminGetFeatures:
        return get_features(cmd);
    case kNvmeAdminSetFeatures:
        return set_features(cmd);
    case kNvmeAdminFwDownload:
        return fw_download(cmd);
    case kNvmeAdminFwCommit:
        return fw_commit(cmd);
    case kNvmeAdminSecuritySend:
        return security_send(cmd);
    case kNvmeAdminSecurityRecv:
        return security_recv(cmd);
    default:
        // This drive has no vendor-specific admin commands.
        return status(kNvmeSctGeneric, kNvmeScInvalidOpcode);
    }
}

std::vector<uint8_t> NvmeDrive::identify_controller() const {
    std::vector<uint8_t> buf(sizeof(NvmeIdCtrl), 0);
    // This fault keeps the full length but blanks the content; the command itself still succeeds.
    if (faults.zero_identify)
        return buf;
    NvmeIdCtrl id{};
    id.vid = vid_;
    id.ssvid = ssvid_;
    put_text(id.sn, sizeof id.sn, serial_);
    put_text(id.mn, sizeof id.mn, model_);
    put_text(id.fr, sizeof id.fr, firmware_revision());
    id.rab = 2;
    id.mdts = mdts_;
    id.cntlid = 1;
    id.ver = 0x00010300;
    id.oacs = kNvmeOacsFirmware | (security_.empty() ? 0 : kNvmeOacsSecurity);
    id.acl = 3;
    id.aerl = 3;
    // One byte carries three facts: whether slot 1 is read-only, the number of slots, and whether
    // action 3 is offered. fw_commit() enforces the same three members, so the advertised and the
    // actual behaviour agree.
    id.frmw =
        static_cast<uint8_t>((slot1_read_only_ ? kNvmeFrmwSlot1ReadOnly : 0) |
                             (slots_.size() << kNvmeFrmwSlotCountShift) |
                             (activation_without_reset_ ? kNvmeFrmwActivationWithoutReset : 0));
    // Bit 2: NUMDU and the log page offset are honoured. Bit 1 stays clear: the
    // Commands Supported and Effects log (05h) is not answered.
    id.lpa = kNvmeLpaExtendedData;
    id.elpe = 0;
    // The highest power state number, zero-based: states 0 to 4. The five descriptors below and
    // the upper limit in set_features() have to change along with it.
    id.npss = 4;
    id.apsta = apsta_ ? kNvmeApstaSupported : 0;
    id.wctemp = 0x0157;
    id.cctemp = 0x0161;
    id.fwug = fwug_;
    id.sqes = 0x66;
    id.cqes = 0x44;
    id.nn = 1;
    id.vwc = 1;
    static const uint16_t power_cw[5] = {900, 600, 400, 5, 3};
    // Power is in hundredths of a watt, so 900 is 9 W. Latencies are in microseconds: state 3
    // takes 15000 to enter and 30000 to leave, state 4 takes 20000 and 40000.
    for (unsigned i = 0; i < 5; ++i) {
        id.psd[i].mp = power_cw[i];
        id.psd[i].flags = i >= 3 ? 0x02 : 0; // the deep states are non-operational
        id.psd[i].enlat = i >= 3 ? 5000u * i : 0;
        id.psd[i].exlat = i >= 3 ? 10000u * i : 0;
        id.psd[i].rrt = id.psd[i].rrl = id.psd[i].rwt = id.psd[i].rwl =
            static_cast<uint8_t>(i < 3 ? i : 0);
    }
    // The structure goes in first, since copying it covers the whole buffer and would wipe the
    // component id that is written afterwards.
    std::memcpy(buf.data(), &id, sizeof id);
    // The component id field is space-padded like the other identify texts.
    std::memset(buf.data() + kNvmeIdCtrlComponentId, component_id_.empty() ? 0 : ' ',
                kNvmeIdCtrlComponentIdLen);
    std::memcpy(buf.data() + kNvmeIdCtrlComponentId, component_id_.data(), component_id_.size());
    return buf;
}

NvmeCompletion NvmeDrive::identify(const NvmeCommand& cmd) {
    uint8_t cns = cmd.cdw10 & 0xFF;
    NvmeCompletion c;
    if (cns == 1) {
        auto buf = identify_controller();
        c.transferred = copy_out(cmd, buf.data(), buf.size());
        return c;
    }
    if (cns == 0) {
        // Only this branch looks at the namespace id; controller data does not depend on a
        // namespace.
        if (cmd.nsid != kNamespaceId)
            return status(kNvmeSctGeneric, kNvmeScInvalidNs);
        NvmeIdNs ns{};
        if (!faults.zero_identify) {
            ns.nsze = ns.ncap = ns.nuse = ns_blocks_;
            ns.nlbaf = 0;
            ns.flbas = 0;
            ns.lbaf[0] = 9u << 16; // 512-byte blocks
            // Two digits make one byte, in the order written, so "0123..." starts with 01h, 23h.
            // Without an EUI-64 the loop does not run and the field stays zero.
            for (size_t i = 0; i < eui64_.size() / 2; ++i)
                ns.eui64[i] =
                    static_cast<uint8_t>(std::stoul(eui64_.substr(i * 2, 2), nullptr, 16));
        }
        c.transferred = copy_out(cmd, reinterpret_cast<const uint8_t*>(&ns), sizeof ns);
        return c;
    }
    return invalid_field();
}

NvmeCompletion NvmeDrive::get_log_page(const NvmeCommand& cmd) {
    uint8_t lid = cmd.cdw10 & 0xFF;
    uint64_t numd = (uint64_t{cmd.cdw10 >> 16} | (uint64_t{cmd.cdw11 & 0xFFFF} << 16)) + 1;
    uint64_t want = numd * 4;
    uint64_t offset = uint64_t{cmd.cdw12} | (uint64_t{cmd.cdw13} << 32);
    uint8_t lsp = (cmd.cdw10 >> 8) & 0xF;
    std::vector<uint8_t> page;
    // None of the logs answered here defines a log specific field.
    if (lsp != 0 && (lid == kNvmeLogError || lid == kNvmeLogSmart || lid == kNvmeLogFwSlot))
        return invalid_field();
    switch (lid) {
    case kNvmeLogError:
        page.assign(64, 0); // one entry (ELPE 0), no error recorded
        break;
    case kNvmeLogSmart: {
        // The temperature sits at bytes 1 and 2, low byte first and in kelvin: 310 is 0136h,
        // stored as 36h, 01h.
        page.assign(512, 0);
        page[1] = static_cast<uint8_t>(temperature_k_);
        page[2] = static_cast<uint8_t>(temperature_k_ >> 8);
        page[3] = 100; // available spare
        page[4] = 10;  // spare threshold
        break;
    }
    case kNvmeLogFwSlot: {
        NvmeFwSlotLog log{};
        log.afi = static_cast<uint8_t>(active_slot_ | (pending_slot_ << kNvmeAfiPendingShift));
        // An empty slot keeps zero bytes instead of spaces, which lets a host tell it from a slot
        // with an image.
        for (size_t i = 0; i < slots_.size(); ++i)
            if (!slots_[i].revision.empty())
                put_text(log.frs[i], 8, slots_[i].revision);
        page.assign(reinterpret_cast<uint8_t*>(&log),
                    reinterpret_cast<uint8_t*>(&log) + sizeof log);
        break;
    }
    default:
        return status(kNvmeSctCommandSpecific, kNvmeScInvalidLogPage);
    }
    // The offset must be dword-aligned and inside the page. This check also keeps the subtraction
    // below from wrapping, so it has to come first.
    if (offset % 4 != 0 || offset >= page.size())
        return invalid_field();
    NvmeCompletion c;
    // A request past the end is cut, not refused: 512 bytes asked at offset 256 of the 512-byte
    // SMART page return 256.
    c.transferred =
        copy_out(cmd, page.data() + offset, std::min<uint64_t>(want, page.size() - offset));
    return c;
}

NvmeCompletion NvmeDrive::get_features(const NvmeCommand& cmd) {
    uint8_t fid = cmd.cdw10 & 0xFF;
    uint8_t sel = (cmd.cdw10 >> 8) & 7;
    if (sel > 3)
        return invalid_field();
    NvmeCompletion c;
    // Without APST support its feature id is treated as unknown, for capability queries as well,
    // because this test precedes them.
    bool known = fid == kNvmeFeatPowerMgmt || fid == kNvmeFeatTempThresh ||
                 fid == kNvmeFeatVolatileWc || fid == kNvmeFeatNumQueues ||
                 (fid == kNvmeFeatApst && apsta_);
    if (!known)
        return invalid_field();
    if (sel == 3) {
        c.dw0 = 0x4; // changeable, not saveable, not namespace specific
        return c;
    }
    switch (fid) {
    case kNvmeFeatPowerMgmt:
        c.dw0 = power_state_;
        break;
    case kNvmeFeatTempThresh: {
        // Bits 19:16 select the sensor and bits 21:20 the direction, 0 for the upper and 1 for the
        // lower limit. The threshold arrays are longer than the two sensors offered, so the sensor
        // is checked against that count.
        unsigned sensor = (cmd.cdw11 >> 16) & 0xF, thsel = (cmd.cdw11 >> 20) & 3;
        if (sensor >= kTempSensors || thsel > 1)
            return invalid_field();
        c.dw0 = thsel ? temp_under_[sensor] : temp_over_[sensor];
        break;
    }
    case kNvmeFeatVolatileWc:
        c.dw0 = volatile_wc_ ? 1 : 0;
        break;
    case kNvmeFeatNumQueues:
        // Both counts are zero-based: 15 in each half stands for 16 submission and 16 completion
        // queues.
        c.dw0 = (15u << 16) | 15u;
        break;
    case kNvmeFeatApst:
        c.dw0 = apste_ ? 1 : 0;
        c.transferred = copy_out(cmd, apst_data_.data(), apst_data_.size());
        break;
    }
    return c;
}

NvmeCompletion NvmeDrive::set_features(const NvmeCommand& cmd) {
    uint8_t fid = cmd.cdw10 & 0xFF;
    bool save = (cmd.cdw10 >> 31) != 0;
    NvmeCompletion c;
    // This first switch only validates and the second one applies. With the save check between
    // them, a refused command changes nothing, and an unknown feature is reported as such even if
    // the save bit is set.
    switch (fid) {
    case kNvmeFeatPowerMgmt:
        if ((cmd.cdw11 & 0x1F) > 4)
            return invalid_field();
        break;
    case kNvmeFeatTempThresh: {
        unsigned sensor = (cmd.cdw11 >> 16) & 0xF, thsel = (cmd.cdw11 >> 20) & 3;
        if (sensor >= kTempSensors || thsel > 1)
            return invalid_field();
        break;
    }
    case kNvmeFeatVolatileWc:
    case kNvmeFeatNumQueues:
        break;
    case kNvmeFeatApst:
        if (!apsta_)
            return invalid_field();
        if (!cmd.data || cmd.data_len < kNvmeApstDataLen)
            return status(kNvmeSctGeneric, kNvmeScDataXferError);
        break;
    default:
        return invalid_field();
    }
    // No feature of this drive is saveable.
    if (save)
        return status(kNvmeSctCommandSpecific, 0x0D);
    switch (fid) {
    case kNvmeFeatPowerMgmt:
        power_state_ = cmd.cdw11 & 0x1F;
        break;
    case kNvmeFeatTempThresh: {
        // CDW11 = 00110150h selects sensor 1 and the lower limit, and sets it to 0150h, 336 K.
        unsigned sensor = (cmd.cdw11 >> 16) & 0xF, thsel = (cmd.cdw11 >> 20) & 3;
        (thsel ? temp_under_ : temp_over_)[sensor] = static_cast<uint16_t>(cmd.cdw11 & 0xFFFF);
        break;
    }
    case kNvmeFeatVolatileWc:
        volatile_wc_ = (cmd.cdw11 & 1) != 0;
        break;
    case kNvmeFeatNumQueues:
        // The requested counts are ignored; the answer is the fixed grant that get_features()
        // reports.
        c.dw0 = (15u << 16) | 15u;
        break;
    case kNvmeFeatApst:
        apste_ = (cmd.cdw11 & 1) != 0;
        apst_data_.assign(cmd.data, cmd.data + kNvmeApstDataLen);
        c.transferred = kNvmeApstDataLen;
        break;
    }
    return c;
}

NvmeCompletion NvmeDrive::fw_download(const NvmeCommand& cmd) {
    uint64_t len = (uint64_t{cmd.cdw10} + 1) * 4;
    // The offset is in dwords, but not zero-based like the length: 400h means byte 4096. Both
    // products are computed in 64 bits, so the bounds check below cannot be passed by wrapping.
    uint64_t offset = uint64_t{cmd.cdw11} * 4;
    if (!cmd.data || cmd.data_len < len)
        return status(kNvmeSctGeneric, kNvmeScDataXferError);
    if (offset + len > kMaxStagedBytes)
        return invalid_field();
    // FWUG: every chunk starts on a granule, and only the image's last chunk may end
    // inside one.
    const uint64_t granule = update_granule();
    if (granule != 0 && offset % granule != 0)
        return invalid_field();
    // A chunk at offset 0 starts a new image. After that the chunks must follow one
    // another exactly; an overlap or a gap spoils the image, which the commit refuses.
    if (offset == 0)
        clear_staging();
    // Only the first reason is kept, until a chunk at offset 0 or a commit clears it. The spoiling
    // chunk still completes successfully, so the host learns of the problem at the commit. With
    // 4096 bytes staged, offset 4096 continues the image, 0 restarts it, 8192 leaves a gap.
    if (staged_invalid_.empty()) {
        if (short_chunk_end_ != 0)
            staged_invalid_ = "chunk at offset " + std::to_string(offset) +
                              " follows the chunk that ended inside an update granule at " +
                              std::to_string(short_chunk_end_);
        else if (offset < staged_.size())
            staged_invalid_ = "chunk at offset " + std::to_string(offset) + " overlaps the " +
                              std::to_string(staged_.size()) + " bytes already staged";
        else if (offset > staged_.size())
            staged_invalid_ = "gap: chunk at offset " + std::to_string(offset) + " after " +
                              std::to_string(staged_.size()) + " bytes staged";
    }
    // Growing the buffer before the copy keeps the write in bounds, even for a spoiled image; a
    // gap is filled with zeros. An overlapping chunk that ends earlier must not shrink it.
    if (staged_.size() < offset + len)
        staged_.resize(offset + len, 0);
    std::memcpy(staged_.data() + offset, cmd.data, len);
    chunks_.push_back({offset, len});
    // Set after the checks above so that a short chunk does not spoil itself, only one that
    // follows. With a granule of 4096, a chunk of 6144 bytes at offset 0 has to be the last.
    if (granule != 0 && len % granule != 0)
        short_chunk_end_ = offset + len;
    NvmeCompletion c;
    c.transferred = static_cast<uint32_t>(len);
    return c;
}

NvmeCompletion NvmeDrive::fw_commit(const NvmeCommand& cmd) {
    unsigned slot = cmd.cdw10 & 7;
    unsigned ca = (cmd.cdw10 >> kNvmeCommitActionShift) & 7;
    // The request checks that follow return before the staging is touched, so a commit with a bad
    // action or slot number can be repeated without downloading again.
    const unsigned count = static_cast<unsigned>(slots_.size());
    if (ca > kNvmeCaReplaceActivateNow)
        return invalid_field(); // boot partition actions: this drive has none
    if (ca == kNvmeCaReplaceActivateNow && !activation_without_reset_)
        return invalid_field();
    if (slot > count)
        return status(kNvmeSctCommandSpecific, kNvmeScInvalidFwSlot);

    if (ca == kNvmeCaActivate) {
        // Slot 0 with action 2 means the slot already pending, or else the running one. No image
        // is read from staging on this path.
        if (slot == 0)
            slot = pending_slot_ ? pending_slot_ : active_slot_;
        if (slots_[slot - 1].revision.empty())
            return status(kNvmeSctCommandSpecific, kNvmeScInvalidFwSlot);
    } else {
        if (slot == 0) {
            // The controller picks: the first writable slot that is not running.
            for (unsigned s = slot1_read_only_ ? 2 : 1; s <= count && slot == 0; ++s)
                if (s != active_slot_)
                    slot = s;
            // Reached when no other slot is writable, for example with a single slot. If that slot
            // is also read-only, the next check refuses the commit.
            if (slot == 0)
                slot = active_slot_;
        }
        if (slot == 1 && slot1_read_only_)
            return status(kNvmeSctCommandSpecific, kNvmeScInvalidFwSlot);
        // The staged image is consumed by the commit, whatever its outcome.
        std::vector<uint8_t> image = std::move(staged_);
        // The reason has to be copied out before clear_staging() erases it. The same call leaves
        // staged_ in a known empty state after the move.
        std::string invalid = staged_invalid_;
        clear_staging();
        if (image.empty() || !invalid.empty())
            return status(kNvmeSctCommandSpecific, kNvmeScInvalidFwImage);
        Slot next;
        // With this setting the image content is not examined: the slot takes the configured
        // revision, and no model, so activate() leaves the model name as it is. A missing or
        // spoiled image has already been refused.
        if (!accept_any_.empty()) {
            next.revision = accept_any_;
        } else {
            ImageCheck chk = check_image(image, model_, firmware_revision());
            if (!chk.ok)
                return status(kNvmeSctCommandSpecific, kNvmeScInvalidFwImage);
            next.revision = chk.revision;
            next.model = chk.new_model;
        }
        slots_[slot - 1] = next;
        // The pending activation referred to the image just overwritten, so it is withdrawn.
        // Actions 1 and 3 mark the slot again below; action 0 leaves nothing pending if this was
        // the slot.
        if (pending_slot_ == slot)
            pending_slot_ = 0;
        if (ca == kNvmeCaReplace)
            return {};
    }

    // Actions 1 and 2 take effect at the next reset, whatever the drive could do; only
    // action 3 (offered with FRMW bit 4) may run the image at once.
    const bool now = ca == kNvmeCaReplaceActivateNow;
    // A new commit replaces any earlier pending slot. It must be set before activate() is called
    // below, which then clears it again because the slots match.
    pending_slot_ = static_cast<uint8_t>(slot);
    pending_needs_power_ = false;
    switch (timing_) {
    case ActivationTiming::Immediate:
        if (now)
            activate(static_cast<uint8_t>(slot));
        return {};
    case ActivationTiming::Reset:
        // This status does not undo the commit: the slot stays pending and the next
        // controller_reset() runs it.
        if (now)
            return status(kNvmeSctCommandSpecific, kNvmeScFwNeedsReset);
        return {};
    case ActivationTiming::PowerCycle:
        // Unlike the reset timing, actions 1 and 2 also get the status here, as they do for the
        // subsystem reset below. The slot remains pending and controller_reset() skips it;
        // power_cycle() activates it.
        pending_needs_power_ = true;
        return status(kNvmeSctCommandSpecific, kNvmeScFwNeedsConvReset);
    case ActivationTiming::SubsystemReset:
        pending_needs_power_ = true;
        return status(kNvmeSctCommandSpecific, kNvmeScFwNeedsSubsysReset);
    }
    return {};
}

NvmeCompletion NvmeDrive::security_recv(const NvmeCommand& cmd) {
    uint8_t secp = static_cast<uint8_t>(cmd.cdw10 >> 24);
    uint16_t spsp = static_cast<uint16_t>((cmd.cdw10 >> 8) & 0xFFFF);
    uint32_t al = cmd.cdw11;
    std::vector<uint8_t> reply;
    if (secp == 0 && spsp == 0) {
        // Supported security protocol list: 6 reserved bytes, a big-endian count, the ids.
        size_t n = security_.size() + 1;
        reply.assign(8, 0);
        reply[6] = static_cast<uint8_t>(n >> 8);
        reply[7] = static_cast<uint8_t>(n);
        reply.push_back(0);
        for (auto& [p, bytes] : security_)
            reply.push_back(p);
    } else if (secp == 0 && spsp == 1) {
        reply.assign(4, 0); // no certificate
    } else if (auto it = security_.find(secp); it != security_.end()) {
        // Returns the bytes last sent to this protocol, whatever its specific field says. It works
        // as an echo, with no protocol behind it.
        reply = it->second;
    } else {
        return invalid_field();
    }
    NvmeCompletion c;
    // Three limits apply: the reply's size, the allocation length in the command and, within
    // copy_out(), the host's buffer.
    c.transferred = copy_out(cmd, reply.data(), std::min<size_t>(reply.size(), al));
    return c;
}

NvmeCompletion NvmeDrive::security_send(const NvmeCommand& cmd) {
    uint8_t secp = static_cast<uint8_t>(cmd.cdw10 >> 24);
    // Protocol 0 cannot be in the map, so sending to the discovery protocol ends in an invalid
    // field.
    auto it = security_.find(secp);
    if (it == security_.end())
        return invalid_field();
    uint32_t n = std::min(cmd.cdw11, cmd.data ? cmd.data_len : 0u);
    // Each send replaces the previous payload instead of appending. With no data buffer the length
    // is 0 and the stored payload becomes empty.
    it->second.assign(cmd.data, cmd.data + n);
    NvmeCompletion c;
    c.transferred = n;
    return c;
}

DrivePtr make_nvme_drive(const json& j) {
    return std::make_shared<NvmeDrive>(j);
}

} // namespace kvsim
