"""Open a local page in headless Chromium and see what a reader would see.

Chromium is driven over its DevTools pipe (file descriptors 3 and 4, JSON
messages ended by a NUL byte), so the test needs nothing beyond the browser:
it records every request the page makes, reads the rendered DOM and takes a
full-page screenshot. Whatever the page tried, no request can leave the
machine: every name resolves to nothing and every connection goes to a
closed loopback port.
"""

from __future__ import annotations

import fcntl
import json
import os
import select
import shutil
import signal
import subprocess
import tempfile
import time
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any

CANDIDATES = ("chromium", "chromium-browser")


def find_chromium() -> str | None:
    for name in CANDIDATES:
        found = shutil.which(name)
        if found:
            return found
    return None


@dataclass
class Rendered:
    """What the browser made of a page."""

    value: Any                      # the result of the expression evaluated after load
    screenshot: bytes               # PNG of the whole page
    requests: list[str] = field(default_factory=list)   # every URL the page asked for
    failed: list[str] = field(default_factory=list)     # requests that failed, with the reason
    console: list[str] = field(default_factory=list)    # console and CSP messages


SANITIZER_VARIABLES = ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS")


class _Pipe:
    def __init__(self, write_fd: int, read_fd: int, process: subprocess.Popen) -> None:
        self._write, self._read, self._process = write_fd, read_fd, process
        self._buffer = b""
        self._next_id = 0
        self.events: list[dict[str, Any]] = []

    def call(self, method: str, session: str | None = None, timeout: float = 30,
             **params: Any) -> dict[str, Any]:
        self._next_id += 1
        message = {"id": self._next_id, "method": method, "params": params}
        if session:
            message["sessionId"] = session
        os.write(self._write, json.dumps(message).encode() + b"\0")
        while True:
            reply = self._receive(timeout)
            if reply.get("id") == self._next_id:
                if "error" in reply:
                    raise RuntimeError(f"{method}: {reply['error']}")
                return reply.get("result", {})
            self.events.append(reply)

    def wait_for(self, method: str, timeout: float = 30) -> dict[str, Any]:
        for event in self.events:
            if event.get("method") == method:
                return event
        while True:
            event = self._receive(timeout)
            self.events.append(event)
            if event.get("method") == method:
                return event

    def _receive(self, timeout: float) -> dict[str, Any]:
        deadline = time.monotonic() + timeout
        while b"\0" not in self._buffer:
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError("Chromium did not answer in time")
            ready, _, _ = select.select([self._read], [], [], left)
            if ready:
                chunk = os.read(self._read, 1 << 20)
                if not chunk:
                    raise RuntimeError(f"Chromium exited ({self._process.poll()})")
                self._buffer += chunk
        line, self._buffer = self._buffer.split(b"\0", 1)
        return json.loads(line)


def render(chromium: str, page: Path, expression: str, width: int = 1100,
           height: int = 900) -> Rendered:
    """Load ``page`` (a local file), evaluate ``expression`` and take a full-page screenshot."""
    to_browser_r, to_browser_w = os.pipe()
    from_browser_r, from_browser_w = os.pipe()

    def wire_pipe() -> None:
        # Moved out of the way first: either end may itself sit on 3 or 4.
        reads = fcntl.fcntl(to_browser_r, fcntl.F_DUPFD, 10)
        writes = fcntl.fcntl(from_browser_w, fcntl.F_DUPFD, 10)
        os.dup2(reads, 3)
        os.dup2(writes, 4)

    with tempfile.TemporaryDirectory(prefix="chromium-profile-",
                                     ignore_cleanup_errors=True) as profile:
        # close_fds would shut 3 and 4 after wire_pipe; the pipes' own descriptors are
        # not inheritable, so only the two wired ones reach the browser.
        process = subprocess.Popen(
            [chromium, "--headless", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
             "--remote-debugging-pipe", f"--user-data-dir={profile}", "--no-first-run",
             "--no-default-browser-check",
             "--disable-background-networking", "--disable-component-update", "--disable-sync",
             "--disable-extensions", "--disable-default-apps", "--mute-audio",
             "--host-resolver-rules=MAP * ~NOTFOUND", "--proxy-server=http://127.0.0.1:9",
             "--proxy-bypass-list=<-loopback>", "about:blank"],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            preexec_fn=wire_pipe, close_fds=False, start_new_session=True,
            # The browser is not ours to sanitize: a sanitized test run's preloaded
            # runtimes stay out of it.
            env={k: v for k, v in os.environ.items() if k not in SANITIZER_VARIABLES})
        os.close(to_browser_r)
        os.close(from_browser_w)
        pipe = _Pipe(to_browser_w, from_browser_r, process)
        try:
            return _drive(pipe, page, expression, width, height)
        finally:
            _close(pipe, process)
            os.close(to_browser_w)
            os.close(from_browser_r)


def _close(pipe: _Pipe, process: subprocess.Popen) -> None:
    """Ask the browser to quit, then end its whole process group (renderers included)."""
    try:
        pipe.call("Browser.close", timeout=10)
    except (OSError, RuntimeError, TimeoutError):
        pass
    try:
        process.wait(timeout=10)
    except subprocess.TimeoutExpired:
        pass
    try:
        os.killpg(process.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    process.wait(timeout=30)


def _drive(pipe: _Pipe, page: Path, expression: str, width: int, height: int) -> Rendered:
    target = pipe.call("Target.createTarget", url="about:blank")["targetId"]
    session = pipe.call("Target.attachToTarget", targetId=target, flatten=True)["sessionId"]
    for domain in ("Network.enable", "Page.enable", "Runtime.enable", "Log.enable"):
        pipe.call(domain, session)
    pipe.call("Emulation.setDeviceMetricsOverride", session, width=width, height=height,
              deviceScaleFactor=1, mobile=False)
    pipe.call("Page.navigate", session, url=page.resolve().as_uri())
    pipe.wait_for("Page.loadEventFired")
    value = pipe.call("Runtime.evaluate", session, expression=expression,
                      returnByValue=True)["result"].get("value")
    size = pipe.call("Page.getLayoutMetrics", session)["cssContentSize"]
    shot = pipe.call("Page.captureScreenshot", session, format="png", captureBeyondViewport=True,
                     clip={"x": 0, "y": 0, "width": width, "height": size["height"], "scale": 1})
    import base64
    rendered = Rendered(value, base64.b64decode(shot["data"]))
    for event in pipe.events:
        method, params = event.get("method"), event.get("params", {})
        if method == "Network.requestWillBeSent":
            rendered.requests.append(params["request"]["url"])
        elif method == "Network.loadingFailed":
            rendered.failed.append(f"{params.get('requestId')}: {params.get('errorText')}")
        elif method == "Log.entryAdded":
            rendered.console.append(params["entry"].get("text", ""))
        elif method == "Runtime.consoleAPICalled":
            rendered.console.append(str(params.get("args")))
    return rendered
