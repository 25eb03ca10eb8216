"""Every run can be stopped, whatever its outputs do: a reader that goes away, a terminal whose
output is stopped (Ctrl-S), a pause between frames of an hour and more. Each run must still end
by its time limit, Enter or a signal, keep its counts (checked against the bus emulator's
record) and write its report, timeline and metrics.

Bounds on the wall clock here only catch a run that does not end at all; how promptly it ended
is read off the program's own figures (the report's duration)."""

import fcntl
import json
import os
import pty
import select
import signal
import subprocess
import termios
import threading
import time

import pytest

from lablib import wait_for
from test_tx import sent_on_bus

TX = ("can0", "500", "0x123", "11", "0", "1", "0", "2")
RX = ("can1", "500", "0x123", "11", "0", "1", "0", "1")
# A run that has not ended this long after it should have is taken as one that never will.
HANG_S = 20


def tx_with_delay(delay):
    return ("can0", "500", "0x123", "11", delay, "1", "0", "2")


def report_of(path):
    return json.loads(path.read_text())


def timeline_lines(path):
    text = path.read_text()
    assert text.endswith("\n"), "the last line is unfinished"
    return [json.loads(line) for line in text.splitlines()]


def check_counts(report, bus):
    """The report's frames are exactly those on the bus (the bus drained first)."""
    bus.wait_idle()
    on_bus = sent_on_bus(bus)
    assert report["total"] == sum(f["count"] for f in report["frames"]) == sum(on_bus.values())
    return on_bus


def check_metrics(path, ended):
    text = path.read_text()
    assert f'ended="{ended}"' in text, text
    assert any(line.startswith("canburnin_exit_status{") and line.endswith(" 0")
               for line in text.splitlines()), text


def ended_by_itself(proc, timeout=HANG_S):
    """Waits for a subprocess.Popen; a run still going after `timeout` fails the test."""
    try:
        return proc.wait(timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
        pytest.fail(f"still running {timeout} s after it should have ended")


def test_closed_standard_output_ends_the_run_as_sigpipe(make_bus, build_dir, tmp_path):
    # As `canburnin ... | head` in a terminal: the keys come from the terminal, the reader of
    # standard output stops reading and goes away mid-run.
    bus = make_bus("b0", ["can0", "can1"])
    report, timeline, metrics = tmp_path / "r.json", tmp_path / "t.timeline", tmp_path / "m.prom"
    master, terminal = pty.openpty()
    found = termios.tcgetattr(terminal)
    errors = open(tmp_path / "stderr", "w+")
    proc = subprocess.Popen([build_dir / "canburnin", "--time", "60", "--report", report,
                             "--timeline", timeline, "--metrics", metrics, *TX],
                            stdin=terminal, stdout=subprocess.PIPE, stderr=errors)
    try:
        seen = b""
        while b"tx cnt: " not in seen:
            line = proc.stdout.readline()
            assert line, f"ended before its first status line: {seen!r}"
            seen += line
        proc.stdout.close()
        status = ended_by_itself(proc)
        assert status == 0
        assert termios.tcgetattr(terminal) == found, "the terminal's settings were not given back"
        assert not fcntl.fcntl(terminal, fcntl.F_GETFL) & os.O_NONBLOCK, "left non-blocking"
    finally:
        os.close(master)
        os.close(terminal)
    r = report_of(report)
    assert (r["ended"], r["exit_status"]) == ({"by": "signal", "signal": "SIGPIPE"}, 0)
    assert check_counts(r, bus)
    end = timeline_lines(timeline)[-1]
    assert (end["type"], end["ended"], end["exit_status"]) == ("end", "signal", 0)
    assert end["frames_total"] == r["total"]
    check_metrics(metrics, "signal")
    errors.seek(0)
    assert "pipe" not in errors.read().lower(), "a closed pipe is no failure to report"


def test_timeline_fifo_whose_reader_goes_away_ends_the_run_as_sigpipe(make_bus, canburnin, tmp_path):
    bus = make_bus("b0", ["can0", "can1"])
    report, fifo, metrics = tmp_path / "r.json", tmp_path / "timeline.fifo", tmp_path / "m.prom"
    os.mkfifo(fifo)
    reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
    try:
        tx = canburnin("--time", "60", "--report", report, "--timeline", fifo, "--metrics", metrics, *TX)
        tx.expect("Press Enter to quit TX test")
        # The reader takes the first line, then goes away.
        assert select.select([reader], [], [], HANG_S)[0], "no timeline line came"
        assert os.read(reader, 65536)
    finally:
        os.close(reader)
    result = tx.wait(timeout=HANG_S)
    assert result.status == 0, result
    r = report_of(report)
    assert (r["ended"], r["exit_status"]) == ({"by": "signal", "signal": "SIGPIPE"}, 0)
    check_counts(r, bus)
    check_metrics(metrics, "signal")


@pytest.mark.parametrize("delay, how", [("-1", "time"), ("2147483647", "signal"), ("-1", "enter")])
def test_pause_between_frames_gives_way_to_the_end(make_bus, canburnin, tmp_path, delay, how):
    # -1 is taken as 4294967295 us: over an hour between two frames.
    bus = make_bus("b0", ["can0", "can1"])
    limit = ("--time", "3") if how == "time" else ()
    tx = canburnin(*limit, "--report", tmp_path / "r.json", *tx_with_delay(delay))
    tx.expect("Press Enter to quit TX test")
    bus.wait_frames(1, sender="can0")
    if how == "signal":
        tx.child.kill(signal.SIGTERM)
    elif how == "enter":
        tx.press_enter()
    result = tx.wait(timeout=3 + HANG_S)
    assert result.status == 0, result
    r = report_of(tmp_path / "r.json")
    expected = {"time": {"by": "time"}, "signal": {"by": "signal", "signal": "SIGTERM"},
                "enter": {"by": "enter"}}[how]
    assert r["ended"] == expected
    assert check_counts(r, bus) == {(0x123, bytes(8)): 1}
    if how == "time":
        assert 3 <= r["duration_s"] < 4


def stop_output(tty_fd):
    termios.tcflow(tty_fd, termios.TCOOFF)


class UnattendedOnTerminal:
    """canburnin without a terminal on standard input (so with --time), its standard output and
    standard error on a terminal of their own: their file description is blocking, as from
    `canburnin --time ... </dev/null` in a shell. What it prints is read in the background."""

    def __init__(self, args):
        self.master, self.terminal = pty.openpty()
        self.proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=self.terminal,
                                     stderr=self.terminal)
        self.text = b""
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        while True:
            try:
                chunk = os.read(self.master, 4096)
            except OSError:
                return
            if not chunk:
                return
            self.text += chunk

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        termios.tcflow(self.terminal, termios.TCOON)
        os.close(self.terminal)
        self.reader.join(10)
        os.close(self.master)


STALLED = [
    pytest.param("tx", "terminal", "time", id="tx-time"),
    pytest.param("tx", "terminal", "signal", id="tx-sigterm"),
    pytest.param("rx", "terminal", "time", id="rx-time"),
    pytest.param("tx", "unattended", "time", id="tx-unattended-time"),
]


@pytest.mark.parametrize("test, console, how", STALLED)
def test_stopped_terminal_does_not_hold_the_end(make_bus, canburnin, build_dir, tmp_path,
                                                test, console, how):
    bus = make_bus("b0", ["can0", "can1"])
    report = tmp_path / "r.json"
    limit = ("--time", "3") if how == "time" else ()
    args = (*limit, "--report", report, *(TX if test == "tx" else RX))
    started = "tx cnt: " if test == "tx" else "Press Enter to quit RX test"
    if console == "terminal":
        b = canburnin(*args)
        b.expect(started)
        pid = b.child.pid
        tty = os.open(f"/proc/{pid}/fd/1", os.O_WRONLY | os.O_NOCTTY)
    else:
        u = UnattendedOnTerminal([build_dir / "canburnin", *args])
        wait_for(lambda: started.encode() in u.text, timeout=HANG_S, what="the test to start")
        pid, tty = u.proc.pid, u.terminal
    try:
        stop_output(tty)  # Ctrl-S
        if how == "signal":
            os.kill(pid, signal.SIGTERM)
        if console == "terminal":
            wait_for(lambda: not b.child.isalive(), timeout=3 + HANG_S, what="the run to end")
            status = b.child.exitstatus
        else:
            status = ended_by_itself(u.proc, 3 + HANG_S)
        assert status == 0
    finally:
        if console == "terminal":
            termios.tcflow(tty, termios.TCOON)
            os.close(tty)
        else:
            u.close()
    r = report_of(report)
    expected = {"time": {"by": "time"}, "signal": {"by": "signal", "signal": "SIGTERM"}}[how]
    assert (r["ended"], r["exit_status"]) == (expected, 0)
    if how == "time":
        # The end is not held for the terminal: the summary it could not take is dropped.
        assert 3 <= r["duration_s"] < 4
    if test == "tx":
        check_counts(r, bus)
