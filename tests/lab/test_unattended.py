"""Unattended runs on real slcan controllers: the time limit without a terminal, signals, a lost
interface mid-run, and the JSON report of each, cross-checked with the summaries and the bus
emulator's record."""

import datetime
import json
import os
import re
import signal
import subprocess
import time

import pexpect
import pytest

from lablib import EFF_FLAG, RTR_FLAG, run
from test_rx import send
from test_tx import rx_summary, sent_on_bus, tx_summary

TX = ("can0", "500", "0x123", "11", "0", "1", "0", "2")
RX = ("can1", "500", "0x123", "11", "0", "1", "0", "1")
PATTERN = {(0x123 + i, bytes([i * 16] * 8)) for i in range(4)}


def report_counts(report, iface):
    """{(can_id with SocketCAN's flags, data): count} of the report's frames."""
    counts = {}
    for f in report["frames"]:
        assert f["interface"] == iface, f
        assert f["len"] == (0 if f["remote"] else len(bytes.fromhex(f["data"]))), f
        can_id = f["id"] | (EFF_FLAG if f["extended"] else 0) | (RTR_FLAG if f["remote"] else 0)
        counts[(can_id, bytes.fromhex(f["data"]))] = f["count"]
    return counts


def load_report(path, test, ended, status):
    report = json.loads(path.read_text())
    assert report["program"] == "canburnin"
    assert report["test"] == test
    assert report["ended"] == ended
    assert report["exit_status"] == status
    start = datetime.datetime.fromisoformat(report["start"].replace("Z", "+00:00"))
    end = datetime.datetime.fromisoformat(report["end"].replace("Z", "+00:00"))
    assert start <= end and report["duration_s"] >= 0
    assert abs((end - start).total_seconds() - report["duration_s"]) < 1
    assert report["bitrate_kbit"] == 500 and report["fd_bitrate_kbit"] == 0
    assert (report["schema_version"], report["bitrate_set"], report["fd_bitrate_set"]) == (1, 500000, 0)
    assert not list(path.parent.glob(".*")), "a temporary file was left beside the report"
    return report


def check_tx(output, report):
    frames, totals = tx_summary(output)
    sent = dict(frames)
    assert set(sent) == PATTERN
    assert report_counts(report, "can0") == sent
    assert report["total"] == totals[0] == sum(sent.values()) > 0
    assert (report["rate"]["last"], report["rate"]["max"], report["rate"]["min"]) == totals[1:]
    return sent


def check_rx(output, report):
    counts, total = rx_summary(output)
    assert report_counts(report, "can1") == counts
    assert report["total"] == total == sum(counts.values())
    assert (report["error_frames"], report["warning_frames"], report["error_log"]) == (0, 0, [])
    return counts


def unattended(spawn, build_dir, *args):
    """canburnin with standard input from /dev/null and its output on a pipe, started once its
    test runs; returns (process, the output so far)."""
    p = spawn([build_dir / "canburnin", *args], stdin=subprocess.DEVNULL, stderr=subprocess.STDOUT)
    seen = ""
    while "Press Enter to quit" not in seen:
        line = p.stdout.readline()
        assert line, f"ended before its test started: {seen}"
        seen += line
    return p, seen


def test_time_limit_ends_both_tests_without_a_terminal(make_bus, spawn, build_dir, tmp_path):
    bus = make_bus("b0", ["can0", "can1"])
    rx, rx_out = unattended(spawn, build_dir, "--time", "20", "--report", tmp_path / "rx.json", *RX)
    started = time.monotonic()
    tx, tx_out = unattended(spawn, build_dir, "-t", "3", "--report", tmp_path / "tx.json", *TX)
    tx_out += tx.communicate(timeout=60)[0]
    assert time.monotonic() - started >= 3
    assert tx.returncode == 0, tx_out
    bus.wait_idle()
    # The receive test's limit is far beyond the transmit test's and the bus's drain.
    assert rx.poll() is None, "the receive test ended before the bus was idle"
    rx_out += rx.communicate(timeout=60)[0]
    assert rx.returncode == 0, rx_out

    assert tx_out.endswith("frame/sec\nbreaked by user\n"), tx_out[-300:]
    # Output that is no terminal: each status line on a line of its own, no erase characters.
    assert "\b" not in tx_out and "\b" not in rx_out
    load = r", load: \d+\.\d % \(run \d+\.\d %\)"
    assert len(re.findall(r"^tx cnt: \d+, rate: [\d.]+ f/s, te: .*\d" + load + "$", tx_out, re.M)) >= 2, tx_out
    assert len(re.findall(r"^RX: \d+, ERR: 0, WARN: 0, rate: .* max_rx_set: 1" + load + "$", rx_out, re.M)) >= 2
    assert "\nbreaked by user, pattern count: 4\nTotal RX: " in rx_out
    tx_report = load_report(tmp_path / "tx.json", "transmit", {"by": "time"}, 0)
    rx_report = load_report(tmp_path / "rx.json", "receive", {"by": "time"}, 0)
    # Each test looks at its time limit in every wait (on a timer of its own) and after every
    # pass, so it ends within a pass of it; after the last write the transmit test only collects
    # what the driver takes of the little its queue still holds. A second covers both by far; a
    # test that overran its limit by a status period or more would not fit.
    assert 3 <= tx_report["duration_s"] < 4
    assert 20 <= rx_report["duration_s"] < 21
    sent = check_tx(tx_out, tx_report)
    assert sent_on_bus(bus) == sent
    assert check_rx(rx_out, rx_report) == sent


@pytest.mark.parametrize("tx_signal, rx_signal", [(signal.SIGTERM, signal.SIGINT),
                                                  (signal.SIGINT, signal.SIGHUP)],
                         ids=["term-int", "int-hup"])
def test_signal_ends_a_test_with_its_summary(make_bus, canburnin, tmp_path, tx_signal, rx_signal):
    bus = make_bus("b0", ["can0", "can1"])
    rx = canburnin("--report", tmp_path / "rx.json", *RX)
    rx.expect("Press Enter to quit RX test")
    tx = canburnin("--report", tmp_path / "tx.json", *TX)
    tx.expect_re(r"tx cnt: [1-9]")
    tx.child.kill(tx_signal)
    tx_result = tx.wait()
    bus.wait_idle()
    rx.child.kill(rx_signal)
    rx_result = rx.wait()
    assert (tx_result.status, rx_result.status) == (0, 0), (tx_result, rx_result)

    tx_report = load_report(tmp_path / "tx.json", "transmit",
                            {"by": "signal", "signal": tx_signal.name}, 0)
    rx_report = load_report(tmp_path / "rx.json", "receive",
                            {"by": "signal", "signal": rx_signal.name}, 0)
    sent = check_tx(tx_result.output, tx_report)
    assert sent_on_bus(bus) == sent
    assert check_rx(rx_result.output, rx_report) == sent


def test_interface_taken_down_gives_the_failure_then_the_counts(make_bus, canburnin, tmp_path):
    bus = make_bus("b0", ["can0", "can1"])
    rx = canburnin("--report", tmp_path / "rx.json", *RX)
    rx.expect("Press Enter to quit RX test")
    # One frame per write, with a pause: a refused write is the failure to report.
    tx = canburnin("--report", tmp_path / "tx.json", "can0", "500", "0x123", "11", "200", "1", "0", "2")
    tx.expect_re(r"RX: [1-9]|tx cnt: [1-9]")
    rx.expect_re(r"RX: [1-9]")

    run(["ip", "link", "set", "can1", "down"])
    rx_result = rx.wait()
    assert rx_result.status == 1
    failure, counts_part = rx_result.output.split("do_rx: error: -1 100\n", 1)
    assert "breaked by user" not in rx_result.output
    assert counts_part.startswith("recvfrom: Network is down\n"), counts_part[:200]
    assert "\nstopped by failure, pattern count: 4\nTotal RX: " in counts_part
    rx_report = load_report(tmp_path / "rx.json", "receive",
                            {"by": "failure", "line": "do_rx: error: -1 100"}, 1)
    received = check_rx(counts_part.replace("stopped by failure", "breaked by user"), rx_report)
    assert set(received) == PATTERN

    run(["ip", "link", "set", "can0", "down"])
    tx_result = tx.wait()
    assert tx_result.status == 1
    _, counts_part = tx_result.output.split("do_tx: error: -1 100 (Network is down)\n", 1)
    # Frames the kernel still held when the interface went down were dropped, and said so.
    assert re.search(r"frame/sec\n(TX not sent: \d+ frames accepted by the kernel never reached the "
                     r"controller\n)?stopped by failure\n\Z", counts_part), counts_part[-300:]
    tx_report = load_report(tmp_path / "tx.json", "transmit",
                            {"by": "failure", "line": "do_tx: error: -1 100 (Network is down)"}, 1)
    frames, totals = tx_summary(counts_part.replace("stopped by failure", "breaked by user"))
    assert report_counts(tx_report, "can0") == dict(frames)
    assert tx_report["total"] == totals[0] >= sum(received.values())
    # A frame counts as sent once slcan took it and wrote it to its serial line. The frames on
    # the line are still read by the adapter and cross the bus after the interface went down:
    # slcan writes its close command "C" behind them and flushes nothing. Only the frame it was
    # part-way through writing is lost: closing drops the rest of it and the adapter gets a
    # broken line. So the bus carries every frame counted but at most that one, and nothing more.
    bus.wait_idle()
    on_bus = sent_on_bus(bus)
    missing = {key: count - on_bus.get(key, 0) for key, count in frames}
    assert set(on_bus) <= set(missing) and all(n >= 0 for n in missing.values()), (on_bus, frames)
    assert sum(missing.values()) <= 1, (on_bus, frames)


def test_signal_counts_what_the_kernel_already_holds(make_vcan, canburnin, tmp_path):
    # Frames that arrived before the signal are counted even when the test had not read them yet:
    # stopped, it reads nothing while they queue up; the signal comes the moment it runs again.
    make_vcan("vcan0")
    rx = canburnin("--report", tmp_path / "rx.json", "vcan0", "0", "0x123", "11", "0", "1", "0", "1")
    rx.expect("Press Enter to quit RX test")
    os.kill(rx.child.pid, signal.SIGSTOP)
    try:
        send("vcan0", (0x123, b"\x11\x22", 500), (0x7FF, b"", 300))
    finally:
        os.kill(rx.child.pid, signal.SIGCONT)
        os.kill(rx.child.pid, signal.SIGTERM)
    result = rx.wait()
    assert result.status == 0, result
    counts, total = rx_summary(result.output, "vcan0")
    assert counts == {(0x123, b"\x11\x22"): 500, (0x7FF, b""): 300} and total == 800
    report = json.loads((tmp_path / "rx.json").read_text())
    assert report["ended"] == {"by": "signal", "signal": "SIGTERM"} and report["total"] == 800
    assert report["kernel_dropped"] == 0


@pytest.mark.parametrize("reader", ["listens", "gone"])
def test_ready_descriptor_says_so_once_the_test_runs(make_vcan, build_dir, reader):
    # What a calling program waits for: one line once the test runs, then the end of it. A reader
    # that has gone away (its end closed) must not end the test.
    make_vcan("vcan0")
    r, w = os.pipe()
    if reader == "gone":
        os.close(r)
    p = subprocess.Popen([build_dir / "canburnin", "-t", "2", "--ready-fd", str(w),
                          "vcan0", "0", "0x123", "11", "0", "1", "0", "1"], pass_fds=(w,),
                         stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                         text=True)
    os.close(w)
    if reader == "listens":
        with os.fdopen(r, "rb") as ready:
            assert ready.readline() == b"ready\n"
            assert p.poll() is None, "said ready after its test ended"
            assert ready.read() == b""
    out = p.communicate(timeout=60)[0]
    assert p.returncode == 0, out
    assert "Press Enter to quit RX test" in out and "breaked by user" in out


@pytest.mark.parametrize("ending, command, status", [
    ("time", "{p} --time 2 " + " ".join(RX), 0),
    # timeout(1) says 124 for a command it had to stop; the test itself ends with 0.
    ("signal", "timeout --foreground -s TERM 3 {p} " + " ".join(RX), 124),
    ("refused interface", "{p} lo 500 0x123 11 0 1 0 1", 1),
])
def test_station_script_reads_its_terminal_after_a_run(make_bus, build_dir, ending, command, status):
    # A station script under script(1): canburnin on the terminal, then the next board's serial.
    make_bus("b0", ["can0", "can1"], bitrate=500000, up=True)
    run_it = command.format(p=build_dir / "canburnin")
    script = (f'{run_it} > /dev/null 2>&1; echo "ran=$?"; '
              'read -r -p "serial: " serial; echo "read=$? next board: $serial"')
    child = pexpect.spawn("script", ["-qec", script, "/dev/null"], encoding="utf-8", timeout=60)
    child.expect(r"ran=(\d+)")
    assert int(child.match.group(1)) == status
    child.expect("serial: ")
    child.sendline("A1234")
    child.expect(r"read=(\d+) next board: (\S*)")
    assert child.match.groups() == ("0", "A1234")
    child.expect(pexpect.EOF)


@pytest.mark.parametrize("args, line", [
    (["lo", "500", "0", "11", "0", "1", "0", "1"], "lo is not a CAN interface"),
    (["can0", "33", "0x123", "11", "0", "1", "0", "2"],
     "can0: bit rate 33 kbit/s refused by the driver: Invalid argument"),
    # slcan takes only its list of rates: a vehicle's decimal rate is refused by its driver.
    (["can0", "33.3", "0x123", "11", "0", "1", "0", "2"],
     "can0: bit rate 33.3 kbit/s refused by the driver: Invalid argument"),
], ids=["not-can", "refused-rate", "refused-decimal-rate"])
def test_failed_bringup_still_writes_the_report(make_bus, build_dir, tmp_path, args, line):
    make_bus("b0", ["can0", "can1"], bitrate=500000, up=True)
    path = tmp_path / "r.json"
    r = subprocess.run([build_dir / "canburnin", "--time", "5", "--report", path, "--tag", "serial=A1", *args],
                       stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                       text=True, timeout=60)
    assert r.returncode == 1 and r.stdout.endswith("init fd failed\n"), r.stdout
    report = json.loads(path.read_text())
    assert report["ended"] == {"by": "failure", "line": line, "stage": "bringup"}
    assert (report["exit_status"], report["interface"], report["tags"]) == (1, args[0], {"serial": "A1"})
    assert report["test"] == ("receive" if args[-1] == "1" else "transmit")
    assert (report["frames"], report["total"], report["bitrate_set"]) == ([], 0, 0)
    # The rate asked for, whole kbit/s as an integer as ever, a decimal one with its fraction.
    rate = args[1]
    assert report["bitrate_kbit"] == (float(rate) if "." in rate else int(rate))
    assert isinstance(report["bitrate_kbit"], float if "." in rate else int)
    assert report["bitrate_bps"] == round(float(rate) * 1000)
    assert not list(tmp_path.glob(".*")), "a temporary file was left beside the report"
