"""``--metrics-port``: the soak's figures served to Prometheus while it runs.

The port is taken before the engine starts, so a port in use is bad input
that costs nothing. The soak's monitor process (``tovira.monitor``) answers on
it, from a registry of this run alone, until the soak has written its report:
a scrape costs the measured process nothing.
"""

from __future__ import annotations

import errno
import socket
from typing import Any

from tovira.cli._args import UsageError

DEFAULT_HOST = "127.0.0.1"
NEEDS_CLIENT = ("--metrics-port needs the Prometheus client library: "
                "pip install 'tovira[cli]'")


class MetricsServer:
    """The port the metrics of one soak run are served on, bound and listening on
    ``host``:``port``; the monitor serves it, :meth:`close` lets it go."""

    def __init__(self, host: str, port: int) -> None:
        if not client_importable():
            raise UsageError(NEEDS_CLIENT)
        try:
            family, kind, _, _, address = socket.getaddrinfo(
                host, port, type=socket.SOCK_STREAM, flags=socket.AI_PASSIVE)[0]
        except socket.gaierror:
            raise UsageError(f"--metrics-host {host} is not an address of this machine") from None
        self.socket = socket.socket(family, kind)
        try:
            # As an HTTP server binds: a port left in TIME_WAIT by the last run is free.
            self.socket.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            self.socket.bind(address)
            self.socket.listen(16)
        except OSError as exc:
            self.socket.close()
            raise UsageError(_unserved(host, port, exc)) from None

    @property
    def url(self) -> str:
        host, port = self.socket.getsockname()[:2]
        shown = f"[{host}]" if ":" in str(host) else host
        return f"http://{shown}:{port}/metrics"

    def close(self) -> None:
        self.socket.close()

    def __enter__(self) -> MetricsServer:
        return self

    def __exit__(self, *exc: Any) -> None:
        self.close()


def client_importable() -> bool:
    """Whether the monitor process can load the client library; asked of a process like
    it, so that the library takes no memory in this one (an engine's, when it runs here)."""
    import subprocess
    import sys

    return subprocess.run([sys.executable, "-c", "import prometheus_client"],
                          stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL).returncode == 0


def _unserved(host: str, port: int, exc: OSError) -> str:
    if exc.errno == errno.EADDRINUSE:
        return (f"port {port} on {host} is in use by another program; "
                f"choose another --metrics-port")
    if exc.errno == errno.EADDRNOTAVAIL:
        return f"--metrics-host {host} is not an address of this machine"
    if exc.errno == errno.EACCES:
        return f"port {port} on {host} may not be used by this user; choose one above 1023"
    return f"the metrics cannot be served on {host} port {port}: {exc.strerror or exc}"
