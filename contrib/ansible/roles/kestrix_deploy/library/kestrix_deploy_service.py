#!/usr/bin/python
# Stops the services started from a program directory, runs the installer there on a trial port,
# or starts one of its releases, as the installer starts it. Only processes whose executable lies
# in that directory are touched. The environment comes in as an argument, never on a command line.
from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r"""
module: kestrix_deploy_service
short_description: Stop the kestrix-web services of a program directory, or start a release
description:
  - C(state=stopped) sends SIGTERM to every kestrix-web started from the program directory, waits
    for each to end and sends SIGKILL to one still running after C(timeout) seconds. A process is
    signalled only while its executable is a C(VERSION/kestrix-web) of that directory.
  - C(state=started) starts C(executable -p port) in a session of its own, from the program
    directory, with standard input from /dev/null and its output appended to C(output_file), as
    the installer starts the service, and waits up to C(wait) seconds for it to listen on the
    port. The executable must be a C(VERSION/kestrix-web) of the program directory. It fails
    unless the service listens; C(msg) tells the outcome either way.
  - C(state=replaced) replaces the running services with release C(version). With C(trial), it
    first runs C(./kestrix-deploy --port TRIAL --auto-launch BOOL) in the program directory on a
    free trial port, in a session of its own, with input from /dev/null and output appended to
    C(output_file), for at most C(install_timeout) seconds, waits up to C(wait) seconds for the
    release it installed to listen there, watches it there over the health window, and stops it
    again; that release is the one started. So the newest release is downloaded and tried while
    the running service goes on serving its port. C(deploy-config.yml), which the installer
    rewrites with the trial port, is put back as it was, and a failed trial's partial archive is
    removed. Then it records the release as pending in C(deployed.json), stops the directory's
    services as C(state=stopped) does, starts the release as C(state=started) does and watches
    it over the health window: the same process must go on holding the port, answering
    C(health_path) below 500. Only then is the release recorded as settled. Should the start or
    the window fail, it stops what it started, starts the stopped services again and puts the
    record back. C(stopped) tells, on failure too, what it stopped, and C(restored) what it
    started again.
  - C(state=settled) watches the release that serves the port over the health window and records
    it as settled: for a release a killed play left running unwatched.
  - Every state works under the program directory's lock: taken over from the holder a first
    look left (C(lock_holder)), or taken afresh.
options:
  program_dir:
    description: The program directory.
    type: path
    required: true
  state:
    description: Whether to stop the directory's services, start a release, or replace them.
    type: str
    choices: [stopped, started, replaced, settled]
    required: true
  timeout:
    description: Seconds to wait for a service to end after SIGTERM.
    type: int
    default: 10
  executable:
    description: The release's kestrix-web; required for C(state=started).
    type: path
  version:
    description: The release to start, for C(state=replaced) without C(trial).
    type: str
  trial:
    description: For C(state=replaced), install the newest release and try it first.
    type: bool
    default: false
  auto_launch:
    description: Given to the installer as C(--auto-launch).
    type: bool
    default: false
  install_timeout:
    description: Seconds the installer may run.
    type: int
    default: 600
  environment:
    description:
      - Added to the environment of the installer and of the started service; kept off every
        command line, and its values out of the module's log and its echo of its arguments.
    type: dict
    default: {}
  port:
    description: The port given as C(-p); required for C(state=started) and C(state=replaced).
    type: int
  output_file:
    description:
      - Receives the installer's and the started service's output; required for
        C(state=started) and C(state=replaced).
    type: path
  wait:
    description: Seconds for a started service to listen on its port.
    type: float
    default: 30
  health_seconds:
    description:
      - Seconds for which a started service must go on holding its port as the same process,
        looked at about once a second, for C(state=replaced) and C(state=settled).
    type: int
    default: 0
  health_path:
    description:
      - During the health window, an HTTP GET of this path on 127.0.0.1 must answer below 500 at
        every look; empty, none is made.
    type: str
    default: ""
  record:
    description:
      - The checksums recorded with the release in C(deployed.json) (C(installer), C(settings),
        C(environment)), for C(state=replaced) and C(state=settled).
    type: dict
    default: {}
  lock_holder:
    description: The process id of the lock holder that this play's first look left.
    type: int
  lock_timeout:
    description: Seconds to wait for the lock where it is taken afresh.
    type: int
    default: 600
author: Kestrix
"""

RETURN = r"""
stopped:
  description: The services stopped (pid, exe, version, port, argv).
  type: list
  elements: dict
  returned: state=stopped or replaced
version:
  description: The release started.
  type: str
  returned: state=started or replaced, once known
output_offset:
  description: The size of the output file before the installer ran.
  type: int
  returned: state=replaced with trial
trial_port:
  description: The free port the installer was run on, to try the newest release.
  type: int
  returned: state=replaced with trial
pid:
  description: The process id of the started service.
  type: int
  returned: state=started or replaced, outside check mode
port_state:
  description: Who listens on the port once the wait has ended.
  type: str
  returned: state=started or replaced, outside check mode
restored:
  description: What a failed replacement started again, one sentence each.
  type: list
  elements: str
  returned: state=replaced, when it failed after the stop
msg:
  description: What was started and who listens on the port, or what failed.
  type: str
  returned: state=started or replaced, outside check mode; on failure
"""

import os
import signal
import subprocess
import time

from ansible.module_utils.basic import AnsibleModule
from ansible.module_utils.kestrix_deploy_lock import LockError, hand_to, take_back, take_over
from ansible.module_utils.kestrix_deploy_proc import (
    POLL_SECONDS, free_port, observe, process_exe, release_of, services, settle)
from ansible.module_utils.kestrix_deploy_record import pending, read_record, settled, write_record
from ansible.module_utils.kestrix_deploy_text import hidden_environment

KILL_WAIT_SECONDS = 5


def still_ours(program_dir, pid):
    exe = process_exe(pid)[0]
    return exe is not None and release_of(program_dir, exe) is not None


def signal_ours(program_dir, pid, number):
    if still_ours(program_dir, pid):
        try:
            os.kill(pid, number)
        except OSError:
            pass


def wait_gone(program_dir, pids, seconds):
    deadline = time.monotonic() + seconds
    while True:
        left = [pid for pid in pids if still_ours(program_dir, pid)]
        if not left or time.monotonic() >= deadline:
            return left
        time.sleep(POLL_SECONDS)


def stop_pids(program_dir, pids, timeout):
    """The pids among pids still running after SIGTERM, timeout seconds and SIGKILL."""
    for pid in pids:
        signal_ours(program_dir, pid, signal.SIGTERM)
    left = wait_gone(program_dir, pids, timeout)
    for pid in left:
        signal_ours(program_dir, pid, signal.SIGKILL)
    return wait_gone(program_dir, left, KILL_WAIT_SECONDS)


class Failed(Exception):
    """A step that failed: its message, and what the module returns with it."""

    def __init__(self, msg, **result):
        Exception.__init__(self, msg)
        self.result = dict(result, msg=msg)


def stop_services(module, program_dir):
    """The services of program_dir that were running, stopped."""
    running = services(program_dir) if os.path.isdir(program_dir) else []
    if module.check_mode or not running:
        return running
    left = stop_pids(program_dir, [service["pid"] for service in running],
                     module.params["timeout"])
    if left:
        raise Failed("kestrix-web from %s did not stop: process %s" % (
            program_dir, ", ".join(str(pid) for pid in left)), stopped=running)
    return running


def environment(module):
    merged = dict(os.environ)
    merged.update((name, str(value)) for name, value in module.params["environment"].items())
    return merged


def read_if_there(path):
    """The file's bytes, or None when there is no such file; any other failure is raised."""
    try:
        with open(path, "rb") as handle:
            return handle.read()
    except FileNotFoundError:
        return None


def size_if_there(path):
    try:
        return os.path.getsize(path)
    except FileNotFoundError:
        return 0


def put_back(path, content):
    temporary = path + ".kestrix-deploy-role"
    with open(temporary, "wb") as handle:
        handle.write(content)
    os.chmod(temporary, 0o644)
    os.rename(temporary, path)


def open_output(path):
    """The output file, for appending; created 0600, as the installer's output may name a
    mirror's or a proxy's password."""
    return os.fdopen(os.open(path, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o600), "ab")


def run_installer(module, program_dir, trial_port, output, lock):
    """The installer's exit status, or None when it ran out of time and was ended. It takes the
    program directory's lock itself: it gets it from lock, and lock has it back afterwards."""
    arguments = ["./kestrix-deploy", "--port", str(trial_port),
                 "--auto-launch", "true" if module.params["auto_launch"] else "false"]
    with open(os.devnull, "rb") as nothing:
        process = subprocess.Popen(arguments, cwd=program_dir, stdin=nothing, stdout=output,
                                   stderr=subprocess.STDOUT, close_fds=True,
                                   start_new_session=True, env=environment(module))
    hand_to(lock, program_dir, process)
    try:
        return process.wait(timeout=module.params["install_timeout"])
    except subprocess.TimeoutExpired:
        # The installer leads a session and a process group of its own: end all of it.
        for number in (signal.SIGTERM, signal.SIGKILL):
            try:
                os.killpg(process.pid, number)
            except OSError:
                pass
            try:
                process.wait(timeout=KILL_WAIT_SECONDS)
                break
            except subprocess.TimeoutExpired:
                pass
        return None
    finally:
        take_back(lock, program_dir, module.params["lock_timeout"])


def remove_partial_archives(program_dir):
    """The archives a failed installer left in release directories it did not complete."""
    try:
        names = os.listdir(program_dir)
    except OSError:
        return
    for name in names:
        release_dir = os.path.join(program_dir, name)
        if not os.path.isdir(release_dir) or os.path.islink(release_dir) or os.path.exists(
                os.path.join(release_dir, "kestrix-web")):
            continue
        for entry in os.listdir(release_dir):
            path = os.path.join(release_dir, entry)
            if entry.endswith(".zip") and os.path.isfile(path) and not os.path.islink(path):
                os.remove(path)
        try:
            os.rmdir(release_dir)
        except OSError:
            pass


def watch(module, program_dir, port, service):
    """None when service keeps holding port over the health window, else why not."""
    params = module.params
    if params["health_seconds"] <= 0 and not params["health_path"]:
        return None
    return settle(program_dir, port, service, params["health_seconds"], params["health_path"])


def trial_outcome(module, program_dir, trial_port, status):
    """The release the installer started on the trial port, watched there over the health
    window, or why there is none."""
    params = module.params
    if status is None:
        return "the installer did not finish within %d s and was ended" % params["install_timeout"]
    if status != 0:
        return "the installer ended with status %d" % status
    _, healthy, service, state, _ = observe(program_dir, trial_port, params["wait"])
    if not healthy:
        return "the installer ended with status 0, but on the trial port %s" % state
    failure = watch(module, program_dir, trial_port, service)
    if failure:
        return "on its trial port %d, %s" % (trial_port, failure)
    return service


def try_release(module, program_dir, lock):
    """Runs the installer on a trial port, watches what it started there over the health window
    and stops it: the release it installed, with the output file's size before it ran."""
    params = module.params
    settings_path = os.path.join(program_dir, "deploy-config.yml")
    try:
        trial_port = free_port()
        settings = read_if_there(settings_path)
        offset = size_if_there(params["output_file"])
    except OSError as error:
        raise Failed("the installer could not be run: %s" % error)
    result = dict(output_offset=offset, trial_port=trial_port)
    failures = []
    try:
        with open_output(params["output_file"]) as output:
            status = run_installer(module, program_dir, trial_port, output, lock)
    except OSError as error:
        failures.append("the installer could not be run: %s" % error)
    # The installer stored the trial port: the settings go back whatever happened, and a failure
    # to put them back is told after the failure it follows, never in its place.
    restored = None
    if settings is not None:
        try:
            put_back(settings_path, settings)
        except OSError as error:
            restored = "%s could not be put back as it was: %s" % (settings_path, error)
    if not failures:
        outcome = trial_outcome(module, program_dir, trial_port, status)
        if isinstance(outcome, dict):
            result["version"] = outcome["version"]
        else:
            failures.append(outcome)
    if restored:
        failures.append(restored)
    trials = [service["pid"] for service in services(program_dir)
              if service["port"] == trial_port]
    stop_pids(program_dir, trials, KILL_WAIT_SECONDS)
    if failures:
        remove_partial_archives(program_dir)
        raise Failed("; and ".join(failures), **result)
    return result


def start_release(module, program_dir, executable, port=None):
    """Starts executable -p port as the installer does and waits for it to listen."""
    params = module.params
    port = params["port"] if port is None else port
    executable = os.path.realpath(executable)
    version = release_of(program_dir, executable)
    if version is None:
        raise Failed("%s is not a release of %s" % (executable, program_dir))
    failed = "kestrix-web %s could not be started on port %d: " % (version, port)
    if not os.access(executable, os.X_OK):
        raise Failed(failed + "%s is missing or not executable." % executable, version=version)
    try:
        with open(os.devnull, "rb") as nothing, open_output(params["output_file"]) as output:
            process = subprocess.Popen(
                [executable, "-p", str(port)], cwd=program_dir, stdin=nothing,
                stdout=output, stderr=subprocess.STDOUT, close_fds=True, start_new_session=True,
                env=environment(module))
    except OSError as error:
        raise Failed(failed + str(error) + ".", version=version)
    # Never waited for: the service outlives this module, as it outlives the installer.
    _, healthy, service, state, _ = observe(program_dir, port, params["wait"])
    result = dict(pid=process.pid, version=version, port_state=state, service=service)
    if not healthy:
        raise Failed(failed + state, **result)
    result["msg"] = "kestrix-web %s was started: %s." % (version, state)
    return result


def restore(module, program_dir, stopped):
    """After a failed replacement: what it started stopped, and what it had stopped started
    again; a sentence for each of those."""
    stop_pids(program_dir, [service["pid"] for service in services(program_dir)],
              module.params["timeout"])
    said = []
    for service in stopped:
        if service["port"] is None or service["deleted"]:
            said.append("kestrix-web %s cannot be started again: its release is gone." % (
                service["version"]))
            continue
        try:
            started = start_release(module, program_dir, service["exe"], service["port"])
            said.append("kestrix-web %s was started again: %s." % (
                service["version"], started["port_state"]))
        except Failed as failed:
            said.append(str(failed))
    return said


def replace(module, program_dir, lock):
    params = module.params
    result = dict(stopped=[])
    if params["trial"]:
        result.update(try_release(module, program_dir, lock))
    # Not for required_if: trial is always given, true or false.
    version = result.get("version") or params["version"]
    if not version:
        raise Failed("state=replaced needs version, or trial", **result)
    old = read_record(program_dir)
    write_record(program_dir, pending(old, version, params["record"]))
    result["stopped"] = stop_services(module, program_dir)
    try:
        started = start_release(
            module, program_dir, os.path.join(program_dir, version, "kestrix-web"))
        result.update(started)
        failure = watch(module, program_dir, params["port"], started["service"])
        if failure:
            raise Failed(failure, **dict((name, value) for name, value in started.items()
                                         if name != "msg"))
    except Failed as failed:
        failed.result["restored"] = restore(module, program_dir, result["stopped"])
        write_record(program_dir, old)
        raise
    write_record(program_dir, settled(old, version, params["record"]))
    if params["health_seconds"] > 0 or params["health_path"]:
        result["msg"] = "kestrix-web %s passed its health window: %s." % (
            version, started["port_state"])
    return result


def settle_running(module, program_dir):
    """Watches the release that serves the port over the health window, and records it."""
    params = module.params
    _, healthy, service, state, _ = observe(program_dir, params["port"], 0)
    if not healthy:
        raise Failed(state)
    failure = watch(module, program_dir, params["port"], service)
    if failure:
        raise Failed(failure, version=service["version"])
    write_record(program_dir, settled(read_record(program_dir), service["version"],
                                      params["record"]))
    return dict(version=service["version"], pid=service["pid"], port_state=state,
                msg="kestrix-web %s passed its health window: %s." % (service["version"], state))


def run_state(module, program_dir, lock):
    params = module.params
    state = params["state"]
    if state == "stopped":
        return dict(stopped=stop_services(module, program_dir))
    if state == "started":
        return start_release(module, program_dir, params["executable"])
    if state == "settled":
        return settle_running(module, program_dir)
    return replace(module, program_dir, lock)


def run(module, program_dir):
    params = module.params
    state = params["state"]
    if module.check_mode:
        return dict(stopped=services(program_dir)) if state == "stopped" else dict()
    try:
        lock = take_over(program_dir, params["lock_holder"], params["lock_timeout"])
    except (LockError, OSError) as error:
        raise Failed(str(error))
    result = dict(stopped=[]) if state == "replaced" else dict()
    try:
        result = run_state(module, program_dir, lock)
    except Failed as failed:
        failed.result = dict(result, **failed.result)
        failed.result.pop("service", None)
        raise
    finally:
        os.close(lock)
    result.pop("service", None)
    return result


def new_module():
    return AnsibleModule(
        argument_spec=dict(
            program_dir=dict(type="path", required=True),
            state=dict(type="str", choices=["stopped", "started", "replaced", "settled"],
                       required=True),
            timeout=dict(type="int", default=10),
            executable=dict(type="path"),
            version=dict(type="str"),
            trial=dict(type="bool", default=False),
            auto_launch=dict(type="bool", default=False),
            install_timeout=dict(type="int", default=600),
            environment=dict(type="dict", default={}),
            port=dict(type="int"),
            output_file=dict(type="path"),
            wait=dict(type="float", default=30),
            health_seconds=dict(type="int", default=0),
            health_path=dict(type="str", default=""),
            record=dict(type="dict", default={}),
            lock_holder=dict(type="int"),
            lock_timeout=dict(type="int", default=600),
        ),
        required_if=[("state", "started", ("port", "output_file", "executable")),
                     ("state", "replaced", ("port", "output_file")),
                     ("state", "settled", ("port", "output_file"))],
        supports_check_mode=True,
        # The arguments, the environment's values among them, are not logged on the host.
        no_log=True,
    )


def main():
    module = new_module()
    invocation = hidden_environment(module.params)
    program_dir = os.path.realpath(module.params["program_dir"])
    try:
        result = run(module, program_dir)
    except Failed as failed:
        module.fail_json(changed=module.params["state"] != "stopped", invocation=invocation,
                         **failed.result)
    except OSError as error:
        # Whatever the steps above did not foresee still ends in a message, not a traceback.
        module.fail_json(changed=module.params["state"] != "stopped", invocation=invocation,
                         msg="%s: %s" % (program_dir, error))
    changed = module.params["state"] != "stopped" or bool(result.get("stopped"))
    module.exit_json(changed=changed, invocation=invocation, **result)


if __name__ == "__main__":
    main()
