#pragma once
// The image sizes that drives refuse, for the warnings of the tools that make and pack
// images. kvupdate sends an image in chunks of whole command units and refuses one whose
// last chunk would not be whole: ATA's DOWNLOAD MICROCODE counts 512-byte blocks, NVMe's
// Firmware Image Download dwords. SCSI's WRITE BUFFER counts bytes, so a SCSI drive may
// still take such an image.
#include <cstdint>
#include <string>

namespace kvtools {

constexpr uint64_t kAtaBlock = 512;
constexpr uint64_t kNvmeDword = 4;

// Empty when no drive refuses an image of `size` bytes for its size; otherwise what is
// wrong with the size and which drives refuse it.
inline std::string image_size_problem(uint64_t size) {
    if (size % kAtaBlock == 0)
        return "";
    if (size % kNvmeDword == 0)
        return "not a whole number of 512-byte blocks: ATA drives refuse it";
    return "not a whole number of 512-byte blocks nor of 4-byte dwords: ATA and NVMe drives "
           "refuse it";
}

// The warning line for an image of `size` bytes, without the program's name in front;
// empty when there is nothing to warn of.
inline std::string image_size_warning(const std::string& image, uint64_t size) {
    const std::string problem = image_size_problem(size);
    if (problem.empty())
        return "";
    return "warning: image " + image + " is " + std::to_string(size) + " bytes, " + problem;
}

} // namespace kvtools
