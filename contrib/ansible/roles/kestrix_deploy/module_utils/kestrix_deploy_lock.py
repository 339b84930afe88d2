# The program directory's lock: the installer's own, an exclusive flock on the directory itself,
# which every run of kestrix-deploy takes. The role holds it from the first look at a host to the
# record of its deployment, so that neither a second play nor an installer run started by hand
# works in the directory meanwhile. Between the role's tasks a small holder process keeps it; the
# module that deploys takes it over, hands it to the installer it runs (which takes it itself)
# and takes it back once the installer has ended.
from __future__ import absolute_import, division, print_function

__metaclass__ = type

import fcntl
import os
import signal
import subprocess
import sys
import time

HOLDER_MARK = "kestrix_deploy role lock holder"
POLL_SECONDS = 0.2

# The holder: keeps the locked directory's descriptor, which it inherits, open until its lease ends or it is
# told to go (SIGTERM); the lock is the module's own, as the descriptor shares its open file.
_HOLDER = """
import signal, sys, time
signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
signal.signal(signal.SIGHUP, signal.SIG_IGN)
time.sleep(float(sys.argv[3]))
"""


class LockError(Exception):
    """The lock could not be taken, or was lost: why, in the role's words."""


def _identity(path):
    info = os.stat(path)
    return "%02x:%02x:%d" % (os.major(info.st_dev), os.minor(info.st_dev), info.st_ino)


def lockers(path):
    """(pids holding, pids waiting for) the flock on path, from /proc/locks."""
    holding, waiting = [], []
    try:
        identity = _identity(path)
        with open("/proc/locks") as handle:
            lines = handle.read().splitlines()
    except OSError:
        return holding, waiting
    for line in lines:
        fields = line.split()
        blocked = len(fields) > 1 and fields[1] == "->"
        if blocked:
            fields = fields[:1] + fields[2:]
        if len(fields) >= 6 and fields[1] == "FLOCK" and fields[5] == identity:
            (waiting if blocked else holding).append(int(fields[4]))
    return holding, waiting


def _argv(pid):
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as handle:
            raw = handle.read()
    except OSError:
        return []
    return [part.decode("utf-8", "replace") for part in raw.rstrip(b"\0").split(b"\0")]


def is_holder(pid, program_dir):
    argv = _argv(pid)
    return len(argv) >= 4 and argv[-3] == HOLDER_MARK and argv[-2] == program_dir


def holders(program_dir):
    """The lock holders of program_dir's plays that are running."""
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit() and is_holder(int(entry), program_dir):
            found.append(int(entry))
    return found


def describe_lockers(path, program_dir):
    """Who holds the lock on path, as a sentence's object. A holder is found by its arguments:
    /proc/locks names the process that took the lock, which for a holder's lock is the look that
    has ended since."""
    texts = ["another play of the kestrix_deploy role (its lock holder, process %d)" % pid
             for pid in holders(program_dir)]
    if texts:
        return " and ".join(texts)
    for pid in lockers(path)[0]:
        argv = _argv(pid)
        # Its name alone: its arguments may hold what is not for a message.
        name = os.path.basename(argv[0]) if argv else None
        if name == "kestrix-deploy":
            texts.append("a run of kestrix-deploy (process %d)" % pid)
        elif name:
            texts.append("process %d (%s)" % (pid, name))
    return " and ".join(texts) or "a process this user cannot see"


def _try_lock(fd):
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        return True
    except OSError as error:
        if error.errno in (11, 13):  # EAGAIN/EWOULDBLOCK, EACCES
            return False
        raise


def take(program_dir, timeout, poll=POLL_SECONDS):
    """(descriptor holding the lock, seconds waited, who held it when the wait began or None).
    Waits up to timeout seconds for whoever holds it; LockError says who, when that ends."""
    fd = os.open(program_dir, os.O_RDONLY | getattr(os, "O_DIRECTORY", 0))
    started = time.monotonic()
    held_by = None
    try:
        while not _try_lock(fd):
            if held_by is None:
                held_by = describe_lockers(program_dir, program_dir)
            if time.monotonic() - started >= timeout:
                raise LockError("%s is locked by %s, still after %d s" % (
                    program_dir, describe_lockers(program_dir, program_dir), timeout))
            time.sleep(poll)
    except BaseException:
        os.close(fd)
        raise
    return fd, time.monotonic() - started, held_by


def spawn_holder(fd, program_dir, lease):
    """Hands the locked descriptor fd to a holder process of its own session, which keeps the
    lock for at most lease seconds; its process id."""
    with open(os.devnull, "rb") as nothing, open(os.devnull, "wb") as nowhere:
        process = subprocess.Popen(
            [sys.executable, "-c", _HOLDER, HOLDER_MARK, program_dir, str(lease)],
            stdin=nothing, stdout=nowhere, stderr=nowhere, pass_fds=(fd,), close_fds=True,
            start_new_session=True, cwd="/")
    return process.pid


def take_over(program_dir, holder, timeout):
    """The lock, from the holder process a play's first look left (or afresh where it is None):
    LockError when that holder is gone and the lock with it, since what the play saw may have
    changed since."""
    if holder is None:
        return take(program_dir, timeout)[0]
    if not is_holder(holder, program_dir):
        raise LockError(
            "the lock on %s that this play took when it looked was lost (its holder, process %d,"
            " has ended)" % (program_dir, holder))
    fd = os.open(program_dir, os.O_RDONLY | getattr(os, "O_DIRECTORY", 0))
    try:
        os.kill(holder, signal.SIGTERM)
        take_back(fd, program_dir, timeout)
    except BaseException:
        os.close(fd)
        raise
    return fd


def release_holder(program_dir, holder):
    """Ends the holder process, when it is still this play's."""
    if holder is not None and is_holder(holder, program_dir):
        try:
            os.kill(holder, signal.SIGTERM)
        except OSError:
            pass


def hand_to(fd, program_dir, process, seconds=10):
    """Lets process (an installer just started, which takes the lock first thing) have the lock:
    unlocks once it waits for it, or has ended."""
    deadline = time.monotonic() + seconds
    while process.poll() is None and time.monotonic() < deadline:
        if process.pid in lockers(program_dir)[1]:
            break
        time.sleep(0.005)
    fcntl.flock(fd, fcntl.LOCK_UN)


def take_back(fd, program_dir, timeout):
    """Locks fd as soon as whoever holds the lock (the holder told to go, the installer) lets
    go: polled closely, as another play polls only every POLL_SECONDS."""
    deadline = time.monotonic() + timeout
    while not _try_lock(fd):
        if time.monotonic() >= deadline:
            raise LockError("%s is locked by %s" % (
                program_dir, describe_lockers(program_dir, program_dir)))
        time.sleep(0.001)
