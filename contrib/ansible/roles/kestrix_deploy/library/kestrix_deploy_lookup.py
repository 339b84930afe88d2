#!/usr/bin/python
# Asks the newest-version lookup service as the installer will ask it: the same address from
# the same environment, the same trust rules, https only, and reads the reply whatever its status.
# The installer's own rule (its built-in address, its address, version and owner patterns, its
# bound on the reply) comes in as `rule`, read from the installer's file. The role asks before it
# stops a running service, so that an outage of the release service never leaves a host without
# one.
from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r"""
module: kestrix_deploy_lookup
short_description: Whether the release service answers, and with which newest version
description:
  - Sends the installer's lookup request, GET
    C(KESTRIX_LOOKUP_BASE_URL/v1/package/gh/KESTRIX_REPOSITORY_OWNER/kestrix-backend), both taken
    from C(environment), else from the installer's C(rule), and reads the
    newest version from the answer as the installer does (the first entry of its C(versions)
    list), whatever the reply's status.
  - A reply that names no usable version counts as unanswered, where the installer would fall
    back to its own version, which no service named.
  - Trusts C(SSL_CERT_FILE) or C(SSL_CERT_DIR) when either is set, else the system's certificate
    authorities; certificates are always verified. Honours C(https_proxy), C(all_proxy) and
    C(no_proxy). Follows at most 10 redirects, to https addresses only.
  - Never fails for an unanswered lookup; C(answered) and C(reason) tell.
options:
  rule:
    description:
      - The installer's lookup rule, as the C(kestrix_deploy_rule) lookup reads it from the
        installer's file - C(lookup_base_url), C(repository_owner), C(path),
        C(base_url_pattern), C(owner_pattern), C(version_pattern), C(max_reply_bytes).
    type: dict
    required: true
  environment:
    description:
      - The installer's environment to ask with, added to the module's own; kept off every
        command line, and its values out of the module's log and its echo of its arguments.
    type: dict
    default: {}
  timeout:
    description: Seconds the lookup may take.
    type: int
    default: 30
author: Kestrix
"""

RETURN = r"""
url:
  description: The address asked, or null when the environment holds no valid one.
  type: str
  returned: always
answered:
  description: Whether the service answered with a listing that names a usable version.
  type: bool
  returned: always
newest:
  description: The newest version, when answered.
  type: str
  returned: always
reason:
  description: Why the lookup counts as unanswered; empty when answered.
  type: str
  returned: always
"""

import http.client
import json
import os
import re
import ssl
from urllib.error import HTTPError, URLError
from urllib.request import HTTPRedirectHandler, HTTPSHandler, ProxyHandler, build_opener

from ansible.module_utils.basic import AnsibleModule
from ansible.module_utils.kestrix_deploy_text import hidden_environment, without_credentials


class Unanswered(Exception):
    pass


def base_url(rule):
    value = os.environ.get("KESTRIX_LOOKUP_BASE_URL")
    if value is None:
        return rule["lookup_base_url"]
    if not re.match(rule["base_url_pattern"], value):
        raise Unanswered(
            'KESTRIX_LOOKUP_BASE_URL must be an https:// address without a trailing "/"')
    return value


def repository_owner(rule):
    value = os.environ.get("KESTRIX_REPOSITORY_OWNER")
    if value is None:
        return rule["repository_owner"]
    if not re.match(rule["owner_pattern"], value):
        raise Unanswered("KESTRIX_REPOSITORY_OWNER must be a plain account name")
    return value


def trust():
    cert_file = os.environ.get("SSL_CERT_FILE") or None
    cert_dir = os.environ.get("SSL_CERT_DIR") or None
    if cert_file or cert_dir:
        return ssl.create_default_context(cafile=cert_file, capath=cert_dir)
    return ssl.create_default_context()


def proxies():
    # curl's variables: the https one first, then the one for every scheme.
    for name in ("https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"):
        if os.environ.get(name):
            return {"https": os.environ[name]}
    return {}


class HttpsOnlyRedirects(HTTPRedirectHandler):
    max_redirections = 10

    def redirect_request(self, req, fp, code, msg, headers, newurl):
        if not newurl.lower().startswith("https://"):
            raise URLError("redirected to a non-https address: %s" % newurl)
        return HTTPRedirectHandler.redirect_request(self, req, fp, code, msg, headers, newurl)


def fetch(url, timeout, limit):
    """(status, body) of the reply, whatever its status, as the installer reads it."""
    try:
        opener = build_opener(ProxyHandler(proxies()), HTTPSHandler(context=trust()),
                              HttpsOnlyRedirects())
        try:
            response = opener.open(url, timeout=timeout)
        except HTTPError as error:
            # An error status is a reply too: its body is read as any other.
            response = error
        with response:
            status = response.getcode()
            body = response.read(limit + 1)
    except URLError as error:
        raise Unanswered(str(error.reason))
    except (OSError, http.client.HTTPException) as error:
        raise Unanswered(str(error) or error.__class__.__name__)
    if len(body) > limit:
        raise Unanswered("its answer is larger than %d MiB" % (limit >> 20))
    return status, body


def newest_version(status, body, version_pattern):
    """The first version of the listing; a reply that names none, which the installer would take
    for its own version, is no answer."""
    answer = "its answer" if 200 <= status < 300 else "its answer (status %d)" % status
    if b"\0" in body or body.startswith(b"\xef\xbb\xbf"):
        raise Unanswered("%s is not a version listing" % answer)
    try:
        listing = json.loads(body.decode("utf-8"))
    except ValueError as error:
        raise Unanswered("%s is not a version listing: %s" % (answer, error))
    versions = listing.get("versions") if isinstance(listing, dict) else None
    first = versions[0] if isinstance(versions, list) and versions else None
    if not isinstance(first, str) or not re.match(version_pattern, first):
        raise Unanswered("%s lists no usable version" % answer)
    return first


def new_module():
    # no_log: the arguments, the environment's values among them, are not logged on the host.
    return AnsibleModule(argument_spec=dict(rule=dict(type="dict", required=True),
                                            environment=dict(type="dict", default={}),
                                            timeout=dict(type="int", default=30)),
                         supports_check_mode=True, no_log=True)


def main():
    module = new_module()
    os.environ.update((name, str(value)) for name, value in module.params["environment"].items())
    rule = module.params["rule"]
    result = dict(changed=False, url=None, answered=False, newest=None, reason="")
    try:
        result["url"] = base_url(rule) + rule["path"].replace("{owner}", repository_owner(rule))
        status, body = fetch(result["url"], module.params["timeout"], rule["max_reply_bytes"])
        result["newest"] = newest_version(status, body, rule["version_pattern"])
        result["answered"] = True
    except Unanswered as unanswered:
        result["reason"] = without_credentials(str(unanswered))
    if result["url"]:
        result["url"] = without_credentials(result["url"])
    module.exit_json(invocation=hidden_environment(module.params), **result)


if __name__ == "__main__":
    main()
