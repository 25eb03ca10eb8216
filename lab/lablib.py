"""Support code for what runs inside the virtual CAN lab (lab/run): the lab suites, the demo and
the benchmarks.

The fixtures in tests/lab/conftest.py wrap these classes; tests normally use the fixtures.
"""

import collections
import contextlib
import io
import json
import os
import re
import signal
import socket
import subprocess
import sys
import threading
import time
from pathlib import Path

import pexpect

REPO = Path(__file__).resolve().parents[1]

EFF_FLAG = 0x80000000
RTR_FLAG = 0x40000000
ERR_FLAG = 0x20000000


def build_dir():
    """The build tree whose binaries the lab tests run: $CANBURNIN_BUILD, or <repo>/build."""
    return Path(os.environ.get("CANBURNIN_BUILD") or REPO / "build").resolve()


def in_lab():
    return os.environ.get("LAB_GUEST") == "1"


def run(cmd, check=True, timeout=60):
    """Runs a command to completion; returns its CompletedProcess with text output."""
    result = subprocess.run(cmd, capture_output=True, text=True, timeout=timeout)
    if check and result.returncode != 0:
        raise AssertionError(f"{' '.join(map(str, cmd))} failed ({result.returncode}): "
                             f"{result.stdout}{result.stderr}")
    return result


def ip_link(name):
    """The parsed JSON object of `ip -details -statistics -json link show NAME`."""
    out = run(["ip", "-details", "-statistics", "-json", "link", "show", name]).stdout
    return json.loads(out)[0]


def interfaces():
    return sorted(os.listdir("/sys/class/net"))


def wait_for(predicate, timeout=30.0, interval=0.02, what="condition"):
    """Polls until predicate() is true; returns its value or raises AssertionError. The time
    limit only bounds how long a failing test waits: the guest may run slowly on a busy host."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise AssertionError(f"timed out after {timeout}s waiting for {what}")
        time.sleep(interval)


def frame_line(frame):
    """An slcan line (without CR) for a frame given as cansend text ("123#11223344",
    "12345678#", "123#R", "123#R4") or already as an slcan line ("t1232AABB")."""
    if frame[:1] in ("t", "T", "r", "R"):
        return frame
    m = re.fullmatch(r"([0-9A-Fa-f]{3}|[0-9A-Fa-f]{8})#(R[0-8]?|(?:[0-9A-Fa-f]{2}\.?){0,8})", frame)
    if not m:
        raise ValueError(f"bad frame text: {frame}")
    ident, body = m.group(1).upper(), m.group(2)
    extended = len(ident) == 8
    if body.startswith("R"):
        return ("R" if extended else "r") + ident + (body[1:] or "0")
    data = body.replace(".", "").upper()
    return ("T" if extended else "t") + ident + str(len(data) // 2) + data


def sequence_counter(data):
    """The counter a sequence-mode payload carries: its first four bytes, little-endian (the low
    32 bits of the sender's counter)."""
    return int.from_bytes(data[:4], "little")


def sequence_payload(can_id, counter, length):
    """The payload a sequence-mode frame of can_id (SocketCAN flags; the remote flag is left
    out) carries for counter, as the manual describes it: the counter's low 32 bits
    little-endian, then the little-endian outputs of splitmix64 seeded with
    counter XOR (can_id * 0x9E3779B97F4A7C15)."""
    mask, gamma = (1 << 64) - 1, 0x9E3779B97F4A7C15
    state = (counter ^ ((can_id & (EFF_FLAG | 0x1FFFFFFF)) * gamma)) & mask
    out = (counter & 0xFFFFFFFF).to_bytes(4, "little")
    while len(out) < length:
        state = (state + gamma) & mask
        z = ((state ^ (state >> 30)) * 0xBF58476D1CE4E5B9) & mask
        z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & mask
        out += (z ^ (z >> 31)).to_bytes(8, "little")
    return out[:length]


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


RecordKey = collections.namedtuple("RecordKey", "sender can_id len data")

def wire_bits(can_id, length, data=b""):
    """The bits a classic frame occupies on a real wire, as the bus emulator times it: SOF to
    the end of the CRC-15 with a stuff bit after every five equal bits, then CRC delimiter, ACK,
    EOF and the 3-bit pause. can_id carries the extended and remote flags as in SocketCAN; a
    remote frame's length is its DLC."""
    bits = "0"
    if can_id & EFF_FLAG:
        ident = can_id & 0x1FFFFFFF
        bits += f"{ident >> 18:011b}11{ident & 0x3FFFF:018b}"
    else:
        bits += f"{can_id & 0x7FF:011b}"
    remote = bool(can_id & RTR_FLAG)
    bits += ("1" if remote else "0") + "00" + f"{length:04b}"
    if not remote:
        bits += "".join(f"{b:08b}" for b in data[:length])
    crc = 0
    for b in bits:
        feedback = (b == "1") != bool(crc & 0x4000)
        crc = (crc << 1) & 0x7FFF
        if feedback:
            crc ^= 0x4599
    bits += f"{crc:015b}"
    wire, run, last = 0, 0, None
    for b in bits:
        wire += 1
        run = run + 1 if b == last else 1
        last = b
        if run == 5:
            wire += 1
            last = "1" if b == "0" else "0"
            run = 1
    return wire + 13


def wire_ns(can_id, length, data, bitrate):
    """How long the emulator's bus takes for the frame, in ns (rounded up, as it does)."""
    return -(-wire_bits(can_id, length, data) * 1000000000 // bitrate)


def line_fps(frames, bitrate):
    """Frames per second a bus carries back to back of `frames`, {(can_id, len, data): count}
    (a RecordKey's fields without its sender will do)."""
    total = sum(frames.values())
    ns = sum(count * wire_ns(can_id, length, data, bitrate) for (can_id, length, data), count in frames.items())
    return total * 1e9 / ns if ns else 0.0


class BusEmu:
    """Client of the bus emulator's control socket (one request, one reply)."""

    def __init__(self, path, timeout=10.0):
        self.path = path
        deadline = time.monotonic() + timeout
        while True:
            self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            try:
                self.sock.connect(path)
                break
            except OSError:
                self.sock.close()
                if time.monotonic() >= deadline:
                    raise
                time.sleep(0.05)
        self.sock.settimeout(timeout)
        self.reader = self.sock.makefile("r", encoding="ascii", newline="\n")

    def request(self, line):
        """Sends one request; returns the words after "ok" and the list lines that follow.
        Raises AssertionError on "err"."""
        self.sock.sendall(line.encode("ascii") + b"\n")
        reply = self.reader.readline().rstrip("\n")
        if not reply.startswith("ok"):
            raise AssertionError(f"busemu: {line}: {reply or 'no reply'}")
        words = reply.split()[1:]
        lines = []
        if line.split()[0] in ("record", "status", "list", "faults"):
            lines = [self.reader.readline().rstrip("\n") for _ in range(int(words[0]))]
        return words, lines

    def close(self):
        self.reader.close()
        self.sock.close()


@contextlib.contextmanager
def bus_emulator(build, name):
    """Runs build/lab/busemu for a script of its own (the benchmarks; the lab suites use their
    fixtures), its control socket $TMPDIR/NAME.sock and its output NAME.log beside it. Yields
    (the emulator's process, a control client); at the end asks it to quit and names an emulator
    that ended badly, with its output."""
    sock = Path(os.environ.get("TMPDIR", "/tmp")) / f"{name}.sock"
    log = open(sock.with_suffix(".log"), "w+")
    emu = subprocess.Popen([str(build / "lab" / "busemu"), "--control", str(sock)], stdout=log, stderr=log)
    client = None
    try:
        client = BusEmu(str(sock))
        yield emu, client
    finally:
        if client is not None:
            try:
                client.request("quit")
            except (AssertionError, OSError):
                pass
            client.close()
        try:
            emu.wait(10)
        except subprocess.TimeoutExpired:
            emu.kill()
            emu.wait()
        if emu.returncode not in (0, None):
            log.seek(0)
            print(f"busemu ended with status {emu.returncode}: {log.read()}", file=sys.stderr)
        log.close()


def set_bitrate(names, bitrate):
    """Brings each interface down, to `bitrate`, and up again, with iproute2."""
    for name in names:
        run(["ip", "link", "set", name, "down"])
        run(["ip", "link", "set", name, "type", "can", "bitrate", str(bitrate)])
        run(["ip", "link", "set", name, "up"])


def _fields(words):
    out = {}
    for w in words:
        k, _, v = w.partition("=")
        out[k] = int(v) if v.lstrip("-").isdigit() else v
    return out


class Bus:
    """One emulated CAN bus with slcan controllers; made by the make_bus fixture."""

    def __init__(self, emu, name, controllers):
        self.emu = emu
        self.name = name
        self.controllers = list(controllers)

    def inject(self, frame, to=None, count=1):
        """Puts a frame on the bus as if another node sent it, `count` times, paced like any
        frame. `to` = a controller name hears it alone; None = every controller of the bus."""
        line = frame_line(frame)
        if to is None:
            self.emu.request(f"inject-bus {self.name} {line} {count}")
        else:
            self.emu.request(f"inject {to} {line} {count}")

    def error(self, controller, codes):
        """The adapter of `controller` reports bus errors: codes is a string of a (ACK),
        b (bit0), B (bit1), c (CRC), f (form), o (rx overrun), O (tx overrun), s (stuff)."""
        self.emu.request(f"adapter {controller} e{len(codes)}{codes}")

    def state(self, controller, state, rx=0, tx=0):
        """The adapter of `controller` reports a state change: state is a (active), w (warning),
        p (passive) or b (bus-off), with the receive and transmit error counters."""
        assert state in ("a", "w", "p", "b"), state
        self.emu.request(f"adapter {controller} s{state}{rx:03d}{tx:03d}")

    def record(self):
        """Every frame that crossed the bus since the last reset:
        {RecordKey(sender, can_id, len, data bytes): count}. can_id carries the extended and
        remote flags as in SocketCAN; injected frames have the sender "inject"."""
        _, lines = self.emu.request(f"record {self.name}")
        rec = {}
        for line in lines:
            sender, can_id, length, data, count = line.split()
            key = RecordKey(sender, int(can_id, 16), int(length),
                            b"" if data == "-" else bytes.fromhex(data))
            rec[key] = int(count)
        return rec

    def wire_time(self, bitrate, sender=None):
        """(ns, longest ns) the frames of the record (from `sender`, or all) take on the wire at
        `bitrate`, stuff bits included, as the bus times them: all of them, and the longest one."""
        times = [(wire_ns(k.can_id, k.len, k.data, bitrate), c) for k, c in self.record().items()
                 if sender is None or k.sender == sender]
        return sum(t * c for t, c in times), max((t for t, _ in times), default=0)

    def line_fps(self, bitrate, sender=None):
        """The line rate of the frames of the record (from `sender`, or all) at `bitrate`: how
        many of them a second the bus carries back to back, in the proportions they crossed."""
        frames = collections.Counter()
        for k, c in self.record().items():
            if sender is None or k.sender == sender:
                frames[(k.can_id, k.len, k.data)] += c
        return line_fps(frames, bitrate)

    def counts(self):
        """Frames on the bus per sender since the last reset: {sender: count}."""
        totals = collections.Counter()
        for key, count in self.record().items():
            totals[key.sender] += count
        return dict(totals)

    def status(self):
        """{"bus": {frames, injected, inject_queue, held, first_start, last_start, idle},
        <controller>: {ifindex, bitrate, open, listen_only, sent, received, discarded, unknown,
        holding, unread, unwritten}}. first_start and last_start are when the first and the last
        frame since the last reset started by the bus's own clock (monotonic ns, -1 before the
        first), idle how long the bus stood free between them with no frame ready."""
        _, lines = self.emu.request(f"status {self.name}")
        out = {}
        for line in lines:
            words = line.split()
            if words[0] == "bus":
                out["bus"] = _fields(words[2:])
            else:
                out[words[0]] = _fields(words[1:])
        return out

    def traffic(self):
        """(frames, frames per second, share of the time busy) since the last reset, by the bus's
        own clock: the frames that started over the time from the first start to the last, and
        the part of that time the bus was not standing free."""
        st = self.status()["bus"]
        span = st["last_start"] - st["first_start"]
        if st["frames"] < 2 or span <= 0:
            return st["frames"], 0.0, 0.0
        return st["frames"], (st["frames"] - 1) * 1e9 / span, (span - st["idle"]) / span

    def reset(self):
        """Clears the record, the counters and the faults."""
        self.emu.request(f"reset {self.name}")

    def fault(self, controller, kind, ident, *args, count=1, skip=0):
        """Makes a fault on the data frames of identifier `ident` that `controller` sends (an
        int, with EFF_FLAG for an extended one): after `skip` of them, the next `count` are
        dropped (kind "drop"), sent twice ("twice"), sent after the next one ("swap"), get
        payload byte args[0] XORed with args[1] ("byte", index, mask), or go out with args[0]
        data bytes ("length", len). It lasts until reset()."""
        text = f"{ident & ~EFF_FLAG:08X}" if ident & EFF_FLAG else f"{ident:03X}"
        values = [f"{a:02X}" if kind == "byte" and i == 1 else str(a) for i, a in enumerate(args)]
        self.emu.request(" ".join(["fault", controller, kind, text, *values, str(count), str(skip)]))

    def faults(self):
        """The bus's faults in the order made: [{controller, kind, id, args, skip, left, held,
        done, frames}]: id with EFF_FLAG for an extended one, args as given, frames the data
        (bytes) of the first 16 frames each acted on, as they were sent."""
        _, lines = self.emu.request(f"faults {self.name}")
        out = []
        for line in lines:
            words = line.split()
            f = dict(controller=words[0], kind=words[1],
                     id=int(words[2], 16) | (EFF_FLAG if len(words[2]) == 8 else 0),
                     args=[w for w in words[3:] if "=" not in w])
            values = dict(w.split("=", 1) for w in words[3:] if "=" in w)
            frames = values.pop("frames")
            f.update({k: int(v) for k, v in values.items()})
            f["frames"] = [b"" if d == "-" else bytes.fromhex(d)
                           for d in frames.split(",")] if f["done"] else []
            out.append(f)
        return out

    def hold(self):
        """Starts no frame until release(): frames sent meanwhile wait, then compete for the bus
        from the release on."""
        self.emu.request(f"hold {self.name}")

    def release(self):
        self.emu.request(f"release {self.name}")

    def wait_frames(self, count, sender=None, timeout=30.0):
        """Waits until `count` frames (from `sender`, or in all) crossed the bus; returns the
        number seen then."""
        def seen():
            c = self.counts()
            n = c.get(sender, 0) if sender else sum(c.values())
            return n if n >= count else 0
        return wait_for(seen, timeout, 0.05, f"{count} frames on bus {self.name}")

    def wait_idle(self, quiet=0.5, timeout=60.0):
        """Waits until the bus carried nothing for `quiet` seconds and nothing waits in the
        emulator; returns the status then."""
        deadline = time.monotonic() + timeout
        last, since = None, time.monotonic()
        while True:
            st = self.status()
            busy = st["bus"]["inject_queue"] or any(
                v.get("holding") or v.get("unread") or v.get("unwritten")
                for k, v in st.items() if k != "bus")
            now = time.monotonic()
            if busy or st["bus"]["frames"] != last:
                last, since = st["bus"]["frames"], now
            elif now - since >= quiet:
                return st
            if now >= deadline:
                raise AssertionError(f"bus {self.name} not idle after {timeout}s")
            time.sleep(0.05)


class Result:
    """A finished program run: output (str, line ends normalised to \\n) and status (exit
    status, or minus the signal number)."""

    def __init__(self, output, status):
        self.output = output
        self.status = status

    def __repr__(self):
        return f"Result(status={self.status}, output={self.output!r})"


class Burnin:
    """The real canburnin on a pseudo-terminal; made by the canburnin fixture. echo=True keeps
    the terminal's echo on, as a console has it; stdout=PATH sends standard output to that file
    (the terminal stays standard input and standard error)."""

    def __init__(self, path, args, timeout=30, echo=False, stdout=None):
        self.log = io.StringIO()
        command, argv = str(path), [str(a) for a in args]
        if stdout is not None:
            argv = ["-c", 'out=$1; shift; exec "$@" > "$out"', "sh", str(stdout), command, *argv]
            command = "/bin/sh"
        self.child = pexpect.spawn(command, argv, encoding="utf-8",
                                   codec_errors="replace", timeout=timeout, echo=echo)
        self.child.logfile_read = self.log
        self.result = None

    @property
    def output(self):
        """Everything the program printed so far, with \\r\\n turned into \\n."""
        return self.log.getvalue().replace("\r\n", "\n")

    def expect(self, text, timeout=None):
        """Waits for literal text in the output. Line ends in `text` are plain newlines, as in
        `output`; the terminal sends them as CR LF."""
        raw = text.replace("\r\n", "\n").replace("\n", "\r\n")
        self.child.expect_exact(raw, timeout=timeout if timeout is not None else -1)

    def expect_re(self, pattern, timeout=None):
        """Waits for a regular expression in the raw terminal output, where line ends are
        CR LF; returns the match."""
        self.child.expect(pattern, timeout=timeout if timeout is not None else -1)
        return self.child.match

    def press_enter(self):
        self.child.send("\r")

    def wait(self, timeout=30):
        """Waits for the program to end by itself; returns its Result."""
        if self.result is None:
            self.child.expect(pexpect.EOF, timeout=timeout)
            self.child.close()
            status = self.child.exitstatus
            if status is None:
                status = -self.child.signalstatus
            self.result = Result(self.output, status)
        return self.result

    def stop(self, timeout=30):
        """Presses Enter, waits for the end; returns the Result."""
        if self.result is None and self.child.isalive():
            self.press_enter()
        return self.wait(timeout)

    def kill(self):
        if self.child.isalive():
            self.child.kill(signal.SIGKILL)
        self.child.close(force=True)


class CanDump:
    """candump on one or more interfaces in the background, in log format, read line by line
    as frames arrive. wait(count) waits for frames; stop() ends it once its output has settled
    and returns the frames as (interface, can_id, data) tuples, can_id with SocketCAN's flags."""

    def __init__(self, *args):
        before = _receive_list_entries()
        self.args = args
        self.lines = []
        # Line-buffered, so that nothing sits in candump's stdio buffer when it is stopped.
        self.proc = subprocess.Popen(["stdbuf", "-oL", "candump", "-L", "-r", "4194304", *args],
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        # Frames sent before its socket is bound would be missed.
        wait_for(lambda: _receive_list_entries() > before or self.proc.poll() is not None,
                 what="candump to bind")
        assert self.proc.poll() is None, f"candump {args}: {self.proc.stderr.read()}"

    def _read(self):
        for line in self.proc.stdout:
            if line.strip():
                self.lines.append(line)

    def wait(self, count, timeout=120.0):
        """Waits until candump printed at least `count` frames."""
        wait_for(lambda: len(self.lines) >= count, timeout, 0.05,
                 f"{count} frames at candump {' '.join(self.args)} (got {len(self.lines)})")

    def frames(self):
        """The frames printed so far, as stop() returns them."""
        return [parse_log_line(line) for line in list(self.lines)]

    def stop(self, stamps=False, settle=0.5):
        """Ends candump after `settle` seconds without new output; returns its frames, each with
        its receive time first if stamps=True. The settling only catches frames beyond those
        expected: wait() for the expected ones first, as a busy host may deliver them late."""
        last, since = -1, time.monotonic()
        while time.monotonic() - since < settle and self.proc.poll() is None:
            if len(self.lines) != last:
                last, since = len(self.lines), time.monotonic()
            time.sleep(0.05)
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        self.proc.wait(30)
        self.reader.join(30)
        err = self.proc.stderr.read()
        assert not err.strip(), f"candump: {err}"
        return [parse_log_line(line, stamps) for line in self.lines]


def _receive_list_entries():
    """Filters registered by CAN raw sockets, over all of the kernel's receive lists."""
    count = 0
    for path in Path("/proc/net/can").glob("rcvlist_*"):
        count += sum(1 for line in path.read_text().splitlines() if line.endswith(" raw"))
    return count


def parse_log_line(line, stamp=False):
    """Parses one candump log line "(stamp) iface ID#DATA" (or ID##<flags><data> for CAN FD)
    into (iface, can_id, data), or (seconds, iface, can_id, data) with stamp=True."""
    when, iface, frame = line.split()
    ident, _, body = frame.partition("#")
    can_id = int(ident, 16)
    if len(ident) == 8 and not can_id & ERR_FLAG:
        can_id |= EFF_FLAG
    if body.startswith("R"):
        can_id, data = can_id | RTR_FLAG, b""
    elif body.startswith("#"):
        data = bytes.fromhex(body[2:])
    else:
        data = bytes.fromhex(body)
    if stamp:
        return float(when.strip("()")), iface, can_id, data
    return iface, can_id, data
