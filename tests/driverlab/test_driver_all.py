"""canburnin-pair --all on the kernel's real drivers, two SJA1000 and two CTU CAN FD controllers
on one bus: the matrix against the kernel's own interface counters, a port taken down named both
as sender and receiver, frames of a stranger named, and CAN FD where the controllers have it."""

import json
import time

from driverlib import links
from lablib import run
from test_pair import start_pair
from test_pair_all import causes, cells, read_until, start_all


def packets(direction):
    return {name: link["stats64"][direction]["packets"] for name, link in links().items()}


def verdict_of(tmp_path):
    verdict = json.loads((tmp_path / "verdict.json").read_text())
    return verdict, cells(verdict), causes(verdict)


def test_four_controllers_of_two_drivers_hear_each_other_exactly(spawn, build_dir, tmp_path,
                                                                 sja1000, ctucanfd):
    ports = sja1000 + ctucanfd
    sent0, got0 = packets("tx"), packets("rx")
    pair = start_all(spawn, build_dir, tmp_path, *ports, "500", "30")
    out = pair.communicate(timeout=240)[0]
    assert pair.returncode == 0, out
    verdict, cells, _ = verdict_of(tmp_path)
    assert verdict["verdict"] == "PASS", out
    sent, got = packets("tx"), packets("rx")
    # The kernel's own counters: what each port put on the bus, what each took from it.
    on_bus = {p: sent[p] - sent0[p] for p in ports}
    assert all(n > 0 for n in on_bus.values()), on_bus
    for s in ports:
        for r in ports:
            if s != r:
                c = cells[(s, r)]
                assert (c["expected"], c["received"], c["missing"], c["extra"]) == \
                    (on_bus[s], on_bus[s], 0, 0), c
    for r in ports:
        assert got[r] - got0[r] == sum(on_bus.values()) - on_bus[r], r
    assert verdict["bus"]["frames"] == sum(on_bus.values())


def test_a_port_taken_down_at_second_ten_is_named_both_ways(spawn, build_dir, tmp_path,
                                                            sja1000, ctucanfd):
    ports = sja1000 + ctucanfd
    down = ctucanfd[0]
    pair = start_all(spawn, build_dir, tmp_path, *ports, "500", "30")
    read_until(pair, f"transmit test on {ports[-1]}")
    time.sleep(10)
    run(["ip", "link", "set", down, "down"])
    out = pair.communicate(timeout=240)[0]
    assert pair.returncode == 1, out
    verdict, cells, named = verdict_of(tmp_path)
    assert ("rx_ended_early", down) in named, named
    assert all(cells[(s, down)]["missing"] > 0 for s in ports if s != down), cells
    assert {c for c, p in named if p == down and c.startswith("tx_")}, named
    for s in ports:
        for r in ports:
            if s != r and down not in (s, r):
                assert cells[(s, r)]["missing"] == cells[(s, r)]["extra"] == 0, cells[(s, r)]


def test_frames_of_a_stranger_are_named(spawn, build_dir, tmp_path, sja1000, ctucanfd):
    ports = sja1000 + ctucanfd
    pair = start_all(spawn, build_dir, tmp_path, *ports, "500", "5")
    read_until(pair, f"transmit test on {ports[-1]}")
    for _ in range(5):
        run(["cansend", sja1000[0], "7FF#DEADBEEF"])
    out = pair.communicate(timeout=120)[0]
    assert pair.returncode == 1, out
    verdict, cells, named = verdict_of(tmp_path)
    assert {c for c, _ in named} == {"foreign_frames"}, named
    assert "7FF#DEADBEEF" in out[out.rindex("VERDICT"):], out
    assert all(c["missing"] == c["extra"] == 0 for c in cells.values()), cells


def test_can_fd_refuses_the_classic_controllers_and_runs_on_the_others(
        spawn, build_dir, tmp_path, sja1000, ctucanfd):
    pair = start_all(spawn, build_dir, tmp_path, *sja1000, *ctucanfd, "500/2000", "5")
    out = pair.communicate(timeout=60)[0]
    assert pair.returncode == 3, out
    assert f"have no CAN FD: {sja1000[0]}, {sja1000[1]};" in out, out
    assert "receive test on" not in out

    pair = start_all(spawn, build_dir, tmp_path, *ctucanfd, "500/2000/64", "5")
    out = pair.communicate(timeout=120)[0]
    assert pair.returncode == 0, out
    verdict, cells, _ = verdict_of(tmp_path)
    assert cells[(ctucanfd[0], ctucanfd[1])]["received"] > 0
    kept = json.loads((tmp_path / "kept" / f"{ctucanfd[1]}.rx.json").read_text())
    assert {f["len"] for f in kept["frames"]} == {64}, kept["frames"][:2]


def test_a_classic_run_after_can_fd_on_the_same_ports_sends_classic_frames(
        spawn, build_dir, tmp_path, sja1000, ctucanfd):
    # A classic rate leaves CAN FD mode and the data bit rate on where an earlier run set them:
    # each transmit test must still send the classic frames the run asked for, or no classic
    # receive test takes them.
    for form, classic in [("two ports", [*ctucanfd, "500", "3"]),
                          ("all ports", ["--all", *sja1000, *ctucanfd, "500", "3"])]:
        fd = start_pair(spawn, build_dir, tmp_path, *ctucanfd, "500/2000/64", "3")
        out = fd.communicate(timeout=120)[0]
        assert fd.returncode == 0, out
        run_dir = tmp_path / form.replace(" ", "-")
        run_dir.mkdir()
        pair = start_pair(spawn, build_dir, run_dir, *classic)
        out = pair.communicate(timeout=180)[0]
        assert pair.returncode == 0, (form, out)
        kept = run_dir / "kept"
        for report in [json.loads(p.read_text()) for p in kept.glob("*tx.json")]:
            if report["interface"] in ctucanfd:
                assert report["fd_bitrate_kbit"] == 0, (form, report)
                assert {f["len"] for f in report["frames"]} == {8}, (form, report["frames"])
