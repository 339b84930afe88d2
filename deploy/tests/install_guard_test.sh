#!/bin/sh
# The install guard: `cmake --install BUILD --prefix P` lays out a program directory only in a new
# or empty directory, or in an earlier installation (one that holds kestrix-deploy), and never in
# a shared directory however it is written. Every case installs below DESTDIR, a scratch root, so
# that a guard that let a shared directory through would write there, not into the real /usr.
#
#   install_guard_test.sh BUILD_DIR
set -eu
build=$1
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failures=0

# CASE EXPECTED PREFIX [SETUP]: EXPECTED is "installs" or "refuses"; SETUP runs in DESTDIR/PREFIX,
# made a directory first, unless SETUP is "file", which puts a file there instead.
case_() {
  name=$1 expected=$2 prefix=$3 setup=${4:-}
  root=$scratch/$name
  mkdir -p "$root"
  target=$root$prefix
  if [ "$setup" = file ]; then
    mkdir -p "${target%/*}" && : >"$target"
  elif [ -n "$setup" ]; then
    mkdir -p "$target" && (cd "$target" && eval "$setup")
  fi
  before=$(cd "$root" && find . | sort)
  if DESTDIR=$root cmake --install "$build" --prefix "$prefix" >"$root.out" 2>&1; then got=installs; else got=refuses; fi
  if [ "$got" != "$expected" ]; then
    echo "FAIL $name: expected the install to be $expected for $prefix, it $got:" >&2
    sed 's/^/    /' "$root.out" >&2
    failures=$((failures + 1))
    return
  fi
  if [ "$got" = refuses ]; then
    after=$(cd "$root" && find . | sort)
    if [ "$before" != "$after" ]; then
      echo "FAIL $name: refused, but files changed below $root" >&2
      failures=$((failures + 1))
      return
    fi
  elif [ ! -x "$target/kestrix-deploy" ]; then
    echo "FAIL $name: installed, but no $target/kestrix-deploy" >&2
    failures=$((failures + 1))
    return
  fi
  echo "ok   $name: $got $prefix"
}

case_ new-directory installs /opt/kestrix
case_ empty-directory installs /opt/kestrix 'true'
case_ earlier-installation installs /opt/kestrix 'touch kestrix-deploy deploy.log && mkdir 1.2.0'
case_ foreign-files refuses /opt 'mkdir google && touch google/chrome'
case_ home-directory refuses /home/user 'touch .profile'
case_ only-a-hidden-file refuses /srv/kestrix 'touch .keep'
case_ etc refuses /etc 'touch passwd'
case_ usr-local-bin refuses /usr/local/bin 'touch tool'
case_ root refuses /
case_ usr refuses /usr
case_ usr-local refuses /usr/local
case_ usr-dot-local refuses /usr/./local
case_ usr-local-slashes refuses //usr//local/
case_ usr-parent-local refuses /usr/lib/../local
case_ a-file-in-its-place refuses /opt/kestrix file

[ "$failures" -eq 0 ] || { echo "$failures case(s) failed" >&2; exit 1; }
