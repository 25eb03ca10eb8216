"""Sequence mode (--sequence) on the emulated bus: every frame of every identifier carries its
counter, and the receive test names each frame lost, doubled, late or damaged. The faults are
made by the bus emulator on the wire, so the sender's own counts stay clean and the receiver
alone must find them; the emulator's record and its list of the frames each fault acted on are
the oracle for which counter was hit."""

import json
import re
import subprocess

import pytest

from lablib import EFF_FLAG, sequence_counter, sequence_payload

PATTERN = [0x123, 0x124, 0x125, 0x126]


def tx_args(port, rate="500", delay="2000"):
    return [port, rate, "0x123", "11", delay, "1", "0", "2"]


def rx_args(port, rate="500"):
    return [port, rate, "0x123", "11", "0", "1", "0", "1"]


def start_rx(canburnin, tmp_path, port="can1", rate="500", name="rx"):
    rx = canburnin("--sequence", "--report", tmp_path / f"{name}.json", *rx_args(port, rate))
    rx.expect("Press Enter to quit RX test")
    return rx


def send(canburnin, tmp_path, port="can0", rate="500", seconds=2, delay="2000", name="tx"):
    t = canburnin("--sequence", "--time", str(seconds), "--report", tmp_path / f"{name}.json",
                  *tx_args(port, rate, delay), timeout=60).wait(timeout=90)
    assert t.status == 0, t.output
    return t, json.loads((tmp_path / f"{name}.json").read_text())


def stop_rx(rx, bus, tmp_path, name="rx"):
    bus.wait_idle()
    r = rx.stop()
    assert r.status == 0, r.output
    return r, json.loads((tmp_path / f"{name}.json").read_text())


def streams(report):
    return {s["id"]: s for s in report["sequence"]["streams"]}


def summary_line(output, ident):
    lines = [l for l in output.splitlines() if re.match(rf"\[can1\]: 0x{ident:03X} frames ", l)]
    assert len(lines) == 1, output
    return lines[0]


def sent_per_id(bus):
    """Frames of each identifier the emulator carried."""
    counts = {}
    for key, n in bus.record().items():
        counts[key.can_id] = counts.get(key.can_id, 0) + n
    return counts


def test_clean_run_counts_every_counter_in_order_alike_at_all_three(make_bus, canburnin, tmp_path):
    bus = make_bus("b0", ["can0", "can1"], bitrate=500000, up=True)
    rx = start_rx(canburnin, tmp_path)
    tx, sent = send(canburnin, tmp_path)
    r, got = stop_rx(rx, bus, tmp_path)
    on_bus = sent_per_id(bus)
    assert sent["payload"] == got["payload"] == "sequence"
    seq = got["sequence"]
    assert (seq["lost"], seq["duplicated"], seq["late"], seq["damaged"], seq["events"]) == (0, 0, 0, 0, [])
    by_id = streams(got)
    assert sorted(by_id) == PATTERN
    for f in sent["frames"]:
        s = by_id[f["id"]]
        assert f["count"] == s["frames"] == on_bus[f["id"]] > 0
        assert (s["first"], s["last"], s["interface"]) == (0, f["count"] - 1, "can1")
        # The sender lists its identifier and length; the payload varies frame by frame.
        assert re.search(rf"\[can0\]: {f['id']:X}#\[8\] sequence: {f['count']}\n", tx.output), tx.output
        assert summary_line(r.output, f["id"]).endswith(
            f"frames {f['count']}, seq 0-{f['count'] - 1}, lost 0, duplicated 0, late 0, damaged 0")
    # Every payload byte is the counter's: the emulator saw each counter of each identifier once.
    counters = {}
    for key, n in bus.record().items():
        assert n == 1 and key.data == sequence_payload(key.can_id, sequence_counter(key.data), 8), key
        counters.setdefault(key.can_id, []).append(sequence_counter(key.data))
    assert {i: sorted(c) for i, c in counters.items()} == {
        f["id"]: list(range(f["count"])) for f in sent["frames"]}
    assert "lost 0 dup 0 late 0 damaged 0" in r.output


# Each fault acts on frame SKIP of 0x124, whose counter the emulator's list names; what the
# receiver must then say of it: (kind, its counter, count) events and the stream's four counts.
SKIP = 40
FAULTS = [
    ("drop", (), lambda c: [("lost", c, 1)], (1, 0, 0, 0)),
    ("twice", (), lambda c: [("duplicated", c, 1)], (0, 1, 0, 0)),
    # The frame after it came first: its counter is counted lost, then late when it comes.
    ("swap", (), lambda c: [("lost", c, 1), ("late", c, 1)], (0, 0, 1, 0)),
    ("byte", (6, 0x40), lambda c: [("damaged", c, 1)], (0, 0, 0, 1)),
    ("length", (5,), lambda c: [("damaged", c, 1)], (0, 0, 0, 1)),
]


@pytest.mark.parametrize("kind, args, events, counts", FAULTS, ids=[f[0] for f in FAULTS])
def test_a_fault_on_the_bus_is_named_by_identifier_counter_and_kind(
        make_bus, canburnin, tmp_path, kind, args, events, counts):
    bus = make_bus("b0", ["can0", "can1"], bitrate=500000, up=True)
    bus.fault("can0", kind, 0x124, *args, skip=SKIP)
    rx = start_rx(canburnin, tmp_path)
    send(canburnin, tmp_path)
    r, got = stop_rx(rx, bus, tmp_path)
    done = bus.faults()[0]
    assert done["done"] == 1
    counter = sequence_counter(done["frames"][0])
    assert counter == SKIP
    seq = got["sequence"]
    assert [(e["kind"], e["seq"], e["count"]) for e in seq["events"]] == events(counter)
    assert {e["id"] for e in seq["events"]} == {0x124}
    assert all(e["interface"] == "can1" and e["t"] > 0 for e in seq["events"])
    s = streams(got)
    assert (s[0x124]["lost"], s[0x124]["duplicated"], s[0x124]["late"], s[0x124]["damaged"]) == counts
    assert (seq["lost"], seq["duplicated"], seq["late"], seq["damaged"]) == counts
    for other in (0x123, 0x125, 0x126):
        assert (s[other]["lost"], s[other]["duplicated"], s[other]["late"], s[other]["damaged"]) == (0, 0, 0, 0)
    line = summary_line(r.output, 0x124)
    assert line.endswith("lost %d, duplicated %d, late %d, damaged %d" % counts), line


def test_a_loss_and_a_duplicate_of_one_identifier_no_longer_cancel(make_bus, canburnin, tmp_path):
    bus = make_bus("b0", ["can0", "can1"], bitrate=500000, up=True)
    bus.fault("can0", "drop", 0x125, skip=10)
    bus.fault("can0", "twice", 0x125, skip=30)
    rx = start_rx(canburnin, tmp_path)
    _, sent = send(canburnin, tmp_path)
    _, got = stop_rx(rx, bus, tmp_path)
    # As many frames of 0x125 arrived as were sent: by the counts alone the run looks clean.
    sent_125 = next(f["count"] for f in sent["frames"] if f["id"] == 0x125)
    s = streams(got)[0x125]
    assert s["frames"] == sent_125
    assert (s["lost"], s["duplicated"]) == (1, 1)
    assert [(e["kind"], e["seq"]) for e in got["sequence"]["events"]] == [("lost", 10), ("duplicated", 30)]


def test_a_receiver_started_late_counts_from_the_first_frame_it_sees(make_bus, canburnin, tmp_path):
    bus = make_bus("b0", ["can0", "can1"], bitrate=500000, up=True)
    tx = canburnin("--sequence", "--time", "4", "--report", tmp_path / "tx.json", *tx_args("can0"),
                   timeout=60)
    tx.expect_re(r"tx cnt: [1-9]\d*", timeout=30)
    rx = start_rx(canburnin, tmp_path)
    assert tx.wait(timeout=90).status == 0
    r, got = stop_rx(rx, bus, tmp_path)
    seq = got["sequence"]
    assert (seq["lost"], seq["duplicated"], seq["late"], seq["damaged"]) == (0, 0, 0, 0)
    for ident, s in streams(got).items():
        assert s["first"] > 0 and s["last"] - s["first"] + 1 == s["frames"]
        assert summary_line(r.output, ident).endswith(f", started at seq {s['first']}")


def test_any_keeps_a_stream_per_interface_and_identifier(make_bus, canburnin, tmp_path):
    bus_a = make_bus("b0", ["can0", "can1"], bitrate=500000, up=True)
    bus_b = make_bus("b1", ["can2", "can3"], bitrate=500000, up=True)
    bus_b.fault("can2", "drop", 0x123, skip=7)
    rx = canburnin("--sequence", "--report", tmp_path / "rx.json", *rx_args("any"))
    rx.expect("Press Enter to quit RX test")
    # The same identifiers and counters on both buses: only the interface tells them apart.
    first = canburnin("--sequence", "--time", "2", *tx_args("can0"), timeout=60)
    second = canburnin("--sequence", "--time", "2", *tx_args("can2"), timeout=60)
    assert first.wait(timeout=90).status == 0 and second.wait(timeout=90).status == 0
    bus_a.wait_idle()
    _, got = stop_rx(rx, bus_b, tmp_path)
    # Each frame is heard by the other controller of its bus only.
    keys = sorted((s["interface"], s["id"]) for s in got["sequence"]["streams"])
    assert keys == sorted((i, p) for i in ("can1", "can3") for p in PATTERN)
    assert [(e["interface"], e["id"], e["kind"], e["seq"]) for e in got["sequence"]["events"]] == [
        ("can3", 0x123, "lost", 7)]


def test_extended_identifiers_and_the_timeline_carry_the_counts(make_bus, canburnin, tmp_path):
    bus = make_bus("b0", ["can0", "can1"], bitrate=500000, up=True)
    bus.fault("can0", "drop", 0x1234567 | EFF_FLAG, skip=3)
    timeline = tmp_path / "rx.timeline"
    rx = canburnin("--sequence", "--timeline", timeline, "--report", tmp_path / "rx.json",
                   "can1", "500", "0x1234567", "29", "0", "1", "0", "1")
    rx.expect("Press Enter to quit RX test")
    t = canburnin("--sequence", "--time", "2", "can0", "500", "0x1234567", "29", "2000", "1", "0", "2",
                  timeout=60).wait(timeout=90)
    assert t.status == 0, t.output
    _, got = stop_rx(rx, bus, tmp_path)
    assert [(e["id"], e["extended"], e["seq"]) for e in got["sequence"]["events"]] == [(0x1234567, True, 3)]
    last = json.loads(timeline.read_text().splitlines()[-1])
    assert (last["type"], last["lost"], last["duplicated"], last["late"], last["damaged"]) == ("end", 1, 0, 0, 0)


def run_pair(spawn, build_dir, tmp_path, *args):
    """canburnin-pair --sequence to its end: (status, output, the verdict's JSON)."""
    pair = spawn([build_dir / "canburnin-pair", "--sequence", "--delay", "1000", "--keep", tmp_path / "kept",
                  "--report", tmp_path / "verdict.json", *args],
                 stdin=subprocess.DEVNULL, stderr=subprocess.STDOUT)
    out = pair.communicate(timeout=120)[0]
    return pair.returncode, out, json.loads((tmp_path / "verdict.json").read_text())


def test_pair_passes_a_clean_bus_with_every_counter_in_order(make_bus, spawn, build_dir, tmp_path):
    make_bus("b0", ["can0", "can1"])
    status, out, verdict = run_pair(spawn, build_dir, tmp_path, "can0", "can1", "500", "2")
    assert status == 0, out
    assert "\nsequence: lost 0, duplicated 0, late 0, damaged 0\nVERDICT: PASS: " in out, out
    assert out.endswith(", no error frames, every counter in order\n"), out
    assert verdict["sequence"] == {"lost": 0, "duplicated": 0, "late": 0, "damaged": 0, "events": [],
                                   "events_untold": 0}
    assert [(f["sent"] == f["received"] > 0) for f in verdict["frames"]] == [True] * 4


# The verdict names the fault as the receiver did, and a drop with a doubling of the same
# identifier, equal in number, fails it although every count agrees.
PAIR_FAULTS = [
    ([("drop", ())], ["can1: can0's 0x124 lost seq 40 at "], {"lost": 1}, {"frames_missing", "sequence_faults"}),
    ([("twice", ())], ["can1: can0's 0x124 duplicated seq 40 at "], {"duplicated": 1},
     {"frames_extra", "sequence_faults"}),
    # A damaged frame is still one of its identifier's frames: only the sequence sees it.
    ([("byte", (7, 0x80))], ["can1: can0's 0x124 damaged seq 40 at "], {"damaged": 1}, {"sequence_faults"}),
    # Out of order, or of another length: every count agrees, the sequence alone sees it.
    ([("swap", ())], ["can1: can0's 0x124 lost seq 40 at ", "can1: can0's 0x124 late seq 40 at "], {"late": 1},
     {"sequence_faults"}),
    ([("length", (5,))], ["can1: can0's 0x124 damaged seq 40 at "], {"damaged": 1}, {"sequence_faults"}),
    ([("drop", ()), ("twice", ())], ["can1: can0's 0x124 lost seq 40 at ", "can1: can0's 0x124 duplicated seq 60 at "],
     {"lost": 1, "duplicated": 1}, {"sequence_faults"}),
]


@pytest.mark.parametrize("faults, events, counts, causes", PAIR_FAULTS, ids=["drop", "twice", "byte", "swap", "length", "drop and twice"])
def test_pair_verdict_fails_on_the_fault_and_names_it(make_bus, spawn, build_dir, tmp_path, faults, events, counts,
                                                      causes):
    bus = make_bus("b0", ["can0", "can1"])
    for (kind, args), skip in zip(faults, (40, 60)):
        bus.fault("can0", kind, 0x124, *args, skip=skip)
    status, out, verdict = run_pair(spawn, build_dir, tmp_path, "can0", "can1", "500", "2")
    assert status == 1, out
    want = {"lost": 0, "duplicated": 0, "late": 0, "damaged": 0, **counts}
    assert {k: verdict["sequence"][k] for k in want} == want
    texts = verdict["sequence"]["events"]
    assert len(texts) == len(events) and all(t.startswith(e) and t.endswith(" s") for t, e in zip(texts, events)), texts
    for t in texts:
        assert f"\n  {t}\n" in out
    assert {c["code"] for c in verdict["causes"]} == causes, verdict["causes"]
    assert ("sequence_faults", "can1") in [(c["code"], c["port"]) for c in verdict["causes"]]


def test_all_ports_verdict_names_each_pair_that_found_a_fault(make_bus, spawn, build_dir, tmp_path):
    bus = make_bus("b0", ["can0", "can1", "can2"])
    bus.fault("can1", "drop", 0x128, skip=30)  # can1 sends 0x127 to 0x12A
    status, out, verdict = run_pair(spawn, build_dir, tmp_path, "--all", "can0", "can1", "can2", "500", "2")
    assert status == 1, out
    seq = {(c["sender"], c["receiver"]): c["sequence"] for c in verdict["matrix"]}
    for (sender, receiver), counts in seq.items():
        want = 1 if sender == "can1" and receiver != "can1" else 0
        assert counts == {"lost": want, "duplicated": 0, "late": 0, "damaged": 0}, (sender, receiver, counts)
    assert sorted(t.split(" at ")[0] for t in verdict["sequence"]["events"]) == [
        "can0: can1's 0x128 lost seq 30", "can2: can1's 0x128 lost seq 30"]
    assert sorted(c["port"] for c in verdict["causes"] if c["code"] == "sequence_faults") == ["can0", "can2"]
    assert re.search(r"^can1 -> can0 +1 +0 +0 +0  FAIL$", out, re.M), out
