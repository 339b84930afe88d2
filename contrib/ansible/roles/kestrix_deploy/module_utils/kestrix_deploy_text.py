# Text the role shows: an address's user information (a proxy's or a mirror's password, given in
# kestrix_deploy_environment) never reaches a message, the controller's output or a log.
from __future__ import absolute_import, division, print_function

__metaclass__ = type

import re

# The installer's rule (deploy/src/util/user_info.h): an address begins at its scheme's "://" and
# runs to white space or a quote mark; its user information reaches the last "@" in it, so that a
# password with an unencoded "@", "/", "?" or "#", which no URL parser reads as meant, goes whole.
_USER_INFO = re.compile(r"(://)[^\s'\"]*@")


def without_credentials(text):
    """text with the user information of every address in it replaced by ***."""
    return _USER_INFO.sub(r"\1***@", text)


def hidden_environment(params):
    """The module's arguments as its result echoes them, the environment's values hidden. (An
    argument spec's no_log would instead blank every occurrence of every value in every text the
    module returns: a HOME that starts the program directory's path, a mirror's address.)"""
    shown = dict(params)
    shown["environment"] = dict.fromkeys(params.get("environment") or {}, "********")
    return dict(module_args=shown)
