#!/usr/bin/python
# Stops the services started from a program directory, or starts one of its releases again, as
# the installer starts it. Only processes whose executable lies in that directory are touched.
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
    choices: [stopped, started]
    required: true
  timeout:
    description: Seconds to wait for a service to end after SIGTERM.
    type: int
    default: 10
  executable:
    description: The release's kestrix-web, for C(state=started).
    type: path
  port:
    description: The port given as C(-p), for C(state=started).
    type: int
  output_file:
    description: Receives the started service's output, for C(state=started).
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
pid:
  description: The process id of the started service.
  type: int
  returned: state=started, outside check mode
port_state:
  description: Who listens on the port once the wait has ended.
  type: str
  returned: state=started, outside check mode
"""

import os
import signal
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


def stop(module, program_dir):
    running = services(program_dir) if os.path.isdir(program_dir) else []
    if module.check_mode or not running:
        module.exit_json(changed=bool(running), stopped=running)
    pids = [service["pid"] for service in running]
    for pid in pids:
        signal_ours(program_dir, pid, signal.SIGTERM)
    left = wait_gone(program_dir, pids, module.params["timeout"])
    for pid in left:
        signal_ours(program_dir, pid, signal.SIGKILL)
    left = wait_gone(program_dir, left, KILL_WAIT_SECONDS)
    if left:
        module.fail_json(msg="kestrix-web from %s did not stop: process %s" % (
            program_dir, ", ".join(str(pid) for pid in left)), stopped=running)
    module.exit_json(changed=True, stopped=running)


def start(module, program_dir):
    params = module.params
    for name in ("executable", "port", "output_file"):
        if params[name] is None:
            module.fail_json(msg="state=started needs %s" % name)
    executable = os.path.realpath(params["executable"])
    version = release_of(program_dir, executable)
    if version is None:
        module.fail_json(msg="%s is not a release of %s" % (params["executable"], program_dir))
    failed = "kestrix-web %s could not be started again on port %d: " % (version, params["port"])
    if not os.access(executable, os.X_OK):
        module.fail_json(msg=failed + "%s is missing or not executable." % executable)
    if module.check_mode:
        module.exit_json(changed=True)
    try:
        with open(os.devnull, "rb") as nothing, open(params["output_file"], "ab") as output:
            process = subprocess.Popen(
                [executable, "-p", str(params["port"])], cwd=program_dir, stdin=nothing,
                stdout=output, stderr=subprocess.STDOUT, close_fds=True, start_new_session=True)
    except (IOError, OSError) as error:
        module.fail_json(msg=failed + str(error) + ".")
    # Never waited for: the service outlives this module, as it outlives the installer.
    _, healthy, _, state = observe(program_dir, params["port"], params["wait"])
    if not healthy:
        module.fail_json(msg=failed + state + ".", changed=True, pid=process.pid,
                         port_state=state)
    module.exit_json(msg="kestrix-web %s was started again: %s." % (version, state), changed=True,
                     pid=process.pid, port_state=state)


def main():
    module = AnsibleModule(
        argument_spec=dict(
            program_dir=dict(type="path", required=True),
            state=dict(type="str", choices=["stopped", "started"], required=True),
            timeout=dict(type="int", default=10),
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
    else:
        start(module, program_dir)


if __name__ == "__main__":
    main()
