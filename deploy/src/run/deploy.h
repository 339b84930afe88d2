#pragma once
// The deployment sequence: settle the choices, install the newest release unless it is in place,
// apply the start-at-login wish, start the service.
#include "run/cli.h"

// Runs one deployment and returns its exit status: 0, or 1 after an error report. Fatal stops
// end the process from inside the step that fails.
int run_deployment(const Args& args);
