"""The JUnit files as test stations and CI dashboards read them: canburnin --junit for a single
test and canburnin-pair --junit for two ports and for --all. Read back with xmllint and
ElementTree, checking the elements and attributes JUnit readers use."""

import datetime
import json
import shutil
import socket
import subprocess
from xml.etree import ElementTree

import pytest

from lablib import run, wait_for
from test_pair import read_until


def junit_suite(path):
    """The one <testsuite> of a JUnit file, once the file is found well-formed and its counts
    agree with its cases and with <testsuites>; the host and the start's zone are this run's."""
    run(["xmllint", "--noout", str(path)])
    root = ElementTree.parse(path).getroot()
    assert root.tag == "testsuites", root.tag
    suites = root.findall("testsuite")
    assert len(suites) == 1, ElementTree.tostring(root)
    suite = suites[0]
    cases = suite.findall("testcase")
    counted = {"tests": len(cases),
               "failures": sum(c.find("failure") is not None for c in cases),
               "errors": sum(c.find("error") is not None for c in cases),
               "skipped": sum(c.find("skipped") is not None for c in cases)}
    for element in (root, suite):
        assert {k: int(element.get(k)) for k in counted} == counted, element.attrib
    assert float(root.get("time")) == float(suite.get("time")) >= 0
    assert suite.get("hostname") == socket.gethostname()
    stamp = datetime.datetime.fromisoformat(suite.get("timestamp"))
    assert stamp.utcoffset() == datetime.timedelta(0), suite.get("timestamp")
    for c in cases:
        assert c.get("classname") and c.get("name") and float(c.get("time")) >= 0, c.attrib
        assert c.find("failure") is None or c.find("error") is None, c.attrib
        for e in list(c.iter("failure")) + list(c.iter("error")):
            assert e.get("message") and e.get("type") and e.text.startswith(e.get("message")), e.attrib
    return suite


def started(report):
    return datetime.datetime.fromisoformat(report["start"].replace("Z", "+00:00")).replace(microsecond=0)


def properties(suite):
    return {p.get("name"): p.get("value") for p in suite.iter("property")}


# A test that ends as it should is one passed case, named for the test and its port; the
# classname is --junit-class, else the first tag's value, else the program's name.
@pytest.mark.parametrize("options, args, name, classname", [
    (("--tag", "serial=A1234", "--tag", "station=7"),
     ("can0", "500", "0x123", "11", "2000", "1", "0", "2"), "transmit can0", "A1234"),
    (("--junit-class", "rack-3", "--tag", "serial=A1234"),
     ("any", "500", "0x123", "11", "0", "1", "0", "1"), "receive any", "rack-3"),
    ((), ("can1", "500", "0x123", "11", "0", "1", "0", "1"), "receive can1", "canburnin"),
], ids=["transmit, a tag", "receive on any, --junit-class", "receive, neither"])
def test_a_test_that_ends_as_it_should_is_one_passed_case(
        make_bus, canburnin, tmp_path, options, args, name, classname):
    # "any" brings up no interface: it takes those that are up.
    make_bus("b0", ["can0", "can1"], bitrate=500000, up=args[0] == "any")
    junit, report = tmp_path / "junit.xml", tmp_path / "r.json"
    r = canburnin("--time", "2", "--report", report, "--junit", junit, *options, *args).wait(timeout=60)
    assert r.status == 0, r
    suite = junit_suite(junit)
    rep = json.loads(report.read_text())
    assert suite.get("name") == "canburnin"
    assert datetime.datetime.fromisoformat(suite.get("timestamp")) == started(rep)
    (case,) = suite.findall("testcase")
    assert (case.get("name"), case.get("classname")) == (name, classname)
    assert list(case) == [], ElementTree.tostring(case)
    props = properties(suite)
    assert (props["exit_status"], props["ended"], props["total"]) == ("0", "time", str(rep["total"]))
    assert {k[4:]: v for k, v in props.items() if k.startswith("tag:")} == rep["tags"]


# A transmit test whose port goes down: its fatal end, the frames the port's queue lost and its
# status, in one failure. A port that cannot be brought up never ran a test: an error.
def test_a_test_that_did_not_end_as_it_should_fails_its_case(make_bus, canburnin, tmp_path):
    bus = make_bus("b0", ["can0", "can1"], bitrate=500000)
    junit, report = tmp_path / "junit.xml", tmp_path / "r.json"
    b = canburnin("--time", "60", "--report", report, "--junit", junit,
                  "can0", "500", "0x123", "11", "0", "1", "0", "2")
    bus.wait_frames(200, sender="can0")
    run(["ip", "link", "set", "can0", "down"])
    r = b.wait(timeout=60)
    assert r.status == 1, r
    rep = json.loads(report.read_text())
    assert rep["ended"]["by"] == "failure" and rep["not_sent"] > 0, rep["ended"]
    suite = junit_suite(junit)
    (case,) = suite.findall("testcase")
    assert case.get("name") == "transmit can0"
    failure = case.find("failure")
    assert failure.get("type") == "FAIL"
    assert failure.text.split("\n") == [
        f"the test ended by a failure: {rep['ended']['line']}",
        f"{rep['not_sent']} frames accepted by the kernel on can0 were never sent",
        "the test ended with status 1"]
    assert properties(suite)["not_sent"] == str(rep["not_sent"])

    r = canburnin("--time", "2", "--junit", junit, "nosuch0", "500", "0x123", "11", "0", "1", "0", "1").wait()
    assert r.status == 1, r
    (case,) = junit_suite(junit).findall("testcase")
    assert case.get("name") == "receive nosuch0"
    error = case.find("error")
    assert error.get("type") == "bringup" and error.get("message").startswith("the port could not be brought up: ")


# The JUnit file cannot be stored at the end (its folder removed while the test ran): the run
# fails, and the report written before it says the same status.
def test_a_junit_file_that_cannot_be_stored_fails_the_run_and_the_report_says_so(make_bus, canburnin, tmp_path):
    make_bus("b0", ["can0", "can1"], bitrate=500000)
    folder = tmp_path / "junit"
    folder.mkdir()
    report, timeline = tmp_path / "r.json", tmp_path / "t.jsonl"
    b = canburnin("--time", "3", "--report", report, "--timeline", timeline, "--junit", folder / "j.xml",
                  "can1", "500", "0x123", "11", "0", "1", "0", "1")
    wait_for(lambda: timeline.exists() and timeline.read_text().count("\n") >= 1, timeout=30,
             what="the test's first second")
    shutil.rmtree(folder)
    r = b.wait(timeout=30)
    assert r.status == 1, r
    assert "\njunit: " in r.output, r.output[-400:]
    assert json.loads(report.read_text())["exit_status"] == 1
    assert json.loads(timeline.read_text().splitlines()[-1])["exit_status"] == 1


def system_out_parts(case):
    """{"transmit test on can0": its log's tail, ...} from a case's <system-out>."""
    text = case.find("system-out").text
    parts, name = {}, None
    for line in text.splitlines(keepends=True):
        if line.startswith("--- ") and line.endswith(" ---\n"):
            name = line[4:-5]
            parts[name] = ""
        else:
            parts[name] += line
    return parts


def log_tail(path, lines=40, size=4096):
    """The end of a test's log as the JUnit file keeps it: whole lines, at most lines and size."""
    data = path.read_bytes()
    kept = data[-size:]
    if len(data) > size and data[-size - 1:-size] != b"\n":
        kept = kept[kept.index(b"\n") + 1:]
    return b"".join(kept.splitlines(keepends=True)[-lines:]).decode()


# Two ports: one case, its output both tests' logs; the classname as for a single test.
@pytest.mark.parametrize("options, classname", [
    (("--tag", "serial=A1234"), "A1234"),
    (("--junit-class", "rack-3", "--tag", "serial=A1234"), "rack-3"),
    ((), "canburnin-pair"),
], ids=["a tag", "--junit-class", "neither"])
def test_the_pairs_case_carries_both_tests_logs_and_its_classname(
        make_bus, spawn, build_dir, tmp_path, options, classname):
    make_bus("b0", ["can0", "can1"])
    junit, kept = tmp_path / "junit.xml", tmp_path / "kept"
    pair = spawn([build_dir / "canburnin-pair", "--keep", kept, "--report", tmp_path / "verdict.json",
                  "--junit", junit, *options, "can0", "can1", "500", "2"],
                 stdin=subprocess.DEVNULL, stderr=subprocess.STDOUT)
    out = pair.communicate(timeout=120)[0]
    assert pair.returncode == 0, out
    suite = junit_suite(junit)
    verdict = json.loads((tmp_path / "verdict.json").read_text())
    assert suite.get("name") == "canburnin-pair"
    assert datetime.datetime.fromisoformat(suite.get("timestamp")) == started(verdict)
    (case,) = suite.findall("testcase")
    assert (case.get("name"), case.get("classname")) == ("can0 -> can1", classname)
    assert system_out_parts(case) == {"transmit test on can0": log_tail(kept / "tx.log"),
                                      "receive test on can1": log_tail(kept / "rx.log")}
    assert "Total RX: " in log_tail(kept / "rx.log")


# All ports: a case per sender and receiver, each with the sender's transmit log and the
# receiver's receive log; a port taken down fails the cases it is in.
def test_every_case_of_all_ports_carries_its_two_tests_logs(make_bus, spawn, build_dir, tmp_path):
    ports = ["can0", "can1", "can2"]
    bus = make_bus("b0", ports)
    junit, kept = tmp_path / "junit.xml", tmp_path / "kept"
    pair = spawn([build_dir / "canburnin-pair", "--all", "--keep", kept, "--junit", junit,
                  "--junit-class", "rack-3", *ports, "500", "60"],
                 stdin=subprocess.DEVNULL, stderr=subprocess.STDOUT)
    read_until(pair, "transmit test on can2")
    bus.wait_frames(1000)
    run(["ip", "link", "set", "can2", "down"])
    out = pair.communicate(timeout=120)[0]
    assert pair.returncode == 1, out
    suite = junit_suite(junit)
    cases = {c.get("name"): c for c in suite.findall("testcase")}
    assert sorted(cases) == sorted(f"{s} -> {r}" for s in ports for r in ports if s != r)
    assert {c.get("classname") for c in cases.values()} == {"rack-3"}
    failed = {n for n, c in cases.items() if c.find("failure") is not None}
    assert {"can0 -> can2", "can1 -> can2", "can2 -> can0", "can2 -> can1"} <= failed, failed
    for name, case in cases.items():
        s, r = name.split(" -> ")
        assert system_out_parts(case) == {f"transmit test on {s}": log_tail(kept / f"{s}.tx.log"),
                                          f"receive test on {r}": log_tail(kept / f"{r}.rx.log")}, name
