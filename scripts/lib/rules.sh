# shellcheck shell=bash
# The rules the scripts and tests share, one home each, sourced by each of them (scripts/check-docs
# calls the port rules through bash): which TCP port is free and who listens on a port, read from
# the kernel's socket tables of this network namespace, /proc/net/{tcp,udp}{,6}, whose port
# numbers are four hexadecimal digits; and a program directory's settings file, written and read
# by the installer's own code.

# write_settings FILE [--port N] [--auto-launch true|false] [--interactive true|false]: the
# whole settings file, as the installer writes it (a setting not given is absent). read_setting
# FILE port|is_auto_launch|interactive: the stored value, or nothing. Both run kestrix-settings
# (deploy/tools), whose path each script sets in $kestrix_settings, from the build it uses.
write_settings() { "${kestrix_settings:?the path of kestrix-settings}" write "$@"; }
read_setting() { "${kestrix_settings:?the path of kestrix-settings}" get "$@"; }

# free_port: prints a TCP port from 20000 to 59999 that no socket of this network namespace is
# bound to, TCP or UDP, IPv4 or IPv6 (a UDP or IPv6 holder would make a service's bind fail as
# well). When $ports_ledger names a file, each port handed out is recorded there and never handed
# out again: every caller runs in a $(...) of its own, where a variable would not outlive it.
free_port() {
  local used candidate
  used=$(awk 'FNR > 1 { split($2, local_address, ":"); print local_address[2] }' \
           /proc/net/tcp /proc/net/tcp6 /proc/net/udp /proc/net/udp6 2>/dev/null | sort -u)
  for _ in $(seq 200); do
    candidate=$((20000 + RANDOM % 40000))
    grep -qx "$(printf '%04X' "$candidate")" <<<"$used" && continue
    if [ -n "${ports_ledger:-}" ]; then
      grep -qsx "$candidate" "$ports_ledger" && continue
      echo "$candidate" >>"$ports_ledger"
    fi
    echo "$candidate"
    return 0
  done
  echo "no free port found" >&2
  return 1
}

# listening_inodes PORT|any: the inodes of the TCP sockets (IPv4 and IPv6) listening on PORT, or
# on any port, one a line.
listening_inodes() {
  local port=""
  [ "$1" = any ] || port=$(printf '%04X' "$1")
  awk -v port="$port" \
    'FNR > 1 && $4 == "0A" { split($2, a, ":"); if (port == "" || a[2] == port) print $10 }' \
    /proc/net/tcp /proc/net/tcp6 2>/dev/null
}

# listening PORT: whether a TCP socket listens on PORT.
listening() {
  [ -n "$(listening_inodes "$1")" ]
}

# listener_pids PORT|any: the processes holding a descriptor for a socket that listens on PORT (or
# on any port), one a line, as far as this user may look into them.
listener_pids() {
  local inode names=()
  for inode in $(listening_inodes "$1"); do
    names+=(${names[0]+-o} -lname "socket:\[$inode\]")
  done
  [ ${#names[@]} -gt 0 ] || return 0
  # find reports the processes it may not look into, and those that end meanwhile.
  { find /proc/[0-9]*/fd -maxdepth 1 \( "${names[@]}" \) 2>/dev/null || true; } |
    cut -d/ -f3 | sort -un
}
