#pragma once
// The stages the kvupdate program runs with: which library provides which step.
#include "app/run.h"

extern const run_stages run_default_stages;
