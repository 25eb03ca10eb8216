"""The frame log (--log FILE): read back by python-can's candump-format reader it holds exactly
the frames and error frames the receive test's report counted, at the kernel's time stamps;
canplayer replays it onto another bus and a receive test there counts the same; a transmit
test's log holds the frames its report says were sent; a disk that fills stops the log with one
line, whole lines kept, and the test goes on."""

import collections
import json
import subprocess
import sys
import time

import pytest
from can.io import CanutilsLogReader

from lablib import EFF_FLAG, ERR_FLAG, RTR_FLAG, run
from test_rx import BUS_OFF, FD_SENDER, REPORTS, report as adapter_report, send
from test_tx import without_confirmations  # noqa: F401 (a fixture)

STOP_LINE = "log: write failed (No space left on device): the log stops after {} frames, the test goes on"


def rx_args(iface, rate="0"):
    return [iface, rate, "0x123", "11", "0", "1", "0", "1"]


def read_log(path):
    """(python-can messages, the lines' raw identifiers): the reader drops an error frame's flag
    for all but bus errors, so the identifier's text tells an error frame."""
    with open(path) as f:
        lines = f.read().splitlines()
    with CanutilsLogReader(str(path)) as reader:
        messages = list(reader)
    assert len(messages) == len(lines)
    return messages, [int(line.split()[2].split("#")[0], 16) for line in lines]


def pattern_counts(messages, ids):
    """{(interface, id, extended, remote, len, data hex): count} of the data frames."""
    counts = collections.Counter()
    for m, raw in zip(messages, ids):
        if raw & ERR_FLAG:
            continue
        data = "" if m.is_remote_frame else bytes(m.data).hex().upper()
        counts[(m.channel, m.arbitration_id, m.is_extended_id, m.is_remote_frame, m.dlc, data)] += 1
    return dict(counts)


def report_counts(rep):
    return {(f["interface"], f["id"], f["extended"], f["remote"], f["len"], f["data"].upper()): f["count"]
            for f in rep["frames"]}


def record_receive(make_bus, canburnin, tmp_path):
    """A receive test on can1 with --log while can0 sends patterns (standard, extended, remote,
    empty) and the emulator reports bus errors and state changes; returns (log, report, wall-clock
    start and end)."""
    bus = make_bus("b0", ["can0", "can1"], bitrate=500000, up=True)
    log, rep_path = tmp_path / "rx.log", tmp_path / "rx.json"
    started = time.time()
    b = canburnin("--time", "8", "--report", str(rep_path), "--log", str(log), *rx_args("can1", "500"))
    b.expect("Press Enter to quit RX test")
    send("can0", (0x123, bytes(8), 300), (EFF_FLAG | 0x1234567, b"\x01\x02", 40, 1))
    for adapter_text, text, _ in REPORTS + [BUS_OFF]:
        adapter_report(bus, adapter_text)
        b.expect(text)
    send("can0", (RTR_FLAG | 0x321, b"", 3), (0x7FF, b"", 2), (0x123, bytes(8), 20))
    result = b.wait(timeout=60)
    assert result.status == 0, result.output
    return log, json.loads(rep_path.read_text()), started, time.time()


def test_a_receive_log_read_by_python_can_holds_the_reports_frames_and_error_frames(
        make_bus, canburnin, tmp_path):
    log, rep, started, ended = record_receive(make_bus, canburnin, tmp_path)
    messages, ids = read_log(log)
    assert pattern_counts(messages, ids) == report_counts(rep)
    assert sum(report_counts(rep).values()) == rep["total"] == 300 + 40 + 3 + 2 + 20
    assert rep["log"] == {"frames": len(messages), "stopped": None}
    with open(log) as f:
        lines = f.read().splitlines()
    errors = [(raw & ~ERR_FLAG, line.split("#")[1]) for raw, line in zip(ids, lines) if raw & ERR_FLAG]
    assert errors == [(e["class"], e["data"].upper()) for e in rep["error_log"]]
    assert len(errors) == rep["error_frames"] + rep["warning_frames"] == len(REPORTS) + 1
    # Bus errors are the reader's error frames; it reads the others with the flag cut off.
    assert [m.is_error_frame for m in messages] == [bool(raw & ERR_FLAG and raw & 0x80) for raw in ids]
    # The kernel's receive stamps: in order, within the run.
    stamps = [m.timestamp for m in messages]
    assert stamps == sorted(stamps) and started <= stamps[0] and stamps[-1] <= ended


def test_canplayer_replays_a_receive_log_to_the_same_counts(make_bus, make_vcan, canburnin, tmp_path):
    log, rep, _, _ = record_receive(make_bus, canburnin, tmp_path)
    make_vcan("vcan5")
    replayed_path = tmp_path / "replayed.json"
    b = canburnin("--time", "12", "--report", str(replayed_path), *rx_args("vcan5"))
    b.expect("Press Enter to quit RX test")
    # At the pace it was recorded, frames and error frames alike.
    run(["canplayer", "-I", str(log), "vcan5=can1"], timeout=60)
    assert b.wait(timeout=60).status == 0
    replayed = json.loads(replayed_path.read_text())
    on_vcan5 = {("vcan5",) + key[1:]: count for key, count in report_counts(rep).items()}
    assert report_counts(replayed) == on_vcan5
    for field in ("total", "error_frames", "warning_frames"):
        assert replayed[field] == rep[field], field
    assert [(e["class"], e["data"]) for e in replayed["error_log"]] == [(e["class"], e["data"]) for e in rep["error_log"]]
    assert replayed["kernel_dropped"] == 0


def test_a_can_fd_log_names_each_frames_interface(make_vcan, canburnin, tmp_path):
    make_vcan("fd0", mtu=72)
    make_vcan("cl0")
    log = tmp_path / "any.log"
    b = canburnin("--log", str(log), *rx_args("any", "500/2000"))
    b.expect("Press Enter to quit RX test")
    payload = bytes(range(64))
    subprocess.run([sys.executable, "-c", FD_SENDER, "fd0"], check=True, text=True, timeout=120,
                   input=f"123 {payload.hex()} 5 1\n{EFF_FLAG | 0x1ABCDEF0:X} {'AA' * 12} 3 0\n")
    send("cl0", (0x7FF, b"\x01\x02", 2))
    time.sleep(1.5)
    assert b.stop().status == 0
    messages, _ = read_log(log)
    seen = [(m.channel, m.arbitration_id, m.is_extended_id, m.is_fd, m.bitrate_switch, bytes(m.data)) for m in messages]
    assert seen == ([("fd0", 0x123, False, True, True, payload)] * 5
                    + [("fd0", 0x1ABCDEF0, True, True, False, b"\xaa" * 12)] * 3
                    + [("cl0", 0x7FF, False, False, False, b"\x01\x02")] * 2)


def tx_args(iface, rate="500"):
    return [iface, rate, "0x100", "11", "0", "1", "0", "2"]


@pytest.mark.parametrize("confirmed", [True, False], ids=["driver-stamps", "accepted-writes"])
def test_a_transmit_log_holds_the_frames_the_report_says_were_sent(make_bus, canburnin, tmp_path, request,
                                                                  confirmed):
    # Without the driver's stamps the test counts the frames the socket accepted, and logs those.
    if not confirmed:
        request.getfixturevalue("without_confirmations")
    make_bus("b0", ["can0", "can1"], bitrate=500000, up=True)
    log, rep_path = tmp_path / "tx.log", tmp_path / "tx.json"
    started = time.time()
    result = canburnin("--time", "3", "--report", str(rep_path), "--log", str(log), *tx_args("can0")).wait(timeout=60)
    assert result.status == 0, result.output
    rep = json.loads(rep_path.read_text())
    messages, ids = read_log(log)
    assert rep["total"] > 1000 and len(messages) == rep["total"]
    assert rep["not_sent"] == 0
    assert pattern_counts(messages, ids) == {key: count for key, count in report_counts(rep).items() if count}
    stamps = [m.timestamp for m in messages]
    assert stamps == sorted(stamps) and started <= stamps[0] <= stamps[-1] <= time.time()


@pytest.fixture
def small_folder(tmp_path):
    """A tmpfs with room for a second or two of a transmit test's log: a station's disk that
    fills during a run."""
    folder = tmp_path / "small"
    folder.mkdir()
    run(["mount", "-t", "tmpfs", "-o", "size=256k", "tmpfs", str(folder)])
    yield folder
    run(["umount", str(folder)])


def test_a_log_that_fills_the_disk_stops_with_one_line_and_the_test_goes_on(make_bus, build_dir, small_folder,
                                                                              tmp_path):
    make_bus("b0", ["can0", "can1"], bitrate=500000, up=True)
    log, rep_path = small_folder / "tx.log", tmp_path / "tx.json"
    p = subprocess.run([str(build_dir / "canburnin"), "--time", "5", "--report", str(rep_path), "--log", str(log),
                        *tx_args("can0")], stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60)
    assert p.returncode == 0, p.stdout + p.stderr
    rep = json.loads(rep_path.read_text())
    lines = log.read_text().splitlines(keepends=True)
    # Whole lines only, each a frame the report counts, and the one line that says how many.
    assert all(line.endswith("\n") and line.startswith("(") for line in lines)
    assert [line for line in p.stderr.splitlines() if line.startswith("log:")] == [STOP_LINE.format(len(lines))]
    assert 0 < len(lines) < rep["total"]
    assert rep["exit_status"] == 0
    assert rep["log"] == {"frames": len(lines), "stopped": "No space left on device"}


@pytest.mark.parametrize("all_ports", [False, True], ids=["two-ports", "all"])
def test_pair_keeps_both_tests_logs_beside_their_reports(make_bus, build_dir, tmp_path, all_ports):
    make_bus("b0", ["can0", "can1"])
    kept = tmp_path / "kept"
    mode = ["--all"] if all_ports else []
    p = subprocess.run([str(build_dir / "canburnin-pair"), "--keep", str(kept), "--log", *mode,
                        "can0", "can1", "500", "3"], stdin=subprocess.DEVNULL, capture_output=True, text=True,
                       timeout=120)
    assert p.returncode == 0, p.stdout + p.stderr
    tests = ([f"{port}.{d}" for port in ("can0", "can1") for d in ("tx", "rx")] if all_ports else ["tx", "rx"])
    for name in tests:
        rep = json.loads((kept / f"{name}.json").read_text())
        messages, ids = read_log(kept / f"{name}.frames.log")
        assert pattern_counts(messages, ids) == {k: c for k, c in report_counts(rep).items() if c}, name
        assert len(messages) == rep["total"] > 0, name
