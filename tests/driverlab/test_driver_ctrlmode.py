"""The controller-mode reset on the kernel's real drivers: a reset turns listen-only and one-shot
off and bus-error reporting on, as far as the controller supports them, and leaves every other
mode as it was; a controller that needs no reset keeps its modes."""

import pytest

from driverlib import bring_up, info, links


@pytest.mark.parametrize("driver, rate, other_mode, after", [
    ("sja1000", "500", "triple-sampling", {"TRIPLE-SAMPLING", "BERR-REPORTING"}),
    ("ctucanfd", "500", "presume-ack", {"PRESUME-ACK", "BERR-REPORTING"}),
    ("ctucanfd", "500/2000", "presume-ack", {"PRESUME-ACK", "BERR-REPORTING", "FD"}),
])
def test_reset_turns_listen_only_and_one_shot_off_and_bus_error_reporting_on(
        request, canburnin, set_link, driver, rate, other_mode, after):
    name = request.getfixturevalue(driver)[0]
    set_link(name, "bitrate", 250000, "listen-only", "on", "one-shot", "on",
             "berr-reporting", "off", other_mode, "on", up=True)
    status, lines = bring_up(canburnin, name, rate)
    assert (status, lines[-1]) == (0, f"init_canbus: init canbus: {name} ok"), lines
    link = links()[name]
    assert set(info(link).get("ctrlmode", [])) == after
    assert "UP" in link["flags"] and info(link)["bittiming"]["bitrate"] == 500000


def test_controller_that_needs_no_reset_keeps_its_modes(canburnin, sja1000, set_link):
    name = sja1000[0]
    set_link(name, "bitrate", 500000, "listen-only", "on", "one-shot", "on", up=True)
    assert bring_up(canburnin, name, "500") == (0, [f"init_canbus: init canbus: {name} ok"])
    assert set(info(links()[name])["ctrlmode"]) == {"LISTEN-ONLY", "ONE-SHOT"}
