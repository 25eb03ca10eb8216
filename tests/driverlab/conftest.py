"""Fixtures for tests that run on the kernel's real SJA1000 and CTU CAN FD drivers inside the
driver lab (QEMU):

    lab/run --drivers sja1000:2,ctucanfd:2 -- /usr/bin/python3 -m pytest -q -p no:cacheprovider tests/driverlab

Binaries come from $CANBURNIN_BUILD (default <repo>/build). Outside the driver lab the tests that
need it are skipped (test_run.py boots the lab itself and runs on the host).

Fixtures for test writers (canburnin, candump, spawn, ip_link, build_dir and the clean-up after
each test are those of tests/lab/conftest.py):
  sja1000, ctucanfd          the names of the lab's controllers of each driver, two each
  probe(*args)               tests/canlink/canlink_probe -> (result, {key: value}, stderr)
  set_link(name, ...)        `ip link set NAME type can ...`, the interface taken down first
Before every test each controller is taken down and set to 500 kbit/s, classic CAN, every
controller mode off, restart-ms 0, no queueing discipline of ours and queue length 10.
"""

import importlib.util
import subprocess
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "lab"))
sys.path.append(str(Path(__file__).resolve().parents[1] / "lab"))  # the lab suite's test_canlink
import lablib  # noqa: E402
from driverlib import controllers, in_driver_lab, set_link  # noqa: E402
from test_canlink import Probe  # noqa: E402

# The lab suite's fixtures serve here too.
_spec = importlib.util.spec_from_file_location(
    "lab_conftest", Path(__file__).resolve().parents[1] / "lab" / "conftest.py")
_userlab = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(_userlab)
build_dir = _userlab.build_dir
canburnin = _userlab.canburnin
candump = _userlab.candump
spawn = _userlab.spawn
ip_link = _userlab.ip_link
lab_clean = _userlab.lab_clean
pytest_itemcollected = _userlab.pytest_itemcollected


def pytest_collection_modifyitems(config, items):
    """Tests marked "host" boot the driver lab themselves and run outside it; all others run
    inside it. Select one kind with -m host or -m "not host"."""
    inside = in_driver_lab()
    skip_inside = pytest.mark.skip(reason="boots the driver lab itself: run it on the host")
    skip_outside = pytest.mark.skip(reason="needs the driver lab: lab/run --drivers "
                                           "sja1000:2,ctucanfd:2 -- /usr/bin/python3 -m pytest "
                                           "-m 'not host' tests/driverlab")
    for item in items:
        if "tests/driverlab" not in str(item.fspath):
            continue
        host = item.get_closest_marker("host") is not None
        if host and inside:
            item.add_marker(skip_inside)
        elif not host and not inside:
            item.add_marker(skip_outside)


def pytest_configure(config):
    config.addinivalue_line("markers", "host: runs on the host and boots the driver lab itself")


def _two_of(driver):
    names = controllers().get(driver, [])
    if len(names) < 2:
        pytest.fail(f"the suite needs two {driver} controllers, the lab has {names}: "
                    "lab/run --drivers sja1000:2,ctucanfd:2")
    return names[:2]


@pytest.fixture(scope="session")
def sja1000():
    """Names of two SJA1000 controllers (kvaser_pci), e.g. ["can0", "can1"]."""
    return _two_of("sja1000")


@pytest.fixture(scope="session")
def ctucanfd():
    """Names of two CTU CAN FD controllers (ctucanfd_pci), e.g. ["can2", "can3"]."""
    return _two_of("ctucanfd")


@pytest.fixture(name="set_link")
def set_link_fixture():
    return set_link


# Turning a mode off that the controller lacks is accepted.
ALL_MODES_OFF = ("loopback off listen-only off triple-sampling off one-shot off berr-reporting off "
                 "presume-ack off cc-len8-dlc off")


def baseline(names):
    """Every controller down at 500 kbit/s, classic, no controller modes, restart-ms 0, the
    kernel's default queueing and queue length. One ip and one tc process for all."""
    ctu = controllers().get("ctucanfd", [])
    ip_cmds, tc_cmds = [], []
    for name in names:
        ip_cmds.append(f"link set {name} down")
        modes = ALL_MODES_OFF + (" fd off fd-non-iso off" if name in ctu else "")
        ip_cmds.append(f"link set {name} type can bitrate 500000 restart-ms 0 {modes}")
        ip_cmds.append(f"link set {name} txqueuelen 10")
        tc_cmds.append(f"qdisc del dev {name} root")
    done = subprocess.run(["ip", "-batch", "-"], input="\n".join(ip_cmds) + "\n", text=True,
                          capture_output=True)
    assert done.returncode == 0, f"ip -batch: {done.stderr}"
    # Deleting a discipline that is not there fails; -force goes on with the rest.
    subprocess.run(["tc", "-force", "-batch", "-"], input="\n".join(tc_cmds) + "\n", text=True,
                   capture_output=True)


@pytest.fixture(autouse=True)
def controllers_at_baseline():
    if in_driver_lab():
        baseline([n for names in controllers().values() for n in names])
    yield


@pytest.fixture
def probe(build_dir):
    path = build_dir / "tests" / "canlink" / "canlink_probe"
    if not path.exists():
        pytest.fail(f"{path} is missing: build the project first")
    return Probe(path)  # the link-control tests' own runner (tests/lab/test_canlink.py)
