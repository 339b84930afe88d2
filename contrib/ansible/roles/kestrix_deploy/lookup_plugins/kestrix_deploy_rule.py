# Reads the lookup rule that kestrix-deploy carries in its own file: its built-in lookup address
# and repository owner, the patterns of an address, a version and an owner, the longest reply it
# reads and the keys of its settings file. The role follows it, so that it asks where and reads as the
# installer it deploys will, whatever addresses that installer was built with, and writes the
# settings as that installer does.
from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r"""
name: kestrix_deploy_rule
short_description: The lookup rule a kestrix-deploy executable was built with
description:
  - Finds the line C(kestrix-deploy lookup rule:) in the executable on the controller and returns
    its JSON object.
options:
  _terms:
    description: Paths of kestrix-deploy executables on the controller.
    required: true
"""

RETURN = r"""
_list:
  description: One rule per path.
  type: list
  elements: dict
"""

import json
import mmap

from ansible.errors import AnsibleError
from ansible.plugins.lookup import LookupBase

MARKER = b"kestrix-deploy lookup rule: "


def read_rule(path):
    with open(path, "rb") as executable, \
            mmap.mmap(executable.fileno(), 0, access=mmap.ACCESS_READ) as data:
        start = data.find(MARKER)
        end = data.find(b"\0", start) if start >= 0 else -1
        if end < 0:
            raise ValueError("it holds no lookup rule; is it kestrix-deploy?")
        return json.loads(data[start + len(MARKER):end].decode("utf-8"))


class LookupModule(LookupBase):
    def run(self, terms, variables=None, **kwargs):
        rules = []
        for path in terms:
            try:
                rules.append(read_rule(path))
            except (OSError, ValueError) as error:
                raise AnsibleError("Cannot read the lookup rule of %s: %s" % (path, error))
        return rules
