# Text the role shows: an address's user information (a proxy's or a mirror's password, given in
# kestrix_deploy_environment) never reaches a message, the controller's output or a log.
from __future__ import absolute_import, division, print_function

__metaclass__ = type

import re

_USER_INFO = re.compile(r"(://)[^/@\s'\"]+@")


def without_credentials(text):
    """text with the user information of every address in it replaced by ***."""
    return _USER_INFO.sub(r"\1***@", text)
