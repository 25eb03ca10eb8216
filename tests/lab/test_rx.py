"""The receive test of the real program on real CAN controllers (slcan behind the bus emulator)
and vcan: exact counts per pattern and interface, error reports, the status line, the summary and
the ways a run ends, cross-checked with candump and the emulator's record."""

import collections
import json
import os
import re
import signal
import subprocess
import sys
import time

import pytest

from lablib import EFF_FLAG, ERR_FLAG, run, screen, wait_for

# Back over the previous status line (blanking it on the way), then the new one.
BACK = r"\x08{120}(?: {120}\x08{120})?"
# The bus load ends the line where the interface's bit rate is known (not on vcan).
LOAD = r", load: \d+\.\d % \(run \d+\.\d %\)"
STATUS = re.compile(BACK + r"RX: (\d+), ERR: (\d+), WARN: (\d+), rate: (\d+)\.00 f/sec, "
                    r"sets: (\d+), max_rx_set: 1(?:" + LOAD + ")?")
ERROR_LINE = re.compile(r"\[([^\]]+)\]: \[(\d+)\]: (.*)")
SEPARATOR = "=" * 51

# Sends frames on one CAN interface through a raw socket. Each line of standard input:
# CANID DATA COUNT STEP, hexadecimal words with SocketCAN's flags, DATA "-" for none; COUNT frames
# go out, the identifier growing by STEP from one to the next. A full device queue (ENOBUFS) is
# waited out and the frame sent again, as cangen does: the bus, not the sender, sets the pace.
SEND_WAITING = r"""
import errno, socket, struct, sys, time
def send_waiting(s, frame):
    while True:
        try:
            return s.send(frame)
        except OSError as e:
            if e.errno != errno.ENOBUFS:
                raise
            time.sleep(0.001)
"""
SENDER = SEND_WAITING + r"""
s = socket.socket(socket.AF_CAN, socket.SOCK_RAW, socket.CAN_RAW)
s.bind((sys.argv[1],))
for line in sys.stdin:
    can_id, data, count, step = line.split()
    data = b"" if data == "-" else bytes.fromhex(data)
    for i in range(int(count)):
        send_waiting(s, struct.pack("=IB3x8s", int(can_id, 16) + i * int(step), len(data), data))
"""


def send(iface, *frames):
    """Puts frames on `iface` from another socket: (can_id, data, count[, step])."""
    lines = "".join(f"{f[0]:X} {f[1].hex() or '-'} {f[2]} {f[3] if len(f) > 3 else 0}\n"
                    for f in frames)
    subprocess.run([sys.executable, "-c", SENDER, iface], input=lines, text=True, check=True,
                   timeout=120)


def start_rx(canburnin, iface, rate="0"):
    b = canburnin(iface, rate, "0x123", "11", "0", "1", "0", "1")
    b.expect("Press Enter to quit RX test")
    return b


Status = collections.namedtuple("Status", "rx err warn rate sets")


def wait_status(b, frames, timeout=30):
    """Waits for a status line that counts `frames` data frames; returns its numbers."""
    m = b.expect_re(BACK + "RX: " + str(frames) + r", ERR: (\d+), WARN: (\d+), "
                    r"rate: (\d+)\.00 f/sec, sets: (\d+), max_rx_set: 1", timeout=timeout)
    return Status(frames, *(int(g) for g in m.groups()))


def parts(output):
    """A run's output after the bring-up, status lines left out: (error-frame lines as
    (interface, stamp, text), the other lines)."""
    _, sep, body = output.partition("Press Enter to quit RX test\n")
    assert sep, output
    errors, rest = [], []
    for line in STATUS.sub("", body).split("\n"):
        m = ERROR_LINE.fullmatch(line)
        if m:
            errors.append((m.group(1), int(m.group(2)), m.group(3)))
        elif line:
            rest.append(line)
    return errors, rest


def summary(groups, err=0, warn=0):
    """The summary lines for [(interface, [(pattern text, count), ...]), ...] in order."""
    lines, total, patterns = [], 0, 0
    for name, counted in groups:
        lines += [f"[{name}]: {text}: RX count: {count}" for text, count in counted]
        group_sum = sum(count for _, count in counted)
        lines += [f"[{name}]: total cnt: {group_sum}", SEPARATOR]
        total += group_sum
        patterns += len(counted)
    return lines + [f"breaked by user, pattern count: {patterns}",
                    f"Total RX: {total}, ERR_FRAME: {err}, WARN_FRAME: {warn}, max_rx_set: 1"]


def frame_text(can_id, data):
    """The identifier and payload as the program renders them."""
    ident = f"{can_id & 0x1FFFFFFF:08X}" if can_id & EFF_FLAG else f"{can_id & 0x1FFFFFFF:03X}"
    return f"{ident}#{data.hex().upper()}"


# (frame put on the bus, times, the pattern it is counted against), in the order sent.
BUS_PATTERNS = [
    ("123#1122334455667788", 300, "123#1122334455667788"),
    ("123#1122", 200, "123#1122334455667788"),  # shorter, same leading bytes
    ("00000123#1122334455667788", 150, "00000123#1122334455667788"),  # extended twin
    ("123#R", 100, "123#R"),  # remote twin
    ("124#1122", 120, "124#1122"),
    ("124#1122000000000000", 80, "124#1122"),  # longer, zeros past the pattern's bytes
    ("124#1122330000000000", 50, "124#1122330000000000"),
    ("124#11", 30, "124#1122"),  # the first pattern that matches takes it
    ("00000124#R", 40, "00000124#R"),
    ("125#", 60, "125#"),
    ("125#00", 20, "125#"),
]


def test_patterns_on_one_controller_are_counted_exactly(make_bus, canburnin, candump):
    bus = make_bus("b0", ["can0", "can1"], bitrate=1000000, up=True)
    peer = candump("can1")
    b = start_rx(canburnin, "can1", "1000")

    expected = collections.Counter()
    for frame, count, pattern in BUS_PATTERNS:
        bus.inject(frame, count=count)
        expected[pattern] += count
    bus.wait_idle()
    # Another controller of the bus sends too: a standard frame and its extended twin.
    for extended in ([], ["-e"]):
        run(["cangen", "can0", "-g", "0", "-p", "100", "-n", "350", "-I", "456", "-L", "8", "-D",
             "0102030405060708", *extended])
    expected["456#0102030405060708"] = expected["00000456#0102030405060708"] = 350
    total = sum(expected.values())
    bus.wait_frames(total)
    bus.wait_idle()

    assert bus.counts() == {"inject": total - 700, "can0": 700}
    peer.wait(total)
    assert len(peer.stop()) == total
    assert wait_status(b, total)[:3] == (total, 0, 0)
    # Every frame counted already, and more than a second ago: the rate is 0.
    assert wait_status(b, total) == (total, 0, 0, 0, len(expected))
    r = b.stop()
    assert r.status == 0
    errors, rest = parts(r.output)
    assert errors == []
    assert rest == summary([("can1", list(expected.items()))])


# (adapter report, decoded text, counted as)
REPORTS = [
    ("e1a", "PROTO(warn)=ACK BUS-ERR(warn) 0A8#0000001900000000", "warn"),
    ("e1o", "CRTL-RXOE(err*) PROTO(warn) BUS-ERR(warn) 08C#0001000000000000", "err"),
    # Both overruns at once: the later one is all that reaches the frame.
    ("e2oO", "CRTL-TXOE(err*) PROTO(warn) BUS-ERR(warn) 08C#0002000000000000", "err"),
    ("e2fs", "PROTO(warn)-FORM-STUFF BUS-ERR(warn) 088#0000060000000000", "warn"),
    ("sw096000", "CRTL-RX(warn) 204#0004000000000060", "warn"),
    ("sp130020", "CRTL-RX(passive) 204#0010000000001482", "warn"),
    ("sa000000", "CRTL 204#0040000000000000", "warn"),
]
BUS_OFF = ("sb256256", "BUS-OFF(err*) 040#0000000000000000", "err")
MARK = REPORTS[0]  # a bus error: unlike a state change, it makes an error frame every time


def report(bus, text):
    bus.emu.request(f"adapter can1 {text}")


def expect_error_line(b, text):
    m = b.expect_re(r"\r\n\[can1\]: \[(\d+)\]: " + re.escape(text) + r"\r\n")
    return int(m.group(1))


def test_error_reports_printed_at_once_and_status_once_a_second(make_bus, canburnin, candump):
    bus = make_bus("b0", ["can0", "can1"], bitrate=500000, up=True)
    peer = candump("can1,0:0,#FFFFFFFF")
    started = time.monotonic()
    b = start_rx(canburnin, "can1", "500")

    stamps = []
    for adapter_text, text, _ in REPORTS:
        report(bus, adapter_text)
        stamps.append(expect_error_line(b, text))
    # Error frames alone never bring a status line.
    time.sleep(max(0.0, started + 2.5 - time.monotonic()))
    assert "RX:" not in b.output

    # The first data frame starts the status line, a second later (its rate of 0 frames per
    # second says more than a second passed) and once a second from then on. The program's own
    # clock tells: an error report right behind the frame and another after five status lines,
    # each stamped with the whole seconds since the start.
    bus.inject("42A#01")
    report(bus, MARK[0])
    stamps.append(expect_error_line(b, MARK[1]))
    errs = sum(kind == "err" for *_, kind in REPORTS)
    warns = len(REPORTS) + 1 - errs
    for _ in range(5):
        assert wait_status(b, 1) == Status(1, errs, warns, 0, 1)
    report(bus, MARK[0])
    stamps.append(expect_error_line(b, MARK[1]))
    warns += 1

    report(bus, BUS_OFF[0])
    stamps.append(expect_error_line(b, BUS_OFF[1]))
    assert wait_status(b, 1)[:3] == (1, errs + 1, warns)
    r = b.stop()
    assert r.status == 0
    assert stamps == sorted(stamps) and 0 <= stamps[-1] <= time.monotonic() - started

    first, last = [m.start() for m in re.finditer(re.escape(f"]: {MARK[1]}\n"), r.output)][-2:]
    assert "RX:" not in r.output[:first], "a status line before a second had passed"
    between = r.output[first:last]
    seconds = stamps[-2] - stamps[-3]  # between the two, give or take one
    assert seconds - 2 <= len(STATUS.findall(between)) <= seconds + 1, (seconds, between)

    errors, rest = parts(r.output)
    texts = [text for _, text, _ in REPORTS + [MARK, MARK, BUS_OFF]]
    assert [(name, text) for name, _, text in errors] == [("can1", t) for t in texts]
    assert rest == summary([("can1", [("42A#01", 1)])], err=errs + 1, warn=warns)
    # The same error frames, as the kernel handed them to a peer.
    peer.wait(len(texts) + 1)
    peer_errors = [frame_text(i, d) for _, i, d in peer.stop() if i & ERR_FLAG]
    assert peer_errors == [t.split()[-1] for t in texts]


def test_all_interfaces_counted_apart_in_first_seen_order(make_bus, make_vcan, canburnin, candump):
    bus = make_bus("b0", ["can0", "can1"], bitrate=500000, up=True)
    make_vcan("vcan0")
    make_vcan("other0")
    peer = candump("any")
    b = start_rx(canburnin, "any", "500")

    send("other0", (0x7E0, b"\xaa", 250))
    bus.inject("100#0102", to="can1", count=300)
    bus.wait_idle()
    bus.inject("200#03", count=200)
    bus.wait_idle()
    # A burst far beyond what a socket holds by default, while the test is still busy.
    send("vcan0", (0x100, b"\x01\x02", 2000))
    # can0 hands its own frames to the other sockets on it; the bus takes them to can1.
    run(["cangen", "can0", "-g", "0", "-p", "100", "-n", "100", "-I", "300", "-L", "1", "-D",
         "0400000000000000"])
    bus.wait_frames(600)
    bus.wait_idle()

    groups = [
        ("other0", [("7E0#AA", 250)]),
        ("can1", [("100#0102", 300), ("200#03", 200), ("300#04", 100)]),
        ("can0", [("200#03", 200), ("300#04", 100)]),
        ("vcan0", [("100#0102", 2000)]),
    ]
    total = sum(c for _, counted in groups for _, c in counted)
    assert bus.counts() == {"inject": 500, "can0": 100}
    peer.wait(total)
    got = collections.Counter((name, frame_text(i, d)) for name, i, d in peer.stop())
    assert got == {(name, text): c for name, counted in groups for text, c in counted}
    wait_status(b, total)
    r = b.stop()
    assert r.status == 0
    assert parts(r.output) == ([], summary(groups))


def test_pattern_table_overflow_ends_the_run(make_vcan, canburnin, tmp_path):
    make_vcan("vcan0")
    report = tmp_path / "r.json"
    b = canburnin("--report", report, "vcan0", "0", "0x123", "11", "0", "1", "0", "1")
    b.expect("Press Enter to quit RX test")
    send("vcan0", (EFF_FLAG, b"\x5a", 2048, 1))
    assert wait_status(b, 2048).sets == 2048
    # Error frames fill the two records after the table, and known patterns are still counted.
    send("vcan0", (0x20000040, bytes(8), 1), (0x20000004, b"\x00\x08" + bytes(6), 1),
         (EFF_FLAG, b"\x5a", 3))
    st = wait_status(b, 2051)
    assert (st.err, st.warn, st.sets) == (1, 1, 2050)
    assert b.child.isalive()

    send("vcan0", (EFF_FLAG | 0x800, b"\x5a", 1))
    r = b.wait()
    assert r.status == 1
    # The failure, then the counts so far: every learned pattern, closed as a failure.
    failure = "max_rx_set: 1111 not recorded\n00000800#5A\n222 not recorded\n\nerror max device reached\n"
    assert failure in r.output, r.output[-500:]
    counted = r.output.split(failure, 1)[1]
    assert counted.startswith("[vcan0]: 00000000#5A: RX count: 4\n"), counted[:200]
    # The frame that found no free record is in the total and in no pattern: counted apart.
    assert counted.endswith("[vcan0]: total cnt: 2051\n" + SEPARATOR + "\n"
                            "stopped by failure, pattern count: 2048\n"
                            "Total RX: 2052, ERR_FRAME: 1, WARN_FRAME: 1, max_rx_set: 1\n"
                            "RX unrecorded: 1 frames in Total RX found the pattern table full and are "
                            "in no pattern's count\n"), counted[-300:]
    errors, _ = parts(r.output)
    assert [text for *_, text in errors] == ["BUS-OFF(err*) 040#0000000000000000",
                                             "CRTL-TX(warn) 004#0008000000000000"]
    rep = json.loads(report.read_text())
    assert (rep["ended"], rep["exit_status"]) == ({"by": "failure", "line": "error max device reached"}, 1)
    assert (len(rep["frames"]), rep["total"], rep["unrecorded"]) == (2048, 2052, 1)
    assert sum(f["count"] for f in rep["frames"]) + rep["unrecorded"] == rep["total"]


# A removed interface first goes down, then away: the kernel reports ENETDOWN, then ENODEV, to
# the socket, and which one the test reads depends on whether it runs in between.
@pytest.mark.parametrize("how, failures", [
    ("removed", {(19, "No such device"), (100, "Network is down")}),
    ("set down", {(100, "Network is down")}),
])
def test_lost_interface_ends_the_run(make_bus, busemu, canburnin, how, failures):
    bus = make_bus("b0", ["can0", "can1"], bitrate=500000, up=True)
    b = start_rx(canburnin, "can1", "500")
    bus.inject("123#01", count=5)
    wait_status(b, 5)
    if how == "removed":
        busemu.request("remove can1")
    else:
        run(["ip", "link", "set", "can1", "down"])
    r = b.wait()
    assert r.status == 1
    # The failure line starts a line of its own below the status line.
    m = re.search(r"max_rx_set: 1" + LOAD + r"\ndo_rx: error: -1 (\d+)\nrecvfrom: (.*)\n"
                  r"(\[can1\]: 123#01: RX count: 5\n.*)\Z", r.output, re.S)
    assert m, r.output
    assert (int(m.group(1)), m.group(2)) in failures, r.output
    assert m.group(3) == (
        "[can1]: 123#01: RX count: 5\n[can1]: total cnt: 5\n" + SEPARATOR + "\n"
        "stopped by failure, pattern count: 1\nTotal RX: 5, ERR_FRAME: 0, WARN_FRAME: 0, max_rx_set: 1\n")


@pytest.mark.parametrize("where, key", [
    ("terminal", "\n"),  # a line feed is echoed as "^J" after the status line
    ("terminal", "\r"),  # a carriage return is echoed as a line end
    ("file", "\n"),
])
def test_summary_starts_below_the_last_status_line(make_vcan, canburnin, tmp_path, where, key):
    make_vcan("vcan0")
    out = tmp_path / "rx.out" if where == "file" else None
    b = canburnin("vcan0", "0", "0x123", "11", "0", "1", "0", "1", echo=True, stdout=out)
    status = "RX: 3, ERR: 0, WARN: 0, rate: 0.00 f/sec, sets: 1, max_rx_set: 1"
    if out:
        wait_for(lambda: out.exists() and "Press Enter to quit RX test" in out.read_text(),
                 what="the test to start")
        send("vcan0", (0x123, b"\x11\x22", 3))
        wait_for(lambda: status in out.read_text(), what="a status line in the file")
    else:
        b.expect("Press Enter to quit RX test", timeout=15)
        send("vcan0", (0x123, b"\x11\x22", 3))
        b.expect(status)
    b.child.send(key)
    r = b.wait()
    assert r.status == 0, r
    text = out.read_text() if out else r.output
    shown = screen(text).split("\n")
    first = shown.index("[vcan0]: 123#1122: RX count: 3")
    above = {"\n": status + "^J", "\r": status}[key] if where == "terminal" else status
    if key == "\r":
        # The echo ended the status line already; the summary follows one empty line.
        assert shown[first - 2:first] == [above, ""], shown
    else:
        assert shown[first - 1] == above, shown
    assert shown[first + 1:] == ["[vcan0]: total cnt: 3", SEPARATOR, "breaked by user, pattern count: 1",
                                 "Total RX: 3, ERR_FRAME: 0, WARN_FRAME: 0, max_rx_set: 1"]
    if out:
        assert status + "\n[vcan0]: 123#1122: RX count: 3\n" in text


def test_only_enter_ends_the_test(make_vcan, canburnin):
    make_vcan("vcan0")
    b = start_rx(canburnin, "vcan0")
    for key in ["x", "q", " ", "\x1b", "\t", "Q\x7f"]:
        b.child.send(key)
    time.sleep(1.5)
    assert b.child.isalive()
    r = b.stop()
    assert r.status == 0
    # No traffic: no status line, an empty summary.
    assert r.output.endswith("Press Enter to quit RX test\n"
                             "breaked by user, pattern count: 0\n"
                             "Total RX: 0, ERR_FRAME: 0, WARN_FRAME: 0, max_rx_set: 1\n")


# Sends CAN FD frames (72 bytes on the socket) on one interface: lines of CANID DATA COUNT FLAGS.
FD_SENDER = SEND_WAITING + r"""
s = socket.socket(socket.AF_CAN, socket.SOCK_RAW, socket.CAN_RAW)
s.setsockopt(socket.SOL_CAN_RAW, socket.CAN_RAW_FD_FRAMES, 1)
s.bind((sys.argv[1],))
for line in sys.stdin:
    can_id, data, count, flags = line.split()
    data = bytes.fromhex(data)
    for i in range(int(count)):
        send_waiting(s, struct.pack("=IBB2x64s", int(can_id, 16), len(data), int(flags), data))
"""


def test_can_fd_frames_counted_beside_classic_ones(make_vcan, canburnin):
    # The lab's only CAN FD interfaces are vcans with MTU 72; "any" with a data bit rate and no
    # can* interface to prepare gives a receive-all socket with CAN FD frames on.
    make_vcan("fd0", mtu=72)
    make_vcan("cl0")
    b = start_rx(canburnin, "any", "500/2000")
    long_payload = bytes(range(64))
    subprocess.run([sys.executable, "-c", FD_SENDER, "fd0"], check=True, text=True, timeout=120,
                   input=f"123 {long_payload.hex()} 50 1\n123 {'AA' * 12} 30 0\n")
    send("fd0", (0x123, b"\x11", 20))  # classic frames on a CAN FD interface: 16 bytes
    send("cl0", (0x7FF, b"\x01\x02", 10))
    wait_status(b, 110)
    r = b.stop()
    assert r.status == 0
    assert parts(r.output) == ([], summary([
        ("fd0", [(frame_text(0x123, long_payload), 50), (frame_text(0x123, b"\xaa" * 12), 30),
                 ("123#11", 20)]),
        ("cl0", [("7FF#0102", 10)]),
    ]))



def test_name_cache_full_fails_the_run(make_vcan, canburnin):
    # Interfaces are named for the summary: all 31 still exist when the 31st is to be named. The
    # run fails before its summary, which still names and counts every interface.
    names = [make_vcan(f"v{i}") for i in range(31)]
    b = start_rx(canburnin, "any")
    for name in names:
        run(["cansend", name, "100#01"])
    wait_status(b, 31)
    r = b.stop()
    assert r.status == 1
    _, rest = parts(r.output)
    counted = summary([(name, [("100#01", 1)]) for name in names])
    assert rest == ["Interface index cache only supports 30 interfaces."] + counted[:-2] + [
        "stopped by failure, pattern count: 31", counted[-1]]


def test_backlog_queued_while_stopped_is_counted_exactly(make_bus, canburnin, candump):
    bus = make_bus("b0", ["can0", "can1"], bitrate=1000000, up=True)
    peer = candump("can1")
    b = start_rx(canburnin, "can1", "1000")
    sent = [("123", "1122334455667788", [], 2500), ("00000124", "AABB", ["-e"], 1500)]
    total = sum(n for *_, n in sent)
    # Stopped, the test reads nothing while the whole burst queues up for it; it then works off
    # the backlog many frames per wake-up.
    os.kill(b.child.pid, signal.SIGSTOP)
    try:
        for ident, data, extended, n in sent:
            run(["cangen", "can0", "-g", "0", "-p", "100", "-n", str(n), "-I", ident.lstrip("0"),
                 "-L", str(len(data) // 2), "-D", data, *extended], timeout=120)
        bus.wait_frames(total, timeout=120)
        bus.wait_idle()
    finally:
        os.kill(b.child.pid, signal.SIGCONT)
    assert bus.counts() == {"can0": total}
    wait_status(b, total, timeout=60)
    peer.wait(total)
    assert len(peer.stop()) == total
    r = b.stop()
    assert r.status == 0
    errors, rest = parts(r.output)
    assert errors == []
    # No "RX dropped" line: every frame queued was read.
    assert rest == summary([("can1", [(f"{ident}#{data}", n) for ident, data, _, n in sent])])
