"""The lab's runner itself (lab/run [--drivers ...]), from the host: it boots the guest with the
controllers asked for, runs the command there and hands back its output and exit status, says
first why a guest did not come up, stops at its time limit and leaves nothing running. Each test
boots the lab once."""

import os
import subprocess
from pathlib import Path

import pytest

pytestmark = pytest.mark.host

REPO = Path(__file__).resolve().parents[2]
RUN = REPO / "lab" / "run"


def lab_processes():
    """Command lines of running QEMU guests of this checkout's lab."""
    found = set()
    for entry in os.listdir("/proc"):
        try:
            cmdline = Path(f"/proc/{entry}/cmdline").read_bytes().replace(b"\0", b" ").decode()
        except (OSError, ValueError):
            continue
        if cmdline.startswith("qemu-system") and f"LAB_RUN={REPO}/lab/.run/" in cmdline:
            found.add((entry, cmdline))
    return found


def test_command_runs_with_the_controllers_asked_for_and_its_status_comes_back(tmp_path):
    script = ('echo out; echo err >&2; pwd; echo "$CANBURNIN_PROBE $LAB_DRIVERS"; '
              'for n in $(ls /sys/class/net | grep -v lo); do '
              'echo "$n $(basename "$(readlink -f /sys/class/net/$n/device/driver)")"; done; exit 3')
    p = subprocess.run([str(RUN), "--drivers", "ctucanfd:1,sja1000:2", "--", "sh", "-c", script],
                       cwd=REPO / "tests", env={**os.environ, "CANBURNIN_PROBE": "kept"},
                       capture_output=True, text=True, timeout=900)
    assert (p.returncode, p.stderr) == (3, "")
    # Both output streams come through the guest's console, in order. The controllers are named
    # in the order asked for; the CTU CAN FD card's second controller is not one of the lab's.
    assert p.stdout == (f"out\nerr\n{REPO / 'tests'}\nkept ctucanfd:1,sja1000:2\n"
                        "can0 ctucanfd_pci\ncan1 kvaser_pci\ncan2 kvaser_pci\nspare0 ctucanfd_pci\n")


def test_without_drivers_the_guest_has_vcan_and_slcan_and_no_controllers():
    script = ('echo "${LAB_GUEST-} ${LAB_DRIVERS-unset}"; ls -1 /sys/class/net; '
              'ls -1d /sys/module/vcan /sys/module/slcan; ip link add dev vcan9 type vcan && echo vcan made')
    p = subprocess.run([str(RUN), "--", "sh", "-c", script], capture_output=True, text=True, timeout=900)
    assert (p.returncode, p.stderr) == (0, "")
    assert p.stdout == "1 unset\nlo\n/sys/module/slcan\n/sys/module/vcan\nvcan made\n"


def test_a_guest_that_does_not_come_up_is_named_first_and_leaves_nothing_running():
    before = lab_processes()
    # Too little memory for the kernel: the guest dies before the command starts.
    p = subprocess.run([str(RUN), "--mem", "24M", "--", "true"], capture_output=True, text=True,
                       timeout=900)
    assert p.returncode == 125
    assert p.stderr.splitlines()[0].startswith("lab/run: the guest did not come up"), p.stderr
    assert "lab/run: guest console log (last lines):" in p.stderr
    assert lab_processes() - before == set()


def test_time_limit_stops_the_guest_and_nothing_is_left_running():
    before = lab_processes()
    p = subprocess.run([str(RUN), "--drivers", "sja1000:1", "--timeout", "60", "--", "sleep", "3600"],
                       capture_output=True, text=True, timeout=900)
    assert p.returncode == 124, p.stderr
    assert "time limit of 60s reached" in p.stderr
    assert lab_processes() - before == set()


@pytest.mark.parametrize("drivers, message", [
    ("sja1000:2,mcp2515:1", 'unknown driver "mcp2515"'),
    ("ctucanfd:0", 'bad count "0" for ctucanfd'),
    ("sja1000:1,sja1000:1", "sja1000 named twice"),
])
def test_bad_driver_list_is_refused_before_anything_starts(drivers, message):
    p = subprocess.run([str(RUN), "--drivers", drivers, "--", "true"], capture_output=True,
                       text=True, timeout=60)
    assert p.returncode == 2 and message in p.stderr, p.stderr


def test_guest_writes_only_the_checkout_and_its_own_temporary_folders():
    """The host's files are read-only in the guest; the checkout is written through, and /tmp,
    /run and /var/tmp are the guest's own (a socket made there leaves the host's alone)."""
    mark = f"lab-probe-{os.getpid()}"
    kept = REPO / "build" / mark
    script = (f"touch /var/{mark} 2>/dev/null && echo host-written; "
              f"for d in /tmp /run /var/tmp; do touch $d/{mark} && echo $d; done; "
              f"echo kept >build/{mark}")
    try:
        p = subprocess.run([str(RUN), "--", "sh", "-c", script], cwd=REPO, capture_output=True,
                           text=True, timeout=900)
        assert (p.returncode, p.stderr, p.stdout) == (0, "", "/tmp\n/run\n/var/tmp\n")
        assert kept.read_text() == "kept\n"
        for d in ("/var", "/tmp", "/run", "/var/tmp"):
            assert not Path(d, mark).exists(), d
    finally:
        kept.unlink(missing_ok=True)


@pytest.mark.parametrize("arch, drivers, expected", [
    ("arm64", "ctucanfd:1,sja1000:2",
     "aarch64\ncan0 ctucanfd_pci\ncan1 kvaser_pci\ncan2 kvaser_pci\nspare0 ctucanfd_pci\n"),
    ("armhf", "ctucanfd:2", "armv7l\ncan0 ctucanfd_pci\ncan1 ctucanfd_pci\n"),
], ids=["arm64", "armhf"])
def test_arm_guest_runs_the_command_with_the_package_installed(arch, drivers, expected):
    """The guest of another architecture: its own kernel and root, the package under test
    installed from its .deb (dpkg knows it), the caller's CANBURNIN_* variables, the checkout at
    the same path as the working directory, the controllers named in the order asked for."""
    script = ('uname -m; for n in $(ls /sys/class/net | grep -v lo); do '
              'echo "$n $(basename "$(readlink -f /sys/class/net/$n/device/driver)")"; done; '
              'echo "$(command -v canburnin) $(dpkg -l | grep -c "^ii  *canburnin ")"; '
              'echo "$CANBURNIN_PROBE $LAB_DRIVERS $LAB_ARCH"; pwd; canburnin --version >/dev/null && echo runs; exit 3')
    env = {**os.environ, "CANBURNIN_PROBE": "kept"}
    if os.environ.get(f"CANBURNIN_DEB_{arch.upper()}"):  # the test command's package of the arch
        env["CANBURNIN_DEB"] = os.environ[f"CANBURNIN_DEB_{arch.upper()}"]
    p = subprocess.run([str(RUN), "--arch", arch, "--drivers", drivers, "--", "sh", "-c", script],
                       cwd=REPO / "tests", env=env,
                       capture_output=True, text=True, timeout=900)
    assert (p.returncode, p.stderr) == (3, "")
    assert p.stdout == f"{expected}/usr/bin/canburnin 1\nkept {drivers} {arch}\n{REPO / 'tests'}\nruns\n"


@pytest.mark.parametrize("args, message", [
    (["--arch", "armhf", "--drivers", "sja1000:1"], "no SJA1000 on armhf"),
    (["--arch", "sparc"], 'unknown architecture "sparc"'),
])
def test_an_architecture_that_cannot_run_is_refused_before_anything_starts(args, message):
    p = subprocess.run([str(RUN), *args, "--", "true"], capture_output=True, text=True, timeout=60)
    assert p.returncode == 2 and message in p.stderr, p.stderr
