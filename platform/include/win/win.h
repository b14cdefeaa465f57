#pragma once
// The Win32 surface the tool programs against. The build picks the backend: the
// real API on Windows, the simulated machine on Linux.
#include "win/base.h"
#include "win/cfgmgr.h"
#include "win/ioctl.h"
#include "win/library.h"
#include "win/registry.h"
#include "win/setupapi.h"
#include "win/types.h"
#include "win/version.h"
#include "win/window.h"
