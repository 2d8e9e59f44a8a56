"""A judged run as JUnit XML: one test case per check, for the test views of CI systems.

A failed check is a ``<failure>`` with its sentence, a check that could not
decide is ``<skipped>``, and a run the operator stopped is an ``<error>``:
it was not judged.
"""

from __future__ import annotations

import re
import xml.etree.ElementTree as ET
from typing import Any, Mapping

from tovira.runs.report import Run
from tovira.runs.verdict import Verdict
from tovira.views.verdict import figure, readable

# What XML 1.0 cannot hold at all, even escaped.
_NOT_XML = re.compile("[^\t\n\r\x20-\ud7ff\ue000-\ufffd\U00010000-\U0010ffff]")


def junit_xml(run: Run, command: str = "soak") -> bytes:
    """The JUnit XML document of ``run`` as judged by ``tovira COMMAND``, UTF-8 encoded."""
    product = run.product or "?"
    verdict = Verdict.of_run(run)
    interrupted = verdict.interrupted
    cases = [_case(check.as_dict(), product, interrupted) for check in verdict.checks]
    if interrupted or not cases:
        cases.insert(0, _run_case(run, verdict, product))
    suite = ET.Element("testsuite", _attributes(
        name=f"tovira {command} {product}", tests=len(cases),
        failures=sum(1 for case in cases if case.find("failure") is not None),
        errors=sum(1 for case in cases if case.find("error") is not None),
        skipped=sum(1 for case in cases if case.find("skipped") is not None),
        time=run.seconds or 0.0, timestamp=run.settings.get("started_at") or "",
        hostname=run.settings.get("host") or ""))
    suite.append(_properties(run))
    suite.extend(cases)
    suites = ET.Element("testsuites", _attributes(
        name=f"tovira {command}", tests=suite.get("tests"), failures=suite.get("failures"),
        errors=suite.get("errors"), time=suite.get("time")))
    suites.append(suite)
    ET.indent(suites)
    return ET.tostring(suites, encoding="utf-8", xml_declaration=True) + b"\n"


def _case(check: Mapping[str, Any], product: str, interrupted: bool) -> ET.Element:
    case = ET.Element("testcase", _attributes(classname=f"tovira.soak.{product}",
                                              name=check["name"], time=0))
    measured = (f"{check['name']}: {figure(check['value'], check['unit'])} "
                f"(limit {figure(check['limit'], check['unit'])})")
    if interrupted:
        ET.SubElement(case, "skipped", _attributes(
            message="not judged: the run was stopped by the operator"))
    elif check["passed"] is False:
        failure = ET.SubElement(case, "failure", _attributes(
            message=check["sentence"] or check["name"], type=check["name"]))
        failure.text = _text(measured)
    elif check["passed"] is None:
        ET.SubElement(case, "skipped", _attributes(
            message=check["sentence"] or "the check could not decide"))
    return case


def _run_case(run: Run, verdict: Verdict, product: str) -> ET.Element:
    """The run itself, when it was interrupted or its report holds no checks."""
    case = ET.Element("testcase", _attributes(classname=f"tovira.soak.{product}", name="run",
                                              time=run.seconds or 0.0))
    if verdict.interrupted:
        ET.SubElement(case, "error", _attributes(
            message="the run was stopped by the operator before its time; it is not judged",
            type="interrupted"))
    elif verdict.outcome == "FAILED":
        failure = ET.SubElement(case, "failure", _attributes(
            message="; ".join(run.failures) or "the run failed", type="run"))
        failure.text = _text("\n".join(run.failures))
    return case


def _properties(run: Run) -> ET.Element:
    settings = run.settings
    engine = settings.get("engine")
    if not isinstance(engine, dict):
        engine = {}
    shown = {"product": run.product, "engine": engine.get("kind"),
             "planned_seconds": run.planned_seconds, "exit_code": settings.get("exit_code"),
             "version": settings.get("version")}
    properties = ET.Element("properties")
    for name, value in shown.items():
        if value is not None:
            ET.SubElement(properties, "property", _attributes(name=name, value=value))
    return properties


def _attributes(**values: Any) -> dict[str, str]:
    return {name: _text(value if isinstance(value, str) else _number(value))
            for name, value in values.items()}


def _number(value: Any) -> str:
    if isinstance(value, float):
        return f"{value:.3f}".rstrip("0").rstrip(".")
    return str(value)


def _text(text: str) -> str:
    """``text`` as XML can carry it: a stray byte of a file name as \\xNN, a control
    character as U+FFFD."""
    return _NOT_XML.sub("\ufffd", readable(text))
