# The fleet role's Python, tested on this machine's real parts: sockets on loopback, /proc, the
# installer and the stand-in service of the build (scripts/test builds them first), processes
# the tests start themselves and end by their id.
import importlib.util
import json
import os
import shutil
import signal
import subprocess
import time

import ansible.module_utils
import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
ROLE = os.path.join(os.path.dirname(HERE), "roles", "kestrix_deploy")
REPO = os.path.dirname(os.path.dirname(os.path.dirname(HERE)))

# The modules import the role's module_utils as Ansible ships them to a host.
ansible.module_utils.__path__.append(os.path.join(ROLE, "module_utils"))
from ansible.module_utils import kestrix_deploy_proc  # noqa: E402  (found through the path above)


def role_file(*parts):
    return os.path.join(ROLE, *parts)


def load(kind, name):
    """One of the role's Python files (library, lookup_plugins) as a module."""
    spec = importlib.util.spec_from_file_location(name, role_file(kind, name + ".py"))
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def built(variable, relative):
    path = os.environ.get(variable) or os.path.join(REPO, relative)
    if not os.access(path, os.X_OK):
        pytest.fail("%s is not built (cmake --preset dev && cmake --build --preset dev), or "
                    "name it in %s" % (path, variable))
    return path


@pytest.fixture(scope="session")
def installer():
    return built("KESTRIX_DEPLOY_INSTALLER", "build/deploy/kestrix-deploy")


@pytest.fixture(scope="session")
def standin():
    return built("KESTRIX_WEB_STANDIN", "build/deploy/tools/standin/kestrix-web-standin")


def unused_port():
    """A port for a test's own server or service: the role's one free-port rule."""
    return kestrix_deploy_proc.free_port()


def listening(port):
    """Whether something listens on port, by the role's one who-listens rule."""
    return bool(kestrix_deploy_proc.listeners(port))


class ProgramDir:
    """A scratch program directory whose releases are copies of the stand-in service; the
    services it starts are ended, by their id, when the test ends."""

    def __init__(self, root, standin):
        self.path = os.path.realpath(str(root / "kestrix"))
        self.standin = standin
        self.processes = []
        os.makedirs(self.path)

    def release(self, version, conf=None):
        directory = os.path.join(self.path, version)
        os.makedirs(directory, exist_ok=True)
        executable = os.path.join(directory, "kestrix-web")
        shutil.copy(self.standin, executable)
        if conf:
            with open(os.path.join(directory, "standin.conf"), "w") as handle:
                handle.write(conf)
        return executable

    def start(self, version, port, conf=None):
        """Starts VERSION/kestrix-web -p PORT, as the installer starts it, and waits until it
        listens."""
        executable = self.release(version, conf)
        process = subprocess.Popen([executable, "-p", str(port)], cwd=self.path,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.processes.append(process)
        deadline = time.monotonic() + 10
        while not listening(port):
            assert process.poll() is None, "the stand-in ended with status %s" % process.poll()
            assert time.monotonic() < deadline, "the stand-in does not listen on %d" % port
            time.sleep(0.02)
        return process

    def end(self):
        for process in self.processes:
            if process.poll() is None:
                os.kill(process.pid, signal.SIGKILL)
            process.wait()


@pytest.fixture
def program_dir(tmp_path, standin):
    directory = ProgramDir(tmp_path, standin)
    yield directory
    directory.end()



def run_module(module, args, capsys):
    """(failed, result) of MODULE's main() with these arguments, as Ansible runs it on a host
    (the host's log left alone)."""
    from ansible.module_utils import basic
    basic._ANSIBLE_ARGS = json.dumps(dict(ANSIBLE_MODULE_ARGS=dict(args, _ansible_no_log=True)))
    basic._ANSIBLE_ARGS = basic._ANSIBLE_ARGS.encode()
    capsys.readouterr()
    with pytest.raises(SystemExit) as ended:
        module.main()
    result = json.loads(capsys.readouterr().out)
    assert (ended.value.code != 0) == bool(result.get("failed")), result
    return result
