#!/usr/bin/python3
"""Takes the metrics files of real runs in the virtual lab, the series the alerting rules are
tested on (tests/monitoring/fixture/lab). Run it again after a change to what the files hold:

    lab/run -- /usr/bin/python3 tests/monitoring/capture-fixture.py [BUILD_DIR]

Three runs of canburnin-pair at 500 kbit/s on slcan controllers of one emulated bus, each with
--metrics DIR, whose files are copied once a second as a collector would read them (folder
RUN/NN/, NN the second):
  pass       can0 -> can1 for 4 s: PASS
  bus-off    can0 -> can1 for 10 s: after 3 s an error burst on can1, which turns error-passive;
             after 5 s can0 goes bus-off: FAIL
  all        --all can0 can1 can2 for 3 s: PASS
"""

import shutil
import subprocess
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "lab"))
from lablib import Bus, build_dir, bus_emulator  # noqa: E402

OUT = Path(__file__).resolve().parent / "fixture" / "lab"


def run(build, emu, name, ports, args, events=()):
    for port in ports:
        emu.request(f"add b0 {port}")
    bus = Bus(emu, "b0", ports)
    bus.reset()
    metrics = Path("/tmp") / f"capture-{name}"
    shutil.rmtree(metrics, ignore_errors=True)
    metrics.mkdir()
    pair = subprocess.Popen([str(build / "canburnin-pair"), "--metrics", str(metrics), *args],
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    start, second, events = time.monotonic(), 0, list(events)
    while True:
        done = pair.poll() is not None
        files = sorted(metrics.glob("*.prom"))
        if files:
            snap = OUT / name / f"{second:02d}"
            snap.mkdir(parents=True, exist_ok=True)
            for f in files:
                # The build tree's path stands in the command line: shown as an installed station's.
                text = f.read_text().replace(str(build / "canburnin"), "/usr/bin/canburnin")
                (snap / f.name).write_text(text)
            second += 1
        if done:
            break
        while events and time.monotonic() - start >= events[0][0]:
            events.pop(0)[1](bus)
        time.sleep(1)
    print(pair.stdout.read())
    for port in ports:
        emu.request(f"remove {port}")
    return pair.returncode


def burst_and_passive(bus):
    bus.error("can1", "ssssssss")
    bus.state("can1", "p", rx=128, tx=0)


def bus_off(bus):
    bus.state("can0", "b", rx=256, tx=256)


def main():
    build = Path(sys.argv[1]).resolve() if len(sys.argv) > 1 else build_dir()
    shutil.rmtree(OUT, ignore_errors=True)
    with bus_emulator(build, "capture") as (_, emu):
        results = [run(build, emu, "pass", ["can0", "can1"], ["can0", "can1", "500", "4"]),
                   run(build, emu, "bus-off", ["can0", "can1"], ["can0", "can1", "500", "10"],
                       [(3, burst_and_passive), (5, bus_off)]),
                   run(build, emu, "all", ["can0", "can1", "can2"], ["--all", "can0", "can1", "can2", "500", "3"])]
    print("exit statuses:", results)
    return 0 if results == [0, 1, 0] else 1


if __name__ == "__main__":
    sys.exit(main())
