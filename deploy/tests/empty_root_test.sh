#!/usr/bin/env bash
# The self-contained installer in an empty system: a root file system holding nothing but this
# machine's C library (the loader, libc, libm), an /etc/passwd and the test CA where Fedora and
# RHEL keep their bundle. There it deploys from the release mirror on loopback with no trust
# settings in its environment, and the stand-in service it starts answers on its port; without
# the bundle it refuses the mirror. First the binary's own dynamic needs: the C library only, and
# no glibc symbol version newer than 2.34.
#   empty_root_test.sh INSTALLER MIRROR RELEASE_ZIP STANDIN
# Needs root (chroot through unshare); exits 77 (skipped) without it.
set -euo pipefail
installer=$1 mirror=$2 release_zip=$3 standin=$4
newest_glibc=2.34
failures=0
fail() { echo "FAILED: $*" >&2; failures=$((failures + 1)); }

if [ ! -x "$installer" ]; then
  echo "FAILED: $installer is missing: scripts/build-portable builds it" >&2
  exit 1
fi

for program in "$installer" "$standin"; do
  needed=$(readelf -d "$program" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | sort | tr '\n' ' ')
  others=$(tr ' ' '\n' <<<"$needed" | grep -vxE 'libc\.so\.6|libm\.so\.6|ld-linux-x86-64\.so\.2|' || true)
  [ -z "$others" ] || fail "$(basename "$program") needs more than the C library: $needed"
  newest=$(objdump -T "$program" | grep -o 'GLIBC_[0-9.]*' | sed 's/GLIBC_//' | sort -uV | tail -n 1)
  [ "$(printf '%s\n%s\n' "$newest" "$newest_glibc" | sort -V | tail -n 1)" = "$newest_glibc" ] ||
    fail "$(basename "$program") needs glibc $newest (at most $newest_glibc wanted)"
  echo "$(basename "$program"): needs ${needed}(newest symbol version GLIBC_$newest)"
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

# The processes whose executable is the service deployed into the root.
service_pids() {
  local entry
  for entry in /proc/[0-9]*; do
    case $(readlink "$entry/exe" 2>/dev/null) in "$root"/*/kestrix-web) echo "${entry#/proc/}" ;; esac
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

# The root: the C library as this machine's loader finds it, and nothing else of the machine.
mkdir -p "$root/etc/pki/tls/certs" "$root/root" "$root/proc" "$root/tmp" "$root/opt"
chmod 1777 "$root/tmp"
interpreter=$(readelf -l "$installer" | sed -n 's/.*Requesting program interpreter: \(.*\)]/\1/p')
install -D "$(readlink -f "$interpreter")" "$root$interpreter"
ldd "$installer" | awk '$1 ~ /^lib[cm]\.so\.6$/ && $2 == "=>" { print $3 }' | while read -r library; do
  install -D "$(readlink -f "$library")" "$root$library"
done
echo 'root:x:0:0:root:/root:/bin/sh' >"$root/etc/passwd"
echo "empty root: $(cd "$root" && find . -type f | sort | tr '\n' ' ')"

# The mirror on loopback, serving one release whose kestrix-web is the stand-in.
mkdir -p "$mirror_dir/certs"
"$release_zip" --release 1.2.0 "$mirror_dir" "kestrix-web=$standin" >/dev/null
"$mirror" --root "$mirror_dir" --owner portable --versions 1.2.0 --cert-dir "$mirror_dir/certs" \
  --port-file "$mirror_dir/port" >/dev/null &
mirror_pid=$!
for _ in $(seq 100); do [ -s "$mirror_dir/port" ] && break; sleep 0.1; done
[ -s "$mirror_dir/port" ] || { echo "FAILED: the mirror did not start" >&2; exit 1; }
mirror_url=https://127.0.0.1:$(cat "$mirror_dir/port")

# Runs the installer of program directory /opt/NAME inside the root, with no HOME (it comes
# from /etc/passwd) and no trust settings.
run_in_root() {  # name, arguments...
  local name=$1
  shift
  mkdir -p "$root/opt/$name"
  cp "$installer" "$root/opt/$name/kestrix-deploy"
  printf 'interactive: false\n' >"$root/opt/$name/deploy-config.yml"
  env -i KESTRIX_LOOKUP_BASE_URL="$mirror_url" KESTRIX_DOWNLOAD_BASE_URL="$mirror_url" \
    KESTRIX_REPOSITORY_OWNER=portable \
    unshare --mount --mount-proc --root="$root" --wd="/opt/$name" "/opt/$name/kestrix-deploy" "$@" \
    </dev/null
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

if ! help=$(run_in_root help --help 2>&1) || [[ $help != *Usage:* ]]; then
  fail "--help in the empty root: $help"
fi

# Without any CA bundle, the mirror is refused.
port=$(free_port)
if refused=$(run_in_root untrusted --port "$port" --auto-launch false 2>&1); then
  fail "deployed with no CA bundle in the root: $refused"
elif [[ $refused != *certificate* ]]; then
  fail "without a CA bundle, not refused for the certificate: $refused"
else
  echo "without a CA bundle: refused (${refused##*$'\n'})"
fi
[ -z "$(service_pids)" ] || fail "a service runs after the refused deployment"

cp "$mirror_dir/certs/ca.pem" "$root/etc/pki/tls/certs/ca-bundle.crt"
port=$(free_port)
# Its output goes to a file: the service inherits it, and would hold a pipe open.
if run_in_root trusted --port "$port" --auto-launch true >"$scratch/trusted.log" 2>&1; then
  echo "deployed in the empty root"
  [ -x "$root/opt/trusted/1.2.0/kestrix-web" ] || fail "the release was not extracted"
  [ -f "$root/root/.config/autostart/kestrix-deploy.desktop" ] ||
    fail "no start-at-login entry under the home from /etc/passwd"
  if answer=$(ask_service "$port"); then
    echo "the service answers on port $port: $answer"
  else
    fail "nothing answers on port $port"
  fi
else
  fail "the deployment in the empty root failed: $(cat "$scratch/trusted.log")"
fi

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "the self-contained installer deploys in an empty system"
