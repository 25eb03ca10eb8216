#!/usr/bin/python3
"""The two-port burn-in inside the lab guest (scripts/demo and scripts/soak start it through
lab/run).

Two slcan controllers, can0 and can1, on one emulated bus: a transmit test on can0 and a receive
test on can1 run for a while on pseudo-terminals, then Enter ends the transmitter and, once the
bus is idle, the receiver. Both programs' output is shown as a terminal would have shown it, then
the transmitter's per-frame counts beside the bus's record and the receiver's counts. With
--memory the resident memory of both programs is sampled every few seconds, and it must not grow
after the first minute. Exit status 0 only when every frame sent crossed the bus and was received
exactly once (and, with --memory, neither program grew).

    two-port-lab.py BUILD_DIR [SECONDS] [--bitrate KBIT] [--memory]
"""

import argparse
import os
import re
import signal
import subprocess
import sys
import time
from pathlib import Path

import pexpect

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "lab"))
from lablib import EFF_FLAG, RTR_FLAG, Burnin, Bus, BusEmu  # noqa: E402

MEMORY_SAMPLE_S = 5
SETTLED_S = 60  # resident memory may grow until then, never after


def tx_args(kbit):
    return ("can0", str(kbit), "0x123", "11", "0", "1", "0", "2")


def rx_args(kbit):
    return ("can1", str(kbit), "0x123", "11", "0", "1", "0", "1")

TX_FRAME = re.compile(r"\[can0\]: ([0-9A-F]{3}|[0-9A-F]{8})#(?:\[R\]|\[\d+\]([0-9A-F]*)): (\d+)\n")
TX_TOTAL = re.compile(r"\ntx cnt: (\d+), rate: [\d.]+, max: [\d.]+, min: [\d.]+ frame/sec\n")
RX_FRAME = re.compile(r"\[can1\]: ([0-9A-F]{3}|[0-9A-F]{8})#(R|[0-9A-F]*): RX count: (\d+)\n")
RX_TOTAL = re.compile(r"\nTotal RX: (\d+), ERR_FRAME: (\d+), WARN_FRAME: (\d+),")


def screen(text):
    """What a terminal shows after printing text: a backspace moves the cursor left without
    erasing, so a rewritten status line shows its last state."""
    lines, row, col = [[]], 0, 0
    for ch in text.replace("\r\n", "\n"):
        if ch == "\n":
            row, col = row + 1, 0
            if row == len(lines):
                lines.append([])
        elif ch == "\r":
            col = 0
        elif ch == "\b":
            col = max(col - 1, 0)
        else:
            line = lines[row]
            line.extend(" " * (col - len(line)))
            if col < len(line):
                line[col] = ch
            else:
                line.append(ch)
            col += 1
    return "\n".join("".join(line).rstrip() for line in lines).rstrip("\n")


def frame_key(ident, remote, data_hex):
    can_id = int(ident, 16) | (EFF_FLAG if len(ident) == 8 else 0) | (RTR_FLAG if remote else 0)
    return can_id, bytes.fromhex(data_hex or "")


def frame_text(key):
    can_id, data = key
    ident = f"{can_id & 0x1FFFFFFF:08X}" if can_id & EFF_FLAG else f"{can_id & 0x7FF:03X}"
    return ident + "#" + ("R" if can_id & RTR_FLAG else data.hex().upper())


def counts(pattern, text, remote_mark):
    out = {}
    for m in pattern.finditer(text):
        remote = m.group(2) is None if remote_mark is None else m.group(2) == remote_mark
        key = frame_key(m.group(1), remote, None if remote else m.group(2))
        out[key] = out.get(key, 0) + int(m.group(3))
    return out


def show(title, result):
    print(f"==== {title} (exit status {result.status})")
    print(screen(result.output))
    print()


def resident_kb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError(f"no VmRSS for process {pid}")


def run_both(program, control, seconds, kbit, memory, runs):
    """Runs the receive test on can1 and the transmit test on can0 on one bus and ends them;
    returns both results, the bus's record and the memory samples [(seconds, tx kB, rx kB)]."""
    emu = BusEmu(control)
    for name in ("can0", "can1"):
        emu.request(f"add b0 {name}")
    bus = Bus(emu, "b0", ["can0", "can1"])
    bus.reset()
    print(f"lab: slcan controllers can0 and can1 on one emulated bus; canburnin sets both to {kbit} kbit/s")

    print(f"$ canburnin {' '.join(rx_args(kbit))}    (receive test, can1)")
    rx = Burnin(program, rx_args(kbit), timeout=30)
    runs.append(rx)
    rx.expect("Press Enter to quit RX test")
    print(f"$ canburnin {' '.join(tx_args(kbit))}    (transmit test, can0)")
    tx = Burnin(program, tx_args(kbit), timeout=30)
    runs.append(tx)
    tx.expect("Press Enter to quit TX test")
    print(f"both running; Enter on the transmitter in {seconds:g} s, then on the receiver once the bus is idle")
    sys.stdout.flush()
    samples = []
    start = time.monotonic()
    while (elapsed := time.monotonic() - start) < seconds:
        if memory:
            samples.append((elapsed, resident_kb(tx.child.pid), resident_kb(rx.child.pid)))
        # Reading the output as it comes keeps the pseudo-terminals from filling up.
        for b in (tx, rx):
            try:
                b.child.read_nonblocking(65536, timeout=0)
            except pexpect.TIMEOUT:
                pass
        time.sleep(min(MEMORY_SAMPLE_S if memory else 1, max(seconds - elapsed, 0)))
    if memory:
        samples.append((time.monotonic() - start, resident_kb(tx.child.pid), resident_kb(rx.child.pid)))
    tx_result = tx.stop()
    bus.wait_idle(quiet=0.5, timeout=60)
    rx_result = rx.stop()
    return tx_result, rx_result, bus.record(), samples


def memory_problems(samples):
    """Prints the resident memory at the end of the first minute, at the end and at its highest
    after the first minute; returns what grew."""
    settled = [s for s in samples if s[0] >= SETTLED_S]
    if not settled:
        return [f"the run was too short to watch memory after {SETTLED_S} s"]
    problems = []
    print(f"==== resident memory (kB) after {SETTLED_S} s, at the end, highest after {SETTLED_S} s "
          f"({len(samples)} samples)")
    for column, title in ((1, "transmit test"), (2, "receive test")):
        base, last = settled[0][column], settled[-1][column]
        high = max(s[column] for s in settled)
        print(f"{title:<14} {base:>8} {last:>8} {high:>8}")
        if high > base:
            problems.append(f"the {title}'s resident memory grew from {base} kB to {high} kB")
    print()
    return problems


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("seconds", type=float, nargs="?", default=10.0)
    parser.add_argument("--bitrate", type=int, default=500, help="kbit/s")
    parser.add_argument("--memory", action="store_true")
    args = parser.parse_args()
    build = Path(args.build).resolve()
    seconds = args.seconds
    program = build / "canburnin"
    control = f"/run/demo-busemu-{os.getpid()}.sock"
    emulator = subprocess.Popen([str(build / "lab" / "busemu"), "--control", control],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    runs = []
    try:
        tx_result, rx_result, record, samples = run_both(program, control, seconds, args.bitrate,
                                                         args.memory, runs)
    except Exception as e:  # a hung program, a lost emulator: the outputs so far tell why
        for title, b in zip(("receive test on can1", "transmit test on can0"), runs):
            print(f"==== {title} (stopped)\n{screen(b.output)}\n")
        print(f"VERDICT: FAIL: the run did not finish: {type(e).__name__}: {e}")
        return 1
    finally:
        for b in runs:
            b.kill()
        emulator.send_signal(signal.SIGTERM)
        try:
            emulator.wait(10)
        except subprocess.TimeoutExpired:
            emulator.kill()
    print()
    show("transmit test on can0", tx_result)
    show("receive test on can1", rx_result)

    sent = counts(TX_FRAME, tx_result.output, None)
    received = counts(RX_FRAME, rx_result.output, "R")
    on_bus = {}
    for key, count in record.items():
        on_bus[(key.sender, key.can_id, key.data)] = count
    from_can0 = {(i, d): n for (s, i, d), n in on_bus.items() if s == "can0"}
    strangers = sum(n for (s, _, _), n in on_bus.items() if s != "can0")

    print("==== per frame: sent (transmit summary), on the bus (emulator record), received (receive summary)")
    keys = sorted(set(sent) | set(from_can0) | set(received))
    print(f"{'frame':<24} {'sent':>10} {'on bus':>10} {'received':>10}")
    for key in keys:
        print(f"{frame_text(key):<24} {sent.get(key, 0):>10} {from_can0.get(key, 0):>10} {received.get(key, 0):>10}")
    tx_total = TX_TOTAL.search("\n" + tx_result.output)
    rx_total = RX_TOTAL.search("\n" + rx_result.output)
    total_sent = sum(sent.values())
    print(f"{'all frames':<24} {total_sent:>10} {sum(from_can0.values()):>10} {sum(received.values()):>10}")
    print()

    problems = memory_problems(samples) if args.memory else []
    if tx_result.status != 0 or rx_result.status != 0:
        problems.append(f"exit statuses {tx_result.status} and {rx_result.status}")
    if not tx_total or int(tx_total.group(1)) != total_sent:
        problems.append("the transmit summary's total does not match its frame counts")
    if not rx_total or int(rx_total.group(1)) != sum(received.values()):
        problems.append("the receive summary's total does not match its pattern counts")
    elif rx_total.group(2, 3) != ("0", "0"):
        problems.append(f"error frames received: {rx_total.group(2)} errors, {rx_total.group(3)} warnings")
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
        print(f"VERDICT: FAIL: the run broke down: {type(e).__name__}: {e}")
        sys.exit(1)
