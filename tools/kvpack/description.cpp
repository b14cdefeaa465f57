/*
 * Turns the JSON text of a description into a package_plan and a list of problems. A callback
 * watches for repeated keys during parsing, then the checker tests the resulting document; both
 * append to the same list. The chosen strategy's row in a layout table decides which fields an
 * entry may have and where each lands in its fixed-size record. Images are handled before entries,
 * because entries refer to them by name. A plan can be partly filled when problems were found, so
 * it is fit for fwconfig_entry only if the list is empty.
 */
#include "description.h"

#include <cstring>
#include <filesystem>
#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "files.h"

namespace kvpack {
namespace {

using json = nlohmann::ordered_json;

// The tool reads at most 100 directory entries, one of them the configuration.
constexpr size_t MAX_DIRECTORY_ENTRIES = 100;
// fwconfig_entry stores the record count in one byte; 256 records would be written as 0.
constexpr size_t MAX_RECORDS = 255;
// Includes the terminator, so a name has at most 31 characters. The "image" fields in the layouts
// have the same size, so a name accepted here also fits in a record.
constexpr size_t NAME_FIELD = 32;
constexpr uint32_t MAX_PRODUCT_ID = 0xFFFF; // the drives report a 16-bit id

// A text field of a record: byte offset and field size, terminator included.
struct text_field {
    const char* key;
    size_t offset;
    size_t size;
};

// Describes one strategy's record. The text fields lie back to back and the last one ends at
// record_size; for monb, 59 + 32 = 91. Resizing a field means moving the offsets after it and
// changing record_size too, since the copy into the record relies on these numbers.
struct strategy_layout {
    const char* name;
    uint8_t id;
    size_t record_size;
    bool product_id; // dfmonmb: a u32 at offset 0
    std::vector<text_field> texts;
};

// The table is built once and lives until the program ends, so pointers to its rows stay valid.
const std::vector<strategy_layout>& layouts() {
    static const std::vector<strategy_layout> table = {
        {"monb",
         1,
         91,
         false,
         {{"model", 0, 41}, {"old_firmware", 41, 9}, {"new_firmware", 50, 9}, {"image", 59, 32}}},
        {"monmb",
         2,
         132,
         false,
         {{"model", 0, 41},
          {"old_firmware", 41, 9},
          {"new_firmware", 50, 9},
          {"new_model", 59, 41},
          {"image", 100, 32}}},
        {"bremcidonb",
         3,
         63,
         false,
         {{"component_id", 0, 13},
          {"old_firmware", 13, 9},
          {"new_firmware", 22, 9},
          {"image", 31, 32}}},
        {"dfmonmb",
         4,
         158,
         true,
         {{"model", 4, 41},
          {"old_firmware", 45, 20},
          {"new_firmware", 65, 20},
          {"new_model", 85, 41},
          {"image", 126, 32}}},
    };
    return table;
}

// The lookup is exact, so "generic" is not found. The error texts below list these names by hand
// and must be changed along with the map.
const std::map<std::string, uint8_t> customers = {{"Generic", 0}, {"Ostrin", 1}, {"Brem", 2}};

// JSON objects take the last of two equal keys without a word; a description that
// names an image twice is a mistake, so the parse watches for it.
class duplicate_watch {
  public:
    // The JSON library keeps its own copy of this callback. The frames live in that copy, while
    // the reference lets its findings reach the caller's list.
    explicit duplicate_watch(std::vector<std::string>& problems) : problems_(problems) {}

    // Follows the parser with one frame per open object or array. For {"images":{"a":"x","a":"y"}}
    // the second "a" is already in the inner frame's set, and "images.a: given twice" is recorded.
    // Returning true keeps the parsed element in the document; false would drop it.
    bool operator()(int, json::parse_event_t event, json& parsed) {
        switch (event) {
        case json::parse_event_t::object_start:
            frames_.push_back({false, 0, {}, {}});
            break;
        case json::parse_event_t::array_start:
            frames_.push_back({true, 0, {}, {}});
            break;
        case json::parse_event_t::key: {
            frame& top = frames_.back();
            // Set before the duplicate test, because path() reads it to name the repeated key.
            top.key = parsed.get<std::string>();
            if (!top.keys.insert(top.key).second)
                problems_.push_back(path() + ": given twice");
            break;
        }
        case json::parse_event_t::object_end:
        case json::parse_event_t::array_end:
            // The closed container is itself an element of its parent, so its frame must go first;
            // element_done then advances the parent's index.
            frames_.pop_back();
            element_done();
            break;
        case json::parse_event_t::value:
            element_done();
            break;
        }
        return true;
    }

  private:
    // Arrays use index, the position of the element being read; objects use key, the latest one
    // seen, and keys, those met so far.
    struct frame {
        bool array;
        size_t index;
        std::string key;
        std::set<std::string> keys;
    };
    // The list is empty once the outermost value has ended, hence the test before back().
    void element_done() {
        if (!frames_.empty() && frames_.back().array)
            ++frames_.back().index;
    }
    // Joins the frames from the outside in: an object at "entries", an array at index 2 and an
    // object at "model" give "entries[2].model", the same form the checker's messages use.
    std::string path() const {
        std::string p;
        for (const frame& f : frames_) {
            if (f.array)
                p += "[" + std::to_string(f.index) + "]";
            else
                p += (p.empty() ? "" : ".") + f.key;
        }
        return p;
    }
    std::vector<std::string>& problems_;
    std::vector<frame> frames_;
};

// Writes to the caller's list. The checks that return false have already reported the reason, so
// callers just skip the value.
class checker {
  public:
    checker(std::vector<std::string>& problems) : problems_(problems) {}
    void problem(const std::string& field, const std::string& what) {
        problems_.push_back(field + ": " + what);
    }

    // A text that must fit a fixed field with its terminator.
    bool text(const std::string& field, const json& value, size_t field_size, std::string& out) {
        if (!value.is_string()) {
            problem(field, "must be a text");
            return false;
        }
        out = value.get<std::string>();
        // A text in a record ends at its first zero byte, so an embedded NUL would cut it short
        // for a reader.
        if (out.find('\0') != std::string::npos) {
            problem(field, "must not contain a NUL character");
            return false;
        }
        // The length is counted in bytes of UTF-8, so a non-ASCII letter takes two or more. A
        // field of 9 takes up to 8 bytes and keeps one for the terminator.
        if (out.size() > field_size - 1) {
            problem(field, std::to_string(out.size()) + " characters, at most " +
                               std::to_string(field_size - 1) + " fit");
            return false;
        }
        return true;
    }

    // An absent flag is no problem: out keeps the value it had, which is 0 in a fresh plan.
    bool flag(const std::string& field, const json& object, uint8_t& out) {
        auto it = object.find(field);
        if (it == object.end())
            return true;
        if (!it->is_boolean()) {
            problem(field, "must be true or false");
            return false;
        }
        out = it->get<bool>() ? 1 : 0;
        return true;
    }

    // `where` is put directly before the key, so it must bring its own dot: "entries[0]." for an
    // entry, an empty text for the top level.
    void only_keys(const std::string& where, const json& object,
                   const std::set<std::string>& allowed) {
        for (auto it = object.begin(); it != object.end(); ++it)
            if (allowed.count(it.key()) == 0)
                problem(where + it.key(), "unknown field");
    }

  private:
    std::vector<std::string>& problems_;
};

// Built from the table, so a new row shows up in the messages without further change.
std::string names_of_strategies() {
    std::string s;
    for (const strategy_layout& l : layouts())
        s += (s.empty() ? "" : ", ") + std::string(l.name);
    return s;
}

} // namespace

// Checking goes on after a problem where it can. It returns early only when the rest has nothing
// to work on: invalid JSON, a top level that is not an object, no entries list, or an unknown
// strategy.
parse_result parse_description(const std::string& text, const std::string& base_dir) {
    parse_result result;
    std::vector<std::string>& problems = result.problems;
    package_plan& plan = result.plan;
    checker check(problems);

    json doc;
    try {
        // Duplicates noticed before a syntax error stay in the list, ahead of the message added in
        // the handler.
        doc = json::parse(text, duplicate_watch(problems));
    } catch (const json::exception& e) {
        // Syntax errors are parse_error; a number beyond a double's range is out_of_range.
        problems.push_back(std::string("description: not valid JSON: ") + e.what());
        return result;
    }
    if (!doc.is_object()) {
        problems.push_back("description: must be a JSON object");
        return result;
    }
    check.only_keys("", doc,
                    {"strategy", "customer", "internal_release", "silent", "entries", "images"});

    const strategy_layout* layout = nullptr;
    // contains() must come first: on a document that is not const, [] would insert a null member
    // for a missing key.
    if (!doc.contains("strategy") || !doc["strategy"].is_string()) {
        check.problem("strategy", "missing; one of " + names_of_strategies());
    } else {
        std::string name = doc["strategy"].get<std::string>();
        for (const strategy_layout& l : layouts())
            if (name == l.name)
                layout = &l;
        if (layout == nullptr)
            check.problem("strategy", "\"" + name + "\" is none of " + names_of_strategies());
        else
            plan.strategy = layout->id;
    }

    if (!doc.contains("customer") || !doc["customer"].is_string()) {
        check.problem("customer", "missing; one of Generic, Brem, Ostrin");
    } else {
        auto it = customers.find(doc["customer"].get<std::string>());
        if (it == customers.end())
            check.problem("customer", "\"" + doc["customer"].get<std::string>() +
                                          "\" is none of Generic, Brem, Ostrin");
        else
            plan.customer = it->second;
    }
    check.flag("internal_release", doc, plan.internal_release);
    check.flag("silent", doc, plan.silent);

    // Images first: the entries refer to them by name.
    std::set<std::string> image_names;
    if (doc.contains("images")) {
        const json& images = doc["images"];
        if (!images.is_object()) {
            check.problem("images", "must be an object of image name to file");
        } else {
            // One of the 100 directory slots goes to the configuration, which leaves 99. The
            // images are still checked one by one when there are too many.
            if (images.size() > MAX_DIRECTORY_ENTRIES - 1)
                check.problem("images", std::to_string(images.size()) + " images, at most " +
                                            std::to_string(MAX_DIRECTORY_ENTRIES - 1) +
                                            " fit beside the configuration");
            for (auto it = images.begin(); it != images.end(); ++it) {
                const std::string field = "images." + it.key();
                const std::string& name = it.key();
                // Recorded before the name and file are checked, so an entry that refers to a
                // faulty image does not add a second, misleading "no image named" problem.
                image_names.insert(name);
                if (name.empty())
                    check.problem(field, "an image name must not be empty");
                else if (name == "fwconfig")
                    check.problem(field, "the name fwconfig is the configuration's own");
                else if (name.find('\0') != std::string::npos)
                    check.problem(field, "an image name must not contain a NUL character");
                else if (name.size() > NAME_FIELD - 1)
                    check.problem(field, "the name has " + std::to_string(name.size()) +
                                             " characters, at most " +
                                             std::to_string(NAME_FIELD - 1) + " fit");
                if (!it->is_string() || it->get<std::string>().empty()) {
                    check.problem(field, "must name the image file");
                    continue;
                }
                // An absolute path is used as it stands; "fw/a.bin" with base_dir "pkg" becomes
                // "pkg/fw/a.bin".
                std::filesystem::path file(it->get<std::string>());
                if (file.is_relative())
                    file = std::filesystem::path(base_dir) / file;
                image_file image{name, file.string(), {}};
                std::string error;
                if (!read_whole_file(image.path, image.data, error))
                    check.problem(field, "cannot read " + image.path + ": " + error);
                // Added even if the read failed; the problem just recorded keeps run_build from
                // using the plan.
                plan.images.push_back(std::move(image));
            }
        }
    }

    if (!doc.contains("entries") || !doc["entries"].is_array()) {
        check.problem("entries", "missing; a list of the strategy's entries");
        return result;
    }
    const json& entries = doc["entries"];
    if (entries.size() > MAX_RECORDS)
        check.problem("entries", std::to_string(entries.size()) + " entries, at most " +
                                     std::to_string(MAX_RECORDS) + " fit");
    if (layout == nullptr)
        return result; // the entries' fields depend on the strategy
    for (size_t i = 0; i < entries.size(); ++i) {
        const std::string where = "entries[" + std::to_string(i) + "]";
        const json& entry = entries[i];
        if (!entry.is_object()) {
            check.problem(where, "must be an object");
            continue;
        }
        // The permitted keys come from the strategy's layout, so new_model is accepted for monmb
        // but is an unknown field for monb.
        std::set<std::string> allowed;
        for (const text_field& f : layout->texts)
            allowed.insert(f.key);
        if (layout->product_id)
            allowed.insert("global_product_id");
        check.only_keys(where + ".", entry, allowed);

        // The zero fill gives each text its terminator and padding, and leaves skipped fields
        // empty.
        bytes record(layout->record_size, 0);
        if (layout->product_id) {
            const std::string field = where + ".global_product_id";
            // The type is tested before the value is fetched: -1, 5.0 and "5" are not unsigned
            // numbers and are refused, as is 65536 for its size.
            auto it = entry.find("global_product_id");
            if (it == entry.end())
                check.problem(field, "missing");
            else if (!it->is_number_unsigned() || it->get<uint64_t>() > MAX_PRODUCT_ID)
                check.problem(field,
                              "must be a whole number from 0 to " + std::to_string(MAX_PRODUCT_ID));
            else {
                // Written least significant byte first, independent of the host: 4660 (0x1234)
                // becomes 34 12 00 00.
                auto id = it->get<uint32_t>();
                for (int b = 0; b < 4; ++b)
                    record[b] = static_cast<uint8_t>(id >> (8 * b));
            }
        }
        for (const text_field& f : layout->texts) {
            const std::string field = where + "." + f.key;
            auto it = entry.find(f.key);
            if (it == entry.end()) {
                check.problem(field, "missing");
                continue;
            }
            std::string value;
            if (!check.text(field, *it, f.size, value))
                continue;
            if (std::strcmp(f.key, "image") == 0 && image_names.count(value) == 0)
                check.problem(field, "no image named \"" + value + "\" in images");
            // text() has limited the value to f.size - 1 bytes, so the copy stays in its field
            // with a zero after it. In a monb record, old_firmware "1.02" fills bytes 41 to 44,
            // and 45 to 49 stay zero.
            std::memcpy(record.data() + f.offset, value.data(), value.size());
        }
        plan.records.push_back(std::move(record));
    }
    return result;
}

// Six header bytes, the fifth a constant 0 and the sixth the record count, then the records with
// nothing between them. Three monb records give 6 + 3 * 91 = 279 bytes. The count fits its byte
// only because parse_description reports more than 255 entries.
bytes fwconfig_entry(const package_plan& plan) {
    bytes entry = {plan.strategy,
                   plan.customer,
                   plan.internal_release,
                   plan.silent,
                   0,
                   static_cast<uint8_t>(plan.records.size())};
    for (const bytes& r : plan.records)
        entry.insert(entry.end(), r.begin(), r.end());
    return entry;
}

} // namespace kvpack
