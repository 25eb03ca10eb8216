"""The installed arm64 and armhf packages on their own kernels' SocketCAN, drivers and rtnetlink:
bring-up and refusals checked with `ip -details -json`, a transmit test counted exactly against a
receive test and candump, canburnin-pair's verdicts with classic and CAN FD frames, --all on every
controller of the guest, and the receive test's texts for slcan's reported errors."""

import collections
import json
import re

import pytest

from conftest import CONTROLLERS

OUT_OF_DOMAIN = "refused by the driver: Numerical argument out of domain"

# label: (interface, rate, bit rate, data bit rate or None)
BRINGUP = {
    "arm64": {"sja-500": ("can0", "500", 500000, None),
              "sja-125": ("can1", "125", 125000, None),
              "ctu-fd": ("can2", "500/2000/64", 500000, 2000000),
              "ctu-classic": ("can3", "250", 250000, None),
              "slcan-500": ("slcan0", "500", 500000, None)},
    "armhf": {"ctu-fd": ("can0", "1000/4000/64", 1000000, 4000000),
              "ctu-classic": ("can1", "250", 250000, None),
              "slcan-500": ("slcan0", "500", 500000, None)},
}

# label: (interface, set-up before the run, rate, the refusal's line or None for the driver's own)
REFUSED = {
    "arm64": {"sja-5000": ("can0", "classic", "5000", f"can0: bit rate 5000 kbit/s {OUT_OF_DOMAIN}"),
              "sja-fd": ("can1", "classic", "500/2000/64",
                         "can1: its controller has no CAN FD (data bit rate 2000 kbit/s asked)"),
              "ctu-500-64": ("can2", "fd", "500/64",
                             f"can2: bit rate 500 kbit/s with CAN FD data bit rate 64 kbit/s {OUT_OF_DOMAIN}"),
              "ctu-5000-2000": ("can3", "fd", "5000/2000", "can3: could not be started: Invalid argument"),
              "slcan-33.3": ("slcan0", "classic", "33.3", "slcan0: bit rate 33.3 kbit/s refused by the driver: Invalid argument")},
    "armhf": {"ctu-500-64": ("can0", "fd", "500/64",
                             f"can0: bit rate 500 kbit/s with CAN FD data bit rate 64 kbit/s {OUT_OF_DOMAIN}"),
              "ctu-5000-2000": ("can1", "fd", "5000/2000", "can1: could not be started: Invalid argument"),
              "slcan-33.3": ("slcan0", "classic", "33.3", "slcan0: bit rate 33.3 kbit/s refused by the driver: Invalid argument")},
}

# label: (transmitting interface, receiving interface, rate, seconds)
COUNTED = {
    "arm64": {"sja": ("can0", "can1", "500", 5), "ctu-fd": ("can2", "can3", "500/2000/64", 5),
              "slcan": ("slcan0", "slcan1", "500", 5)},
    "armhf": {"ctu": ("can0", "can1", "500", 5), "ctu-fd": ("can2", "can3", "500/2000/64", 5),
              "slcan": ("slcan0", "slcan1", "500", 5)},
}
PAIR = {
    "arm64": {"sja": ("can0", "can1", "500", 10), "ctu-fd": ("can2", "can3", "500/2000/64", 10),
              "sja-to-ctu": ("can0", "can2", "500", 5), "slcan": ("slcan0", "slcan1", "500", 10)},
    "armhf": {"ctu": ("can0", "can1", "500", 10), "ctu-fd": ("can2", "can3", "500/2000/64", 10),
              "slcan": ("slcan0", "slcan1", "500", 10)},
}
# Every controller of the guest on its one bus: classic with the SJA1000s among them, else CAN FD.
ALL = {"arm64": ("500", 10), "armhf": ("500/2000/64", 10)}

# What slcan's adapter reports (guest.sh sends it to slcan1's adapter), and the receive test's text.
ERRORS = [
    ("e1a", "PROTO(warn)=ACK BUS-ERR(warn) 0A8#0000001900000000"),
    ("e1o", "CRTL-RXOE(err*) PROTO(warn) BUS-ERR(warn) 08C#0001000000000000"),
    ("e2fs", "PROTO(warn)-FORM-STUFF BUS-ERR(warn) 088#0000060000000000"),
    ("sw096000", "CRTL-RX(warn) 204#0004000000000060"),
    ("sp130020", "CRTL-RX(passive) 204#0010000000001482"),
    ("sa000000", "CRTL 204#0040000000000000"),
    ("sb256256", "BUS-OFF(err*) 040#0000000000000000"),
]


def cases(table, arch):
    return [":".join(str(x) for x in (label, *row)) for label, row in table[arch].items()]


def read(path):
    return path.read_text(errors="replace")


def status(path):
    return int(read(path).strip())


def frames(report):
    """{(id, data, len): count} of a canburnin report."""
    counts = collections.Counter()
    for f in report["frames"]:
        counts[(f["id"], f["data"], f["len"])] += f["count"]
    return dict(counts)


def candump_frames(log):
    """{(id, data, len): count} of candump -L lines: `(time) iface id#data` or `id##Fdata`."""
    counts = collections.Counter()
    for line in log.splitlines():
        m = re.fullmatch(r"\(\d+\.\d+\) \S+ ([0-9A-F]+)#(?:#[0-9A-F])?([0-9A-F]*)", line)
        assert m, line
        counts[(int(m.group(1), 16), m.group(2), len(m.group(2)) // 2)] += 1
    return dict(counts)


def check_timing(bt, const, clock, rate):
    """The kernel's own timing for `rate`: within the controller's constants, and exact."""
    tseg1 = bt["prop_seg"] + bt["phase_seg1"]
    assert const["brp"]["min"] <= bt["brp"] <= const["brp"]["max"], bt
    assert const["tseg1"]["min"] <= tseg1 <= const["tseg1"]["max"], bt
    assert const["tseg2"]["min"] <= bt["phase_seg2"] <= const["tseg2"]["max"], bt
    assert bt["bitrate"] == rate and clock == rate * bt["brp"] * (1 + tseg1 + bt["phase_seg2"]), bt


@pytest.mark.cases(BRINGUP)
def test_bringup_leaves_the_kernel_at_the_rates_asked(guest, arch, label):
    iface, _, rate, data_rate = BRINGUP[arch][label]
    d = guest("bringup", cases(BRINGUP, arch)) / label
    out = read(d / "out")
    assert status(d / "status") == 0, out
    assert f"init_canbus: init canbus: {iface} ok" in out.splitlines(), out
    link, = json.loads(read(d / "ip.json"))
    info = link["linkinfo"]["info_data"]
    assert "UP" in link["flags"], link
    if iface.startswith("slcan"):
        # A fixed list of rates: the kernel holds the rate alone, no timing.
        assert (info["bittiming_bitrate"], info["state"]) == (rate, "ERROR-ACTIVE"), info
        return
    check_timing(info["bittiming"], info["bittiming_const"], info["clock"], rate)
    if data_rate:
        check_timing(info["data_bittiming"], info["data_bittiming_const"], info["clock"], data_rate)
        assert "FD" in info["ctrlmode"] and link["mtu"] == 72
    else:
        assert "FD" not in info.get("ctrlmode", []) and link["mtu"] == 16
    if CONTROLLERS[arch][iface] == "sja1000":
        assert info["state"] == "ERROR-ACTIVE" and "berr_counter" in info


@pytest.mark.cases(REFUSED)
def test_a_refused_rate_leaves_the_controller_as_found(guest, arch, label):
    iface, _, _, words = REFUSED[arch][label]
    d = guest("refused", cases(REFUSED, arch)) / label
    lines = read(d / "out").splitlines()
    assert status(d / "status") == 1 and lines[-1] == "init fd failed", lines
    assert read(d / "after") == read(d / "before")
    if "no CAN FD" in (words or ""):
        assert words in lines
    else:
        assert f"{iface}: put back as it was found" in lines, lines
        assert words is None or words in lines, lines


@pytest.mark.cases(COUNTED)
def test_transmit_test_counted_exactly_by_a_receive_test_and_candump(guest, arch, label):
    tx, rx, rate, _ = COUNTED[arch][label]
    d = guest("counted", cases(COUNTED, arch)) / label
    assert (status(d / "tx.status"), status(d / "rx.status")) == (0, 0), read(d / "tx.out") + read(d / "rx.out")
    sent = json.loads(read(d / "tx.json"))
    received = json.loads(read(d / "rx.json"))
    assert sent["not_sent"] == 0 and received["kernel_dropped"] == 0
    assert received["error_frames"] == 0 and received["warning_frames"] == 0
    size = int(rate.split("/")[2]) if rate.count("/") == 2 else 8
    assert len(sent["frames"]) == 4 and all(f["len"] == size for f in sent["frames"]), sent["frames"]
    assert sent["total"] > 0 and sent["total"] == sum(frames(sent).values())
    assert frames(received) == frames(sent)
    assert read(d / "candump.err") == ""
    assert candump_frames(read(d / "candump.log")) == frames(sent)


@pytest.mark.cases(PAIR)
def test_pair_passes(guest, arch, label):
    _, _, rate, _ = PAIR[arch][label]
    d = guest("pair", cases(PAIR, arch)) / label
    out = read(d / "out")
    verdict = json.loads(read(d / "verdict.json"))
    assert (status(d / "status"), verdict["verdict"]) == (0, "PASS"), out
    assert verdict["sent_total"] == verdict["received_total"] > 0
    size = int(rate.split("/")[2]) if rate.count("/") == 2 else 8
    assert {f["len"] for f in verdict["frames"]} == {size}
    assert all(f["sent"] == f["received"] for f in verdict["frames"])
    assert f"VERDICT: PASS: all {verdict['sent_total']} frames sent" in out


def test_all_ports_pass(guest, arch):
    rate, seconds = ALL[arch]
    ports = sorted(CONTROLLERS[arch])
    d = guest("all", [f"all:{rate}:{seconds}:{','.join(ports)}"]) / "all"
    out = read(d / "out")
    assert status(d / "status") == 0, out
    assert re.search(rf"^VERDICT: PASS: {len(ports)} ports, every frame each sent was received exactly "
                     rf"once on the {len(ports) - 1} others, no error frames$", out, re.M), out
    verdict = json.loads(read(d / "verdict.json"))
    assert verdict["verdict"] == "PASS"


def test_receive_test_decodes_slcan_errors(guest, arch):
    d = guest("errors", ["errors:" + ",".join(report for report, _ in ERRORS)]) / "errors"
    out = read(d / "out")
    assert status(d / "status") == 0, out
    assert read(d / "busemu.replies").split() == ["ok"] * len(ERRORS)
    texts = re.findall(r"^\[slcan1\]: \[\d+\]: (.*)$", out, re.M)
    assert texts == [text for _, text in ERRORS], out
    report = json.loads(read(d / "rx.json"))
    assert report["error_frames"] + report["warning_frames"] == len(ERRORS)
