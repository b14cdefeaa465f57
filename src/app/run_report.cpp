// The run report: what the run found, decided and did, for the administrator.
#include "app/run_report.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "app/run_state.h"
#include "common/log.h"
#include "win/base.h"
#include "win/bcrypt.h"
#include "win/console.h"
#include "yadl/yadl_dev.h"

namespace {

using json = nlohmann::ordered_json;

// Collects kept log lines, noted decisions and the live update records, and joins them into one
// JSON document written at the end of a run. run_report_begin hooks keep_line into the log,
// run_report_note_records copies what the update phase will overwrite, and run_report_finish
// builds and writes the document. Noted entries and live records are matched by index, so both
// lists must keep the same order. Failure reasons and step counts are not handed over by the
// update code but searched for in the kept lines, so they depend on the wording of those log
// messages.
constexpr int REPORT_SCHEMA = 1;
constexpr win::DWORD OWN_PATH_SIZE = 260;
// The reasons come from the log; a run logs far fewer lines than this, a /debug run
// of a large machine may not, and then the earliest lines are what counts.
constexpr size_t KEPT_LINES_MAX = 200000;

// The thread is kept because lines of several threads can be mixed in the list; reason_of uses it
// to put one thread's lines together again.
struct kept_line {
    std::thread::id thread;
    std::string text;
};

// What the record stage decided, before the update phase moves the states on.
struct noted_record {
    // The state at the time of noting. Later record_state gives the outcome, so the decision would
    // be lost without this copy.
    uint32_t decision;
    std::string display_name;
    std::string model;
    std::string revision;
    // Zero-based position in the package's strategy data, or null.
    json entry;
};

// Guards kept_lines, which keep_line fills from whichever thread logs. The noted records and the
// start time are set during a run without it.
std::mutex kept_mutex;
std::vector<kept_line> kept_lines;
// Set once the sink is registered, so that a second run_report_begin does not add it again and
// store each line twice.
bool keeping = false;
std::vector<noted_record> noted;
bool records_noted = false;
std::string start_time;

// Runs as a log sink. It must not log anything itself: such a line could come back here while this
// thread already holds the mutex.
void keep_line(const char* line) {
    std::lock_guard<std::mutex> lock(kept_mutex);
    if (kept_lines.size() >= KEPT_LINES_MAX)
        return;
    try {
        kept_lines.push_back({std::this_thread::get_id(), line});
    } catch (const std::bad_alloc&) {
        // The reasons are a help to the reader; the run does not depend on them.
    }
}

// The result is 20 characters long, which fits the buffer with its terminator; it is empty when
// the time cannot be broken down.
std::string utc_now() {
    std::time_t now = std::time(nullptr);
    const std::tm* t = std::gmtime(&now);
    if (t == nullptr)
        return {};
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", t);
    return text;
}

// For fixed-size char fields: strnlen stops at the field's size, so a field filled to its last
// byte without a terminator is still read within its bounds.
std::string bounded(const char* text, size_t size) {
    return std::string(text, strnlen(text, size));
}

// Empty text stands for "not known" and becomes null. Other text goes through report_text, because
// the JSON library throws on dumping bytes that are not valid UTF-8.
json text_or_null(const std::string& text) {
    if (text.empty())
        return nullptr;
    return report_text(text.c_str());
}

const char* edition_name(run_edition edition) {
    switch (edition) {
    case EDITION_BREM:
        return "Brem";
    case EDITION_OSTRIN:
        return "Ostrin";
    default:
        return "Generic";
    }
}

const char* strategy_name(uint32_t strategy) {
    switch (strategy) {
    case STRATEGY_CLI:
        return "CLI";
    case STRATEGY_MONB:
        return "monb";
    case STRATEGY_MONMB:
        return "monmb";
    case STRATEGY_BREMCIDONB:
        return "bremcidonb";
    case STRATEGY_DFMONMB:
        return "dfmonmb";
    default:
        return "unknown";
    }
}

// A state that is none of the three decisions is told as a failure at identification, so a new
// decision state needs its own case here.
const char* decision_name(uint32_t state) {
    switch (state) {
    case UPDATE_APPLICABLE:
        return "applicable";
    case UPDATE_NOT_APPLICABLE:
        return "not applicable";
    case UPDATE_IGNORED:
        return "ignored";
    default:
        return "failed at identification";
    }
}

// States that are no result of an update, such as ignored or still applicable, fall to the
// default.
const char* outcome_name(uint32_t state) {
    switch (state) {
    case UPDATE_SUCCEEDED:
        return "succeeded";
    case UPDATE_FAILED:
        return "failed";
    case UPDATE_REBOOT_REQUIRED:
        return "reboot required";
    default:
        return "not updated";
    }
}

// Null means the run was not stopped early; run_report_document turns it into a JSON null.
const char* stop_name(report_stop stop) {
    switch (stop) {
    case REPORT_STOP_PACKAGE_INCONSISTENT:
        return "package inconsistent";
    case REPORT_STOP_RESOURCES:
        return "resources";
    case REPORT_STOP_WINDOW_CLASS:
        return "window class";
    case REPORT_STOP_WINDOW_CREATION:
        return "window creation";
    default:
        return nullptr;
    }
}

// The serial as the strategies put it into the display name: "SN: <serial> - ..." or,
// without a package, "<serial> (<model>)".
std::string serial_of(const std::string& display_name, uint32_t strategy) {
    if (strategy == STRATEGY_CLI) {
        // "A123 (M5)" gives "A123"; a name without " (" gives no serial.
        size_t end = display_name.find(" (");
        return end == std::string::npos ? std::string() : display_name.substr(0, end);
    }
    if (display_name.rfind("SN: ", 0) != 0)
        return {};
    // The search starts behind the 4 characters of "SN: ". In "SN: A123 - M5" the separator is at
    // 8, so 8 - 4 = 4 characters are taken. Without a separator the rest of the name is the
    // serial.
    size_t end = display_name.find(" - ", 4);
    return display_name.substr(4, end == std::string::npos ? std::string::npos : end - 4);
}

// The strategy chooses which part of the identity is read, so it must be the one the record was
// identified under. Strategies without a case give empty text, which is reported as null.
std::string model_of(const update_record& r, uint32_t strategy) {
    switch (strategy) {
    case STRATEGY_MONB:
    case STRATEGY_MONMB:
        return bounded(r.identity.monb.model, sizeof r.identity.monb.model);
    case STRATEGY_DFMONMB:
        return bounded(r.identity.dfmonmb.model, sizeof r.identity.dfmonmb.model);
    case STRATEGY_CLI: {
        std::string name = bounded(r.display_name, sizeof r.display_name);
        size_t open = name.find(" (");
        if (open == std::string::npos || name.empty() || name.back() != ')')
            return {};
        // The 3 covers " (" and the closing bracket: "A123 (M5)" has 9 characters and open is 4,
        // so 9 - 4 - 3 = 2 characters from position 6 give "M5". The check for ")" above keeps the
        // subtraction from going below zero.
        return name.substr(open + 2, name.size() - open - 3);
    }
    default:
        return {};
    }
}

// Used twice: when the records are noted, for the revision before the update, and in record_object
// for a chain that stopped part way.
std::string revision_of(const update_record& r, uint32_t strategy) {
    switch (strategy) {
    case STRATEGY_MONB:
    case STRATEGY_MONMB:
        return bounded(r.identity.monb.firmware, sizeof r.identity.monb.firmware);
    case STRATEGY_BREMCIDONB:
        return bounded(r.identity.bremcidonb.firmware, sizeof r.identity.bremcidonb.firmware);
    case STRATEGY_DFMONMB:
        return bounded(r.identity.dfmonmb.native_firmware,
                       sizeof r.identity.dfmonmb.native_firmware);
    default:
        return {};
    }
}

// Works out the entry from the address of source_firmware alone, which is only possible when it
// points into the strategy data; otherwise the result is null.
json entry_of(const update_record& r) {
    const update_config* config = r.configuration;
    if (config == nullptr || config->strategy_data == nullptr || r.source_firmware == nullptr)
        return nullptr;
    const uint32_t size = strategy_record_size(config->strategy);
    const auto* at = reinterpret_cast<const uint8_t*>(r.source_firmware);
    const uint8_t* begin = config->strategy_data;
    // A record size of 0 must be turned away here, as it would divide by zero below.
    if (size == 0 || at < begin || at >= begin + size_t{size} * config->strategy_data_count)
        return nullptr;
    // The division drops the offset within the entry: with records of 100 bytes, an address 250
    // bytes in belongs to entry 2.
    return static_cast<uint32_t>(static_cast<size_t>(at - begin) / size);
}

// Changes ASCII letters only, so the result does not depend on the locale and other bytes stay as
// they are.
std::string lower(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return text;
}

bool names_device(const std::string& line, const std::vector<std::string>& keys) {
    return std::any_of(keys.begin(), keys.end(), [&](const std::string& key) {
        // An empty key would be found in every line and tie the device to messages about others.
        return !key.empty() && line.find(key) != std::string::npos;
    });
}

bool tells_failure(const std::string& line) {
    // Parts of words are enough: "fail" also finds "Failed" and "failure". The entries must be
    // lower case, because the line is lowered before the search.
    static const char* const words[] = {"fail",      "reboot",       "refused",
                                        "cannot",    "unrecognized", "not successful",
                                        "could not", "deadlock",     "not specified"};
    const std::string l = lower(line);
    return std::any_of(std::begin(words), std::end(words),
                       [&](const char* w) { return l.find(w) != std::string::npos; });
}

std::string without_newline(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    return text;
}

// The first line naming the device that tells of a failure or a reboot, and the
// error record its thread printed right after it.
json reason_of(const std::vector<std::string>& keys) {
    // Held for the whole search, because a line added meanwhile could move the vector's elements
    // and leave the reference below dangling.
    std::lock_guard<std::mutex> lock(kept_mutex);
    for (size_t i = 0; i < kept_lines.size(); ++i) {
        const std::string& line = kept_lines[i].text;
        // An "error code:" line belongs to the message before it, so it is not taken as a reason
        // of its own.
        if (line.rfind("error code:", 0) == 0 || !names_device(line, keys) || !tells_failure(line))
            continue;
        json reason = {{"line", report_text(without_newline(line).c_str())}, {"error", nullptr}};
        std::vector<std::string> next;
        // Lines of other threads may lie in between, so this gathers the next four of the same
        // thread, not the next four in the list.
        for (size_t j = i + 1; j < kept_lines.size() && next.size() < 4; ++j)
            if (kept_lines[j].thread == kept_lines[i].thread)
                next.push_back(without_newline(kept_lines[j].text));
        unsigned code = 0, subcode = 0;
        // The four lines must have the expected beginnings in this order. If one is missing or
        // differs, the error stays null and the found line alone is the reason.
        if (next.size() == 4 && std::sscanf(next[0].c_str(), "error code: %u", &code) == 1 &&
            std::sscanf(next[1].c_str(), "error subcode: %u", &subcode) == 1 &&
            next[2].rfind("message: ", 0) == 0 && next[3].rfind("location: ", 0) == 0) {
            // 9 and 10 are the lengths of "message: " and "location: ", so only the text behind
            // them is stored.
            reason["error"] = {{"code", code},
                               {"subcode", subcode},
                               {"message", report_text(next[2].c_str() + 9)},
                               {"location", report_text(next[3].c_str() + 10)}};
        }
        return reason;
    }
    return nullptr;
}

// Steps begun on the device, as the update threads log them; null without a log.
json steps_begun(const std::vector<std::string>& keys) {
    // record_object tests for a number, so null here also makes the steps done null instead of a
    // misleading 0.
    if (log_level < LOG_INFO)
        return nullptr;
    std::lock_guard<std::mutex> lock(kept_mutex);
    uint32_t begun = 0;
    for (const kept_line& k : kept_lines) {
        const std::string& line = k.text;
        // rfind with position 0 can match only at the start, so a line that merely contains one of
        // these phrases is not counted.
        if ((line.rfind("Beginning update on ", 0) == 0 ||
             line.rfind("Starting device update thread ", 0) == 0) &&
            names_device(line, keys))
            ++begun;
    }
    return begun;
}

// The number indexes the noted list without a check, so the caller must keep it in range. Keys
// appear in the document in the order they are set here, since the JSON type is the ordered one.
json record_object(uint32_t number, const update_record& r) {
    const uint32_t strategy = app_config.strategy;
    const noted_record& n = noted[number];
    const uint32_t state = record_state(&r);
    const std::string display = bounded(r.display_name, sizeof r.display_name);
    const std::string serial = serial_of(n.display_name, strategy);
    const yadl_dev* dev = r.device;
    const std::string device_name = dev != nullptr ? bounded(dev->name, sizeof dev->name) : "";

    json o;
    o["number"] = number;
    o["display_name"] = text_or_null(display);
    o["model"] = text_or_null(n.model);
    o["serial"] = text_or_null(serial);
    if (strategy == STRATEGY_BREMCIDONB)
        o["component_id"] = text_or_null(
            bounded(r.identity.bremcidonb.component_id, sizeof r.identity.bremcidonb.component_id));
    o["revision_before"] = text_or_null(n.revision);
    // A success is taken to mean that the target revision now runs. For other outcomes this is
    // null at first and may be replaced below.
    o["revision_after"] = state == UPDATE_SUCCEEDED && r.target_firmware != nullptr
                              ? text_or_null(r.target_firmware)
                              : json(nullptr);
    o["interface"] = dev != nullptr ? json(dev->iface) : nullptr;
    o["connection"] = dev != nullptr ? json(dev->conn.type) : nullptr;
    o["driver"] = dev != nullptr ? json(dev->conn.driver) : nullptr;
    o["device"] = text_or_null(device_name);
    o["path"] = dev != nullptr ? text_or_null(bounded(dev->handle_path, sizeof dev->handle_path))
                               : json(nullptr);
    // The decision is the noted one, while the outcome is read from the live record.
    o["decision"] = decision_name(n.decision);
    o["entry"] = n.entry;
    o["outcome"] = outcome_name(state);

    // Both names are searched for, because the display name may have changed since the records
    // were noted.
    std::vector<std::string> keys = {display, n.display_name};
    // The blank at the end keeps "device sd1 " from matching a line about sd12. The search is case
    // sensitive, so the capitalised form is added as a second key.
    if (!device_name.empty())
        keys.push_back("device " + device_name + " ");
    if (!device_name.empty())
        keys.push_back("Device " + device_name + " ");
    if (!serial.empty())
        keys.push_back("SN: " + serial + " ");
    json begun = steps_begun(keys);
    json done = nullptr;
    if (begun.is_number()) {
        uint32_t b = begun.get<uint32_t>();
        // Unless the update succeeded, the last step begun is not counted as done: 3 begun gives 3
        // after a success and 2 otherwise. Zero is kept apart because the unsigned subtraction
        // would wrap.
        done = state == UPDATE_SUCCEEDED || b == 0 ? b : b - 1;
    }
    o["steps"] = {{"done", done}, {"registered", r.step_count}};
    // A chain that stopped part way: the tool identified the drive again after each
    // step that succeeded, so its identity holds the revision the drive runs.
    if (state != UPDATE_SUCCEEDED && r.step_count > 1 && done.is_number() &&
        done.get<uint32_t>() > 0)
        o["revision_after"] = text_or_null(revision_of(r, strategy));
    o["target_revision"] =
        r.target_firmware != nullptr ? text_or_null(r.target_firmware) : json(nullptr);
    o["image"] = r.packed_binary != nullptr
                     ? text_or_null(bounded(r.packed_binary->name, sizeof r.packed_binary->name))
                     : json(nullptr);
    // The log is searched for these two outcomes only, so a successful update shows no reason even
    // if a line about the device mentions a reboot.
    o["reason"] = state == UPDATE_FAILED || state == UPDATE_REBOOT_REQUIRED ? json(reason_of(keys))
                                                                            : json(nullptr);
    return o;
}

std::string own_file_sha256() {
    char path[OWN_PATH_SIZE] = {};
    // A null module stands for the running executable itself.
    win::DWORD length = win::GetModuleFileNameA(nullptr, path, OWN_PATH_SIZE);
    // A length that reaches the buffer size means the path was cut off; no hash is given then.
    if (length == 0 || length >= OWN_PATH_SIZE)
        return {};
    return report_file_sha256(path);
}

} // namespace

std::string report_text(const char* text) {
    std::string out;
    if (text == nullptr)
        return out;
    // The bytes are read as unsigned. As signed values, those from 0x80 up would be negative, pass
    // the test below and go out as invalid UTF-8.
    for (const auto* p = reinterpret_cast<const unsigned char*>(text); *p != 0; ++p) {
        if (*p < 0x80) {
            out.push_back(static_cast<char>(*p));
        } else {
            // Two UTF-8 bytes cover 0x80 to 0xFF: 0xE9 gives 0xC0 | 3 = 0xC3 and 0x80 | 0x29 =
            // 0xA9.
            out.push_back(static_cast<char>(0xC0 | (*p >> 6)));
            out.push_back(static_cast<char>(0x80 | (*p & 0x3F)));
        }
    }
    return out;
}

namespace {

// Hashes what `next` hands out, piece by piece, until it hands out nothing; false when
// the platform cannot hash or `next` reports a failure (a negative length).
template <class Next> bool sha256_of_pieces(Next next, uint8_t digest[32]) {
    win::BCRYPT_ALG_HANDLE algorithm = nullptr;
    if (!win::BCRYPT_SUCCESS(
            win::BCryptOpenAlgorithmProvider(&algorithm, win::BCRYPT_SHA256_ALGORITHM, nullptr, 0)))
        return false;
    bool ok = false;
    win::ULONG object_length = 0, got = 0;
    if (win::BCRYPT_SUCCESS(win::BCryptGetProperty(algorithm, win::BCRYPT_OBJECT_LENGTH,
                                                   reinterpret_cast<win::PUCHAR>(&object_length),
                                                   sizeof object_length, &got, 0))) {
        // CNG keeps the state of the hash in this buffer, so it must outlive the hash handle,
        // which is destroyed before the block ends.
        std::vector<win::UCHAR> object(object_length > 0 ? object_length : 1);
        win::BCRYPT_HASH_HANDLE hash = nullptr;
        if (win::BCRYPT_SUCCESS(win::BCryptCreateHash(algorithm, &hash, object.data(),
                                                      object_length, nullptr, 0, 0))) {
            ok = true;
            for (;;) {
                const uint8_t* piece = nullptr;
                const long n = next(&piece);
                if (n <= 0) {
                    // Zero is the regular end of the data; a negative length is a read failure and
                    // spoils the result.
                    ok = n == 0;
                    break;
                }
                if (!win::BCRYPT_SUCCESS(win::BCryptHashData(hash, const_cast<win::PUCHAR>(piece),
                                                             static_cast<win::ULONG>(n), 0))) {
                    ok = false;
                    break;
                }
            }
            // After a failure the hash is not finished, so the digest may be used only when this
            // function returns true.
            ok = ok && win::BCRYPT_SUCCESS(
                           win::BCryptFinishHash(hash, digest, win::SHA256_DIGEST_SIZE, 0));
            win::BCryptDestroyHash(hash);
        }
    }
    win::BCryptCloseAlgorithmProvider(algorithm, 0);
    return ok;
}

} // namespace

std::string report_file_sha256(const char* path) {
    std::FILE* f = std::fopen(path, "rb");
    if (f == nullptr)
        return {};
    // The file is the tool with its package: read it in pieces, not whole.
    std::vector<uint8_t> buffer(65536);
    uint8_t digest[32];
    const bool hashed = sha256_of_pieces(
        [&](const uint8_t** piece) {
            const size_t n = std::fread(buffer.data(), 1, buffer.size(), f);
            *piece = buffer.data();
            // A read of 0 bytes is either the end of the file or an error. Without ferror, a file
            // that broke off would get a hash as if it were complete.
            if (n == 0 && std::ferror(f) != 0)
                return -1L;
            return static_cast<long>(n);
        },
        digest);
    // Closed before the result is looked at, so that both ways out release the file.
    std::fclose(f);
    if (!hashed)
        return {};
    static const char hex[] = "0123456789abcdef";
    std::string text;
    for (uint8_t b : digest) {
        // The high four bits come first: 0x3f becomes "3f".
        text.push_back(hex[b >> 4]);
        text.push_back(hex[b & 15]);
    }
    return text;
}

// Empty text means success, so a failure has to return some text. An existing report at the path
// stays untouched until the rename, and the temporary file is removed on the failures after it was
// opened.
std::string report_write_file(const char* path, const std::string& text) {
    const std::string temporary = std::string(path) + ".tmp";
    std::FILE* f = std::fopen(temporary.c_str(), "wb");
    if (f == nullptr)
        return std::strerror(errno);
    bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    // errno is saved at once, since later calls such as remove may overwrite it before the message
    // is made.
    int saved = errno;
    // The flush stands first in the condition so that it runs even after a failed write.
    ok = std::fflush(f) == 0 && ok;
    if (!ok)
        saved = errno;
    // Closing can still report a failed write. The file is closed in either case, but this error
    // counts only if there was none before.
    if (std::fclose(f) != 0 && ok) {
        ok = false;
        saved = errno;
    }
    if (!ok) {
        std::remove(temporary.c_str());
        return std::strerror(saved);
    }
    if (!win::MoveFileExA(temporary.c_str(), path,
                          win::MOVEFILE_REPLACE_EXISTING | win::MOVEFILE_WRITE_THROUGH)) {
        // Read before the temporary file is removed, because that call may change the last error.
        const win::DWORD error = win::GetLastError();
        std::remove(temporary.c_str());
        char text_of_error[48];
        std::snprintf(text_of_error, sizeof text_of_error, "system error %u", error);
        return text_of_error;
    }
    return {};
}

void run_report_begin() {
    // Noted before the early return, so a start time exists even when no lines are kept.
    start_time = utc_now();
    if (app_options.report_path == nullptr || log_level < LOG_INFO || keeping)
        return;
    // If the sink cannot be added, the run goes on and the report is still written, but without
    // reasons.
    keeping = log_add_sink(keep_line) == 0;
}

void run_report_note_records(const update_record* records, uint32_t count) {
    // A second call replaces the earlier notes; appending would break the match by index with the
    // update records.
    noted.clear();
    for (uint32_t i = 0; i < count; ++i)
        noted.push_back({record_state(&records[i]),
                         bounded(records[i].display_name, sizeof records[i].display_name),
                         model_of(records[i], app_config.strategy),
                         revision_of(records[i], app_config.strategy),
                         record_state(&records[i]) == UPDATE_APPLICABLE ? entry_of(records[i])
                                                                        : json(nullptr)});
    records_noted = true;
}

// Reads the global run state and the live records as they stand, so call it when nothing changes
// them any more.
std::string run_report_document(int exit_code, report_stop stop) {
    json doc;
    doc["schema"] = REPORT_SCHEMA;
    doc["tool"] = {{"name", "kvupdate"}, {"version", KVUPDATE_VERSION}};
    doc["edition"] = edition_name(app_run.customer);
    doc["mode"] = {{"configuration", app_run.config_from_cli ? "command line" : "package"},
                   {"run", app_options.check ? "check"
                           : app_run.silent  ? "silent"
                                             : "window"}};
    if (app_run.config_from_cli) {
        doc["package"] = nullptr;
    } else {
        // Reads the whole executable on each call; if that fails, the hash is reported as null.
        std::string sha = own_file_sha256();
        doc["package"] = {{"strategy", strategy_name(app_config.strategy)},
                          {"entries", app_config.strategy_data_count},
                          {"images", app_config.binary_count},
                          {"sha256", sha.empty() ? json(nullptr) : json(sha)}};
    }
    doc["start"] = start_time;
    doc["end"] = utc_now();
    doc["exit_code"] = exit_code;
    const char* stopped = stop_name(stop);
    doc["stopped_early"] = stopped != nullptr ? json(stopped) : nullptr;

    run_summary_counts counts;
    uint32_t would_update = 0;
    json records = json::array();
    // The smaller count keeps the index valid in both lists. A run that stopped before its records
    // were noted reports none.
    const uint32_t count =
        records_noted ? std::min<uint32_t>(update_record_count, static_cast<uint32_t>(noted.size()))
                      : 0;
    for (uint32_t i = 0; i < count; ++i) {
        const update_record& r = update_records[i];
        run_count_state(counts, record_state(&r));
        // Taken from the noted decision, since a record that has been updated no longer has the
        // applicable state.
        if (noted[i].decision == UPDATE_APPLICABLE)
            ++would_update;
        records.push_back(record_object(i, r));
    }
    doc["summary"] = {{"updated", counts.updated},
                      {"failed", counts.failed},
                      {"reboot_required", counts.reboot_required},
                      {"not_appropriate", counts.not_appropriate}};
    doc["check"] = app_options.check ? json({{"would_update", would_update}}) : json(nullptr);
    doc["records"] = std::move(records);
    return doc.dump(2) + "\n";
}

void run_report_finish(int exit_code, report_stop stop) {
    const char* path = app_options.report_path;
    if (path == nullptr)
        return;
    std::string error;
    try {
        error = report_write_file(path, run_report_document(exit_code, stop));
    } catch (const std::bad_alloc&) {
        // Running out of memory while the document is built is treated like a failed write: it is
        // logged and the run ends as it would have.
        error = "out of memory";
    }
    if (!error.empty()) {
        if (log_level >= LOG_ERROR)
            log_printf("Failed to write the run report %s: %s\n", path, error.c_str());
        return;
    }
    if (log_level >= LOG_INFO)
        log_printf("Run report written to %s.\n", path);
}

void run_report_reset_for_tests() {
    // Needed because keep_line may still be called by another thread while the lines are cleared.
    std::lock_guard<std::mutex> lock(kept_mutex);
    kept_lines.clear();
    keeping = false;
    noted.clear();
    records_noted = false;
    start_time.clear();
}
