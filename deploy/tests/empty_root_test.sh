#!/usr/bin/env bash
# The self-contained installer with nothing but itself: a root file system holding only the
# binary, an /etc/passwd and the test CA where Alpine keeps its bundle (/etc/ssl/cert.pem); no
# loader, no C library, no /etc/hosts, no resolver configuration. There it deploys from the
# release mirror on loopback, addressed once as 127.0.0.1 and once as localhost, with no trust
# settings in its environment and no HOME (the home comes from /etc/passwd), and the stand-in
# service it starts answers on its port. Without the bundle it refuses the mirror and says that it
# found no certificates; with SSL_CERT_DIR alone it trusts that directory only; a user that
# /etc/passwd does not list stops for want of a home. First the ELF facts: the installer and the
# stand-in have no program interpreter and need no shared library.
#   empty_root_test.sh INSTALLER MIRROR RELEASE_ZIP STANDIN
# Needs root (chroot through unshare); exits 77 (skipped) without it.
set -euo pipefail
installer=$1 mirror=$2 release_zip=$3 standin=$4
failures=0
fail() { echo "FAILED: $*" >&2; failures=$((failures + 1)); }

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

if [ "$(id -u)" -ne 0 ] || ! unshare --mount true 2>/dev/null; then
  echo "skipped the run in an empty root: needs root and mount namespaces (unshare --mount)"
  [ "$failures" -eq 0 ] || exit 1
  exit 77
fi

scratch=$(mktemp -d "${TMPDIR:-/tmp}/kestrix-empty-root.XXXXXX")
scratch=$(cd "$scratch" && pwd -P)  # the service is found by its executable's path
root=$scratch/root mirror_dir=$scratch/mirror
mirror_pid=""

# The processes whose executable is the service deployed into the root (into /opt/NAME).
service_pids() {  # [name]
  local entry
  for entry in /proc/[0-9]*; do
    case $(readlink "$entry/exe" 2>/dev/null) in
      "$root"/opt/${1:-*}/*/kestrix-web) echo "${entry#/proc/}" ;;
    esac
  done
}
cleanup() {
  local pid
  for pid in $(service_pids); do kill "$pid" 2>/dev/null || true; done
  if [ -n "$mirror_pid" ]; then
    kill "$mirror_pid" 2>/dev/null || true
    wait "$mirror_pid" 2>/dev/null || true
  fi
  for _ in $(seq 50); do [ -z "$(service_pids)" ] && break; sleep 0.1; done
  rm -rf "$scratch"
}
trap cleanup EXIT

free_port() {
  local used port
  used=$(awk 'FNR > 1 { split($2, a, ":"); print a[2] }' /proc/net/tcp /proc/net/tcp6 2>/dev/null | sort -u)
  while :; do
    port=$((20000 + RANDOM % 40000))
    grep -qx "$(printf '%04X' "$port")" <<<"$used" || { echo "$port"; return; }
  done
}

# The root: nothing of the machine. The installer is copied into each program directory below.
mkdir -p "$root/etc/ssl" "$root/root" "$root/proc" "$root/tmp" "$root/opt"
chmod 1777 "$root/tmp"
echo 'root:x:0:0:root:/root:/bin/sh' >"$root/etc/passwd"

# The mirror on loopback, serving one release whose kestrix-web is the stand-in.
mkdir -p "$mirror_dir/certs"
"$release_zip" --release 1.2.0 "$mirror_dir" "kestrix-web=$standin" >/dev/null
"$mirror" --root "$mirror_dir" --owner portable --versions 1.2.0 --cert-dir "$mirror_dir/certs" \
  --port-file "$mirror_dir/port" >/dev/null &
mirror_pid=$!
for _ in $(seq 100); do [ -s "$mirror_dir/port" ] && break; sleep 0.1; done
[ -s "$mirror_dir/port" ] || { echo "FAILED: the mirror did not start" >&2; exit 1; }
mirror_port=$(cat "$mirror_dir/port")

# Runs the installer of program directory /opt/NAME inside the root, against the mirror at HOST,
# with no HOME and no trust settings; extra variables and unshare's options (another user) come
# before the installer's own arguments, up to "--".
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
  printf 'interactive: false\n' >"$root/opt/$name/deploy-config.yml"
  env -i KESTRIX_LOOKUP_BASE_URL="$url" KESTRIX_DOWNLOAD_BASE_URL="$url" \
    KESTRIX_REPOSITORY_OWNER=portable "${variables[@]}" \
    unshare --mount --mount-proc --root="$root" --wd="/opt/$name" "${options[@]}" \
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

# A run expected to fail: its status and the text its diagnostic must hold.
refused() {  # what status text name host [VARIABLE=VALUE | --OPTION ...] -- arguments...
  local what=$1 status=$2 text=$3 output code=0
  shift 3
  output=$(run_in_root "$@" 2>&1) || code=$?
  if [ "$code" -ne "$status" ] || [[ $output != *"$text"* ]]; then
    fail "$what: status $code (wanted $status, and \"$text\"): $output"
  else
    echo "$what: refused (${output##*$'\n'})"
  fi
  [ -z "$(service_pids "$1")" ] || fail "a service runs after: $what"
}

if ! help=$(run_in_root help 127.0.0.1 -- --help 2>&1) || [[ $help != *Usage:* ]]; then
  fail "--help in the empty root: $help"
fi

refused "without a CA bundle" 1 "no trusted certificates found" untrusted 127.0.0.1 -- \
  --port "$(free_port)" --auto-launch false

cp "$mirror_dir/certs/ca.pem" "$root/etc/ssl/cert.pem"
refused "with SSL_CERT_DIR alone, an empty one" 1 "SSL certificate problem" own-dir 127.0.0.1 \
  SSL_CERT_DIR=/tmp -- --port "$(free_port)" --auto-launch false

for host in 127.0.0.1 localhost; do
  port=$(free_port) dir=$root/opt/by-$host
  # Its output goes to a file: the service inherits it, and would hold a pipe open.
  if run_in_root "by-$host" "$host" -- --port "$port" --auto-launch true >"$scratch/$host.log" 2>&1; then
    echo "deployed in the empty root from https://$host"
    [ -x "$dir/1.2.0/kestrix-web" ] || fail "$host: the release was not extracted"
    entry=$root/root/.config/autostart/kestrix-deploy.desktop
    grep -qx "Exec=/opt/by-$host/kestrix-deploy" "$entry" 2>/dev/null ||
      fail "$host: no start-at-login entry for /opt/by-$host under the home from /etc/passwd"
    rm -f "$entry"
    if answer=$(ask_service "$port"); then
      echo "the service answers on port $port: $answer"
    else
      fail "$host: nothing answers on port $port"
    fi
  else
    fail "the deployment from https://$host in the empty root failed: $(cat "$scratch/$host.log")"
  fi
done

# A user that /etc/passwd does not list (as one from LDAP would be), without HOME.
mkdir -p "$root/opt/unlisted"
chown 4242:4242 "$root/opt/unlisted"
refused "a user /etc/passwd does not list" 101 \
  "Couldn't check auto launch: no home directory: HOME is unset or empty and /etc/passwd gives none for user ID 4242" \
  unlisted 127.0.0.1 --setuid=4242 --setgid=4242 -- --port "$(free_port)" --auto-launch true

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "the self-contained installer deploys with nothing but itself"
