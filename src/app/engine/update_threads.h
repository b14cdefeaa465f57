#pragma once
// The threads that run the engine for the applicable devices and show its progress:
// the control thread updates every applicable device in record order; a
// single-device thread updates the device of one Start button through all the steps
// of its update.
#include <cstddef>
#include <cstdint>

#include "win/types.h"

win::DWORD update_control_thread(win::LPVOID unused);
// The parameter is the record number (the Start button's identifier).
win::DWORD update_single_device_thread(win::LPVOID record_number);

// The silent run's stage: starts the control thread and waits for it.
void update_run_control_thread();

// The label's font, 127 blanks, then the text (at most 127 characters) in that font.
void set_label_text(win::HANDLE label, const char* text, win::HANDLE font);

// The allocator of the power-state guard's tables (std::calloc); tests replace it to
// reach the out-of-memory path.
extern void* (*update_guard_calloc)(size_t count, size_t size);
