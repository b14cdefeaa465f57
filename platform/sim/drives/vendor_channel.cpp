/*
 * Answers the host side of a simulated drive's command channel. A request sector enters through
 * smart_write or send_request and reaches take_request, which picks a status and hands it to
 * answer. That call replaces the shared answer buffer, its announced length, the phase status and
 * the block count in the response sector. The host then fetches these with smart_read, which
 * streams from a cursor, or with phase_status_page and read_buffer, which names its own offset.
 * The vendor mode flag decides which of these calls succeed, and from_json and to_json carry the
 * configuration and lasting state between runs.
 */
#include "sim/drives/vendor_channel.h"

#include <algorithm>
#include <cstring>
#include <sstream>

#include "sim/drives/json_fields.h"

namespace kvsim {

namespace {

constexpr size_t kRevisionLen = 8;
// The vendor identify answer: revisions at 2, 10 and 18, the product id at 366.
constexpr size_t kAnswerController = 2;
constexpr size_t kAnswerServo = 10;
constexpr size_t kAnswerOverlay = 18;
constexpr size_t kAnswerProductId = 366;
// The response sector: the request's codes, then the answer's block count at 26.
constexpr size_t kResponseBlockCount = 26;
constexpr uint16_t kBadPhaseStatusVersion = 0x0300;

uint16_t le16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}

void put16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

void put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Writes exactly kRevisionLen bytes: a shorter string is filled with blanks, a longer one is cut.
// "SV10" becomes its four characters and four blanks.
void put_blank_padded(uint8_t* dst, const std::string& s) {
    for (size_t i = 0; i < kRevisionLen; ++i)
        dst[i] = static_cast<uint8_t>(i < s.size() ? s[i] : ' ');
}

// Falls back field by field, so an object that names only the servo keeps the other two revisions
// from def.
NativeRevisions read_revisions(JsonFields& f, const NativeRevisions& def) {
    NativeRevisions r;
    r.controller = f.str("controller", def.controller, kRevisionLen);
    r.servo = f.str("servo", def.servo, kRevisionLen);
    r.overlay = f.str("overlay", def.overlay, kRevisionLen);
    return r;
}

} // namespace

// The members are initialized in declaration order. config_ comes before revisions_, so revisions_
// must copy from config_ and not from the parameter, which has already been moved from.
VendorChannel::VendorChannel(VendorChannelConfig config, uint16_t level)
    : config_(std::move(config)), level_(level), revisions_(config_.revisions) {}

VendorChannel VendorChannel::from_json(const json& j, const std::string& where, uint16_t level) {
    JsonFields f(j, where);
    VendorChannelConfig c;
    c.revisions = read_revisions(f, c.revisions);
    c.global_product_id =
        static_cast<uint16_t>(f.num("global_product_id", c.global_product_id, 0xFFFF));
    uint64_t version = f.num("phase_status_version", 1, 2);
    // num only checks the upper limit, so zero has to be refused here.
    if (version == 0)
        f.fail("phase_status_version", "must be 1 or 2");
    c.phase_status_version = version == 1 ? 0x0100 : 0x0200;
    c.phase_status_log = f.flag("phase_status_log", c.phase_status_log);
    if (const json* fj = f.obj("faults")) {
        JsonFields ff(*fj, where + ": faults");
        c.refuse_enable = ff.flag("refuse_enable", false);
        c.refuse_disable = ff.flag("refuse_disable", false);
        c.bad_phase_status = ff.flag("bad_phase_status", false);
        // Presence is tested apart from the value because 0 is a setting of its own: it makes the
        // answer empty, while a missing field leaves the real length.
        if (ff.has("answer_blocks"))
            c.answer_blocks = static_cast<uint32_t>(ff.num("answer_blocks", 0, 0xFFFFFFFF));
        ff.no_unknown();
    }
    VendorChannel channel(c, level);
    if (const json* sj = f.obj("state")) {
        JsonFields s(*sj, where + ": state");
        // The configured revisions are the defaults, so a state object without a revision starts
        // the drive at its configured one.
        channel.revisions_ = read_revisions(s, c.revisions);
        channel.vendor_mode_ = s.flag("vendor_mode", false);
        if (const json* pj = s.obj("pending")) {
            JsonFields p(*pj, where + ": state: pending");
            // The defaults here are empty strings, which set_revisions takes as "leave this one
            // alone". A partial pending object therefore changes only the revisions it names.
            channel.staged_revisions_ = read_revisions(p, NativeRevisions{});
            p.no_unknown();
        }
        s.no_unknown();
    }
    f.no_unknown();
    return channel;
}

json VendorChannel::to_json() const {
    json j;
    j["controller"] = config_.revisions.controller;
    j["servo"] = config_.revisions.servo;
    j["overlay"] = config_.revisions.overlay;
    j["global_product_id"] = config_.global_product_id;
    j["phase_status_version"] = config_.phase_status_version == 0x0100 ? 1 : 2;
    j["phase_status_log"] = config_.phase_status_log;
    json faults = json::object();
    if (config_.refuse_enable)
        faults["refuse_enable"] = true;
    if (config_.refuse_disable)
        faults["refuse_disable"] = true;
    if (config_.bad_phase_status)
        faults["bad_phase_status"] = true;
    // Tests whether the optional is set, not its number, so a configured 0 is written back as
    // well.
    if (config_.answer_blocks)
        faults["answer_blocks"] = *config_.answer_blocks;
    if (!faults.empty())
        j["faults"] = faults;
    j["state"] = {{"controller", revisions_.controller},
                  {"servo", revisions_.servo},
                  {"overlay", revisions_.overlay},
                  {"vendor_mode", vendor_mode_}};
    // Written only while something is staged, so that from_json does not stage an update that was
    // never there.
    if (staged_revisions_)
        j["state"]["pending"] = {{"controller", staged_revisions_->controller},
                                 {"servo", staged_revisions_->servo},
                                 {"overlay", staged_revisions_->overlay}};
    return j;
}

void VendorChannel::set_revisions(const NativeRevisions& r) {
    if (!r.controller.empty())
        revisions_.controller = r.controller;
    if (!r.servo.empty())
        revisions_.servo = r.servo;
    if (!r.overlay.empty())
        revisions_.overlay = r.overlay;
}

// Clears the staged set after use, so a second call changes nothing.
void VendorChannel::apply_staged_revisions() {
    if (staged_revisions_)
        set_revisions(*staged_revisions_);
    staged_revisions_.reset();
}

void VendorChannel::power_cycle() {
    vendor_mode_ = false;
    answer_.clear();
    answer_size_ = 0;
    cursor_ = 0;
    phase_status_.fill(0);
    response_.fill(0);
}

std::string VendorChannel::describe() const {
    std::ostringstream o;
    o << "native " << revisions_.controller << "/" << revisions_.servo << "/" << revisions_.overlay
      << ", product id " << std::hex << std::uppercase << config_.global_product_id << std::dec
      << "h";
    if (vendor_mode_)
        o << ", left in vendor mode";
    return o.str();
}

std::vector<uint8_t> VendorChannel::identify_answer() const {
    // Starts from a zeroed sector. The three revisions fill bytes 2 to 25 without a gap, eight
    // each, and the bytes no field covers stay zero.
    std::vector<uint8_t> a(vuc::kSector, 0);
    put_blank_padded(&a[kAnswerController], revisions_.controller);
    put_blank_padded(&a[kAnswerServo], revisions_.servo);
    put_blank_padded(&a[kAnswerOverlay], revisions_.overlay);
    put16(&a[kAnswerProductId], config_.global_product_id);
    return a;
}

// Publishes the outcome of one request and rewinds the stream. mode_switch exempts the answer from
// the length and version faults, so the host can still enter and leave the mode on a drive
// configured with them.
void VendorChannel::answer(uint32_t principal, uint32_t supplemental, std::vector<uint8_t> data,
                           bool mode_switch) {
    answer_ = std::move(data);
    answer_size_ = answer_.size();
    if (!mode_switch && config_.answer_blocks) {
        // With answer_blocks at 3, the 512-byte identify answer is announced as 1536 bytes and
        // bytes 512 to 1535 read as zeros. With 0 its bytes are trimmed away. The multiplication
        // is done in 64 bits because a large block count times 512 does not fit in 32.
        answer_size_ = uint64_t{*config_.answer_blocks} * vuc::kSector;
        if (answer_.size() > answer_size_)
            answer_.resize(static_cast<size_t>(answer_size_));
    }
    cursor_ = 0;
    const uint32_t blocks = static_cast<uint32_t>(answer_size_ / vuc::kSector);
    phase_status_.fill(0);
    uint16_t version = config_.phase_status_version;
    if (!mode_switch && config_.bad_phase_status)
        version = kBadPhaseStatusVersion;
    put16(&phase_status_[0], version);
    // A version of 0300h also takes the other branch, so the bad phase status differs from a 0100h
    // one only in its version word.
    if (version == 0x0200) {
        // The byte count has 32 bits; a longer answer shows its largest value.
        put32(&phase_status_[2],
              static_cast<uint32_t>(std::min<uint64_t>(answer_size_, 0xFFFFFFFF)));
    } else {
        put32(&phase_status_[2], principal);
        put32(&phase_status_[6], supplemental);
        put32(&phase_status_[10], blocks);
    }
    // The field has 16 bits, so a larger count is clipped to FFFFh instead of wrapping to a small
    // one.
    put16(&response_[kResponseBlockCount],
          static_cast<uint16_t>(std::min<uint32_t>(blocks, 0xFFFF)));
}

void VendorChannel::take_request(const uint8_t* sector) {
    const uint16_t action = le16(sector);
    const uint16_t function = le16(sector + 2);
    requests_.emplace_back(action, function);
    // Cleared before the codes are echoed, because answer writes only the block count and would
    // leave the rest of an earlier response in place.
    response_.fill(0);
    std::memcpy(response_.data(), sector, 4);

    // Handled ahead of the mode check below; otherwise a level 5 drive outside the mode could
    // never be switched into it.
    if (level_ >= 5 && action == vuc::kModeAction &&
        (function == vuc::kModeEnable || function == vuc::kModeDisable)) {
        uint32_t status = vuc::kStatusGood;
        if (function == vuc::kModeEnable) {
            bool key = true;
            for (size_t i = 0; i < vuc::kKeyWords.size(); ++i)
                key = key && le16(sector + vuc::kKeyOffset + 2 * i) == vuc::kKeyWords[i];
            // The key is judged before the configured refusal, so a wrong key reports
            // kStatusBadKey even on a drive that refuses to enable.
            if (!key)
                status = vuc::kStatusBadKey;
            else if (config_.refuse_enable)
                status = vuc::kStatusRefused;
            else
                vendor_mode_ = true;
        } else if (config_.refuse_disable) {
            status = vuc::kStatusRefused;
        } else {
            vendor_mode_ = false;
        }
        answer(status, function, {}, true);
        return;
    }
    if (!vendor_mode_) {
        // The supplemental status packs both codes: action 13 with function 1 gives 000D0001h. The
        // action is widened first so that the shift works on an unsigned 32-bit value.
        answer(vuc::kStatusNotInVendorMode, uint32_t{action} << 16 | function, {}, false);
        return;
    }
    if (action == vuc::kIdentifyAction && function == vuc::kIdentifyFunction) {
        answer(vuc::kStatusGood, 0, identify_answer(), false);
        return;
    }
    answer(vuc::kStatusUnknownRequest, uint32_t{action} << 16 | function, {}, false);
}

// Zeroes the whole output first, then overlays the stored bytes that fall in the range. A start at
// or past the end of answer_ yields zeros only. Callers check the range against answer_size_
// beforehand.
void VendorChannel::copy_answer(uint64_t at, uint8_t* out, size_t n) const {
    std::memset(out, 0, n);
    if (at < answer_.size())
        std::memcpy(out, answer_.data() + at, std::min<size_t>(n, answer_.size() - at));
}

bool VendorChannel::mode_switch(uint16_t feature, uint64_t lba) {
    if (level_ != 4)
        return false;
    if (feature == vuc::kModeEnableFeature && lba == vuc::kModeEnableLba) {
        if (config_.refuse_enable)
            return false;
        vendor_mode_ = true;
        return true;
    }
    if (feature == vuc::kModeDisableFeature && lba == vuc::kModeDisableLba) {
        if (config_.refuse_disable)
            return false;
        vendor_mode_ = false;
        // Leaving the mode drops the answer and rewinds the cursor, so a later enable does not
        // resume an old stream.
        answer_.clear();
        answer_size_ = 0;
        cursor_ = 0;
        return true;
    }
    return false;
}

bool VendorChannel::owns_log(uint8_t log) const {
    return log == vuc::kLogPhaseStatus || log == vuc::kLogRequest || log == vuc::kLogData;
}

bool VendorChannel::smart_read(uint8_t log, uint32_t blocks, uint8_t* out) {
    // Level 4 drives keep the whole channel closed outside the vendor-specific mode;
    // level 5 drives have to show how a mode switch went.
    if (level_ == 4 && !vendor_mode_)
        return false;
    switch (log) {
    case vuc::kLogPhaseStatus:
        if (blocks != 1 || (level_ == 4 && !config_.phase_status_log))
            return false;
        std::memcpy(out, phase_status_.data(), vuc::kSector);
        return true;
    case vuc::kLogRequest:
        if (blocks != 1)
            return false;
        std::memcpy(out, response_.data(), vuc::kSector);
        return true;
    case vuc::kLogData: {
        size_t bytes = size_t{blocks} * vuc::kSector;
        // The announced length is the limit, not the stored bytes. With 512 bytes announced, a
        // read of two blocks is refused and the cursor stays at 0, so a read of one block still
        // succeeds afterwards.
        if (!vendor_mode_ || blocks == 0 || blocks > vuc::kMaxBlocksPerTransfer ||
            cursor_ + bytes > answer_size_)
            return false;
        copy_answer(cursor_, out, bytes);
        cursor_ += bytes;
        return true;
    }
    default:
        return false;
    }
}

bool VendorChannel::smart_write(uint8_t log, uint32_t blocks, const uint8_t* in) {
    switch (log) {
    case vuc::kLogRequest:
        if (blocks != 1 || (level_ == 4 && !vendor_mode_))
            return false;
        take_request(in);
        return true;
    case vuc::kLogData:
        // Level 4 has no data-out transfer.
        if (level_ == 4 || !vendor_mode_ || blocks == 0 || blocks > vuc::kMaxBlocksPerTransfer)
            return false;
        // Successive writes are appended, since a log write carries no offset.
        data_out_.insert(data_out_.end(), in, in + size_t{blocks} * vuc::kSector);
        return true;
    default:
        return false;
    }
}

// True means only that the sector was taken. Whether the request itself worked is told by the
// phase status.
bool VendorChannel::send_request(const uint8_t* parameters, uint32_t length) {
    if (length != vuc::kSector)
        return false;
    take_request(parameters);
    return true;
}

std::vector<uint8_t> VendorChannel::phase_status_page() const {
    return std::vector<uint8_t>(phase_status_.begin(), phase_status_.end());
}

bool VendorChannel::read_buffer(uint32_t offset, uint32_t length, std::vector<uint8_t>& out) const {
    // The sum is formed in 64 bits, so an offset near the 32-bit limit cannot wrap round and pass.
    // Unlike smart_read, this leaves cursor_ alone, so the same range can be read again.
    if (!vendor_mode_ || uint64_t{offset} + length > answer_size_)
        return false;
    out.assign(length, 0);
    copy_answer(offset, out.data(), length);
    return true;
}

bool VendorChannel::write_buffer(uint32_t offset, const uint8_t* in, uint32_t length) {
    if (!vendor_mode_)
        return false;
    // Grows the buffer but does not shrink it. Writing 16 bytes at offset 32 of an empty buffer
    // makes it 48 bytes long, the first 32 zero.
    if (data_out_.size() < size_t{offset} + length)
        data_out_.resize(size_t{offset} + length, 0);
    if (length != 0)
        std::memcpy(data_out_.data() + offset, in, length);
    return true;
}

} // namespace kvsim
