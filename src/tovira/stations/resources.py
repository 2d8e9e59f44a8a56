"""What a station can run out of, read beside each sample: descriptors, threads, CPU, disk.

The harness samples memory and the engine's counts; these figures ride beside
them. A station that runs as its own process is read as its process tree; an
engine in this process as this process. A figure this platform (or this
user) cannot read is None, never 0: a 0 would pass every limit unseen.
"""

from __future__ import annotations

import os
import stat
import time
from dataclasses import dataclass
from pathlib import Path
from typing import Any, Callable, Iterable

from tovira.stations.heap import HeapFigures, heap_readings

MB = 1024 * 1024

# A folder listed within this long of its last change may be changed again within
# the same timestamp tick, so its listing is not trusted to stay current.
SETTLE_S = 1.0
# The share of the time a reading may spend listing folders.
LISTING_SHARE = 0.02
SLOW_LISTING_S = 0.01
# Files written once, in one go: a reading that finds one unchanged reads it no more.
WRITTEN_ONCE = (".jpg", ".jpeg", ".png", ".bmp", ".tif", ".tiff", ".webp")


def _psutil() -> Any:
    try:
        import psutil
    except ImportError:
        return None
    return psutil


class FolderGrowth:
    """Bytes added to a folder (and the folders in it) since the first reading.

    A folder of a night's images holds hundreds of thousands of files, too many
    to stat at every sample: a folder is listed again only when its entries
    changed, and an image (written once) is read again only while it is new or
    seen growing. Every other file (the journal, a station's own log or export,
    which grow on and off) is read every time.
    """

    def __init__(self, folder: Path) -> None:
        self.folder = folder
        self._sizes: dict[str, int] = {}      # file -> its size when last read
        self._hot: set[str] = set()           # files new or growing at the last reading
        self._listed: dict[str, _Listing] = {}
        self._base: int | None = None

    def written_bytes(self) -> int | None:
        """Bytes added since the first call (0 then); None when the folder cannot be read."""
        # The files that were new or growing are read again before the listing adds new
        # ones, so that a new file stays hot for one reading more.
        for path in list(self._hot):
            self._restat(path)
        try:
            self._scan(os.fspath(self.folder))
        except FileNotFoundError:
            # A station may make its logs folder only once it runs: nothing written yet.
            self._drop(os.fspath(self.folder))
            total = 0
        except OSError:
            return None
        else:
            total = sum(self._sizes.values())
        if self._base is None:
            self._base = total
        return total - self._base

    def _scan(self, folder: str) -> None:
        info = os.stat(folder)
        listing = self._listed.get(folder)
        now = time.monotonic()
        if listing is not None and (now < listing.next_listing or (
                listing.mtime_ns == info.st_mtime_ns
                and time.time() - info.st_mtime > SETTLE_S)):
            for sub in list(listing.folders):
                self._scan_quietly(os.path.join(folder, sub))
            return
        names = set(os.listdir(folder))
        known = listing or _Listing(0, set(), set(), set())
        for name in known.names - names:
            self._forget(folder, name, known)
        unread = set()
        for name in names - known.names:
            path = os.path.join(folder, name)
            try:
                kind = os.stat(path, follow_symlinks=False).st_mode
            except OSError:
                unread.add(name)  # gone again, or not to be read: tried at the next listing
                continue
            if stat.S_ISDIR(kind):
                known.folders.add(name)
            elif stat.S_ISREG(kind):
                known.files.add(name)
                self._restat(path)
        known.names = names - unread
        known.mtime_ns = info.st_mtime_ns
        # A folder of a night's images takes a while to list: it is listed again no sooner
        # than LISTING_SHARE of the time allows, and new files wait for that listing.
        spent = time.monotonic() - now
        known.next_listing = now + spent / LISTING_SHARE if spent > SLOW_LISTING_S else 0.0
        self._listed[folder] = known
        for sub in list(known.folders):
            self._scan_quietly(os.path.join(folder, sub))

    def _forget(self, folder: str, name: str, listing: "_Listing") -> None:
        path = os.path.join(folder, name)
        if name in listing.files:
            listing.files.discard(name)
            self._sizes.pop(path, None)
            self._hot.discard(path)
        elif name in listing.folders:
            listing.folders.discard(name)
            self._drop(path)

    def _scan_quietly(self, folder: str) -> None:
        try:
            self._scan(folder)
        except OSError:
            self._drop(folder)

    def _drop(self, folder: str) -> None:
        listing = self._listed.pop(folder, None)
        if listing is None:
            return
        for name in listing.files:
            path = os.path.join(folder, name)
            self._sizes.pop(path, None)
            self._hot.discard(path)
        for name in listing.folders:
            self._drop(os.path.join(folder, name))

    def _restat(self, path: str) -> None:
        try:
            size = os.stat(path, follow_symlinks=False).st_size
        except OSError:
            self._sizes.pop(path, None)
            self._hot.discard(path)
            return
        before = self._sizes.get(path)
        self._sizes[path] = size
        if before == size and path.lower().endswith(WRITTEN_ONCE):
            self._hot.discard(path)
        else:
            self._hot.add(path)


@dataclass
class _Listing:
    """A folder as last listed: its entries' names, which of them are files and folders."""

    mtime_ns: int
    names: set[str]
    files: set[str]
    folders: set[str]
    next_listing: float = 0.0
    """When (monotonic) it may be listed again."""


class ProcessTree:
    """CPU, descriptors and threads of a set of processes, read with psutil."""

    def __init__(self, psutil: Any, processes: Callable[[], Iterable[Any]]) -> None:
        self._psutil = psutil
        self._processes = processes
        self._cpu: dict[tuple[int, float], float] = {}
        self._at: float | None = None
        self._first: Any = None

    def reading(self) -> dict[str, float | int | None]:
        """``fds``, ``threads`` and ``cpu_percent`` (of one core since the last reading)."""
        fds: int | None = 0
        threads: int | None = 0
        cpu: dict[tuple[int, float], float] = {}
        seen = False
        self._first = None
        for process in self._processes():
            try:
                with process.oneshot():
                    if process.status() == self._psutil.STATUS_ZOMBIE:
                        continue
                    times = process.cpu_times()
                    cpu[(process.pid, process.create_time())] = times.user + times.system
                    threads = _add(threads, process.num_threads())
                    fds = _add(fds, _fd_count(self._psutil, process))
                    seen = True
                    self._first = self._first or process
            except self._psutil.Error:
                continue
        now = time.monotonic()
        if not seen:
            self._cpu, self._at = {}, None
            return {"fds": None, "threads": None, "cpu_percent": None}
        percent = None
        if self._at is not None and now > self._at:
            used = sum(t - self._cpu.get(key, 0.0) for key, t in cpu.items())
            percent = round(max(used, 0.0) / (now - self._at) * 100.0, 1)
        self._cpu, self._at = cpu, now
        return {"fds": fds, "threads": threads, "cpu_percent": percent}

    def nofile_limit(self) -> int | None:
        """The soft limit of open descriptors of the process read first at the last reading
        (the one started or watched), where it can be read."""
        if self._first is None:
            return None
        try:
            soft = self._first.rlimit(self._psutil.RLIMIT_NOFILE)[0]
        except (self._psutil.Error, AttributeError, OSError):
            return None  # another user's process, or a platform without limits to read
        return None if soft < 0 or soft == self._psutil.RLIM_INFINITY else int(soft)


def _fd_count(psutil: Any, process: Any) -> int | None:
    try:
        return int(process.num_fds())
    except (AttributeError, psutil.AccessDenied):
        return None  # another user's process, or a platform without descriptor counts


def _add(total: int | None, value: int | None) -> int | None:
    return None if total is None or value is None else total + value


class ResourceSampler:
    """Reads, beside each sample, what a station can run out of.

    ``processes`` gives the station's processes at each call (its tree), or is
    None for this process. ``logs`` is the product's logs folder: bytes
    written there by the run, and the free space of its file system. ``heap``
    reads the allocator's figures of the station (see ``tovira.stations.heap``);
    its ``problem``, if it has one, says why they cannot be read.
    """

    def __init__(self, logs: Path, processes: Callable[[], Iterable[Any]] | None = None,
                 heap: Callable[[], HeapFigures] | None = None) -> None:
        self._logs = logs
        self._heap = heap
        self._growth = FolderGrowth(logs)
        psutil = _psutil()
        self._tree: ProcessTree | None = None
        if psutil is not None:
            own = psutil.Process()
            self._tree = ProcessTree(psutil, processes or (lambda: [own]))

    @property
    def heap_problem(self) -> str | None:
        """Why the allocator's figures cannot be read, once that is known."""
        return getattr(self._heap, "problem", None)

    def __call__(self, rss_mb: float | None = None) -> dict[str, float | int | None]:
        """One reading: ``fds``, ``threads``, ``cpu_percent``, ``written_mb``,
        ``free_disk_mb``, ``load_1m``, the machine's ``available_mb``, the watched
        process's limit of open descriptors ``nofile``, and the allocator's ``heap_mb``
        and ``held_mb`` (the resident set ``rss_mb`` of the sample less the free
        memory the allocator keeps), each None where it cannot be read."""
        # Read first: the nearer to the sample's resident set, the truer what is held.
        heap = heap_readings(self._heap() if self._heap is not None else None, rss_mb)
        figures: dict[str, float | int | None] = (
            self._tree.reading() if self._tree is not None
            else {"fds": None, "threads": None, "cpu_percent": None})
        written = self._growth.written_bytes()
        figures["written_mb"] = None if written is None else round(written / MB, 3)
        figures["free_disk_mb"] = free_disk_mb(self._logs)
        figures["load_1m"] = load_1m()
        figures["available_mb"] = available_memory_mb()
        figures["nofile"] = self._tree.nofile_limit() if self._tree is not None else None
        figures.update(heap)
        return figures


def free_disk_mb(folder: Path) -> float | None:
    """Free space for this user on the file system of ``folder`` (or of its nearest parent
    that exists), in MB."""
    path = Path(os.path.abspath(folder))
    for place in (path, *path.parents):
        try:
            info = os.statvfs(place)
        except FileNotFoundError:
            continue
        except (OSError, AttributeError):
            return None
        return round(info.f_bavail * info.f_frsize / MB, 1)
    return None


def load_1m() -> float | None:
    """The machine's load average over the last minute."""
    try:
        return round(os.getloadavg()[0], 2)
    except (OSError, AttributeError):
        return None


def available_memory_mb() -> float | None:
    """Memory the machine can still give without swapping, in MB."""
    psutil = _psutil()
    if psutil is None:
        return None
    try:
        return round(psutil.virtual_memory().available / MB, 1)
    except (OSError, AttributeError):
        return None
