#include "description.h"

#include <cstring>
#include <filesystem>
#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "app/package_layout.h"
#include "files.h"
#include "yextpackbin/pack.h"

namespace kvpack {
namespace {

using json = nlohmann::ordered_json;

// The tool reads at most 100 directory entries, one of them the configuration.
constexpr size_t MAX_DIRECTORY_ENTRIES = 100;
constexpr size_t MAX_RECORDS = 255;
// An image name is a directory entry name, terminator included.
constexpr size_t NAME_FIELD = sizeof(packbin_entry::name);
constexpr uint32_t MAX_PRODUCT_ID = 0xFFFF; // the drives report a 16-bit id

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

std::string names_of_strategies() {
    std::string s;
    for (const record_layout& l : RECORD_LAYOUTS)
        s += (s.empty() ? "" : ", ") + std::string(l.name);
    return s;
}

// Decode: the text as JSON, and the problems that stop the reading there.
bool decode_document(const std::string& text, std::vector<std::string>& problems, json& doc) {
    try {
        doc = json::parse(text, duplicate_watch(problems));
    } catch (const json::exception& e) {
        // Syntax errors are parse_error; a number beyond a double's range is out_of_range.
        problems.push_back(std::string("description: not valid JSON: ") + e.what());
        return false;
    }
    if (!doc.is_object()) {
        problems.push_back("description: must be a JSON object");
        return false;
    }
    return true;
}

// The strategy's record layout, or null when the strategy is missing or unknown.
const record_layout* read_strategy(const json& doc, checker& check, package_plan& plan) {
    if (!doc.contains("strategy") || !doc["strategy"].is_string()) {
        check.problem("strategy", "missing; one of " + names_of_strategies());
        return nullptr;
    }
    const std::string name = doc["strategy"].get<std::string>();
    const record_layout* layout = nullptr;
    for (const record_layout& l : RECORD_LAYOUTS)
        if (name == l.name)
            layout = &l;
    if (layout == nullptr)
        check.problem("strategy", "\"" + name + "\" is none of " + names_of_strategies());
    else
        plan.strategy = static_cast<uint8_t>(layout->strategy);
    return layout;
}

void read_customer(const json& doc, checker& check, package_plan& plan) {
    if (!doc.contains("customer") || !doc["customer"].is_string()) {
        check.problem("customer", "missing; one of Generic, Brem, Ostrin");
        return;
    }
    auto it = customers.find(doc["customer"].get<std::string>());
    if (it == customers.end())
        check.problem("customer", "\"" + doc["customer"].get<std::string>() +
                                      "\" is none of Generic, Brem, Ostrin");
    else
        plan.customer = it->second;
}

void check_image_name(const std::string& field, const std::string& name, checker& check) {
    if (name.empty())
        check.problem(field, "an image name must not be empty");
    else if (name == "fwconfig")
        check.problem(field, "the name fwconfig is the configuration's own");
    else if (name.find('\0') != std::string::npos)
        check.problem(field, "an image name must not contain a NUL character");
    else if (name.size() > NAME_FIELD - 1)
        check.problem(field, "the name has " + std::to_string(name.size()) +
                                 " characters, at most " + std::to_string(NAME_FIELD - 1) + " fit");
}

// The images, each file read; the names they go by, for the entries to refer to.
std::set<std::string> read_images(const json& doc, const std::string& base_dir, checker& check,
                                  package_plan& plan) {
    std::set<std::string> image_names;
    if (!doc.contains("images"))
        return image_names;
    const json& images = doc["images"];
    if (!images.is_object()) {
        check.problem("images", "must be an object of image name to file");
        return image_names;
    }
    if (images.size() > MAX_DIRECTORY_ENTRIES - 1)
        check.problem("images", std::to_string(images.size()) + " images, at most " +
                                    std::to_string(MAX_DIRECTORY_ENTRIES - 1) +
                                    " fit beside the configuration");
    for (auto it = images.begin(); it != images.end(); ++it) {
        const std::string field = "images." + it.key();
        const std::string& name = it.key();
        image_names.insert(name);
        check_image_name(field, name, check);
        if (!it->is_string() || it->get<std::string>().empty()) {
            check.problem(field, "must name the image file");
            continue;
        }
        std::filesystem::path file(it->get<std::string>());
        if (file.is_relative())
            file = std::filesystem::path(base_dir) / file;
        image_file image{name, file.string(), {}};
        std::string error;
        if (!read_whole_file(image.path, image.data, error))
            check.problem(field, "cannot read " + image.path + ": " + error);
        plan.images.push_back(std::move(image));
    }
    return image_names;
}

void put_number(const std::string& field, const json& entry, const record_field& f, checker& check,
                bytes& record) {
    auto it = entry.find(f.key);
    if (it == entry.end())
        check.problem(field, "missing");
    else if (!it->is_number_unsigned() || it->get<uint64_t>() > MAX_PRODUCT_ID)
        check.problem(field, "must be a whole number from 0 to " + std::to_string(MAX_PRODUCT_ID));
    else {
        auto value = it->get<uint32_t>();
        for (uint32_t b = 0; b < f.size; ++b)
            record[f.offset + b] = static_cast<uint8_t>(value >> (8 * b));
    }
}

void put_text(const std::string& field, const json& entry, const record_field& f,
              const std::set<std::string>& image_names, checker& check, bytes& record) {
    auto it = entry.find(f.key);
    if (it == entry.end()) {
        check.problem(field, "missing");
        return;
    }
    std::string value;
    if (!check.text(field, *it, f.size, value))
        return;
    if (std::strcmp(f.key, "image") == 0 && image_names.count(value) == 0)
        check.problem(field, "no image named \"" + value + "\" in images");
    std::memcpy(record.data() + f.offset, value.data(), value.size());
}

// One entry as a record of the strategy's layout, every field checked.
bytes read_entry(const std::string& where, const json& entry, const record_layout& layout,
                 const std::set<std::string>& image_names, checker& check) {
    std::set<std::string> allowed;
    for (const record_field& f : layout.fields)
        allowed.insert(f.key);
    check.only_keys(where + ".", entry, allowed);

    bytes record(layout.record_size, 0);
    for (const record_field& f : layout.fields) {
        const std::string field = where + "." + f.key;
        if (f.kind == record_field_kind::u32_le)
            put_number(field, entry, f, check, record);
        else
            put_text(field, entry, f, image_names, check, record);
    }
    return record;
}

void read_entries(const json& doc, const record_layout* layout,
                  const std::set<std::string>& image_names, checker& check, package_plan& plan) {
    if (!doc.contains("entries") || !doc["entries"].is_array()) {
        check.problem("entries", "missing; a list of the strategy's entries");
        return;
    }
    const json& entries = doc["entries"];
    if (entries.size() > MAX_RECORDS)
        check.problem("entries", std::to_string(entries.size()) + " entries, at most " +
                                     std::to_string(MAX_RECORDS) + " fit");
    if (layout == nullptr)
        return; // the entries' fields depend on the strategy
    for (size_t i = 0; i < entries.size(); ++i) {
        const std::string where = "entries[" + std::to_string(i) + "]";
        if (!entries[i].is_object()) {
            check.problem(where, "must be an object");
            continue;
        }
        plan.records.push_back(read_entry(where, entries[i], *layout, image_names, check));
    }
}

} // namespace

parse_result parse_description(const std::string& text, const std::string& base_dir) {
    parse_result result;
    checker check(result.problems);
    json doc;
    if (!decode_document(text, result.problems, doc))
        return result;
    check.only_keys("", doc,
                    {"strategy", "customer", "internal_release", "silent", "entries", "images"});

    const record_layout* layout = read_strategy(doc, check, result.plan);
    read_customer(doc, check, result.plan);
    check.flag("internal_release", doc, result.plan.internal_release);
    check.flag("silent", doc, result.plan.silent);
    // Images first: the entries refer to them by name.
    const std::set<std::string> image_names = read_images(doc, base_dir, check, result.plan);
    read_entries(doc, layout, image_names, check, result.plan);
    return result;
}

bytes fwconfig_entry(const package_plan& plan) {
    bytes entry(FWCONFIG_HEADER_SIZE, 0);
    entry[FWCONFIG_STRATEGY] = plan.strategy;
    entry[FWCONFIG_CUSTOMER] = plan.customer;
    entry[FWCONFIG_INTERNAL_RELEASE] = plan.internal_release;
    entry[FWCONFIG_SILENT] = plan.silent;
    entry[FWCONFIG_FLAG] = 0;
    entry[FWCONFIG_RECORD_COUNT] = static_cast<uint8_t>(plan.records.size());
    for (const bytes& r : plan.records)
        entry.insert(entry.end(), r.begin(), r.end());
    return entry;
}

} // namespace kvpack
