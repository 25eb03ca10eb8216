"""The canburnin program on a pseudo-terminal: refusals, argument conversion and console state.

Command lines that pass every check use the name nosuchcan0: once the bring-up is real, any
existing interface named here would be reconfigured on this host.
"""
import fcntl
import json
import os
import pty
import subprocess
import termios

import pexpect
import pytest

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BINARY = os.path.abspath(os.environ.get("CANBURNIN") or os.path.join(REPO, "build", "canburnin"))

BANNER = "Quorin CANBUS Burnin version v1.03"
NO_CAN = "nosuchcan0"


def usage_lines(path):
    return [
        "Quorin CANBUS Burnin app.",
        "Usage:",
        f"  {path} <can> <bitrate>[/<fd rate>][/<data size>] <id> <id_bits> <tx cycle delay>"
        " <tx diff id num> <tx wait time> <tx/rx mode>",
        "    <can>: can bus index, e.g. can0",
        "    <bitrate>: 10/20/50/100/125/250/500/800/1000 kbits",
        "    <fd rate>: 1000/2000/4000/5000 kbits",
        "    <data size>: CAN: 0~8, CANFD: 0~64",
        "    <id>: can id",
        "    <id_bits>: 11: SFF, 29: EFF",
        "    <tx frame delay>: frame delay (us)",
        "    <tx diff id num>: number different id",
        "    <tx wait time>: non-used",
        "    <tx/rx mode>: 1: RX, 2: Tx",
    ]


USAGE = usage_lines(BINARY)


@pytest.fixture(scope="module", autouse=True)
def binary_present():
    if not os.access(BINARY, os.X_OK):
        pytest.fail(f"{BINARY} is not built (set CANBURNIN to the program)")


def run_on_pty(args, program=BINARY):
    """Runs the program with a pseudo-terminal as its console; returns (lines, exit status)."""
    child = pexpect.spawn(program, list(args), encoding="utf-8", timeout=30)
    child.expect(pexpect.EOF)
    child.close()
    text = child.before.replace("\r\n", "\n")
    assert text.endswith("\n") or text == ""
    return text.splitlines(), child.exitstatus


def cmdline(can=NO_CAN, rate="500", ident="0x123", bits="11", delay="0", groups="1",
            wait="0", mode="1"):
    return [can, rate, ident, bits, delay, groups, wait, mode]


REFUSALS = [
    pytest.param([], "param failed", id="no-arguments"),
    pytest.param(cmdline()[:7], "param failed", id="seven-arguments"),
    pytest.param(cmdline(bits="12"), "CANID_Bits error, 12", id="width-12"),
    pytest.param(cmdline(bits="0x1c"), "CANID_Bits error, 28", id="width-hex-28"),
    pytest.param(cmdline(bits="027"), "CANID_Bits error, 23", id="width-octal-23"),
    pytest.param(cmdline(bits="0b1100"), "CANID_Bits error, 12", id="width-binary-12"),
    pytest.param(cmdline(bits="0b2"), "CANID_Bits error, 0", id="width-no-binary-digit"),
    pytest.param(cmdline(bits="0b"), "CANID_Bits error, 0", id="width-bare-binary-prefix"),
    pytest.param(cmdline(bits="bits"), "CANID_Bits error, 0", id="width-letters"),
    pytest.param(cmdline(bits="99999999999999999999"),
                 'bad value for <id_bits>: "99999999999999999999" does not fit 32 bits',
                 id="width-beyond-32-bits"),
    pytest.param(cmdline(bits="4294967307"), 'bad value for <id_bits>: "4294967307" does not fit 32 bits',
                 id="width-would-be-11"),
    pytest.param(cmdline(groups="0"), "can_tx_diff_id_nums < 1, 0", id="groups-0"),
    pytest.param(cmdline(groups="-3"), "can_tx_diff_id_nums < 1, -3", id="groups-negative"),
    pytest.param(cmdline(groups="many"), "can_tx_diff_id_nums < 1, 0", id="groups-letters"),
    pytest.param(cmdline(groups="0x10"), "can_tx_diff_id_nums < 1, 0", id="groups-decimal-only"),
    pytest.param(cmdline(groups="2147483648"), "can_tx_diff_id_nums < 1, -2147483648",
                 id="groups-low-32-bits"),
    pytest.param(cmdline(groups="4294967296"),
                 'bad value for <tx diff id num>: "4294967296" does not fit 32 bits', id="groups-2-to-32"),
    pytest.param(cmdline(groups="4294967297"),
                 'bad value for <tx diff id num>: "4294967297" does not fit 32 bits',
                 id="groups-would-be-1"),
    pytest.param(cmdline(groups="99999999999999999999"),
                 'bad value for <tx diff id num>: "99999999999999999999" does not fit 32 bits',
                 id="groups-beyond-64-bits"),
    pytest.param(cmdline(mode="3"), "can_tx_rx_mode error, 3", id="mode-3"),
    pytest.param(cmdline(mode="4294967298"), 'bad value for <tx/rx mode>: "4294967298" does not fit 32 bits',
                 id="mode-would-be-2"),
    pytest.param(cmdline(ident="99999999999999999999"),
                 'bad value for <id>: "99999999999999999999" does not fit 32 bits', id="id-beyond-64-bits"),
    # A delay with a unit would be read as its number: 1ms as 1 us.
    *[pytest.param(cmdline(delay=delay), f'bad value for <tx cycle delay>: "{delay}" is not a whole '
                   'number of microseconds', id=f"delay-{name}")
      for delay, name in [("1ms", "unit"), ("1.5", "decimals"), ("", "empty"), (" 5", "space"),
                          ("0x64", "hex"), ("fast", "letters")]],
    pytest.param(cmdline(delay="99999999999999999999"),
                 'bad value for <tx cycle delay>: "99999999999999999999" does not fit 32 bits',
                 id="delay-beyond-32-bits"),
    # A rate misread would be set on the controller (or, as 0, keep whatever it has).
    *[pytest.param(cmdline(rate=rate), f'bad value for <bitrate>: "{rate}" is not '
                   '<bitrate>[/<fd rate>][/<data size>] in numbers (kbit/s, at most 3 decimals)',
                   id=f"rate-{name}")
      for rate, name in [("fast", "letters"), ("", "empty"), ("500k", "unit"),
                         ("500/2M", "fd-unit"), ("500/2000/64b", "size-unit"),
                         ("/2000", "no-nominal"), ("-500", "negative"), (" 500", "space"),
                         ("33,3", "decimal-comma"), ("33.", "bare-point")]],
    # Rates are whole bit/s: kbit/s with at most three decimals.
    pytest.param(cmdline(rate="33.3333"), 'bad value for <bitrate>: "33.3333" has more than 3 '
                 'decimals (kbit/s to the whole bit/s)', id="rate-four-decimals"),
    pytest.param(cmdline(rate="500/2000.0001"), 'bad value for <bitrate>: "500/2000.0001" has more '
                 'than 3 decimals (kbit/s to the whole bit/s)', id="fd-rate-four-decimals"),
    pytest.param(cmdline(rate="4294968"), 'bad value for <bitrate>: "4294968" is above '
                 '4294967.295 kbit/s', id="rate-beyond-32-bits"),
    pytest.param(cmdline(mode="0"), "can_tx_rx_mode error, 0", id="mode-0"),
    pytest.param(cmdline(mode=""), "can_tx_rx_mode error, 0", id="mode-empty"),
    pytest.param(cmdline(mode="0x1"), "can_tx_rx_mode error, 0", id="mode-decimal-only"),
    pytest.param(cmdline(mode="-1"), "can_tx_rx_mode error, -1", id="mode-negative"),
    pytest.param(cmdline(mode="rx"), "can_tx_rx_mode error, 0", id="mode-letters"),
    pytest.param(cmdline(bits="28", groups="0", mode="9"), "CANID_Bits error, 28",
                 id="width-checked-first"),
    pytest.param(cmdline(groups="0", mode="9"), "can_tx_diff_id_nums < 1, 0",
                 id="groups-checked-before-mode"),
    pytest.param(cmdline(can="any", mode="7"), "can_tx_rx_mode error, 7", id="any-is-checked-too"),
]


@pytest.mark.parametrize("args, message", REFUSALS)
def test_refused_command_line(args, message):
    lines, status = run_on_pty(args)
    assert lines == [BANNER, message] + USAGE
    assert status == 1


# Accepted command lines go on to the bring-up of an interface that does not exist, which fails:
# the bring-up's own lines come between the banner and "init fd failed", and no usage is printed.
ACCEPTED = [
    pytest.param(cmdline(), id="plain"),
    pytest.param(cmdline(mode="2"), id="transmit"),
    pytest.param(cmdline(mode="1x"), id="mode-stops-at-letter"),
    pytest.param(cmdline(mode=" +2"), id="mode-space-and-sign"),
    pytest.param(cmdline(bits="0x1d"), id="width-hex"),
    pytest.param(cmdline(bits="0X1D"), id="width-hex-upper"),
    pytest.param(cmdline(bits="013"), id="width-octal"),
    pytest.param(cmdline(bits="035"), id="width-octal-29"),
    pytest.param(cmdline(bits="0b1011"), id="width-binary"),
    pytest.param(cmdline(bits="0B11101"), id="width-binary-upper"),
    pytest.param(cmdline(bits=" 29"), id="width-leading-space"),
    pytest.param(cmdline(bits="29bits"), id="width-stops-at-letter"),
    pytest.param(cmdline(groups="2147483647"), id="groups-largest"),
    pytest.param(cmdline(delay="4294967295"), id="delay-all-32-bits"),
    pytest.param(cmdline(delay="+200"), id="delay-signed"),
    pytest.param(cmdline(groups="3x"), id="groups-stops-at-letter"),
    pytest.param(cmdline(ident="-1", bits="29"), id="id-negative"),
    pytest.param(cmdline(ident="zzz"), id="id-letters"),
    pytest.param(cmdline(ident="0xFFFFFFFF", bits="29"), id="id-all-32-bits"),
    pytest.param(cmdline(rate="500//12"), id="rate-empty-fd-field"),
    pytest.param(cmdline(rate="1000/5000/64/9"), id="rate-four-fields"),
    pytest.param(cmdline(delay="-1"), id="delay-negative"),
    pytest.param(cmdline(wait=""), id="wait-empty"),
    pytest.param(cmdline(wait="not a number"), id="wait-any-text"),
    pytest.param(cmdline() + ["extra", "0", "-x"], id="extra-arguments-ignored"),
]


@pytest.mark.parametrize("args", ACCEPTED)
def test_accepted_command_line_reaches_bringup(args):
    lines, status = run_on_pty(args)
    assert lines[0] == BANNER
    assert lines[-1] == "init fd failed"
    assert USAGE[0] not in lines
    assert status == 1


@pytest.mark.parametrize("stdin", ["devnull", "pipe"])
def test_console_not_a_terminal(stdin):
    source = subprocess.DEVNULL if stdin == "devnull" else subprocess.PIPE
    # Apart from its console, the command line would pass; nothing past the console is reached.
    merged = subprocess.run([BINARY] + cmdline(), stdin=source,
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=30)
    assert merged.stdout.decode() == BANNER + "\ntcgetattr() failed\n" + NOT_A_TERMINAL
    assert merged.returncode == 1
    split = subprocess.run([BINARY] + cmdline(), stdin=source,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=30)
    assert split.stdout.decode() == BANNER + "\n"
    assert split.stderr.decode() == "tcgetattr() failed\n" + NOT_A_TERMINAL
    assert split.returncode == 1


NOT_A_TERMINAL = "standard input is not a terminal: give --time SECONDS to run without one\n"


# The console comes before the arguments: without a terminal, a wrong command line says what the
# console says, and what to do about it.
@pytest.mark.parametrize("args", [pytest.param([], id="no-arguments"),
                                  pytest.param(cmdline(rate="500k"), id="rate-unit"),
                                  pytest.param(cmdline(mode="3"), id="mode-3")])
def test_console_not_a_terminal_says_what_to_do(args):
    p = subprocess.run([BINARY] + args, stdin=subprocess.DEVNULL, capture_output=True, timeout=30)
    assert (p.stdout.decode(), p.stderr.decode(), p.returncode) == (
        BANNER + "\n", "tcgetattr() failed\n" + NOT_A_TERMINAL, 1)


CONSOLE_STATE = (
    "import fcntl, os, termios; "
    "lflag = termios.tcgetattr(0)[3]; "
    "print('icanon=%d echo=%d nonblock=%d' % (bool(lflag & termios.ICANON), "
    "bool(lflag & termios.ECHO), bool(fcntl.fcntl(0, fcntl.F_GETFL) & os.O_NONBLOCK)))"
)


@pytest.mark.parametrize("args", [pytest.param([], id="refused"),
                                  pytest.param(cmdline(rate="fast"), id="refused-rate"),
                                  pytest.param(cmdline(), id="failed-bringup")])
def test_console_given_back_as_found(args):
    # The shell and its children share the terminal's open file, so the state the program leaves
    # behind is what the commands after it see: a station script reads the next serial number.
    script = ('/usr/bin/python3 -c "$CHECK"; "$0" "$@" >/dev/null 2>&1; '
              'echo "status=$?"; /usr/bin/python3 -c "$CHECK"; '
              'read -r serial; echo "read=$? serial=$serial"')
    child = pexpect.spawn("/bin/sh", ["-c", script, BINARY] + args, encoding="utf-8", timeout=30,
                          env=dict(os.environ, CHECK=CONSOLE_STATE))
    child.expect("icanon=. echo=. nonblock=.")
    assert child.after == "icanon=1 echo=1 nonblock=0"
    child.expect("status=1")
    child.expect("icanon=. echo=. nonblock=.")
    assert child.after == "icanon=1 echo=1 nonblock=0"
    child.sendline("A1234")
    child.expect(pexpect.EOF)
    child.close()
    assert child.before.replace("\r\n", "\n").splitlines()[-2:] == ["A1234", "read=0 serial=A1234"]


@pytest.mark.parametrize("args, report_kept", [pytest.param(cmdline(), True, id="failed-bringup"),
                                               pytest.param(cmdline(rate="fast"), False, id="refused")])
def test_closed_standard_output_ends_nothing_early(tmp_path, args, report_kept):
    # Standard output a pipe whose reader has already gone, as after `| head -1`: every line is
    # dropped, yet the program goes its way: its status, its report, the terminal given back.
    report = tmp_path / "r.json"
    read_end, write_end = os.pipe()
    os.close(read_end)
    master, terminal = pty.openpty()
    found = termios.tcgetattr(terminal)
    try:
        proc = subprocess.run([BINARY, "--report", str(report)] + args, stdin=terminal,
                              stdout=write_end, stderr=subprocess.PIPE, timeout=30)
        assert proc.returncode == 1
        assert termios.tcgetattr(terminal) == found
        assert not fcntl.fcntl(terminal, fcntl.F_GETFL) & os.O_NONBLOCK
    finally:
        for fd in (write_end, master, terminal):
            os.close(fd)
    assert report.exists() == report_kept
    if report_kept:
        assert json.loads(report.read_text())["ended"]["stage"] == "bringup"
