"""canburnin-plot on timelines made here: a PNG and an SVG, the last run of each side drawn, lines
cut by a crash left out, text from the file or the title never run by gnuplot, and a clear refusal
when gnuplot is missing, and the tests of one run on one time axis."""

import importlib.machinery
import importlib.util
import json
import os
import shutil
import subprocess

import pytest

from test_cli import BINARY

PLOT = os.path.join(os.path.dirname(BINARY), "canburnin-plot")
PYTHON = "/usr/bin/python3"


def line(kind, t, direction, interface="can0", **fields):
    base = {"type": kind, "t": t, "time": "2026-12-16T17:47:05.123Z", "interface": interface,
            "direction": direction, "frames": 100, "rate": 100.0, "error_frames": 0,
            "warning_frames": 0, "txerr": None, "rxerr": None, "state": "error-active", "bus_off": 0,
            "restarts": 0, "frames_total": 100}
    base.update(fields)
    return json.dumps(base)


def plot(tmp_path, lines, output, *extra, env=None):
    timeline = tmp_path / "run.timeline"
    timeline.write_text("\n".join(lines) + "\n")
    return subprocess.run([PYTHON, PLOT, str(timeline), "-o", str(tmp_path / output), *extra],
                          capture_output=True, text=True, env=env, timeout=60)


@pytest.mark.skipif(shutil.which("gnuplot") is None, reason="gnuplot-nox is not installed")
@pytest.mark.parametrize("output, magic", [("run.png", b"\x89PNG"), ("run.svg", b"<?xml")])
def test_draws_a_pair_with_a_burst_and_leaves_cut_lines_out(tmp_path, output, magic):
    lines = [line("second", 1, "tx"), line("end", 1.2, "tx", ended="time", exit_status=0)]  # an earlier run
    for t in range(1, 8):
        lines.append(line("second", t, "tx", interface="can0", state="bus-off" if t >= 4 else "error-active",
                          bus_off=1 if t == 4 else 0))
        lines.append(line("second", t, "rx", interface="can1", error_frames=8 if t == 4 else 0))
    lines.append('{"type":"second","t":8,"interf')  # cut by a crash
    # Title and names reach gnuplot as quoted text only: neither a quote nor a backquote runs anything.
    marker = tmp_path / "ran"
    hostile = f"x' . system('touch {marker}') . '` touch {marker}`"
    lines.append(line("second", 1, "rx", interface=hostile))
    result = plot(tmp_path, lines, output, "--title", hostile)
    assert result.returncode == 0, result.stderr
    assert (tmp_path / output).read_bytes().startswith(magic)
    assert not marker.exists()


def test_refusals(tmp_path):
    no_gnuplot = dict(os.environ, PATH=str(tmp_path))
    cases = [
        (["x.jpg"], None, 2, "the output must end in .svg or .png"),
        (["x.png"], no_gnuplot, 3, "gnuplot is missing (Debian package gnuplot-nox): no picture made"),
    ]
    for args, env, status, message in cases:
        result = plot(tmp_path, [line("second", 1, "tx")], *args, env=env)
        assert result.returncode == status, result.stderr
        assert message in result.stderr
    if shutil.which("gnuplot"):
        result = plot(tmp_path, ["not json"], "x.png")
        assert (result.returncode, result.stderr.strip()) == (2, "canburnin-plot: no timeline lines to draw")


@pytest.mark.skipif(shutil.which("gnuplot") is None, reason="gnuplot-nox is not installed")
def test_many_tests_that_ended_alike_share_one_part_of_the_title(tmp_path):
    lines = []
    for port in ("can0", "can1", "can2", "can3"):
        for direction, ended in (("tx", "time"), ("rx", "signal")):
            lines += [line("second", 1, direction, interface=port),
                      line("end", 2, direction, interface=port, ended=ended, exit_status=0)]
    result = plot(tmp_path, lines, "all.svg")
    assert result.returncode == 0, result.stderr
    svg = (tmp_path / "all.svg").read_text()
    assert ("rx can0, can1, can2, can3: ended by signal, status 0; "
            "tx can0, can1, can2, can3: ended by time, status 0") in svg


def plot_module():
    loader = importlib.machinery.SourceFileLoader("canburnin_plot", PLOT)
    module = importlib.util.module_from_spec(importlib.util.spec_from_loader(loader.name, loader))
    loader.exec_module(module)
    return module


def test_the_tests_of_one_run_share_one_time_axis(tmp_path):
    # The receive test starts first; the transmit test 2.5 s later counts its t from its own start,
    # and a line without a readable time cannot be placed: it stays at its own t.
    lines = [line("second", 1.0, "rx", interface="can1", time="2026-12-16T17:47:06.000Z"),
             line("second", 2.0, "rx", interface="can1", time="2026-12-16T17:47:07.000Z"),
             line("second", 1.0, "tx", interface="can0", time="2026-12-16T17:47:08.500Z"),
             line("second", 1.0, "tx", interface="can2", time="not a time")]
    timeline = tmp_path / "run.timeline"
    timeline.write_text("\n".join(lines) + "\n")
    module = plot_module()
    runs = module.read_runs([str(timeline)])
    assert module.offsets(runs) == {("can1", "rx"): 0.0, ("can0", "tx"): pytest.approx(2.5),
                                    ("can2", "tx"): 0.0}
    assert module.at({"t": 1.0}, 2.5) == 3.5
    assert module.at({"t": "1"}, 2.5) is None


@pytest.mark.skipif(shutil.which("gnuplot") is None, reason="gnuplot-nox is not installed")
def test_every_state_is_drawn_on_its_own_level_of_its_own_axis(tmp_path):
    # CTU CAN FD reports "stopped" while it runs; no state may fall off the panel or share a level.
    states = ["error-active", "warning", "passive", "bus-off", "stopped", "sleeping"]
    module = plot_module()
    levels = [module.row(json.loads(line("second", 1, "tx", state=s)), 0.0)[4] for s in states]
    assert None not in levels and len(set(levels)) == len(states), levels
    lines = [line("second", t, "tx", state=s, txerr=t, rxerr=0) for t, s in enumerate(states, 1)]
    result = plot(tmp_path, lines, "states.svg")
    assert result.returncode == 0, result.stderr
    svg = (tmp_path / "states.svg").read_text()
    for label in states + ["controller state", "error counter (TEC, REC)", "error frames/s"]:
        assert f">{label}</text>" in svg, label
