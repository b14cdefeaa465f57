// The tool's entry: keeps what window creation needs and runs the sequence.
#include "app/run.h"
#include "app/run_state.h"
#include "run_stages.h"
#include "win/entry.h"

int kvupdate_main(win::HINSTANCE instance, char* command_line, int show_command) {
    app_run.instance = instance;
    app_run.show_command = show_command;
    return run_sequence(&run_default_stages, command_line);
}
