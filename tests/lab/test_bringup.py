"""Bring-up of real CAN controllers (slcan behind the bus emulator) and of vcan interfaces by the
real program, one interface or all of them: what it prints, in order, and what iproute2, tc and
the kernel show afterwards."""

import json
from pathlib import Path

import pytest

from lablib import Burnin, run, wait_for

RMEM_MAX = "/proc/sys/net/core/rmem_max"
BANNER = "Quorin CANBUS Burnin version v1.03"


def rx_args(iface, rate, mode="1"):
    return (iface, rate, "0x123", "11", "0", "1", "0", mode)


def bringup_lines(output):
    """What the program printed between its banner and the start of the test (or its end)."""
    lines = output.split("\n")
    assert lines[0] == BANNER, output
    lines = lines[1:]
    if "Do RX test mode" in lines:
        return lines[:lines.index("Do RX test mode")]
    return [line for line in lines if line]


def start_rx(canburnin, iface, rate):
    """The receive test, started and past its bring-up."""
    b = canburnin(*rx_args(iface, rate))
    b.expect("Press Enter to quit RX test")
    return b


# Starting a process is slow in the guest, so each query covers every interface at once.
def links():
    """{name: `ip -details -statistics -json link show` object} for every interface."""
    out = run(["ip", "-details", "-statistics", "-json", "link", "show"]).stdout
    return {link["ifname"]: link for link in json.loads(out)}


def qdiscs():
    """{name: its `tc qdisc show` lines}."""
    found = {}
    for line in run(["tc", "qdisc", "show"]).stdout.splitlines():
        words = line.split()
        found.setdefault(words[words.index("dev") + 1], []).append(line)
    return found


def can_state(link):
    data = link["linkinfo"]["info_data"]
    return data["state"], data.get("bittiming_bitrate")


def has_pfifo_root(qdisc_lines):
    return any(line.startswith("qdisc pfifo 1: ") and " root " in line for line in qdisc_lines)


def snapshot(names):
    """What a run that must not touch these interfaces has to leave as it was. The kernel
    announces a new carrier with a delay, so a link just brought up is given time to settle."""
    def settled():
        ls = links()
        return ls if not any("NO-CARRIER" in ls[n]["flags"] for n in names) else None
    ls, qs = wait_for(settled, interval=0.2, what="carrier"), qdiscs()
    return {n: (ls[n]["flags"], ls[n]["txqlen"], ls[n].get("linkinfo", {}).get("info_data"),
                qs.get(n)) for n in names}


def reset_lines(name, current, requested, unreadable=False):
    lines = ["no bittiming data found", f"can't get {name} bittiming, resetting"] if unreadable else []
    if current != requested:
        lines.append(f"bt.bitrate: {current}, force: 1")
    return lines + [f"{name} current bitrate {current}, change to {requested}"]


def raw_sockets():
    """Filters registered by CAN raw sockets, over all of the kernel's receive lists."""
    return sum(f.read_text().count(" raw\n") for f in Path("/proc/net/can").glob("rcvlist_*"))


def watch(spawn, name):
    """A peer reading the interface: it ends with "Network is down" when the interface is stopped."""
    before = raw_sockets()
    p = spawn(["candump", name])
    wait_for(lambda: raw_sockets() > before or p.poll() is not None, what="candump to bind")
    assert p.poll() is None, p.stderr.read()
    return p


@pytest.mark.parametrize("setup, lines", [
    ("other rate", reset_lines("can0", 250000, 500000)),
    ("stopped", reset_lines("can0", 500000, 500000)),
    ("bus-off", reset_lines("can0", 500000, 500000)),
    ("no bit rate yet", reset_lines("can0", 0, 500000, unreadable=True)),
])
def test_reset_brings_the_controller_to_the_requested_rate(make_bus, canburnin, setup, lines):
    if setup == "no bit rate yet":
        bus = make_bus("b0", ["can0"])
    else:
        rate = 250000 if setup == "other rate" else 500000
        bus = make_bus("b0", ["can0"], bitrate=rate, up=setup != "stopped")
    if setup == "bus-off":
        bus.state("can0", "b", 256, 256)
        wait_for(lambda: can_state(links()["can0"])[0] == "BUS-OFF", what="bus-off")

    b = start_rx(canburnin, "can0", "500")
    assert bringup_lines(b.output) == lines + ["init_canbus: init canbus: can0 ok"]
    link = links()["can0"]
    assert can_state(link) == ("ERROR-ACTIVE", 500000)
    assert {"UP", "LOWER_UP"} <= set(link["flags"])
    # The controller really runs at the new rate: frames of the bus reach the test.
    bus.inject("321#C0FFEE", count=7)
    b.expect("RX: 7, ")
    r = b.stop()
    assert r.status == 0
    assert "[can0]: 321#C0FFEE: RX count: 7\n[can0]: total cnt: 7\n" in r.output


def test_a_rate_written_with_decimals_is_the_same_rate(make_bus, canburnin):
    # "125.000" is 125 kbit/s to the bit: the same lines and rate as "125".
    make_bus("b0", ["can0"], bitrate=500000, up=True)
    b = start_rx(canburnin, "can0", "125.000")
    assert bringup_lines(b.output) == ["bt.bitrate: 500000, force: 1",
                                       "can0 current bitrate 500000, change to 125000",
                                       "init_canbus: init canbus: can0 ok"]
    assert can_state(links()["can0"]) == ("ERROR-ACTIVE", 125000)
    assert b.stop().status == 0


@pytest.mark.parametrize("rate", [250000, 500000], ids=["other rate", "right rate"])
def test_reset_turns_listen_only_off(make_bus, canburnin, candump, rate):
    bus = make_bus("b0", ["can0", "can1"])
    run(["ip", "link", "set", "can1", "type", "can", "bitrate", "500000"])
    run(["ip", "link", "set", "can1", "up"])
    run(["ip", "link", "set", "can0", "type", "can", "bitrate", str(rate), "listen-only", "on"])
    run(["ip", "link", "set", "can0", "up"])
    data = links()["can0"]["linkinfo"]["info_data"]
    assert data["ctrlmode"] == ["LISTEN-ONLY"] and data["ctrlmode_supported"] == ["LISTEN-ONLY"]

    b = start_rx(canburnin, "can0", "500")
    reset = rate != 500000
    assert bringup_lines(b.output) == (reset_lines("can0", rate, 500000) if reset else []) + [
        "init_canbus: init canbus: can0 ok"]
    assert b.stop().status == 0
    data = links()["can0"]["linkinfo"]["info_data"]
    assert (data["bittiming_bitrate"], "LISTEN-ONLY" in data.get("ctrlmode", [])) == (500000, not reset)
    if reset:
        # The controller takes part in the bus again: its frames reach the other controller.
        dump = candump("can1")
        run(["cangen", "can0", "-g", "0", "-n", "10", "-I", "42", "-L", "1", "-D", "i"])
        bus.wait_frames(10, sender="can0")
        assert [frame for _, frame, _ in dump.stop()] == [0x42] * 10


@pytest.mark.parametrize("state", ["a", "p"])
def test_right_rate_and_healthy_state_are_left_alone(make_bus, canburnin, spawn, state):
    bus = make_bus("b0", ["can0"], bitrate=500000, up=True)
    bus.state("can0", state, 130 if state == "p" else 0, 0)
    expected = {"a": "ERROR-ACTIVE", "p": "ERROR-PASSIVE"}[state]
    wait_for(lambda: can_state(links()["can0"])[0] == expected, what=expected)
    peer = watch(spawn, "can0")

    b = start_rx(canburnin, "can0", "500")
    assert bringup_lines(b.output) == ["init_canbus: init canbus: can0 ok"]
    # Not stopped on the way: the peer still reads, and a restart would have made it active.
    assert peer.poll() is None
    assert can_state(links()["can0"]) == (expected, 500000)
    assert b.stop().status == 0


def test_keep_system_rate_adopts_the_controllers_rates(make_bus, canburnin, spawn):
    make_bus("b0", ["can0", "can1"], bitrate=125000, up=True)
    peer = watch(spawn, "can0")

    b = start_rx(canburnin, "can0", "0")
    assert bringup_lines(b.output) == [
        "no fd bittiming data found",
        "can't get can0 fd bittiming, resetting",
        "canbus maintain system rate, dont change",
        "can_bitrate: 125, can_fd_bitrate: 0",
        "init_canbus: init canbus: can0 ok",
    ]
    assert peer.poll() is None
    assert can_state(links()["can0"]) == ("ERROR-ACTIVE", 125000)
    # The test runs at the adopted rate: another controller at 125 kbit/s reaches it.
    run(["cangen", "can1", "-g", "0", "-p", "100", "-n", "40", "-I", "55", "-L", "2", "-D",
         "A1B2000000000000"])
    b.expect("RX: 40, ")
    r = b.stop()
    assert "[can0]: 055#A1B2: RX count: 40\n[can0]: total cnt: 40\n" in r.output


def test_keep_system_rate_on_a_stopped_controller_ends_the_test_at_once(make_bus, canburnin):
    make_bus("b0", ["can0"], bitrate=500000)
    r = canburnin(*rx_args("can0", "0")).wait()
    # Nothing starts the interface on this path; the kernel reports the socket's interface down
    # on the first read.
    assert r.status == 1
    assert r.output.endswith("init_canbus: init canbus: can0 ok\nDo RX test mode\n\n"
                             "Press Enter to quit RX test\n"
                             "do_rx: error: -1 100\nrecvfrom: Network is down\n"
                             "stopped by failure, pattern count: 0\n"
                             "Total RX: 0, ERR_FRAME: 0, WARN_FRAME: 0, max_rx_set: 1\n")
    assert can_state(links()["can0"]) == ("STOPPED", 500000)


@pytest.mark.parametrize("up", [True, False], ids=["running", "stopped"])
def test_refused_rate_puts_the_controller_back_as_found(make_bus, canburnin, up):
    # slcan takes only its list of rates: the kernel refuses 33 kbit/s after the interface was
    # stopped and its modes changed.
    make_bus("b0", ["can0"], bitrate=500000, up=up)
    run(["ip", "link", "set", "can0", "down"])
    run(["ip", "link", "set", "can0", "type", "can", "listen-only", "on"])
    if up:
        run(["ip", "link", "set", "can0", "up"])
    before = snapshot(["can0"])
    r = canburnin(*rx_args("can0", "33")).wait()
    assert (r.status, bringup_lines(r.output)) == (1, [
        "bt.bitrate: 500000, force: 1",
        "can0 current bitrate 500000, change to 33000",
        "RTNETLINK answers: Invalid argument",
        "can0: bit rate 33 kbit/s refused by the driver: Invalid argument",
        "can0: put back as it was found",
        "init fd failed"])
    assert snapshot(["can0"]) == before
    assert "LISTEN-ONLY" in before["can0"][2]["ctrlmode"]


def pfifo_root_limit(name):
    """The limit of the interface's pfifo root queue with handle 1:, from `tc -s qdisc show`."""
    out = run(["tc", "-s", "qdisc", "show", "dev", name]).stdout
    for line in out.splitlines():
        if line.startswith("qdisc pfifo 1: ") and " root " in line:
            return int(line.split(" limit ")[1].split("p")[0])
    return None


@pytest.mark.parametrize("before", ["fresh", "prepared before"])
def test_queue_discipline_queue_length_and_receive_buffer_limit(make_bus, canburnin, before):
    make_bus("b0", ["can0"], bitrate=500000, up=True)
    if before == "prepared before":
        # What an earlier bring-up left: the queue attached at the driver's queue length.
        run(["tc", "qdisc", "add", "dev", "can0", "root", "handle", "1:", "pfifo"])
        assert pfifo_root_limit("can0") == 10
    with open(RMEM_MAX) as f:
        saved = f.read()
    try:
        with open(RMEM_MAX, "w") as f:
            f.write("212992\n")
        assert links()["can0"]["txqlen"] == 10
        assert has_pfifo_root(qdiscs()["can0"]) == (before == "prepared before")

        for _ in range(2):  # the second run finds everything in place
            b = start_rx(canburnin, "can0", "500")
            assert bringup_lines(b.output) == ["init_canbus: init canbus: can0 ok"]
            assert b.stop().status == 0
            assert links()["can0"]["txqlen"] == 1000
            # The queue holds as many frames as the transmit queue length.
            assert pfifo_root_limit("can0") == 1000
            with open(RMEM_MAX) as f:
                assert f.read() == "83886080\n"
    finally:
        with open(RMEM_MAX, "w") as f:
            f.write(saved)


def test_another_root_queueing_discipline_is_left_alone(make_bus, canburnin):
    make_bus("b0", ["can0"], bitrate=500000, up=True)
    run(["tc", "qdisc", "add", "dev", "can0", "root", "handle", "2:", "bfifo", "limit", "4000"])
    before = qdiscs()["can0"]
    b = start_rx(canburnin, "can0", "500")
    assert b.stop().status == 0
    assert links()["can0"]["txqlen"] == 1000
    assert qdiscs()["can0"] == before


@pytest.mark.parametrize("args, lines", [
    # The first 15 characters name the controller; a cut name would reset it.
    (rx_args("can0_456789abcdX", "500"),
     ['init_canbus: interface name "can0_456789abcdX" is longer than 15 characters']),
    (rx_args("any", "500", mode="2"), ['TX mode cant with "any" device']),
    (rx_args("lo", "500"), ["lo is not a CAN interface"]),
    (rx_args("lo", "0"), ["lo is not a CAN interface"]),
    (rx_args("nosuch0", "500"), ["nosuch0: no such interface"]),
    # Only "any" itself means every CAN interface.
    (rx_args("anybus0", "500"), ["anybus0: no such interface"]),
    (rx_args("vcan0", "500"),
     ["vcan0 has no bit rates to set (a vcan interface): give bit rate 0 to use it as it is"]),
    # slcan has no CAN FD: refused before it is stopped.
    (rx_args("can0_456789abcd", "500/2000"),
     ["can0_456789abcd: its controller has no CAN FD (data bit rate 2000 kbit/s asked)"]),
], ids=["name longer than 15 characters", "any with the transmit test", "loopback",
        "loopback keeping rates", "missing", "anybus0", "vcan with a bit rate",
        "CAN FD on slcan"])
def test_refused_before_anything_changes(make_bus, make_vcan, canburnin, args, lines):
    make_bus("b0", ["can0_456789abcd"], bitrate=250000, up=True)
    make_vcan("vcan0")
    names = ["can0_456789abcd", "vcan0", "lo"]
    before = snapshot(names)
    r = canburnin(*args).wait()
    assert (r.status, bringup_lines(r.output)) == (1, lines + ["init fd failed"])
    assert snapshot(names) == before
    assert "UP" in before["can0_456789abcd"][0] and before["can0_456789abcd"][1] == 10


@pytest.mark.parametrize("runner", [
    ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"],
    ["setpriv", "--inh-caps=-net_admin", "--bounding-set=-net_admin", "--"],
], ids=["ordinary user", "root without CAP_NET_ADMIN"])
def test_without_the_privilege_refused_before_anything_changes(make_bus, build_dir, runner):
    make_bus("b0", ["can0"], bitrate=250000, up=True)
    before = snapshot(["can0"])
    with open(RMEM_MAX) as f:
        rmem_max = f.read()
    r = Burnin(runner[0], runner[1:] + [build_dir / "canburnin", *rx_args("can0", "500")]).wait()
    assert (r.status, r.output) == (1, BANNER + "\ncanburnin needs root or CAP_NET_ADMIN: it "
                                    "changes the settings of CAN interfaces\n")
    assert snapshot(["can0"]) == before
    with open(RMEM_MAX) as f:
        assert f.read() == rmem_max


def test_interface_gone_between_the_reads_and_the_change(make_bus, busemu, build_dir):
    make_bus("b0", ["can0"], bitrate=250000, up=True)
    # The first change request (the stop) is held back three seconds: the controller is removed
    # after the reads and before the change reaches the kernel.
    b = Burnin("strace", ["-o", "/dev/null", "-e", "trace=sendmsg",
                          "-e", "inject=sendmsg:delay_enter=3000000:when=1",
                          build_dir / "canburnin", *rx_args("can0", "500")])
    b.expect("can0 current bitrate 250000, change to 500000\n", timeout=15)
    busemu.request("remove can0")
    r = b.wait()
    assert (r.status, bringup_lines(r.output)) == (1, reset_lines("can0", 250000, 500000) + [
        "RTNETLINK answers: No such device", "can0: stopping it refused by the driver: No such device",
        "can0: no longer there, nothing to put back", "init fd failed"])


def test_any_prepares_can_interfaces_in_name_order(make_bus, make_vcan, canburnin):
    names = ["can2", "can10", "can0", "can1"]
    make_bus("b0", names, bitrate=250000, up=True)
    others = [make_vcan("vcan0"), make_vcan("other0")]
    before = snapshot(others)

    b = start_rx(canburnin, "any", "500")
    expected = []
    for name in ["can0", "can1", "can10", "can2"]:
        expected += reset_lines(name, 250000, 500000) + [f"init_canbus: init canbus: {name} ok"]
    assert bringup_lines(b.output) == expected + ["init_canbus_all: init canbus: any ok"]
    ls, qs = links(), qdiscs()
    for name in names:
        assert (can_state(ls[name]), ls[name]["txqlen"]) == (("ERROR-ACTIVE", 500000), 1000)
        assert has_pfifo_root(qs[name]) and pfifo_root_limit(name) == 1000
    assert snapshot(others) == before
    assert b.stop().status == 0


def test_any_without_can_interfaces_still_listens(make_vcan, canburnin):
    make_vcan("vcan0")
    b = start_rx(canburnin, "any", "500")
    assert bringup_lines(b.output) == ["init_canbus_all: init canbus: any ok"]
    run(["cansend", "vcan0", "7FF#01"])
    b.expect("RX: 1, ")
    r = b.stop()
    assert "[vcan0]: 7FF#01: RX count: 1\n[vcan0]: total cnt: 1\n" in r.output


def test_any_checks_every_interface_before_changing_one(make_bus, make_vcan, canburnin):
    make_bus("b0", ["can0", "can2"], bitrate=250000, up=True)
    make_vcan("can1")  # a CAN interface without bit rates to set
    names = ["can0", "can1", "can2"]
    before = snapshot(names)
    r = canburnin(*rx_args("any", "500")).wait()
    assert (r.status, bringup_lines(r.output)) == (1, [
        "can1 has no bit rates to set (a vcan interface): give bit rate 0 to use it as it is",
        "init fd failed"])
    assert snapshot(names) == before


def test_any_leaves_an_interface_named_can_that_is_not_can_alone(build_dir):
    # In network and mount namespaces of its own (sysfs lists the namespace's interfaces): the
    # loopback renamed canary0 beside a vcan can0.
    script = ("mount -t sysfs sysfs /sys && "
              "ip link set lo name canary0 && ip link add can0 type vcan && ip link set can0 up && "
              "ip -d -j link show canary0 && tc qdisc show dev canary0 && echo ==== && "
              "timeout 30 \"$0\" --time 1 any 0 0x123 11 0 1 0 1 </dev/null; echo status=$? && "
              "echo ==== && ip -d -j link show canary0 && tc qdisc show dev canary0")
    r = run(["unshare", "-n", "-m", "--propagation", "private", "sh", "-c", script, str(build_dir / "canburnin")])
    before, output, after = r.stdout.split("====\n")
    assert output.split("\n")[1] == "canary0 is not a CAN interface, left alone", output
    assert "init_canbus: init canbus: can0 ok\n" in output and "status=0\n" in output, output
    assert after == before
