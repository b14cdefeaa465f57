#pragma once
// The run from command line to exit code. The stages that later parts of the tool
// provide are called through this table, so that tests can stand in for them.
#include <cstddef>
#include <cstdint>

#include "app/update_config.h"
#include "app/update_record.h"
#include "win/types.h"

struct yadl_dev;

// What a window run's stage reports back.
enum : int {
    RUN_WINDOW_CLOSED = 0,          // the message loop ended
    RUN_WINDOW_REGISTER_FAILED = 1, // the window class could not be registered
    RUN_WINDOW_CREATE_FAILED = 2,   // the main window could not be created
};

struct run_stages {
    int (*load_package)(update_config* config);
    // Fills the device list the stage keeps for the whole run; removes extra
    // device nodes when asked (package runs).
    void (*scan)(yadl_dev** devices, uint32_t* count, uint32_t eliminate_extra_nodes);
    // Identifies and matches one device, leaving its state set.
    void (*collect_device_information)(update_record* record);
    // Silent runs: starts the control thread and waits for it.
    void (*run_control_thread)();
    void (*create_fonts)();
    // Window runs: registers the class, creates and shows the window and runs the
    // message loop until the window is gone.
    int (*run_window)(const char* title, uint32_t height, int show_command);
    win::HANDLE (*create_mutex)();
    void* (*allocate_records)(size_t count, size_t size);
};

// Runs the whole sequence and returns the process exit code.
int run_sequence(const run_stages* stages, const char* command_line);

// Test support: frees what a run keeps for the rest of the process.
void run_release_for_tests();
