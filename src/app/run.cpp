// The run sequence: start-up, the update phase and the summary with its exit code.
#include "app/run.h"

#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "app/help.h"
#include "app/print_configuration.h"
#include "app/run_check.h"
#include "app/run_report.h"
#include "app/run_state.h"
#include "app/strategy.h"
#include "common/log.h"
#include "yadl/yadl_dev.h"

namespace {

// Drives one update from the raw command line to the process exit code. run_sequence resets the
// shared state, parses the options, tries the package, opens the log, and then scans devices and
// builds one record for each. Work that touches the system goes through the run_stages table,
// while the results are kept in app_run, app_config and the global record table. The order
// matters: the log needs the options and the package outcome, the profile and title need set_mode,
// and the window height needs the collected device states. Silent and window runs meet again in
// finish, which turns the record states into the exit code.
constexpr const char DEFAULT_LOG_PATH[] = "kvupdlog.txt";

// Kept after run_sequence returns and freed only by run_release_for_tests, with std::free.
char* prepared_command_line = nullptr;

void set_up_log(const run_stages* stages) {
    app_run.log_mutex = stages->create_mutex();
    if (app_run.log_mutex == nullptr)
        return; // no mutex to serialise the file on: the run goes without a log
    const char* path = nullptr;
    // An explicit path wins. Otherwise a CLI run, or a package that is not marked silent, gets the
    // default file; a silent package without a log option writes none. The silent option on the
    // command line plays no part here.
    if (app_options.log_path != nullptr)
        path = app_options.log_path;
    else if (app_run.config_from_cli || app_config.silent == 0)
        path = DEFAULT_LOG_PATH;
    if (path == nullptr)
        return;
    // The mutex and the path are set before the sink is added, so the sink has both from its first
    // line.
    log_set_mutex(app_run.log_mutex);
    log_set_path(path);
    if (log_add_sink(log_file_sink) != 0)
        return;
    // The level changes only once the sink is in place; a failed log_add_sink leaves it as it was.
    log_level = app_options.debug ? LOG_DEBUG : LOG_INFO;
}

void set_mode() {
    if (app_run.config_from_cli) {
        if (log_level >= LOG_INFO) {
            log_printf("Failed to unpack configuration from the binary.\n");
            log_printf("The application will handle configuration only via the CLI.\n");
            log_printf("If embedded configuration is intended, please ensure your file has not "
                       "become corrupted.\n");
        }
        // Without a package there is no customer value to read, so a CLI run takes this edition
        // and, through it, its profile, title and exit codes.
        app_run.customer = EDITION_OSTRIN;
        app_run.internal_release = 0;
        app_run.silent = app_options.silent;
        app_run.firmware_activate = app_options.firmware_activate;
        return;
    }
    if (log_level >= LOG_INFO) {
        log_printf("Detected embedded binary configuration.\n");
        log_printf("This application will not accept further update configuration via the "
                   "CLI.\n");
    }
    app_run.customer = run_edition_from_customer(app_config.customer);
    app_run.internal_release = app_config.internal_release;
    // Either source can make the run silent, but neither can cancel the other: package 1 with
    // option 0 still gives 1.
    app_run.silent = (app_config.silent != 0 || app_options.silent != 0) ? 1 : 0;
    // A package run does not consult the firmware_activate option.
    app_run.firmware_activate = 1;
}

int stop_for_resources() {
    if (log_level >= LOG_ERROR)
        log_printf("Insufficient resources to initialize application.\n");
    run_report_finish(EXIT_CODE_FAILURE, REPORT_STOP_RESOURCES);
    log_timestamp("End Timestamp");
    return EXIT_CODE_FAILURE;
}

int finish() {
    int exit_code = run_summarize(update_records, update_record_count, app_run.profile);
    run_report_finish(exit_code, REPORT_STOP_NONE);
    log_timestamp("End Timestamp");
    return exit_code;
}

} // namespace

int run_sequence(const run_stages* stages, const char* command_line) {
    if (command_line == nullptr)
        command_line = "";
    win::HINSTANCE instance = app_run.instance;
    int show_command = app_run.show_command;
    app_run = run_state{};
    app_run.instance = instance;
    app_run.show_command = show_command;
    app_config = update_config{};
    update_records = nullptr;
    update_record_count = 0;

    // 1. Command line.
    prepared_command_line = prepare_command_line(command_line);
    if (prepared_command_line == nullptr)
        return EXIT_CODE_FAILURE; // not even the command line fits: no log exists yet
    parse_command_line(&app_options, prepared_command_line);
    if (const help_request help = help_requested(&app_options, command_line); help != HELP_NONE)
        return help_show(help);

    // 2. Package. Whatever the loader logs is dropped: the log does not exist yet.
    if (stages->load_package(&app_config) != 0) {
        app_config = update_config{};
        app_run.config_from_cli = 1;
    }

    // 3. and 4. Log and the opening lines.
    set_up_log(stages);
    run_report_begin();
    if (log_level >= LOG_INFO)
        log_printf("Korvale Quillmark version %s\n", KVUPDATE_VERSION);
    log_timestamp("Start Timestamp");
    if (log_level >= LOG_INFO) {
        log_printf("Command Line: %s\n", command_line);
        log_printf("Modified Command Line: %s\n", prepared_command_line);
    }

    // 5. to 7. Mode, edition profile, configuration.
    set_mode();
    app_run.profile = run_edition_profile(app_run.customer, app_run.silent);
    run_derive_title(app_run.title, app_run.customer, app_config.strategy, KVUPDATE_VERSION);
    print_configuration(&app_config, &app_options, &app_run);

    // 8. An embedded configuration must name only images it carries.
    if (!app_run.config_from_cli && strategy_check_binary_consistency(&app_config) != 0) {
        if (log_level >= LOG_ERROR) {
            log_printf("Update application failed early due to issues with binary "
                       "consistency.\n");
            log_printf("This update package is malformed, please ensure your file has not "
                       "become corrupted.\n");
        }
        run_report_finish(EXIT_CODE_FAILURE, REPORT_STOP_PACKAGE_INCONSISTENT);
        log_timestamp("End Timestamp");
        return EXIT_CODE_FAILURE;
    }

    // 9. and 10. Fonts and scan.
    if (stages->create_fonts != nullptr)
        stages->create_fonts();
    yadl_dev* devices = nullptr;
    uint32_t device_count = 0;
    stages->scan(&devices, &device_count, app_run.config_from_cli ? 0 : 1);

    // 11. Application mutex.
    app_run.application_mutex = stages->create_mutex();
    if (app_run.application_mutex == nullptr)
        return stop_for_resources();

    // 12. Records.
    if (device_count > 0) {
        auto* records = static_cast<update_record*>(
            stages->allocate_records(device_count, sizeof(update_record)));
        if (records == nullptr)
            return stop_for_resources();
        update_records = records;
        update_record_count = device_count;
    }
    for (uint32_t i = 0; i < update_record_count; ++i) {
        update_record& record = update_records[i];
        record.device = &devices[i];
        record.configuration = &app_config;
        record.options = &app_options;
        if (stages->collect_device_information != nullptr)
            stages->collect_device_information(&record);
    }
    app_run.window_height = run_window_height(update_records, update_record_count, app_run.profile);
    run_reorder_records(update_records, update_record_count);
    run_report_note_records(update_records, update_record_count);
    if (app_options.check) {
        const int exit_code = run_check_tell(update_records, update_record_count);
        run_report_finish(exit_code, REPORT_STOP_NONE);
        log_timestamp("End Timestamp");
        return exit_code;
    }

    // 13. Silent run.
    if (app_run.silent) {
        if (stages->run_control_thread != nullptr)
            stages->run_control_thread();
        return finish();
    }

    // 14. Window run.
    if (stages->run_window != nullptr) {
        switch (stages->run_window(app_run.title, app_run.window_height, app_run.show_command)) {
        case RUN_WINDOW_REGISTER_FAILED:
            if (log_level >= LOG_ERROR) {
                log_printf("Failed to initialize the graphical user interface.\n");
                log_printf("Please run the update in silent mode by appending /s to the command "
                           "line.\n");
            }
            run_report_finish(EXIT_CODE_FAILURE, REPORT_STOP_WINDOW_CLASS);
            log_timestamp("End Timestamp");
            return EXIT_CODE_FAILURE;
        case RUN_WINDOW_CREATE_FAILED:
            if (log_level >= LOG_ERROR) {
                log_printf("Failed to create the graphical user interface.\n");
                log_printf("Please run the update in silent mode by appending /s to the command "
                           "line.\n");
            }
            run_report_finish(EXIT_CODE_FAILURE, REPORT_STOP_WINDOW_CREATION);
            return EXIT_CODE_FAILURE;
        default:
            break;
        }
    }
    return finish();
}

void run_release_for_tests() {
    for (uint32_t i = 0; i < update_record_count; ++i)
        strategy_release_record(&update_records[i]);
    std::free(update_records);
    update_records = nullptr;
    update_record_count = 0;
    std::free(prepared_command_line);
    prepared_command_line = nullptr;
    for (char* text : {app_options.log_path, app_options.binary, app_options.target,
                       app_options.scsi_port, app_options.sas_address, app_options.report_path})
        std::free(text);
    app_options = update_options{};
    run_report_reset_for_tests();
}
