"""canburnin-pair on two slcan controllers of one emulated bus: PASS on a clean bus with counts
matching the bus emulator's record, FAIL with the right table when a third node injects frames or
the receive test is stopped early."""

import datetime
import json
import os
import re
import signal
import subprocess
import threading
import time
from xml.etree import ElementTree

import pytest

from lablib import run, wait_for
from test_tx import sent_on_bus

ROW = re.compile(r"^([0-9A-F]{3}|[0-9A-F]{8})#(R|[0-9A-F]*) +(\d+) +(\d+)(  differs)?$", re.M)
PATTERN_TEXT = [f"{0x123 + i:03X}#{f'{i * 16:02X}' * 8}" for i in range(4)]


def start_pair(spawn, build_dir, tmp_path, *args):
    return spawn([build_dir / "canburnin-pair", "--keep", tmp_path / "kept", "--report",
                  tmp_path / "verdict.json", *args], stdin=subprocess.DEVNULL, stderr=subprocess.STDOUT)


def read_until(proc, text):
    seen = ""
    while text not in seen:
        line = proc.stdout.readline()
        assert line, f"canburnin-pair ended before {text!r}: {seen}"
        seen += line
    return seen


def table(output):
    """{frame text: (sent, received, differs)} and the totals row."""
    rows = {f"{m.group(1)}#{m.group(2)}": (int(m.group(3)), int(m.group(4)), bool(m.group(5)))
            for m in ROW.finditer(output)}
    total = re.search(r"^all frames +(\d+) +(\d+)$", output, re.M)
    assert total, output
    return rows, (int(total.group(1)), int(total.group(2)))


def frame_key(text):
    ident, data = text.split("#")
    return int(ident, 16), bytes.fromhex(data)


def when(report, key):
    return datetime.datetime.fromisoformat(report[key].replace("Z", "+00:00"))


def test_clean_bus_passes_with_the_counts_on_the_wire(make_bus, spawn, build_dir, tmp_path):
    bus = make_bus("b0", ["can0", "can1"])
    pair = start_pair(spawn, build_dir, tmp_path, "can0", "can1", "500", "3")
    # Only against a hang: the run's length is checked by the programs' own clocks below.
    out = pair.communicate(timeout=60)[0]
    assert pair.returncode == 0, out
    assert "the bus was not idle" not in out
    rows, totals = table(out)
    assert list(rows) == PATTERN_TEXT
    assert all(sent == received and not differs for sent, received, differs in rows.values())
    assert sent_on_bus(bus) == {frame_key(k): v[0] for k, v in rows.items()}
    assert totals[0] == totals[1] == sum(v[0] for v in rows.values()) > 0
    assert re.search(r"error frames: 0, warning frames: 0\n"
                     r"bus: \d+\.\d % of its time over \d+\.\d s(?:, \d+\.\d{3} s of frames past the test's end "
                     r"\(frames the adapter held then\))?\n"
                     + re.escape(f"VERDICT: PASS: all {totals[0]} frames sent on can0 were received on can1 exactly "
                                 "once (4 frames of the pattern), no error frames\n") + r"\Z", out), out

    verdict = json.loads((tmp_path / "verdict.json").read_text())
    assert verdict["verdict"] == "PASS" and verdict["reasons"] == []
    assert (verdict["sent_total"], verdict["received_total"]) == totals
    # The bus's load: the frames' time on the wire is the emulator's, and never above the whole bus.
    wire, _ = bus.wire_time(500000)
    assert abs(verdict["bus"]["bus_time_s"] - wire / 1e9) < 1e-6, verdict["bus"]
    assert 0 < verdict["bus"]["load"] <= 1.0, verdict["bus"]
    assert [(f["sent"], f["received"]) for f in verdict["frames"]] == [v[:2] for v in rows.values()]
    kept = tmp_path / "kept"
    tx = json.loads((kept / "tx.json").read_text())
    rx = json.loads((kept / "rx.json").read_text())
    assert tx["ended"] == {"by": "time"}
    assert rx["ended"] == {"by": "signal", "signal": "SIGTERM"}
    # What a station files of each port: the controller at the end, error counters that slcan
    # does not report as unknown; the verdict's rate as numbers beside its text.
    for report in (tx, rx):
        assert report["controller"] == {"state": "error-active", "tx_errors": None, "rx_errors": None,
                                        "bus_off": 0}, report["controller"]
    assert (tx["not_sent"], rx["kernel_dropped"]) == (0, 0)
    assert (verdict["bitrate"], verdict["bitrate_kbit"], verdict["fd_bitrate_kbit"],
            verdict["data_size"]) == ("500", 500, 0, 8)
    assert verdict["causes"] == []
    # The transmit test ends within a pass of its limit (see the unattended runs); the receive
    # test is stopped once the bus was quiet for a second (--quiet), which it is a moment after
    # the transmit test ended: the kernel held no more of its frames by then.
    assert 3 <= tx["duration_s"] < 4
    assert 1 <= (when(rx, "end") - when(tx, "end")).total_seconds() < 2
    # Before the transmit test: both bring-ups (setting a bit rate makes slcan send its adapter
    # commands one by one, about a second here); after the receive test: reading two reports.
    assert (when(tx, "start") - when(verdict, "start")).total_seconds() < 10
    assert (when(verdict, "end") - when(rx, "end")).total_seconds() < 1


def test_frames_from_a_third_node_fail_the_verdict(make_bus, spawn, build_dir, tmp_path):
    bus = make_bus("b0", ["can0", "can1"])
    pair = start_pair(spawn, build_dir, tmp_path, "can0", "can1", "500", "3")
    read_until(pair, "transmit test on can0")
    bus.inject("7FF#01", count=20)
    out = pair.communicate(timeout=60)[0]
    assert pair.returncode == 1, out
    assert "the bus was not idle" not in out
    rows, _ = table(out)
    assert rows["7FF#01"] == (0, 20, True)
    assert all(not rows[k][2] for k in PATTERN_TEXT), out
    assert out.endswith("VERDICT: FAIL: 20 frames received were not sent (or more often than sent)\n"), out
    assert json.loads((tmp_path / "verdict.json").read_text())["verdict"] == "FAIL"


def test_receive_test_stopped_early_fails_the_verdict(make_bus, spawn, build_dir, tmp_path):
    bus = make_bus("b0", ["can0", "can1"])
    pair = start_pair(spawn, build_dir, tmp_path, "can0", "can1", "500", "6")
    seen = read_until(pair, "transmit test on can0")
    rx_pid = int(re.search(r"receive test on can1: pid (\d+):", seen).group(1))
    bus.wait_frames(200, sender="can0")
    os.kill(rx_pid, signal.SIGTERM)
    out = pair.communicate(timeout=60)[0]
    assert pair.returncode == 1, out
    assert "the bus was not idle" not in out
    rows, totals = table(out)
    assert totals[0] > totals[1] > 0
    assert sent_on_bus(bus) == {frame_key(k): v[0] for k, v in rows.items()}
    lost = totals[0] - totals[1]
    verdict = out[out.rindex("VERDICT"):]
    assert verdict == ("VERDICT: FAIL: the receive test ended before it was stopped (status 0); "
                       f"{lost} frames sent were not received\n"), out


def test_transmitter_in_bus_off_fails_the_verdict(make_bus, spawn, build_dir, tmp_path):
    # In bus-off the kernel drops what the transmit test writes without an error and the receiver
    # sees no error frame: the frames that did cross agree, and only the transmitter's own report
    # tells.
    bus = make_bus("b0", ["can0", "can1"])
    pair = start_pair(spawn, build_dir, tmp_path, "--junit", tmp_path / "junit.xml",
                      "--tag", "serial=A1234", "--tag", "station=7", "can0", "can1", "500", "4")
    read_until(pair, "transmit test on can0")
    bus.wait_frames(200, sender="can0")
    bus.state("can0", "b", rx=256, tx=256)
    out = pair.communicate(timeout=180)[0]
    assert pair.returncode == 1, out
    rows, totals = table(out)
    assert totals[0] == totals[1] == sum(sent_on_bus(bus).values()) >= 200
    assert out[out.rindex("VERDICT"):].startswith(
        "VERDICT: FAIL: can0 went bus-off 1 times during the run"), out
    tx = json.loads((tmp_path / "kept" / "tx.json").read_text())
    assert tx["statistics_delta"]["bus_off"] == 1
    # The controller as the run left it: still off the bus, its one bus-off counted.
    assert (tx["controller"]["state"], tx["controller"]["bus_off"]) == ("bus-off", 1), tx["controller"]
    # The station's tags in every report.
    rx = json.loads((tmp_path / "kept" / "rx.json").read_text())
    tags = {"serial": "A1234", "station": "7"}
    assert tx["tags"] == rx["tags"] == json.loads((tmp_path / "verdict.json").read_text())["tags"] == tags
    verdict = json.loads((tmp_path / "verdict.json").read_text())
    assert verdict["verdict"] == "FAIL"
    assert verdict["reasons"][0] == "can0 went bus-off 1 times during the run"
    assert verdict["causes"][0] == {"code": "tx_bus_off", "port": "can0",
                                    "text": "can0 went bus-off 1 times during the run"}
    if tx["not_sent"]:
        assert (f"{tx['not_sent']} frames accepted by the kernel on can0 were never sent"
                in verdict["reasons"])
    # The JUnit file a station dashboard reads: well-formed, one case naming the failing pair.
    run(["xmllint", "--noout", str(tmp_path / "junit.xml")])
    suite = ElementTree.parse(tmp_path / "junit.xml").getroot().find("testsuite")
    assert (suite.get("tests"), suite.get("failures"), suite.get("errors")) == ("1", "1", "0")
    case = suite.find("testcase")
    assert case.get("name") == "can0 -> can1"
    assert case.find("failure").get("message") == "can0 went bus-off 1 times during the run"
    # The first tag names the class; the tests' output goes with the case.
    assert case.get("classname") == "A1234"
    assert case.find("system-out").text.startswith("--- transmit test on can0 ---\n")


def test_demo_and_soak_fail_a_transmitter_in_bus_off(build_dir):
    # scripts/demo and scripts/soak run this script; it starts its own emulator and controllers.
    script = os.path.join(os.path.dirname(__file__), "..", "..", "scripts", "two-port-lab.py")
    r = subprocess.run(["/usr/bin/python3", script, str(build_dir), "4", "--bus-off-after", "200"],
                       stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                       text=True, timeout=240)
    assert r.returncode == 1, r.stdout
    last = r.stdout.rstrip("\n").rsplit("\n", 1)[-1]
    assert last.startswith("VERDICT: FAIL: canburnin-pair ended with status 1; canburnin-pair: "
                           "can0 went bus-off 1 times during the run"), r.stdout
    assert "; can0 went bus-off 1 times during the run" in last, last


def test_a_port_that_cannot_start_is_the_one_reason_and_status_3(make_bus, spawn, build_dir, tmp_path):
    make_bus("b0", ["can0", "can1"])
    for tx, rx, port, code, reason in [
            ("can0", "lo", "lo", "rx_bringup_failed",
             "the receive test on lo could not start: lo is not a CAN interface"),
            ("can0", "nosuch1", "nosuch1", "rx_bringup_failed",
             "the receive test on nosuch1 could not start: nosuch1: no such interface"),
            ("nosuch0", "can1", "nosuch0", "tx_bringup_failed",
             "the transmit test on nosuch0 could not start: nosuch0: no such interface")]:
        pair = start_pair(spawn, build_dir, tmp_path, tx, rx, "500", "2")
        out = pair.communicate(timeout=180)[0]
        assert pair.returncode == 3, out
        # One cause: not also "ended before it was stopped" or "left no report".
        assert out.endswith(f"VERDICT: FAIL: {reason}\n"), out
        verdict = json.loads((tmp_path / "verdict.json").read_text())
        assert verdict["reasons"] == [reason]
        assert verdict["causes"] == [{"code": code, "port": port, "text": reason}]
        # The port's report, written though it never ran, says why.
        report = json.loads((tmp_path / "kept" / ("rx.json" if code.startswith("rx") else "tx.json")).read_text())
        assert report["ended"] == {"by": "failure", "line": reason.split(": ", 1)[1], "stage": "bringup"}
        assert report["exit_status"] == 1


def test_stopped_by_the_operator_is_status_4(make_bus, spawn, build_dir, tmp_path):
    bus = make_bus("b0", ["can0", "can1"])
    pair = start_pair(spawn, build_dir, tmp_path, "can0", "can1", "500", "30")
    read_until(pair, "transmit test on can0")
    bus.wait_frames(100, sender="can0")
    pair.send_signal(signal.SIGTERM)
    out = pair.communicate(timeout=180)[0]
    assert pair.returncode == 4, out
    assert "VERDICT: FAIL: " in out and "interrupted by signal 15" in out


def test_receive_port_going_down_ends_the_run_at_once(make_bus, spawn, build_dir, tmp_path):
    bus = make_bus("b0", ["can0", "can1"])
    pair = start_pair(spawn, build_dir, tmp_path, "can0", "can1", "500", "60")
    read_until(pair, "transmit test on can0")
    bus.wait_frames(200, sender="can0")
    run(["ip", "link", "set", "can1", "down"])
    # Read off the transmitter's own record: it sends on only until it is stopped, not for the
    # rest of its 60 s.
    out = pair.communicate(timeout=180)[0]
    assert pair.returncode == 1, out
    tx = json.loads((tmp_path / "kept" / "tx.json").read_text())
    assert tx["ended"] == {"by": "signal", "signal": "SIGTERM"}
    verdict = out[out.rindex("VERDICT"):]
    assert verdict.startswith("VERDICT: FAIL: the receive test ended before it was stopped "
                              "(status 1)"), out
    assert "the transmit test ended by" not in verdict


def test_transmit_port_going_down_names_its_end_and_the_frames_never_sent(
        make_bus, spawn, build_dir, tmp_path):
    bus = make_bus("b0", ["can0", "can1"])
    pair = start_pair(spawn, build_dir, tmp_path, "can0", "can1", "500", "60")
    read_until(pair, "transmit test on can0")
    bus.wait_frames(200, sender="can0")
    run(["ip", "link", "set", "can0", "down"])
    out = pair.communicate(timeout=180)[0]
    assert pair.returncode == 1, out
    tx = json.loads((tmp_path / "kept" / "tx.json").read_text())
    assert tx["ended"]["by"] == "failure" and "stage" not in tx["ended"]
    # The queue the interface lost when it went down: in the verdict, not only in the log.
    assert tx["not_sent"] > 0, tx
    verdict = json.loads((tmp_path / "verdict.json").read_text())
    codes = [(c["code"], c["port"]) for c in verdict["causes"]]
    assert codes == [("tx_ended_abnormally", "can0"), ("tx_not_sent", "can0")], verdict
    assert [c["text"] for c in verdict["causes"]] == verdict["reasons"]
    assert verdict["reasons"][1] == f"{tx['not_sent']} frames accepted by the kernel on can0 were never sent"
    # What did cross the bus was received exactly once.
    rows, totals = table(out)
    assert totals[0] == totals[1] == sum(sent_on_bus(bus).values()), out


def test_a_signal_stops_the_run_in_order_and_blames_nothing_but_itself(
        make_bus, spawn, build_dir, tmp_path):
    # A terminal's Ctrl-C goes to its whole foreground process group: the pair started as a
    # shell's job, in a group of its own. Either signal stops the sender, lets the frames on their
    # way arrive, and only then stops the receiver.
    bus = make_bus("b0", ["can0", "can1"])
    for how, sig in [("terminal", signal.SIGINT), ("pair alone", signal.SIGTERM)]:
        bus.reset()
        pair = spawn([build_dir / "canburnin-pair", "--keep", tmp_path / "kept", "--report",
                      tmp_path / "verdict.json", "can0", "can1", "500", "60"],
                     stdin=subprocess.DEVNULL, stderr=subprocess.STDOUT, start_new_session=True)
        read_until(pair, "transmit test on can0")
        bus.wait_frames(300, sender="can0")
        if how == "terminal":
            os.killpg(pair.pid, sig)
        else:
            pair.send_signal(sig)
        out = pair.communicate(timeout=180)[0]
        assert pair.returncode == 4, (how, out)
        reason = f"interrupted by signal {sig.value} before the end"
        assert out.endswith(f"VERDICT: FAIL: {reason}\n"), (how, out)
        verdict = json.loads((tmp_path / "verdict.json").read_text())
        assert verdict["causes"] == [{"code": "interrupted", "port": None, "text": reason}], how
        # The counts as far as they go: every frame sent reached the receiver before it stopped.
        rows, totals = table(out)
        assert totals[0] == totals[1] == sum(sent_on_bus(bus).values()) >= 300, (how, out)
        assert not any(differs for _, _, differs in rows.values()), (how, out)
        kept = tmp_path / "kept"
        for name in ("tx.json", "rx.json"):
            assert json.loads((kept / name).read_text())["ended"] == {"by": "signal", "signal": "SIGTERM"}, how


def test_tests_end_when_the_pair_is_killed(make_bus, spawn, build_dir, tmp_path):
    # Their own process group keeps the terminal's signals from them, not the end of the pair:
    # no test goes on sending on a bus that nobody watches.
    bus = make_bus("b0", ["can0", "can1"])
    pair = start_pair(spawn, build_dir, tmp_path, "can0", "can1", "500", "60")
    seen = read_until(pair, "transmit test on can0")
    pids = [int(p) for p in re.findall(r"test on can\d(?: for \d+ s)?: pid (\d+):", seen)]
    assert len(pids) == 2, seen
    bus.wait_frames(100, sender="can0")
    pair.kill()
    pair.wait()

    def ended(pid):
        try:
            with open(f"/proc/{pid}/stat") as f:
                return f.read().rsplit(")", 1)[1].split()[0] == "Z"
        except FileNotFoundError:
            return True
    wait_for(lambda: all(ended(p) for p in pids), what="the tests to end with the pair")
    bus.wait_idle()


def test_a_reader_gone_from_the_output_leaves_the_files_and_the_status(
        make_bus, spawn, build_dir, tmp_path):
    # `canburnin-pair ... | head -2`: here the reader is gone before the first line.
    make_bus("b0", ["can0", "can1"])
    read_end, write_end = os.pipe()
    os.close(read_end)
    metrics = tmp_path / "metrics"
    pair = spawn([build_dir / "canburnin-pair", "--report", tmp_path / "verdict.json", "--junit",
                  tmp_path / "junit.xml", "--metrics", metrics, "can0", "can1", "500", "2"],
                 stdin=subprocess.DEVNULL, stdout=write_end, stderr=write_end)
    os.close(write_end)
    assert pair.wait(timeout=120) == 0
    assert json.loads((tmp_path / "verdict.json").read_text())["verdict"] == "PASS"
    run(["xmllint", "--noout", str(tmp_path / "junit.xml")])
    assert 'canburnin_pair_exit_status{tx="can0",rx="can1"} 0\n' in \
        (metrics / "canburnin-pair-can0-can1.prom").read_text()


@pytest.fixture
def full_folder(tmp_path):
    """A small tmpfs, filled: what a station's full disk looks like to the programs."""
    full = tmp_path / "full"
    full.mkdir()
    run(["mount", "-t", "tmpfs", "-o", "size=64k", "tmpfs", str(full)])
    fill(full)
    yield full
    run(["umount", str(full)])


@pytest.fixture
def filling_folder(tmp_path):
    """A tmpfs with room for what each test makes sure of at its start (the largest report, a
    metrics text), to be filled while the tests run: a station's disk that fills during a run."""
    folder = tmp_path / "filling"
    folder.mkdir()
    run(["mount", "-t", "tmpfs", "-o", "size=4m", "tmpfs", str(folder)])
    yield folder
    run(["umount", str(folder)])


def fill(folder):
    """Writes into folder until its file system has no room left."""
    subprocess.run(["dd", "if=/dev/zero", f"of={folder}/fill", "bs=4k"], capture_output=True)


def communicate_with_a_full_disk(pair, folder):
    """Fills folder, and keeps it full until pair ends: a file the tests replace or cut back to its
    last whole line just as the disk fills gives some room back, which a later file would take."""
    filler = threading.Thread(target=keep_full, args=(folder, lambda: pair.poll() is None))
    filler.start()
    try:
        return pair.communicate(timeout=120)[0]
    finally:
        filler.join()


def keep_full(folder, running):
    with open(folder / "fill", "ab", buffering=0) as f:
        while running():
            try:
                f.write(b"\0" * 4096)
            except OSError:  # full, until something gives room back
                time.sleep(0.005)


# Each test refuses to start without room for its files: the pair finds that first, names the
# folder, and runs no test.
@pytest.mark.parametrize("option,name,refusal", [
    ("--keep", "kept", r"the tests' reports: no room for \d+ bytes beside {}/kept/rx\.json: No space left on device"),
    ("--metrics", "metrics",
     r"the tests' metrics: no room for 8192 bytes beside {}/metrics/canburnin-can1-rx\.prom: No space left on device"),
    ("--timeline", "run.timeline", r"the tests' timeline: {}/run\.timeline: no room left in its folder")])
def test_a_station_without_room_for_the_tests_files_runs_no_test_and_is_status_3(
        make_bus, build_dir, tmp_path, full_folder, option, name, refusal):
    bus = make_bus("b0", ["can0", "can1"])
    pair = subprocess.run([str(build_dir / "canburnin-pair"), "--report", str(tmp_path / "verdict.json"),
                           option, str(full_folder / name), "can0", "can1", "500", "2"],
                          stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                          text=True, timeout=120)
    assert pair.returncode == 3, pair.stdout
    assert re.search("^" + refusal.format(re.escape(str(full_folder))) + "$", pair.stdout, re.M), pair.stdout
    assert "test on can" not in pair.stdout and bus.counts() == {}, pair.stdout


# The disk fills once both tests run: neither can store its file at the end. The timeline's last
# page keeps the room it has left when the disk fills (up to a page, about nine lines): its run
# is long enough for both tests to write more than that.
@pytest.mark.parametrize("option,name,lost,seconds", [("--keep", "kept", "report", "3"),
                                                      ("--metrics", "metrics", "metrics", "3"),
                                                      ("--timeline", "run.timeline", "timeline", "10")])
def test_a_station_that_cannot_store_the_tests_files_is_status_3_not_the_boards_fail(
        make_bus, spawn, build_dir, tmp_path, filling_folder, option, name, lost, seconds):
    bus = make_bus("b0", ["can0", "can1"])
    pair = spawn([build_dir / "canburnin-pair", "--report", tmp_path / "verdict.json", option,
                  filling_folder / name, "can0", "can1", "500", seconds],
                 stdin=subprocess.DEVNULL, stderr=subprocess.STDOUT)
    bus.wait_frames(100, sender="can0")
    out = communicate_with_a_full_disk(pair, filling_folder)
    assert pair.returncode == 3, out
    verdict = json.loads((tmp_path / "verdict.json").read_text())
    assert [(c["code"], c["port"]) for c in verdict["causes"]] == \
        [("station_storage", "can0"), ("station_storage", "can1")], verdict["causes"]
    for which, cause in zip(("transmit", "receive"), verdict["causes"]):
        assert cause["text"].startswith(f"the station could not store the {which} test's {lost} ("), cause


# The verdict's own metrics file cannot be stored (a folder stands at its name), while the report,
# the JUnit file and the tests' metrics beside it can: the run is the station's (status 3), and the
# report and the JUnit file written before it say so as well, and so does the verdict line.
@pytest.mark.parametrize("mode, own, cases, tests_metrics", [
    ((), "canburnin-pair-can0-can1.prom", 1, ["canburnin-can0-tx.prom", "canburnin-can1-rx.prom"]),
    (("--all",), "canburnin-pair-all.prom", 2,
     ["canburnin-can0-rx.prom", "canburnin-can0-tx.prom", "canburnin-can1-rx.prom", "canburnin-can1-tx.prom"]),
], ids=["two ports", "all ports"])
def test_a_verdict_file_the_station_cannot_store_makes_every_file_say_status_3(
        make_bus, build_dir, tmp_path, mode, own, cases, tests_metrics):
    make_bus("b0", ["can0", "can1"])
    metrics = tmp_path / "metrics"
    (metrics / own).mkdir(parents=True)
    pair = subprocess.run([str(build_dir / "canburnin-pair"), *mode, "--report", str(tmp_path / "verdict.json"),
                           "--junit", str(tmp_path / "junit.xml"), "--metrics", str(metrics),
                           "can0", "can1", "500", "2"],
                          stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                          text=True, timeout=120)
    assert pair.returncode == 3, pair.stdout
    lost = "the station could not store the verdict's metrics file: "
    verdict = json.loads((tmp_path / "verdict.json").read_text())
    assert verdict["verdict"] == "FAIL", verdict
    assert [(c["code"], c["port"]) for c in verdict["causes"]] == [("station_storage", None)], verdict["causes"]
    assert verdict["causes"][0]["text"].startswith(lost), verdict["causes"]
    suite = ElementTree.parse(tmp_path / "junit.xml").getroot().find("testsuite")
    assert (suite.get("failures"), suite.get("errors")) == ("0", str(cases)), ElementTree.tostring(suite)
    assert [e.get("type") for e in suite.iter("error")] == ["station"] * cases
    # The board passed: the tests' own metrics, beside it, were stored and say so.
    for name in tests_metrics:
        assert re.search(r"^canburnin_exit_status\{[^}]*\} 0$", (metrics / name).read_text(), re.M), name
    verdict_line = [ln for ln in pair.stdout.splitlines() if ln.startswith("VERDICT: ")]
    assert len(verdict_line) == 1 and verdict_line[0].startswith("VERDICT: FAIL: " + lost), pair.stdout


def test_a_fail_after_a_pass_keeps_the_last_pass_time_in_the_verdicts_metrics(make_bus, spawn, build_dir, tmp_path):
    bus = make_bus("b0", ["can0", "can1"])
    metrics = tmp_path / "metrics"
    verdict_file = metrics / "canburnin-pair-can0-can1.prom"

    def stamps():
        text = verdict_file.read_text()
        found = dict(re.findall(r'^canburnin_pair_last_(run|pass)_timestamp_seconds\{tx="can0",rx="can1"\} (\S+)$',
                                text, re.M))
        return {k: float(v) for k, v in found.items()}, text

    before = time.time()
    pair = start_pair(spawn, build_dir, tmp_path, "--metrics", metrics, "can0", "can1", "500", "2")
    out = pair.communicate(timeout=60)[0]
    assert pair.returncode == 0, out
    passed, text = stamps()
    assert before < passed["run"] == passed["pass"] < time.time(), text

    # A third node's frames fail the next run of the same ports: its end is the last run, and
    # the pass kept is the one before.
    pair = start_pair(spawn, build_dir, tmp_path, "--metrics", metrics, "can0", "can1", "500", "2")
    read_until(pair, "transmit test on can0")
    bus.inject("7FF#01", count=5)
    out = pair.communicate(timeout=60)[0]
    assert pair.returncode == 1, out
    failed, text = stamps()
    assert "canburnin_pair_verdict{tx=\"can0\",rx=\"can1\"} 0\n" in text, text
    assert failed["pass"] == passed["pass"] < failed["run"] < time.time(), text
    assert text.count("# TYPE canburnin_pair_last_pass_timestamp_seconds gauge\n") == 1, text
