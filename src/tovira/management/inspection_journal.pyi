"""
Inspection history of every product.

Each product keeps one JSON Lines file, ``results.jsonl``, in its logs
directory, with one record per inspected part; for parts judged NG or
ERROR the frame cut to the inspected region and the heat-map overlay are
stored beside it as JPEG files. ``InspectionJournal`` appends records,
lists recent history newest first, and clears or deletes stored history.
"""

import os
import pathlib
from typing import Any

import numpy

from tovira import paths as paths
import tovira.schemas.common
from tovira.schemas.common import (
    InspectionResult as InspectionResult,
    Verdict as Verdict
)


class InspectionJournal:
    """
    The inspection history of the products under one data root.

    ``root`` is the data root (a path or a string); each product's history
    lives in the logs directory that ``tovira.paths.product_logs_dir`` gives
    for it. One journal may be shared by many threads: its lock serialises
    writing a record, reading the history and removing files.
    """

    def __init__(self, root: os.PathLike[str] | str) -> None:
        """
        Create a journal for the data root ``root``; nothing is touched on disk.
        """

    def append(self, product_id: str, result: tovira.schemas.common.InspectionResult, image: numpy.ndarray | None = None) -> None:
        """
        Record one inspection result of ``product_id``.

        Appends one JSON line to the product's ``results.jsonl`` (creating the
        logs directory and the file when missing). For an NG or ERROR result
        given with its frame ``image``, also stores the frame cut to
        ``result.roi`` as ``<stem>.jpg`` and a decodable Base64 ``result.overlay``
        as ``<stem>_heat.jpg``; the record names under "image" and "heatmap"
        only the files that were written. A record that cannot be written as
        JSON raises and leaves the history file unchanged.

        An image is not written (and not named) when its path has no UTF-8
        form, or when something other than a regular file (a symbolic link, a
        FIFO, a folder) stands at its name. A ``results.jsonl`` that is a
        symbolic link raises OSError (ELOOP), and one that is no regular file
        (a FIFO, a socket, a device) raises OSError; neither is written. A logs
        directory or history file removed by another process while the record
        is on its way is made again, so the record is not lost; a history file
        replaced under its lock (as a prune does) gets the record in the new
        file, whatever other names the old one has. Ctrl-C while
        waiting for another process's lock on the file raises KeyboardInterrupt
        at once, with nothing written.
        """

    def tail(self, product_id: str, limit: int = 100, since: float | None = None, until: float | None = None) -> list[dict[str, Any]]:
        """
        The newest records of ``product_id``, newest first.

        Returns at most ``limit`` records (none for a ``limit`` of 0 or less)
        whose "ts" lies in the window ``since <= ts < until`` (either bound may
        be None); records without a numeric "ts" are always included. The
        scan stops at the first record older than ``since``. Damaged lines and
        lines that are not JSON objects are skipped. A product without history
        gives an empty list.

        The history file is the journal's own: a ``results.jsonl`` that is a
        symbolic link is not followed but raises ``OSError`` (ELOOP), as one that
        is not a regular file (a FIFO, a device) does, without waiting on it.
        Links higher up the path are followed.
        """

    def image_path(self, product_id: str, filename: str | os.PathLike[str]) -> pathlib.Path | None:
        """
        The stored file ``filename`` of ``product_id``, or None.

        Only the last component of ``filename`` is used, so the lookup stays
        inside the product's logs directory. Returns None for an empty name,
        for "..", when no such file exists, and when the entry or the logs
        directory itself is a symbolic link, which could lead out of the data
        root.
        """

    def delete(self, product_id: str) -> bool:
        """
        Remove the logs directory of ``product_id`` with everything in it.

        Returns whether the directory existed (False also for a product id that
        the paths module rejects). The removal is the module's
        ``shutil.rmtree`` with errors ignored: files that cannot be removed stay
        silently. The product's own folder is left alone. A logs directory that is a
        symbolic link is refused with OSError (ELOOP): neither the link nor
        what it points to is touched, also when the directory is swapped for a
        link while the removal runs.
        """

    def clear_logs(self, product_id: str) -> int:
        """
        Delete the history and the images of ``product_id``; return how many
        images were deleted.

        Removes every ``*.jpg`` entry of the logs directory that can be removed,
        then ``results.jsonl``. The directory and other files stay. A missing
        directory gives 0 and is not created. An entry that is a symbolic link
        is removed as a link, its target kept. A logs directory that is a
        symbolic link is refused with OSError (ELOOP), and nothing is removed;
        one swapped for a link while the removal runs is not followed.
        """
