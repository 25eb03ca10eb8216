"""The bus load the transmit test gives and the one --load asks for, held to the bus emulator's
own clock: the wire time of every frame it carried over the time from its first frame's start
to its last frame's end."""
import re

import pytest

from lablib import ip_link

LOAD = re.compile(r"tx cnt: (\d+), .*, load: (\d+\.\d) % \(run (\d+\.\d) %\)")


def tx_args(iface, kbit, delay=0):
    return (iface, kbit, "0x123", "11", str(delay), "1", "0", "2")


def bus_load(bus, bitrate):
    """Per cent of the bus's time its frames took, by the emulator's clock."""
    st = bus.status()["bus"]
    total, longest = bus.wire_time(bitrate)
    assert st["frames"] > 0, st
    return 100.0 * total / (st["last_start"] - st["first_start"] + longest)


def run_tx(canburnin, bus, bitrate, *options, seconds=10):
    result = canburnin("-t", str(seconds), *options, *tx_args("can0", str(bitrate // 1000)),
                       timeout=seconds + 60).wait()
    assert result.status == 0, result
    bus.wait_idle()
    return result


RX_LOAD = re.compile(r"RX: (\d+), .*, load: (\d+\.\d) % \(run (\d+\.\d) %\)")


def test_a_flood_fills_the_bus_by_its_clock_and_by_the_tests_figure(make_bus, canburnin):
    bus = make_bus("b0", ["can0", "can1"], bitrate=125000, up=True)
    rx = canburnin("can1", "125", "0x123", "11", "0", "1", "0", "1")
    rx.expect("Press Enter to quit RX test")
    result = run_tx(canburnin, bus, 125000)
    received = rx.stop()
    assert received.status == 0, received
    # The receiver counts what crossed the bus: the whole seconds of the flood are the whole bus.
    # A second's figure is what the test read in it, and a busy guest reads frames of one second
    # in the next (94.4 % then 105.8 %): together they are the bus's, and no second is far off.
    seconds = [float(s) for _, s, _ in RX_LOAD.findall(received.output.replace("\b", "\n"))]
    assert len(seconds) >= 8, received.output
    assert 99.0 <= sum(seconds[1:8]) / 7 <= 100.5, seconds
    assert all(90.0 <= s <= 110.0 for s in seconds[1:8]), seconds
    assert 99.0 <= bus_load(bus, 125000) <= 100.0
    lines = [(int(c), float(s), float(r)) for c, s, r in LOAD.findall(result.output.replace("\b", "\n"))]
    assert len(lines) >= 8, result.output
    # The test counts a frame once the driver takes it: in the first second the adapter also
    # takes the frames it holds ahead of the bus, and the run's figure carries them. Every
    # second after it is the bus's, together, as the receiver's are: one status line's reading of
    # the driver's confirmations can be ahead of the next one's.
    after_first = [s for _, s, _ in lines[1:]]
    assert 99.0 <= sum(after_first) / len(after_first) <= 100.5, lines
    assert all(90.0 <= s <= 110.0 for s in after_first), lines
    assert lines[-1][2] >= 99.0, lines


@pytest.mark.parametrize("bitrate", [125000, 500000])
@pytest.mark.parametrize("pct", [20, 50, 90])
def test_load_paces_the_frames_to_the_share_asked_for(make_bus, canburnin, bitrate, pct):
    bus = make_bus("b0", ["can0", "can1"], bitrate=bitrate, up=True)
    result = run_tx(canburnin, bus, bitrate, "--load", str(pct))
    measured = bus_load(bus, bitrate)
    assert abs(measured - pct) <= 2.0, (measured, result.output[-400:])
    lines = [(int(c), float(s), float(r)) for c, s, r in LOAD.findall(result.output.replace("\b", "\n"))]
    assert abs(lines[-1][2] - pct) <= 2.0, lines


@pytest.mark.parametrize("options, delay, refusal", [
    (["--load", "50"], 100, "--load sets the pace itself: <tx cycle delay> must be 0, not 100"),
    (["--load", "0"], 0, 'bad value for --load: "0" (per cent of the bus\'s time, 0.01 to 100)'),
], ids=["cycle-delay", "zero"])
def test_load_refusals_change_nothing(make_bus, canburnin, options, delay, refusal):
    bus = make_bus("b0", ["can0", "can1"], bitrate=125000)
    before = ip_link("can0")
    result = canburnin("-t", "2", *options, *tx_args("can0", "500", delay)).wait()
    assert result.status == 1, result
    assert refusal + "\n" in result.output, result.output
    after = ip_link("can0")
    assert after["operstate"] == before["operstate"]
    assert after["linkinfo"] == before["linkinfo"]
    assert bus.counts() == {}
