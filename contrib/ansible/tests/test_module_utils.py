# The role's module_utils: what runs from a program directory and who listens on a port, read
# from the real /proc; the free-port rule on real sockets; the texts the role shows.
import http.server
import os
import pwd
import re
import socket
import sys
import threading

import pytest

from conftest import unused_port
from ansible.module_utils import kestrix_deploy_proc as proc
from ansible.module_utils.kestrix_deploy_text import hidden_environment, without_credentials

ME = pwd.getpwuid(os.getuid()).pw_name
PYTHON = os.path.realpath(sys.executable)


@pytest.mark.parametrize("family, address", [(socket.AF_INET, "127.0.0.1"),
                                             (socket.AF_INET6, "::1")])
def test_listeners_names_the_process_that_holds_the_port(family, address):
    with socket.socket(family) as server:
        server.bind((address, 0))
        port = server.getsockname()[1]
        assert proc.listeners(port) == []  # bound, not listening
        server.listen()
        found = proc.listeners(port)
    assert found == [dict(pid=os.getpid(), user=ME, name=proc.process_name(os.getpid()),
                          exe=PYTHON)]
    assert proc.describe_listener(found[0]) == "process %d (%s, %s, user %s)" % (
        os.getpid(), found[0]["name"], PYTHON, ME)
    assert proc.listeners(port) == []


def test_a_listener_of_another_user_is_told_without_its_process():
    assert proc.describe_listener(dict(pid=None, user="www-data", name=None, exe=None)) == (
        "a process of user www-data that this user cannot see")


def test_free_port_is_free_on_every_address_of_both_families():
    with socket.socket(socket.AF_INET6) as taken:
        taken.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
        taken.bind(("::", 0))
        taken.listen()
        held = taken.getsockname()[1]
        ports = {proc.free_port() for _ in range(20)}
    assert held not in ports
    for port in ports:
        assert proc.listeners(port) == []
        for family, address in ((socket.AF_INET, "0.0.0.0"), (socket.AF_INET6, "::")):
            with socket.socket(family) as probe:
                if family == socket.AF_INET6:
                    probe.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
                probe.bind((address, port))


@pytest.mark.parametrize("exe, version", [
    ("/opt/kestrix/1.2.0/kestrix-web", "1.2.0"),
    ("/opt/kestrix/1.2.0/kestrix-deploy", None),
    ("/opt/kestrix/kestrix-web", None),             # not in a release directory
    ("/opt/kestrix/1.2.0/bin/kestrix-web", None),   # below one
    ("/opt/kestrix2/1.2.0/kestrix-web", None),      # another directory that starts alike
])
def test_release_of(exe, version):
    assert proc.release_of("/opt/kestrix", exe) == version


@pytest.mark.parametrize("argv, port", [
    (["/opt/kestrix/1.2.0/kestrix-web", "-p", "9527"], 9527),
    (["/opt/kestrix/1.2.0/kestrix-web"], None),
    (["/opt/kestrix/1.2.0/kestrix-web", "-p", "95x7"], None),
    (["/opt/kestrix/1.2.0/kestrix-web", "--port", "9527"], None),
    (["/opt/kestrix/1.2.0/kestrix-web", "-p", "9527", "-v"], None),
])
def test_service_port_is_read_from_the_installers_command_line(argv, port):
    assert proc.service_port(argv) == port


def test_services_and_the_port_state_of_a_running_release(program_dir):
    port = unused_port()
    process = program_dir.start("1.2.0", port)
    program_dir.release("1.1.0")
    found = proc.services(program_dir.path)
    assert [(s["pid"], s["version"], s["port"], s["deleted"]) for s in found] == [
        (process.pid, "1.2.0", port, False)]
    assert found[0]["text"] == "kestrix-web 1.2.0 (process %d, port %d)" % (process.pid, port)
    assert proc.releases(program_dir.path) == ["1.1.0", "1.2.0"]
    assert proc.services(os.path.dirname(program_dir.path)) == []

    services, healthy, service, state, held = proc.observe(program_dir.path, port)
    assert (healthy, held, service["pid"]) == (True, False, process.pid)
    assert state == "kestrix-web 1.2.0 from %s (process %d) listens on port %d" % (
        program_dir.path, process.pid, port)
    # Seen from another directory, the same service is someone else holding the port.
    _, healthy, service, state, held = proc.observe(None, port)
    assert (healthy, held, service) == (False, True, None)
    assert state.startswith("port %d is held by process %d (kestrix-web, " % (port, process.pid))


def test_a_deleted_release_is_still_found_as_deleted(program_dir):
    port = unused_port()
    process = program_dir.start("1.2.0", port)
    os.unlink(os.path.join(program_dir.path, "1.2.0", "kestrix-web"))
    found = proc.services(program_dir.path)
    assert [(s["pid"], s["deleted"]) for s in found] == [(process.pid, True)]
    assert proc.releases(program_dir.path) == []


def test_observe_gives_up_once_no_service_of_the_directory_runs(program_dir):
    port = unused_port()
    _, healthy, service, state, held = proc.observe(program_dir.path, port, wait=30)
    assert (healthy, service, held) == (False, None, False)
    assert state == "nothing listens on port %d" % port


@pytest.mark.parametrize("conf, seconds, failure", [
    (None, 1, None),
    # The look that finds it gone comes a second or two after its end.
    ("exit-after 1", 3, r"kestrix-web 1\.2\.0 \(process {pid}\) ended [12] s into the 3 s health "
                        r"window; nothing listens on port {port}\Z"),
])
def test_settle_watches_the_same_process_over_the_window(program_dir, conf, seconds, failure):
    port = unused_port()
    process = program_dir.start("1.2.0", port, conf)
    _, healthy, service, _, _ = proc.observe(program_dir.path, port)
    assert healthy
    said = proc.settle(program_dir.path, port, service, seconds)
    if failure is None:
        assert said is None
    else:
        assert re.match(failure.format(pid=process.pid, port=port), said), said


class Status(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(int(self.path.strip("/")))
        self.send_header("Content-Length", "0")
        self.end_headers()

    def log_message(self, *args):
        pass


@pytest.fixture
def http_port():
    server = http.server.HTTPServer(("127.0.0.1", 0), Status)
    thread = threading.Thread(target=server.serve_forever)
    thread.start()
    yield server.server_address[1]
    server.shutdown()
    thread.join()
    server.server_close()


@pytest.mark.parametrize("path, failure", [
    ("/200", None),
    ("/404", None),
    ("/499", None),
    ("/500", "GET http://127.0.0.1:{port}/500 answered 500"),
    ("/503", "GET http://127.0.0.1:{port}/503 answered 503"),
])
def test_probe_counts_a_status_below_500_as_serving(http_port, path, failure):
    assert proc.probe(http_port, path) == (failure and failure.format(port=http_port))


def test_probe_of_a_port_nothing_serves_says_why():
    port = unused_port()
    assert proc.probe(port, "/").startswith(
        "GET http://127.0.0.1:%d/ failed: [Errno 111] Connection refused" % port)


@pytest.mark.parametrize("text, shown", [
    ("https://fleet:s3cret@mirror.internal/v1", "https://***@mirror.internal/v1"),
    ("proxy http://u:p@proxy:3128 and https://a:b@c/d", "proxy http://***@proxy:3128 and https://***@c/d"),
    ("'https://u:p@h' \"http://v:q@h\"", "'https://***@h' \"http://***@h\""),
    ("https://mirror.internal/v1 user@example.org", "https://mirror.internal/v1 user@example.org"),
    ("a@b://c", "a@b://c"),
])
def test_without_credentials(text, shown):
    assert without_credentials(text) == shown


def test_hidden_environment_keeps_the_names_and_hides_every_value():
    params = dict(program_dir="/home/deploy/kestrix", environment={"HOME": "/home/deploy",
                                                                  "https_proxy": "http://u:p@h"})
    shown = hidden_environment(params)
    assert shown == dict(module_args=dict(program_dir="/home/deploy/kestrix", environment={
        "HOME": "********", "https_proxy": "********"}))
    assert params["environment"]["HOME"] == "/home/deploy"
