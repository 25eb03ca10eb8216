"""Bring-up of the kernel's real SJA1000 and CTU CAN FD drivers by the real program: the rates the
kernel computes from each controller's bit-timing constants, CAN FD with its data rate, the
refusals, the keep-system-rate path and the CTU CAN FD model's state that stays STOPPED, checked
with `ip -details -statistics -json link show`."""

import json

import pytest

from driverlib import bring_up, bringup_lines, info, links, rx_args, watch
from lablib import run

USAGE_RATES = [10, 20, 50, 100, 125, 250, 500, 800, 1000]
DATA_RATES = [1000, 2000, 4000, 5000]


def check_timing(bt, const, clock, rate):
    """The kernel's own timing for `rate`: within the controller's constants, and exact."""
    tseg1 = bt["prop_seg"] + bt["phase_seg1"]
    assert const["brp"]["min"] <= bt["brp"] <= const["brp"]["max"], bt
    assert const["tseg1"]["min"] <= tseg1 <= const["tseg1"]["max"], bt
    assert const["tseg2"]["min"] <= bt["phase_seg2"] <= const["tseg2"]["max"], bt
    assert bt["bitrate"] == rate
    assert clock == rate * bt["brp"] * (1 + tseg1 + bt["phase_seg2"]), bt


@pytest.mark.parametrize("kbps", USAGE_RATES)
def test_every_usage_rate_on_sja1000(canburnin, sja1000, kbps):
    name = sja1000[0]
    status, lines = bring_up(canburnin, name, str(kbps))
    forced = [] if kbps == 500 else ["bt.bitrate: 500000, force: 1"]
    assert (status, lines) == (0, forced + [f"{name} current bitrate 500000, change to {kbps * 1000}",
                                            f"init_canbus: init canbus: {name} ok"])
    data = info(links()[name])
    assert data["state"] == "ERROR-ACTIVE"
    check_timing(data["bittiming"], data["bittiming_const"], data["clock"], kbps * 1000)


@pytest.mark.parametrize("data_kbps", DATA_RATES)
def test_every_rate_pair_on_ctucanfd(canburnin, ctucanfd, data_kbps):
    """Each nominal rate of the usage list with one data rate, in turn on one controller. The
    100 MHz clock with at most 8 x 254 time quanta per bit cannot make 10 or 20 kbit/s: the
    kernel refuses those, and the controller is left stopped."""
    name = ctucanfd[0]
    for kbps in USAGE_RATES:
        status, lines = bring_up(canburnin, name, f"{kbps}/{data_kbps}")
        link = links()[name]
        data = info(link)
        if kbps < 50:
            assert status == 1, lines
            assert lines[-4:] == [
                "RTNETLINK answers: Numerical argument out of domain",
                f"{name}: bit rate {kbps} kbit/s with CAN FD data bit rate {data_kbps} kbit/s "
                "refused by the driver: Numerical argument out of domain",
                f"{name}: put back as it was found", "init fd failed"]
            continue
        assert (status, lines[-1]) == (0, f"init_canbus: init canbus: {name} ok"), (kbps, lines)
        assert f"{name} current fd_bitrate" in lines[-2]
        assert "FD" in data["ctrlmode"] and link["mtu"] == 72 and "UP" in link["flags"]
        check_timing(data["bittiming"], data["bittiming_const"], data["clock"], kbps * 1000)
        check_timing(data["data_bittiming"], data["data_bittiming_const"], data["clock"],
                     data_kbps * 1000)


def test_can_fd_bringup_of_a_classic_ctucanfd(canburnin, ctucanfd):
    name = ctucanfd[0]
    assert links()[name]["mtu"] == 16
    status, lines = bring_up(canburnin, name, "500/2000/64")
    # Classic mode reports no data bit timing.
    assert (status, lines) == (0, [
        "no fd bittiming data found",
        f"can't get {name} fd bittiming, resetting",
        f"{name} current bitrate 500000, change to 500000",
        f"{name} current fd_bitrate 0, change to 2000000",
        f"init_canbus: init canbus: {name} ok",
    ])
    link = links()[name]
    data = info(link)
    assert (link["mtu"], data["bittiming"]["bitrate"], data["data_bittiming"]["bitrate"]) == \
        (72, 500000, 2000000)
    assert "FD" in data["ctrlmode"]


def as_found(name):
    """What a refused run must leave exactly as it was: `ip -details -json link show` and
    `tc qdisc show` of the interface."""
    link = json.loads(run(["ip", "-details", "-json", "link", "show", "dev", name]).stdout)
    return link, run(["tc", "qdisc", "show", "dev", name]).stdout


def refused(canburnin, iface, rate):
    """(status, bring-up lines) of a run that must be refused, and whether iface was left as
    found."""
    before = as_found(iface)
    r = canburnin(*rx_args(iface, rate)).wait()
    return r.status, bringup_lines(r.output), as_found(iface) == before


OUT_OF_DOMAIN = "refused by the driver: Numerical argument out of domain"


@pytest.mark.parametrize("iface, setup, rate, words", [
    ("sja", "classic", "5000", f"{{name}}: bit rate 5000 kbit/s {OUT_OF_DOMAIN}"),
    # The controller has no CAN FD: refused before anything is changed.
    ("sja", "classic", "500/64",
     "{name}: its controller has no CAN FD (data bit rate 64 kbit/s asked)"),
    ("sja", "classic", "500/2000/64",
     "{name}: its controller has no CAN FD (data bit rate 2000 kbit/s asked)"),
    ("ctu", "classic", "500/64",
     f"{{name}}: bit rate 500 kbit/s with CAN FD data bit rate 64 kbit/s {OUT_OF_DOMAIN}"),
    ("ctu", "FD", "500/64",
     f"{{name}}: bit rate 500 kbit/s with CAN FD data bit rate 64 kbit/s {OUT_OF_DOMAIN}"),
    # The kernel takes the timings and refuses to start the controller with them.
    ("ctu", "FD", "5000/2000", "{name}: could not be started: Invalid argument"),
], ids=["sja-5000", "sja-500-64", "sja-fd", "ctu-classic-500-64", "ctu-fd-500-64",
        "ctu-fd-5000-2000"])
def test_refused_rate_leaves_the_controller_exactly_as_found(
        canburnin, sja1000, ctucanfd, set_link, iface, setup, rate, words):
    name = (sja1000 if iface == "sja" else ctucanfd)[0]
    if setup == "FD":
        set_link(name, "bitrate", 500000, "dbitrate", 2000000, "fd", "on", up=True)
    else:
        # A mode the bring-up would change, to be put back as well.
        set_link(name, "bitrate", 500000, "one-shot", "on", up=True)
    status, lines, same = refused(canburnin, name, rate)
    assert status == 1 and same, lines
    if "no CAN FD" in words:
        assert lines == [words.format(name=name), "init fd failed"]
    else:
        assert lines[-3:] == [words.format(name=name), f"{name}: put back as it was found",
                              "init fd failed"]


@pytest.mark.parametrize("iface, lines", [
    ("lo", ["lo is not a CAN interface"]),
    ("vcan0", ["vcan0 has no bit rates to set (a vcan interface): give bit rate 0 to use it as it is"]),
    ("nosuch0", ["nosuch0: no such interface"]),
    ("anybus0", ["anybus0: no such interface"]),
])
def test_other_interfaces_are_refused_untouched(canburnin, iface, lines):
    run(["ip", "link", "add", "vcan0", "type", "vcan"])
    try:
        run(["ip", "link", "set", "vcan0", "up"])
        before = {n: as_found(n) for n in ("lo", "vcan0")}
        r = canburnin(*rx_args(iface, "500")).wait()
        assert (r.status, bringup_lines(r.output)) == (1, lines + ["init fd failed"])
        assert {n: as_found(n) for n in ("lo", "vcan0")} == before
    finally:
        run(["ip", "link", "del", "vcan0"])


def test_a_rate_that_is_no_number_is_refused_untouched(canburnin, sja1000, set_link):
    name = sja1000[0]
    set_link(name, "bitrate", 250000, up=True)
    before = as_found(name)
    r = canburnin(*rx_args(name, "fast")).wait()
    assert r.status == 1
    assert r.output.split("\n")[1] == ('bad value for <bitrate>: "fast" is not '
                                       '<bitrate>[/<fd rate>][/<data size>] in numbers '
                                       '(kbit/s, at most 3 decimals)')
    assert as_found(name) == before


def test_rate_the_controller_cannot_hit_is_set_and_said(canburnin, sja1000, set_link):
    # 300 kbit/s from the SJA1000's 8 MHz clock: the kernel's nearest rate is 296296 bit/s.
    name = sja1000[0]
    set_link(name, "bitrate", 500000, up=True)
    status, lines = bring_up(canburnin, name, "300")
    assert (status, lines[-2:]) == (0, [f"{name}: asked 300000 bit/s, set 296296 (-1.2 %)",
                                        f"init_canbus: init canbus: {name} ok"])
    assert info(links()[name])["bittiming"]["bitrate"] == 296296


@pytest.mark.parametrize("rate, bps", [("33.3", 33300), ("83.3", 83300)])
def test_a_vehicle_decimal_rate_is_asked_to_the_bit(canburnin, sja1000, set_link, tmp_path, rate, bps):
    name = sja1000[0]
    set_link(name, "bitrate", 500000, up=True)
    path = tmp_path / "r.json"
    b = canburnin("--report", str(path), *rx_args(name, rate))
    b.child.expect_exact("Press Enter to quit RX test", timeout=30)
    r = b.stop()
    assert r.status == 0, r.output
    lines = bringup_lines(r.output)
    assert lines[:2] == ["bt.bitrate: 500000, force: 1", f"{name} current bitrate 500000, change to {bps}"]
    assert lines[-1] == f"init_canbus: init canbus: {name} ok"
    # The kernel's nearest rate from the controller's clock; said where it is not exact.
    bt = info(links()[name])["bittiming"]
    said = [line for line in lines if line.startswith(f"{name}: asked ")]
    expected = [] if bt["bitrate"] == bps else [
        f"{name}: asked {bps} bit/s, set {bt['bitrate']} ({(bt['bitrate'] - bps) * 100 / bps:+.1f} %)"]
    assert said == expected
    assert abs(bt["bitrate"] - bps) < bps * 0.02, bt
    report = json.loads(path.read_text())
    assert (report["bitrate_kbit"], report["bitrate_bps"], report["bitrate_set"]) == (
        float(rate), bps, bt["bitrate"])


def test_ctucanfd_stays_stopped_after_start_so_every_run_resets_it(
        canburnin, ctucanfd, set_link, spawn):
    """The emulated CTU CAN FD controller never raises the interrupt that reports its first
    state, so the kernel shows STOPPED while it runs and carries frames. A state above
    error-passive calls for a reset: each run stops and restarts the controller, even at the
    right rates, and whoever was reading it sees the interface go down."""
    name = ctucanfd[0]
    set_link(name, "bitrate", 500000, "dbitrate", 2000000, "fd", "on", up=True)
    assert info(links()[name])["state"] == "STOPPED"
    peer = watch(spawn, name)

    status, lines = bring_up(canburnin, name, "500/2000/64")
    assert (status, lines) == (0, [
        f"{name} current bitrate 500000, change to 500000",
        f"{name} current fd_bitrate 2000000, change to 2000000",
        f"init_canbus: init canbus: {name} ok",
    ])
    assert peer.wait(10) != 0 and "Network is down" in peer.stderr.read()
    link = links()[name]
    assert "UP" in link["flags"] and info(link)["state"] == "STOPPED"


@pytest.mark.parametrize("driver, setting, lines", [
    ("sja1000", ("bitrate", 125000), ["no fd bittiming data found",
                                      "can't get {name} fd bittiming, resetting",
                                      "canbus maintain system rate, dont change",
                                      "can_bitrate: 125, can_fd_bitrate: 0"]),
    ("ctucanfd", ("bitrate", 1000000, "dbitrate", 4000000, "fd", "on"),
     ["canbus maintain system rate, dont change", "can_bitrate: 1000, can_fd_bitrate: 4000"]),
])
def test_keep_system_rate_adopts_the_controllers_rates(
        request, canburnin, spawn, set_link, driver, setting, lines):
    name, other = request.getfixturevalue(driver)
    for n in (name, other):
        set_link(n, *setting, up=True)
    peer = watch(spawn, name)

    b = canburnin(*rx_args(name, "0"))
    b.expect("Press Enter to quit RX test", timeout=30)
    assert bringup_lines(b.output) == [line.format(name=name) for line in lines] + [
        f"init_canbus: init canbus: {name} ok"]
    # Not stopped on the way, and the test runs in the mode in force: a CAN FD controller's
    # socket takes 64-byte frames.
    assert peer.poll() is None
    frame = "0AB##1" + "5A" * 64 if driver == "ctucanfd" else "0AB#5A5A5A5A5A5A5A5A"
    for _ in range(3):
        run(["cansend", other, frame])
    b.expect("RX: 3, ", timeout=15)
    r = b.stop()
    pattern = "5A" * (64 if driver == "ctucanfd" else 8)
    assert f"[{name}]: 0AB#{pattern}: RX count: 3\n[{name}]: total cnt: 3\n" in r.output
