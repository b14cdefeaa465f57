#include "sim/drives/ata_drive.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <set>
#include <sstream>

#include "sim/drives/command_record.h"
#include "sim/drives/drives.h"
#include "sim/drives/image.h"
#include "sim/drives/json_fields.h"
#include "sim/layouts/ata.h"
#include "sim/layouts/scsi.h"

namespace kvsim {

namespace {

namespace L = kvsim::layout;

// ATA strings: space padded, the first character of each pair in the high byte.
void put_ata_string(uint8_t* dst, size_t len, const std::string& s) {
    for (size_t i = 0; i < len; ++i) {
        char c = i < s.size() ? s[i] : ' ';
        dst[i ^ 1] = static_cast<uint8_t>(c);
    }
}

void put16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

void put64(uint8_t* p, uint64_t v) {
    for (int i = 0; i < 8; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}

void word(std::array<uint8_t, 512>& id, int w, uint16_t v) {
    put16(&id[static_cast<size_t>(w) * 2], v);
}

bool is_vendor_log(uint8_t addr) {
    return addr >= 0x80 && addr <= 0xDF;
}
constexpr size_t kVendorLogPages = 16;

} // namespace

AtaDrive::AtaDrive(std::string id, AtaDriveConfig config)
    : Drive(std::move(id)), config_(std::move(config)), fw_(config_.model, config_.firmware) {}

std::shared_ptr<AtaDrive> AtaDrive::from_json(const json& j) {
    std::string id = drive_id_of(j);
    JsonFields f = drive_fields(j, id);
    AtaDriveConfig c;
    c.model = f.str("model", c.model, L::kIdentifyModelLen);
    c.serial = f.str("serial", c.serial, L::kIdentifySerialLen);
    c.firmware = f.str("firmware", c.firmware, L::kIdentifyFirmwareLen);
    c.component_id = f.str("component_id", c.component_id, L::kIdentifyComponentIdLen);
    c.implementation_level =
        static_cast<uint16_t>(f.num("implementation_level", c.implementation_level, 0xFFFF));
    c.capacity_sectors = f.num("capacity_sectors", c.capacity_sectors, 0xFFFFFFFFFFFFull);
    c.id_data_log = f.flag("id_data_log", c.id_data_log);
    c.activation = parse_activation(
        f, "activation", c.activation,
        {ActivationTiming::Immediate, ActivationTiming::Reset, ActivationTiming::PowerCycle});
    if (f.has("accept_any_revision"))
        c.accept_any_revision = f.str("accept_any_revision", "", L::kIdentifyFirmwareLen);
    if (const json* dm = f.obj("download_microcode")) {
        JsonFields d(*dm, f.where().at("download_microcode"));
        c.dm_min_blocks = static_cast<uint16_t>(d.num("min_blocks", c.dm_min_blocks, 0xFFFF));
        c.dm_max_blocks = static_cast<uint16_t>(d.num("max_blocks", c.dm_max_blocks, 0xFFFF));
        c.dm_offsets_immediate = d.flag("offsets_immediate", c.dm_offsets_immediate);
        c.dm_immediate = d.flag("immediate", c.dm_immediate);
        c.dm_offsets_deferred = d.flag("offsets_deferred", c.dm_offsets_deferred);
        c.dm_dma = d.flag("dma", c.dm_dma);
        d.no_unknown();
    }
    CommandFaults faults = read_faults(f).value_or(CommandFaults{});

    std::map<uint8_t, std::vector<uint8_t>> logs;
    if (const json* lj = f.obj("smart_logs")) {
        JsonFields lf(*lj, f.where().at("smart_logs"));
        for (auto it = lj->begin(); it != lj->end(); ++it) {
            const std::string& key = it.key();
            std::vector<uint8_t> addr = lf.parse_hex(key, key);
            if (addr.size() != 1 || !is_vendor_log(addr[0]))
                lf.fail(key, "must name a vendor log address 80 to DF in hex");
            std::string text = lf.str(key.c_str(), "", kVendorLogPages * 1024);
            std::vector<uint8_t> data = lf.parse_hex(key, text);
            if (data.size() > kVendorLogPages * 512)
                lf.fail(key, "holds more than 16 pages");
            logs[addr[0]] = std::move(data);
        }
    }

    auto drive = std::make_shared<AtaDrive>(id, c);
    drive->faults = faults;
    drive->smart_logs_ = std::move(logs);
    if (const json* vj = f.obj("vendor_channel")) {
        if (c.implementation_level != 4 && c.implementation_level != 5)
            f.fail("vendor_channel", "needs implementation_level 4 or 5");
        drive->channel_ = VendorChannel::from_json(*vj, "ata drive '" + id + "': vendor_channel",
                                                   c.implementation_level);
    }

    // Firmware state a previous run wrote back.
    if (const json* sj = f.obj("state")) {
        JsonFields s(*sj, f.where().at("state"));
        drive->fw_.read_running(s, L::kIdentifyModelLen, L::kIdentifyFirmwareLen);
        if (const json* pj = s.obj("pending")) {
            JsonFields p(*pj, s.where().at("pending"));
            PendingActivation pend = read_pending(p, L::kIdentifyFirmwareLen, L::kIdentifyModelLen);
            drive->fw_.pending = pend;
        }
        if (const json* st = s.obj("staged")) {
            JsonFields g(*st, s.where().at("staged"));
            uint64_t sub = g.num("subcommand", ata::kDmOffsetsDeferred, 0xFF);
            if (sub != ata::kDmOffsetsDeferred && sub != ata::kDmOffsetsImmediate)
                g.fail("subcommand", "must be 3 or 14");
            std::string text = g.str("data", "", 64u << 20);
            drive->staged_ = g.parse_hex("data", text);
            drive->staged_subcommand_ = drive->staged_.empty() ? 0 : static_cast<uint8_t>(sub);
            drive->sequence_subcommand_ = drive->staged_subcommand_;
            drive->next_offset_ = drive->staged_.size();
            g.no_unknown();
        }
        s.no_unknown();
    }
    f.no_unknown();
    return drive;
}

std::optional<ata::Protocol> ata::protocol_of(uint8_t command, uint16_t feature) {
    // The activation carries no data, whichever of the two commands brings it.
    switch (command) {
    case kCmdDownloadMicrocode:
        return (feature & 0xFF) == kDmActivate ? Protocol::NonData : Protocol::PioOut;
    case kCmdDownloadMicrocodeDma:
        return (feature & 0xFF) == kDmActivate ? Protocol::NonData : Protocol::Dma;
    default:
        return std::nullopt;
    }
}

DrivePtr make_ata_drive(const json& j) {
    return AtaDrive::from_json(j);
}

std::shared_ptr<AtaDrive> ata_drive_of(const DrivePtr& d) {
    return std::dynamic_pointer_cast<AtaDrive>(d);
}

// Called with the drive's lock held (or before any command can run), so it takes none.
DriveIdentity AtaDrive::identity() const {
    DriveIdentity id;
    // Windows splits an ATA model into vendor and product as its disks show them:
    // "WDC WD10EZEX" into WDC and WD10EZEX, a model without a blank in its first
    // nine characters after the eighth.
    std::string model = fw_.model;
    while (!model.empty() && model.back() == ' ')
        model.pop_back();
    size_t blank = model.find(' ');
    if (blank != std::string::npos && blank <= 8) {
        id.vendor = model.substr(0, blank);
        id.product = model.substr(model.find_first_not_of(' ', blank) == std::string::npos
                                      ? model.size()
                                      : model.find_first_not_of(' ', blank));
    } else {
        id.vendor = model.substr(0, std::min<size_t>(8, model.size()));
        id.product = model.size() > 8 ? model.substr(8) : "";
    }
    id.revision = fw_.revision;
    id.serial = config_.serial;
    id.bus_type = layout::kBusTypeSata;
    return id;
}

json AtaDrive::to_json() const {
    json j;
    j["kind"] = "ata";
    j["id"] = id();
    j["model"] = config_.model;
    j["serial"] = config_.serial;
    j["firmware"] = config_.firmware;
    if (!config_.component_id.empty())
        j["component_id"] = config_.component_id;
    j["implementation_level"] = config_.implementation_level;
    j["capacity_sectors"] = config_.capacity_sectors;
    j["id_data_log"] = config_.id_data_log;
    j["activation"] = activation_name(config_.activation);
    if (config_.accept_any_revision)
        j["accept_any_revision"] = *config_.accept_any_revision;
    j["download_microcode"] = {{"min_blocks", config_.dm_min_blocks},
                               {"max_blocks", config_.dm_max_blocks},
                               {"offsets_immediate", config_.dm_offsets_immediate},
                               {"immediate", config_.dm_immediate},
                               {"offsets_deferred", config_.dm_offsets_deferred},
                               {"dma", config_.dm_dma}};
    json f = faults.to_json();
    if (!f.is_null() && !f.empty())
        j["faults"] = f;
    if (!smart_logs_.empty()) {
        json logs = json::object();
        for (const auto& [addr, data] : smart_logs_) {
            char key[3];
            std::snprintf(key, sizeof key, "%02X", addr);
            logs[key] = to_hex(data);
        }
        j["smart_logs"] = logs;
    }
    json s;
    fw_.write_running(s);
    if (!staged_.empty())
        s["staged"] = {{"subcommand", staged_subcommand_}, {"data", to_hex(staged_)}};
    j["state"] = s;
    if (channel_)
        j["vendor_channel"] = channel_->to_json();
    return j;
}

std::string AtaDrive::describe_state() const {
    std::ostringstream o;
    o << fw_.describe_running();
    if (!staged_.empty())
        o << ", staged " << staged_.size() << " bytes (subcommand " << std::hex << std::uppercase
          << int(staged_subcommand_) << std::dec << "h)";
    else
        o << ", nothing staged";
    o << fw_.describe_pending();
    if (channel_)
        o << ", " << channel_->describe();
    return o.str();
}

void AtaDrive::power_cycle() {
    fw_.run_pending(channel());
    if (channel_)
        channel_->power_cycle();
    // A deferred download that was never activated does not survive the power loss.
    staged_.clear();
    staged_subcommand_ = 0;
    sequence_subcommand_ = 0;
    next_offset_ = 0;
}

void AtaDrive::reset() {
    std::lock_guard lock(mutex);
    fw_.reset(channel());
}

VendorChannel* AtaDrive::channel() {
    return channel_ ? &*channel_ : nullptr;
}

std::optional<VendorChannel> AtaDrive::vendor_channel() {
    std::lock_guard lock(mutex);
    return channel_;
}

AtaFirmwareState AtaDrive::firmware_state() {
    std::lock_guard lock(mutex);
    return AtaFirmwareState{fw_.model,   fw_.revision,       staged_,        staged_subcommand_,
                            fw_.pending, fw_.last_rejection, fw_.activations};
}

std::vector<AtaCommandRecord> AtaDrive::history() {
    std::lock_guard lock(mutex);
    return history_;
}

bool AtaDrive::gone() {
    std::lock_guard lock(mutex);
    return faults.gone;
}

std::array<uint8_t, 512> AtaDrive::identify_data() {
    std::lock_guard lock(mutex);
    return build_identify();
}

std::array<uint8_t, 512> AtaDrive::build_identify() const {
    std::array<uint8_t, 512> id{};
    if (faults.zero_identify)
        return id;
    word(id, 0, 0x0040); // fixed, not removable
    word(id, 1, 16383);
    word(id, 3, 16);
    word(id, 6, 63);
    put_ata_string(&id[L::kIdentifySerial], L::kIdentifySerialLen, config_.serial);
    put_ata_string(&id[L::kIdentifyFirmware], L::kIdentifyFirmwareLen, fw_.revision);
    put_ata_string(&id[L::kIdentifyModel], L::kIdentifyModelLen, fw_.model);
    word(id, 47, 0x8010);
    word(id, 49, 0x0300); // LBA and DMA
    word(id, 53, 0x0006);
    word(id, L::kIdentifyWordAdditionalSupported,
         config_.dm_dma ? L::kWord69DownloadMicrocodeDma : 0);
    uint64_t cap28 = std::min<uint64_t>(config_.capacity_sectors, 0x0FFFFFFF);
    word(id, 60, static_cast<uint16_t>(cap28));
    word(id, 61, static_cast<uint16_t>(cap28 >> 16));
    word(id, L::kIdentifyWordMajorVersion, 0x07F0); // bits 4 to 10: ATA/ATAPI-4 to ACS-3
    word(id, 82, 0x0001);                           // SMART
    word(id, 83, 0x4401);                           // 48-bit, DOWNLOAD MICROCODE
    word(id, 84, 0x4020);                           // GPL
    word(id, 85, 0x0001);
    word(id, 86, 0x8401);
    word(id, 87, 0x4020);
    // Bit 4 of words 119 and 120 stands for subcommand 03h alone.
    uint16_t mode3 = config_.dm_offsets_immediate ? L::kWord119DownloadMicrocodeMode3 : 0;
    word(id, L::kIdentifyWordCommandSetSupportExt, L::kWord119Valid | mode3);
    word(id, L::kIdentifyWordCommandSetActiveExt, L::kWord119Valid | mode3);
    for (int i = 0; i < 4; ++i)
        word(id, 100 + i, static_cast<uint16_t>(config_.capacity_sectors >> (16 * i)));
    word(id, 106, 0x4000);
    put_ata_string(&id[L::kIdentifyComponentId], L::kIdentifyComponentIdLen, config_.component_id);
    put16(&id[L::kIdentifyImplLevel], config_.implementation_level);
    word(id, 217, 0x0001); // non-rotating
    put16(&id[L::kIdentifyDmMinBlocks], config_.dm_min_blocks);
    put16(&id[L::kIdentifyDmMaxBlocks], config_.dm_max_blocks);
    // Integrity word: signature A5h and a checksum that makes the 512 bytes sum to 0.
    id[510] = 0xA5;
    uint8_t sum = 0;
    for (size_t i = 0; i < 511; ++i)
        sum = static_cast<uint8_t>(sum + id[i]);
    id[511] = static_cast<uint8_t>(-sum);
    return id;
}

void AtaDrive::execute(AtaCommand& cmd) {
    std::lock_guard lock(mutex);
    cmd.status = 0;
    cmd.error = 0;
    cmd.transferred = 0;
    cmd.gone = false;
    cmd.waits_for.reset();
    cmd.out_count = cmd.count;
    cmd.out_lba = cmd.lba;
    cmd.out_device = cmd.device;
    switch (faults.on_command(cmd.command, cmd.data_len)) {
    case CommandFaults::Outcome::Gone:
        cmd.gone = true;
        return;
    case CommandFaults::Outcome::Fail:
        // error_status holds the status in its high byte and the error in its low byte.
        if (faults.error_status) {
            cmd.status = static_cast<uint8_t>(faults.error_status >> 8);
            cmd.error = static_cast<uint8_t>(faults.error_status);
        } else {
            cmd.status = ata::kStatusAborted;
            cmd.error = ata::kErrorAbort;
        }
        break;
    case CommandFaults::Outcome::Pass:
        run(cmd);
        break;
    }
    history_.push_back(AtaCommandRecord{cmd.command, cmd.feature, cmd.count, cmd.lba, cmd.ext,
                                        cmd.data_len, cmd.status, cmd.error});
    command_record::note_ata(id(), cmd.command, cmd.feature, cmd.count, cmd.data_len);
}

namespace {
void abort_cmd(AtaCommand& cmd) {
    cmd.status = ata::kStatusAborted;
    cmd.error = ata::kErrorAbort;
    cmd.transferred = 0;
}
void good(AtaCommand& cmd) {
    cmd.status = ata::kStatusGood;
    cmd.error = 0;
}
// Data from the device: what the host's buffer holds of it.
void give(AtaCommand& cmd, const uint8_t* src, size_t n) {
    size_t k = std::min<size_t>(n, cmd.data_len);
    if (k)
        std::memcpy(cmd.data, src, k);
    cmd.transferred = static_cast<uint32_t>(k);
}
} // namespace

void AtaDrive::run(AtaCommand& cmd) {
    switch (cmd.command) {
    case ata::kCmdIdentify:
        identify(cmd);
        return;
    case ata::kCmdReadLogExt:
        read_log_ext(cmd);
        return;
    case ata::kCmdSmart:
        smart(cmd);
        return;
    case ata::kCmdDownloadMicrocode:
    case ata::kCmdDownloadMicrocodeDma:
        download_microcode(cmd);
        return;
    case vuc::kModeSwitchCommand:
        // Non-data, and only on a drive that has the channel.
        if (channel_ && cmd.direction == DataDirection::None &&
            channel_->mode_switch(cmd.feature, cmd.lba))
            good(cmd);
        else
            abort_cmd(cmd);
        return;
    default:
        abort_cmd(cmd);
        return;
    }
}

void AtaDrive::identify(AtaCommand& cmd) {
    if (cmd.direction != DataDirection::FromDevice) {
        abort_cmd(cmd);
        return;
    }
    auto id = build_identify();
    give(cmd, id.data(), id.size());
    good(cmd);
}

bool AtaDrive::id_data_log_page(uint8_t page, uint8_t* out) const {
    std::memset(out, 0, 512);
    // Every page starts with its header qword: valid, page number, revision 1.
    auto header = [&](uint8_t p) { put64(out, L::kDmCapValid | uint64_t{p} << 16 | 0x0001); };
    switch (page) {
    case L::kIdLogPageList:
        header(page);
        out[8] = 4;
        out[9] = L::kIdLogPageList;
        out[10] = L::kIdLogPageCopy;
        out[11] = L::kIdLogPageCapacity;
        out[12] = L::kIdLogPageCapabilities;
        return true;
    case L::kIdLogPageCopy: {
        header(page);
        auto id = build_identify();
        std::memcpy(out + 8, id.data(), 504);
        return true;
    }
    case L::kIdLogPageCapacity:
        header(page);
        put64(out + 8, L::kDmCapValid | config_.capacity_sectors);
        put64(out + 16, L::kDmCapValid | 512);
        return true;
    case L::kIdLogPageCapabilities: {
        header(page);
        uint64_t caps =
            L::kDmCapValid | L::kCapGpl | L::kCapDownloadMicrocode | L::kCap48Bit | L::kCapSmart;
        if (config_.dm_offsets_immediate)
            caps |= L::kCapDmMode3;
        if (config_.dm_dma)
            caps |= L::kCapDownloadMicrocodeDma;
        put64(out + L::kIdLogSupportedCapabilities, caps);
        uint64_t dm = L::kDmCapValid | uint64_t{config_.dm_max_blocks} << L::kDmCapMaxBlocksShift |
                      config_.dm_min_blocks;
        if (config_.dm_offsets_immediate)
            dm |= L::kDmOffsetsImmediate;
        if (config_.dm_immediate)
            dm |= L::kDmImmediate;
        if (config_.dm_offsets_deferred)
            dm |= L::kDmOffsetsDeferred;
        put64(out + L::kIdLogDmCapabilities, dm);
        return true;
    }
    default:
        return false;
    }
}

void AtaDrive::read_log_ext(AtaCommand& cmd) {
    uint8_t log = static_cast<uint8_t>(cmd.lba);
    uint16_t page = static_cast<uint16_t>((cmd.lba >> 8 & 0xFF) | (cmd.lba >> 32 & 0xFF) << 8);
    uint16_t pages = cmd.count;
    if (!cmd.ext)
        page &= 0xFF;
    if (cmd.direction != DataDirection::FromDevice || pages == 0 ||
        cmd.data_len < uint32_t{pages} * 512) {
        abort_cmd(cmd);
        return;
    }
    std::vector<uint8_t> out(size_t{pages} * 512, 0);
    if (log == 0x00) {
        // General purpose log directory: version 1, then the page count of each log.
        if (page != 0 || pages != 1) {
            abort_cmd(cmd);
            return;
        }
        put16(&out[0], 0x0001);
        if (config_.id_data_log)
            put16(&out[L::kLogIdentifyDeviceData * 2], 4);
    } else if (log == L::kLogIdentifyDeviceData && config_.id_data_log) {
        for (uint16_t i = 0; i < pages; ++i)
            if (page + i > 0xFF ||
                !id_data_log_page(static_cast<uint8_t>(page + i), &out[size_t{i} * 512])) {
                abort_cmd(cmd);
                return;
            }
    } else {
        abort_cmd(cmd);
        return;
    }
    give(cmd, out.data(), out.size());
    good(cmd);
}

void AtaDrive::smart(AtaCommand& cmd) {
    uint8_t feature = static_cast<uint8_t>(cmd.feature);
    uint8_t addr = static_cast<uint8_t>(cmd.lba);
    uint8_t mid = static_cast<uint8_t>(cmd.lba >> 8), high = static_cast<uint8_t>(cmd.lba >> 16);
    uint32_t pages = static_cast<uint8_t>(cmd.count);
    // SMART commands carry the C24Fh signature in LBA mid and high.
    if (mid != 0x4F || high != 0xC2 || pages == 0) {
        abort_cmd(cmd);
        return;
    }
    if (channel_ && channel_->owns_log(addr)) {
        const bool read = feature == ata::kSmartReadLog;
        const bool write = feature == ata::kSmartWriteLog;
        const DataDirection want = read ? DataDirection::FromDevice : DataDirection::ToDevice;
        if ((!read && !write) || cmd.direction != want || cmd.data_len < pages * 512) {
            abort_cmd(cmd);
            return;
        }
        bool ok = false;
        if (read) {
            std::vector<uint8_t> out(size_t{pages} * 512, 0);
            ok = channel_->smart_read(addr, pages, out.data());
            if (ok)
                give(cmd, out.data(), out.size());
        } else {
            ok = channel_->smart_write(addr, pages, cmd.data);
            if (ok)
                cmd.transferred = pages * 512;
        }
        if (ok)
            good(cmd);
        else
            abort_cmd(cmd);
        return;
    }
    if (feature == ata::kSmartReadLog) {
        if (cmd.direction != DataDirection::FromDevice || cmd.data_len < pages * 512) {
            abort_cmd(cmd);
            return;
        }
        std::vector<uint8_t> out(size_t{pages} * 512, 0);
        if (addr == 0x00) {
            // SMART log directory: version 1, then 16 pages for every vendor log.
            if (pages != 1) {
                abort_cmd(cmd);
                return;
            }
            put16(&out[0], 0x0001);
            for (int a = 0x80; a <= 0xDF; ++a)
                out[static_cast<size_t>(a) * 2] = kVendorLogPages;
            if (channel_) {
                // The channel's logs: one sector each for the status and the request,
                // and the largest piece of an answer for the data.
                out[size_t{vuc::kLogPhaseStatus} * 2] = 1;
                out[size_t{vuc::kLogRequest} * 2] = 1;
                out[size_t{vuc::kLogData} * 2] = vuc::kMaxBlocksPerTransfer;
            }
        } else if (is_vendor_log(addr) && pages <= kVendorLogPages) {
            auto it = smart_logs_.find(addr);
            if (it != smart_logs_.end())
                std::memcpy(out.data(), it->second.data(), std::min(out.size(), it->second.size()));
        } else {
            abort_cmd(cmd);
            return;
        }
        give(cmd, out.data(), out.size());
        good(cmd);
        return;
    }
    if (feature == ata::kSmartWriteLog) {
        if (cmd.direction != DataDirection::ToDevice || cmd.data_len < pages * 512 ||
            !is_vendor_log(addr) || pages > kVendorLogPages) {
            abort_cmd(cmd);
            return;
        }
        auto& log = smart_logs_[addr];
        if (log.size() < size_t{pages} * 512)
            log.resize(size_t{pages} * 512);
        std::memcpy(log.data(), cmd.data, size_t{pages} * 512);
        cmd.transferred = pages * 512;
        good(cmd);
        return;
    }
    abort_cmd(cmd);
}

// Count register on completion of a download: 01h more segments expected, 02h the new
// microcode runs, 03h saved and waiting for activation (or for the reset or power
// cycle that starts it).
void AtaDrive::activate_staged(AtaCommand& cmd) {
    PendingActivation p;
    bool ok = fw_.accept(staged_, config_.accept_any_revision, channel(), p);
    p.timing = config_.activation;
    staged_.clear();
    staged_subcommand_ = 0;
    if (!ok) {
        sequence_subcommand_ = 0;
        next_offset_ = 0;
        abort_cmd(cmd);
        return;
    }
    fw_.activate(p, channel());
    if (p.timing == ActivationTiming::Immediate) {
        cmd.out_count = 0x02;
    } else {
        cmd.out_count = 0x03;
        cmd.waits_for = p.timing;
    }
    good(cmd);
}

void AtaDrive::download_microcode(AtaCommand& cmd) {
    uint8_t sub = static_cast<uint8_t>(cmd.feature);
    if (cmd.command == ata::kCmdDownloadMicrocodeDma && !config_.dm_dma) {
        abort_cmd(cmd);
        return;
    }
    uint32_t blocks =
        static_cast<uint8_t>(cmd.count) | (static_cast<uint32_t>(cmd.lba & 0xFF) << 8);
    uint32_t block_offset = static_cast<uint32_t>(cmd.lba >> 8 & 0xFFFF);

    if (sub == ata::kDmActivate) {
        if (!config_.dm_offsets_deferred || staged_.empty() ||
            staged_subcommand_ != ata::kDmOffsetsDeferred) {
            abort_cmd(cmd);
            return;
        }
        activate_staged(cmd);
        sequence_subcommand_ = 0;
        next_offset_ = 0;
        return;
    }

    bool offsets = sub == ata::kDmOffsetsImmediate || sub == ata::kDmOffsetsDeferred;
    bool supported = (sub == ata::kDmOffsetsImmediate && config_.dm_offsets_immediate) ||
                     (sub == ata::kDmOffsetsDeferred && config_.dm_offsets_deferred) ||
                     (sub == ata::kDmImmediate && config_.dm_immediate);
    size_t bytes = size_t{blocks} * 512;
    if (!supported || blocks == 0 || cmd.direction != DataDirection::ToDevice ||
        cmd.data_len < bytes) {
        abort_cmd(cmd);
        return;
    }
    if (offsets) {
        auto limited = [](uint16_t v) { return v != 0 && v != 0xFFFF; };
        if ((limited(config_.dm_min_blocks) && blocks < config_.dm_min_blocks) ||
            (limited(config_.dm_max_blocks) && blocks > config_.dm_max_blocks)) {
            abort_cmd(cmd);
            return;
        }
        size_t offset = size_t{block_offset} * 512;
        if (offset == 0) {
            staged_.clear(); // a segment at offset 0 starts a new image
            next_offset_ = 0;
        } else if (sequence_subcommand_ != sub || offset != next_offset_) {
            // Out of sequence: the image so far cannot be trusted.
            staged_.clear();
            staged_subcommand_ = 0;
            sequence_subcommand_ = 0;
            next_offset_ = 0;
            abort_cmd(cmd);
            return;
        }
        staged_.insert(staged_.end(), cmd.data, cmd.data + bytes);
        staged_subcommand_ = sub;
        sequence_subcommand_ = sub;
        next_offset_ = offset + bytes;
        cmd.transferred = static_cast<uint32_t>(bytes);
        if (sub == ata::kDmOffsetsDeferred) {
            cmd.out_count = 0x03;
            good(cmd);
            return;
        }
        // 03h: the drive knows the image is complete from the image itself, and
        // activates it then. Every segment of an accept-any drive completes it.
        if (!config_.accept_any_revision) {
            ImageCheck chk = check_image(staged_, fw_.model, fw_.revision);
            if (!chk.ok && chk.reason == "short image") {
                cmd.out_count = 0x01;
                good(cmd);
                return;
            }
        }
        activate_staged(cmd);
        return;
    }
    // 07h: the whole image in one command.
    staged_.assign(cmd.data, cmd.data + bytes);
    staged_subcommand_ = sub;
    cmd.transferred = static_cast<uint32_t>(bytes);
    activate_staged(cmd);
}

} // namespace kvsim
