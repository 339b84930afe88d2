# The role's own Jinja, rendered by Ansible's templating with the role's defaults, its vars and
# its lookup plugin reading the built installer: the variables' checks of tasks/validate.yml and
# the settings file the role writes.
import os

import pytest
import yaml
from ansible.parsing.dataloader import DataLoader
from ansible.plugins.loader import lookup_loader
from ansible.template import Templar

from conftest import ROLE, role_file

lookup_loader.add_directory(role_file("lookup_plugins"))


def yaml_of(*parts):
    with open(role_file(*parts)) as handle:
        return yaml.safe_load(handle)


def templar(installer, **overrides):
    variables = dict(yaml_of("defaults", "main.yml"), **yaml_of("vars", "main.yml"))
    variables.update(role_path=ROLE, playbook_dir=os.path.dirname(installer),
                     kestrix_deploy_binary=installer, **overrides)
    return Templar(loader=DataLoader(), variables=variables)


def problems(installer, **overrides):
    checks = yaml_of("tasks", "validate.yml")[0]["vars"]
    render = templar(installer, **overrides)
    render.available_variables = dict(render.available_variables, **checks)
    return render.template("{{ kestrix_deploy__problems }}")


def test_the_defaults_pass(installer):
    assert problems(installer) == []


@pytest.mark.parametrize("overrides, problem", [
    (dict(kestrix_deploy_version="1.2.0"), None),
    (dict(kestrix_deploy_version="2.0.0-rc.1+b7"), None),
    (dict(kestrix_deploy_version="1.2.0\n"), "kestrix_deploy_version must name a release"),
    (dict(kestrix_deploy_version=".."), "kestrix_deploy_version must name a release"),
    (dict(kestrix_deploy_version="1.2/0"), "kestrix_deploy_version must name a release"),
    (dict(kestrix_deploy_environment={"HOME": "/h"}), None),
    (dict(kestrix_deploy_environment={"HOME\n": "/h"}),
     "kestrix_deploy_environment's names must be variable names"),
    (dict(kestrix_deploy_environment={"1X": "/h"}),
     "kestrix_deploy_environment's names must be variable names"),
    (dict(kestrix_deploy_health_path="/health"), None),
    (dict(kestrix_deploy_health_path="/health\n"), "kestrix_deploy_health_path must be a path"),
    (dict(kestrix_deploy_health_path="health"), "kestrix_deploy_health_path must be a path"),
    (dict(kestrix_deploy_serial=[1, "25%", 5]), None),
    (dict(kestrix_deploy_serial="5\n"), "kestrix_deploy_serial must be a number of hosts"),
    (dict(kestrix_deploy_serial="101%"), "kestrix_deploy_serial must be a number of hosts"),
    (dict(kestrix_deploy_port=0), "kestrix_deploy_port must be a port from 1 to 65535"),
    (dict(kestrix_deploy_redploy=True), "kestrix_deploy_redploy: not a variable of the role"),
])
def test_each_check_refuses_what_the_role_cannot_use(installer, overrides, problem):
    found = problems(installer, **overrides)
    if problem is None:
        assert found == []
    else:
        assert len(found) == 1 and found[0].startswith(problem), found


@pytest.mark.parametrize("port, auto_launch, text", [
    (9527, False, "port: 9527\nis_auto_launch: false\ninteractive: false\n"),
    ("8080", "yes", "port: 8080\nis_auto_launch: true\ninteractive: false\n"),
])
def test_the_settings_are_the_installers_lines_in_its_order(installer, port, auto_launch, text):
    render = templar(installer, kestrix_deploy_port=port, kestrix_deploy_auto_launch=auto_launch)
    assert render.template("{{ kestrix_deploy__settings }}") == text


@pytest.mark.parametrize("stored, auto_launch, changed", [
    ("port: 9527\nis_auto_launch: true\ninteractive: false\n", True, False),
    ("port: 9527\nis_auto_launch: true\ninteractive: false\n", False, True),
    ("port: 9527\nis_auto_launch: false\ninteractive: false", False, False),
    ("is_auto_launch:   false  \nport: 1\n", False, False),
    ("port: 9527\ninteractive: false\n", False, True),
])
def test_a_changed_start_at_login_choice_is_read_from_the_stored_settings(
        installer, stored, auto_launch, changed):
    decide = yaml_of("tasks", "decide.yml")
    looks = next(task for task in decide if task["name"].startswith("Tell what differs"))
    found = dict(settings=stored, record={}, services=[], releases=[], healthy=False)
    render = templar(installer, kestrix_deploy_auto_launch=auto_launch,
                     kestrix_deploy__found=found)
    render.available_variables = dict(render.available_variables, **looks["vars"])
    assert render.template("{{ kestrix_deploy__auto_launch_changed }}") == changed
