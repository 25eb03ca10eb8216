"""The receive test and the kernel's queue for its socket: frames the kernel dropped for a full
queue are reported, the limit on receive buffers is raised (never lowered), an idle test sleeps,
and four buses at once lose nothing."""

import collections
import os
import re
import signal
import subprocess
import time

import pytest

from lablib import run
from test_rx import STATUS, frame_text, parts, send, start_rx, summary, wait_status


@pytest.fixture
def small_receive_buffer(tmp_path):
    """For one test, the kernel's limit on socket receive buffers is low (4096 bytes) and the
    program's raising of it lands in a plain file standing in for the setting."""
    setting = "/proc/sys/net/core/rmem_max"
    with open(setting) as f:
        before = f.read()
    with open(setting, "w") as f:
        f.write("4096\n")
    stand_in = tmp_path / "rmem_max"
    stand_in.write_text("4096\n")
    run(["mount", "--bind", str(stand_in), setting])
    yield
    run(["umount", setting])
    with open(setting, "w") as f:
        f.write(before)


@pytest.mark.parametrize("found, left", [("4096\n", "83886080\n"), ("167772160\n", "167772160\n")],
                         ids=["raised", "higher-kept"])
def test_receive_buffer_limit_raised_never_lowered_without_a_shell(make_vcan, build_dir, tmp_path,
                                                                   found, left):
    # The kernel's limit on receive buffers is written directly: no shell is started for it, and a
    # station that allows more than the test asks for keeps its setting.
    setting = "/proc/sys/net/core/rmem_max"
    stand_in = tmp_path / "rmem_max"
    stand_in.write_text(found)
    make_vcan("vcan0")
    trace = tmp_path / "exec.trace"
    run(["mount", "--bind", str(stand_in), setting])
    try:
        p = subprocess.run(["strace", "-f", "-qq", "-e", "trace=execve", "-o", str(trace),
                            build_dir / "canburnin", "-t", "1",
                            "vcan0", "0", "0x123", "11", "0", "1", "0", "1"],
                           stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60)
    finally:
        run(["umount", setting])
    assert p.returncode == 0, p.stdout + p.stderr
    assert stand_in.read_text() == left
    started = [line for line in trace.read_text().splitlines() if "execve(" in line]
    assert not [line for line in started if "/bin/sh" in line or "rmem_max" in line], started


def test_frames_the_kernel_dropped_are_reported(make_vcan, canburnin, small_receive_buffer):
    make_vcan("vcan0")
    b = start_rx(canburnin, "vcan0")
    # Stopped, the test reads nothing: a few frames fill its queue and the kernel drops the rest.
    os.kill(b.child.pid, signal.SIGSTOP)
    try:
        send("vcan0", (0x123, b"\x11\x22", 3000))
    finally:
        os.kill(b.child.pid, signal.SIGCONT)
    b.expect_re(STATUS, timeout=15)
    r = b.stop()
    assert r.status == 0
    _, rest = parts(r.output)
    m = re.fullmatch(r"RX dropped: (\d+) frames arrived but were dropped by the kernel, "
                     r"the socket's receive queue full", rest[-1])
    assert m, rest
    dropped = int(m.group(1))
    received = int(re.match(r"Total RX: (\d+),", rest[-2]).group(1))
    assert 0 < received < 100
    assert received + dropped == 3000
    assert rest[:-1] == summary([("vcan0", [("123#1122", received)])])


def sleeps_and_cpu(pid):
    """How often the process went to sleep so far, by the kernel's count, and its CPU time in
    clock ticks."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    with open(f"/proc/{pid}/status") as f:
        sleeps = next(int(line.split()[1]) for line in f
                      if line.startswith("voluntary_ctxt_switches:"))
    return sleeps, int(fields[11]) + int(fields[12])


def idle_costs(pid, seconds):
    """(sleeps per second, share of a CPU) of the process over about `seconds`. A loaded machine
    can only make either smaller, never larger."""
    (sleeps0, ticks0), start = sleeps_and_cpu(pid), time.monotonic()
    time.sleep(seconds)
    sleeps1, ticks1 = sleeps_and_cpu(pid)
    took = time.monotonic() - start
    return (sleeps1 - sleeps0) / took, (ticks1 - ticks0) / os.sysconf("SC_CLK_TCK") / took


def test_idle_receive_test_sleeps_and_a_signal_still_ends_it(make_vcan, canburnin):
    make_vcan("vcan0")
    b = start_rx(canburnin, "vcan0")
    pid = b.child.pid
    # Before the first data frame nothing is due: it sleeps until something arrives. Waking
    # every millisecond to look for Enter came to about 700 sleeps and a quarter of the guest's
    # CPU a second; spinning would come to no sleeps and all of it.
    sleeps, cpu = idle_costs(pid, 3)
    assert sleeps < 5 and cpu < 0.05, (sleeps, cpu)
    run(["cansend", "vcan0", "123#11"])
    wait_status(b, 1)
    # Then once a second for the status line.
    sleeps, cpu = idle_costs(pid, 3)
    assert sleeps < 10 and cpu < 0.05, (sleeps, cpu)
    wait_status(b, 1)
    b.child.kill(signal.SIGTERM)
    r = b.wait(timeout=30)
    assert r.status == 0
    _, rest = parts(r.output)
    assert rest == summary([("vcan0", [("123#11", 1)])])


def test_idle_receive_test_without_frames_ends_on_a_signal(make_vcan, canburnin):
    make_vcan("vcan0")
    b = start_rx(canburnin, "vcan0")
    time.sleep(0.5)
    b.child.kill(signal.SIGHUP)
    r = b.wait(timeout=30)
    assert r.status == 0
    _, rest = parts(r.output)
    assert rest == summary([])


def test_all_interfaces_on_four_buses_at_once_lose_nothing(make_bus, canburnin, candump):
    # On each bus a transmitter (not named can*, so the test leaves it alone) floods the receive
    # test's controller; all four buses run at the same time, at 125 kbit/s each.
    per_bus = 1500
    buses = [make_bus(f"b{k}", [f"can{k}", f"tx{k}"]) for k in range(4)]
    for k in range(4):
        run(["ip", "link", "set", f"tx{k}", "type", "can", "bitrate", "125000"])
        run(["ip", "link", "set", f"tx{k}", "up"])
    peer = candump("any")
    b = start_rx(canburnin, "any", "125")
    # Without local loopback, the receive test hears each frame once: on its own controller.
    senders = [subprocess.Popen(["cangen", f"tx{k}", "-x", "-g", "0", "-p", "100", "-n",
                                 str(per_bus), "-I", f"{0x100 + k:X}", "-L", "8", "-D",
                                 f"{k:02X}11223344556677"], stderr=subprocess.PIPE, text=True)
               for k in range(4)]
    for p in senders:
        assert p.wait(300) == 0, p.stderr.read()
    for bus in buses:
        bus.wait_frames(per_bus, timeout=120)
    for bus in buses:
        bus.wait_idle()

    expected = {}
    for k, bus in enumerate(buses):
        assert bus.counts() == {f"tx{k}": per_bus}
        [(key, count)] = bus.record().items()
        expected[f"can{k}"] = (frame_text(key.can_id, key.data), count)
    total = 4 * per_bus
    peer.wait(total)
    got = collections.Counter((name, frame_text(i, d)) for name, i, d in peer.stop())
    assert got == {(name, text): c for name, (text, c) in expected.items()}
    wait_status(b, total, timeout=60)
    r = b.stop()
    assert r.status == 0
    errors, rest = parts(r.output)
    assert errors == []
    # Groups come in the order the interfaces delivered their first frame; each must match its
    # bus's record, and nothing may be reported dropped.
    order = [line[1:line.index("]")] for line in rest if line.endswith(": total cnt: " + str(per_bus))]
    assert sorted(order) == sorted(expected)
    assert rest == summary([(name, [expected[name]]) for name in order])
