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
  - C(state=installed) runs C(./kestrix-deploy --port TRIAL --auto-launch BOOL) in the program
    directory, in a session of its own, with input from /dev/null and output appended to
    C(output_file), for at most C(timeout) seconds, then waits up to C(wait) seconds for the
    release it started to listen on the trial port and stops that one again. So the newest
    release is downloaded and tried while the running service keeps serving its own port.
    C(deploy-config.yml), which the installer rewrites with the trial port, is put back as it
    was. It fails unless the installer ended with status 0 and its service listened.
  - C(state=started) starts C(executable -p port) in a session of its own, from the program
    directory, with standard input from /dev/null and its output appended to C(output_file), as
    the installer and the role start the service, and waits up to C(wait) seconds for it to
    listen on the port. The executable must be a C(VERSION/kestrix-web) of the program
    directory. It fails unless the service listens; C(msg) tells the outcome either way.
options:
  program_dir:
    description: The program directory.
    type: path
    required: true
  state:
    description: Whether to stop the directory's services or to start a release.
    type: str
    choices: [stopped, installed, started]
    required: true
  timeout:
    description:
      - Seconds to wait for a service to end after SIGTERM; for C(state=installed), seconds the
        installer may run.
    type: int
    default: 10
  pids:
    description: For C(state=stopped), stop only these of the directory's services.
    type: list
    elements: int
  auto_launch:
    description: Given to the installer as C(--auto-launch), for C(state=installed).
    type: bool
    default: false
  environment:
    description:
      - Added to the environment of the installer or of the started service; kept off every
        command line.
    type: dict
    default: {}
  executable:
    description: The release's kestrix-web, for C(state=started).
    type: path
  port:
    description:
      - The port given as C(-p), for C(state=started); for C(state=installed), the trial port,
        a free one when not given.
    type: int
  output_file:
    description: Receives the installer's and the started service's output.
    type: path
  wait:
    description: Seconds for the started service to listen on its port.
    type: float
    default: 30
author: Kestrix
"""

RETURN = r"""
stopped:
  description: The services stopped (pid, exe, version, port, argv).
  type: list
  elements: dict
  returned: state=stopped
version:
  description: The release the installer installed and tried, or the release started.
  type: str
  returned: state=installed when it succeeded, state=started
output_offset:
  description: The size of the output file before the installer ran, for C(state=installed).
  type: int
  returned: state=installed
pid:
  description: The process id of the started service, for C(state=started).
  type: int
  returned: state=started, outside check mode
port_state:
  description: Who listens on the port once the wait has ended.
  type: str
  returned: state=started, outside check mode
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


def stop(module, program_dir):
    running = services(program_dir) if os.path.isdir(program_dir) else []
    if module.params["pids"] is not None:
        running = [service for service in running if service["pid"] in module.params["pids"]]
    if module.check_mode or not running:
        module.exit_json(changed=bool(running), stopped=running)
    left = stop_pids(program_dir, [service["pid"] for service in running],
                     module.params["timeout"])
    if left:
        module.fail_json(msg="kestrix-web from %s did not stop: process %s" % (
            program_dir, ", ".join(str(pid) for pid in left)), stopped=running)
    module.exit_json(changed=True, stopped=running)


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
        return process.wait(timeout=module.params["timeout"])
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


def install(module, program_dir):
    params = module.params
    if params["output_file"] is None:
        module.fail_json(msg="state=installed needs output_file")
    if module.check_mode:
        module.exit_json(changed=True)
    trial_port = params["port"] or free_port()
    settings_path = os.path.join(program_dir, "deploy-config.yml")
    settings = read_bytes(settings_path)
    offset = os.path.getsize(params["output_file"]) if os.path.exists(params["output_file"]) else 0
    try:
        with open(params["output_file"], "ab") as output:
            status = run_installer(module, program_dir, trial_port, output)
    except (IOError, OSError) as error:
        module.fail_json(msg="the installer could not be run: %s" % error, output_offset=offset)
    finally:
        if settings is not None:
            put_back(settings_path, settings)
    result = dict(changed=True, output_offset=offset, trial_port=trial_port)
    if status is None:
        failure = "the installer did not finish within %d s and was ended" % params["timeout"]
    elif status != 0:
        failure = "the installer ended with status %d" % status
    else:
        found, healthy, service, state, _ = observe(program_dir, trial_port, params["wait"])
        failure = None if healthy else (
            "the installer ended with status 0, but on the trial port %s" % state)
        if healthy:
            result["version"] = service["version"]
    trials = [service["pid"] for service in services(program_dir)
              if service["port"] == trial_port]
    stop_pids(program_dir, trials, KILL_WAIT_SECONDS)
    if failure:
        module.fail_json(msg=failure, **result)
    module.exit_json(msg="release %s was installed and answered on trial port %d" % (
        result["version"], trial_port), **result)


def start(module, program_dir):
    params = module.params
    for name in ("executable", "port", "output_file"):
        if params[name] is None:
            module.fail_json(msg="state=started needs %s" % name)
    executable = os.path.realpath(params["executable"])
    version = release_of(program_dir, executable)
    if version is None:
        module.fail_json(msg="%s is not a release of %s" % (params["executable"], program_dir))
    failed = "kestrix-web %s could not be started on port %d: " % (version, params["port"])
    if not os.access(executable, os.X_OK):
        module.fail_json(msg=failed + "%s is missing or not executable." % executable)
    if module.check_mode:
        module.exit_json(changed=True)
    try:
        with open(os.devnull, "rb") as nothing, open(params["output_file"], "ab") as output:
            process = subprocess.Popen(
                [executable, "-p", str(params["port"])], cwd=program_dir, stdin=nothing,
                stdout=output, stderr=subprocess.STDOUT, close_fds=True, start_new_session=True,
                env=environment(module))
    except (IOError, OSError) as error:
        module.fail_json(msg=failed + str(error) + ".")
    # Never waited for: the service outlives this module, as it outlives the installer.
    _, healthy, _, state, _ = observe(program_dir, params["port"], params["wait"])
    if not healthy:
        module.fail_json(msg=failed + state + ".", changed=True, pid=process.pid,
                         version=version, port_state=state)
    module.exit_json(msg="kestrix-web %s was started: %s." % (version, state), changed=True,
                     pid=process.pid, version=version, port_state=state)


def main():
    module = AnsibleModule(
        argument_spec=dict(
            program_dir=dict(type="path", required=True),
            state=dict(type="str", choices=["stopped", "installed", "started"], required=True),
            timeout=dict(type="int", default=10),
            pids=dict(type="list", elements="int"),
            auto_launch=dict(type="bool", default=False),
            environment=dict(type="dict", default={}),
            executable=dict(type="path"),
            port=dict(type="int"),
            output_file=dict(type="path"),
            wait=dict(type="float", default=30),
        ),
        supports_check_mode=True,
    )
    program_dir = os.path.realpath(module.params["program_dir"])
    if module.params["state"] == "stopped":
        stop(module, program_dir)
    elif module.params["state"] == "installed":
        install(module, program_dir)
    else:
        start(module, program_dir)


if __name__ == "__main__":
    main()
