#!/usr/bin/python
# Reads, and never changes, what the role decides on: the program directory's files, the
# services started from it and who listens on the port.
from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r"""
module: kestrix_deploy_facts
short_description: What a kestrix-deploy program directory holds and runs
description:
  - Reads the settings file, the role's record of the last deployment and the installer's
    checksum in the program directory, finds every kestrix-web started from that directory and
    tells who listens on the port. Changes nothing.
  - The service is healthy when every socket listening on the port belongs to a kestrix-web
    started from the program directory.
options:
  program_dir:
    description: The program directory; it need not exist.
    type: path
    required: true
  port:
    description: The TCP port the service should listen on.
    type: int
    required: true
  output_file:
    description: The file that receives the installer's and the service's output.
    type: path
    required: true
  output_offset:
    description: When given, the last lines of the output file from this byte on are returned.
    type: int
  wait:
    description:
      - Seconds to wait for the service to become healthy. The wait ends early once no
        kestrix-web from the program directory has been running for a second.
    type: float
    default: 0
  lock:
    description:
      - Take the program directory's lock (the installer's own) and leave it to a holder process
        of its own, which keeps it until a later task of the role takes it over or lets it go,
        or for C(lease) seconds at most. Waits up to C(lock_timeout) seconds for whoever holds
        it, and fails naming them after that. Nothing is locked where the directory does not
        exist yet.
    type: bool
    default: false
  lock_timeout:
    description: Seconds to wait for the lock.
    type: int
    default: 600
  lease:
    description: Seconds at most for which the holder keeps the lock.
    type: int
    default: 900
author: Kestrix
"""

RETURN = r"""
program_dir:
  description: The program directory's real path, or null when it does not exist.
  type: str
  returned: always
settings:
  description: The text of deploy-config.yml, or null when there is none.
  type: str
  returned: always
record:
  description: The role's record of the last deployment (deployed.json), or null.
  type: dict
  returned: always
installer_checksum:
  description: The SHA-1 of the installer in the program directory, or null.
  type: str
  returned: always
output_size:
  description: The size of the output file in bytes (0 when there is none).
  type: int
  returned: always
output_lines:
  description: The last 20 lines of the output file from output_offset on.
  type: list
  elements: str
  returned: when output_offset is given
services:
  description:
    - Every kestrix-web started from the program directory (pid, exe, version, port, argv, and
      text, which names it).
  type: list
  elements: dict
  returned: always
releases:
  description: The releases in the program directory (VERSION directories holding kestrix-web).
  type: list
  elements: str
  returned: always
healthy:
  description:
    - Whether a kestrix-web from the program directory, and nothing else, listens.
  type: bool
  returned: always
held:
  description: Whether something else than a kestrix-web of the program directory listens.
  type: bool
  returned: always
service:
  description: The service that listens on the port, when healthy.
  type: dict
  returned: always
port_state:
  description: A sentence telling who listens on the port.
  type: str
  returned: always
lock:
  description:
    - With C(lock), the holder's process id (C(holder), null where the directory does not
      exist), the seconds waited for the lock (C(waited)) and who held it then (C(held_by)).
  type: dict
  returned: with lock
"""

import hashlib
import os

from ansible.module_utils.basic import AnsibleModule
from ansible.module_utils.kestrix_deploy_lock import LockError, spawn_holder, take
from ansible.module_utils.kestrix_deploy_proc import observe, releases
from ansible.module_utils.kestrix_deploy_record import read_record
from ansible.module_utils.kestrix_deploy_text import without_credentials

OUTPUT_LINES = 20


# What is not there reads as absent; any other failure to read is the module's failure.
ABSENT = (FileNotFoundError, NotADirectoryError)


def read_text(path, limit=1 << 20):
    try:
        with open(path, "rb") as handle:
            return handle.read(limit).decode("utf-8", "replace")
    except ABSENT:
        return None


def sha1_of(path):
    digest = hashlib.sha1()
    try:
        with open(path, "rb") as handle:
            for block in iter(lambda: handle.read(1 << 20), b""):
                digest.update(block)
    except ABSENT:
        return None
    return digest.hexdigest()


def output_since(path, offset):
    # Only ever read for a failure's message, which it must not replace: unreadable, it is empty.
    try:
        with open(path, "rb") as handle:
            handle.seek(0, os.SEEK_END)
            size = handle.tell()
            start = offset if 0 <= offset <= size else 0
            handle.seek(max(start, size - (64 << 10)))
            text = handle.read().decode("utf-8", "replace")
    except OSError:
        return []
    return [without_credentials(line) for line in text.splitlines()[-OUTPUT_LINES:]]


def file_size(path):
    try:
        return os.path.getsize(path)
    except ABSENT:
        return 0


def lock(params, directory, real_dir):
    """The program directory's lock, taken and left to a holder process: its process id, the
    seconds waited and who held it then."""
    taken = dict(holder=None, waited=0, held_by=None)
    if real_dir:
        try:
            fd, taken["waited"], taken["held_by"] = take(real_dir, params["lock_timeout"])
        except LockError as error:
            raise Failed("Not deploying to %s: it is %s. Nothing was changed or stopped on"
                         " this host." % (directory, str(error)[len(real_dir + " is "):]))
        try:
            taken["holder"] = spawn_holder(fd, real_dir, params["lease"])
        finally:
            os.close(fd)
    return taken


class Failed(Exception):
    """The look could not be taken: the message says why."""


def look(params):
    directory = params["program_dir"]
    real_dir = os.path.realpath(directory) if os.path.isdir(directory) else None

    taken = lock(params, directory, real_dir) if params["lock"] else None
    found, healthy, service, state, held = observe(real_dir, params["port"], params["wait"])
    result = dict(
        changed=False,
        program_dir=real_dir,
        settings=read_text(os.path.join(directory, "deploy-config.yml")),
        record=read_record(directory),
        installer_checksum=sha1_of(os.path.join(directory, "kestrix-deploy")),
        output_size=file_size(params["output_file"]),
        services=found,
        releases=releases(real_dir) if real_dir else [],
        healthy=healthy,
        held=held,
        service=service,
        port_state=state,
    )
    if taken is not None:
        result["lock"] = taken
    if params["output_offset"] is not None:
        result["output_lines"] = output_since(params["output_file"], params["output_offset"])
    return result


def new_module():
    return AnsibleModule(
        argument_spec=dict(
            program_dir=dict(type="path", required=True),
            port=dict(type="int", required=True),
            output_file=dict(type="path", required=True),
            output_offset=dict(type="int"),
            wait=dict(type="float", default=0),
            lock=dict(type="bool", default=False),
            lock_timeout=dict(type="int", default=600),
            lease=dict(type="int", default=900),
        ),
        supports_check_mode=True,
    )


def main():
    module = new_module()
    try:
        module.exit_json(**look(module.params))
    except Failed as failed:
        module.fail_json(msg=str(failed))
    except OSError as error:
        # What the readings above do not foresee still ends in a message, not a traceback.
        module.fail_json(msg="Cannot look at %s: %s" % (module.params["program_dir"], error))


if __name__ == "__main__":
    main()
