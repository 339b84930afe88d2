# The role's scrubber on well-formed and malformed addresses, alone and inside messages.
import pytest

from ansible.module_utils.kestrix_deploy_text import without_credentials


@pytest.mark.parametrize("text, shown", [
    ("https://alice:S3cr3t@127.0.0.1:3130", "https://***@127.0.0.1:3130"),
    ("https://alice@mirror.test/v1", "https://***@mirror.test/v1"),
    # Malformed: an unencoded "@", "/", "?" or "#" in the password.
    ("https://alice:S3cr3t@PW@127.0.0.1:3130", "https://***@127.0.0.1:3130"),
    ("https://alice:S3cr3t/PW@127.0.0.1:3130", "https://***@127.0.0.1:3130"),
    ("https://alice:S3cr3t?PW@127.0.0.1:3130", "https://***@127.0.0.1:3130"),
    ("https://alice:S3cr3t#PW@127.0.0.1:3130/", "https://***@127.0.0.1:3130/"),
    # Inside messages: each address on its own, quotes and white space end it.
    ("Unsupported proxy syntax in 'https://alice:S3cr3t@PW@127.0.0.1:3130'",
     "Unsupported proxy syntax in 'https://***@127.0.0.1:3130'"),
    ('from "https://a:b/c@h/x" to https://d:e@f, then http://g@h\nhttps://plain/p@q',
     'from "https://***@h/x" to https://***@f, then http://***@h\nhttps://***@q'),
    # Nothing to hide.
    ("https://127.0.0.1:4433/v1/package/gh/tester/kestrix-backend",
     "https://127.0.0.1:4433/v1/package/gh/tester/kestrix-backend"),
    ("mail bob@example.org at ://", "mail bob@example.org at ://"),
    ("", ""),
])
def test_user_information_is_hidden_up_to_the_last_at_before_the_host(text, shown):
    assert without_credentials(text) == shown
    assert "S3cr3t" not in without_credentials(text)
