# The role's check of the release service: the rule read from the built installer, and the
# lookup module asking an HTTPS server on loopback that a throw-away certificate vouches for.
import http.server
import json
import re
import ssl
import subprocess
import threading

import pytest

from conftest import load, unused_port

rule_plugin = load("lookup_plugins", "kestrix_deploy_rule")
lookup = load("library", "kestrix_deploy_lookup")


@pytest.fixture(scope="session")
def rule(installer):
    return rule_plugin.read_rule(installer)


def test_the_rule_is_read_from_the_installer(rule):
    assert rule["lookup_base_url"].startswith("https://")
    assert "{owner}" in rule["path"]
    assert rule["max_reply_bytes"] == 16 << 20
    assert rule["settings_keys"] == ["port", "is_auto_launch", "interactive"]


def test_a_file_without_a_rule_is_refused(tmp_path):
    other = tmp_path / "other"
    other.write_bytes(b"\x7fELF no rule here\0")
    with pytest.raises(ValueError, match="holds no lookup rule"):
        rule_plugin.read_rule(str(other))


# The installer's patterns, anchored at both ends: a trailing newline is no part of a name.
@pytest.mark.parametrize("text, version, owner", [
    ("1.2.0", True, True),
    ("2.0.0-rc.1+b7", True, False),
    ("v1.2.0", True, True),
    ("kestrix_fleet", True, True),
    ("...", True, True),
    (".", False, False),
    ("..", False, False),
    ("", False, False),
    ("1.2.0\n", False, False),
    ("1.2.0\n\n", False, False),
    ("\n1.2.0", False, False),
    ("1.2/0", False, False),
    ("1.2 0", False, False),
    ("1.2.0\0", False, False),
    ("1.2.\u00e9", False, False),
    ("1.2.\uff10", False, False),
])
def test_version_and_owner_patterns(rule, text, version, owner):
    assert bool(re.match(rule["version_pattern"], text)) == version
    assert bool(re.match(rule["owner_pattern"], text)) == owner
    assert bool(re.search(rule["version_pattern"], text)) == version


@pytest.mark.parametrize("status, body, newest, reason", [
    (200, b'{"versions": ["1.5.0", "1.2.0"]}', "1.5.0", None),
    # Whatever the status, as the installer reads it.
    (503, b'{"versions": ["1.5.0"]}', "1.5.0", None),
    (404, b'{"status": 404, "message": "Couldn\'t find the requested repository."}', None,
     "its answer (status 404) lists no usable version"),
    (500, b"<html>oops</html>", None, "its answer (status 500) is not a version listing: "),
    (200, b'{"versions": []}', None, "its answer lists no usable version"),
    (200, b'{"versions": [1, "1.2.0"]}', None, "its answer lists no usable version"),
    (200, b'{"versions": "1.2.0"}', None, "its answer lists no usable version"),
    (200, b'{"versions": ["1.2.0\\n"]}', None, "its answer lists no usable version"),
    (200, b'{"versions": [".."]}', None, "its answer lists no usable version"),
    (200, b'{"versions": ["1.2.0"]} trailing', None, "its answer is not a version listing: "),
    (200, b'\xef\xbb\xbf{"versions": ["1.2.0"]}', None, "its answer is not a version listing"),
    (200, b'{"versions": ["1.2.0"]}\0', None, "its answer is not a version listing"),
])
def test_newest_version(rule, status, body, newest, reason):
    if reason is None:
        assert lookup.newest_version(status, body, rule["version_pattern"]) == newest
    else:
        with pytest.raises(lookup.Unanswered) as unanswered:
            lookup.newest_version(status, body, rule["version_pattern"])
        assert str(unanswered.value).startswith(reason)


@pytest.mark.parametrize("text, valid", [
    ("https://mirror.internal", True),
    ("https://127.0.0.1:8443/base/path", True),
    ("http://mirror.internal", False),
    ("https://mirror.internal/", False),
    ("https://", False),
    ("https:///path", False),
    ("https://mirror.internal/a?b", False),
    ("https://mirror.internal/a#b", False),
    ("https://mirror internal", False),
    ("https://mirror.internal\\a", False),
    ("https://mirr\u00f6r.internal", False),
    ("https://mirror.internal\n", False),
    ("https://mirror.internal//a", True),
])
def test_the_base_url_pattern(rule, text, valid):
    assert bool(re.match(rule["base_url_pattern"], text)) == valid


@pytest.fixture(scope="session")
def certificate(tmp_path_factory):
    directory = tmp_path_factory.mktemp("tls")
    key, cert = str(directory / "key.pem"), str(directory / "cert.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
                    "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                    "-keyout", key, "-out", cert], check=True, capture_output=True)
    return key, cert


class Listing(http.server.BaseHTTPRequestHandler):
    reply = (200, b"")
    asked = []

    def do_GET(self):
        Listing.asked.append(self.path)
        status, body = Listing.reply
        self.send_response(status)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


@pytest.fixture
def service(certificate, monkeypatch):
    """An HTTPS lookup service on loopback, the environment pointed at it as a mirror's is."""
    key, cert = certificate
    server = http.server.HTTPServer(("127.0.0.1", 0), Listing)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    thread = threading.Thread(target=server.serve_forever)
    thread.start()
    for name in ("https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "SSL_CERT_DIR"):
        monkeypatch.delenv(name, raising=False)
    monkeypatch.setenv("SSL_CERT_FILE", cert)
    monkeypatch.setenv("KESTRIX_LOOKUP_BASE_URL", "https://127.0.0.1:%d" % server.server_port)
    monkeypatch.setenv("KESTRIX_REPOSITORY_OWNER", "fleet")
    Listing.asked = []
    yield server
    server.shutdown()
    thread.join()
    server.server_close()


def asked(rule, reply):
    Listing.reply = reply
    url = lookup.base_url(rule) + rule["path"].replace("{owner}", lookup.repository_owner(rule))
    status, body = lookup.fetch(url, 10, rule["max_reply_bytes"])
    return status, body, url


@pytest.mark.parametrize("status", [200, 404, 503])
def test_fetch_reads_the_body_whatever_the_status(rule, service, status):
    body = json.dumps({"versions": ["1.5.0"]}).encode()
    got_status, got_body, url = asked(rule, (status, body))
    assert (got_status, got_body) == (status, body)
    assert url == "https://127.0.0.1:%d/v1/package/gh/fleet/kestrix-backend" % service.server_port
    assert Listing.asked == ["/v1/package/gh/fleet/kestrix-backend"]


def test_fetch_refuses_a_reply_past_the_installers_bound(rule, service):
    small = dict(rule, max_reply_bytes=1 << 20)
    with pytest.raises(lookup.Unanswered, match="its answer is larger than 1 MiB"):
        asked(small, (200, b" " * ((1 << 20) + 1)))
    assert asked(small, (200, b" " * (1 << 20)))[0] == 200


def test_fetch_trusts_only_the_given_authority(rule, service, monkeypatch, tmp_path):
    other = tmp_path / "other.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
                    "-subj", "/CN=other", "-keyout", str(tmp_path / "k.pem"), "-out", str(other)],
                   check=True, capture_output=True)
    monkeypatch.setenv("SSL_CERT_FILE", str(other))
    with pytest.raises(lookup.Unanswered, match="CERTIFICATE_VERIFY_FAILED"):
        asked(rule, (200, b"{}"))


def test_an_address_nothing_serves_is_unanswered(rule, monkeypatch):
    monkeypatch.setenv("KESTRIX_LOOKUP_BASE_URL", "https://127.0.0.1:%d" % unused_port())
    with pytest.raises(lookup.Unanswered, match="Connection refused"):
        lookup.fetch(lookup.base_url(rule) + "/x", 10, 100)


@pytest.mark.parametrize("variable, value, reason", [
    ("KESTRIX_LOOKUP_BASE_URL", "http://mirror.internal",
     'KESTRIX_LOOKUP_BASE_URL must be an https:// address without a trailing "/"'),
    ("KESTRIX_REPOSITORY_OWNER", "fleet\n", "KESTRIX_REPOSITORY_OWNER must be a plain account name"),
    ("KESTRIX_REPOSITORY_OWNER", "..", "KESTRIX_REPOSITORY_OWNER must be a plain account name"),
])
def test_a_malformed_override_is_unanswered(rule, monkeypatch, variable, value, reason):
    monkeypatch.setenv(variable, value)
    with pytest.raises(lookup.Unanswered) as unanswered:
        lookup.base_url(rule) + lookup.repository_owner(rule)
    assert str(unanswered.value) == reason


def test_without_overrides_it_asks_the_installers_built_in_address(rule, monkeypatch):
    monkeypatch.delenv("KESTRIX_LOOKUP_BASE_URL", raising=False)
    monkeypatch.delenv("KESTRIX_REPOSITORY_OWNER", raising=False)
    assert (lookup.base_url(rule), lookup.repository_owner(rule)) == (
        rule["lookup_base_url"], rule["repository_owner"])
