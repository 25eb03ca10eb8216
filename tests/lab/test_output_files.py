"""The files a run leaves, as root: a device, a FIFO or a link stays what it was, nothing planted
in a folder is written through, a FIFO without a reader is refused instead of waited on, and a
full disk is found before the test or costs whole timeline lines only.

Device nodes and FIFOs are made on the guest's own tmpfs (pytest's tmp_path), full disks on small
tmpfs mounts inside it."""

import json
import os
import stat
import subprocess
import threading

import pytest
from lablib import wait_for

RX = ["vcan0", "0", "0x123", "11", "0", "1", "0", "1"]  # a receive test on vcan0


def run_canburnin(build_dir, *args, timeout=60):
    """canburnin without a terminal: (exit status, standard output and error together)."""
    p = subprocess.run([str(build_dir / "canburnin"), *map(str, args)], stdin=subprocess.DEVNULL,
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=timeout)
    return p.returncode, p.stdout


def null_node(path):
    """A character device node of the null device, on the guest's tmpfs."""
    os.mknod(path, 0o666 | stat.S_IFCHR, os.makedev(1, 3))
    return path


def kind(path):
    return stat.S_IFMT(os.lstat(path).st_mode)


class FifoReader:
    """Reads everything written to a FIFO by any number of writers, one after another, until
    stopped: the text of each opening in turn."""

    def __init__(self, path):
        os.mkfifo(path)
        self.path, self.texts, self.stopping = path, [], False
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        while not self.stopping:
            with open(self.path, "rb") as f:  # waits for a writer
                self.texts.append(f.read().decode())

    def stop(self):
        self.stopping = True
        with open(self.path, "wb"):  # lets the last open return
            pass
        self.thread.join(10)
        return [t for t in self.texts if t]


@pytest.fixture
def small_tmpfs(tmp_path):
    """Factory: small_tmpfs(pages_free) -> a folder on a tmpfs of its own with that many 4 KiB
    pages left, the rest filled. Unmounted at teardown."""
    mounted = []

    def make(pages_free):
        folder = tmp_path / f"fs{len(mounted)}"
        folder.mkdir()
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k", "tmpfs", str(folder)], check=True)
        mounted.append(folder)
        with open(folder / "filler", "wb") as f:
            f.write(b"\0" * (16 - pages_free) * 4096)
        return folder

    yield make
    for folder in mounted:
        subprocess.run(["umount", str(folder)], check=True)


@pytest.mark.parametrize("what", ["device", "link to a device", "FIFO with a reader", "link to a file"])
def test_a_path_that_is_no_regular_file_stays_what_it_is(make_vcan, build_dir, tmp_path, what):
    make_vcan("vcan0")
    report, metrics = tmp_path / "report", tmp_path / "metrics"
    reader = None
    if what == "device":
        null_node(report)
        null_node(metrics)
    elif what == "link to a device":
        null_node(tmp_path / "null")
        os.symlink("null", report)
        os.symlink("null", metrics)
    elif what == "FIFO with a reader":
        reader = FifoReader(report)
        metrics = tmp_path / "metrics.prom"
    else:
        (tmp_path / "kept").mkdir()
        for name in ("r.json", "m.prom"):
            (tmp_path / "kept" / name).write_text("old\n")
        os.symlink("kept/r.json", report)
        os.symlink("kept/m.prom", metrics)
    try:
        status, out = run_canburnin(build_dir, "--time", "2", "--report", report, "--metrics", metrics, *RX)
    finally:
        texts = reader.stop() if reader else []
    assert status == 0, out
    if what in ("device", "link to a device"):
        node = tmp_path / ("null" if what == "link to a device" else "report")
        assert kind(node) == stat.S_IFCHR and os.stat(node).st_rdev == os.makedev(1, 3)
        assert kind(report) == kind(metrics) == (stat.S_IFLNK if what == "link to a device" else stat.S_IFCHR)
    elif what == "FIFO with a reader":
        assert kind(report) == stat.S_IFIFO
        assert len(texts) == 1 and json.loads(texts[0])["ended"]["by"] == "time", texts
    else:
        assert kind(report) == kind(metrics) == stat.S_IFLNK
        assert json.loads((tmp_path / "kept" / "r.json").read_text())["ended"]["by"] == "time"
        assert "canburnin_running" in (tmp_path / "kept" / "m.prom").read_text()
        assert sorted(os.listdir(tmp_path / "kept")) == ["m.prom", "r.json"]
    # No temporary left beside a name or the file a link leads to.
    assert not [n for n in os.listdir(tmp_path) if n.startswith(".")], os.listdir(tmp_path)


@pytest.mark.parametrize("stdout_to", ["terminal", "file"])
def test_a_report_to_a_descriptor_link_goes_to_standard_output(make_vcan, canburnin, build_dir, tmp_path,
                                                              stdout_to):
    # What /dev/stdout is: a link to the process's own descriptor.
    make_vcan("vcan0")
    stdout = tmp_path / "stdout"
    os.symlink("/proc/self/fd/1", stdout)
    if stdout_to == "terminal":
        result = canburnin("--time", "2", "--report", stdout, *RX).wait()
        status, out = result.status, result.output
    else:
        log = tmp_path / "out.txt"
        with open(log, "w") as f:
            status = subprocess.run([str(build_dir / "canburnin"), "--time", "2", "--report", str(stdout), *RX],
                                    stdin=subprocess.DEVNULL, stdout=f, stderr=subprocess.STDOUT, timeout=60).returncode
        out = log.read_text()
        # The program's lines, then the report after them, in the file the shell opened.
        assert out.startswith("Quorin CANBUS Burnin") and kind(log) == stat.S_IFREG, out
        assert json.loads(out[out.index("\n{\n") + 1:])["ended"]["by"] == "time", out
    assert status == 0, out
    assert '"program": "canburnin"' in out
    assert kind(stdout) == stat.S_IFLNK and os.readlink(stdout) == "/proc/self/fd/1"


def test_a_planted_link_beside_the_metrics_is_not_written_through(make_vcan, build_dir, tmp_path):
    make_vcan("vcan0")
    victim = tmp_path / "victim"
    victim.write_text("precious\n")
    os.symlink(victim, tmp_path / "m.prom.tmp")
    status, out = run_canburnin(build_dir, "--time", "2", "--metrics", tmp_path / "m.prom", *RX)
    assert status == 0, out
    assert victim.read_text() == "precious\n"
    assert "canburnin_exit_status" in (tmp_path / "m.prom").read_text()


def test_pair_writes_through_no_link_in_its_folder_and_replaces_no_device(make_bus, build_dir, tmp_path):
    make_bus("b0", ["can0", "can1"])
    kept, victim = tmp_path / "kept", tmp_path / "victim"
    kept.mkdir()
    victim.write_text("precious\n")
    for log in ("tx.log", "rx.log"):
        os.symlink(victim, kept / log)
    null_node(tmp_path / "null")
    os.symlink("null", tmp_path / "junit")
    p = subprocess.run([str(build_dir / "canburnin-pair"), "--keep", str(kept), "--report", str(tmp_path / "null"),
                        "--junit", str(tmp_path / "junit"), "can0", "can1", "500", "3"],
                       stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                       timeout=120)
    assert p.returncode == 0, p.stdout
    assert victim.read_text() == "precious\n"
    for log in ("tx.log", "rx.log"):
        assert kind(kept / log) == stat.S_IFREG and "Quorin CANBUS Burnin" in (kept / log).read_text()
    assert kind(tmp_path / "null") == stat.S_IFCHR and kind(tmp_path / "junit") == stat.S_IFLNK


def test_a_timeline_fifo_without_a_reader_is_refused_at_once(make_vcan, build_dir, tmp_path):
    make_vcan("vcan0")
    fifo = tmp_path / "timeline"
    os.mkfifo(fifo)
    status, out = run_canburnin(build_dir, "--time", "2", "--timeline", fifo, *RX, timeout=30)
    assert status == 1
    assert f"timeline: {fifo}: no process reads this FIFO" in out
    assert "RX test" not in out, out  # refused before the test


def test_a_timeline_fifo_with_a_reader_gets_whole_lines(make_vcan, build_dir, tmp_path):
    make_vcan("vcan0")
    fifo = tmp_path / "timeline"
    os.mkfifo(fifo)
    # Open for reading without waiting: the test finds its reader there from its start.
    fd = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
    try:
        status, out = run_canburnin(build_dir, "--time", "3", "--timeline", fifo, *RX)
        text = os.read(fd, 1 << 16).decode()
    finally:
        os.close(fd)
    assert status == 0, out
    lines = [json.loads(line) for line in text.splitlines()]
    assert text.endswith("\n") and len(lines) >= 3 and lines[-1]["type"] == "end", text


def test_a_report_on_a_full_disk_is_refused_before_the_test(make_vcan, build_dir, small_tmpfs):
    make_vcan("vcan0")
    full = small_tmpfs(0)
    status, out = run_canburnin(build_dir, "--time", "2", "--report", full / "r.json", *RX)
    assert status == 1, out
    assert f"report: no room for " in out and f" bytes beside {full / 'r.json'}: No space left on device" in out
    assert "RX test" not in out, out
    assert sorted(os.listdir(full)) == ["filler"]


def test_a_timeline_that_fills_the_disk_keeps_whole_lines_and_says_what_is_missing(
        make_vcan, build_dir, small_tmpfs, tmp_path):
    make_vcan("vcan0")
    full = small_tmpfs(1)
    timeline, metrics = full / "t.timeline", tmp_path / "m.prom"
    status, out = run_canburnin(build_dir, "--time", "15", "--report", tmp_path / "r.json",
                                "--timeline", timeline, *RX)
    assert status == 0, out
    text = timeline.read_text()
    assert text.endswith("\n"), text[-200:]
    lines = [json.loads(line) for line in text.splitlines()]  # no line glued onto a cut one
    assert lines and all(ln["type"] == "second" for ln in lines)
    said = [ln for ln in out.splitlines() if ln.startswith("timeline: ")]
    assert len(said) == 1, (out, [len(line) for line in text.splitlines()])
    assert "the lines of " in said[0], (said, [len(line) for line in text.splitlines()])
    missed = int(said[0].split("the lines of ")[1].split()[0])
    assert said[0] == (f"timeline: write failed (No space left on device): the lines of {missed} seconds "
                       "and the end line were not written"), said
    # Every second has its line, written or counted as missing.
    duration = json.loads((tmp_path / "r.json").read_text())["duration_s"]
    assert abs(len(lines) + missed - int(duration)) <= 1, (len(lines), missed, duration)


def test_metrics_on_a_disk_that_fills_keep_their_last_whole_text(make_vcan, build_dir, small_tmpfs):
    make_vcan("vcan0")
    full = small_tmpfs(8)
    metrics = full / "m.prom"
    p = subprocess.Popen([str(build_dir / "canburnin"), "--time", "5", "--metrics", str(metrics), *RX],
                         stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    try:
        wait_for(lambda: metrics.exists(), timeout=30, what="the first metrics")
        fd = os.open(full / "more", os.O_WRONLY | os.O_CREAT)
        try:
            with pytest.raises(OSError):
                while True:
                    os.write(fd, b"\0" * 4096)
        finally:
            os.close(fd)
        out = p.communicate(timeout=60)[0]
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()
    assert p.returncode == 0, out
    text = metrics.read_text()
    assert text.endswith("\n") and "canburnin_running" in text, text
    assert sorted(os.listdir(full)) == ["filler", "m.prom", "more"]
    assert out.count("metrics: ") == 1, out
