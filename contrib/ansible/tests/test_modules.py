# The facts and service modules run in-process as Ansible runs them on a host, on a scratch
# program directory: their argument rules, their failures as messages, the trial of a release
# with a stand-in for the installer, and stopping the directory's services.
import os
import signal
import stat
import subprocess

import pytest

from conftest import load, run_module, unused_port

facts = load("library", "kestrix_deploy_facts")
service_module = load("library", "kestrix_deploy_service")

SETTINGS = b"port: 9527\nis_auto_launch: false\ninteractive: false\n"


@pytest.mark.parametrize("args, missing", [
    (dict(state="started", port=1, output_file="/x"), "executable"),
    (dict(state="started", executable="/x"), "port, output_file"),
    (dict(state="replaced", trial=True, port=1), "output_file"),
])
def test_a_state_without_what_it_needs_is_refused(capsys, tmp_path, args, missing):
    result = run_module(service_module, dict(args, program_dir=str(tmp_path)), capsys)
    assert result["msg"] == "state is %s but all of the following are missing: %s" % (
        args["state"], missing)


def test_the_environment_is_shown_without_its_values(capsys, tmp_path):
    result = run_module(service_module, dict(
        program_dir=str(tmp_path), state="stopped",
        environment={"HOME": str(tmp_path), "https_proxy": "http://u:secret@h"}), capsys)
    assert result["invocation"]["module_args"]["environment"] == {
        "HOME": "********", "https_proxy": "********"}
    assert "secret" not in repr(result)
    # The values are not blanked where they stand in the module's own texts.
    assert result["stopped"] == [] and str(tmp_path) in repr(result["invocation"])


def installer_standin(program_dir, script):
    """A ./kestrix-deploy that does what SCRIPT says with the installer's arguments."""
    path = os.path.join(program_dir, "kestrix-deploy")
    with open(path, "w") as handle:
        handle.write("#!/bin/sh\n# --port TRIAL --auto-launch BOOL\n" + script)
    os.chmod(path, 0o755)


@pytest.mark.parametrize("script, timeout, failure", [
    ('printf "port: %s\\n" "$2" >deploy-config.yml\nexit 3\n', 60,
     "the installer ended with status 3"),
    ('printf "port: %s\\n" "$2" >deploy-config.yml\nexec sleep 60\n', 1,
     "the installer did not finish within 1 s and was ended"),
    ('exit 0\n', 60, "the installer ended with status 0, but on the trial port nothing listens "
                     "on port {trial}"),
    # The settings cannot go back: told after the failure it follows, which it never hides.
    ('mkdir deploy-config.yml.kestrix-deploy-role\nexit 3\n', 60,
     "the installer ended with status 3; and {dir}/deploy-config.yml could not be put back as "
     "it was: [Errno 21] Is a directory: '{dir}/deploy-config.yml.kestrix-deploy-role'"),
])
def test_a_failed_trial_says_why_and_puts_the_settings_back(capsys, program_dir, script,
                                                            timeout, failure):
    installer_standin(program_dir.path, script)
    settings = os.path.join(program_dir.path, "deploy-config.yml")
    with open(settings, "wb") as handle:
        handle.write(SETTINGS)
    output = os.path.join(program_dir.path, "run.out")
    with open(output, "wb") as handle:
        handle.write(b"an earlier run\n")
    result = run_module(service_module, dict(
        program_dir=program_dir.path, state="replaced", trial=True, port=unused_port(),
        output_file=output, install_timeout=timeout, wait=1), capsys)
    assert result["failed"] and result["stopped"] == []
    assert result["output_offset"] == len(b"an earlier run\n")
    assert result["msg"] == failure.format(trial=result["trial_port"], dir=program_dir.path)
    with open(settings, "rb") as handle:
        assert handle.read() == SETTINGS


def test_a_trial_that_cannot_start_the_installer_says_why(capsys, program_dir):
    output = os.path.join(program_dir.path, "run.out")
    result = run_module(service_module, dict(
        program_dir=program_dir.path, state="replaced", trial=True, port=unused_port(),
        output_file=output), capsys)
    assert result["msg"].startswith("the installer could not be run: [Errno 2] No such file")


def test_replaced_stops_the_running_release_and_starts_the_chosen_one(capsys, program_dir):
    port = unused_port()
    old = program_dir.start("1.2.0", port)
    program_dir.release("1.1.0")
    output = os.path.join(program_dir.path, "run.out")
    result = run_module(service_module, dict(
        program_dir=program_dir.path, state="replaced", version="1.1.0", port=port,
        output_file=output, wait=10), capsys)
    assert old.wait(timeout=10) == -signal.SIGTERM
    assert [s["pid"] for s in result["stopped"]] == [old.pid]
    assert result["version"] == "1.1.0" and result["changed"]
    assert result["msg"] == "kestrix-web 1.1.0 was started: kestrix-web 1.1.0 from %s (process %d)" \
        " listens on port %d." % (program_dir.path, result["pid"], port)
    stopped = run_module(service_module, dict(program_dir=program_dir.path, state="stopped"),
                         capsys)
    assert [s["pid"] for s in stopped["stopped"]] == [result["pid"]]
    assert run_module(service_module, dict(program_dir=program_dir.path, state="stopped"),
                      capsys)["changed"] is False


def test_a_service_that_ignores_sigterm_is_killed(program_dir, tmp_path):
    # A copy of sh as the release: it keeps running through SIGTERM.
    executable = program_dir.release("1.2.0")
    with open("/bin/sh", "rb") as shell, open(executable, "wb") as copy:
        copy.write(shell.read())
    process = subprocess.Popen([executable, "-c", "trap '' TERM; echo ready; read line"],
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    try:
        assert process.stdout.readline() == b"ready\n"
        assert service_module.stop_pids(program_dir.path, [process.pid], 1) == []
        assert process.wait(timeout=10) == -signal.SIGKILL
    finally:
        process.stdin.close()
        process.stdout.close()
        if process.poll() is None:
            process.kill()
            process.wait()


def test_a_process_no_longer_of_the_directory_is_not_signalled(program_dir):
    # Its pid may be another program's by then: only a VERSION/kestrix-web of the directory is.
    process = subprocess.Popen(["sleep", "60"])
    try:
        assert service_module.stop_pids(program_dir.path, [process.pid], 0) == []
        assert process.poll() is None
    finally:
        process.kill()
        process.wait()


def test_facts_of_a_directory_that_is_not_there(capsys, tmp_path):
    missing = str(tmp_path / "missing")
    result = run_module(facts, dict(program_dir=missing, port=unused_port(),
                                    output_file=missing + "/run.out"), capsys)
    assert (result["program_dir"], result["settings"], result["record"],
            result["installer_checksum"], result["output_size"], result["releases"]) == (
        None, None, None, None, 0, [])


@pytest.mark.parametrize("name", ["deploy-config.yml", "deployed.json", "kestrix-deploy"])
def test_facts_that_cannot_be_read_fail_with_the_cause(capsys, program_dir, name):
    os.mkdir(os.path.join(program_dir.path, name))
    result = run_module(facts, dict(program_dir=program_dir.path, port=unused_port(),
                                    output_file=program_dir.path + "/run.out"), capsys)
    assert result["msg"] == "Cannot look at %s: [Errno 21] Is a directory: '%s/%s'" % (
        program_dir.path, program_dir.path, name)


def test_facts_read_the_record_and_the_last_lines_of_the_output(capsys, program_dir):
    with open(os.path.join(program_dir.path, "deployed.json"), "w") as handle:
        handle.write('{"release": "1.2.0"}')
    output = os.path.join(program_dir.path, "run.out")
    lines = ["line %d" % n for n in range(30)] + ["via https://u:p@proxy:3128"]
    with open(output, "w") as handle:
        handle.write("\n".join(lines) + "\n")
    result = run_module(facts, dict(program_dir=program_dir.path, port=unused_port(),
                                    output_file=output, output_offset=len("line 0\n")), capsys)
    assert result["record"] == {"release": "1.2.0"}
    assert result["output_size"] == os.stat(output)[stat.ST_SIZE]
    assert result["output_lines"] == lines[-20:-1] + ["via https://***@proxy:3128"]
