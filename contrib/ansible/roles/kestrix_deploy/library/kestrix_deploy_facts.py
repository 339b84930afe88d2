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
  settle:
    description:
      - Once healthy, seconds for which the same process must go on holding the port, looked at
        about once a second; healthy is false, and port_state says why, when it does not.
    type: int
    default: 0
  health_path:
    description:
      - While settling, an HTTP GET of this path on 127.0.0.1 and the port must answer with a
        status below 500, at every look.
    type: str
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
    - Whether a kestrix-web from the program directory, and nothing else, listens (and, with
      settle, went on listening as the same process, answering health_path).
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
"""

import hashlib
import json
import os

from ansible.module_utils.basic import AnsibleModule
from ansible.module_utils.kestrix_deploy_proc import observe, releases, settle
from ansible.module_utils.kestrix_deploy_text import without_credentials

RECORD_NAME = "deployed.json"
OUTPUT_LINES = 20


# What is not there reads as absent; any other failure to read is the module's failure.
ABSENT = (FileNotFoundError, NotADirectoryError)


def read_text(path, limit=1 << 20):
    try:
        with open(path, "rb") as handle:
            return handle.read(limit).decode("utf-8", "replace")
    except ABSENT:
        return None


def read_record(path):
    text = read_text(path)
    if text is None:
        return None
    try:
        record = json.loads(text)
    except ValueError:
        return None
    return record if isinstance(record, dict) else None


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


def look(params):
    directory = params["program_dir"]
    real_dir = os.path.realpath(directory) if os.path.isdir(directory) else None

    found, healthy, service, state, held = observe(real_dir, params["port"], params["wait"])
    if healthy and (params["settle"] > 0 or params["health_path"]):
        failure = settle(real_dir, params["port"], service, params["settle"],
                         params["health_path"])
        if failure:
            healthy, state = False, failure
    result = dict(
        changed=False,
        program_dir=real_dir,
        settings=read_text(os.path.join(directory, "deploy-config.yml")),
        record=read_record(os.path.join(directory, RECORD_NAME)),
        installer_checksum=sha1_of(os.path.join(directory, "kestrix-deploy")),
        output_size=file_size(params["output_file"]),
        services=found,
        releases=releases(real_dir) if real_dir else [],
        healthy=healthy,
        held=held,
        service=service,
        port_state=state,
    )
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
            settle=dict(type="int", default=0),
            health_path=dict(type="str"),
        ),
        supports_check_mode=True,
    )


def main():
    module = new_module()
    try:
        module.exit_json(**look(module.params))
    except OSError as error:
        # What the readings above do not foresee still ends in a message, not a traceback.
        module.fail_json(msg="Cannot look at %s: %s" % (module.params["program_dir"], error))


if __name__ == "__main__":
    main()
