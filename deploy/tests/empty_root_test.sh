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
# too; the last value of an option wins, attempts:0 asks no server, a fourth server is never
# asked, search . asks for the name itself, and rotate starts at a random server. No password of
# an address or a proxy reaches an output or deploy.log, whatever the failure. On a kernel without
# getrandom, this root (no /dev) has no random numbers for TLS, and the failure says so. First the ELF facts: the installer and the stand-in have no program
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

# No password of an address reaches what a run shows: its standard output and error, its
# deploy.log. One row an address or a proxy holding the password: the variable, its value, the
# status and the start of the diagnostic. (The mirror's 404 is a JSON object: the lookup takes the
# fallback version, and the download meets the 404.) The proxy of the last row, whose CA is trusted, answers
# every CONNECT 407; the first proxy's certificate is refused, its CA no longer trusted.
mkdir "$scratch/proxy-407"
start_tool "$scratch/proxy-407/port" "$proxy" --cert-dir "$scratch/proxy-407" \
  --authentication-required
cat "$scratch/proxy-407/ca.pem" >>"$root/etc/ssl/cert.pem"
secret=alice:S3cr3tPW
mirror_url=https://127.0.0.1:$mirror_port closed=127.0.0.1:$(free_port) untrusted=127.0.0.1:$proxy_port
password_rows=(
  "KESTRIX_LOOKUP_BASE_URL|https://$secret@$closed|1|Error: Failed to look up the newest version at 'https://***@$closed/v1/package/gh/portable/"
  "KESTRIX_LOOKUP_BASE_URL|https://$secret@127.0.0.1:$mirror_port/missing|101|kestrix-deploy: Failed to read the archive: Not a zip archive (the server answered 404 Not Found)"
  "KESTRIX_LOOKUP_BASE_URL|https://$secret@$untrusted|1|Error: Failed to look up the newest version at 'https://***@$untrusted/v1/package/gh/portable/"
  "KESTRIX_DOWNLOAD_BASE_URL|https://$secret@$closed|101|kestrix-deploy: Failed to Download from 'https://***@$closed/cli/v1.2.0/"
  "KESTRIX_DOWNLOAD_BASE_URL|https://$secret@127.0.0.1:$mirror_port/missing|101|kestrix-deploy: Failed to read the archive: Not a zip archive (the server answered 404 Not Found)"
  "KESTRIX_DOWNLOAD_BASE_URL|https://$secret@$untrusted|101|kestrix-deploy: Failed to Download from 'https://***@$untrusted/cli/v1.2.0/"
  "https_proxy|https://$secret@PW@$untrusted|101|kestrix-deploy: https_proxy is not an address libcurl can read: Bad hostname"
  "HTTPS_PROXY|https://$secret/PW@$untrusted|101|kestrix-deploy: HTTPS_PROXY is not an address libcurl can read: Port number"
  "all_proxy|https://$secret#PW@$untrusted|101|kestrix-deploy: all_proxy is not an address libcurl can read: Port number"
  "ALL_PROXY|https://$secret@127.0.0.1:99999|101|kestrix-deploy: ALL_PROXY is not an address libcurl can read: Port number"
  "https_proxy|https://$secret@127.0.0.1:$(cat "$scratch/proxy-407/port")|1|Error: Failed to look up the newest version at '$mirror_url/v1/package/gh/portable/"
)
password_row=0
for row in "${password_rows[@]}"; do
  IFS='|' read -r variable value status text <<<"$row"
  port=$(free_port) name=password-$((++password_row))
  code=0
  run_in_root "$name" 127.0.0.1 "$variable=$value" -- --port "$port" --auto-launch false \
    >"$scratch/$name.out" 2>"$scratch/$name.err" || code=$?
  # (No deploy.log when the run stops before its logging is set up.)
  shown=$(cat "$scratch/$name.out" "$scratch/$name.err" "$root/opt/$name/deploy.log" 2>/dev/null || true)
  if [ "$code" -ne "$status" ] || [[ $(cat "$scratch/$name.err") != "$text"* ]]; then
    fail "$variable with a password: status $code (wanted $status, and \"$text\"): $shown"
  elif [[ $shown == *S3cr3tPW* || $shown == *alice* ]]; then
    fail "$variable with a password: the password is shown: $shown"
  else
    echo "$variable with a password: refused, shown without it ($(head -n 1 "$scratch/$name.err"))"
  fi
done
cp "$mirror_dir/certs/ca.pem" "$root/etc/ssl/cert.pem"

wrapper=("$without_getrandom")
port=$(free_port)
refused "a kernel without getrandom, no /dev/urandom" 1 \
  "no random numbers for TLS: this kernel has no getrandom system call (Linux before 3.17), and /dev/urandom and /dev/random cannot be read" \
  "$port" no-random \
  127.0.0.1 -- --port "$port" --auto-launch false
wrapper=()

# Name servers of the test's own on port 53: 127.0.0.2 never answers; 127.0.0.1 gives
# loopback.test, a name the mirror's certificate holds, the address 127.0.0.1.
start_tool "$scratch/dead-dns.port" "$dns_responder" --listen 127.0.0.2 --port 53 --silent
start_tool "$scratch/dns.port" "$dns_responder" --listen 127.0.0.1 --port 53 \
  --answer loopback.test=127.0.0.1 --answer loopback=127.0.0.1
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

# The resolver's points as the C library takes them. The last value of an option wins, in the file
# and in RES_OPTIONS alike (which still overrides the file): 1 s here, where the first values
# would make 15 s.
printf 'nameserver 127.0.0.2\noptions timeout:5 attempts:3\noptions attempts:1\n' \
  >"$root/etc/resolv.conf"
port=$(free_port)
refused "the last value of an option" 1 "Could not resolve host: loopback.test" "$port" \
  last-option loopback.test "RES_OPTIONS=timeout:5 timeout:1" -- --port "$port" --auto-launch false
within_seconds 5 "the last value of an option"

# attempts:0, or below, asks no server: the lookup fails at once, though the server would answer.
# (These cases look up at a closed port: a name resolved is refused there, rather than deployed.)
closed_lookup=KESTRIX_LOOKUP_BASE_URL=https://loopback.test:$(free_port)
for attempts in 0 -1; do
  printf 'nameserver 127.0.0.1\noptions attempts:%s\n' "$attempts" >"$root/etc/resolv.conf"
  port=$(free_port)
  refused "attempts:$attempts" 1 "Could not resolve host: loopback.test" "$port" \
    "attempts$attempts" loopback.test "$closed_lookup" -- --port "$port" --auto-launch false
  within_seconds 2 "attempts:$attempts"
done

# The first three name servers alone: a fourth that answers is never asked (127.0.0.3 and
# 127.0.0.4 have no server, and refuse at once).
printf 'nameserver 127.0.0.%s\n' 2 3 4 1 >"$root/etc/resolv.conf"
printf 'options timeout:1 attempts:1\n' >>"$root/etc/resolv.conf"
port=$(free_port)
refused "four name servers, the fourth answering" 1 "Could not resolve host: loopback.test" \
  "$port" fourth-dns loopback.test "$closed_lookup" -- --port "$port" --auto-launch false
within_seconds 5 "four name servers, the fourth answering"

# search . (systemd-resolved's stub) asks for a single-label name itself: it resolves, and the
# mirror, whose certificate does not hold that name, is then refused.
printf 'nameserver 127.0.0.1\nsearch .\n' >"$root/etc/resolv.conf"
port=$(free_port)
refused "search . and a single-label name" 1 \
  "SSL: no alternative certificate subject name matches target host name 'loopback'" "$port" \
  search-root loopback -- --port "$port" --auto-launch false

# rotate starts each run at a random server: of 16 runs against a dead server and a good one, some
# start at the good one and are answered at once, others wait out the dead one's second first
# (without rotate, every run would).
printf 'nameserver 127.0.0.2\nnameserver 127.0.0.1\noptions rotate timeout:1 attempts:1\n' \
  >"$root/etc/resolv.conf"
answered_at_once=0 waited=0
for round in $(seq 16); do
  port=$(free_port) started=${EPOCHREALTIME/./}
  output=$(run_in_root "rotate-$round" loopback.test "$closed_lookup" -- \
    --port "$port" --auto-launch false 2>&1) || true
  took_ms=$(((${EPOCHREALTIME/./} - started) / 1000))
  [[ $output == *"Couldn't connect to server"* ]] ||
    fail "rotate, run $round: not resolved and refused: $output"
  if [ "$took_ms" -lt 700 ]; then answered_at_once=$((answered_at_once + 1)); else waited=$((waited + 1)); fi
done
echo "rotate: $answered_at_once of 16 runs answered at once, $waited waited for the dead server"
if [ "$answered_at_once" -eq 0 ] || [ "$waited" -eq 0 ]; then
  fail "rotate: $answered_at_once runs answered at once, $waited waited: the first server is not random"
fi
rm -f "$root/etc/resolv.conf"

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "the self-contained installer deploys with nothing but itself"
