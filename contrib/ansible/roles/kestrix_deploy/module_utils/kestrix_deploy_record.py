# deployed.json, the role's record of a program directory's deployment: the release that passed
# its health window there ("release"), the one recorded before it ("previous"), while a
# deployment is under way the release it is trying ("pending"), after a play found the recorded
# release dead the release that was lost ("lost"), and checksums of the installer, the settings
# and the environment it was deployed with (checksums only: the environment may hold secrets).
from __future__ import absolute_import, division, print_function

__metaclass__ = type

import json
import os

RECORD_NAME = "deployed.json"


def record_path(program_dir):
    return os.path.join(program_dir, RECORD_NAME)


def read_record(program_dir):
    """The record, or None where there is none or it cannot be read as one."""
    try:
        with open(record_path(program_dir), "rb") as handle:
            record = json.loads(handle.read(1 << 20).decode("utf-8", "replace"))
    except (FileNotFoundError, NotADirectoryError, ValueError):
        return None
    return record if isinstance(record, dict) else None


def write_record(program_dir, record):
    """Replaces the record (mode 0600) in one rename; None removes it."""
    path = record_path(program_dir)
    if record is None:
        if os.path.exists(path):
            os.remove(path)
        return
    temporary = path + ".kestrix-deploy-role"
    descriptor = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(descriptor, "w") as handle:
        handle.write(json.dumps(record, indent=4, sort_keys=True) + "\n")
    os.chmod(temporary, 0o600)
    os.rename(temporary, path)


def settled(old, version, checksums):
    """The record of version, settled after its window; the release recorded before it kept."""
    old = old or {}
    previous = old.get("release") if old.get("release") not in (None, "", version) else old.get(
        "previous")
    record = dict(checksums, release=version)
    if previous:
        record["previous"] = previous
    return record


def pending(old, version, checksums):
    """The record while version is tried: what was settled before, and version pending."""
    old = old or {}
    record = dict(checksums, pending=version)
    for name in ("release", "previous"):
        if old.get(name):
            record[name] = old[name]
    return record
