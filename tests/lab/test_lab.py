"""The lab itself: the bus emulator behind real slcan controllers, checked with can-utils and
iproute2 as independent peers, and the vcan fixture."""

import collections
import subprocess
from pathlib import Path

import pytest

from lablib import (EFF_FLAG, ERR_FLAG, RTR_FLAG, RecordKey, interfaces, ip_link, run,
                    sequence_counter, wait_for)

# (cansend text, can_id word, data): standard, extended, empty, remote frames.
FRAMES = [
    ("123#DEADBEEF", 0x123, bytes.fromhex("DEADBEEF")),
    ("1FFFFFFF#00", 0x1FFFFFFF | EFF_FLAG, b"\x00"),
    ("7FF#", 0x7FF, b""),
    ("000#0011223344556677", 0x000, bytes.fromhex("0011223344556677")),
    ("12345678#R", 0x12345678 | EFF_FLAG | RTR_FLAG, b""),
    ("001#R", 0x001 | RTR_FLAG, b""),
]


def cangen(iface, count, *options):
    """Sends exactly `count` frames with no gap, retrying when the queue is full."""
    run(["cangen", iface, "-g", "0", "-p", "1000", "-n", str(count), *options], timeout=300)


def test_frame_reaches_the_other_controller_once(make_bus, candump):
    bus = make_bus("b0", ["can0", "can1"], bitrate=500000, up=True)
    rx, own = candump("can1"), candump("can0")
    for text, _, _ in FRAMES:
        run(["cansend", "can0", text])
    bus.wait_frames(len(FRAMES))
    bus.wait_idle()
    rx.wait(len(FRAMES))
    own.wait(len(FRAMES))

    expected = [(can_id, data) for _, can_id, data in FRAMES]
    assert [(i, d) for _, i, d in rx.stop()] == expected
    # can0 sees its own frames once, from its own kernel's loopback: none came back from the bus.
    assert [(i, d) for _, i, d in own.stop()] == expected
    record = bus.record()
    assert record == {RecordKey("can0", i, len(d) if not i & RTR_FLAG else 0, d): 1
                      for i, d in expected}
    st = bus.status()
    assert (st["can0"]["sent"], st["can1"]["received"]) == (len(FRAMES), len(FRAMES))


def test_burst_counts_are_exact_both_ways(make_bus, candump):
    bus = make_bus("b0", ["can0", "can1", "can2"], bitrate=1000000, up=True)
    dumps = {n: candump(n) for n in ("can0", "can1", "can2")}
    senders = [
        subprocess.Popen(["cangen", "can0", "-g", "0", "-p", "1000", "-n", "2000",
                          "-I", "i", "-L", "8", "-D", "i"]),
        subprocess.Popen(["cangen", "can1", "-g", "0", "-p", "1000", "-n", "1500", "-e",
                          "-I", "i", "-L", "i", "-D", "r"]),
    ]
    for s in senders:
        assert s.wait(300) == 0
    bus.wait_frames(3500, timeout=120)
    bus.wait_idle()
    for d in dumps.values():
        d.wait(3500)

    got = {n: collections.Counter((i, d) for _, i, d in dumps[n].stop()) for n in dumps}
    record = bus.record()
    assert bus.counts() == {"can0": 2000, "can1": 1500}
    by_sender = {s: collections.Counter() for s in ("can0", "can1")}
    for key, count in record.items():
        by_sender[key.sender][(key.can_id, key.data)] += count
    # Every controller hears every frame once: the others' from the bus, its own by loopback.
    both = by_sender["can0"] + by_sender["can1"]
    assert got["can2"] == both
    assert got["can0"] == both
    assert got["can1"] == both
    assert sum(by_sender["can0"].values()) == 2000
    assert all(not i & EFF_FLAG for i, _ in by_sender["can0"])
    assert all(i & EFF_FLAG for i, _ in by_sender["can1"])
    stats = {n: ip_link(n)["stats64"] for n in ("can0", "can1", "can2")}
    assert stats["can0"]["tx"]["packets"] == 2000 and stats["can0"]["rx"]["packets"] == 1500
    assert stats["can1"]["tx"]["packets"] == 1500 and stats["can1"]["rx"]["packets"] == 2000
    assert stats["can2"]["rx"]["packets"] == 3500


# A pacing fault shows either way: frames faster than the bits allow, or frames slowed down by
# the emulator's wake-ups (a bus that starts each frame only when its loop gets round to it
# carried 65-93 % of these rates, the short frames at 20 and 50 kbit/s suffering most). Every
# frame waits before the first starts: the bus is held while cangen writes them all, so from the
# release on the sender has no share in the pace, and the bus's own clock (when each frame
# started) must show one frame right after the other, however slowly the guest runs otherwise.
@pytest.mark.parametrize("bitrate, options, frames", [
    (125000, ["-I", "123", "-L", "8"], 300),
    (50000, ["-e", "-I", "1234567", "-L", "8"], 200),
    (20000, ["-R", "-I", "456", "-L", "8"], 120),
    (10000, ["-I", "7", "-L", "2"], 40),
])
def test_bus_carries_its_bit_rate_and_no_more(make_bus, candump, bitrate, options, frames):
    bus = make_bus("b0", ["can0", "can1"], bitrate=bitrate, up=True)
    rx = candump("can1")
    # The frames wait in the adapter's read-ahead, on the serial line and in the kernel: a queue
    # for all of them, and a send buffer that admits them all into it.
    run(["tc", "qdisc", "replace", "dev", "can0", "root", "pfifo", "limit", str(frames)])
    wmem = Path("/proc/sys/net/core/wmem_default")
    saved = wmem.read_text()
    wmem.write_text(str(frames * 4096))
    bus.hold()
    try:
        # Every write is taken at once: a held bus never makes it wait.
        run(["cangen", "can0", "-g", "0", "-n", str(frames), *options], timeout=60)
    finally:
        wmem.write_text(saved)
        bus.release()
    rx.wait(frames)
    assert len(rx.stop()) == frames
    st = bus.status()["bus"]
    assert st["frames"] == frames
    span = st["last_start"] - st["first_start"]
    # Each frame waits for the bits of the one before it on a real wire (cangen's random data
    # gives each its own stuff bits), and for nothing else: the span is every frame's time but
    # the last one's.
    total, longest = bus.wire_time(bitrate)
    assert span >= total - longest
    assert (total - longest) / span >= 0.95, st


def test_two_senders_share_the_bus_time(make_bus, candump):
    bus = make_bus("b0", ["can0", "can1", "can2"], bitrate=20000, up=True)
    rx = candump("can2")
    senders = [subprocess.Popen(["cangen", n, "-g", "0", "-p", "1000", "-n", "60", "-I", i, "-L", "8"])
               for n, i in (("can0", "100"), ("can1", "200"))]
    for s in senders:
        assert s.wait(120) == 0
    rx.wait(120)
    assert len(rx.stop()) == 120
    st = bus.status()["bus"]
    assert st["frames"] == 120
    total, longest = bus.wire_time(20000)
    assert st["last_start"] - st["first_start"] >= total - longest


def test_lower_identifier_wins_arbitration(make_bus, candump):
    bus = make_bus("b0", ["can0", "can1", "can2"], bitrate=10000, up=True)
    rx = candump("can2")
    # Another node has frames waiting while both controllers queue one, the higher identifier
    # first; the bus is held until all of them wait, however slowly the guest runs.
    bus.hold()
    bus.inject("000#0011223344556677", count=80)
    run(["cansend", "can1", "200#02"])
    run(["cansend", "can0", "100#01"])
    wait_for(lambda: all(c["holding"] == 1 for n, c in bus.status().items() if n in ("can0", "can1")),
             what="both frames waiting for the bus")
    bus.release()
    rx.wait(82)
    ids = [i for _, i, _ in rx.stop()]
    assert ids == [0x000] * 80 + [0x100, 0x200]


def test_slow_bus_backs_up_the_sender(make_bus):
    make_bus("b0", ["can0", "can1"], bitrate=10000, up=True)
    # Without retrying, a sender that outruns the bus fills the queue and is refused, as with
    # real hardware.
    r = run(["cangen", "can0", "-g", "0", "-n", "500", "-L", "8"], check=False)
    assert r.returncode != 0
    assert "No buffer space available" in r.stderr


def test_injected_frames_reach_their_targets(make_bus, candump):
    bus = make_bus("b0", ["can0", "can1"], bitrate=500000, up=True)
    d0, d1 = candump("can0"), candump("can1")
    bus.inject("123#1122", count=5)
    bus.inject("1ABCDEF0#R", to="can1")
    bus.inject("t7FF0")
    bus.wait_idle()
    d0.wait(6)
    d1.wait(7)
    to_all = [(0x123, b"\x11\x22")] * 5 + [(0x7FF, b"")]
    assert sorted((i, d) for _, i, d in d0.stop()) == sorted(to_all)
    assert sorted((i, d) for _, i, d in d1.stop()) == sorted(to_all + [(0x1ABCDEF0 | EFF_FLAG | RTR_FLAG, b"")])
    assert bus.counts() == {"inject": 7}


# Frames 0 to 5 of one identifier, their number in the first four bytes (little-endian); each
# fault acts on frame 2: what the other controller then hears, by frame number and data.
_SENT = [bytes([n, 0, 0, 0, 0xAA, 0xBB, 0xCC, 0xDD]) for n in range(6)]
FAULTS = [
    ("drop", (), _SENT[:2] + _SENT[3:]),
    ("twice", (), _SENT[:3] + _SENT[2:]),
    ("swap", (), _SENT[:2] + [_SENT[3], _SENT[2]] + _SENT[4:]),
    ("byte", (5, 0x01), _SENT[:2] + [bytes.fromhex("02000000AABACCDD")] + _SENT[3:]),
    ("length", (4,), _SENT[:2] + [_SENT[2][:4]] + _SENT[3:]),
]


@pytest.mark.parametrize("kind,args,heard", FAULTS, ids=[f[0] for f in FAULTS])
def test_faults_act_on_the_frame_named(make_bus, candump, kind, args, heard):
    bus = make_bus("b0", ["can0", "can1"], bitrate=500000, up=True)
    for ident in (0x124, 0x124 | EFF_FLAG):
        bus.reset()
        bus.fault("can0", kind, ident, *args, skip=2)
        bus.fault("can1", "drop", ident)  # another controller's fault leaves can0's frames alone
        rx = candump("can1")
        text = f"{ident & ~EFF_FLAG:08X}" if ident & EFF_FLAG else f"{ident:03X}"
        for data in _SENT:
            run(["cansend", "can0", f"{text}#{data.hex()}"])
        rx.wait(len(heard))
        assert [(i, d) for _, i, d in rx.stop()] == [(ident, d) for d in heard]
        done = bus.faults()
        assert [(f["controller"], f["done"], f["left"]) for f in done] == [("can0", 1, 0), ("can1", 0, 1)]
        assert [sequence_counter(d) for d in done[0]["frames"]] == [2]
        assert bus.counts() == {"can0": len(heard)}
        assert bus.status()["can0"]["sent"] == len(heard)


def test_injected_errors_and_states_reach_the_controller(make_bus, candump):
    bus = make_bus("b0", ["can0", "can1"], bitrate=500000, up=True)
    errors = candump("can1,0:0,#FFFFFFFF")
    before = ip_link("can1")["stats64"]

    # An ACK error is the transmitter's error; an overrun the receiver's.
    bus.error("can1", "a")
    wait_for(lambda: ip_link("can1")["stats64"]["tx"]["errors"] == before["tx"]["errors"] + 1,
             what="tx error count")
    bus.error("can1", "o")
    wait_for(lambda: ip_link("can1")["stats64"]["rx"]["over_errors"] == before["rx"]["over_errors"] + 1,
             what="rx overrun count")
    bus.state("can1", "p", rx=130, tx=20)
    wait_for(lambda: ip_link("can1")["linkinfo"]["info_data"]["state"] == "ERROR-PASSIVE",
             what="error-passive")
    bus.state("can1", "b", rx=256, tx=256)
    wait_for(lambda: ip_link("can1")["linkinfo"]["info_data"]["state"] == "BUS-OFF", what="bus-off")
    xstats = ip_link("can1")["linkinfo"]["info_xstats"]
    assert (xstats["error_passive"], xstats["bus_off"]) == (1, 1)
    assert ip_link("can0")["linkinfo"]["info_data"]["state"] == "ERROR-ACTIVE"

    # The bus-off report comes last.
    wait_for(lambda: any(i & 0x40 for _, i, _ in errors.frames()), what="the bus-off error frame")
    frames = errors.stop()
    assert frames and all(i & ERR_FLAG for _, i, _ in frames)
    assert any(i & 0x20 for _, i, _ in frames)  # the ACK error
    passive = [d for _, i, d in frames if i & 0x200]  # error counters in data bytes 6 and 7
    assert passive and (passive[0][6], passive[0][7]) == (20, 130)
    assert bus.counts() == {}  # error reports are not frames on the bus


def test_controllers_come_and_go_while_the_bus_runs(make_bus, busemu, candump):
    bus = make_bus("b0", ["can7", "can3", "can4"], bitrate=500000, up=True)
    assert {"can7", "can3", "can4"} <= set(interfaces())
    busemu.request("remove can3")
    wait_for(lambda: "can3" not in interfaces(), what="can3 to go")
    rx = candump("can4")
    run(["cansend", "can7", "321#01"])
    bus.wait_frames(1)
    bus.wait_idle()
    rx.wait(1)
    assert [(i, d) for _, i, d in rx.stop()] == [(0x321, b"\x01")]
    assert set(bus.status()) == {"bus", "can7", "can4"}


def test_only_matching_open_controllers_hear_a_frame(make_bus, candump):
    bus = make_bus("b0", ["can0", "can1", "can2", "can3"])
    for name, bitrate, extra in (("can0", 500000, []), ("can1", 250000, []),
                                 ("can2", 500000, ["listen-only", "on"]), ("can3", 500000, [])):
        run(["ip", "link", "set", name, "type", "can", "bitrate", str(bitrate), *extra])
    for name in ("can0", "can1", "can2", "can3"):
        run(["ip", "link", "set", name, "up"])
    run(["ip", "link", "set", "can3", "down"])
    st = bus.status()
    assert (st["can1"]["bitrate"], st["can2"]["listen_only"]) == (250000, 1)
    dumps = {n: candump(n) for n in ("can1", "can2")}
    run(["cansend", "can0", "555#AA"])
    bus.wait_frames(1)
    bus.wait_idle()
    dumps["can2"].wait(1)
    # A controller at another bit rate cannot decode the frame; a listen-only one hears it; a
    # stopped one (can3) has closed its adapter.
    assert dumps["can1"].stop() == []
    assert [(i, d) for _, i, d in dumps["can2"].stop()] == [(0x555, b"\xaa")]
    st = bus.status()
    assert (st["can1"]["received"], st["can2"]["received"], st["can3"]["received"]) == (0, 1, 0)
    assert ip_link("can2")["linkinfo"]["info_data"]["ctrlmode"] == ["LISTEN-ONLY"]


def test_vcan_with_can_fd_mtu(make_vcan, candump, ip_link):
    name = make_vcan("can5", mtu=72)
    link = ip_link(name)
    assert (link["mtu"], link["linkinfo"]["info_kind"]) == (72, "vcan")
    rx = candump(name)
    payload = bytes(range(64))
    run(["cansend", name, "123##1" + payload.hex()])
    run(["cansend", name, "1F334455#1122"])
    rx.wait(2)
    assert [(i, d) for _, i, d in rx.stop()] == [(0x123, payload), (0x1F334455 | EFF_FLAG, b"\x11\x22")]
