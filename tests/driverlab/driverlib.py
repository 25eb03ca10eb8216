"""Support code for the tests that run inside the driver lab (lab/run --drivers ...)."""

import json
import os
from pathlib import Path

import lablib

DRIVERS = {"kvaser_pci": "sja1000", "ctucanfd_pci": "ctucanfd"}


def in_driver_lab():
    return lablib.in_lab() and bool(os.environ.get("LAB_DRIVERS"))


def controllers():
    """{driver: [interface names in name order]} of the lab's CAN controllers."""
    found = {}
    for name in sorted(lablib.interfaces()):
        driver = Path(f"/sys/class/net/{name}/device/driver")
        if name.startswith("can") and driver.exists():
            found.setdefault(DRIVERS.get(driver.resolve().name, "other"), []).append(name)
    return found


def set_link(name, *can_args, up=False):
    """Takes NAME down, applies `ip link set NAME type can CAN_ARGS...` and brings it up if
    asked. Raises AssertionError when the kernel refuses."""
    lablib.run(["ip", "link", "set", name, "down"])
    if can_args:
        lablib.run(["ip", "link", "set", name, "type", "can", *map(str, can_args)])
    if up:
        lablib.run(["ip", "link", "set", name, "up"])


def links():
    """{name: `ip -details -statistics -json link show` object} for every interface."""
    out = lablib.run(["ip", "-details", "-statistics", "-json", "link", "show"]).stdout
    return {link["ifname"]: link for link in json.loads(out)}


def info(link):
    """The CAN part of an `ip -details -json` link object."""
    return link["linkinfo"]["info_data"]


def watch(spawn, name):
    """A peer reading the interface: candump ends with "Network is down" when it is stopped."""
    before = lablib._receive_list_entries()
    p = spawn(["candump", name])
    lablib.wait_for(lambda: lablib._receive_list_entries() > before or p.poll() is not None,
                    what="candump to bind")
    assert p.poll() is None, p.stderr.read()
    return p


def rx_args(iface, rate):
    return (iface, rate, "0x123", "11", "0", "1", "0", "1")


def bringup_lines(output):
    """What the program printed between its banner and the start of the test (or its end)."""
    lines = output.split("\n")[1:]
    if "Do RX test mode" in lines:
        return lines[:lines.index("Do RX test mode")]
    return [line for line in lines if line]


def bring_up(canburnin, iface, rate):
    """Runs the receive test's bring-up and ends the test at once; returns (status, lines)."""
    b = canburnin(*rx_args(iface, rate))
    i = b.child.expect_exact(["Press Enter to quit RX test", "init fd failed"], timeout=30)
    r = b.stop() if i == 0 else b.wait()
    return r.status, bringup_lines(r.output)
