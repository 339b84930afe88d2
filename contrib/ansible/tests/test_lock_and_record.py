# The program directory's lock (the installer's own flock, held between tasks by a holder
# process, handed to a run of the installer and taken back), deployed.json's settled and pending
# records, and the health windows of a replacement: on the trial port, on the service's port, and
# for a release a killed play left unwatched. Real flocks, processes and sockets on loopback.
import json
import os
import signal
import subprocess
import time

import pytest

from conftest import load, run_module, unused_port
from ansible.module_utils import kestrix_deploy_lock as lock
from ansible.module_utils import kestrix_deploy_record as record

facts = load("library", "kestrix_deploy_facts")
service_module = load("library", "kestrix_deploy_service")
lock_module = load("library", "kestrix_deploy_lock")

CHECKSUMS = dict(installer="i", settings="s", environment="e")


def gone(pid, seconds=10):
    """Whether pid has ended (a holder these tests started stays a zombie until reaped)."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            with open("/proc/%d/stat" % pid) as handle:
                if handle.read().rsplit(")", 1)[1].split()[0] == "Z":
                    return True
        except OSError:
            return True
        time.sleep(0.02)
    return False


def holding(path):
    return lock.lockers(path)[0]


@pytest.fixture
def held(capsys, program_dir):
    """The first look's lock on the program directory, left to its holder; ended afterwards."""
    result = run_module(facts, dict(program_dir=program_dir.path, port=unused_port(),
                                    output_file="/dev/null", lock=True, lease=60), capsys)
    holder = result["lock"]["holder"]
    yield holder
    lock.release_holder(program_dir.path, holder)
    gone(holder)


def test_the_first_look_leaves_the_lock_to_a_holder_that_a_second_look_waits_for(
        capsys, program_dir, held):
    # The look that took the lock has ended; its holder keeps it.
    assert lock.holders(program_dir.path) == [held] and holding(program_dir.path)
    result = run_module(facts, dict(program_dir=program_dir.path, port=unused_port(),
                                    output_file="/dev/null", lock=True, lock_timeout=0), capsys)
    assert result["msg"] == (
        "Not deploying to %s: it is locked by another play of the kestrix_deploy role (its lock"
        " holder, process %d), still after 0 s. Nothing was changed or stopped on this host."
        % (program_dir.path, held))
    # Let go: the lock is free, and a look takes it at once.
    assert run_module(lock_module, dict(program_dir=program_dir.path, holder=held),
                      capsys)["released"] is True
    assert gone(held) and holding(program_dir.path) == []


def test_a_lock_held_by_an_installer_run_is_named(capsys, program_dir):
    # util-linux flock takes the same flock as the installer, on the directory itself.
    run = subprocess.Popen(["flock", program_dir.path, "sleep", "60"])
    try:
        deadline = time.monotonic() + 10
        while not holding(program_dir.path):
            assert time.monotonic() < deadline
            time.sleep(0.02)
        with pytest.raises(lock.LockError) as refused:
            lock.take(program_dir.path, 0.3, poll=0.05)
        assert str(refused.value) == "%s is locked by process %d (flock), still after 0 s" % (
            program_dir.path, run.pid)
    finally:
        run.kill()
        run.wait()


def test_the_deploying_module_takes_the_lock_over_and_hands_it_to_the_installer(
        program_dir, held):
    fd = lock.take_over(program_dir.path, held, 10)
    try:
        assert gone(held) and holding(program_dir.path) == [os.getpid()]
        assert lock.holders(program_dir.path) == []
        # The installer's run waits for the lock, gets it, and lets it go when it ends.
        run = subprocess.Popen(["flock", program_dir.path, "true"])
        lock.hand_to(fd, program_dir.path, run)
        assert run.wait(timeout=10) == 0
        lock.take_back(fd, program_dir.path, 10)
        assert holding(program_dir.path) == [os.getpid()]
    finally:
        os.close(fd)


def test_a_holder_that_has_ended_is_a_lost_lock(program_dir, held):
    lock.release_holder(program_dir.path, held)
    assert gone(held)
    with pytest.raises(lock.LockError) as lost:
        lock.take_over(program_dir.path, held, 1)
    assert str(lost.value) == (
        "the lock on %s that this play took when it looked was lost (its holder, process %d, has"
        " ended)" % (program_dir.path, held))


@pytest.mark.parametrize("old, version, written", [
    # A first deployment: nothing before it.
    (None, "1.2.0", dict(CHECKSUMS, release="1.2.0")),
    (dict(CHECKSUMS, release="1.2.0"), "1.3.0", dict(CHECKSUMS, release="1.3.0", previous="1.2.0")),
    # The same release again keeps the one before it.
    (dict(CHECKSUMS, release="1.3.0", previous="1.2.0"), "1.3.0",
     dict(CHECKSUMS, release="1.3.0", previous="1.2.0")),
    # What a pending or lost record said is not carried on.
    (dict(CHECKSUMS, release="1.2.0", pending="1.3.0", lost="1.4.0"), "1.3.0",
     dict(CHECKSUMS, release="1.3.0", previous="1.2.0")),
])
def test_a_settled_record_keeps_the_release_before_it(old, version, written):
    assert record.settled(old, version, CHECKSUMS) == written


def test_a_pending_record_keeps_what_was_settled(tmp_path):
    old = dict(CHECKSUMS, release="1.2.0", previous="1.1.0")
    assert record.pending(old, "1.3.0", dict(CHECKSUMS, installer="new")) == dict(
        CHECKSUMS, installer="new", release="1.2.0", previous="1.1.0", pending="1.3.0")
    record.write_record(str(tmp_path), old)
    assert os.stat(record.record_path(str(tmp_path))).st_mode & 0o777 == 0o600
    assert record.read_record(str(tmp_path)) == old
    record.write_record(str(tmp_path), None)
    assert record.read_record(str(tmp_path)) is None and os.listdir(str(tmp_path)) == []


def replace(capsys, program_dir, port, version, **args):
    output = os.path.join(program_dir.path, "run.out")
    return run_module(service_module, dict(
        dict(program_dir=program_dir.path, state="replaced", version=version, port=port,
             output_file=output, wait=10, record=CHECKSUMS), **args), capsys)


def serves(program_dir, port):
    found = service_module.observe(program_dir.path, port, 0)
    return found[2]["version"] if found[1] else None


def test_a_replacement_that_fails_its_window_starts_the_release_from_before_again(
        capsys, program_dir):
    port = unused_port()
    program_dir.start("1.2.0", port)
    record.write_record(program_dir.path, dict(CHECKSUMS, release="1.2.0"))
    program_dir.release("1.3.0", "exit-after 1\n")
    result = replace(capsys, program_dir, port, "1.3.0", health_seconds=3)
    assert result["failed"]
    assert result["msg"].startswith("kestrix-web 1.3.0 (process %d) ended 1 s into the 3 s health"
                                    " window" % result["pid"])
    assert result["restored"][0].startswith("kestrix-web 1.2.0 was started again: kestrix-web"
                                            " 1.2.0 from %s" % program_dir.path)
    assert serves(program_dir, port) == "1.2.0"
    assert record.read_record(program_dir.path) == dict(CHECKSUMS, release="1.2.0")
    service_module.stop_pids(program_dir.path, [s["pid"] for s in service_module.services(
        program_dir.path)], 5)


@pytest.mark.parametrize("conf, health_path, failure", [
    ("exit-after 1\n", "", "kestrix-web 1.3.0 (process {pid}) ended 1 s into the 3 s health window;"
                           " nothing listens on port {port}"),
    ("status 500\n", "/", "GET http://127.0.0.1:{port}/ answered 500 0 s into the 3 s health window"),
])
def test_a_first_deployment_that_fails_its_window_leaves_nothing(capsys, program_dir, conf,
                                                                 health_path, failure):
    port = unused_port()
    program_dir.release("1.3.0", conf)
    result = replace(capsys, program_dir, port, "1.3.0", health_seconds=3,
                     health_path=health_path)
    assert result["msg"] == failure.format(pid=result["pid"], port=port)
    assert result["restored"] == [] and service_module.services(program_dir.path) == []
    assert record.read_record(program_dir.path) is None


def test_a_replacement_that_passes_its_window_is_recorded(capsys, program_dir):
    port = unused_port()
    program_dir.start("1.2.0", port)
    record.write_record(program_dir.path, dict(CHECKSUMS, release="1.2.0"))
    program_dir.release("1.3.0")
    result = replace(capsys, program_dir, port, "1.3.0", health_seconds=1, health_path="/")
    assert result["msg"] == "kestrix-web 1.3.0 passed its health window: kestrix-web 1.3.0 from" \
        " %s (process %d) listens on port %d." % (program_dir.path, result["pid"], port)
    assert record.read_record(program_dir.path) == dict(CHECKSUMS, release="1.3.0",
                                                        previous="1.2.0")
    assert holding(program_dir.path) == []
    os.kill(result["pid"], signal.SIGKILL)


def test_a_trial_release_that_fails_its_window_is_never_started_on_the_port(capsys,
                                                                           program_dir):
    # An installer that starts release 1.3.0, which answers 500, on the trial port, as the real
    # one does, and leaves an archive in a release directory it did not complete.
    port = unused_port()
    old = program_dir.start("1.2.0", port)
    sick = program_dir.release("1.3.0", "status 500\n")
    os.makedirs(os.path.join(program_dir.path, "1.4.0"))
    with open(os.path.join(program_dir.path, "1.4.0", "release.zip"), "wb") as handle:
        handle.write(b"PK partial")
    path = os.path.join(program_dir.path, "kestrix-deploy")
    with open(path, "w") as handle:
        handle.write("#!/bin/sh\nexec %s -p \"$2\" >/dev/null 2>&1 &\nsleep 1\n" % sick)
    os.chmod(path, 0o755)
    result = replace(capsys, program_dir, port, None, trial=True, health_path="/")
    assert result["msg"] == "on its trial port %d, GET http://127.0.0.1:%d/ answered 500 0 s " \
        "into the 0 s health window" % (result["trial_port"], result["trial_port"])
    assert result["stopped"] == [] and old.poll() is None
    assert [s["pid"] for s in service_module.services(program_dir.path)] == [old.pid]
    assert not os.path.exists(os.path.join(program_dir.path, "1.4.0"))
    assert os.path.exists(os.path.join(program_dir.path, "1.3.0", "kestrix-web"))


def test_a_release_left_unwatched_is_watched_and_recorded(capsys, program_dir):
    port = unused_port()
    running = program_dir.start("1.3.0", port)
    record.write_record(program_dir.path, dict(CHECKSUMS, release="1.2.0", pending="1.3.0"))
    result = run_module(service_module, dict(
        program_dir=program_dir.path, state="settled", port=port, output_file="/dev/null",
        health_seconds=1, record=CHECKSUMS), capsys)
    assert result["pid"] == running.pid and result["version"] == "1.3.0"
    assert json.loads(open(record.record_path(program_dir.path)).read()) == dict(
        CHECKSUMS, release="1.3.0", previous="1.2.0")
