#!/usr/bin/env bash
# The self-contained installer with nothing but itself: a root file system holding only the
# binary, an /etc/passwd and the test CA where Alpine keeps its bundle (/etc/ssl/cert.pem); no
# loader, no C library, no /etc/hosts, no resolver configuration. There it deploys from the
# release mirror on loopback, addressed once as 127.0.0.1 and once as localhost, with no trust
# settings in its environment and no HOME (the home comes from /etc/passwd), and the stand-in
# service it starts answers on its port. Without the bundle it refuses the mirror and says that it
# found no certificates; with SSL_CERT_DIR alone it trusts that directory only, and says that one
# without hashed certificates holds none; a user that /etc/passwd does not list stops for want of
# a home. Through an https:// proxy it trusts the proxy by the same store and names the proxy when
# it refuses it. With an /etc/resolv.conf whose first server never answers, its options (or
# RES_OPTIONS) bound the wait as the C library's resolver does, and the stall interval bounds it
# too. On a kernel without getrandom, this root (no /dev) has no random numbers for TLS, and the
# failure says so. First the ELF facts: the installer and the stand-in have no program
# interpreter and need no shared library.
#   empty_root_test.sh INSTALLER MIRROR RELEASE_ZIP STANDIN PROXY DNS_RESPONDER WITHOUT_GETRANDOM
#                      SETTINGS
# Needs root (chroot through unshare); exits 77 (skipped) without it. It runs in network and
# process namespaces of its own: its DNS servers take port 53 of a loopback nobody else uses, the
# services it deploys are found by the ports they listen on among its own few processes, and
# whatever it leaves running ends with it.
set -euo pipefail
# shellcheck source=scripts/lib/rules.sh
source "$(dirname "$0")/../../scripts/lib/rules.sh"
installer=$1 mirror=$2 release_zip=$3 standin=$4 proxy=$5 dns_responder=$6 without_getrandom=$7
kestrix_settings=$8
failures=${KESTRIX_EMPTY_ROOT_FAILURES:-0}
fail() { echo "FAILED: $*" >&2; failures=$((failures + 1)); }

if [ -z "${KESTRIX_EMPTY_ROOT_FAILURES-}" ]; then
  if [ ! -x "$installer" ]; then
    echo "FAILED: $installer is missing: scripts/build-portable builds it" >&2
    exit 1
  fi

  for program in "$installer" "$standin"; do
    name=$(basename "$program")
    ! readelf -l "$program" | grep -q 'INTERP' || fail "$name has a program interpreter"
    needed=$(readelf -d "$program" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | tr '\n' ' ')
    [ -z "$needed" ] || fail "$name needs shared libraries: $needed"
    kind=$(file -b "$program")
    [[ $kind == *"statically linked"* || $kind == *"static-pie linked"* ]] ||
      fail "$name is not statically linked: $kind"
    echo "$name: ${kind%%, BuildID*}"
  done

  if [ "$(id -u)" -ne 0 ] || ! unshare --mount --net --pid --fork true 2>/dev/null; then
    echo "skipped the run in an empty root: needs root and namespaces (unshare --mount --net --pid)"
    [ "$failures" -eq 0 ] || exit 1
    exit 77
  fi
  # The rest in namespaces of its own; the failures so far go with it.
  exec env KESTRIX_EMPTY_ROOT_FAILURES="$failures" \
    unshare --net --pid --fork --kill-child --mount-proc "$0" "$@"
fi
ip link set lo up

scratch=$(mktemp -d "${TMPDIR:-/tmp}/kestrix-empty-root.XXXXXX")
root=$scratch/root mirror_dir=$scratch/mirror proxy_dir=$scratch/proxy
started_pids=()  # the mirror, the proxy, the DNS servers

cleanup() {
  local pid
  for pid in "${started_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${started_pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  # The services: this network namespace's listeners, among this process namespace's few.
  for pid in $(listener_pids any); do kill "$pid" 2>/dev/null || true; done
  rm -rf "$scratch"
}
trap cleanup EXIT

ports_ledger=$scratch/ports

# The root: nothing of the machine. The installer is copied into each program directory below.
mkdir -p "$root/etc/ssl" "$root/root" "$root/proc" "$root/tmp" "$root/opt"
chmod 1777 "$root/tmp"
echo 'root:x:0:0:root:/root:/bin/sh' >"$root/etc/passwd"

# Starts a loopback tool that writes its port into FILE, and waits for that.
start_tool() {  # port-file command...
  local file=$1
  shift
  "$@" --port-file "$file" >/dev/null &
  started_pids+=($!)
  for _ in $(seq 100); do [ -s "$file" ] && return 0; sleep 0.1; done
  echo "FAILED: $1 did not start" >&2
  exit 1
}

# The mirror on loopback, serving one release whose kestrix-web is the stand-in, and an
# https:// proxy with a CA of its own.
mkdir -p "$mirror_dir/certs" "$proxy_dir"
"$release_zip" --release 1.2.0 "$mirror_dir" "kestrix-web=$standin" >/dev/null
start_tool "$mirror_dir/port" "$mirror" --root "$mirror_dir" --owner portable --versions 1.2.0 \
  --cert-dir "$mirror_dir/certs"
mirror_port=$(cat "$mirror_dir/port")
start_tool "$proxy_dir/port" "$proxy" --cert-dir "$proxy_dir"
proxy_port=$(cat "$proxy_dir/port")

# Runs the installer of program directory /opt/NAME inside the root, against the mirror at HOST,
# with no HOME and no trust settings; extra variables and unshare's options (another user) come
# before the installer's own arguments, up to "--". It runs under the command in `wrapper`, if any.
wrapper=()
run_in_root() {  # name host [VARIABLE=VALUE | --setuid=ID ...] -- arguments...
  local name=$1 host=$2 url variables=() options=()
  shift 2
  while [ "$1" != "--" ]; do
    case $1 in --*) options+=("$1") ;; *) variables+=("$1") ;; esac
    shift
  done
  shift
  url=https://$host:$mirror_port
  mkdir -p "$root/opt/$name"
  cp "$installer" "$root/opt/$name/kestrix-deploy"
  write_settings "$root/opt/$name/deploy-config.yml" --interactive false
  env -i KESTRIX_LOOKUP_BASE_URL="$url" KESTRIX_DOWNLOAD_BASE_URL="$url" \
    KESTRIX_REPOSITORY_OWNER=portable "${variables[@]}" \
    "${wrapper[@]}" unshare --mount --mount-proc --root="$root" --wd="/opt/$name" "${options[@]}" \
    "/opt/$name/kestrix-deploy" "$@" </dev/null
}

ask_service() {  # port
  local answer
  for _ in $(seq 50); do
    answer=$( (exec 3<>"/dev/tcp/127.0.0.1/$1" && printf 'GET / HTTP/1.0\r\n\r\n' >&3 && cat <&3) 2>/dev/null) &&
      [ -n "$answer" ] && { printf '%s\n' "$answer" | head -n 1; return 0; }
    sleep 0.1
  done
  return 1
}

# A run expected to fail: its status and the text its diagnostic must hold; no service may listen
# on its port after it. took_ms: how long it ran.
refused() {  # what status text port name host [VARIABLE=VALUE | --OPTION ...] -- arguments...
  local what=$1 status=$2 text=$3 port=$4 output code=0 started=${EPOCHREALTIME/./}
  shift 4
  output=$(run_in_root "$@" 2>&1) || code=$?
  took_ms=$(((${EPOCHREALTIME/./} - started) / 1000))
  if [ "$code" -ne "$status" ] || [[ $output != *"$text"* ]]; then
    fail "$what: status $code (wanted $status, and \"$text\"): $output"
  else
    echo "$what: refused in $took_ms ms (${output##*$'\n'})"
  fi
  if listening "$port"; then fail "a service listens on port $port after: $what"; fi
}

# A run expected to deploy: the release extracted, the service answering on its port. took_ms:
# how long the run took, empty when it failed.
deployed() {  # what port name host [VARIABLE=VALUE | --OPTION ...] -- arguments...
  local what=$1 port=$2 name=$3 answer started=${EPOCHREALTIME/./}
  shift 2
  took_ms=""
  # Its output goes to a file: the service inherits it, and would hold a pipe open.
  if ! run_in_root "$@" >"$scratch/$name.log" 2>&1; then
    fail "$what: the deployment failed: $(cat "$scratch/$name.log")"
    return
  fi
  took_ms=$(((${EPOCHREALTIME/./} - started) / 1000))
  [ -x "$root/opt/$name/1.2.0/kestrix-web" ] || fail "$what: the release was not extracted"
  if answer=$(ask_service "$port"); then
    echo "$what: deployed in $took_ms ms; the service answers on port $port: $answer"
  else
    fail "$what: nothing answers on port $port"
  fi
}

# The last run ended within a few seconds (a hang, or a wait the resolver's options should have
# cut short, takes far longer).
within_seconds() {  # seconds what
  if [ -z "$took_ms" ] || [ "$took_ms" -gt $(($1 * 1000)) ]; then
    fail "$2: took ${took_ms:-?} ms, more than $1 s"
  fi
}

if ! help=$(run_in_root help 127.0.0.1 -- --help 2>&1) || [[ $help != *Usage:* ]]; then
  fail "--help in the empty root: $help"
fi

port=$(free_port)
refused "without a CA bundle" 1 "no trusted certificates found" "$port" untrusted 127.0.0.1 -- \
  --port "$port" --auto-launch false

cp "$mirror_dir/certs/ca.pem" "$root/etc/ssl/cert.pem"
port=$(free_port)
refused "with SSL_CERT_DIR alone, an empty one" 1 \
  "no trusted certificates found: SSL_CERT_DIR is /tmp, which holds no certificates under hashed names" \
  "$port" own-dir 127.0.0.1 SSL_CERT_DIR=/tmp -- --port "$port" --auto-launch false

for host in 127.0.0.1 localhost; do
  port=$(free_port)
  deployed "from https://$host" "$port" "by-$host" "$host" -- --port "$port" --auto-launch true
  entry=$root/root/.config/autostart/kestrix-deploy.desktop
  grep -qx "Exec=/opt/by-$host/kestrix-deploy" "$entry" 2>/dev/null ||
    fail "$host: no start-at-login entry for /opt/by-$host under the home from /etc/passwd"
  rm -f "$entry"
done

# A user that /etc/passwd does not list (as one from LDAP would be), without HOME.
mkdir -p "$root/opt/unlisted"
chown 4242:4242 "$root/opt/unlisted"
port=$(free_port)
refused "a user /etc/passwd does not list" 101 \
  "Couldn't check auto launch: no home directory: HOME is unset or empty and /etc/passwd gives none for user ID 4242" \
  "$port" unlisted 127.0.0.1 --setuid=4242 --setgid=4242 -- --port "$port" --auto-launch true

# Through the https:// proxy: trusted by the bundle found when it holds the proxy's CA; refused,
# and named, when the store chosen (here SSL_CERT_FILE) vouches for the mirror only.
proxied=https_proxy=https://127.0.0.1:$proxy_port
cat "$mirror_dir/certs/ca.pem" "$proxy_dir/ca.pem" >"$root/etc/ssl/cert.pem"
cp "$mirror_dir/certs/ca.pem" "$root/etc/ssl/mirror-ca.pem"
port=$(free_port)
deployed "through an https:// proxy" "$port" proxied 127.0.0.1 "$proxied" -- \
  --port "$port" --auto-launch false
port=$(free_port)
refused "through an https:// proxy that SSL_CERT_FILE does not vouch for" 1 \
  "the proxy's certificate was refused (the proxy at 127.0.0.1 port $proxy_port)" \
  "$port" proxy-refused 127.0.0.1 "$proxied" SSL_CERT_FILE=/etc/ssl/mirror-ca.pem -- \
  --port "$port" --auto-launch false
cp "$mirror_dir/certs/ca.pem" "$root/etc/ssl/cert.pem"

wrapper=("$without_getrandom")
port=$(free_port)
refused "a kernel without getrandom, no /dev/urandom" 1 \
  "no random numbers for TLS: this kernel has no getrandom system call" "$port" no-random \
  127.0.0.1 -- --port "$port" --auto-launch false
wrapper=()

# Name servers of the test's own on port 53: 127.0.0.2 never answers; 127.0.0.1 gives
# loopback.test, a name the mirror's certificate holds, the address 127.0.0.1.
start_tool "$scratch/dead-dns.port" "$dns_responder" --listen 127.0.0.2 --port 53 --silent
start_tool "$scratch/dns.port" "$dns_responder" --listen 127.0.0.1 --port 53 \
  --answer loopback.test=127.0.0.1
printf 'nameserver 127.0.0.2\noptions timeout:1 attempts:1\n' >"$root/etc/resolv.conf"
port=$(free_port)
refused "a dead name server, timeout:1 attempts:1" 1 \
  "Error: Failed to look up the newest version at 'https://loopback.test:$mirror_port/v1/package/gh/portable/kestrix-backend'

Caused by:
    0: Couldn't resolve host name
    1: Could not resolve host: loopback.test" \
  "$port" dead-dns loopback.test -- --port "$port" --auto-launch false
within_seconds 5 "a dead name server, timeout:1 attempts:1"

printf 'nameserver 127.0.0.2\nnameserver 127.0.0.1\n' >"$root/etc/resolv.conf"
port=$(free_port)
deployed "a dead name server, then a good one, RES_OPTIONS timeout:1 attempts:1" "$port" \
  second-dns loopback.test "RES_OPTIONS=timeout:1 attempts:1" -- --port "$port" --auto-launch false
within_seconds 6 "a dead name server, then a good one"

printf 'nameserver 127.0.0.2\n' >"$root/etc/resolv.conf"
port=$(free_port)
refused "a dead name server, the stall interval 2 s" 1 "Resolving timed out after" "$port" \
  stalled-dns loopback.test KESTRIX_STALL_SECONDS=2 -- --port "$port" --auto-launch false
within_seconds 5 "a dead name server, the stall interval 2 s"
rm -f "$root/etc/resolv.conf"

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "the self-contained installer deploys with nothing but itself"
