"""Notes in the JUnit report whether an expected failure is strict and runs, as the lab suite's
conftest.py does: the test command accepts only those as known faults."""


def pytest_itemcollected(item):
    mark = item.get_closest_marker("xfail")
    if mark is not None:
        strict = mark.kwargs.get("strict", item.config.getini("xfail_strict"))
        item.user_properties.append(("xfail_strict", str(bool(strict and mark.kwargs.get("run", True))).lower()))
