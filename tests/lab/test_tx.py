"""The transmit test on real slcan controllers: every frame it claims to have sent is checked
against the bus emulator's record, a receive test on another controller and candump, and its
status line against iproute2's view of the controller's statistics."""

import collections
import math
import os
import re
import signal
import time

import pytest

from lablib import EFF_FLAG, RTR_FLAG, ip_link, run, screen, wait_for


STATUS = re.compile(
    r"tx cnt: (\d+), rate: (\d+\.\d\d) f/s, te: (\d+)\((\d+)\), re: (\d+)\((\d+)\), "
    r"(-?\d+) (-?\d+) (-?\d+) (-?\d+) (-?\d+) (-?\d+)"
    # The bus load of the second and of the run, where the interface's bit rate is known.
    r"(?:, load: (\d+\.\d) % \(run (\d+\.\d) %\))?(?=\x08|\n|no berr)")
LOAD = r", load: \d+\.\d % \(run \d+\.\d %\)"
TX_FRAME = re.compile(r"^\[(\w+)\]: ([0-9A-F]{3}|[0-9A-F]{8})#(?:\[R\]|\[(\d+)\]([0-9A-F]*)): (\d+)$", re.M)
TX_TOTALS = re.compile(r"^tx cnt: (\d+), rate: (\d+\.\d\d), max: (\d+\.\d\d), min: (\d+\.\d\d) "
                       r"frame/sec\n(?:TX not sent: (\d+) frames accepted by the kernel never reached "
                       r"the controller\n)?breaked by user\n", re.M)
RX_FRAME = re.compile(r"\[(\w+)\]: ([0-9A-F]{3}|[0-9A-F]{8})#(R|[0-9A-F]*): RX count: (\d+)$", re.M)
RX_TOTAL = re.compile(r"^Total RX: (\d+), ERR_FRAME: 0, WARN_FRAME: 0, max_rx_set: 1$", re.M)
XSTATS = ("bus_error", "error_warning", "error_passive", "bus_off", "arbitration_lost", "restarts")


def tx_args(iface, bitrate, base="0x123", width="11", delay=0, groups=1):
    return (iface, bitrate, base, width, str(delay), str(groups), "0", "2")


def frame_key(ident, remote, data_hex):
    can_id = int(ident, 16) | (EFF_FLAG if len(ident) == 8 else 0) | (RTR_FLAG if remote else 0)
    return can_id, bytes.fromhex(data_hex or "")


def tx_summary(output, iface="can0"):
    """The per-frame lines after Enter, in order, as [((can_id, data), count)], and the totals
    (tx cnt, rate, max, min)."""
    frames = []
    for m in TX_FRAME.finditer(output):
        assert m.group(1) == iface, m.group(0)
        key = frame_key(m.group(2), m.group(3) is None, m.group(4))
        if m.group(3) is not None:
            assert int(m.group(3)) == len(key[1]), m.group(0)
        frames.append((key, int(m.group(5))))
    totals = TX_TOTALS.search(output)
    assert totals, output
    return frames, (int(totals.group(1)), *map(float, totals.group(2, 3, 4)))


def tx_not_sent(output):
    """The frames the summary says the kernel accepted but never sent (0 when it says nothing)."""
    totals = TX_TOTALS.search(output)
    assert totals, output
    return int(totals.group(5) or 0)


def rx_summary(output, iface="can1"):
    """The receive test's per-pattern counts {(can_id, data): count} and its total."""
    counts = {}
    for m in RX_FRAME.finditer(output):
        assert m.group(1) == iface, m.group(0)
        remote = m.group(3) == "R"
        counts[frame_key(m.group(2), remote, "" if remote else m.group(3))] = int(m.group(4))
    total = RX_TOTAL.search(output)
    assert total, output
    return counts, int(total.group(1))


def status_lines(output):
    """Every status line: (tx cnt, rate, te, te max, re, re max, six statistics deltas)."""
    return [(int(m.group(1)), float(m.group(2)), *map(int, m.groups()[2:12])) for m in STATUS.finditer(output)]


def sent_on_bus(bus, sender="can0"):
    counts = collections.Counter()
    for key, count in bus.record().items():
        assert key.sender == sender, key
        assert key.len == len(key.data), key
        counts[(key.can_id, key.data)] += count
    return dict(counts)


def qdisc_drops(iface):
    out = run(["tc", "-s", "qdisc", "show", "dev", iface]).stdout
    return sum(int(n) for n in re.findall(r"dropped (\d+)", out))


def qdisc_backlog(iface):
    out = run(["tc", "-s", "qdisc", "show", "dev", iface]).stdout
    return sum(int(n) for n in re.findall(r"backlog \S+ (\d+)p", out))


def cpu_seconds(pid):
    """User and system time the process has used so far."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rpartition(")")[2].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def start_tx(canburnin, *args):
    tx = canburnin(*args)
    tx.expect("Press Enter to quit TX test")
    return tx


def start_rx(canburnin, iface, bitrate):
    rx = canburnin(iface, bitrate, "0x123", "11", "0", "1", "0", "1")
    rx.expect("Press Enter to quit RX test")
    return rx


# How late a status line may come after its second: the line is due a second after the last one
# and printed at the first pass of the loop after that, which on a full queue or socket sleeps
# at most until the line is due.
LINE_LATE_S = 0.25


def check_rates(lines, totals, inside, outside):
    """Status lines came once a second, each rate is its own period's, and the summary's last,
    max and min rates follow from them (a min under 10 f/s gives way to the next rate).

    Each line's period is read off its own counts: its rate is the frames sent in the period over
    its length, rounded down to whole frames a second, so the period lies between
    frames / (rate + 1) and frames / rate. The test sends all the time, so every period has
    frames and a rate. Together the periods are held against the test's clock: the program ran
    at least `inside` seconds and at most `outside`."""
    previous, last, high, low = 0, 0.0, 0.0, 0.0
    shortest = longest = 0.0  # the sum of the periods, from the rates' upper and lower ends
    for line in lines:
        count, rate = line[0], line[1]
        delta = count - previous
        # A whole number; a period of at least a second has no more frames a second than frames.
        assert rate == int(rate) and 1 <= rate <= delta, (line, previous)
        period = (delta / (rate + 1), delta / rate)
        assert period[0] < 1 + LINE_LATE_S, (line, previous, period)
        shortest += period[0]
        longest += period[1]
        previous, last, high = count, rate, max(high, rate)
        if low > rate or low < 10.0:
            low = rate
    # Back to back from the start: together the periods fill the run but for the last, unfinished
    # one (and a second for a late pass of the loop), and never more than the run.
    assert inside - 2 <= longest and shortest <= outside, (shortest, longest, inside, outside)
    assert totals[0] >= previous
    assert totals[1:] == (last, high, low)


@pytest.mark.parametrize("bitrate, delay, slow, queue", [
    (500000, 0, False, None),
    (500000, 200, False, None),
    # The bus is slower than either mode sends: the socket's send buffer fills before the
    # program's 1000-frame queue does, and the test waits on the socket.
    (20000, 0, True, None),
    (20000, 200, True, None),
    # A queue cut short overflows first: the kernel refuses writes (ENOBUFS) and the test tries
    # them again later.
    (20000, 0, True, 10),
    (20000, 200, True, 10),
], ids=["batch", "delay", "slow-bus-batch", "slow-bus-delay", "short-queue-batch", "short-queue-delay"])
def test_every_frame_sent_crosses_the_bus_once(make_bus, canburnin, candump, bitrate, delay, slow,
                                               queue):
    bus = make_bus("b0", ["can0", "can1"])
    kbit = str(bitrate // 1000)
    rx = start_rx(canburnin, "can1", kbit)
    dump = candump("can1")
    launched = time.monotonic()
    tx = start_tx(canburnin, *tx_args("can0", kbit, delay=delay))
    started, cpu_before = time.monotonic(), cpu_seconds(tx.child.pid)
    if queue:
        # The program sets the queue's limit at bring-up; cut it once the test runs.
        run(["tc", "qdisc", "change", "dev", "can0", "root", "handle", "1:", "pfifo", "limit", str(queue)])
    time.sleep(4)
    if queue:
        # The kernel counts each write it refused for a full queue as a drop of the queue.
        wait_for(lambda: qdisc_drops("can0") > 0, 120, 0.2, "writes refused for a full queue")
    elif slow:
        # Go on until the program is well ahead of the bus, with frames waiting in the kernel.
        wait_for(lambda: qdisc_backlog("can0") >= 100, 120, 0.2, "frames to back up in the queue")
    inside = time.monotonic() - started
    cpu_share = (cpu_seconds(tx.child.pid) - cpu_before) / inside
    tx_result = tx.stop()
    outside = time.monotonic() - launched
    assert tx_result.status == 0, tx_result
    frames, totals = tx_summary(tx_result.output)
    # What the kernel still held goes out after the end; then the receiver has counted it all.
    bus.wait_frames(totals[0], timeout=120)
    bus.wait_idle()
    rx.expect_re(r"RX: " + str(totals[0]) + ", ", timeout=60)
    rx_result = rx.stop()
    assert rx_result.status == 0, rx_result

    pattern = [(0x123, bytes([0x00] * 8)), (0x124, bytes([0x10] * 8)),
               (0x125, bytes([0x20] * 8)), (0x126, bytes([0x30] * 8))]
    assert [key for key, _ in frames] == pattern
    sent = dict(frames)
    assert totals[0] == sum(sent.values()) > 100
    # Frames go out whole groups at a time, in order: no count is ahead of the first one's.
    assert sent[pattern[0]] - 1 <= min(sent.values()) <= max(sent.values()) == sent[pattern[0]]
    assert sent_on_bus(bus) == sent
    assert rx_summary(rx_result.output) == (sent, totals[0])
    dump.wait(totals[0])
    wire = [(can_id, data) for _, can_id, data in dump.stop()]
    assert wire == [pattern[i % 4] for i in range(totals[0])]
    check_rates(status_lines(tx_result.output), totals, inside, outside)
    if slow:
        # A full socket or queue is waited on, not polled in a tight loop.
        assert cpu_share < 0.25, f"the transmit test used {cpu_share:.0%} of a CPU on a full queue"


@pytest.mark.parametrize("base, width, bitrate, pattern", [
    ("0x7FE", "11", "500/0/2",
     [(0x7FE, b"\x00\x00"), (0x7FF, b"\x10\x10"), (0x000, b"\x20\x20"), (0x001, b"\x30\x30")]),
    ("0x1FFFFFFF", "29", "500/0/1",
     [(0x1FFFFFFF | EFF_FLAG, b"\x00"), (EFF_FLAG, b"\x10"), (1 | EFF_FLAG, b"\x20"), (2 | EFF_FLAG, b"\x30")]),
    ("0x123", "11", "500/0/0", [(i | RTR_FLAG, b"") for i in range(0x123, 0x127)]),
    ("0x12345", "29", "500/0/0", [(i | EFF_FLAG | RTR_FLAG, b"") for i in range(0x12345, 0x12349)]),
    # Only the low 8 bits of the length count: 256 is a length of 0, but still data frames.
    ("0x123", "11", "500/0/256", [(i, b"") for i in range(0x123, 0x127)]),
], ids=["11-bit-wrap", "29-bit-wrap", "remote", "remote-extended", "length-256"])
def test_pattern_on_the_wire(make_bus, canburnin, candump, base, width, bitrate, pattern):
    bus = make_bus("b0", ["can0", "can1"], bitrate=500000, up=True)
    dump = candump("can1")
    tx = start_tx(canburnin, *tx_args("can0", bitrate, base, width))
    bus.wait_frames(40)
    result = tx.stop()
    assert result.status == 0, result
    frames, totals = tx_summary(result.output)
    bus.wait_frames(totals[0])
    bus.wait_idle()
    assert [key for key, _ in frames] == pattern
    assert sent_on_bus(bus) == dict(frames)
    dump.wait(totals[0])
    wire = [(can_id, data) for _, can_id, data in dump.stop()]
    assert wire == [pattern[i % 4] for i in range(totals[0])]


def test_enter_before_the_first_report(make_bus, canburnin):
    bus = make_bus("b0", ["can0", "can1"], bitrate=500000, up=True)
    tx = start_tx(canburnin, *tx_args("can0", "500"))
    result = tx.stop()
    assert result.status == 0, result
    frames, totals = tx_summary(result.output)
    bus.wait_frames(totals[0])
    bus.wait_idle()
    assert status_lines(result.output) == []
    assert totals == (sum(n for _, n in frames), 0.0, 0.0, 0.0)
    assert sent_on_bus(bus) == {key: n for key, n in frames if n}


def test_status_line_follows_the_controller_statistics(make_bus, canburnin):
    bus = make_bus("b0", ["can0", "can1"], bitrate=500000, up=True)
    start = ip_link("can0")["linkinfo"]["info_xstats"]
    tx = start_tx(canburnin, *tx_args("can0", "500", delay=1000))
    # The slcan controller reports no bus-error counters: te and re stay at 0.
    assert "do_tx: can_get_berr_counter old error: -1 \n" in tx.output

    def next_status():
        m = tx.expect_re(STATUS)
        assert m.group(13) is not None, m.group(0)
        return tuple(int(g) for g in m.groups()[2:12])

    assert next_status() == (0,) * 10

    def wait_for_status(expected):
        """A status line shows the statistics' changes (lines read before may be older)."""
        tx.expect_re(r"tx cnt: \d+, rate: \d+\.\d\d f/s, te: 0\(0\), re: 0\(0\), "
                     + " ".join(map(str, expected)) + LOAD + r"(?=\x08|\r\n|no berr)", timeout=60)

    def deltas():
        now = ip_link("can0")["linkinfo"]["info_xstats"]
        return tuple(now[k] - start[k] for k in XSTATS)

    # Error reports move the interface's error counts; state changes the CAN statistics.
    bus.error("can0", "acB")
    bus.state("can0", "w", rx=96, tx=100)
    bus.state("can0", "p", rx=100, tx=130)
    expected = wait_for(lambda: deltas() if deltas()[1:3] == (1, 1) else None, what="passive state")
    wait_for_status(expected)

    bus.state("can0", "b", rx=256, tx=256)
    expected = wait_for(lambda: deltas() if deltas()[3] == 1 else None, what="bus-off")
    wait_for_status(expected)

    result = tx.stop()
    assert result.status == 0, result


def test_missing_error_counters_are_said_once_on_a_line_of_their_own(make_bus, canburnin):
    # slcan reports no bus-error counters. The read at the start says so; the status lines after
    # it must not say it again each second, glued onto the line on the terminal.
    make_bus("b0", ["can0", "can1"], bitrate=500000, up=True)
    result = canburnin("--time", "3", *tx_args("can0", "500", delay=1000)).wait()
    assert result.status == 0, result
    assert status_lines(result.output), result
    assert result.output.count("no berr_counter data found") == 1, result
    assert re.search(r"(?m)^no berr_counter data found\n", result.output), result


@pytest.mark.parametrize("args, message, started", [
    (tx_args("can0", "500", groups=2), "MAX_MMSG_WRITE_SIZE < can_tx_diff_id_nums * MAX_SET\n", True),
    (tx_args("can0", "500", groups=600), "do_tx: index 2048 >= MAX_RX_DEVICE 2048\n", True),
    # A classic frame cannot carry more than 8 bytes: refused before the test starts.
    (tx_args("can0", "500/0/10", delay=200),
     "do_tx: data size 10 does not fit a classic CAN frame: at most 8 bytes\n", False),
    (tx_args("can0", "500/0/9"), "do_tx: data size 9 does not fit a classic CAN frame: at most 8 bytes\n",
     False),
    (tx_args("can0", "500/0/300"),
     "do_tx: data size 300 does not fit a classic CAN frame: at most 8 bytes\n", False),
], ids=["two-groups", "600-groups", "length-10-classic", "length-9-classic-batch", "length-300-classic"])
def test_refusals_send_nothing(make_bus, canburnin, candump, args, message, started):
    bus = make_bus("b0", ["can0", "can1"], bitrate=500000, up=True)
    dump = candump("can1")
    result = canburnin(*args).wait()
    assert result.status == 1, result
    assert result.output.endswith(message), result
    assert ("Press Enter to quit TX test" in result.output) == started
    bus.wait_idle(quiet=0.3)
    assert bus.record() == {}
    assert dump.stop() == []
    assert ip_link("can0")["stats64"]["tx"]["packets"] == 0


# The line that ends a test whose interface failed under it. Taken down, every send fails with
# ENETDOWN. Removed, the kernel first takes the interface down and then unlists it, and a send
# lands in either step: ENETDOWN or, once it is unlisted, ENXIO; a status line due in that moment
# finds no interface to read.
FAILURE_LINE = {
    "down": r"do_tx: error: -1 100 \(Network is down\)",
    "removed": r"do_tx: (?:error: -1 (?:6 \(No such device or address\)|100 \(Network is down\))"
               r"|can_get_device_stats error: -?\d+ )",
}


@pytest.mark.parametrize("delay, how", [
    (0, "down"),
    (200, "down"),
    (0, "removed"),
], ids=["batch-down", "delay-down", "batch-removed"])
def test_a_lasting_send_failure_ends_the_test(make_bus, busemu, canburnin, delay, how):
    make_bus("b0", ["can0", "can1"], bitrate=500000, up=True)
    tx = start_tx(canburnin, *tx_args("can0", "500", delay=delay))
    tx.expect_re(STATUS, timeout=10)
    if how == "removed":
        busemu.request("remove can0")
    else:
        run(["ip", "link", "set", "can0", "down"])
    # Without an end of its own the run would go on until the time-out.
    result = tx.wait(timeout=20)
    assert result.status == 1, result
    # The line starts below the last status line; the counts so far follow it.
    m = re.search(r"(?:-?\d+ ){5}-?\d+" + LOAD + r"\n" + FAILURE_LINE[how] + r"\n"
                  r"((?:\[can0\]: .*\n){4})tx cnt: (\d+), .* frame/sec\n"
                  r"(?:TX not sent: \d+ frames accepted by the kernel never reached the controller\n)?"
                  r"stopped by failure\n$", result.output)
    assert m, result
    counts = [int(line.rpartition(": ")[2]) for line in m.group(1).splitlines()]
    assert int(m.group(2)) == sum(counts) > 0, result


def last_status_and_summary(text):
    """The terminal's lines from the one above the first summary line to the end."""
    shown = screen(text).split("\n")
    first = next(i for i, line in enumerate(shown) if line.startswith("[can0]: 123#"))
    return shown[first - 1:]


@pytest.mark.parametrize("where", ["terminal", "file"])
def test_summary_starts_below_the_last_status_line(make_bus, canburnin, tmp_path, where):
    make_bus("b0", ["can0", "can1"], bitrate=500000, up=True)
    out = tmp_path / "tx.out" if where == "file" else None
    tx = canburnin(*tx_args("can0", "500"), echo=True, stdout=out)
    if out:
        wait_for(lambda: out.exists() and STATUS.search(out.read_text()), what="a status line in the file")
    else:
        tx.expect_re(STATUS, timeout=10)
    # Enter as a line feed: the terminal echoes it as "^J" after the status line.
    tx.child.send("\n")
    result = tx.wait()
    assert result.status == 0, result
    text = out.read_text() if out else result.output
    lines = last_status_and_summary(text)
    status = r"tx cnt: \d+, rate: \d+\.00 f/s, te: 0\(0\), re: 0\(0\), 0 0 0 0 0 0" + LOAD
    assert re.fullmatch(status + (r"\^J" if where == "terminal" else ""), lines[0]), lines
    assert [line.split(": ")[1] for line in lines[1:5]] == [
        "123#[8]0000000000000000", "124#[8]1010101010101010", "125#[8]2020202020202020",
        "126#[8]3030303030303030"]
    assert lines[-1] == "breaked by user"
    frames, totals = tx_summary(text)
    assert totals[0] == sum(n for _, n in frames) > 0
    if out:
        assert re.search(status + r"\n\[can0\]: 123#", text), text


def test_interface_without_can_statistics(make_vcan, canburnin, candump):
    name = make_vcan("can5")
    dump = candump(name)
    result = canburnin(*tx_args(name, "0")).wait()
    assert result.status == 1, result
    assert result.output.endswith("Do TX test mode\nno can statistics found\n"
                                  "do_tx: can_get_device_stats old error: -1 \n"), result
    assert dump.stop() == []


# In bus-off the kernel swaps the interface's queue for one that drops every frame and reports
# success: only frames the controller's driver took may count as sent. slcan cannot restart, so
# the controller reporting error-active again still sends nothing.
@pytest.mark.parametrize("delay", [2000, 0], ids=["one frame a write", "batches"])
def test_bus_off_counts_only_frames_that_crossed_the_bus(make_bus, canburnin, delay):
    bus = make_bus("b0", ["can0", "can1"])
    rx = start_rx(canburnin, "can1", "125")
    tx = start_tx(canburnin, *tx_args("can0", "125", delay=delay))
    tx.expect_re(STATUS, timeout=10)
    bus.state("can0", "b", 256, 256)
    wait_for(lambda: ip_link("can0")["linkinfo"]["info_data"]["state"] == "BUS-OFF",
             what="bus-off")
    # The status line shows the bus-off in its statistics columns, then a count that stands
    # still at a rate of 0 while the test waits. A status line comes once a second;
    # the bound leaves room for a loaded machine.
    deadline = time.monotonic() + 30
    while True:
        lines = status_lines(tx.output)
        if len(lines) >= 3 and lines[-1][9] == 1 and lines[-2][9] == 1 and lines[-1][1] == 0.0:
            break
        assert time.monotonic() < deadline, lines[-3:]
        tx.expect_re(STATUS, timeout=5)
    assert lines[-1][0] == lines[-2][0], lines[-2:]
    bus.state("can0", "a", 0, 0)
    tx.expect_re(STATUS, timeout=5)
    tx_result = tx.stop()
    bus.wait_idle()
    rx_result = rx.stop()
    frames, totals = tx_summary(tx_result.output)
    assert (tx_result.status, rx_result.status) == (0, 0)
    assert sent_on_bus(bus) == dict(frames)
    assert rx_summary(rx_result.output) == (dict(frames), totals[0])
    # Frames were accepted in bus-off (what the queue held, and more until the test saw it);
    # the summary says how many never went out.
    assert tx_not_sent(tx_result.output) > 0, tx_result.output[-600:]


def cpu_seconds(pid):
    """The CPU time a process has used so far, user and system, in seconds."""
    fields = open(f"/proc/{pid}/stat").read().rpartition(")")[2].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


@pytest.fixture
def without_confirmations():
    """Transmit stamps without the frame's bytes: the transmit test counts accepted writes."""
    path = "/proc/sys/net/core/tstamp_allow_data"
    before = open(path).read()
    with open(path, "w") as f:
        f.write("0")
    yield
    with open(path, "w") as f:
        f.write(before)


# A spin on the kernel's discarding queue takes a whole CPU (a quarter with a 1 µs pause per
# frame); the wait, under a hundredth, about what a running test takes at this bit rate.
BUS_OFF_CPU_SHARE = 0.1
# Frames the kernel threw away before the test saw the bus-off: what its queue held, and the
# few bursts before a look at the link. A test that kept sending would reach hundreds of
# thousands in the same time.
BUS_OFF_DISCARDED_MAX = 2000


# In bus-off the test waits for the controller instead of sending, whatever ends it; slcan
# comes back to error-active without its carrier (it cannot be restarted), so the wait lasts to
# the end. Status lines keep coming, and the counts stay those of the frames that crossed the bus.
@pytest.mark.parametrize("delay, confirmed, end", [
    (0, True, "enter"),
    (1, True, "time"),
    (0, False, "signal"),
], ids=["batches-enter", "one-frame-a-write-time-limit", "batches-unconfirmed-signal"])
def test_bus_off_waits_instead_of_sending(make_bus, canburnin, request, delay, confirmed, end):
    if not confirmed:
        request.getfixturevalue("without_confirmations")
    bus = make_bus("b0", ["can0", "can1"])
    rx = start_rx(canburnin, "can1", "125")
    limit = ("--time", "15") if end == "time" else ()
    tx = start_tx(canburnin, *limit, *tx_args("can0", "125", delay=delay))
    tx.expect_re(STATUS, timeout=10)
    shares = []
    for state, counters in (("b", 256), ("a", 0)):
        seen = len(status_lines(tx.output))
        busy, start = cpu_seconds(tx.child.pid), time.monotonic()
        bus.state("can0", state, counters, counters)
        while len(status_lines(tx.output)) < seen + 3:
            tx.expect_re(STATUS, timeout=5)
        shares.append((cpu_seconds(tx.child.pid) - busy) / (time.monotonic() - start))
        lines = status_lines(tx.output)
        assert [line[9] for line in lines[-2:]] == [1, 1], lines[-3:]
        assert lines[-1][0] == lines[-2][0] and lines[-1][1] == 0.0, lines[-3:]
    print(f"CPU share over bus-off, then error-active without carrier: {shares}")
    assert max(shares) < BUS_OFF_CPU_SHARE, shares
    if end == "enter":
        tx_result = tx.stop()
    else:
        if end == "signal":
            tx.child.kill(signal.SIGTERM)
        tx_result = tx.wait(timeout=30)
    bus.wait_idle()
    rx_result = rx.stop()
    assert (tx_result.status, rx_result.status) == (0, 0), tx_result
    frames, totals = tx_summary(tx_result.output)
    assert totals[0] == lines[-1][0]
    on_bus = sent_on_bus(bus)
    assert rx_summary(rx_result.output) == (on_bus, sum(on_bus.values()))
    if confirmed:
        assert on_bus == dict(frames)
        assert tx_not_sent(tx_result.output) <= BUS_OFF_DISCARDED_MAX, tx_result.output[-600:]
    else:
        # Without the driver's stamps an accepted frame counts as sent: those the kernel threw
        # away before the test saw the bus-off are counted too.
        assert all(count >= on_bus.get(key, 0) for key, count in frames), (frames, on_bus)
        assert 0 <= totals[0] - sum(on_bus.values()) <= BUS_OFF_DISCARDED_MAX, (frames, on_bus)
