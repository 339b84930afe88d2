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
    release it installed to listen there, and stops that one again; that release is the one
    started. So the newest release is downloaded and tried while the running service goes on
    serving its port. C(deploy-config.yml), which the installer rewrites with the trial port, is
    put back as it was. Then it stops the directory's services as C(state=stopped) does and
    starts the release as C(state=started) does. C(stopped) tells, on failure too, what it
    stopped.
options:
  program_dir:
    description: The program directory.
    type: path
    required: true
  state:
    description: Whether to stop the directory's services, start a release, or replace them.
    type: str
    choices: [stopped, started, replaced]
    required: true
  timeout:
    description: Seconds to wait for a service to end after SIGTERM.
    type: int
    default: 10
  executable:
    description: The release's kestrix-web, for C(state=started).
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
        command line.
    type: dict
    default: {}
  port:
    description: The port given as C(-p).
    type: int
  output_file:
    description: Receives the installer's and the started service's output.
    type: path
  wait:
    description: Seconds for a started service to listen on its port.
    type: float
    default: 30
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
pid:
  description: The process id of the started service.
  type: int
  returned: state=started or replaced, outside check mode
port_state:
  description: Who listens on the port once the wait has ended.
  type: str
  returned: state=started or replaced, outside check mode
"""

import os
import signal
import socket
import subprocess
import time

from ansible.module_utils.basic import AnsibleModule
from ansible.module_utils.kestrix_deploy_proc import observe, process_exe, release_of, services

POLL_SECONDS = 0.05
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
    deadline = time.time() + seconds
    while True:
        left = [pid for pid in pids if still_ours(program_dir, pid)]
        if not left or time.time() >= deadline:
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


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def read_bytes(path):
    try:
        with open(path, "rb") as handle:
            return handle.read()
    except (IOError, OSError):
        return None


def put_back(path, content):
    temporary = path + ".kestrix-deploy-role"
    with open(temporary, "wb") as handle:
        handle.write(content)
    os.chmod(temporary, 0o644)
    os.rename(temporary, path)


def run_installer(module, program_dir, trial_port, output):
    """The installer's exit status, or None when it ran out of time and was ended."""
    arguments = ["./kestrix-deploy", "--port", str(trial_port),
                 "--auto-launch", "true" if module.params["auto_launch"] else "false"]
    with open(os.devnull, "rb") as nothing:
        process = subprocess.Popen(arguments, cwd=program_dir, stdin=nothing, stdout=output,
                                   stderr=subprocess.STDOUT, close_fds=True,
                                   start_new_session=True, env=environment(module))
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


def try_release(module, program_dir):
    """Runs the installer on a trial port and stops what it started there: the release it
    installed, with the output file's size before it ran."""
    params = module.params
    trial_port = free_port()
    settings_path = os.path.join(program_dir, "deploy-config.yml")
    settings = read_bytes(settings_path)
    offset = os.path.getsize(params["output_file"]) if os.path.exists(params["output_file"]) else 0
    result = dict(output_offset=offset, trial_port=trial_port)
    try:
        with open(params["output_file"], "ab") as output:
            status = run_installer(module, program_dir, trial_port, output)
    except (IOError, OSError) as error:
        raise Failed("the installer could not be run: %s" % error, **result)
    finally:
        if settings is not None:
            put_back(settings_path, settings)
    if status is None:
        failure = "the installer did not finish within %d s and was ended" % (
            params["install_timeout"])
    elif status != 0:
        failure = "the installer ended with status %d" % status
    else:
        _, healthy, service, state, _ = observe(program_dir, trial_port, params["wait"])
        failure = None if healthy else (
            "the installer ended with status 0, but on the trial port %s" % state)
        if healthy:
            result["version"] = service["version"]
    trials = [service["pid"] for service in services(program_dir)
              if service["port"] == trial_port]
    stop_pids(program_dir, trials, KILL_WAIT_SECONDS)
    if failure:
        raise Failed(failure, **result)
    return result


def start_release(module, program_dir, executable):
    """Starts executable -p port as the installer does and waits for it to listen."""
    params = module.params
    executable = os.path.realpath(executable)
    version = release_of(program_dir, executable)
    if version is None:
        raise Failed("%s is not a release of %s" % (executable, program_dir))
    failed = "kestrix-web %s could not be started on port %d: " % (version, params["port"])
    if not os.access(executable, os.X_OK):
        raise Failed(failed + "%s is missing or not executable." % executable, version=version)
    try:
        with open(os.devnull, "rb") as nothing, open(params["output_file"], "ab") as output:
            process = subprocess.Popen(
                [executable, "-p", str(params["port"])], cwd=program_dir, stdin=nothing,
                stdout=output, stderr=subprocess.STDOUT, close_fds=True, start_new_session=True,
                env=environment(module))
    except (IOError, OSError) as error:
        raise Failed(failed + str(error) + ".", version=version)
    # Never waited for: the service outlives this module, as it outlives the installer.
    _, healthy, _, state, _ = observe(program_dir, params["port"], params["wait"])
    result = dict(pid=process.pid, version=version, port_state=state)
    if not healthy:
        raise Failed(failed + state + ".", **result)
    result["msg"] = "kestrix-web %s was started: %s." % (version, state)
    return result


def run(module, program_dir):
    params = module.params
    state = params["state"]
    if state == "stopped":
        return dict(stopped=stop_services(module, program_dir))
    for name in ("port", "output_file"):
        if params[name] is None:
            raise Failed("state=%s needs %s" % (state, name))
    if module.check_mode:
        return dict()
    if state == "started":
        if params["executable"] is None:
            raise Failed("state=started needs executable")
        return start_release(module, program_dir, params["executable"])
    result = dict(stopped=[])
    try:
        if params["trial"]:
            result.update(try_release(module, program_dir))
        version = result.get("version") or params["version"]
        if not version:
            raise Failed("state=replaced needs version, or trial")
        result["stopped"] = stop_services(module, program_dir)
        result.update(start_release(
            module, program_dir, os.path.join(program_dir, version, "kestrix-web")))
    except Failed as failed:
        failed.result = dict(result, **failed.result)
        raise
    return result


def main():
    module = AnsibleModule(
        argument_spec=dict(
            program_dir=dict(type="path", required=True),
            state=dict(type="str", choices=["stopped", "started", "replaced"], required=True),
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
        ),
        supports_check_mode=True,
    )
    program_dir = os.path.realpath(module.params["program_dir"])
    try:
        result = run(module, program_dir)
    except Failed as failed:
        module.fail_json(changed=module.params["state"] != "stopped", **failed.result)
    changed = module.params["state"] != "stopped" or bool(result.get("stopped"))
    module.exit_json(changed=changed, **result)


if __name__ == "__main__":
    main()
