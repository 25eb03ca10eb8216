"""Records real kernel replies and frames in the lab as fuzz seeds, in each target's input format.

    lab/run -- /usr/bin/python3 tests/fuzz/record_kernel_replies.py OUTDIR
    scripts/fuzz --merge TARGET OUTDIR/TARGET_fuzz      (for each target)

Brings up slcan controllers on an emulated bus (one with a bit rate, one without, one driven to
bus-off) and a CAN FD vcan, then records: every receive of a link dump (link_dump, for each query
mode and several names), the attribute runs of each link message and its nests (rtattr_index),
the replies to accepted and refused link changes (netlink_ack), and the data and error frames a
raw CAN socket reads (frame_line, rx_frame).
"""

import hashlib
import os
import socket
import struct
import subprocess
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "lab"))
import lablib  # noqa: E402

RTM_NEWLINK, RTM_GETLINK = 16, 18
NLMSG_ERROR, NLMSG_DONE = 2, 3
NLM_F_REQUEST, NLM_F_ACK, NLM_F_DUMP = 0x1, 0x4, 0x300
IFLA_IFNAME, IFLA_LINKINFO = 3, 18
IFLA_INFO_KIND, IFLA_INFO_DATA = 1, 2
IFLA_CAN_BITTIMING = 1
AF_PACKET = 17
CAN_RAW_ERR_FILTER = 2

out = Path(sys.argv[1])


def save(target, data):
    d = out / f"{target}_fuzz"
    d.mkdir(parents=True, exist_ok=True)
    (d / ("kernel-" + hashlib.sha1(data).hexdigest()[:16])).write_bytes(data)


def align(n):
    return (n + 3) & ~3


def attrs(buf):
    """(type, payload) of each attribute in a run."""
    off = 0
    while off + 4 <= len(buf):
        length, kind = struct.unpack_from("HH", buf, off)
        if length < 4 or off + length > len(buf):
            break
        yield kind, buf[off + 4:off + length]
        off += align(length)


def attr(kind, payload):
    data = struct.pack("HH", 4 + len(payload), kind) + payload
    return data + b"\0" * (align(len(data)) - len(data))


def nl_socket():
    s = socket.socket(socket.AF_NETLINK, socket.SOCK_RAW, socket.NETLINK_ROUTE)
    s.bind((0, 0))
    return s


def record_dump(names):
    s = nl_socket()
    req = struct.pack("IHHII", 20, RTM_GETLINK, NLM_F_REQUEST | NLM_F_DUMP, 1, 0)
    s.send(req + struct.pack("B3x", AF_PACKET))
    done = False
    while not done:
        data = s.recv(8192)  # the query's own receive size
        for mode in range(1, 10):
            for name in names:
                save("link_dump", bytes([mode, 0]) + name.encode() + b"\0" + data)
        off = 0
        while off + 16 <= len(data):
            length, kind = struct.unpack_from("IH", data, off)
            if length < 16:
                break
            if kind == NLMSG_DONE:
                done = True
            elif kind == RTM_NEWLINK:
                run = data[off + 32:off + length]  # after the 16-byte ifinfomsg
                save("rtattr_index", bytes([65]) + run)
                for t, p in attrs(run):
                    if t == IFLA_LINKINFO:
                        save("rtattr_index", bytes([5]) + p)
                        for t2, p2 in attrs(p):
                            if t2 == IFLA_INFO_DATA:
                                save("rtattr_index", bytes([10]) + p2)
            off += align(length)
    s.close()


def record_change(name, bitrate):
    """Asks for a bit rate on an interface (0: no such interface); records the reply."""
    s = nl_socket()
    index = socket.if_nametoindex(name) if name else 0x7fff
    bt = struct.pack("8I", bitrate, 0, 0, 0, 0, 0, 0, 0)
    info = attr(IFLA_INFO_KIND, b"can") + attr(IFLA_INFO_DATA, attr(IFLA_CAN_BITTIMING, bt))
    body = struct.pack("BxHiII", 0, 0, index, 0, 0) + attr(IFLA_LINKINFO, info)
    s.send(struct.pack("IHHII", 16 + len(body), RTM_NEWLINK, NLM_F_REQUEST | NLM_F_ACK, 1, 0) + body)
    save("netlink_ack", b"\0" + s.recv(16384))
    s.close()


def record_frames(name, action):
    """Reads what arrives on a raw CAN socket on name while action() runs."""
    s = socket.socket(socket.AF_CAN, socket.SOCK_RAW, socket.CAN_RAW)
    s.setsockopt(socket.SOL_CAN_RAW, CAN_RAW_ERR_FILTER, struct.pack("I", 0x1FFFFFFF))
    s.setsockopt(socket.SOL_CAN_RAW, socket.CAN_RAW_FD_FRAMES, 1)
    s.bind((name,))
    s.settimeout(1.0)
    index = socket.if_nametoindex(name)
    action()
    while True:
        try:
            frame = s.recv(72)
        except socket.timeout:
            break
        save("frame_line", frame + b"\0" * (72 - len(frame)))
        save("rx_frame", bytes([0, 0, len(frame), index]) + frame)
    s.close()


def main():
    sock = "/run/record-busemu.sock"
    emu = subprocess.Popen([str(lablib.build_dir() / "lab" / "busemu"), "--control", sock])
    try:
        client = lablib.BusEmu(sock)
        bus = lablib.Bus(client, "b0", ["can0", "can1", "can2"])
        for c in bus.controllers:
            client.request(f"add b0 {c}")
        lablib.run(["ip", "link", "set", "can0", "type", "can", "bitrate", "500000"])
        lablib.run(["ip", "link", "set", "can0", "up"])
        lablib.run(["ip", "link", "set", "can2", "type", "can", "bitrate", "125000",
                    "listen-only", "on"])
        lablib.run(["ip", "link", "set", "can2", "up"])
        lablib.run(["ip", "link", "add", "dev", "can5", "type", "vcan"])
        lablib.run(["ip", "link", "set", "can5", "mtu", "72"])
        lablib.run(["ip", "link", "set", "can5", "up"])
        time.sleep(0.5)

        def traffic():
            bus.inject("123#1122334455667788")
            bus.inject("12345678#R")
            bus.inject("7FF#")
            bus.error("can0", "abBcfosO")
            bus.state("can0", "w", 96, 97)
            bus.state("can0", "p", 128, 130)
            bus.state("can0", "b", 256, 256)
            time.sleep(0.5)

        record_frames("can0", traffic)
        record_frames("can5", lambda: [lablib.run(["cansend", "can5", f]) for f in
                                       ("123##1" + "AB" * 64, "1ABCDEF0##F" + "55" * 12,
                                        "321#R", "321#DEADBEEF")])
        record_dump(["can0", "can1", "can2", "can5", "lo", "can"])
        record_change("can1", 500000)  # accepted
        record_change("can1", 12345)   # a rate the controller cannot make
        record_change("can0", 250000)  # the interface is up
        record_change("can5", 500000)  # not a CAN controller
        record_change("", 500000)      # no such interface
        for c in bus.controllers:
            client.request(f"remove {c}")
        client.close()
    finally:
        emu.terminate()
        emu.wait()
        subprocess.run(["ip", "link", "del", "dev", "can5"], capture_output=True)
    for d in sorted(out.iterdir()):
        print(f"{d.name}: {len(list(d.iterdir()))} inputs")


main()
