#pragma once
// The threads that run the engine for the applicable devices and show its progress:
// the control thread updates every applicable device in record order; a
// single-device thread updates the device of one Start button through all the steps
// of its update.
#include <cstddef>
#include <cstdint>

#include "app/update_record.h"
#include "win/types.h"

win::DWORD update_control_thread(win::LPVOID unused);
// The parameter is the record number (the Start button's identifier).
win::DWORD update_single_device_thread(win::LPVOID record_number);

// The silent run's stage: starts the control thread and waits for it.
void update_run_control_thread();

// On the window's thread, asked by a single-device thread that began or ended: Exit and
// Close are disabled while any single-device thread runs and enabled when none does;
// a change is logged.
void update_exit_controls_refresh();
// A new window: no single-device thread runs, and Exit and Close show enabled.
void update_exit_controls_reset();

// On the window's thread, when the system would not start a thread (`error`: what
// GetLastError said). A Start click's: that device's update failed before it began;
// the row and the log say so, and the Start button stays for another try. The control
// thread's: every applicable device failed, each row says so and the log says why.
void update_single_device_not_started(uint32_t record_number, win::DWORD error);
void update_control_thread_not_started(win::DWORD error);

// The label's font, 127 blanks, then the text (at most 127 characters) in that font.
void set_label_text(win::HANDLE label, const char* text, win::HANDLE font);

// The allocator of the power-state guard's tables (std::calloc); tests replace it to
// reach the out-of-memory path.
extern void* (*update_guard_calloc)(size_t count, size_t size);

// Called by a single-device thread between counting itself in (`began`) or out under
// the application mutex and asking the window to show what that means for Exit and
// Close; null by default. Tests hold a thread here to let another one pass it.
extern void (*update_exit_controls_pause)(const update_record* record, bool began);
