#pragma once
// The user of a headless (or presented) window run: a script of clicks, waits and
// window-tree dumps, then the default user, who presses Exit as soon as it is enabled
// and no update thread runs. Described in docs/window-system.md.
#include <string>
#include <vector>

namespace kvsim::window {

// Starts the user's thread; the script is KVSIM_USER's file, else `machine_script`'s,
// else none. Without a script and with the window on a real display (`presented`),
// the window belongs to the person in front of it: no user thread starts.
void user_start(const std::string& machine_script, bool presented);
// The display of a presented window went away: a window that was the person's gets
// the default user (or the script's user, which already runs, goes on).
void user_display_lost(const std::string& machine_script);
// Tells the user the run is over and waits for its thread.
void user_stop_and_join();

// One line of a script, parsed. Exposed for the tests of the script reader.
struct UserStep {
    enum class Op {
        Click,
        Close,
        WaitState,
        WaitText,
        WaitContains,
        WaitIdle,
        WaitFile,
        WaitSends,
        Dump,
        DumpDrawn,
        History,
        Hold,
        Release,
        Scroll,
    };
    Op op = Op::Click;
    // Selector: by id (#N), by exact text ("T", "T"/N for the N-th), or by position (@N).
    enum class By { None, Id, Text, Position } by = By::None;
    int number = 0;    // id, N-th text match, or position
    std::string text;  // selector text
    std::string state; // enabled, disabled, visible, hidden
    std::string value; // text or part of it to wait for; dump file
    int line = 0;
};
// Throws std::runtime_error naming the line that does not read.
std::vector<UserStep> user_parse_script(const std::string& text);

} // namespace kvsim::window
