"""The timeline, the metrics and the plot of a burn-in on two slcan controllers: a line a second on
each side that adds up exactly to the reports, metrics that promtool accepts while the run goes on
and at its end, an error burst and a bus-off shown at the second they were injected, and a
timeline that a SIGKILL leaves readable."""

import json
import os
import re
import shutil
import signal
import subprocess
import time
from pathlib import Path

from lablib import wait_for

# promtool kept in the lab's cache rather than installed (the prometheus package starts a server).
PROMTOOL = Path(__file__).resolve().parents[2] / "lab" / "promtool"


def lines_of(path):
    """Every line of a timeline, parsed: a line that does not parse fails the test."""
    if not path.exists():
        return []
    text = path.read_text()
    assert text == "" or text.endswith("\n"), "the last line is unfinished"
    return [json.loads(line) for line in text.splitlines()]


def keep_picture(path, name):
    """$CANBURNIN_DOCS_PICTURES (a folder): where the pictures for the documentation are copied."""
    folder = os.environ.get("CANBURNIN_DOCS_PICTURES")
    if folder and path.exists():
        shutil.copyfile(path, os.path.join(folder, name))


def side(lines, direction):
    return [ln for ln in lines if ln["direction"] == direction]


def promtool_check(text):
    result = subprocess.run([PROMTOOL, "check", "metrics"], input=text,
                            capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, f"{text}\n{result.stdout}{result.stderr}"


def test_pair_timeline_metrics_and_plot_show_an_injected_burst_at_its_second(
        make_bus, spawn, build_dir, tmp_path):
    bus = make_bus("b0", ["can0", "can1"])
    timeline, metrics, plot = tmp_path / "run.timeline", tmp_path / "metrics", tmp_path / "run.png"
    pair = spawn([build_dir / "canburnin-pair", "--keep", tmp_path / "kept", "--timeline", timeline,
                  "--metrics", metrics, "--plot", plot, "can0", "can1", "500", "8"],
                 stdin=subprocess.DEVNULL, stderr=subprocess.STDOUT)
    # Three seconds of traffic, then the metrics as a collector would read them mid-run.
    wait_for(lambda: len([ln for ln in side(lines_of(timeline), "tx") if ln["frames"] > 0]) >= 3,
             timeout=60, interval=0.1, what="three seconds of traffic in the timeline")
    mid_run = {name: (metrics / name).read_text() for name in ("canburnin-can0-tx.prom", "canburnin-can1-rx.prom")}
    # The burst: error frames on the receiving port, then the transmitter goes bus-off. Injected
    # before promtool runs, which takes seconds to start in the lab's guest.
    tx_before = side(lines_of(timeline), "tx")[-1]["t"]
    rx_before = side(lines_of(timeline), "rx")[-1]["t"]
    bus.error("can1", "ssssssss")
    bus.state("can0", "b", rx=256, tx=256)
    for name, text in mid_run.items():
        promtool_check(text)
        assert re.search(r"^canburnin_running\{[^}]*\} 1$", text, re.M), name
    out = pair.communicate(timeout=180)[0]
    assert pair.returncode == 1, out  # error frames and a bus-off fail the verdict

    lines = lines_of(timeline)
    kept = tmp_path / "kept"
    for direction, report_name in (("tx", "tx.json"), ("rx", "rx.json")):
        mine = side(lines, direction)
        report = json.loads((kept / report_name).read_text())
        seconds, end = mine[:-1], mine[-1]
        assert end["type"] == "end" and all(ln["type"] == "second" for ln in seconds), direction
        # One line a second: as many as whole seconds the test ran, within one.
        assert abs(len(seconds) - int(report["duration_s"])) <= 1, (direction, len(seconds), report["duration_s"])
        ts = [ln["t"] for ln in seconds]
        assert all(0.5 < b - a < 2.0 for a, b in zip(ts, ts[1:])), ts
        # Exactly the report's totals, the frames read or confirmed after the last second included.
        assert sum(ln["frames"] for ln in mine) == report["total"] == end["frames_total"], direction
        if direction == "rx":
            assert sum(ln["error_frames"] for ln in mine) == report["error_frames"]
            assert sum(ln["warning_frames"] for ln in mine) == report["warning_frames"]
            assert report["error_frames"] + report["warning_frames"] > 0
            assert sum(ln["dropped"] for ln in mine) == report["kernel_dropped"]
            burst = [ln for ln in seconds if ln["error_frames"] + ln["warning_frames"] > 0]
            assert rx_before < burst[0]["t"] <= rx_before + 2.5, (rx_before, burst)
        else:
            assert sum(ln["not_sent"] for ln in mine) == report["not_sent"]
            for stat, delta in report["statistics_delta"].items():
                assert sum(ln[stat] for ln in mine) == delta, stat
            off = [ln for ln in seconds if ln["bus_off"] > 0]
            assert len(off) == 1 and tx_before < off[0]["t"] <= tx_before + 2.5, (
                tx_before, [(ln["t"], ln["frames"], ln["state"]) for ln in seconds])
            assert off[0]["state"] == "bus-off"
            assert [ln["state"] for ln in seconds if ln["t"] < tx_before] == ["error-active"] * len(
                [ln for ln in seconds if ln["t"] < tx_before])
    # The kept folder has no timelines of its own when one file was asked for.
    assert not (kept / "tx.timeline").exists()

    for name in ("canburnin-can0-tx.prom", "canburnin-can1-rx.prom", "canburnin-pair-can0-can1.prom"):
        promtool_check((metrics / name).read_text())
    tx_metrics = (metrics / "canburnin-can0-tx.prom").read_text()
    assert 'canburnin_running{interface="can0",direction="tx"} 0' in tx_metrics
    assert 'canburnin_controller_state{interface="can0",direction="tx",state="bus-off"} 1' in tx_metrics
    assert 'canburnin_pair_verdict{tx="can0",rx="can1"} 0' in (metrics / "canburnin-pair-can0-can1.prom").read_text()
    if shutil.which("gnuplot"):
        assert plot.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n", out
        assert f"plot: {plot}" in out
    else:
        assert "plot: no picture made" in out
    keep_picture(plot, "timeline-burst.png")


def test_pair_keeps_both_timelines_that_add_up_to_a_pass(make_bus, spawn, build_dir, tmp_path):
    make_bus("b0", ["can0", "can1"])
    kept, plot = tmp_path / "kept", tmp_path / "clean.png"
    pair = spawn([build_dir / "canburnin-pair", "--keep", kept, "--plot", plot, "can0", "can1", "500", "6"],
                 stdin=subprocess.DEVNULL, stderr=subprocess.STDOUT)
    out = pair.communicate(timeout=120)[0]
    assert pair.returncode == 0, out
    for name, direction in (("tx", "tx"), ("rx", "rx")):
        lines = lines_of(kept / f"{name}.timeline")
        report = json.loads((kept / f"{name}.json").read_text())
        assert {ln["direction"] for ln in lines} == {direction}
        assert [ln["type"] for ln in lines][-1] == "end" and len(lines) >= 6
        assert sum(ln["frames"] for ln in lines) == report["total"] > 0
        assert all(ln["state"] == "error-active" and ln["error_frames"] == 0 for ln in lines)
    if shutil.which("gnuplot"):
        assert plot.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n", out
    keep_picture(plot, "timeline-clean.png")


def test_a_killed_test_leaves_a_timeline_whose_every_line_parses(make_bus, build_dir, tmp_path):
    make_bus("b0", ["can0", "can1"])
    timeline = tmp_path / "rx.timeline"
    proc = subprocess.Popen([build_dir / "canburnin", "--time", "60", "--timeline", timeline,
                             "can1", "500", "0", "11", "0", "1", "0", "1"],
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        wait_for(lambda: len(lines_of(timeline)) >= 3, timeout=60, interval=0.05, what="three lines")
        time.sleep(0.5)
    finally:
        proc.send_signal(signal.SIGKILL)
        proc.wait()
    lines = lines_of(timeline)
    assert len(lines) >= 3 and all(ln["type"] == "second" for ln in lines), lines
    # Before any frame the receive test still writes a line each second.
    assert all(ln["frames"] == 0 and ln["direction"] == "rx" and ln["interface"] == "can1" for ln in lines)
