"""Bring-up of the kernel's real SJA1000 and CTU CAN FD drivers by the real program: the rates the
kernel computes from each controller's bit-timing constants, CAN FD with its data rate, the
refusals, the keep-system-rate path and the CTU CAN FD model's state that stays STOPPED, checked
with `ip -details -statistics -json link show`."""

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
            assert lines[-3:] == ["RTNETLINK answers: Numerical argument out of domain",
                                  f"can't can_set_fd_bitrate {name}", "init fd failed"]
            assert "UP" not in link["flags"]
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


def test_can_fd_on_sja1000_is_refused_and_leaves_it_stopped(canburnin, sja1000, set_link):
    name = sja1000[0]
    set_link(name, "bitrate", 500000, up=True)
    status, lines = bring_up(canburnin, name, "500/2000")
    assert (status, lines) == (1, [
        "no fd bittiming data found",
        f"can't get {name} fd bittiming, resetting",
        f"{name} current bitrate 500000, change to 500000",
        f"{name} current fd_bitrate 0, change to 2000000",
        "RTNETLINK answers: Operation not supported",
        f"can't can_set_fd_bitrate {name}",
        "init fd failed",
    ])
    link = links()[name]
    assert "UP" not in link["flags"] and link["mtu"] == 16
    assert info(link)["state"] == "STOPPED" and "data_bittiming" not in info(link)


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
