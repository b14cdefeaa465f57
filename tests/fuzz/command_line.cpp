// The Windows command line as the tool receives it: prepared (the bare firmware file
// name rule), parsed into the options, and printed as the run prints them.
#include <cstdlib>
#include <string>

#include "app/print_configuration.h"
#include "app/update_options.h"
#include "fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::log_everything();
    const std::string line(reinterpret_cast<const char*>(data), size);
    char* text = prepare_command_line(line.c_str());
    if (text == nullptr)
        return 0;
    update_options options{};
    parse_command_line(&options, text);
    update_config config{};
    run_state run{};
    print_configuration(&config, &options, &run);
    for (char* field : {options.log_path, options.binary, options.target, options.scsi_port,
                        options.sas_address, options.report_path})
        std::free(field);
    std::free(text);
    return 0;
}
