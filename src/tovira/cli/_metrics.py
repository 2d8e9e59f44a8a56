"""``--metrics-port``: the soak's figures served to Prometheus while it runs.

The port is taken before the engine starts, so a port in use is bad input
that costs nothing; the library's own HTTP server answers on it from a
registry of this run alone, until the soak has written its report.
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
    """The metrics of one soak run served on ``host``:``port``; :meth:`close` stops it."""

    def __init__(self, host: str, port: int) -> None:
        try:
            from prometheus_client import CollectorRegistry, start_http_server
        except ImportError:
            raise UsageError(NEEDS_CLIENT) from None
        from tovira.views.metrics import RunCollector

        self.collector = RunCollector()
        registry = CollectorRegistry()
        registry.register(self.collector)
        try:
            self._server, self._thread = start_http_server(port, host, registry)
        except socket.gaierror:
            raise UsageError(f"--metrics-host {host} is not an address of this machine") from None
        except OSError as exc:
            raise UsageError(_unserved(host, port, exc)) from None

    @property
    def url(self) -> str:
        host, port = self._server.server_address[:2]
        shown = f"[{host}]" if ":" in str(host) else host
        return f"http://{shown}:{port}/metrics"

    def close(self) -> None:
        self._server.shutdown()
        self._server.server_close()
        self._thread.join()

    def __enter__(self) -> MetricsServer:
        return self

    def __exit__(self, *exc: Any) -> None:
        self.close()


def _unserved(host: str, port: int, exc: OSError) -> str:
    if exc.errno == errno.EADDRINUSE:
        return (f"port {port} on {host} is in use by another program; "
                f"choose another --metrics-port")
    if exc.errno == errno.EADDRNOTAVAIL:
        return f"--metrics-host {host} is not an address of this machine"
    if exc.errno == errno.EACCES:
        return f"port {port} on {host} may not be used by this user; choose one above 1023"
    return f"the metrics cannot be served on {host} port {port}: {exc.strerror or exc}"
