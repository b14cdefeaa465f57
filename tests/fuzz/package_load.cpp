// The tail of the tool's own file, through the directory, the entries and "fwconfig"
// into the update configuration, then the configuration print and the consistency
// check the run makes with it.
#include "app/print_configuration.h"
#include "app/strategy.h"
#include "fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::log_everything();
    const std::string& path = fuzz::scratch_path("package");
    fuzz::write_file(path, data, size);
    update_config config{};
    if (load_package_from_file(&config, path.c_str()) == 0) {
        update_options options{};
        run_state run{};
        run.customer = run_edition_from_customer(config.customer);
        print_configuration(&config, &options, &run);
        strategy_check_binary_consistency(&config);
    }
    update_config_release(&config);
    return 0;
}
