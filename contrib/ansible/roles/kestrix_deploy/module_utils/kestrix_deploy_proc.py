# What runs from a program directory and who listens on a port, read from /proc alone, so that
# hosts need neither ss nor lsof. A process of another user shows only what /proc lets this user
# see: its listening socket and owner, not its process id. And the role's one rule for a free
# port.
from __future__ import absolute_import, division, print_function

__metaclass__ = type

import http.client
import os
import pwd
import socket
import time

SERVICE_NAME = "kestrix-web"
DELETED_SUFFIX = " (deleted)"


def _process_ids():
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            yield int(entry)


def _read(path, mode="rb"):
    try:
        with open(path, mode) as handle:
            return handle.read()
    except OSError:
        return None


def process_exe(pid):
    """The executable's path, and whether it has been deleted since; (None, False) if hidden."""
    try:
        exe = os.readlink("/proc/%d/exe" % pid)
    except OSError:
        return None, False
    if exe.endswith(DELETED_SUFFIX):
        return exe[: -len(DELETED_SUFFIX)], True
    return exe, False


def process_argv(pid):
    raw = _read("/proc/%d/cmdline" % pid)
    if not raw:
        return []
    return [part.decode("utf-8", "replace") for part in raw.rstrip(b"\0").split(b"\0")]


def process_name(pid):
    raw = _read("/proc/%d/comm" % pid)
    return raw.decode("utf-8", "replace").strip() if raw else None


def user_name(uid):
    try:
        return pwd.getpwuid(uid).pw_name
    except KeyError:
        return str(uid)


# "This directory's service": the installer keeps or replaces the one on its port by the same rule
# (deploy/src/host/own_service.cpp, which points back here); a change to one is a change to both.
def release_of(program_dir, exe):
    """The version directory when exe is PROGRAM_DIR/VERSION/kestrix-web, else None."""
    if os.path.basename(exe) != SERVICE_NAME:
        return None
    release_dir = os.path.dirname(exe)
    if os.path.dirname(release_dir) != program_dir:
        return None
    return os.path.basename(release_dir)


def service_port(argv):
    # The installer starts the service as FULL_PATH -p PORT.
    if len(argv) == 3 and argv[1] == "-p" and argv[2].isdigit():
        return int(argv[2])
    return None


def services(program_dir):
    """Every kestrix-web started from program_dir (a real path) that this user can see."""
    found = []
    for pid in _process_ids():
        exe, deleted = process_exe(pid)
        if exe is None:
            continue
        version = release_of(program_dir, exe)
        if version is None:
            continue
        argv = process_argv(pid)
        port = service_port(argv)
        text = "kestrix-web %s (process %d%s)" % (
            version, pid, "" if port is None else ", port %d" % port)
        found.append(dict(pid=pid, exe=exe, deleted=deleted, version=version, argv=argv,
                          port=port, text=text))
    return found


def _listening_sockets(port):
    """{inode: uid} of the TCP sockets that listen on port, IPv4 and IPv6."""
    sockets = {}
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        text = _read(table, "r")
        if not text:
            continue
        for line in text.splitlines()[1:]:
            fields = line.split()
            if len(fields) < 10 or fields[3] != "0A":  # 0A: LISTEN
                continue
            local_port = int(fields[1].rsplit(":", 1)[1], 16)
            if local_port == port:
                sockets[int(fields[9])] = int(fields[7])
    return sockets


def _socket_owners(inodes):
    """{inode: pid} for the sockets among inodes that a visible process holds."""
    wanted = dict(("socket:[%d]" % inode, inode) for inode in inodes)
    owners = {}
    for pid in _process_ids():
        fd_dir = "/proc/%d/fd" % pid
        try:
            descriptors = os.listdir(fd_dir)
        except OSError:
            continue
        for descriptor in descriptors:
            try:
                target = os.readlink(os.path.join(fd_dir, descriptor))
            except OSError:
                continue
            if target in wanted:
                owners.setdefault(wanted[target], pid)
        if len(owners) == len(wanted):
            break
    return owners


def listeners(port):
    """Who listens on port over TCP: one entry per socket, pid None where it is hidden."""
    sockets = _listening_sockets(port)
    owners = _socket_owners(sockets)
    found = []
    for inode, uid in sorted(sockets.items()):
        pid = owners.get(inode)
        entry = dict(pid=pid, user=user_name(uid), name=None, exe=None)
        if pid is not None:
            entry["name"] = process_name(pid)
            entry["exe"] = process_exe(pid)[0]
        found.append(entry)
    return found


def describe_listener(listener):
    if listener["pid"] is None:
        return "a process of user %s that this user cannot see" % listener["user"]
    details = [part for part in (listener["name"], listener["exe"]) if part]
    details.append("user %s" % listener["user"])
    return "process %d (%s)" % (listener["pid"], ", ".join(details))


def releases(program_dir):
    """The releases in program_dir: its VERSION directories that hold an executable kestrix-web."""
    try:
        names = os.listdir(program_dir)
    except OSError:
        return []
    return sorted(name for name in names
                  if os.access(os.path.join(program_dir, name, SERVICE_NAME), os.X_OK))


def port_state(program_dir, port, found_services, found_listeners):
    """(healthy, the running service or None, a sentence saying who listens on port)."""
    ours = dict((service["pid"], service) for service in found_services)
    if not found_listeners:
        return False, None, "nothing listens on port %d" % port
    holders = [listener for listener in found_listeners if listener["pid"] not in ours]
    if holders:
        unique = []
        for holder in holders:
            text = describe_listener(holder)
            if text not in unique:
                unique.append(text)
        return False, None, "port %d is held by %s" % (port, " and ".join(unique))
    service = ours[found_listeners[0]["pid"]]
    return True, service, "kestrix-web %s from %s (process %d) listens on port %d" % (
        service["version"], program_dir, service["pid"], port)


# How often every wait of the role looks again.
POLL_SECONDS = 0.1
# How long a wait goes on after the last sight of a service from the directory: it has been
# started already, so a service missing for this long has ended.
GONE_SECONDS = 1.0


def observe(program_dir, port, wait=0):
    """(services, healthy, service, port_state, held) of program_dir (a real path or None) and
    port, waiting up to wait seconds for the service to become healthy; held tells that something
    else than the directory's service listens on the port."""
    deadline = time.monotonic() + wait
    last_seen = time.monotonic()
    while True:
        found = services(program_dir) if program_dir else []
        found_listeners = listeners(port)
        healthy, service, state = port_state(program_dir, port, found, found_listeners)
        now = time.monotonic()
        if found:
            last_seen = now
        if healthy or now >= deadline or now - last_seen >= GONE_SECONDS:
            return found, healthy, service, state, bool(found_listeners) and not healthy
        time.sleep(POLL_SECONDS)


# The health window's looks: about once a second, as the role's documentation says.
HEALTH_LOOK_SECONDS = 1.0


def probe(port, path, timeout=5):
    """None when GET path on 127.0.0.1:port answers with a status below 500, else why not."""
    url = "http://127.0.0.1:%d%s" % (port, path)
    try:
        connection = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
        connection.request("GET", path, headers={"Connection": "close"})
        status = connection.getresponse().status
        connection.close()
    except (OSError, http.client.HTTPException) as error:
        return "GET %s failed: %s" % (url, error or error.__class__.__name__)
    return None if status < 500 else "GET %s answered %d" % (url, status)


def settle(program_dir, port, service, seconds, path=None):
    """None when service (healthy on port just now) keeps holding the port, as the same process,
    for seconds, looked at about once a second (and, with path, answers it below 500); else a
    sentence saying what went wrong and when."""
    started = time.monotonic()
    while True:
        elapsed = time.monotonic() - started
        found = services(program_dir)
        healthy, now_serving, state = port_state(program_dir, port, found, listeners(port))
        within = "%d s into the %d s health window" % (elapsed, seconds)
        if not any(other["pid"] == service["pid"] for other in found):
            return "kestrix-web %s (process %d) ended %s; %s" % (
                service["version"], service["pid"], within, state)
        if not healthy or now_serving["pid"] != service["pid"]:
            return "kestrix-web %s (process %d) stopped serving port %d %s: %s" % (
                service["version"], service["pid"], port, within, state)
        failure = probe(port, path) if path else None
        if failure:
            return "%s %s" % (failure, within)
        if elapsed >= seconds:
            return None
        time.sleep(min(HEALTH_LOOK_SECONDS, max(0.0, seconds - elapsed)))


def free_port():
    """A TCP port that nothing is bound to on any address of either family at this moment: the
    one the kernel hands a wildcard socket, dual-stack where the host has IPv6."""
    try:
        probe = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
    except OSError:  # a host without IPv6
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
            probe.bind(("0.0.0.0", 0))
            return probe.getsockname()[1]
    with probe:
        probe.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
        probe.bind(("::", 0))
        return probe.getsockname()[1]
