"""How a run ended, as its three files and its exit status tell it: the report, the timeline's end
line and the metrics name the same end and the same status as the process, also when the test
fails in a way it finds only at the end (more interfaces than the name cache holds) and when
the report cannot be stored at the end."""

import json
import re
import shutil
import subprocess

import pytest

from lablib import run, wait_for

NAME_CACHE_FULL = "Interface index cache only supports 30 interfaces."


def timeline_lines(path):
    """Every line of a timeline, parsed: a line that does not parse fails the test."""
    text = path.read_text()
    assert text.endswith("\n"), "the last line is unfinished"
    return [json.loads(line) for line in text.splitlines()]


def metric_samples(path):
    """The metrics file's samples: {(name, labels text): value}."""
    samples = {}
    for line in path.read_text().splitlines():
        m = re.fullmatch(r"(\w+)\{([^}]*)\} (\S+)", line)
        if m:
            samples[(m.group(1), m.group(2))] = float(m.group(3))
    return samples


def ends_told(timeline, metrics, interface, direction):
    """How the end line and the metrics say the run ended: (ended, exit status) of each, after
    checking that every line and sample names the interface as given."""
    lines = timeline_lines(timeline)
    assert [ln["type"] for ln in lines][-1] == "end" and lines[-1] is not lines[0], lines
    assert {ln["interface"] for ln in lines} == {interface}, lines
    samples = metric_samples(metrics)
    labels = f'interface="{interface}",direction="{direction}"'
    assert samples and all(lab == labels or lab.startswith(labels + ",") for _, lab in samples), samples
    ended = [lab.split('ended="')[1].rstrip('"') for name, lab in samples if name == "canburnin_ended_info"]
    assert len(ended) == 1, samples
    return ((lines[-1]["ended"], lines[-1]["exit_status"]),
            (ended[0], int(samples[("canburnin_exit_status", labels)])))


# Vcans named can*, every one brought up by "any", a frame received from each. Above 30 the name
# cache cannot name them all for the summary: the test fails, and says so in all three files.
@pytest.mark.parametrize("ports, status, ended", [(3, 0, "time"), (41, 1, "failure")],
                         ids=["3 interfaces", "41 interfaces"])
def test_any_names_any_and_a_full_name_cache_fails_the_run_in_every_file(
        make_vcan, canburnin, tmp_path, ports, status, ended):
    names = [make_vcan(f"can{i}") for i in range(ports)]
    report, timeline, metrics = tmp_path / "r.json", tmp_path / "t.jsonl", tmp_path / "m.prom"
    b = canburnin("--time", "4", "--report", report, "--timeline", timeline, "--metrics", metrics,
                  "any", "0", "0", "11", "0", "1", "0", "1", timeout=120)
    b.expect("Press Enter to quit RX test", timeout=90)
    for name in names:
        run(["cansend", name, "100#01"])
    r = b.wait(timeout=90)
    assert r.status == status, r

    assert ends_told(timeline, metrics, "any", "rx") == ((ended, status), (ended, status))
    rep = json.loads(report.read_text())
    assert (rep["ended"]["by"], rep["exit_status"], rep["interface"]) == (ended, status, "any"), rep
    # Every interface named and counted, those beyond the cache as well.
    assert sorted(f["interface"] for f in rep["frames"]) == sorted(names), rep["frames"]
    assert rep["total"] == ports and rep["unrecorded"] == 0
    closing = "breaked by user" if status == 0 else "stopped by failure"
    assert f"{closing}, pattern count: {ports}\n" in r.output, r.output[-400:]
    assert r.output.endswith(f"Total RX: {ports}, ERR_FRAME: 0, WARN_FRAME: 0, max_rx_set: 1\n"), r.output[-400:]
    if status == 1:
        assert rep["ended"]["line"] == NAME_CACHE_FULL
        # Said once, before the summary, which names every interface.
        assert r.output.count(NAME_CACHE_FULL) == 1, r.output
        summary = r.output.split(NAME_CACHE_FULL + "\n", 1)[1]
        assert all(f"[{name}]: 100#01: RX count: 1\n" in summary for name in names), summary
    else:
        assert NAME_CACHE_FULL not in r.output


def fill(folder):
    """Writes into folder until its file system has no room left."""
    result = subprocess.run(["dd", "if=/dev/zero", f"of={folder / 'filler'}", "bs=4k"],
                            capture_output=True, text=True, timeout=60)
    assert "No space left on device" in result.stderr, result.stderr


# The report can be stored when the test starts but not when it ends: its file system filled, or
# its folder was removed, while the test ran. The timeline and the metrics, stored elsewhere,
# carry the status the process exits with.
@pytest.mark.parametrize("test, mishap", [("receive", "file system full"), ("transmit", "folder removed")])
def test_a_report_that_cannot_be_stored_at_the_end_gives_one_status_everywhere(
        make_bus, canburnin, tmp_path, test, mishap):
    make_bus("b0", ["can0", "can1"], bitrate=500000)
    folder = tmp_path / "reports"
    folder.mkdir()
    if mishap == "file system full":
        # Room for the largest report when the test starts, filled once it runs.
        run(["mount", "-t", "tmpfs", "-o", "size=4m", "tmpfs", str(folder)])
    report, timeline, metrics = folder / "r.json", tmp_path / "t.jsonl", tmp_path / "m.prom"
    args = ("can1", "500", "0x123", "11", "0", "1", "0", "1") if test == "receive" else \
           ("can0", "500", "0x123", "11", "2000", "1", "0", "2")
    direction = "rx" if test == "receive" else "tx"
    try:
        b = canburnin("--time", "3", "--report", report, "--timeline", timeline, "--metrics", metrics, *args)
        wait_for(lambda: timeline.exists() and timeline.read_text().count("\n") >= 1, timeout=30,
                 what="the test's first second")
        if mishap == "file system full":
            fill(folder)
        else:
            shutil.rmtree(folder)
        r = b.wait(timeout=30)
        stored = json.loads(report.read_text()) if report.exists() else None
    finally:
        if mishap == "file system full":
            run(["umount", str(folder)])
    if mishap == "folder removed":
        assert stored is None
    if stored is None:
        assert r.status == 1, r
        assert "\nreport: " in r.output, r.output[-400:]
    else:
        assert stored["exit_status"] == r.status, (stored, r)
    told = ends_told(timeline, metrics, "can1" if test == "receive" else "can0", direction)
    assert told == (("time", r.status), ("time", r.status)), (told, r)
