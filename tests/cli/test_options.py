"""Options before the eight positional arguments: help, version, refusals, and that the time
limit lets the program run without a terminal. The eight-argument forms are covered by
test_cli.py and must behave as they always did."""
import os
import subprocess

import pytest

from test_cli import BANNER, BINARY, NO_CAN, cmdline, run_on_pty, usage_lines

OPTIONS_HELP = [
    "  Options (before <can>):",
    "    -t, --time SECONDS  end after SECONDS, as Enter, SIGINT, SIGTERM or SIGHUP do",
    "    --report FILE       a JSON report at the end;  --tag KEY=VALUE  copied into it",
    "    --timeline FILE     append a JSON line a second to FILE while the test runs",
    "    --metrics FILE      keep FILE the test's figures, Prometheus text, each second",
    "    --junit FILE        the test as a JUnit case at its end; --junit-class NAME",
    "    --log FILE          every frame sent or received, a candump -L line each",
    "    --sequence          counters in the payloads, checked on receipt (data size 4+)",
    "    --load PCT          transmit: frames take PCT % of the bus's time (to 100)",
    "    -h, --help          this text;  --version  the version line",
]


def full_usage(path=BINARY):
    lines = usage_lines(path)
    lines[2] = lines[2].replace(f"{path} <can>", f"{path} [options] <can>")
    return lines + OPTIONS_HELP


def run_plain(args, stdin=subprocess.DEVNULL):
    """Without a terminal: (stdout lines, stderr text, status)."""
    p = subprocess.run([BINARY] + args, stdin=stdin, capture_output=True, timeout=30)
    return p.stdout.decode().splitlines(), p.stderr.decode(), p.returncode


@pytest.mark.parametrize("args", [["-h"], ["--help"], ["--help"] + cmdline(),
                                  ["-t", "5", "-h", "--report", "r.json"]])
def test_help_needs_no_terminal_and_fits_a_screen(args):
    out, err, status = run_plain(args)
    assert out == [BANNER] + full_usage()
    assert (err, status) == ("", 0)
    assert len(out) <= 24


def test_version_prints_the_version_line():
    assert run_plain(["--version"]) == ([BANNER], "", 0)
    assert run_plain(["--version"] + cmdline()) == ([BANNER], "", 0)


OPTION_REFUSALS = [
    pytest.param(["--bogus"], "unknown option: --bogus", id="unknown-long"),
    pytest.param(["-x"], "unknown option: -x", id="unknown-short"),
    pytest.param(["--help=1"], "option --help takes no value", id="value-for-flag"),
    # A value is taken from the next argument, so only a last option can miss its value.
    pytest.param(["-t"], "option -t needs a value", id="time-missing"),
    pytest.param(["--report"], "option --report needs a value", id="report-missing"),
    pytest.param(["-t", NO_CAN], f'bad value for --time: "{NO_CAN}" (whole seconds, 1 to 315360000)',
                 id="time-takes-the-interface"),
    pytest.param(["--report="], "bad value for --report: empty file name", id="report-empty"),
    pytest.param(["-t", "0"], 'bad value for --time: "0" (whole seconds, 1 to 315360000)',
                 id="time-zero"),
    pytest.param(["--time", "10m"], 'bad value for --time: "10m" (whole seconds, 1 to 315360000)',
                 id="time-unit"),
    pytest.param(["--time=-3"], 'bad value for --time: "-3" (whole seconds, 1 to 315360000)',
                 id="time-negative"),
    pytest.param(["--ready-fd", "x"], 'bad value for --ready-fd: "x" (a descriptor number)',
                 id="ready-fd-not-a-number"),
]


@pytest.mark.parametrize("options, message", OPTION_REFUSALS)
def test_refused_option_says_which_then_the_usage(options, message):
    args = options if "needs a value" in message else options + cmdline()
    lines, status = run_on_pty(args)
    assert lines == [BANNER, message] + full_usage()
    assert status == 1
    # Options are examined before the console, so a script without a terminal sees the same.
    out, err, status = run_plain(args)
    assert (out, err, status) == ([BANNER, message] + full_usage(), "", 1)


@pytest.mark.parametrize("args", [
    pytest.param(["-t", "1"] + cmdline(ident="-5"), id="negative-id-after-options"),
    pytest.param(["--time=1", "--"] + cmdline(mode="2"), id="double-dash"),
    pytest.param(["-t1", "--report", "/tmp/never-written.json"] + cmdline(), id="report"),
])
def test_time_limit_runs_without_a_terminal(args):
    # No "tcgetattr() failed": the command line is accepted and the bring-up is reached (and fails
    # on the missing interface before any test or report).
    out, err, status = run_plain(args)
    assert out[0] == BANNER and out[-1] == "init fd failed", out
    assert "tcgetattr() failed" not in err
    assert status == 1


def test_without_time_limit_a_terminal_is_still_needed():
    out, err, status = run_plain(["--report", "/tmp/r.json"] + cmdline())
    assert (out, err, status) == ([BANNER], "tcgetattr() failed\nstandard input is not a terminal: "
                                  "give --time SECONDS to run without one\n", 1)


# Refused before anything changes, with or without a terminal: an option after the eight
# arguments would be ignored, text that is not UTF-8 would leave the files asked for unreadable.
ARGUMENT_REFUSALS = [
    pytest.param(cmdline(mode="2") + ["--time", "3"],
                 "option --time after the eight arguments: options go before <can>", id="option-after"),
    pytest.param(["-t", "3"] + cmdline() + ["extra", "--report=r.json"],
                 "option --report after the eight arguments: options go before <can>",
                 id="option-after-extra"),
    pytest.param(["-t", "3", "--timeline", "{tmp}/t.jsonl", "--report", "{tmp}/r.json"] + cmdline(),
                 None, id="accepted-for-comparison"),
    pytest.param(["-t", "3", "--report", "{tmp}/r.json"] + cmdline(can=b"can\xff"),
                 "bad value for <can>: not UTF-8 text from byte 4 (0xff): the files asked for name it",
                 id="interface-in-report"),
    pytest.param(["-t", "3", "--metrics", "{tmp}/m.prom"] + cmdline(wait=b"\xed\xa0\x80"),
                 "bad value for <tx wait time>: not UTF-8 text from byte 1 (0xed): the metrics file "
                 "holds the command line", id="command-line-in-metrics"),
    pytest.param(["-t", "3", "--tag", b"serial=A\xfc1"] + cmdline(),
                 "bad value for --tag serial: not UTF-8 text from byte 2 (0xfc)", id="tag-value"),
    pytest.param(["-t", "3", "--tag", "serial=" + "x" * 129] + cmdline(),
                 "bad value for --tag serial: longer than 128 bytes", id="tag-value-too-long"),
]


@pytest.mark.parametrize("args, message", ARGUMENT_REFUSALS)
def test_refused_arguments_say_which_before_anything_changes(args, message, tmp_path):
    args = [a.replace("{tmp}", str(tmp_path)) if isinstance(a, str) else a for a in args]
    for stdin in (subprocess.DEVNULL, subprocess.PIPE):
        out, err, status = run_plain(args, stdin=stdin)
        if message is None:
            assert out[-1] == "init fd failed" and status == 1, out
            continue
        assert (out, err, status) == ([BANNER, message] + full_usage(), "", 1)
        assert list(tmp_path.iterdir()) == []


def test_an_identifier_cut_to_its_width_is_said_once():
    out, err, status = run_plain(["-t", "1"] + cmdline(ident="0x800", mode="2"))
    assert out[:2] == [BANNER, "id 0x800 does not fit 11 bits: sending 0x000"], out
    assert out[-1] == "init fd failed" and status == 1
    assert sum("does not fit" in line for line in out) == 1


def test_report_that_cannot_be_written_is_refused_before_the_bringup(tmp_path):
    target = tmp_path / "missing" / "r.json"
    out, err, status = run_plain(["-t", "1", "--report", str(target)] + cmdline())
    assert out == [BANNER]
    assert err == f"report: cannot create a file beside {target}: No such file or directory\n"
    assert status == 1
    # The folder itself as the report's name.
    out, err, status = run_plain(["-t", "1", "--report", str(tmp_path)] + cmdline())
    assert (out, err, status) == ([BANNER], f"report: cannot replace {tmp_path}: Is a directory\n", 1)
    assert list(tmp_path.iterdir()) == []


def test_junit_file_that_cannot_be_written_is_refused_before_the_bringup(tmp_path):
    target = tmp_path / "missing" / "j.xml"
    out, err, status = run_plain(["-t", "1", "--junit", str(target)] + cmdline())
    assert (out, err, status) == ([BANNER], f"junit: cannot create a file beside {target}: No such file or directory\n", 1)
    out, err, status = run_plain(["-t", "1", "--junit", str(tmp_path)] + cmdline())
    assert (out, err, status) == ([BANNER], f"junit: cannot replace {tmp_path}: Is a directory\n", 1)
    assert list(tmp_path.iterdir()) == []


def test_log_that_cannot_be_written_is_refused_before_the_bringup(tmp_path):
    target = tmp_path / "missing" / "frames.log"
    refusals = [
        (target, f"log: cannot create a file beside {target}: No such file or directory\n"),
        (tmp_path, f"log: cannot replace {tmp_path}: Is a directory\n"),
    ]
    for path, message in refusals:
        assert run_plain(["-t", "1", "--log", str(path)] + cmdline()) == ([BANNER], message, 1)
    assert list(tmp_path.iterdir()) == []
    assert run_plain(["--log=", "-t", "1"] + cmdline())[0][1] == "bad value for --log: empty file name"


def test_ready_descriptor_says_ready_only_once_the_test_runs():
    # A descriptor that is not open is refused before the bring-up.
    out, err, status = run_plain(["-t", "1", "--ready-fd", "57"] + cmdline())
    assert (out, err, status) == ([BANNER, "bad value for --ready-fd: descriptor 57 is not open"], "", 1)
    # A test that never starts (its interface is missing) closes it without the line.
    r, w = os.pipe()
    p = subprocess.run([BINARY, "-t", "1", "--ready-fd", str(w)] + cmdline(), pass_fds=(w,),
                       stdin=subprocess.DEVNULL, capture_output=True, timeout=30)
    os.close(w)
    assert p.stdout.decode().splitlines()[-1] == "init fd failed"
    assert os.read(r, 100) == b""
    os.close(r)


def test_positional_refusals_keep_their_usage_with_options_present():
    lines, status = run_on_pty(["-t", "3"] + cmdline(bits="12"))
    assert lines == [BANNER, "CANID_Bits error, 12"] + usage_lines(BINARY)
    assert status == 1
    lines, status = run_on_pty(["-t", "3", NO_CAN])
    assert lines == [BANNER, "param failed"] + usage_lines(BINARY)
    assert status == 1


# The counter takes the payload's first four bytes: a transmit test whose frames carry fewer is
# refused before the console, the privileges or any interface are looked at. The receive test
# needs no data size of its own.
@pytest.mark.parametrize("rate, carried", [("500/0/3", 3), ("500/2000/0", 0), ("500/0/256", 0)],
                         ids=["three-bytes", "fd-none", "size-wraps-to-0"])
def test_sequence_refuses_frames_too_short_for_the_counter(rate, carried):
    message = f"--sequence needs a <data size> of at least 4: the frames would carry {carried} bytes"
    assert run_plain(["-t", "1", "--sequence"] + cmdline(rate=rate, mode="2")) == ([BANNER, message], "", 1)
    lines, status = run_on_pty(["--sequence"] + cmdline(rate=rate, mode="2"))
    assert (lines, status) == ([BANNER, message], 1)


@pytest.mark.parametrize("args", [cmdline(rate="500/0/4", mode="2"), cmdline(rate="500/0/0", mode="1"),
                                  cmdline(rate="500/2000/64", mode="2")],
                         ids=["four-bytes", "receive-any-size", "fd-64"])
def test_sequence_accepted_goes_on_as_without_it(args):
    assert run_plain(["-t", "1", "--sequence"] + args) == run_plain(["-t", "1"] + args)
