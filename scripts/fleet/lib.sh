# shellcheck shell=bash
# The machinery of scripts/test-fleet, which sources it: an sshd of its own on a loopback port
# with throw-away keys and a test account, release mirrors on loopback, the inventory, the
# playbook runs, the checks, and the cleanup that stops everything it started by process id.
# The cases (the hosts, the plays and what each must show) are scripts/test-fleet's.
#
# The cases fill in the tables declared below: hosts (their names) and, for each host, port, binary,
# mirror_of, user_of, auto_launch and restart_of; where they are set, proxy_of (the host asks
# the installer's built-in lookup address through that proxy instead of its mirror), download_of
# (a download address of its own), health_of (its health window, none by default) and vars_of
# (more of its variables, as YAML lines); the functions below read them. Every host's environment
# holds the test's secret, $fleet_secret, which no command line and no log may show.

# shellcheck source=scripts/lib/rules.sh
source "$(dirname "${BASH_SOURCE[0]}")/../lib/rules.sh"

# The hosts and their settings, which the cases fill in (see above).
hosts=()
declare -A port binary mirror_of user_of auto_launch restart_of proxy_of download_of health_of
declare -A vars_of
declare -A mirror_pid mirror_url
account="" sshd_pid="" holder_pid="" stall_pid="" watcher_pids=()
declare -A play_pid
passed=0 failed=0
fleet_secret=fleet-secret-$RANDOM$RANDOM

skip() {
  echo "test-fleet: skipped: $*"
  echo "test-fleet: 0 passed, 0 failed, 1 skipped"
  exit 0
}

# fleet_begin [INSTALLER]: builds the tools (and the installer when none is given), makes the
# scratch directory and sets the cleanup up. Sets root, installer, tools, scratch and started.
fleet_begin() {
  installer=${1:-${KESTRIX_DEPLOY:-}}
  [ -z "$installer" ] || installer=$(realpath "$installer")
  cd "$(dirname "${BASH_SOURCE[0]}")/../.." || exit 1
  root=$(pwd -P)
  [ "$(id -u)" -eq 0 ] || skip "needs root, to create the test account and to run an sshd for it"

  scripts/setup
  sshd_program=/usr/sbin/sshd
  [ -x "$sshd_program" ] || skip "no $sshd_program (Debian's openssh-server)"
  local targets=(kestrix-mirror kestrix-release-zip kestrix-settings kestrix-web-standin) built
  if [ -z "$installer" ]; then
    installer=build/deploy/kestrix-deploy
    targets+=(kestrix-deploy)
  fi
  cmake --preset dev >/dev/null
  if ! built=$(cmake --build build --target "${targets[@]}" 2>&1); then
    printf '%s\n' "$built" >&2
    exit 1
  fi
  [ -x "$installer" ] || { echo "no installer at $installer" >&2; exit 2; }
  installer=$(realpath "$installer")
  tools=$root/build/deploy/tools
  kestrix_settings=$tools/kestrix-settings
  started=$(date +%s)

  # Readable for the test account, which needs its own program directory and the authorized keys.
  scratch=$(mktemp -d "${TMPDIR:-/tmp}/kestrix-fleet.XXXXXX")
  scratch=$(cd "$scratch" && pwd -P)  # the services' paths are matched against /proc/PID/exe
  chmod 0755 "$scratch"
  ports_ledger=$scratch/ports  # no port is handed out twice
  trap cleanup EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
  # The controller's environment, clean and its own: no proxies, no ANSIBLE_* settings from
  # outside.
  controller=(env -i PATH="$PATH" HOME="$scratch/controller" LC_ALL=C.UTF-8 TMPDIR="$scratch/tmp"
              ANSIBLE_CONFIG="$scratch/ansible.cfg" ANSIBLE_NOCOLOR=1)
}

# "PID HOST" for every running service deployed into one of the scratch program directories.
service_pids() {
  # find reports the processes it may not look into, and exits 1 for them.
  { find /proc -mindepth 2 -maxdepth 2 -path '/proc/[0-9]*/exe' -printf '%h\t%l\n' 2>/dev/null ||
      true; } |
    awk -F '\t' -v prefix="$scratch/" '
      index($2, prefix) == 1 {
        n = split(substr($2, length(prefix) + 1), part, "/")
        if (n == 4 && part[1] ~ /^host/ && part[2] == "program" && part[4] == "kestrix-web")
          print substr($1, 7), part[1]
      }'
}

pids_of() { service_pids | awk -v host="$1" '$2 == host { print $1 }'; }

wait_gone() {
  local pid=$1
  for _ in $(seq 100); do
    [ -e "/proc/$pid" ] || return 0
    [ "$(awk '{ print $3 }' "/proc/$pid/stat" 2>/dev/null)" = Z ] && return 0
    sleep 0.05
  done
  return 1
}

stop_pid() {
  [ -n "$1" ] || return 0
  kill "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
  wait_gone "$1"
}

# The process ids of the role's lock holders (their argument list ends with the mark, the program
# directory and the lease) for the scratch program directories.
lock_holders() {
  local cmdline
  for cmdline in /proc/[0-9]*/cmdline; do
    tr '\0' '\n' 2>/dev/null <"$cmdline" | tail -n 3 |
      awk -v prefix="$scratch/" -v pid="${cmdline//[^0-9]/}" '
        NR == 1 && $0 == "kestrix_deploy role lock holder" { mark = 1 }
        NR == 2 && mark && index($0, prefix) == 1 { print pid }'
  done
}

# The role's lock holders that killed plays left in the scratch program directories.
stop_lock_holders() {
  local pid
  for pid in $(lock_holders); do stop_pid "$pid"; done
}

stop_services() {
  local pid host status=0
  while read -r pid host; do kill "$pid" 2>/dev/null || true; done < <(service_pids)
  while read -r pid host; do wait_gone "$pid" || status=1; done < <(service_pids)
  [ "$status" -eq 0 ] || echo "the services did not stop" >&2
  return "$status"
}

# The SSH connections Ansible keeps open for reuse, and the sshd sessions behind them.
close_connections() {
  local socket
  for socket in "$scratch"/cp/*; do
    [ -S "$socket" ] || continue
    ssh -o ControlPath="$socket" -O exit 127.0.0.1 >/dev/null 2>&1 || true
  done
}

remove_account() {
  local uid pid
  [ -n "$account" ] || return 0
  uid=$(id -u "$account" 2>/dev/null) || return 0
  # Left are at most its sessions of the sshd of this test, which end with their connections.
  for _ in $(seq 100); do
    [ -z "$(ps -o pid= -u "$uid")" ] && break
    sleep 0.05
  done
  for pid in $(ps -o pid= -u "$uid"); do kill "$pid" 2>/dev/null || true; done
  userdel "$account" 2>/dev/null || { sleep 1; userdel "$account"; }
}

cleanup() {
  local status=$?
  trap - EXIT INT TERM
  for name in "${!play_pid[@]}"; do kill_play "$name"; done
  stop_lock_holders
  stop_services || status=1
  stop_pid "$holder_pid"
  stop_pid "$stall_pid"
  for pid in "${watcher_pids[@]}"; do stop_pid "$pid"; done
  close_connections
  for name in "${!mirror_pid[@]}"; do stop_pid "${mirror_pid[$name]}"; done
  stop_pid "$sshd_pid"
  remove_account || status=1
  rm -rf "$scratch"
  [ "$status" -eq 0 ] && [ "$failed" -gt 0 ] && status=1
  echo "test-fleet: $(($(date +%s) - started)) s"
  echo "test-fleet: $passed passed, $failed failed"
  exit "$status"
}

# The body of the answer to GET / on a loopback port; empty when nothing answers. The request
# goes out in one write: the stand-in reads once and closes, and request bytes it left unread
# would reset the connection under the answer.
answer() {
  # shellcheck disable=SC2016  # the inner bash expands its own $1 and $2
  timeout 5 bash -c 'exec 3<>"/dev/tcp/127.0.0.1/$1" && cat >&3 <<<"$2" && cat <&3' \
    _ "$1" $'GET / HTTP/1.0\r\nHost: 127.0.0.1\r\n\r' 2>/dev/null | tr -d '\r' | sed '1,/^$/d'
}

nothing_answers() { [ -z "$(answer "$1")" ]; }

check() {
  local what=$1
  shift
  if "$@"; then
    passed=$((passed + 1))
    echo "ok: $what"
  else
    failed=$((failed + 1))
    echo "FAILED: $what" >&2
  fi
}

not() { ! "$@"; }

end_of_stage() {
  [ "$failed" -eq 0 ] || exit 1
}

program_of() { echo "$scratch/$1/program"; }
# publish MIRROR VERSION: the stand-in service as that release on the mirror; prints the archive.
publish() {
  "$tools/kestrix-release-zip" --release "$2" "$scratch/mirror-$1" \
    "kestrix-web=$tools/standin/kestrix-web-standin"
}

# start_mirror NAME VERSIONS: each mirror has a root and a certificate authority of its own.
start_mirror() {
  local name=$1 versions=$2 dir=$scratch/mirror-$1
  mkdir -p "$dir/certs"
  publish "$name" 1.2.0 >/dev/null
  echo "$versions" >"$dir/versions"
  "$tools/kestrix-mirror" --root "$dir" --owner fleet --versions-file "$dir/versions" \
    --cert-dir "$dir/certs" --port-file "$dir/port" >/dev/null &
  mirror_pid[$name]=$!
  for _ in $(seq 100); do
    [ -s "$dir/port" ] && break
    kill -0 "${mirror_pid[$name]}" 2>/dev/null || { echo "mirror $name did not start" >&2; exit 1; }
    sleep 0.1
  done
  [ -s "$dir/port" ] || { echo "mirror $name did not start" >&2; exit 1; }
  mirror_url[$name]=https://127.0.0.1:$(cat "$dir/port")
  echo "mirror $name: process ${mirror_pid[$name]}, $versions at ${mirror_url[$name]}"
}
# start_sshd: an sshd on 127.0.0.1 with throw-away keys, serving root and an account of the
# test's own (its HOME is host3's), and the controller's settings to reach it.
start_sshd() {
  local problem
  ssh_dir=$scratch/ssh
  mkdir -p "$ssh_dir" "$scratch/cp" "$scratch/controller" "$scratch/tmp"
  chmod 0700 "$scratch/cp" "$scratch/controller"
  ssh-keygen -q -t ed25519 -N '' -C kestrix-fleet-host -f "$ssh_dir/host_key"
  ssh-keygen -q -t ed25519 -N '' -C kestrix-fleet-client -f "$scratch/controller/client_key"
  cp "$scratch/controller/client_key.pub" "$ssh_dir/authorized_keys"
  chmod 0644 "$ssh_dir/authorized_keys"
  account=kfleet$((RANDOM % 90000 + 10000))
  while id "$account" >/dev/null 2>&1; do account=kfleet$((RANDOM % 90000 + 10000)); done
  mkdir -p "$scratch/host3/home"
  # The password '*' matches no password and, unlike the '!' of a locked account, lets a key in.
  if ! useradd --no-create-home --home-dir "$scratch/host3/home" --shell /bin/sh \
         --password '*' "$account"; then
    account=""
    skip "useradd could not create a test account"
  fi
  mkdir -p "$scratch/host3/tmp"
  chown -R "$account:" "$scratch/host3"
  echo "account $account, uid $(id -u "$account")"

  ssh_port=$(free_port)
  cat >"$ssh_dir/sshd_config" <<EOF
ListenAddress 127.0.0.1
Port $ssh_port
HostKey $ssh_dir/host_key
PidFile none
AuthorizedKeysFile $ssh_dir/authorized_keys
AllowUsers root $account
PermitRootLogin prohibit-password
PubkeyAuthentication yes
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
StrictModes no
X11Forwarding no
PermitUserEnvironment no
Subsystem sftp internal-sftp
EOF
  # sshd checks its directory for privilege separation before anything else.
  [ -d /run/sshd ] || install -d -m 0755 /run/sshd
  if ! problem=$("$sshd_program" -t -f "$ssh_dir/sshd_config" 2>&1); then
    skip "sshd cannot run here: $problem"
  fi
  "$sshd_program" -D -e -f "$ssh_dir/sshd_config" 2>"$ssh_dir/sshd.log" &
  sshd_pid=$!
  for _ in $(seq 100); do
    listening "$ssh_port" && break
    kill -0 "$sshd_pid" 2>/dev/null || { sshd_pid=""; skip "sshd did not start: $(cat "$ssh_dir/sshd.log")"; }
    sleep 0.05
  done
  listening "$ssh_port" || skip "sshd did not listen on port $ssh_port"
  echo "[127.0.0.1]:$ssh_port $(cut -d' ' -f1,2 "$ssh_dir/host_key.pub")" >"$scratch/controller/known_hosts"
  echo "sshd: process $sshd_pid on 127.0.0.1:$ssh_port"

  cat >"$scratch/ansible.cfg" <<EOF
[defaults]
forks = 10
[ssh_connection]
pipelining = True
control_path_dir = $scratch/cp
EOF
}

write_inventory() {
  local host program home remote_tmp mirror
  {
    echo "kestrix:"
    echo "  vars:"
    echo "    ansible_host: 127.0.0.1"
    echo "    ansible_port: $ssh_port"
    echo "    ansible_ssh_private_key_file: \"$scratch/controller/client_key\""
    echo "    ansible_ssh_common_args: >-"
    echo "      -o UserKnownHostsFile=$scratch/controller/known_hosts"
    echo "      -o StrictHostKeyChecking=yes -o IdentitiesOnly=yes -o BatchMode=yes"
    echo "    ansible_python_interpreter: /usr/bin/python3"
    echo "  hosts:"
    for host in "${hosts[@]}"; do
      program=$(program_of "$host") home=$scratch/$host/home mirror=${mirror_of[$host]}
      remote_tmp=$scratch/tmp/$host
      [ "${user_of[$host]}" = root ] || remote_tmp=$scratch/$host/tmp
      echo "    $host:"
      echo "      ansible_user: ${user_of[$host]}"
      echo "      ansible_remote_tmp: \"$remote_tmp\""
      echo "      kestrix_deploy_program_dir: \"$program\""
      echo "      kestrix_deploy_binary: \"${binary[$host]}\""
      echo "      kestrix_deploy_port: ${port[$host]}"
      echo "      kestrix_deploy_auto_launch: ${auto_launch[$host]}"
      echo "      kestrix_deploy_start_timeout: 10"
      echo "      kestrix_deploy_health_seconds: ${health_of[$host]:-0}"
      echo "      kestrix_deploy_restart: ${restart_of[$host]}"
      [ -z "${vars_of[$host]:-}" ] || printf '%s\n' "${vars_of[$host]}" | sed 's/^/      /'
      echo "      kestrix_deploy_environment:"
      echo "        HOME: \"$home\""
      echo "        KESTRIX_FLEET_TOKEN: \"$fleet_secret\""
      echo "        KESTRIX_DOWNLOAD_BASE_URL: \"${download_of[$host]:-${mirror_url[$mirror]}}\""
      if [ -n "${proxy_of[$host]:-}" ]; then
        echo "        https_proxy: \"${proxy_of[$host]}\""
      else
        echo "        KESTRIX_LOOKUP_BASE_URL: \"${mirror_url[$mirror]}\""
        echo "        KESTRIX_REPOSITORY_OWNER: fleet"
      fi
      echo "        SSL_CERT_FILE: \"$scratch/mirror-$mirror/certs/ca.pem\""
    done
  } >"$scratch/inventory.yml"
}

# play NAME DESCRIPTION [ANSIBLE-PLAYBOOK OPTIONS...]: runs the playbook and keeps its output in
# $scratch/play-NAME.log, shown indented; its exit status in $status.
play() {
  local name=$1 description=$2
  shift 2
  echo
  echo "== ansible-playbook, the $name play: $description"
  status=0
  local began=$SECONDS
  (cd "$scratch" &&
   "${controller[@]}" timeout 300 ansible-playbook -i "$scratch/inventory.yml" "$@" \
     "$root/contrib/ansible/deploy.yml" </dev/null >"$scratch/play-$name.log" 2>&1) || status=$?
  sed 's/^/    /' "$scratch/play-$name.log"
  echo "(the $name play took $((SECONDS - began)) s)"
}

# module_on HOST MODULE ARGUMENTS: one of the role's modules run alone on HOST, and what it says.
module_on() {
  local role=$root/contrib/ansible/roles/kestrix_deploy
  (cd "$scratch" &&
   "${controller[@]}" ANSIBLE_LIBRARY="$role/library" ANSIBLE_MODULE_UTILS="$role/module_utils" \
     timeout 60 ansible -i "$scratch/inventory.yml" "$1" -m "$2" -a "$3" </dev/null 2>&1)
}

# facts_on HOST PORT: what the role's read-only probe finds on HOST for PORT, run alone.
facts_on() {
  module_on "$1" kestrix_deploy_facts "program_dir=$(program_of "$1") port=$2 output_file=/dev/null"
}

# A host's field from the play's recap, e.g. recap first host1 changed; empty when the host is
# not in the recap.
recap() {
  sed -n '/^PLAY RECAP/,$p' "$scratch/play-$1.log" |
    sed -n "s/^$2 *:.* $3=\([0-9]*\).*/\1/p"
}

in_log() { grep -qF -- "$2" "$scratch/play-$1.log"; }

batches() { grep -c '^PLAY \[Deploy the Kestrix web service\]' "$scratch/play-$1.log"; }

check_status() {
  local name=$1 expected=$2
  if [ "$expected" = 0 ]; then
    check "the $name play ends with status 0" test "$status" -eq 0
  else
    check "the $name play fails (status $status)" test "$status" -ne 0
  fi
}

check_recap() {
  local name=$1 host=$2 changed=$3 failed_expected=$4 value
  value=$(recap "$name" "$host" changed)
  if [ "$changed" = "+" ]; then
    check "$host: the $name play reports changes ($value)" test "${value:-0}" -gt 0
  else
    check "$host: the $name play reports changed=$changed" test "$value" = "$changed"
  fi
  check "$host: the $name play reports failed=$failed_expected" \
    test "$(recap "$name" "$host" failed)" = "$failed_expected"
}

# Left out: not in the recap, or there only as skipped by the last look at the deployed hosts.
not_in_recap() {
  local ok
  ok=$(recap "$1" "$2" ok)
  check "$2: left out of the $1 play" test "${ok:-0}" = 0
}

# Checks that HOST's service, and only one, answers on PORT (its own by default) from its own
# program directory, as release VERSION (1.2.0 by default).
check_service() {
  local host=$1 on=${2:-${port[$1]}} version=${3:-1.2.0} program body count
  program=$(program_of "$host")
  body=$(answer "$on")
  check "$host: its own service $version answers on port $on (answer: ${body:-none})" \
    test "$body" = "kestrix-web $program/$version/kestrix-web on port $on"
  count=$(pids_of "$host" | wc -l)
  check "$host: one service runs (found $count)" test "$count" -eq 1
}

# settings_of PORT AUTO_LAUNCH: the settings file a deployment with those settings leaves, as the
# installer writes it.
settings_of() {
  write_settings "$scratch/expected-settings" --port "$1" --auto-launch "$2" --interactive false
  cat "$scratch/expected-settings"
}

check_settings() {
  local host=$1
  check "$host: deploy-config.yml holds the wished-for settings and no dialogue" \
    test "$(cat "$(program_of "$host")/deploy-config.yml")" = \
         "$(settings_of "${port[$host]}" "${auto_launch[$host]}")"
}

# The installer's "启动成功" lines in HOST's deploy.log, matched whole: the message alone, after
# the timestamp and level ("取消开机启动成功" ends alike).
launches() {
  grep -cE '^\[[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} INFO\] 启动成功$' \
    "$(program_of "$1")/deploy.log" 2>/dev/null || true
}


# The service's KESTRIX_LOOKUP_BASE_URL, as its process was started with.
service_mirror() {
  tr '\0' '\n' <"/proc/$(pids_of "$1")/environ" | sed -n 's/^KESTRIX_LOOKUP_BASE_URL=//p'
}

kill_service() {
  local pid
  for pid in $(pids_of "$1"); do stop_pid "$pid"; done
}

# listen_silently PORT WHAT: a plain listening socket on PORT, as any server would hold it, that
# takes connections into its backlog and never answers them; its process id in $listener_pid.
listen_silently() {
  python3 -c 'import socket, sys, time
s = socket.socket()
s.bind(("127.0.0.1", int(sys.argv[1])))
s.listen(64)
time.sleep(3600)' "$1" &
  listener_pid=$!
  for _ in $(seq 100); do
    listening "$1" && return 0
    sleep 0.05
  done
  echo "$2 did not listen" >&2
  exit 1
}

# Another program on PORT.
hold_port() {
  listen_silently "$1" "the port holder"
  holder_pid=$listener_pid
}

# A mirror that stalls: a transfer from it hangs until a time limit ends it.
start_stall() {
  listen_silently "$1" "the stalling mirror"
  stall_pid=$listener_pid
}

# watch_port PORT FILE: asks PORT for an answer every 20 ms until stopped, then writes to FILE the
# longest time in seconds that nothing answered, the number of asks and of unanswered ones.
watch_port() {
  python3 -c 'import signal, socket, sys, time
port, out = int(sys.argv[1]), sys.argv[2]
longest, down_since, asked, unanswered = 0.0, None, 0, 0
def finish(*_):
    gap = time.time() - down_since if down_since is not None else 0.0
    with open(out, "w") as handle:
        handle.write("%.3f %d %d\n" % (max(longest, gap), asked, unanswered))
    sys.exit(0)
signal.signal(signal.SIGTERM, finish)
while True:
    now, answered = time.time(), False
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1) as s:
            s.sendall(b"GET / HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n")
            answered = s.recv(64).startswith(b"HTTP/1.1 200")
    except OSError:
        pass
    asked += 1
    if answered and down_since is not None:
        longest, down_since = max(longest, now - down_since), None
    elif not answered:
        unanswered += 1
        down_since = now if down_since is None else down_since
    time.sleep(0.02)' "$1" "$2" &
  watcher_pids+=($!)
}

# watch_command_lines FILE: every command line on this machine, as an account of no privileges
# sees them with ps, about every 20 ms until stopped.
watch_command_lines() {
  setpriv --reuid=nobody --regid=nogroup --clear-groups \
    sh -c 'while :; do ps -eo args; sleep 0.02; done' >"$1" 2>&1 &
  watcher_pids+=($!)
}

stop_watchers() {
  local pid
  for pid in "${watcher_pids[@]}"; do stop_pid "$pid"; done
  watcher_pids=()
}

# place_release HOST VERSION [BEHAVIOUR]: the stand-in service as release VERSION in HOST's
# program directory, as the installer would have unpacked it; BEHAVIOUR goes to its
# standin.conf ("exit-after 3", "status 500").
place_release() {
  local dir
  dir=$(program_of "$1")/$2
  mkdir -p "$dir"
  cp "$tools/standin/kestrix-web-standin" "$dir/kestrix-web"
  [ -z "${3:-}" ] || echo "$3" >"$dir/standin.conf"
  chown -R "${user_of[$1]}:" "$dir"
}

# play_in_background NAME DESCRIPTION [OPTIONS...]: as play, but returns at once; the playbook
# leads a session of its own, whose process id is in ${play_pid[NAME]}. finish_play NAME waits
# for it and shows its output, with its status in $status.
play_in_background() {
  local name=$1 description=$2
  shift 2
  echo
  echo "== ansible-playbook, the $name play, in the background: $description"
  (cd "$scratch" &&
   exec setsid "${controller[@]}" timeout 300 ansible-playbook -i "$scratch/inventory.yml" "$@" \
     "$root/contrib/ansible/deploy.yml" </dev/null >"$scratch/play-$name.log" 2>&1) &
  play_pid[$name]=$!
}

finish_play() {
  status=0
  wait "${play_pid[$1]}" || status=$?
  unset "play_pid[$1]"
  sed 's/^/    /' "$scratch/play-$1.log"
}

# kill_play NAME: SIGKILL to the whole controller, the playbook and every process of its session.
kill_play() {
  kill -KILL -- "-${play_pid[$1]}" 2>/dev/null || true
  wait "${play_pid[$1]}" 2>/dev/null || true
  unset "play_pid[$1]"
}

# waiting SECONDS COMMAND...: whether COMMAND succeeds within SECONDS, asked every 50 ms.
waiting() {
  local until=$((SECONDS + $1))
  shift
  until "$@"; do
    [ "$SECONDS" -lt "$until" ] || return 1
    sleep 0.05
  done
}

# The processes holding the flock on HOST's program directory, from /proc/locks.
lockers_of() {
  local inode
  inode=$(stat -c %i "$(program_of "$1")") || return 0
  awk -v inode="$inode" '$2 == "FLOCK" { split($6, id, ":"); if (id[3] == inode) print $5 }' \
    /proc/locks
}

locked() { [ -n "$(lockers_of "$1")" ]; }

# The role's module at work on HOST: the process holding its lock that is neither the play's lock
# holder nor an installer.
module_on_host() {
  local pid
  for pid in $(lockers_of "$1"); do
    tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null | grep -qE 'lock holder|kestrix-deploy --port' ||
      echo "$pid"
  done
}

record_of() { cat "$(program_of "$1")/deployed.json" 2>/dev/null; }
