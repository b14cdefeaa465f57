// kvpack's side of the signature: refusing to pack onto a signed program, and saying
// in inspect whether a file is signed.
#include "signature.h"

#include "yextpackbin/pe_signature.h"

namespace kvpack {
std::string signed_tool_problem(const bytes& tool, const std::string& path) {
    pe_signature signature;
    pe_signature_find_in_image(&signature, tool.data(), static_cast<uint32_t>(tool.size()));
    if (signature.state == PE_SIGNATURE_PRESENT)
        return "--tool: " + path + " is signed (a certificate table of " +
               std::to_string(signature.table_size) + " bytes at offset " +
               std::to_string(signature.table_offset) +
               "); a package would break the signature: pack the unsigned program, then sign";
    if (signature.state == PE_SIGNATURE_MALFORMED)
        return "--tool: " + path + " has a malformed signature (" + signature.problem +
               "): pack the unsigned program, then sign";
    return "";
}

std::string signature_line(const uint8_t* image, uint32_t size, uint32_t package_end) {
    pe_signature signature;
    pe_signature_find_in_image(&signature, image, size);
    // A file whose certificate entry is malformed carries no package the loader reads,
    // so a file with a package is signed or not.
    if (signature.state != PE_SIGNATURE_PRESENT)
        return "signature: none (the file is not signed)\n";
    return "signature: a certificate table of " + std::to_string(signature.table_size) +
           " bytes at offset " + std::to_string(signature.table_offset) +
           "; the package (ending at " + std::to_string(package_end) + ") lies before it\n";
}

} // namespace kvpack
