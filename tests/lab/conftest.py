"""Fixtures for tests that run on a real Linux CAN stack inside the virtual lab.

Run the suite with `lab/run -- /usr/bin/python3 -m pytest -q -p no:cacheprovider tests/lab`;
binaries come from $CANBURNIN_BUILD (default <repo>/build). Outside the lab every test here is
skipped.

Fixtures for test writers:
  make_bus(bus, [names], bitrate=None, up=False)   slcan controllers on one emulated bus -> Bus
  make_vcan(name, mtu=None, up=True)               a vcan interface -> its name
  ip_link(name)                                    `ip -details -statistics -json link show`
  canburnin(*args, echo=False, stdout=None)        the real program on a pseudo-terminal -> Burnin
  candump(*args)                                   candump -L in the background -> CanDump
  spawn(cmd)                                       a background process stopped at teardown
  busemu                                           the emulator's control client (session-wide)
After every test the guest is made clean again: processes and interfaces named can* that the test
left behind are removed (with a warning); what session-scoped fixtures made is kept.
"""

import os
import signal
import subprocess
import sys
import time
import warnings
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "lab"))
import lablib  # noqa: E402
from lablib import Burnin, Bus, BusEmu, wait_for  # noqa: E402

# The session's emulator, known to the clean-up after every test: "pid" and "client".
_emulator = {}


def pytest_collection_modifyitems(config, items):
    if lablib.in_lab():
        return
    skip = pytest.mark.skip(reason="needs the virtual CAN lab: lab/run -- /usr/bin/python3 -m pytest tests/lab")
    for item in items:
        if "tests/lab" in str(item.fspath):
            item.add_marker(skip)


def pytest_itemcollected(item):
    """Notes in the JUnit report whether an expected failure is strict and runs: the test command
    accepts only those as known faults, and the report alone does not tell them apart."""
    mark = item.get_closest_marker("xfail")
    if mark is not None:
        strict = mark.kwargs.get("strict", item.config.getini("xfail_strict"))
        item.user_properties.append(("xfail_strict", str(bool(strict and mark.kwargs.get("run", True))).lower()))


@pytest.fixture(scope="session")
def build_dir():
    """The build tree under test ($CANBURNIN_BUILD or <repo>/build)."""
    return lablib.build_dir()


@pytest.fixture(scope="session")
def busemu_process(build_dir, tmp_path_factory):
    path = build_dir / "lab" / "busemu"
    if not path.exists():
        pytest.fail(f"{path} is missing: build the project first")
    sock = f"/run/busemu-{os.getpid()}.sock"
    log = open(tmp_path_factory.mktemp("busemu") / "busemu.log", "w+")
    proc = subprocess.Popen([str(path), "--control", sock], stdout=log, stderr=log)
    _emulator["pid"] = proc.pid
    yield proc, sock, log
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


@pytest.fixture(scope="session")
def busemu(busemu_process):
    """The bus emulator's control client (lablib.BusEmu), shared by the whole session.
    `busemu.request("status b0")` sends one raw request; most tests want make_bus instead."""
    proc, sock, log = busemu_process
    client = BusEmu(sock)
    _emulator["client"] = client
    yield client
    _emulator.pop("client")
    client.close()


def _check_emulator(busemu_process):
    proc, _, log = busemu_process
    if proc.poll() is not None:
        log.seek(0)
        pytest.fail(f"busemu ended with status {proc.returncode}: {log.read()}")


def _remove_interface(name):
    subprocess.run(["ip", "link", "del", "dev", name], capture_output=True)


@pytest.fixture
def make_bus(busemu, busemu_process):
    """Factory: make_bus(bus, names, bitrate=None, up=False) -> lablib.Bus.

    Creates one slcan controller per name (real CAN controllers of the kernel, named as asked)
    joined on the emulated bus `bus`. With `bitrate` (10000..1000000, the slcan rates) the
    kernel's bit rate is set on each; with `up` they are brought up too. The Bus object injects
    frames (inject), error reports (error) and state changes (state) and reads or resets the
    bus's record (record, counts, status, reset, wait_frames, wait_idle). The record starts
    empty. Teardown removes the controllers and waits until their interfaces are gone.
    """
    made = []

    def make(bus, names, bitrate=None, up=False):
        _check_emulator(busemu_process)
        for name in names:
            busemu.request(f"add {bus} {name}")
            made.append(name)
            if bitrate is not None:
                lablib.run(["ip", "link", "set", name, "type", "can", "bitrate", str(bitrate)])
            if up:
                lablib.run(["ip", "link", "set", name, "up"])
        b = Bus(busemu, bus, names)
        b.reset()
        return b

    yield make
    for name in made:
        try:
            busemu.request(f"remove {name}")
        except AssertionError:
            pass  # already removed by the test
    wait_for(lambda: not set(made) & set(lablib.interfaces()), what="slcan interfaces to go")
    _check_emulator(busemu_process)


@pytest.fixture
def make_vcan():
    """Factory: make_vcan(name, mtu=None, up=True) -> name. A vcan interface of any name
    (frames written to it reach every other socket on it); mtu=72 admits CAN FD frames. It is
    not a CAN controller: no bit rates, no CAN statistics. Removed at teardown."""
    made = []

    def make(name, mtu=None, up=True):
        lablib.run(["ip", "link", "add", "dev", name, "type", "vcan"])
        made.append(name)
        if mtu is not None:
            lablib.run(["ip", "link", "set", name, "mtu", str(mtu)])
        if up:
            lablib.run(["ip", "link", "set", name, "up"])
        return name

    yield make
    for name in made:
        _remove_interface(name)


@pytest.fixture
def ip_link():
    """ip_link(name) -> the parsed JSON object of `ip -details -statistics -json link show NAME`
    (keys such as "operstate", "mtu", "linkinfo" -> "info_data" -> "state"/"bittiming",
    "stats64", "linkinfo" -> "info_xstats" for CAN device statistics)."""
    return lablib.ip_link


@pytest.fixture
def canburnin(build_dir):
    """Factory: canburnin(*args, timeout=30, echo=False, stdout=None) -> lablib.Burnin, the
    real program started on a pseudo-terminal with the given arguments (echo=True: the
    terminal echoes keys, as a console does; stdout=PATH: standard output goes to that file). Methods: expect(text), expect_re(pattern),
    press_enter(), stop() (Enter, then wait for the end), wait() (end by itself); both return
    Result(output, status) with \\r\\n normalised to \\n. Several may run at once, e.g. a
    receiver on can1 and a transmitter on can0. Any still running at teardown are killed."""
    path = build_dir / "canburnin"
    started = []

    def start(*args, timeout=30, echo=False, stdout=None):
        if not path.exists():
            pytest.fail(f"{path} is missing: build the project first")
        b = Burnin(path, args, timeout, echo=echo, stdout=stdout)
        started.append(b)
        return b

    yield start
    for b in started:
        b.kill()


@pytest.fixture
def candump():
    """Factory: candump(*args) -> lablib.CanDump, the peer candump in log format on the given
    interfaces (with candump's filter syntax, e.g. "can1,0:0,#FFFFFFFF" for error frames too),
    started once its socket is bound. stop(stamps=False) ends it and returns the frames as
    (interface, can_id, data) tuples, with the receive time first when stamps=True. Stopped at
    teardown if still running."""
    dumps = []

    def start(*args):
        d = lablib.CanDump(*args)
        dumps.append(d)
        return d

    yield start
    for d in dumps:
        if d.proc.poll() is None:
            d.proc.kill()
            d.proc.communicate()


@pytest.fixture
def spawn():
    """Factory: spawn(cmd, **popen_args) -> subprocess.Popen of a background process (a peer such
    as candump or cangen). Output is captured unless redirected. Terminated at teardown."""
    procs = []

    def start(cmd, **kwargs):
        kwargs.setdefault("stdout", subprocess.PIPE)
        kwargs.setdefault("stderr", subprocess.PIPE)
        kwargs.setdefault("text", True)
        p = subprocess.Popen([str(c) for c in cmd], **kwargs)
        procs.append(p)
        return p

    yield start
    for p in procs:
        if p.poll() is None:
            p.terminate()
            try:
                p.wait(5)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()


def _user_processes():
    """{pid: command line} of every process but kernel threads, this one and its ancestors."""
    keep = {os.getpid()}
    pid = os.getpid()
    while pid > 1:
        with open(f"/proc/{pid}/stat") as f:
            pid = int(f.read().rsplit(")", 1)[1].split()[1])
        keep.add(pid)
    procs = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) in keep:
            continue
        try:
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                cmdline = f.read().replace(b"\0", b" ").decode(errors="replace").strip()
        except OSError:
            continue
        if cmdline:  # kernel threads have none
            procs[int(entry)] = cmdline
    return procs


def _can_interfaces():
    return {n for n in lablib.interfaces() if n.startswith("can")}


@pytest.fixture(autouse=True)
def lab_clean():
    """Leaves the guest as the test found it: processes and interfaces named can* that appeared
    during the test and are still there after its fixtures' teardown are removed, each with a
    warning. What session-scoped fixtures set up beforehand is kept."""
    if not lablib.in_lab():
        yield
        return
    procs_before = set(_user_processes())
    links_before = _can_interfaces()
    yield
    strays = {pid: cmd for pid, cmd in _user_processes().items()
              if pid not in procs_before and pid != _emulator.get("pid")}
    for pid, cmdline in strays.items():
        warnings.warn(f"killed stray process {pid}: {cmdline}")
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    if strays:
        time.sleep(0.1)
        for pid in strays:
            try:
                os.waitpid(pid, os.WNOHANG)
            except ChildProcessError:
                pass
    left = _can_interfaces() - links_before
    for name in sorted(left):
        warnings.warn(f"removed leftover interface {name}")
        if "client" in _emulator:
            try:
                _emulator["client"].request(f"remove {name}")
                continue
            except AssertionError:
                pass  # not one of the emulator's controllers
        _remove_interface(name)
    if left:
        wait_for(lambda: not _can_interfaces() & left, what="leftover interfaces to go")
