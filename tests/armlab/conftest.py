"""The ARM lab suite: the arm64 and armhf packages' programs on Debian's ARM kernels under QEMU
(lab/run --arch), on the real SJA1000 and CTU CAN FD drivers and on slcan behind the bus emulator.
It runs on the host: each scenario boots one guest that runs tests/armlab/guest.sh, which leaves
the programs' output, exit statuses and reports in a results folder of the checkout; the tests
check those. The package under test is dist/canburnin_<version>_<arch>.deb (scripts/package ARCH)
or $CANBURNIN_DEB_<ARCH>.

    python3 -m pytest -q -p no:cacheprovider tests/armlab [--arch arm64] [--arch armhf]

Fixtures for test writers:
  arch            the architecture (every test runs once for each asked for, default both)
  guest(scenario, cases)  boots the arch's guest once for the scenario and its cases (guest.sh);
                  returns the results folder (a Path), one sub-folder per case label
Each arch's controllers (CONTROLLERS): can0, can1, ... on one emulated PCI bus, in the order of
its driver list; slcan0 and slcan1 on the bus emulator's bus.
"""

import os
import subprocess
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]
DRIVERS = {"arm64": "sja1000:2,ctucanfd:2", "armhf": "ctucanfd:4"}
# (interface, driver) of each arch's emulated PCI controllers.
CONTROLLERS = {
    "arm64": {"can0": "sja1000", "can1": "sja1000", "can2": "ctucanfd", "can3": "ctucanfd"},
    "armhf": {"can0": "ctucanfd", "can1": "ctucanfd", "can2": "ctucanfd", "can3": "ctucanfd"},
}


def pytest_addoption(parser):
    parser.addoption("--arch", action="append", choices=sorted(DRIVERS),
                     help="run the ARM lab suite for this architecture (default: all)")


def pytest_configure(config):
    config.addinivalue_line("markers", "cases(table): one test per arch and label of the table "
                                       "{arch: {label: case}}, as (arch, label)")


def pytest_generate_tests(metafunc):
    if "arch" not in metafunc.fixturenames:
        return
    arches = metafunc.config.getoption("arch") or sorted(DRIVERS)
    mark = metafunc.definition.get_closest_marker("cases")
    if mark:
        table = mark.args[0]
        pairs = [(a, label) for a in arches for label in table[a]]
        metafunc.parametrize(("arch", "label"), pairs, ids=[f"{a}-{label}" for a, label in pairs],
                             scope="module")
    else:
        metafunc.parametrize("arch", arches, scope="module")


class Boots:
    """One guest boot per (arch, scenario, cases), shared by the tests that read its results."""

    def __init__(self):
        self.done = {}

    def run(self, arch, scenario, cases):
        key = (arch, scenario, tuple(cases))
        if key not in self.done:
            results = REPO / "build-lab" / "armlab" / arch / scenario
            env = dict(os.environ)
            deb = os.environ.get(f"CANBURNIN_DEB_{arch.upper()}")
            if deb:
                env["CANBURNIN_DEB"] = deb
            r = subprocess.run([str(REPO / "lab" / "run"), "--arch", arch, "--drivers", DRIVERS[arch],
                                "--timeout", "900", "--", "sh", "tests/armlab/guest.sh", scenario,
                                str(results), *cases],
                               cwd=REPO, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                               text=True, errors="replace", timeout=1200)
            self.done[key] = (r.returncode, r.stdout, results)
        status, output, results = self.done[key]
        assert status == 0, f"the {arch} guest ({scenario}) ended with {status}:\n{output}"
        return results


@pytest.fixture(scope="session")
def boots():
    return Boots()


@pytest.fixture
def guest(boots, arch):
    return lambda scenario, cases: boots.run(arch, scenario, cases)
