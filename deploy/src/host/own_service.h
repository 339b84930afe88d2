#pragma once
// Who holds the service's TCP port, and whether that is this program directory's own service: a
// process whose executable is PROGRAM_DIR/VERSION/kestrix-web. The fleet role finds "this
// directory's service" by the same rule, release_of in
// contrib/ansible/roles/kestrix_deploy/module_utils/kestrix_deploy_proc.py; a change to one is a
// change to both.
#include "util/result.h"

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

// One test socket of `family` and `type` (SOCK_STREAM or SOCK_DGRAM), created close-on-exec,
// bound to `port` on the any-address, (for TCP, after allowing local address reuse) listening,
// asked for its address and closed: true when all of it worked. A kernel without IPv6 has no
// IPv6 socket that could hold the port, so there the IPv6 test passes.
bool can_bind(int family, int type, std::uint16_t port);

// True when a TCP service could take the port: a test listener binds on the IPv6 and the IPv4
// any-address, one after the other.
bool tcp_port_free(std::uint16_t port);

// A running release of this program directory.
struct OwnService {
    pid_t pid = 0;
    std::string version;     // the release directory's name
    std::string executable;  // PROGRAM_DIR/VERSION/kestrix-web, real paths
    std::string start_time;  // /proc/PID/stat's start time: the same pid later is the same process
};

// What holds a TCP port.
struct PortHolder {
    enum class Kind { nothing, own_service, other };
    Kind kind = Kind::nothing;
    OwnService service;  // for own_service
    std::string holder;  // for other: who listens there, as far as this user can see
};

// Whether the service could take `port`, and who holds it when not. Port 0 is always free. A held
// port counts as this directory's service only when every TCP socket listening on it
// (/proc/net/tcp and tcp6) belongs to one visible process whose executable (/proc/PID/exe, "
// (deleted)" allowed) is PROGRAM_DIR/VERSION/kestrix-web, VERSION a version name, compared as real
// paths. Anything else (another program, another directory's service, a process of another user, no
// /proc) is `other`; a holder that has gone by the time it is looked for leaves the port free.
PortHolder port_holder(const std::string& program_dir, std::uint16_t port);

// The process is still the one that was found: same pid, same start, same executable.
bool still_running(const OwnService& service);

// Ends the service: SIGTERM to its process alone, a wait of up to `grace_ms` for it to end, then
// SIGKILL and a second wait. Only the process found is signalled, and only while it still is
// that process. An error naming it when it may not be signalled (EPERM) or does not end.
Status stop_own_service(const OwnService& service, int grace_ms = 10000);
