#pragma once
// One firmware update attempt on one device: download and activation through the
// device's command set, each in a worker thread, the strategy's check, and the rules
// of the operating environment. Ends with progress exactly 1.0 and the state at
// succeeded, failed or reboot required.
#include "app/update_record.h"
#include "win/base.h"
#include "win/types.h"

void update_device_firmware(update_record* record);
// The same as a thread entry; the parameter is the record.
win::DWORD update_device_firmware_thread(win::LPVOID record);

// Every thread of the update phase is started through this (CreateThread by default);
// tests stand in for it to reach the paths where no thread can be had. A null result
// makes the caller do the thread's work itself.
extern win::HANDLE (*update_start_thread)(win::LPTHREAD_START_ROUTINE routine,
                                          win::LPVOID parameter);
