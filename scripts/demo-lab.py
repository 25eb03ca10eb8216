#!/usr/bin/python3
"""The demo's part inside the lab guest (scripts/demo starts it through lab/run).

Two slcan controllers, can0 and can1, on one emulated 500 kbit/s bus, and the command a user runs
on real hardware with two ports wired to one bus:

    canburnin-pair --report verdict.json can0 can1 500 SECONDS

It runs a receive test on can1 and a transmit test on can0, stops the transmitter after SECONDS and
the receiver once the bus is idle, and compares their reports. The demo shows its output, both
tests' screens, then the transmitter's per-frame counts beside the bus emulator's record and the
receiver's counts, and ends with one VERDICT line. Exit status 0 only when canburnin-pair passed
and every frame sent crossed the bus and was received exactly once, counted alike three ways.

    demo-lab.py BUILD_DIR [SECONDS]
"""

import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "lab"))
from lablib import EFF_FLAG, RTR_FLAG, Bus, BusEmu, screen  # noqa: E402


def report_counts(report):
    """{(can_id with SocketCAN's flags, data): count} from a canburnin JSON report."""
    out = {}
    for f in report["frames"]:
        can_id = f["id"] | (EFF_FLAG if f["extended"] else 0) | (RTR_FLAG if f["remote"] else 0)
        key = (can_id, bytes.fromhex(f["data"]))
        out[key] = out.get(key, 0) + f["count"]
    return out


def frame_text(key):
    can_id, data = key
    ident = f"{can_id & 0x1FFFFFFF:08X}" if can_id & EFF_FLAG else f"{can_id & 0x7FF:03X}"
    return ident + "#" + ("R" if can_id & RTR_FLAG else data.hex().upper())


def run_pair(build, control, seconds, kept):
    """Runs canburnin-pair on can0 and can1 of one emulated bus; returns its exit status, its
    output and the bus's record."""
    emu = BusEmu(control)
    for name in ("can0", "can1"):
        emu.request(f"add b0 {name}")
    bus = Bus(emu, "b0", ["can0", "can1"])
    bus.reset()
    print("lab: slcan controllers can0 and can1 on one emulated bus; canburnin sets both to 500 kbit/s")
    args = ["--keep", str(kept), "--report", str(kept / "verdict.json"), "can0", "can1", "500", str(seconds)]
    print(f"$ canburnin-pair {' '.join(args)}")
    sys.stdout.flush()
    pair = subprocess.Popen([str(build / "canburnin-pair"), *args], stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    output = ""
    for line in pair.stdout:
        print(line, end="")
        sys.stdout.flush()
        output += line
    status = pair.wait()
    return status, output, bus.record()


def main():
    build = Path(sys.argv[1]).resolve()
    seconds = int(float(sys.argv[2])) if len(sys.argv) > 2 else 10
    control = f"/run/demo-busemu-{os.getpid()}.sock"
    emulator = subprocess.Popen([str(build / "lab" / "busemu"), "--control", control],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    kept = Path(tempfile.mkdtemp(prefix="demo-"))
    try:
        return demo(build, control, emulator, seconds, kept)
    finally:
        shutil.rmtree(kept, ignore_errors=True)


def demo(build, control, emulator, seconds, kept):
    try:
        status, _, record = run_pair(build, control, seconds, kept)
    except Exception as e:  # a lost emulator, a broken pipe: say so
        print(f"VERDICT: FAIL: the demo did not finish: {type(e).__name__}: {e}")
        return 1
    finally:
        emulator.send_signal(signal.SIGTERM)
        try:
            emulator.wait(10)
        except subprocess.TimeoutExpired:
            emulator.kill()
    print()
    for title, log in (("transmit test on can0", "tx.log"), ("receive test on can1", "rx.log")):
        path = kept / log
        print(f"==== {title}: what its terminal would have shown")
        print(screen(path.read_text(errors="replace")) if path.exists() else "(no output)")
        print()

    problems = []
    if status != 0:
        problems.append(f"canburnin-pair ended with status {status}")
    try:
        tx = json.loads((kept / "tx.json").read_text())
        rx = json.loads((kept / "rx.json").read_text())
        verdict = json.loads((kept / "verdict.json").read_text())
    except (OSError, ValueError) as e:
        print(f"VERDICT: FAIL: a report is missing or unreadable: {e}")
        return 1
    sent = report_counts(tx)
    received = report_counts(rx)
    on_bus = {}
    for key, count in record.items():
        on_bus[(key.sender, key.can_id, key.data)] = count
    from_can0 = {(i, d): n for (s, i, d), n in on_bus.items() if s == "can0"}
    strangers = sum(n for (s, _, _), n in on_bus.items() if s != "can0")

    print("==== per frame: sent (transmit report), on the bus (emulator record), received (receive report)")
    keys = sorted(set(sent) | set(from_can0) | set(received))
    print(f"{'frame':<24} {'sent':>10} {'on bus':>10} {'received':>10}")
    for key in keys:
        print(f"{frame_text(key):<24} {sent.get(key, 0):>10} {from_can0.get(key, 0):>10} {received.get(key, 0):>10}")
    total_sent = sum(sent.values())
    print(f"{'all frames':<24} {total_sent:>10} {sum(from_can0.values()):>10} {sum(received.values()):>10}")
    print()

    if verdict["verdict"] != "PASS":
        problems.append("canburnin-pair: " + "; ".join(verdict["reasons"]))
    if tx["total"] != total_sent:
        problems.append("the transmit report's total does not match its frame counts")
    if rx["total"] != sum(received.values()):
        problems.append("the receive report's total does not match its pattern counts")
    if rx["error_frames"] or rx["warning_frames"]:
        problems.append(f"error frames received: {rx['error_frames']} errors, {rx['warning_frames']} warnings")
    if total_sent == 0:
        problems.append("nothing was sent")
    if not sent == from_can0 == received:
        problems.append("the per-frame counts differ")
    if strangers:
        problems.append(f"{strangers} frames on the bus came from elsewhere")
    if problems:
        print(f"VERDICT: FAIL: {'; '.join(problems)}")
        return 1
    print(f"VERDICT: PASS: all {total_sent} frames sent on can0 crossed the bus and were received "
          f"on can1 exactly once ({len(sent)} frames of the pattern, each counted alike three ways)")
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except Exception as e:
        print(f"VERDICT: FAIL: the demo broke down: {type(e).__name__}: {e}")
        sys.exit(1)
