#pragma once
// The proxy that libcurl takes from the environment, checked before the first transfer: libcurl's
// error text for a value it cannot parse repeats the value whole, password included.
#include "util/result.h"

// The variable libcurl reads for an https:// address: the first that is set of https_proxy,
// HTTPS_PROXY, all_proxy and ALL_PROXY (set but empty, it means no proxy); nullptr when none is.
const char* proxy_variable();

// An error naming that variable and what is wrong, never its value, when libcurl's URL parser
// does not read it as libcurl reads a proxy, or its scheme is not one libcurl takes for a proxy.
// It is checked even where no_proxy would leave it unused.
Status check_proxy_variable();
