#pragma once
// The deployment sequence: settle the choices, install the newest release unless it is in place,
// apply the start-at-login wish, start the service.
#include "run/cli.h"

// Runs one deployment and returns its exit status: 0, or 1 after an error report. A step that
// fails hands back how its failure ends the run; a fatal stop ends the process here, at once.
int run_deployment(const Args& args);
