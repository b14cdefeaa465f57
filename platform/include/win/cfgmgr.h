/*
 * Asks about single device nodes: status, parent and instance ID. CM_Get_Parent yields another
 * DEVINST that can be passed back in, which lets a caller climb from a disk towards its
 * controller. Results come back as a CONFIGRET, not through GetLastError.
 */
#pragma once
// Configuration manager calls on device instances (DEVINST values from
// SP_DEVINFO_DATA), with Windows' published CONFIGRET and status values.
#include "win/setupapi.h"

namespace win {

using CONFIGRET = DWORD;

// Success is zero here, the reverse of the BOOL calls, so compare with CR_SUCCESS.
constexpr CONFIGRET CR_SUCCESS = 0x00000000u;
constexpr CONFIGRET CR_INVALID_POINTER = 0x00000003u;
constexpr CONFIGRET CR_INVALID_FLAG = 0x00000004u;
constexpr CONFIGRET CR_INVALID_DEVNODE = 0x00000005u;
constexpr CONFIGRET CR_NO_SUCH_DEVNODE = 0x0000000Du;
constexpr CONFIGRET CR_FAILURE = 0x00000013u;
constexpr CONFIGRET CR_BUFFER_SMALL = 0x0000001Au;
constexpr CONFIGRET CR_INVALID_DEVICE_ID = 0x0000001Eu;
constexpr CONFIGRET CR_NO_SUCH_VALUE = 0x00000025u;

// Device node status bits.
constexpr ULONG DN_DRIVER_LOADED = 0x00000002u;
constexpr ULONG DN_STARTED = 0x00000008u;
constexpr ULONG DN_DISABLEABLE = 0x00002000u;
constexpr ULONG DN_NT_ENUMERATOR = 0x00800000u;
constexpr ULONG DN_NT_DRIVER = 0x01000000u;

constexpr ULONG MAX_DEVICE_ID_LEN = 200;

CONFIGRET CM_Get_DevNode_Status(PULONG pulStatus, PULONG pulProblemNumber, DEVINST dnDevInst,
                                ULONG ulFlags);
CONFIGRET CM_Get_Parent(DEVINST* pdnDevInst, DEVINST dnDevInst, ULONG ulFlags);
// BufferLen counts characters, and too short a buffer gives CR_BUFFER_SMALL.
CONFIGRET CM_Get_Device_IDA(DEVINST dnDevInst, PSTR Buffer, ULONG BufferLen, ULONG ulFlags);

} // namespace win
