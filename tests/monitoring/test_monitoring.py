"""The rack's alerting rules and Grafana dashboard (monitoring/, installed in /usr/share/canburnin)
against what the programs write. promtool checks the rules and runs them on series made of the
metrics files of real lab runs (fixture/lab, taken by capture-fixture.py), each file read once a
minute as a collector would; and every query of the dashboard and the rules names a metric that
the programs write (fixture/lab, and fixture/formatter: the text of a test whose every figure was
read, which a unit test holds to the formatter)."""

import json
import re
import subprocess
from pathlib import Path

import pytest
import yaml

ROOT = Path(__file__).resolve().parents[2]
HERE = Path(__file__).resolve().parent
RULES = ROOT / "monitoring" / "canburnin-alerts.yml"
DASHBOARD = ROOT / "monitoring" / "canburnin-dashboard.json"
PROVIDER = ROOT / "monitoring" / "grafana-dashboards.yml"
PROMTOOL = ROOT / "lab" / "promtool"
STATION = {"instance": "station1", "job": "node"}
ALERTS = ["CanburninStalled", "CanburninPortBusOff", "CanburninPortErrorPassive", "CanburninVerdictFail",
          "CanburninNoPassForAnHour"]


def samples(folder):
    """{series as written, e.g. 'name{a="b"}': value} of every metrics file in folder."""
    out = {}
    for f in sorted(folder.glob("*.prom")):
        for line in f.read_text().splitlines():
            if line and not line.startswith("#"):
                series, _, value = line.rpartition(" ")
                out[series] = float(value)
    return out


def written_metrics():
    """Every metric name the programs' files hold."""
    names = set()
    for f in (HERE / "fixture").rglob("*.prom"):
        names |= set(re.findall(r"^# TYPE (\w+) ", f.read_text(), re.M))
    return names


def on_station(series):
    """The series as the station's scrape labels it."""
    name, _, labels = series.partition("{")
    station = ",".join(f'{k}="{v}"' for k, v in STATION.items())
    return f"{name}{{{station}{',' if labels.strip('}') else ''}{labels or '}'}"


def input_series(run, snapshots, minutes):
    """A run's snapshots, one a minute, the last one read on until `minutes` (its files stay in the
    collector's folder after the run). Times since the epoch are moved onto promtool's clock,
    which starts at 0, one lab second to a minute as the snapshots are."""
    reads = [samples(HERE / "fixture" / "lab" / run / s) for s in snapshots]
    reads += [reads[-1]] * (minutes + 1 - len(reads))
    start = min(v for r in reads for k, v in r.items() if k.startswith("canburnin_start_time_seconds"))
    out = []
    for series in sorted({k for r in reads for k in r}):
        timed = series.split("{")[0].endswith(("_time_seconds", "_timestamp_seconds"))
        values = [("_" if series not in r else
                   repr(round((r[series] - start) * 60, 3)) if timed else repr(r[series])) for r in reads]
        out.append({"series": on_station(series), "values": " ".join(values)})
    return out


def firing(labels, summary):
    return {"exp_labels": labels, "exp_annotations": {"summary": summary}}


def port(interface, direction, severity):
    return dict(instance="station1", interface=interface, direction=direction, severity=severity)


STALLED_TX = firing(dict(port("can0", "tx", "warning"), job="node"), "station1: can0 (tx) has moved no frame for 2 minutes")
STALLED_RX = firing(dict(port("can1", "rx", "warning"), job="node"), "station1: can1 (rx) has moved no frame for 2 minutes")
BUS_OFF = firing(port("can0", "tx", "critical"), "station1: can0 (tx) went bus-off")
PASSIVE = firing(port("can1", "rx", "warning"), "station1: can1 (rx) is error-passive")
FAIL = firing(dict(instance="station1", job="node", tx="can0", rx="can1", severity="critical"),
              "station1: canburnin-pair's verdict is FAIL")
NO_PASS = firing(dict(instance="station1", severity="warning"), "station1: no board has passed for an hour")

# (what, run, snapshots, minutes, {minute: {alert: firing alerts}}); an alert not named is checked
# to be silent at that minute.
SECONDS = [f"{i:02d}" for i in range(11)]
CASES = [
    ("a PASS, then the station idle", "pass", SECONDS[:5], 80,
     {3: {}, 60: {}, 70: {"CanburninNoPassForAnHour": [NO_PASS]}}),
    ("a receiver turned error-passive, the sender bus-off, a FAIL, then the station idle", "bus-off", SECONDS, 80,
     {2: {"CanburninPortErrorPassive": [PASSIVE]},
      5: {"CanburninPortErrorPassive": [PASSIVE], "CanburninPortBusOff": [BUS_OFF]},
      8: {"CanburninPortErrorPassive": [PASSIVE], "CanburninPortBusOff": [BUS_OFF],
          "CanburninStalled": [STALLED_TX, STALLED_RX]},
      30: {"CanburninPortErrorPassive": [PASSIVE], "CanburninPortBusOff": [BUS_OFF], "CanburninVerdictFail": [FAIL]},
      75: {"CanburninPortErrorPassive": [PASSIVE], "CanburninPortBusOff": [BUS_OFF], "CanburninVerdictFail": [FAIL],
           "CanburninNoPassForAnHour": [NO_PASS]}}),
    ("both tests killed mid-run: their files stay as last written", "pass", SECONDS[:3], 10,
     {3: {}, 8: {"CanburninStalled": [STALLED_TX, STALLED_RX]}}),
    ("an all-ports PASS", "all", ["06"], 10, {5: {}}),
]


def test_the_rules_pass_promtools_check():
    result = subprocess.run([PROMTOOL, "check", "rules", RULES], capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stdout + result.stderr


@pytest.mark.parametrize("what, run, snapshots, minutes, expected", CASES, ids=[c[0] for c in CASES])
def test_the_alerts_fire_on_real_metrics_files_as_said(tmp_path, what, run, snapshots, minutes, expected):
    alert_tests = [{"eval_time": f"{minute}m", "alertname": name, "exp_alerts": at.get(name, [])}
                   for minute, at in expected.items() for name in ALERTS]
    unit_tests = {"rule_files": [str(RULES)], "evaluation_interval": "1m",
            "tests": [{"interval": "1m", "input_series": input_series(run, snapshots, minutes),
                       "alert_rule_test": alert_tests}]}
    test_file = tmp_path / "test.yml"
    test_file.write_text(yaml.safe_dump(unit_tests, sort_keys=False))
    result = subprocess.run([PROMTOOL, "test", "rules", test_file], capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stdout + result.stderr


def queries(panel):
    return [t["expr"] for t in panel.get("targets", [])]


def test_the_dashboard_is_one_grafana_can_provision_and_shows_only_what_is_written():
    dash = json.loads(DASHBOARD.read_text())
    # The dashboard itself, as provisioning reads a file: no API envelope, no database id.
    assert "dashboard" not in dash and dash["id"] is None and dash["uid"] and dash["title"]
    assert isinstance(dash["schemaVersion"], int)
    panels = dash["panels"]
    assert len({p["id"] for p in panels}) == len(panels)
    written = written_metrics()
    used = set()
    for p in panels:
        assert set(p["gridPos"]) == {"x", "y", "w", "h"} and p["gridPos"]["x"] + p["gridPos"]["w"] <= 24, p["title"]
        assert queries(p), f"{p['title']}: no query"
        for expr in queries(p):
            names = set(re.findall(r"\bcanburnin_\w+", expr))
            assert names, f"{p['title']}: {expr} names no metric of the programs"
            assert names <= written, f"{p['title']}: {sorted(names - written)} are written by no program"
            used |= names
    # Every quantity a station reports is on it.
    for name in ("canburnin_frame_rate", "canburnin_error_frames_total", "canburnin_controller_state",
                 "canburnin_controller_tx_errors", "canburnin_pair_verdict", "canburnin_pair_all_verdict",
                 "canburnin_end_time_seconds", "canburnin_pair_last_pass_timestamp_seconds"):
        assert name in used, name
    station = next(v for v in dash["templating"]["list"] if v["name"] == "station")
    assert set(re.findall(r"\bcanburnin_\w+", station["definition"])) <= written
    provider = yaml.safe_load(PROVIDER.read_text())
    assert provider["apiVersion"] == 1
    assert provider["providers"][0]["options"]["path"] == "/usr/share/canburnin"


# The last-pass panel on real verdict files: the seconds since the PASS ended, on promtool's clock
# (a lab second to a minute, as input_series moves them), through the FAIL runs after it; a
# station that never passed shows none.
@pytest.mark.parametrize("run, snapshots", [("pass", SECONDS[:5]), ("all", ["06"]), ("bus-off", SECONDS)])
def test_the_last_pass_panel_counts_from_the_last_pass(tmp_path, run, snapshots):
    panel = next(p for p in json.loads(DASHBOARD.read_text())["panels"]
                 if any("canburnin_pair_last_pass_timestamp_seconds" in e for e in queries(p)))
    (expr,) = queries(panel)
    series = input_series(run, snapshots, 40)
    passed = [s for s in series if s["series"].startswith("canburnin_pair_last_pass_timestamp_seconds{")]
    expected = [{"labels": '{instance="station1"}', "value": 40 * 60 - float(s["values"].split()[-1])}
                for s in passed]
    assert len(expected) == (0 if run == "bus-off" else 1), passed
    unit_tests = {"rule_files": [], "evaluation_interval": "1m",
            "tests": [{"interval": "1m", "input_series": series,
                       "promql_expr_test": [{"expr": expr.replace("$station", ".*"), "eval_time": "40m",
                                             "exp_samples": expected}]}]}
    test_file = tmp_path / "test.yml"
    test_file.write_text(yaml.safe_dump(unit_tests, sort_keys=False))
    result = subprocess.run([PROMTOOL, "test", "rules", test_file], capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stdout + result.stderr


def test_every_query_of_the_dashboard_is_promql_that_promtool_reads(tmp_path):
    # Grafana replaces its variables before Prometheus sees a query: so does this check.
    grafana = {"$__rate_interval": "1m", "$station": ".*"}
    rules = []
    for p in json.loads(DASHBOARD.read_text())["panels"]:
        for i, expr in enumerate(queries(p)):
            for var, value in grafana.items():
                expr = expr.replace(var, value)
            rules.append({"record": f"panel_{p['id']}_{i}", "expr": expr})
    check = tmp_path / "queries.yml"
    check.write_text(yaml.safe_dump({"groups": [{"name": "dashboard", "rules": rules}]}))
    result = subprocess.run([PROMTOOL, "check", "rules", check], capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stdout + result.stderr


def test_every_rule_names_only_metrics_the_programs_write():
    written = written_metrics()
    for group in yaml.safe_load(RULES.read_text())["groups"]:
        for rule in group["rules"]:
            names = set(re.findall(r"\bcanburnin_\w+", rule["expr"]))
            assert names and names <= written, (rule["alert"], sorted(names - written))
