"""Link control on real CAN controllers (slcan behind the bus emulator) and on interfaces that are
not CAN controllers, driven through canlink_probe and cross-checked with iproute2."""

import subprocess

import pytest

import lablib

STATES = {"ERROR-ACTIVE": 0, "ERROR-WARNING": 1, "ERROR-PASSIVE": 2, "BUS-OFF": 3,
          "STOPPED": 4, "SLEEPING": 5}
LISTEN_ONLY = 0x02
CAN_FD = 0x20
# iproute2's names of the controller-mode bits.
CTRLMODE_NAMES = {"LOOPBACK": 0x01, "LISTEN-ONLY": 0x02, "TRIPLE-SAMPLING": 0x04, "ONE-SHOT": 0x08,
                  "BERR-REPORTING": 0x10, "FD": 0x20, "PRESUME-ACK": 0x40, "FD-NON-ISO": 0x80,
                  "CC-LEN8-DLC": 0x100, "TDC-AUTO": 0x200, "TDC-MANUAL": 0x400}


class Probe:
    def __init__(self, path):
        self.path = path

    def __call__(self, *args):
        """Runs one operation: (result, {key: value}, standard error)."""
        p = subprocess.run([str(self.path), *map(str, args)], capture_output=True, text=True,
                           timeout=60)
        assert p.returncode in (0, 1), f"canlink_probe {args}: {p.returncode} {p.stderr}"
        values = dict(line.split("=", 1) for line in p.stdout.splitlines())
        result = int(values.pop("result"))
        assert (result == 0) == (p.returncode == 0)
        return result, values, p.stderr


@pytest.fixture
def probe(build_dir):
    path = build_dir / "tests" / "canlink" / "canlink_probe"
    if not path.exists():
        pytest.fail(f"{path} is missing: build the project first")
    return Probe(path)


def info_data(name):
    return lablib.ip_link(name)["linkinfo"].get("info_data", {})


def ip_set(*args):
    """`ip link set ...`: True when the kernel accepted it."""
    return lablib.run(["ip", "link", "set", *map(str, args)], check=False).returncode == 0


def check_queries_against_ip(probe, name):
    link = lablib.ip_link(name)
    data = link["linkinfo"]["info_data"]

    assert probe("get", "state", name) == (0, {"state": str(STATES[data["state"]])}, "")
    assert probe("get", "restart_ms", name) == (0, {"restart_ms": str(data["restart_ms"])}, "")
    assert probe("get", "clock", name) == (0, {"freq": str(data["clock"])}, "")

    r, cm, err = probe("get", "ctrlmode", name)
    assert (r, err) == (0, "")
    flags = int(cm["flags"], 16)
    assert bool(flags & LISTEN_ONLY) == ("LISTEN-ONLY" in data.get("ctrlmode", []))
    assert not flags & CAN_FD

    # The same record, with the modes the controller supports.
    r, info, err = probe("get", "ctrlmode_info", name)
    assert (r, err) == (0, "")
    supported = sum(CTRLMODE_NAMES[n] for n in data["ctrlmode_supported"])
    assert info == {**cm, "supported": hex(supported)}

    r, stats, err = probe("get", "device_stats", name)
    assert (r, err) == (0, "")
    assert {k: int(v) for k, v in stats.items()} == link["linkinfo"]["info_xstats"]

    # The slcan controller has bit timing only once a bit rate was set, and neither timing
    # limits nor error counters nor a data phase.
    r, bt, err = probe("get", "bittiming", name)
    if data.get("bittiming_bitrate"):
        assert (r, err) == (0, "")
        assert int(bt["bitrate"]) == data["bittiming_bitrate"]
    else:
        assert (r, bt, err) == (-1, {}, "no bittiming data found\n")
    for item, key, report in [
            ("bittiming_const", "bittiming_const", "no bittiming_const data found\n"),
            ("berr_counter", "berr_counter", "no berr_counter data found\n"),
            ("fd_bittiming", "data_bittiming", "no fd bittiming data found\n")]:
        assert key not in data
        assert probe("get", item, name) == (-1, {}, report), item


def test_queries_agree_with_ip_on_every_state(make_bus, probe):
    bus = make_bus("q", ["can0", "can1"])
    check_queries_against_ip(probe, "can0")  # stopped, no bit rate yet
    assert ip_set("can0", "type", "can", "bitrate", 250000, "listen-only", "on")
    check_queries_against_ip(probe, "can0")
    assert ip_set("can0", "up")
    check_queries_against_ip(probe, "can0")  # error-active
    bus.error("can0", "abc")
    bus.state("can0", "p", 130, 20)
    lablib.wait_for(lambda: info_data("can0")["state"] == "ERROR-PASSIVE", what="error-passive")
    check_queries_against_ip(probe, "can0")
    bus.state("can0", "b", 256, 256)
    lablib.wait_for(lambda: info_data("can0")["state"] == "BUS-OFF", what="bus-off")
    assert lablib.ip_link("can0")["linkinfo"]["info_xstats"]["bus_off"] == 1
    check_queries_against_ip(probe, "can0")
    check_queries_against_ip(probe, "can1")


@pytest.mark.parametrize("rate", [10000, 125000, 500000, 1000000])
def test_bitrate_set_and_read_back(make_bus, probe, rate):
    make_bus("b", ["can0"], bitrate=20000)
    assert probe("set", "bitrate", "can0", rate) == (0, {}, "")
    assert info_data("can0")["bittiming_bitrate"] == rate
    r, bt, _ = probe("get", "bittiming", "can0")
    assert (r, int(bt["bitrate"])) == (0, rate)


@pytest.mark.parametrize("args, report", [
    (("set", "bitrate", "can0", 33333), "RTNETLINK answers: Invalid argument\n"),
    (("set", "fd_bitrate", "can0", 500000, 0), "RTNETLINK answers: Operation not supported\n"),
    (("set", "fd_bitrate_samplepoint", "can0", 2000000, 750),
     "RTNETLINK answers: Operation not supported\n"),
    (("set", "ctrlmode", "can0", CAN_FD, CAN_FD), "RTNETLINK answers: Operation not supported\n"),
    (("set", "restart_ms", "can0", 100), "RTNETLINK answers: Operation not supported\n"),
], ids=["unsupported bit rate", "CAN FD without data rate", "data phase only",
        "FD controller mode", "automatic restart"])
def test_refused_change_reported_and_nothing_changed(make_bus, probe, args, report):
    make_bus("r", ["can0"], bitrate=125000)
    before = info_data("can0")
    assert probe(*args) == (-1, {}, report)
    assert info_data("can0") == before


def test_peer_refuses_what_the_controller_cannot_do(make_bus):
    """The refusals above are the kernel's, not ours: iproute2 gets them as well."""
    make_bus("p", ["can0"], bitrate=125000)
    assert not ip_set("can0", "type", "can", "bitrate", 33333)
    assert not ip_set("can0", "type", "can", "bitrate", 500000, "fd", "on")
    assert not ip_set("can0", "type", "can", "restart-ms", 100)
    assert info_data("can0")["bittiming_bitrate"] == 125000


def test_refused_can_fd_change_leaves_what_the_peers_leaves(make_bus, probe):
    """Both bit rates and FD mode go in one message; the kernel takes the nominal timing before
    it refuses FD mode on a classic controller, for iproute2's request as for ours."""
    make_bus("f", ["can0", "can1"], bitrate=125000)
    assert probe("set", "fd_bitrate", "can0", 500000, 2000000) == (
        -1, {}, "RTNETLINK answers: Operation not supported\n")
    assert not ip_set("can1", "type", "can", "bitrate", 500000, "dbitrate", 2000000, "fd", "on")
    assert info_data("can0") == info_data("can1")


def test_bitrate_refused_while_up(make_bus, probe):
    make_bus("u", ["can0"], bitrate=125000, up=True)
    assert probe("set", "bitrate", "can0", 500000) == (
        -1, {}, "RTNETLINK answers: Device or resource busy\n")
    assert info_data("can0")["bittiming_bitrate"] == 125000


def test_restart_ms_zero_accepted(make_bus, probe):
    make_bus("m", ["can0"], bitrate=125000)
    assert probe("set", "restart_ms", "can0", 0) == (0, {}, "")
    assert info_data("can0")["restart_ms"] == 0
    assert probe("get", "restart_ms", "can0") == (0, {"restart_ms": "0"}, "")


def test_listen_only_on_and_off(make_bus, probe):
    make_bus("l", ["can0"], bitrate=125000)
    assert probe("set", "ctrlmode", "can0", LISTEN_ONLY, LISTEN_ONLY) == (0, {}, "")
    assert "LISTEN-ONLY" in info_data("can0").get("ctrlmode", [])
    assert probe("get", "ctrlmode", "can0")[1]["flags"] == "0x2"
    # An empty controller-mode change is accepted and changes nothing.
    assert probe("set", "ctrlmode", "can0", "none") == (0, {}, "")
    assert "LISTEN-ONLY" in info_data("can0").get("ctrlmode", [])
    assert probe("set", "ctrlmode", "can0", LISTEN_ONLY, 0) == (0, {}, "")
    assert "LISTEN-ONLY" not in info_data("can0").get("ctrlmode", [])


def test_start_and_stop(make_bus, probe):
    make_bus("s", ["can0"], bitrate=500000)
    assert probe("start", "can0") == (0, {}, "")
    link = lablib.ip_link("can0")
    assert "UP" in link["flags"]
    assert link["linkinfo"]["info_data"]["state"] == "ERROR-ACTIVE"
    assert probe("start", "can0") == (0, {}, "")
    assert probe("stop", "can0") == (0, {}, "")
    link = lablib.ip_link("can0")
    assert "UP" not in link["flags"]
    assert link["linkinfo"]["info_data"]["state"] == "STOPPED"


def test_restart_needs_bus_off(make_bus, probe):
    make_bus("a", ["can0"], bitrate=500000, up=True)
    assert probe("restart", "can0") == (-1, {}, "Device is not in BUS_OFF, no use to restart\n")
    assert ip_set("can0", "down")
    assert probe("restart", "can0") == (-1, {}, "Device is not in BUS_OFF, no use to restart\n")


def test_restart_request_after_bus_off_reaches_the_kernel(make_bus, probe):
    """With restart-ms 0 the request is sent; the slcan controller cannot restart, and the
    kernel says so to us as to iproute2."""
    bus = make_bus("o", ["can0"], bitrate=500000, up=True)
    bus.state("can0", "b", 256, 256)
    lablib.wait_for(lambda: info_data("can0")["state"] == "BUS-OFF", what="bus-off")
    assert probe("restart", "can0") == (-1, {}, "RTNETLINK answers: Operation not supported\n")
    assert not ip_set("can0", "type", "can", "restart")
    link = lablib.ip_link("can0")
    assert link["linkinfo"]["info_data"]["state"] == "BUS-OFF"
    assert link["linkinfo"]["info_xstats"]["restarts"] == 0


@pytest.mark.parametrize("name", ["can", "can00", "CAN0", "nosuch0"])
def test_names_that_match_no_interface(make_bus, probe, name):
    make_bus("n", ["can0"], bitrate=500000)
    for item in ["state", "restart_ms", "bittiming", "ctrlmode", "clock", "device_stats"]:
        assert probe("get", item, name) == (-1, {}, ""), item
    missing = f'Cannot find device "{name}"\n'
    assert probe("start", name) == (-1, {}, missing)
    assert probe("set", "bitrate", name, 125000) == (-1, {}, missing)
    assert probe("restart", name) == (
        -1, {}, "cannot get bustate, something is seriously wrong\n")
    assert "UP" not in lablib.ip_link("can0")["flags"]


def test_vcan_is_not_a_controller(make_vcan, probe):
    make_vcan("vcan0", up=False)
    assert probe("get", "state", "vcan0") == (-1, {}, "no link data found\n")
    assert probe("get", "bittiming", "vcan0") == (-1, {}, "no link data found\n")
    assert probe("get", "device_stats", "vcan0") == (-1, {}, "no can statistics found\n")
    assert probe("restart", "vcan0") == (
        -1, {}, "no link data found\ncannot get bustate, something is seriously wrong\n")
    assert probe("set", "bitrate", "vcan0", 500000) == (
        -1, {}, "RTNETLINK answers: Operation not supported\n")
    assert not ip_set("vcan0", "type", "can", "bitrate", 500000)
    # The administrative state changes on any interface.
    assert probe("start", "vcan0") == (0, {}, "")
    assert "UP" in lablib.ip_link("vcan0")["flags"]
    assert probe("stop", "vcan0") == (0, {}, "")
    assert "UP" not in lablib.ip_link("vcan0")["flags"]


def test_loopback_has_no_link_info(probe):
    for item in ["state", "bittiming", "device_stats"]:
        assert probe("get", item, "lo") == (-1, {}, ""), item
    assert probe("set", "restart_ms", "lo", 0) == (
        -1, {}, "RTNETLINK answers: Operation not supported\n")
