#!/usr/bin/python3
"""The two-port burn-in inside the lab guest (scripts/demo and scripts/soak start it through
lab/run).

Two slcan controllers, can0 and can1, on one emulated bus (500 kbit/s unless --bitrate says
otherwise), and the command a user runs on real hardware with two ports wired to one bus:

    canburnin-pair --report verdict.json can0 can1 KBIT SECONDS

It runs a receive test on can1 and a transmit test on can0, stops the transmitter after SECONDS and
the receiver once the bus is idle, and compares their reports. The demo shows its output, both
tests' screens, then the transmitter's per-frame counts beside the bus emulator's record and the
receiver's counts, and ends with one VERDICT line. With --memory the resident memory of
canburnin-pair and both tests is sampled every few seconds, and it must not grow after the first
minute. Exit status 0 only when canburnin-pair passed and every frame sent crossed the bus and was
received exactly once, counted alike three ways (and, with --memory, nothing grew).

    two-port-lab.py BUILD_DIR [SECONDS] [--bitrate KBIT] [--memory] [--bus-off-after FRAMES]

--bus-off-after puts the transmitter into bus-off once FRAMES of its frames crossed the bus (the
lab's own test that such a run fails).
"""

import argparse
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "lab"))
from lablib import EFF_FLAG, RTR_FLAG, Bus, BusEmu, screen  # noqa: E402

MEMORY_SAMPLE_S = 5
SETTLED_S = 60  # resident memory may grow until then, never after
WATCHED = ("canburnin-pair", "transmit test", "receive test")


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


def resident_kb(pid):
    """The process's resident memory, or None once it is gone."""
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


def children(pid):
    """{"transmit test" | "receive test": pid} of the canburnin processes pid started."""
    found = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                ppid = int(f.read().rpartition(")")[2].split()[1])
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                args = f.read().split(b"\0")
        except (OSError, ValueError, IndexError):
            continue
        if ppid == pid and len(args) > 1:
            # The mode is the last argument: 2 transmits, 1 receives.
            found["transmit test" if args[-2] == b"2" else "receive test"] = int(entry)
    return found


def watch_memory(pair, samples, done):
    """Samples [(seconds, {name: kB})] of canburnin-pair and its two tests until done is set."""
    start = time.monotonic()
    while not done.wait(0 if not samples else MEMORY_SAMPLE_S):
        pids = {"canburnin-pair": pair.pid, **children(pair.pid)}
        kb = {name: resident_kb(pid) for name, pid in pids.items()}
        samples.append((time.monotonic() - start, {n: v for n, v in kb.items() if v is not None}))


def memory_problems(samples):
    """Prints each program's resident memory at the end of the first minute, at its last sample
    and at its highest after the first minute; returns what grew."""
    settled = [s for s in samples if s[0] >= SETTLED_S]
    if not settled:
        return [f"the run was too short to watch memory after {SETTLED_S} s"]
    problems = []
    print(f"==== resident memory (kB) after {SETTLED_S} s, last, highest after {SETTLED_S} s "
          f"({len(samples)} samples)")
    for name in WATCHED:
        values = [kb[name] for _, kb in settled if name in kb]
        if not values:
            problems.append(f"the {name} was not running after {SETTLED_S} s")
            continue
        base, last, high = values[0], values[-1], max(values)
        print(f"{name:<16} {base:>8} {last:>8} {high:>8}")
        if high > base:
            problems.append(f"the {name}'s resident memory grew from {base} kB to {high} kB")
    print()
    return problems


def bus_off_after(bus, frames, pair):
    """Puts can0 into bus-off once `frames` of its frames crossed the bus."""
    while pair.poll() is None:
        if bus.counts().get("can0", 0) >= frames:
            bus.state("can0", "b", rx=256, tx=256)
            return
        time.sleep(0.05)


def run_pair(build, control, seconds, kbit, kept, samples, bus_off=None):
    """Runs canburnin-pair on can0 and can1 of one emulated bus; returns its exit status, its
    output and the bus's record. With samples a list, memory is sampled into it meanwhile."""
    emu = BusEmu(control)
    for name in ("can0", "can1"):
        emu.request(f"add b0 {name}")
    bus = Bus(emu, "b0", ["can0", "can1"])
    bus.reset()
    print(f"lab: slcan controllers can0 and can1 on one emulated bus; canburnin sets both to {kbit} kbit/s")
    args = ["--keep", str(kept), "--report", str(kept / "verdict.json"), "can0", "can1", str(kbit),
            str(seconds)]
    print(f"$ canburnin-pair {' '.join(args)}")
    sys.stdout.flush()
    pair = subprocess.Popen([str(build / "canburnin-pair"), *args], stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    done = threading.Event()
    watcher = None
    if samples is not None:
        watcher = threading.Thread(target=watch_memory, args=(pair, samples, done), daemon=True)
        watcher.start()
    if bus_off is not None:
        threading.Thread(target=bus_off_after, args=(Bus(BusEmu(control), "b0", ["can0"]), bus_off, pair),
                         daemon=True).start()
    output = ""
    try:
        for line in pair.stdout:
            print(line, end="")
            sys.stdout.flush()
            output += line
        status = pair.wait()
    finally:
        done.set()
        if watcher is not None:
            watcher.join()
    return status, output, bus.record()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("seconds", type=float, nargs="?", default=10.0)
    parser.add_argument("--bitrate", type=int, default=500, help="kbit/s")
    parser.add_argument("--memory", action="store_true")
    parser.add_argument("--bus-off-after", type=int, metavar="FRAMES")
    args = parser.parse_args()
    build = Path(args.build).resolve()
    seconds = max(int(args.seconds), 1)
    control = f"/run/demo-busemu-{os.getpid()}.sock"
    emulator = subprocess.Popen([str(build / "lab" / "busemu"), "--control", control],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    kept = Path(tempfile.mkdtemp(prefix="demo-"))
    try:
        return demo(build, control, emulator, seconds, args.bitrate, args.memory, kept,
                    args.bus_off_after)
    finally:
        shutil.rmtree(kept, ignore_errors=True)


def demo(build, control, emulator, seconds, kbit, memory, kept, bus_off=None):
    samples = [] if memory else None
    try:
        status, _, record = run_pair(build, control, seconds, kbit, kept, samples, bus_off)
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

    problems = memory_problems(samples) if memory else []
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
    # In bus-off the kernel takes frames and drops them without an error, and the receiver sees
    # no error frame: only the transmitter's own report tells.
    stats = tx.get("statistics_delta", {})
    for key, what in (("bus_off", "bus-off"), ("error_passive", "error-passive")):
        if stats.get(key, 0) > 0:
            problems.append(f"can0 went {what} {stats[key]} times during the run")
    if tx.get("not_sent", 0) > 0:
        problems.append(f"{tx['not_sent']} frames accepted by the kernel on can0 were never sent")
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
