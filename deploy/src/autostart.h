#pragma once
// PLACEHOLDER, to be replaced on merge by the real start-at-login module (same declaration).
// It only records the wish; it creates and removes no start-at-login entry.
#include "config.h"

// Brings the start-at-login entry in line with `wanted` and stores the wish in the settings
// (saved when it changed).
void set_auto_launch(Config& config, bool wanted);
