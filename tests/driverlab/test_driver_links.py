"""Link control on the kernel's real SJA1000 and CTU CAN FD drivers, driven through canlink_probe
and cross-checked with iproute2: every query, the restart delay (which these drivers accept) and
the restart request's refusals."""

import pytest

from driverlib import info, links

STATES = {"ERROR-ACTIVE": 0, "ERROR-WARNING": 1, "ERROR-PASSIVE": 2, "BUS-OFF": 3,
          "STOPPED": 4, "SLEEPING": 5}
MODES = {"LOOPBACK": 0x01, "LISTEN-ONLY": 0x02, "TRIPLE-SAMPLING": 0x04, "ONE-SHOT": 0x08,
         "BERR-REPORTING": 0x10, "FD": 0x20, "PRESUME-ACK": 0x40, "FD-NON-ISO": 0x80,
         "CC-LEN8-DLC": 0x100}
SETUPS = {
    "sja1000": ("bitrate", 250000, "triple-sampling", "on", "listen-only", "on"),
    "ctucanfd": ("bitrate", 1000000, "dbitrate", 5000000, "fd", "on", "one-shot", "on"),
}


def timing(t):
    return {"bitrate": str(t["bitrate"]), "sample_point": str(round(float(t["sample_point"]) * 1000)),
            "tq": str(t["tq"]), "prop_seg": str(t["prop_seg"]), "phase_seg1": str(t["phase_seg1"]),
            "phase_seg2": str(t["phase_seg2"]), "sjw": str(t["sjw"]), "brp": str(t["brp"])}


def constants(c):
    return {"name": c["name"], "tseg1_min": str(c["tseg1"]["min"]), "tseg1_max": str(c["tseg1"]["max"]),
            "tseg2_min": str(c["tseg2"]["min"]), "tseg2_max": str(c["tseg2"]["max"]),
            "sjw_max": str(c["sjw"]["max"]), "brp_min": str(c["brp"]["min"]),
            "brp_max": str(c["brp"]["max"]), "brp_inc": str(c["brp_inc"])}


@pytest.mark.parametrize("driver", ["sja1000", "ctucanfd"])
def test_every_query_reads_what_iproute2_shows(request, probe, set_link, driver):
    name = request.getfixturevalue(driver)[0]
    set_link(name, *SETUPS[driver], up=True)
    link = links()[name]
    data = info(link)
    stats = link["linkinfo"]["info_xstats"]

    assert probe("get", "state", name) == (0, {"state": str(STATES[data["state"]])}, "")
    assert probe("get", "restart_ms", name) == (0, {"restart_ms": "0"}, "")
    assert probe("get", "clock", name) == (0, {"freq": str(data["clock"])}, "")
    assert probe("get", "bittiming", name) == (0, timing(data["bittiming"]), "")
    assert probe("get", "bittiming_const", name) == (0, constants(data["bittiming_const"]), "")
    assert probe("get", "berr_counter", name) == (
        0, {"txerr": str(data["berr_counter"]["tx"]), "rxerr": str(data["berr_counter"]["rx"])}, "")
    assert probe("get", "device_stats", name) == (0, {
        "bus_error": str(stats["bus_error"]), "error_warning": str(stats["error_warning"]),
        "error_passive": str(stats["error_passive"]), "bus_off": str(stats["bus_off"]),
        "arbitration_lost": str(stats["arbitration_lost"]), "restarts": str(stats["restarts"]),
    }, "")
    # The kernel sends the controller mode with mask word 0; the flags word holds the modes on.
    r, cm, err = probe("get", "ctrlmode", name)
    assert (r, err, int(cm["mask"], 16)) == (0, "", 0)
    assert int(cm["flags"], 16) == sum(MODES[m] for m in data["ctrlmode"])
    if driver == "ctucanfd":
        assert probe("get", "fd_bittiming", name) == (0, timing(data["data_bittiming"]), "")
    else:
        assert probe("get", "fd_bittiming", name) == (-1, {}, "no fd bittiming data found\n")


@pytest.mark.parametrize("driver", ["sja1000", "ctucanfd"])
def test_restart_delay_is_set_while_stopped_and_refused_while_running(
        request, probe, set_link, driver):
    name = request.getfixturevalue(driver)[0]
    for ms in (100, 0, 5000):
        assert probe("set", "restart_ms", name, ms) == (0, {}, "")
        assert info(links()[name])["restart_ms"] == ms
    set_link(name, up=True)
    assert probe("set", "restart_ms", name, 0) == (
        -1, {}, "RTNETLINK answers: Device or resource busy\n")
    assert info(links()[name])["restart_ms"] == 5000


@pytest.mark.parametrize("driver, up", [("sja1000", True), ("sja1000", False),
                                        ("ctucanfd", True)])
def test_restart_request_is_refused_unless_bus_off(request, probe, set_link, driver, up):
    """The emulated bus has no bus errors, so no controller here reaches bus-off: a running
    SJA1000 is error-active, a stopped one and a running CTU CAN FD controller are STOPPED."""
    name = request.getfixturevalue(driver)[0]
    set_link(name, "restart-ms", 100, up=up)
    before = links()[name]
    assert probe("restart", name) == (-1, {}, "Device is not in BUS_OFF, no use to restart\n")
    after = links()[name]
    assert info(after)["state"] == info(before)["state"]
    assert after["linkinfo"]["info_xstats"]["restarts"] == 0
