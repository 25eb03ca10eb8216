"""Traffic end to end on the kernel's real drivers: the transmit test on one controller and the
receive test on another count the same frames, frame by frame, and so do candump and the kernel's
interface statistics; CAN FD frames carry the bit-rate switch flag exactly when the data rate
differs from the nominal one; classic and CAN FD frames side by side on a bus of both drivers;
the error-counter columns read from controllers that have counters."""

import json
import re

import pytest

from driverlib import info, links
from lablib import run, sequence_payload

BRS = 0x01


def args(iface, spec, mode, delay="0"):
    return (iface, spec, "0x123", "11", delay, "1", "0", mode)


def start_rx(canburnin, iface, spec):
    b = canburnin(*args(iface, spec, "1"), timeout=60)
    b.expect("Press Enter to quit RX test", timeout=30)
    return b


def rx_counts(output, iface):
    """{(id, data hex): count} of the receive test's summary for one interface."""
    return {(int(m[1], 16), m[2]): int(m[3]) for m in
            re.finditer(rf"\[{iface}\]: ([0-9A-F]+)#([0-9A-F]*): RX count: (\d+)$", output, re.M)}


def tx_counts(output, iface):
    """{(id, data hex): count} of the transmit test's summary, and the total sent."""
    counts = {(int(m[1], 16), m[3]): int(m[4]) for m in
              re.finditer(rf"\[{iface}\]: ([0-9A-F]+)#\[(\d+)\]([0-9A-F]*): (\d+)$", output, re.M)}
    total = int(re.search(r"^tx cnt: (\d+), rate: ", output, re.M)[1])
    return counts, total


def dump_counts(dump, iface):
    """{(id, data hex, flags): count} of candump's log lines for one interface; flags is None
    for a classic frame, else the CAN FD flags (bit-rate switch 1, error state 2)."""
    counts = {}
    for line in dump.lines:
        _, name, frame = line.split()
        if name != iface:
            continue
        ident, _, body = frame.partition("#")
        key = ((int(ident, 16), body[2:], int(body[1], 16) & 3) if body.startswith("#")
               else (int(ident, 16), body, None))
        counts[key] = counts.get(key, 0) + 1
    return counts


def packets(name, direction):
    return links()[name]["stats64"][direction]["packets"]


def pattern(length):
    """The transmit test's four frames for identifier 0x123: bytes 00, 10, 20, 30."""
    return {(0x123 + f, f"{f * 0x10:02X}" * length) for f in range(4)}


@pytest.mark.parametrize("spec, length, delay", [
    ("500/2000/64", 64, "0"),
    ("500/5000/12", 12, "100"),
    ("1000/4000/0", 0, "0"),
    ("1000/1000/64", 64, "0"),  # equal rates: no bit-rate switch
])
def test_can_fd_transmit_and_receive_count_every_frame_alike(
        canburnin, candump, ctucanfd, spec, length, delay):
    sender, receiver = ctucanfd
    rx = start_rx(canburnin, receiver, spec)
    dump = candump(receiver)
    sent_before, got_before = packets(sender, "tx"), packets(receiver, "rx")

    tx = canburnin(*args(sender, spec, "2", delay), timeout=60)
    tx.expect_re(r"tx cnt: [1-9]\d{3,}, ", timeout=60)  # a thousand frames or more
    t = tx.stop()
    assert t.status == 0, t.output
    assert "no berr_counter data found" not in t.output
    sent, total = tx_counts(t.output, sender)
    assert set(sent) == pattern(length) and sum(sent.values()) == total

    dump.wait(total)
    rx.expect(f"RX: {total}, ", timeout=30)
    r = rx.stop()
    assert r.status == 0, r.output
    dump.stop()
    nominal, data = (int(x) for x in spec.split("/")[:2])
    flags = BRS if data != nominal else 0
    assert rx_counts(r.output, receiver) == sent
    assert dump_counts(dump, receiver) == {(i, d, flags): n for (i, d), n in sent.items()}
    assert f"Total RX: {total}, ERR_FRAME: 0, WARN_FRAME: 0, max_rx_set: 1" in r.output
    assert (packets(sender, "tx") - sent_before, packets(receiver, "rx") - got_before) == \
        (total, total)


def test_can_fd_sequence_run_on_the_real_driver_is_clean_and_every_byte_is_the_counters(
        canburnin, candump, ctucanfd, tmp_path):
    """64-byte CAN FD frames with counters: the receive test finds every counter of every
    identifier in order, as many as the transmit test sent and candump saw, and candump's bytes
    are the payload layout's, byte for byte."""
    sender, receiver = ctucanfd
    spec = "500/2000/64"
    rx = canburnin("--sequence", "--report", tmp_path / "rx.json", *args(receiver, spec, "1"), timeout=60)
    rx.expect("Press Enter to quit RX test", timeout=30)
    dump = candump(receiver)
    t = canburnin("--sequence", "--time", "3", "--report", tmp_path / "tx.json",
                  *args(sender, spec, "2", "200"), timeout=60).wait(timeout=90)
    assert t.status == 0, t.output
    sent = {f["id"]: f["count"] for f in json.loads((tmp_path / "tx.json").read_text())["frames"]}
    total = sum(sent.values())
    assert total > 0
    dump.wait(total)
    rx.expect(f"RX: {total}, ", timeout=30)
    r = rx.stop()
    assert r.status == 0, r.output
    frames = dump.stop()
    got = json.loads((tmp_path / "rx.json").read_text())["sequence"]
    assert (got["lost"], got["duplicated"], got["late"], got["damaged"], got["events"]) == (0, 0, 0, 0, [])
    assert {s["id"]: (s["frames"], s["first"], s["last"]) for s in got["streams"]} == {
        i: (n, 0, n - 1) for i, n in sent.items()}
    counters = {}
    for _, can_id, data in frames:
        assert len(data) == 64 and data == sequence_payload(can_id, counters.get(can_id, 0), 64), (can_id, data.hex())
        counters[can_id] = counters.get(can_id, 0) + 1
    assert counters == sent


@pytest.mark.parametrize("driver", ["sja1000", "ctucanfd"])
def test_error_counter_columns_come_from_the_controller(request, canburnin, driver):
    """Both drivers report bus-error counters and CAN statistics. The emulated bus has no bus
    errors, so every column stays 0, as iproute2 shows too."""
    sender, receiver = request.getfixturevalue(driver)
    spec = "500/2000/8" if driver == "ctucanfd" else "500"
    rx = start_rx(canburnin, receiver, spec)
    tx = canburnin(*args(sender, spec, "2", delay="1000"), timeout=60)
    for _ in range(2):  # the second status line compares with the first
        tx.expect_re(r"tx cnt: \d+, rate: [\d.]+ f/s, te: 0\(0\), re: 0\(0\), 0 0 0 0 0 0", timeout=30)
    t = tx.stop()
    rx.stop()
    assert t.status == 0
    assert "no berr_counter data found" not in t.output and "no can statistics" not in t.output
    data = info(links()[sender])
    assert data["berr_counter"] == {"tx": 0, "rx": 0}


def test_classic_and_can_fd_frames_side_by_side_on_a_can_fd_receiver(
        canburnin, candump, sja1000, ctucanfd, set_link):
    """A CTU CAN FD receive test in CAN FD mode counts the classic frames of an SJA1000 beside
    the CAN FD frames of another CTU CAN FD controller."""
    classic, fd_sender, receiver = sja1000[0], ctucanfd[0], ctucanfd[1]
    set_link(classic, "bitrate", 500000, up=True)
    set_link(fd_sender, "bitrate", 500000, "dbitrate", 2000000, "fd", "on", up=True)
    rx = start_rx(canburnin, receiver, "500/2000/64")
    dump = candump(receiver)

    fd_data = bytes(range(64)).hex().upper()
    run(["cangen", classic, "-x", "-n", "150", "-g", "1", "-I", "321", "-L", "8", "-D", "1122334455667788"])
    run(["cangen", fd_sender, "-x", "-f", "-b", "-n", "150", "-g", "1", "-I", "456", "-L", "64", "-D", fd_data])
    run(["cangen", classic, "-x", "-n", "50", "-g", "1", "-I", "1FFFFFFF", "-e", "-L", "0"])

    dump.wait(350)
    rx.expect("RX: 350, ", timeout=30)
    r = rx.stop()
    dump.stop()
    assert rx_counts(r.output, receiver) == {
        (0x321, "1122334455667788"): 150, (0x456, fd_data): 150, (0x1FFFFFFF, ""): 50}
    assert dump_counts(dump, receiver) == {
        (0x321, "1122334455667788", None): 150, (0x456, fd_data, BRS): 150,
        (0x1FFFFFFF, "", None): 50}


def test_any_counts_classic_frames_of_both_drivers_beside_can_fd_traffic(
        canburnin, candump, sja1000, ctucanfd, set_link):
    """In "any" mode at a classic rate every controller is brought to 500 kbit/s; the CTU CAN FD
    controllers keep CAN FD mode. Classic frames from either driver are counted on every other
    interface; CAN FD frames between the CTU CAN FD controllers cross the bus (candump sees them)
    but the classic receive-all socket is not given them."""
    for name in ctucanfd:
        set_link(name, "bitrate", 250000, "dbitrate", 2000000, "fd", "on", up=True)
    everyone = sorted(sja1000 + ctucanfd)
    rx = start_rx(canburnin, "any", "500")
    assert all(info(links()[n])["bittiming"]["bitrate"] == 500000 for n in everyone)
    dump = candump("any")

    run(["cangen", sja1000[0], "-x", "-n", "100", "-g", "1", "-I", "111", "-L", "2", "-D", "A1A2"])
    run(["cangen", ctucanfd[0], "-x", "-n", "100", "-g", "1", "-I", "222", "-L", "3", "-D", "B1B2B3"])
    run(["cangen", ctucanfd[0], "-x", "-f", "-b", "-n", "100", "-g", "1", "-I", "333", "-L", "16",
         "-D", "C1" * 16])

    dump.wait(3 * 100 + 3 * 100 + 100)  # classic frames reach three controllers, FD ones one
    rx.expect("RX: 600, ", timeout=30)
    r = rx.stop()
    dump.stop()
    assert r.status == 0
    for name in everyone:
        expected = {}
        if name != sja1000[0]:
            expected[(0x111, "A1A2")] = 100
        if name != ctucanfd[0]:
            expected[(0x222, "B1B2B3")] = 100
        assert rx_counts(r.output, name) == expected, name
    assert dump_counts(dump, ctucanfd[1])[(0x333, "C1" * 16, BRS)] == 100
    assert "Total RX: 600, ERR_FRAME: 0, WARN_FRAME: 0, max_rx_set: 1" in r.output
