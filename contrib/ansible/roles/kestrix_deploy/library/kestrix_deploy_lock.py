#!/usr/bin/python
# Lets go of the program directory's lock that a first look left to its holder process.
from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r"""
module: kestrix_deploy_lock
short_description: Let go of the lock on a kestrix-deploy program directory
description:
  - Ends the holder process that C(kestrix_deploy_facts) with C(lock) left to keep the program
    directory's lock, where it is still that directory's holder; nothing otherwise.
options:
  program_dir:
    description: The program directory.
    type: path
    required: true
  holder:
    description: The holder's process id.
    type: int
    required: true
author: Kestrix
"""

EXAMPLES = r"""
- name: Let go of the program directory's lock
  kestrix_deploy_lock:
    program_dir: /opt/kestrix
    holder: "{{ found.lock.holder }}"
"""

RETURN = r"""
released:
  description: Whether a holder was ended.
  type: bool
  returned: always
  sample: true
"""

import os

from ansible.module_utils.basic import AnsibleModule
from ansible.module_utils.kestrix_deploy_lock import is_holder, release_holder


def main():
    module = AnsibleModule(
        argument_spec=dict(
            program_dir=dict(type="path", required=True),
            holder=dict(type="int", required=True),
        ),
        supports_check_mode=True,
    )
    program_dir = os.path.realpath(module.params["program_dir"])
    holder = module.params["holder"]
    released = is_holder(holder, program_dir)
    release_holder(program_dir, holder)
    module.exit_json(changed=False, released=released)


if __name__ == "__main__":
    main()
