"""canburnin-pair's exit statuses that need no CAN interface: a refused command line (2) and a
station that cannot run the test (3)."""
import os
import shutil
import subprocess

import pytest

from test_cli import BINARY

PAIR = os.path.join(os.path.dirname(BINARY), "canburnin-pair")


def run_pair(args, program=PAIR):
    p = subprocess.run([program] + args, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                       timeout=60)
    return p.stdout, p.returncode


@pytest.mark.parametrize("args", [[], ["can0", "can1", "500"], ["--bogus", "can0", "can1", "500", "3"],
                                  ["can0", "can1", "500", "zero"]],
                         ids=["none", "three", "unknown-option", "seconds-not-a-number"])
def test_refused_command_line_is_status_2(args):
    out, status = run_pair(args)
    assert status == 2, out
    assert "Usage" in out or "usage" in out


def test_station_that_cannot_run_the_test_is_status_3(tmp_path):
    # The report's folder does not exist.
    out, status = run_pair(["--report", str(tmp_path / "no" / "verdict.json"), "can0", "can1", "500", "3"])
    assert status == 3, out
    assert out.splitlines()[-1].startswith("report: "), out
    out, status = run_pair(["--junit", str(tmp_path / "no" / "junit.xml"), "can0", "can1", "500", "3"])
    assert status == 3, out
    assert out.splitlines()[-1].startswith("junit: "), out
    # canburnin is not installed beside it.
    alone = tmp_path / "canburnin-pair"
    shutil.copy(PAIR, alone)
    out, status = run_pair(["can0", "can1", "500", "3"], program=str(alone))
    assert status == 3, out
    assert out.splitlines()[-1] == f"cannot run {tmp_path}/canburnin: No such file or directory", out


def test_all_ports_are_looked_at_before_any_is_touched(tmp_path):
    # Every port that cannot be tested is named, and no test starts (the host has no CAN ports).
    out, status = run_pair(["--all", "--keep", str(tmp_path / "kept"), "nosuch0", "lo", "nosuch1",
                            "500", "3"])
    assert status == 3, out
    assert out.splitlines()[1:] == ["nosuch0: no such interface", "lo is not a CAN interface",
                                    "nosuch1: no such interface"], out
    assert not (tmp_path / "kept").exists()


@pytest.mark.parametrize("tx,rx", [('c"a', "can1"), ("can0", "c\\a"), ('"\\"', '\\"\\')],
                         ids=["quote", "backslash", "both"])
def test_verdict_metrics_name_any_port_in_labels_a_collector_reads(tmp_path, tx, rx):
    # No such ports here: the tests cannot start (status 3), and the verdict's metrics still say so.
    metrics = tmp_path / "metrics"
    out, status = run_pair(["--metrics", str(metrics), tx, rx, "500", "1"])
    assert status == 3, out
    text = (metrics / f"canburnin-pair-{tx}-{rx}.prom").read_text()
    check = subprocess.run(["promtool", "check", "metrics"], input=text, capture_output=True,
                           text=True, timeout=60)
    assert check.returncode == 0, text + check.stdout + check.stderr

    def label(name):
        return name.replace("\\", "\\\\").replace('"', '\\"')
    assert f'canburnin_pair_exit_status{{tx="{label(tx)}",rx="{label(rx)}"}} 3\n' in text, text


@pytest.mark.parametrize("args", [["--sequence", "can0", "can1", "500/0/3", "3"],
                                  ["--sequence", "--all", "can0", "can1", "can2", "500/2000/0", "3"]],
                         ids=["two-ports", "all"])
def test_sequence_with_frames_too_short_for_the_counter_is_status_2(args):
    out, status = run_pair(args)
    assert status == 2, out
    assert f'--sequence needs a data size of at least 4: "{args[-2]}" gives ' in out, out
