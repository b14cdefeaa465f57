// The scripted user and the default user. The user is a thread of its own that looks
// at the window system's model and gives input through the owner's queue, as a person
// at the screen would: it never calls a window procedure itself.
#include "sim/window/user.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "sim/window/window_system.h"

namespace kvsim::window {
namespace {

// A wait that never comes true would leave the run hanging in its message loop; after
// this long the user gives up and ends the process (documented exit code 125).
constexpr int WAIT_LIMIT_MS = 120000;
constexpr int POLL_MS = 50;

// Guards user_thread in the functions that start and join it. The user's own code here does not
// take it and reads only stop_requested, which is atomic, so user_stop_and_join can hold this lock
// while it joins.
std::mutex user_lock;
std::thread user_thread;
std::atomic<bool> stop_requested{false};

// A line of 0 stands for a failure that belongs to no script line. _Exit skips static destructors,
// among them that of user_thread, which would call std::terminate while the thread is joinable; it
// need not flush streams either, hence the fflush.
[[noreturn]] void give_up(int line, const std::string& why) {
    if (line > 0)
        std::fprintf(stderr, "kvsim user: line %d: %s\n", line, why.c_str());
    else
        std::fprintf(stderr, "kvsim user: %s\n", why.c_str());
    std::fflush(stderr);
    std::_Exit(125);
}

std::string read_quoted(std::istringstream& in, int line) {
    in >> std::ws;
    if (in.peek() != '"')
        throw std::runtime_error("line " + std::to_string(line) + ": a quoted text is expected");
    in.get();
    std::string out;
    for (int c = in.get(); c != '"'; c = in.get()) {
        if (c == EOF)
            throw std::runtime_error("line " + std::to_string(line) + ": unterminated text");
        if (c == '\\') {
            c = in.get();
            if (c == EOF)
                throw std::runtime_error("line " + std::to_string(line) + ": unterminated text");
        }
        out += static_cast<char>(c);
    }
    return out;
}

// Accepts 0 to 65535; -1, 70000 and a missing number are refused alike. For "12ab" it returns 12
// and leaves "ab" to the checks of what follows.
int read_number(std::istringstream& in, int line) {
    long v = -1;
    if (!(in >> v) || v < 0 || v > 0xFFFF)
        throw std::runtime_error("line " + std::to_string(line) + ": a number is expected");
    return static_cast<int>(v);
}

void read_selector(std::istringstream& in, UserStep& s) {
    in >> std::ws;
    int c = in.peek();
    if (c == '#') {
        in.get();
        s.by = UserStep::By::Id;
        s.number = read_number(in, s.line);
    } else if (c == '@') {
        in.get();
        s.by = UserStep::By::Position;
        s.number = read_number(in, s.line);
        if (s.number == 0)
            throw std::runtime_error("line " + std::to_string(s.line) + ": positions count from 1");
    } else if (c == '"') {
        s.by = UserStep::By::Text;
        s.text = read_quoted(in, s.line);
        // Without a suffix the first match is meant; "OK"/2 means the second control with that
        // text. The "/" must follow the quote directly, since peek skips no blanks.
        s.number = 1;
        if (in.peek() == '/') {
            in.get();
            s.number = read_number(in, s.line);
            if (s.number == 0)
                throw std::runtime_error("line " + std::to_string(s.line) +
                                         ": matches count from 1");
        }
    } else {
        throw std::runtime_error("line " + std::to_string(s.line) +
                                 ": a control (#id, @position or \"text\") is expected");
    }
}

// Returns a pointer into `t`, so the caller has to keep the tree alive while using it. Position
// counts hidden and disabled children too, and so does a text match.
const Control* select(const Tree& t, const UserStep& s) {
    int seen = 0;
    for (const Control& c : t.children) {
        switch (s.by) {
        case UserStep::By::Id:
            // Statics and bars of the window carry no ids of their own (all 0).
            if (c.kind == Kind::Button && c.id == s.number)
                return &c;
            break;
        case UserStep::By::Position:
            if (++seen == s.number)
                return &c;
            break;
        case UserStep::By::Text:
            if (c.text == s.text && ++seen == s.number)
                return &c;
            break;
        case UserStep::By::None:
            return nullptr;
        }
    }
    return nullptr;
}

std::string describe(const UserStep& s) {
    switch (s.by) {
    case UserStep::By::Id:
        return "button #" + std::to_string(s.number);
    case UserStep::By::Position:
        return "control @" + std::to_string(s.number);
    case UserStep::By::Text:
        return "control \"" + s.text + "\"/" + std::to_string(s.number);
    case UserStep::By::None:
        break;
    }
    return "window";
}

// The parser lets through only the four state words, which is why the last one needs no
// comparison; a fifth word added there would be tested as hidden until it gets a branch here.
bool state_holds(const Control& c, const std::string& state) {
    if (state == "enabled")
        return c.enabled;
    if (state == "disabled")
        return !c.enabled;
    if (state == "visible")
        return c.visible;
    return !c.visible; // hidden
}

enum class Wait { Done, Gone, Stopped };

// Re-checks `holds` on every change of the window system (and every few milliseconds,
// for the thread count) until it holds, the window is gone or the run is over.
template <typename F> Wait wait_until(int line, const std::string& what, F holds) {
    int waited = 0;
    for (;;) {
        if (stop_requested)
            return Wait::Stopped;
        // Taken before the tree, so a change that arrives while `holds` runs still differs from
        // `seen` and does not go unnoticed in the wait below.
        uint64_t seen = generation();
        auto t = main_window();
        if (!t)
            return Wait::Gone;
        if (holds(*t))
            return Wait::Done;
        if (waited >= WAIT_LIMIT_MS)
            give_up(line, "gave up waiting for " + what);
        wait_for_change(seen, POLL_MS);
        waited += POLL_MS;
    }
}

// An empty file name means standard output. A named file is appended to, so several dumps of a
// script collect in it, and so do those of later runs.
void write_dump(const std::string& file, bool drawn = false) {
    std::string text = drawn ? dump_drawn() : dump();
    if (file.empty()) {
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fflush(stdout);
        return;
    }
    std::ofstream out(file, std::ios::app);
    out << text << "\n";
}

void write_history(const std::string& file) {
    std::ostringstream o;
    if (auto t = main_window()) {
        int position = 0;
        for (const Control& c : t->children) {
            // Counts controls without history as well, so the printed @number is the one a
            // script's @position selects.
            ++position;
            for (const std::string& text : c.history)
                o << "@" << position << " \"" << text << "\"\n";
        }
    }
    std::ofstream out(file, std::ios::app);
    out << o.str();
}

// Runs one step to its end on the user thread. A step that cannot be carried out ends the process
// through give_up; one cut short by a stop just returns, and user_main sees stop_requested before
// the next.
void run_step(const UserStep& s) {
    using Op = UserStep::Op;
    switch (s.op) {
    case Op::Hold:
    case Op::Release:
        hold_sends(s.op == Op::Hold);
        return;
    case Op::History:
        write_history(s.value);
        return;
    case Op::WaitFile: {
        int waited = 0;
        // Does not look at the window, so this wait also works after it has closed. The limit is
        // reached after 2400 sleeps of 50 ms.
        while (!std::filesystem::exists(s.value)) {
            if (stop_requested)
                return;
            if (waited >= WAIT_LIMIT_MS)
                give_up(s.line, "gave up waiting for the file " + s.value);
            std::this_thread::sleep_for(std::chrono::milliseconds(POLL_MS));
            waited += POLL_MS;
        }
        return;
    }
    case Op::Click:
    case Op::Close: {
        auto t = main_window();
        if (!t)
            give_up(s.line, "the window is gone");
        if (s.op == Op::Close) {
            press_close_box();
            return;
        }
        // select does not look at visible or enabled, so a script that depends on them has to wait
        // for the state before it clicks.
        const Control* c = select(*t, s);
        if (c == nullptr)
            give_up(s.line, "no " + describe(s));
        click(c->hwnd);
        return;
    }
    case Op::WaitState:
    case Op::WaitText:
    case Op::WaitContains: {
        std::string what =
            describe(s) + " " + (s.op == Op::WaitState ? s.state : "text \"" + s.value + "\"");
        auto r = wait_until(s.line, what, [&](const Tree& t) {
            // The control is looked up again in every new tree. One that is missing counts as not
            // there yet, so a wait may begin before the control appears, whereas a click on it
            // would end the run.
            const Control* c = select(t, s);
            if (c == nullptr)
                return false;
            if (s.op == Op::WaitState)
                return state_holds(*c, s.state);
            if (s.op == Op::WaitText)
                return c->text == s.value;
            return c->text.find(s.value) != std::string::npos;
        });
        if (r == Wait::Gone)
            give_up(s.line, "the window is gone while waiting for " + what);
        return;
    }
    case Op::WaitSends: {
        auto r = wait_until(s.line, std::to_string(s.number) + " waiting sends",
                            [&](const Tree&) { return pending_sends() >= s.number; });
        if (r == Wait::Gone)
            give_up(s.line, "the window is gone while waiting for sends");
        return;
    }
    case Op::WaitIdle: {
        auto r = wait_until(s.line, "the update threads to end",
                            [](const Tree&) { return live_threads() == 0; });
        if (r == Wait::Gone)
            give_up(s.line, "the window is gone while waiting for the update threads");
        return;
    }
    case Op::Scroll:
        if (!scroll(static_cast<win::WORD>(s.number)))
            give_up(s.line, "the window is gone");
        return;
    case Op::Dump:
    case Op::DumpDrawn:
        write_dump(s.value, s.op == Op::DumpDrawn);
        return;
    }
}

// Exit as soon as it can be pressed and nothing runs any more; a window that closes
// itself (or is closed by the script) ends the user as well.
void default_user() {
    for (;;) {
        Wait r = wait_until(0, "the Exit button", [](const Tree& t) {
            if (live_threads() != 0)
                return false;
            for (const Control& c : t.children)
                if (c.kind == Kind::Button && c.text == "Exit" && c.visible && c.enabled)
                    return true;
            return false;
        });
        if (r != Wait::Done)
            return;
        auto t = main_window();
        if (!t)
            return;
        for (const Control& c : t->children)
            if (c.kind == Kind::Button && c.text == "Exit")
                click(c.hwnd);
        // The click is handled on the window's own thread; look again once it has been.
        wait_for_change(generation(), POLL_MS);
    }
}

// Owns its copy of the steps. `first` skips the leading holds that user_start has already applied.
// When the script runs out, default_user takes over, so a script need not press Exit itself.
void user_main(std::vector<UserStep> steps, size_t first) {
    for (size_t i = first; i < steps.size(); ++i) {
        const UserStep& s = steps[i];
        if (stop_requested)
            return;
        run_step(s);
    }
    default_user();
}

} // namespace

// Reads the whole script before any step runs, so a mistake in the last line is found before the
// first click. The line wait "Status"/2 contains "done" becomes WaitContains with text Status,
// number 2 and value done. Throws a std::runtime_error that names the line.
std::vector<UserStep> user_parse_script(const std::string& text) {
    std::vector<UserStep> steps;
    std::istringstream lines(text);
    std::string raw;
    int number = 0;
    while (std::getline(lines, raw)) {
        ++number;
        std::istringstream in(raw);
        std::string word;
        // Skipped lines are still counted, so messages give the line number an editor shows. Only
        // a # at the start of the line's first word makes a comment; in "click #5" it begins a
        // selector.
        if (!(in >> word) || word[0] == '#')
            continue;
        UserStep s;
        s.line = number;
        if (word == "click") {
            s.op = UserStep::Op::Click;
            read_selector(in, s);
        } else if (word == "close") {
            s.op = UserStep::Op::Close;
        } else if (word == "dump" || word == "drawn") {
            s.op = word == "dump" ? UserStep::Op::Dump : UserStep::Op::DumpDrawn;
            in >> s.value;
        } else if (word == "history") {
            s.op = UserStep::Op::History;
            if (!(in >> s.value))
                throw std::runtime_error("line " + std::to_string(number) + ": a file is expected");
        } else if (word == "scroll") {
            s.op = UserStep::Op::Scroll;
            const struct {
                const char* name;
                int request;
            } requests[] = {{"up", 0},       {"down", 1}, {"pageup", 2},
                            {"pagedown", 3}, {"top", 6},  {"bottom", 7}};
            std::string how;
            in >> how;
            s.number = -1;
            for (const auto& r : requests)
                if (how == r.name)
                    s.number = r.request;
            if (s.number < 0)
                throw std::runtime_error("line " + std::to_string(number) +
                                         ": scroll up, down, pageup, pagedown, top or bottom");
        } else if (word == "hold" || word == "release") {
            s.op = word == "hold" ? UserStep::Op::Hold : UserStep::Op::Release;
        } else if (word == "wait") {
            in >> std::ws;
            if (in.peek() != '#' && in.peek() != '@' && in.peek() != '"') {
                in >> word;
                if (word == "idle") {
                    s.op = UserStep::Op::WaitIdle;
                } else if (word == "sends") {
                    s.op = UserStep::Op::WaitSends;
                    s.number = read_number(in, number);
                } else if (word == "file") {
                    s.op = UserStep::Op::WaitFile;
                    if (!(in >> s.value))
                        throw std::runtime_error("line " + std::to_string(number) +
                                                 ": a file is expected");
                } else {
                    throw std::runtime_error("line " + std::to_string(number) +
                                             ": wait for a control, idle, sends or a file");
                }
            } else {
                read_selector(in, s);
                std::string what;
                in >> what;
                if (what == "text" || what == "contains") {
                    s.op = what == "text" ? UserStep::Op::WaitText : UserStep::Op::WaitContains;
                    s.value = read_quoted(in, number);
                } else if (what == "enabled" || what == "disabled" || what == "visible" ||
                           what == "hidden") {
                    s.op = UserStep::Op::WaitState;
                    s.state = what;
                } else {
                    throw std::runtime_error(
                        "line " + std::to_string(number) +
                        ": wait for enabled, disabled, visible, hidden, text or contains");
                }
            }
        } else {
            throw std::runtime_error("line " + std::to_string(number) + ": unknown command \"" +
                                     word + "\"");
        }
        // Anything left on the line is an error, so "close now" is refused, and so is a file name
        // with a blank in it. The carriage return of a CRLF line counts as white space and passes.
        std::string rest;
        if (in >> rest)
            throw std::runtime_error("line " + std::to_string(number) + ": unexpected \"" + rest +
                                     "\"");
        steps.push_back(s);
    }
    return steps;
}

// KVSIM_USER, when set and not empty, replaces machine_script. "none" starts no user; an empty
// path starts none when presented, else a user that has only default_user to run.
void user_start(const std::string& machine_script, bool presented) {
    std::string path = machine_script;
    if (const char* env = std::getenv("KVSIM_USER"); env != nullptr && env[0] != '\0')
        path = env;
    if (path == "none" || (path.empty() && presented))
        return; // nobody but a person at the screen, if anyone
    std::vector<UserStep> steps;
    if (!path.empty()) {
        std::ifstream in(path, std::ios::binary);
        if (!in)
            give_up(0, "cannot read the script " + path);
        std::ostringstream text;
        text << in.rdbuf();
        try {
            steps = user_parse_script(text.str());
        } catch (const std::runtime_error& e) {
            give_up(0, path + ": " + e.what());
        }
    }
    // Holds at the top of the script take effect before the window's thread looks at
    // its queue for the first time, so no update thread gets a window call through.
    size_t first = 0;
    for (; first < steps.size() && steps[first].op == UserStep::Op::Hold; ++first)
        hold_sends(true);
    std::lock_guard<std::mutex> g(user_lock);
    // An earlier user_stop_and_join leaves this true, and the new user would then quit before its
    // first step.
    stop_requested = false;
    // Assigning to a std::thread that is still joinable calls std::terminate, so an earlier user
    // must have been joined before user_start gets here.
    user_thread = std::thread(user_main, std::move(steps), first);
}

// Starts a user with presented false, so even without a script default_user runs. A thread that
// has finished but not been joined is still joinable, so a script already run is not run again.
void user_display_lost(const std::string& machine_script) {
    {
        // The block frees the lock before user_start takes it; std::mutex is not recursive, and
        // locking it twice would deadlock.
        std::lock_guard<std::mutex> g(user_lock);
        if (user_thread.joinable())
            return;
    }
    user_start(machine_script, false);
}

void user_stop_and_join() {
    std::lock_guard<std::mutex> g(user_lock);
    if (!user_thread.joinable())
        return;
    stop_requested = true;
    user_thread.join();
    // Comes after the join, so that no hold step of the user can follow and undo it. Without a
    // user to join, this line is not reached.
    hold_sends(false);
}

} // namespace kvsim::window
