// kvpack build: the tool's bytes, then the configuration and the images, then the
// directory the tool looks for at its end.
#include "commands.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "description.h"
#include "files.h"
#include "image_size.h"
#include "signature.h"
#include "yextpackbin/pack.h"

namespace kvpack {
namespace {

// Stores the low `width` bytes of v, least significant first, whatever the host's byte order: v =
// 300 (0x12C) with width 4 gives 2C 01 00 00. There is no bounds check, so the caller must make
// sure that at + width stays inside b.
void put_le(bytes& b, size_t at, uint64_t v, int width) {
    for (int i = 0; i < width; ++i)
        b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// The data pointer is borrowed: what it points to must stay alive and unmoved until the output
// bytes have been assembled.
struct named_data {
    std::string name;
    const bytes* data;
};

// The block starts zeroed, so unused slots and the ends of short names need no writing. Only a
// name and a size are stored per entry, no position, so the entries must come in the same order as
// their bytes in the file. The number and length of the names are not checked here;
// parse_description has already limited both.
bytes directory_for(const std::vector<named_data>& entries) {
    bytes d(PACKBIN_DIRECTORY_SIZE, 0);
    put_le(d, 0, entries.size(), 4);
    for (size_t i = 0; i < entries.size(); ++i) {
        size_t at = 4 + i * sizeof(packbin_entry);
        // Copied without a terminator: names are at most 31 characters, and the zero fill supplies
        // the NUL after them.
        std::memcpy(d.data() + at, entries[i].name.data(), entries[i].name.size());
        put_le(d, at + sizeof(packbin_entry::name), entries[i].data->size(), 8);
    }
    put_le(d, offsetof(packbin_directory, version), PACKBIN_VERSION, 4);
    std::memcpy(d.data() + offsetof(packbin_directory, signature), PACKBIN_SIGNATURE,
                sizeof PACKBIN_SIGNATURE);
    return d;
}

// Follows the running program's own link, so the tool is found beside kvpack whatever the current
// folder is. If the link cannot be read, the bare name is used, which is relative to the current
// folder.
std::string default_tool() {
    std::error_code ec;
    std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec)
        return "kvupdate";
    return (self.parent_path() / "kvupdate").string();
}

const char BUILD_USAGE[] =
    "usage: kvpack build DESCRIPTION.json -o OUT [--tool PATH]\n"
    "\n"
    "Appends the update package described by DESCRIPTION.json to a copy of the\n"
    "update tool and writes it to OUT. Image files named in the description are\n"
    "taken relative to the description's folder. Every field is checked first; on\n"
    "any problem each one is listed with its field and no output is written.\n"
    "An image that is not a whole number of 512-byte blocks is packed with a\n"
    "warning on standard error: ATA drives refuse it (NVMe drives too when it is\n"
    "not a whole number of 4-byte dwords).\n"
    "\n"
    "  -o OUT       the packaged tool to write (replaced atomically)\n"
    "  --tool PATH  the tool to copy (default: the kvupdate beside kvpack)\n";

} // namespace

int run_build(const std::vector<std::string>& args) {
    std::string description_path, out_path, tool_path;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--help" || a == "-h") {
            std::fputs(BUILD_USAGE, stdout);
            return 0;
        }
        if ((a == "-o" || a == "--tool") && i + 1 < args.size()) {
            (a == "-o" ? out_path : tool_path) = args[++i];
        } else if (!a.empty() && a[0] == '-') {
            std::fprintf(stderr, "kvpack build: unknown or incomplete option %s\n%s", a.c_str(),
                         BUILD_USAGE);
            return 2;
        } else if (description_path.empty()) {
            description_path = a;
        } else {
            std::fprintf(stderr, "kvpack build: more than one description given\n%s", BUILD_USAGE);
            return 2;
        }
    }
    if (description_path.empty() || out_path.empty()) {
        std::fprintf(stderr, "kvpack build: a description and -o OUT are needed\n%s", BUILD_USAGE);
        return 2;
    }
    if (tool_path.empty())
        tool_path = default_tool();

    std::vector<std::string> problems;
    bytes text;
    std::string error;
    parse_result parsed;
    if (!read_whole_file(description_path, text, error)) {
        problems.push_back("description: cannot read " + description_path + ": " + error);
    } else {
        std::string base = std::filesystem::path(description_path).parent_path().string();
        parsed =
            parse_description(std::string(text.begin(), text.end()), base.empty() ? "." : base);
        problems = parsed.problems;
    }

    bytes tool;
    struct stat tool_stat {};
    if (!read_whole_file(tool_path, tool, error) || ::stat(tool_path.c_str(), &tool_stat) != 0) {
        problems.push_back("--tool: cannot read " + tool_path + ": " + error);
    } else if (std::string signed_problem = signed_tool_problem(tool, tool_path);
               !signed_problem.empty()) {
        problems.push_back(signed_problem);
    } else {
        // A second package would hide the first; start from a tool without one.
        error_record err{};
        packbin_directory existing;
        if (yextpackbin_unpack_directory_from_image(&err, &existing, nullptr, tool.data(),
                                                    static_cast<uint32_t>(tool.size())) == 0 ||
            std::strcmp(err.message, "packed directory signature not present in binary") != 0)
            problems.push_back("--tool: " + tool_path + " already carries a package");
    }

    if (problems.empty()) {
        const package_plan& plan = parsed.plan;
        const bytes config = fwconfig_entry(plan);
        std::vector<named_data> entries = {{"fwconfig", &config}};
        uint64_t total = tool.size() + config.size() + PACKBIN_DIRECTORY_SIZE;
        for (const image_file& image : plan.images) {
            entries.push_back({image.name, &image.data});
            total += image.data.size();
        }
        // The tool reads its own file with 32-bit signed sizes.
        if (total > INT32_MAX)
            problems.push_back("images: the packaged tool would be " + std::to_string(total) +
                               " bytes, more than the tool can read (" + std::to_string(INT32_MAX) +
                               ")");
        if (problems.empty()) {
            bytes out = tool;
            out.reserve(total);
            for (const named_data& e : entries)
                out.insert(out.end(), e.data->begin(), e.data->end());
            bytes dir = directory_for(entries);
            out.insert(out.end(), dir.begin(), dir.end());
            if (!write_atomically(out_path, out, tool_stat.st_mode & 0777, error)) {
                std::fprintf(stderr, "kvpack build: -o: %s\n", error.c_str());
                return 1;
            }
            // A warning, not a problem: the package may be meant for drives that take the
            // image (SCSI drives take any size).
            for (const image_file& image : plan.images) {
                const std::string warning =
                    kvtools::image_size_warning(image.name, image.data.size());
                if (!warning.empty())
                    std::fprintf(stderr, "kvpack build: %s\n", warning.c_str());
            }
            std::printf("wrote %s: %zu images, %zu entries, %llu bytes\n", out_path.c_str(),
                        plan.images.size(), plan.records.size(),
                        static_cast<unsigned long long>(out.size()));
            return 0;
        }
    }
    for (const std::string& p : problems)
        std::fprintf(stderr, "kvpack build: %s\n", p.c_str());
    std::fprintf(stderr, "kvpack build: %zu problem%s, nothing written\n", problems.size(),
                 problems.size() == 1 ? "" : "s");
    return 1;
}

} // namespace kvpack
