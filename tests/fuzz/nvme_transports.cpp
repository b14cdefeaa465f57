// The NVMe transports on their own: the first byte chooses one (the in-box driver's
// storage requests, the maker's "NvmeMini" miniport, Intel RST "IntelNvm" with its
// "IntelFw " firmware carrier, Intel RSTe "NvmeRAID", the NevoX tunnel), a record is
// built as discovery leaves it, and the drive is identified and updated while the
// rest of the input answers for its driver.
#include "routes.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::run_route(fuzz::routes::nvme_transports, data, size);
    return 0;
}
