// Builds without FLTK: every window run is headless.
#include "sim/window/window_system.h"

namespace kvsim::window {

std::unique_ptr<Presenter> make_presenter() {
    return nullptr;
}

} // namespace kvsim::window
