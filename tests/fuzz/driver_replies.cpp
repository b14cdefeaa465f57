// Every driver of a machine with one drive behind each kind of controller answers from
// the fuzz input (bytes, lengths and results), while the tool scans, identifies each
// drive and runs its firmware operations: every transport's decode of a reply and the
// discovery passes' reading of driver answers.
#include "driver_replies_run.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::log_everything();
    fuzz::run_with_driver_replies(data, size);
    return 0;
}
