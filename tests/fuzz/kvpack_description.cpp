// A package description's text through kvpack's parser and checks, with its images
// looked for in a folder that holds only "a.bin"; a plan it accepts is turned into its fwconfig
// entry.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "description.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string folder = [] {
        std::string templ = "/tmp/kvfuzz-description-XXXXXX";
        if (::mkdtemp(templ.data()) == nullptr)
            std::abort();
        std::FILE* image = std::fopen((templ + "/a.bin").c_str(), "wb");
        if (image == nullptr || std::fputs("image bytes", image) < 0)
            std::abort();
        std::fclose(image);
        return templ;
    }();
    kvpack::parse_result parsed =
        kvpack::parse_description(std::string(reinterpret_cast<const char*>(data), size), folder);
    if (parsed.problems.empty())
        kvpack::fwconfig_entry(parsed.plan);
    return 0;
}
