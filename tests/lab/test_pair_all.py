"""canburnin-pair --all on four slcan controllers of one emulated bus, where arbitration is real:
every port sends its own identifiers and receives, all at once; the verdict's matrix against the
bus emulator's record of who sent what."""

import json
import os
import re
import shutil
import signal
import subprocess
from xml.etree import ElementTree

import pytest

from lablib import run
from test_pair import communicate_with_a_full_disk, filling_folder, full_folder, read_until  # noqa: F401
from test_timeline import keep_picture, lines_of, promtool_check

PORTS = ["can0", "can1", "can2", "can3"]


def start_all(spawn, build_dir, tmp_path, *args):
    return spawn([build_dir / "canburnin-pair", "--all", "--keep", tmp_path / "kept", "--report",
                  tmp_path / "verdict.json", *args], stdin=subprocess.DEVNULL, stderr=subprocess.STDOUT)


def cells(verdict):
    return {(c["sender"], c["receiver"]): c for c in verdict["matrix"]}


def causes(verdict):
    return [(c["code"], c["port"]) for c in verdict["causes"]]


# Each port sends four identifiers of its own from 0x123 on; every frame of it crosses the bus
# once, and every other port counts it once. The lowest identifiers win arbitration while their
# port has frames waiting, so the shares are unequal; the bus itself stands idle only when the
# senders cannot keep up.
@pytest.mark.parametrize("bitrate", [125000, 500000])
def test_every_port_hears_every_other_port_exactly_and_the_load_is_what_the_bus_carried(
        make_bus, spawn, build_dir, tmp_path, bitrate):
    bus = make_bus("b0", PORTS)
    junit, metrics, timeline, plot = (tmp_path / "junit.xml", tmp_path / "metrics",
                                      tmp_path / "run.timeline", tmp_path / "all.png")
    pair = start_all(spawn, build_dir, tmp_path, "--junit", junit, "--metrics", metrics, "--timeline",
                     timeline, "--plot", plot, *PORTS, str(bitrate // 1000), "8")
    out = pair.communicate(timeout=120)[0]
    assert pair.returncode == 0, out
    verdict = json.loads((tmp_path / "verdict.json").read_text())
    assert verdict["verdict"] == "PASS" and verdict["causes"] == [], out
    assert verdict["ports"] == PORTS

    on_bus = bus.counts()
    ids = {}
    for key, count in bus.record().items():
        ids.setdefault(key.sender, set()).add(key.can_id)
    assert ids == {p: {0x123 + 4 * i + f for f in range(4)} for i, p in enumerate(PORTS)}
    assert all(on_bus[p] > 0 for p in PORTS), on_bus
    matrix = cells(verdict)
    assert set(matrix) >= {(s, r) for s in PORTS for r in PORTS if s != r}
    for (s, r), c in matrix.items():
        want = on_bus[s] if s != r else 0
        assert (c["expected"], c["received"], c["missing"], c["extra"]) == (want, want, 0, 0), c
    # Each receive test counted every frame of the others, and nothing of its own port.
    st = bus.status()
    for p in PORTS:
        rx = json.loads((tmp_path / "kept" / f"{p}.rx.json").read_text())
        assert rx["total"] == sum(on_bus.values()) - on_bus[p] == st[p]["received"], p

    # The load the verdict tells is what the bus's own clock saw: the share of the time from the
    # first frame to the last that frames were on the wire (its window, from the tests' own start
    # and end, differs by what the adapters still held). How full the bus gets depends on the
    # guest's one CPU, which carries the eight tests and the emulator: 91-99 % at 125 kbit/s and
    # 49-99 % at 500 kbit/s, seen on different hosts and loads. So the figure is checked here, and
    # bench/all_load measures how full the bus gets.
    # The line rate is that of can0's frames on a real wire, stuff bits included, weighed as
    # they went out, as the bus emulator times them.
    load = verdict["bus"]
    assert load["frames"] == sum(on_bus.values())
    assert abs(load["line_fps"] - bus.line_fps(bitrate, "can0")) < 1e-6 * load["line_fps"], load
    span = st["bus"]["last_start"] - st["bus"]["first_start"]
    busy = (span - st["bus"]["idle"]) / span
    assert abs(load["load"] - busy) < 0.05, (load, st["bus"])
    # Every port's frames at their exact times on the wire are what the bus carried; what ran
    # past the tests' window (the adapters' frames) is said apart, so the load is never above
    # the whole bus.
    total, _ = bus.wire_time(bitrate)
    assert abs(load["bus_time_s"] - total / 1e9) < 1e-6, (load, total)
    assert load["load"] <= 1.0, load
    assert load["past_end_s"] == pytest.approx(max(0.0, load["bus_time_s"] - load["seconds"]), abs=1e-9), load
    assert re.search(r"^bus: .*% of the line", out, re.M), out

    # What a station files: a test case per sender and receiver, the figures for the collector,
    # every test's lines in the one timeline, and the picture.
    cases = list(ElementTree.parse(junit).getroot().iter("testcase"))
    assert sorted(c.get("name") for c in cases) == sorted(f"{s} -> {r}" for s in PORTS for r in PORTS if s != r)
    assert not any(c.find("failure") is not None or c.find("error") is not None for c in cases)
    text = (metrics / "canburnin-pair-all.prom").read_text()
    promtool_check(text)
    assert 'canburnin_pair_all_verdict{ports="can0,can1,can2,can3"} 1' in text
    assert f'canburnin_pair_all_expected_frames{{sender="can1",receiver="can2"}} {on_bus["can1"]}' in text
    for p in PORTS:
        promtool_check((metrics / f"canburnin-{p}-tx.prom").read_text())
    ends = [(ln["interface"], ln["direction"]) for ln in lines_of(timeline) if ln["type"] == "end"]
    assert sorted(ends) == sorted((p, d) for p in PORTS for d in ("tx", "rx"))
    if shutil.which("gnuplot"):
        assert plot.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n", out
    keep_picture(plot, f"timeline-all-{bitrate // 1000}.png")


def test_a_port_taken_down_is_named_as_sender_and_as_receiver(make_bus, spawn, build_dir, tmp_path):
    bus = make_bus("b0", PORTS)
    pair = start_all(spawn, build_dir, tmp_path, *PORTS, "500", "60")
    read_until(pair, "transmit test on can3")
    bus.wait_frames(2000)
    run(["ip", "link", "set", "can2", "down"])
    # The receive test on can2 ends with its port: the run ends then, not after its 60 s.
    out = pair.communicate(timeout=120)[0]
    assert pair.returncode == 1, out
    verdict = json.loads((tmp_path / "verdict.json").read_text())
    named = causes(verdict)
    assert ("rx_ended_early", "can2") in named, named
    # As a receiver: what the others sent after it went down never reached it.
    matrix = cells(verdict)
    assert all(matrix[(s, "can2")]["missing"] > 0 for s in PORTS if s != "can2"), matrix
    # As a sender: its own test ended with its port, its queue lost.
    assert {c for c, p in named if p == "can2" and c.startswith("tx_")}, named
    # What did cross the bus from the others reached the ports that stayed up.
    for s in PORTS:
        for r in PORTS:
            if s != r and "can2" not in (s, r):
                assert matrix[(s, r)]["missing"] == matrix[(s, r)]["extra"] == 0, matrix[(s, r)]
    verdict_line = out[out.rindex("VERDICT"):]
    assert verdict_line.startswith("VERDICT: FAIL: ") and "can2" in verdict_line, out


def test_frames_of_a_third_party_are_named(make_bus, spawn, build_dir, tmp_path):
    bus = make_bus("b0", PORTS)
    pair = start_all(spawn, build_dir, tmp_path, *PORTS, "500", "4")
    read_until(pair, "transmit test on can3")
    bus.inject("7FF#DEADBEEF", count=20)
    out = pair.communicate(timeout=120)[0]
    assert pair.returncode == 1, out
    verdict = json.loads((tmp_path / "verdict.json").read_text())
    # Every receiver heard them, and each is named with the frame's text.
    assert causes(verdict) == [("foreign_frames", p) for p in PORTS], verdict["causes"]
    assert all("20 frames no port sent: 7FF#DEADBEEF" in c["text"] for c in verdict["causes"])
    assert "7FF#DEADBEEF" in out[out.rindex("VERDICT"):], out
    # The pattern frames themselves still crossed exactly.
    for c in verdict["matrix"]:
        assert c["missing"] == c["extra"] == 0, c


def test_can_fd_on_classic_only_controllers_is_refused_before_anything_starts(
        make_bus, spawn, build_dir, tmp_path, ip_link):
    make_bus("b0", PORTS[:2], bitrate=250000)
    def settings(p):
        link = ip_link(p)
        return link["operstate"], link["mtu"], link["linkinfo"]["info_data"]
    before = {p: settings(p) for p in PORTS[:2]}
    pair = start_all(spawn, build_dir, tmp_path, *PORTS[:2], "500/2000", "5")
    out = pair.communicate(timeout=60)[0]
    assert pair.returncode == 3, out
    assert "have no CAN FD: can0, can1" in out, out
    assert "receive test on" not in out
    assert {p: settings(p) for p in PORTS[:2]} == before


def test_a_signal_stops_every_test_in_order_and_is_the_one_cause(make_bus, spawn, build_dir, tmp_path):
    # Ctrl-C on the terminal: the whole foreground group gets SIGINT, the tests do not.
    bus = make_bus("b0", PORTS)
    pair = spawn([build_dir / "canburnin-pair", "--all", "--keep", tmp_path / "kept", "--report",
                  tmp_path / "verdict.json", *PORTS, "500", "60"],
                 stdin=subprocess.DEVNULL, stderr=subprocess.STDOUT, start_new_session=True)
    read_until(pair, "transmit test on can3")
    bus.wait_frames(2000)
    os.killpg(pair.pid, signal.SIGINT)
    out = pair.communicate(timeout=180)[0]
    assert pair.returncode == 4, out
    verdict = json.loads((tmp_path / "verdict.json").read_text())
    assert verdict["causes"] == [{"code": "interrupted", "port": None,
                                  "text": "interrupted by signal 2 before the end"}], out
    # The counts as far as they go: every frame sent had arrived everywhere before the stop.
    on_bus = bus.counts()
    for (s, r), c in cells(verdict).items():
        if s != r:
            assert (c["expected"], c["received"], c["missing"], c["extra"]) == \
                (on_bus[s], on_bus[s], 0, 0), c


def test_metrics_labels_hold_any_port_name(make_bus, spawn, build_dir, tmp_path):
    ports = ['c"a', "b\\c"]
    make_bus("b0", ports)
    metrics = tmp_path / "metrics"
    pair = start_all(spawn, build_dir, tmp_path, "--metrics", metrics, *ports, "500", "2")
    out = pair.communicate(timeout=120)[0]
    assert pair.returncode == 0, out
    text = (metrics / "canburnin-pair-all.prom").read_text()
    promtool_check(text)
    assert 'canburnin_pair_all_verdict{ports="c\\"a,b\\\\c"} 1\n' in text, text
    assert 'canburnin_pair_all_missing_frames{sender="c\\"a",receiver="b\\\\c"} 0\n' in text, text


def test_a_station_without_room_for_the_tests_reports_changes_no_port_and_is_status_3(
        make_bus, build_dir, tmp_path, full_folder):
    make_bus("b0", PORTS[:2])
    pair = subprocess.run([str(build_dir / "canburnin-pair"), "--all", "--report", str(tmp_path / "verdict.json"),
                           "--keep", str(full_folder / "kept"), *PORTS[:2], "500", "2"],
                          stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                          text=True, timeout=120)
    assert pair.returncode == 3, pair.stdout
    refusal = rf"the tests' reports: no room for \d+ bytes beside {re.escape(str(full_folder))}/kept/can0\.rx\.json: " \
        "No space left on device"
    assert re.search("^" + refusal + "$", pair.stdout, re.M) and "test on" not in pair.stdout, pair.stdout


def test_a_station_that_cannot_store_the_tests_reports_is_status_3(
        make_bus, spawn, build_dir, tmp_path, filling_folder):
    bus = make_bus("b0", PORTS[:2])
    pair = spawn([build_dir / "canburnin-pair", "--all", "--report", tmp_path / "verdict.json", "--keep",
                  filling_folder / "kept", *PORTS[:2], "500", "3"],
                 stdin=subprocess.DEVNULL, stderr=subprocess.STDOUT)
    # The first port's low identifiers win the bus: the last port may send little until the first
    # is done, so it is enough that its transmit test has started.
    read_until(pair, f"transmit test on {PORTS[1]}")
    bus.wait_frames(100, sender=PORTS[0])
    out = communicate_with_a_full_disk(pair, filling_folder)
    assert pair.returncode == 3, out
    verdict = json.loads((tmp_path / "verdict.json").read_text())
    assert sorted(causes(verdict)) == sorted(("station_storage", p) for p in PORTS[:2] for _ in range(2)), \
        verdict["causes"]


# --load splits the share over the senders: together their frames take it, by the emulator's
# clock, and the verdict's load says the same.
def test_load_is_split_over_the_ports_and_held_together(make_bus, spawn, build_dir, tmp_path):
    ports = PORTS[:3]
    bus = make_bus("b0", ports)
    pair = start_all(spawn, build_dir, tmp_path, "--load", "60", *ports, "125", "10")
    out = pair.communicate(timeout=120)[0]
    assert pair.returncode == 0, out
    verdict = json.loads((tmp_path / "verdict.json").read_text())
    assert verdict["verdict"] == "PASS", out
    st = bus.status()["bus"]
    total, longest = bus.wire_time(125000)
    measured = total / (st["last_start"] - st["first_start"] + longest)
    assert abs(measured - 0.60) <= 0.02, (measured, st)
    assert abs(verdict["bus"]["load"] - 0.60) <= 0.02, verdict["bus"]
    assert verdict["bus"]["past_end_s"] == 0, verdict["bus"]
    # Each port its third: the lowest identifiers win no more than their share when nobody waits.
    on_bus = bus.counts()
    for p in ports:
        share = sum(c for k, c in bus.record().items() if k.sender == p) / sum(on_bus.values())
        assert abs(share - 1 / 3) < 0.02, (p, on_bus)
