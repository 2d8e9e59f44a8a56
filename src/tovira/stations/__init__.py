"""The engines a soak run can drive, beside the harness's own protocol.

- :func:`replay_engine`: a folder of images played through the demo engine;
- :func:`load_factory` and :func:`make_engine`: an object made in this
  process by a factory named ``MODULE:FACTORY``;
- :class:`ProcessEngine`: a station program started as its own process, or
  one already running, measured by :class:`ProcessMemory` and counted from
  its journal by :class:`JournalCounter`, its output kept by
  :class:`StationLog`; :class:`Death` tells how one that died
  during a run ended, and :func:`lived` which samples measured it alive;
- :class:`ResourceSampler`: what a station can run out of (descriptors,
  threads, CPU, disk), read beside each sample, with the allocator's figures
  (:class:`OwnHeap` for an engine in this process, :class:`StationHeap` for a
  station program).

Each is an :class:`tovira.engine.Engine`; :class:`CheckedEngine` wraps one
to refuse a status a run cannot read. A station that cannot be made raises
:class:`StationError`, whose text is one sentence for people.
"""

from tovira.stations.checked import CheckedEngine
from tovira.stations.death import Death, lived
from tovira.stations.errors import EngineDeadlocked, StationError, UnfitStatus, UnusableStatus
from tovira.stations.heap import OwnHeap, StationHeap, Unread, heap_readings, preload_period
from tovira.stations.factory import load_factory, make_engine, parse_engine_args
from tovira.stations.journal_counter import JournalCounter, JournalStatus, State
from tovira.stations.output import StationLog
from tovira.stations.process import ProcessEngine, ProcessMemory, require_psutil, split_command
from tovira.stations.replay import replay_engine
from tovira.stations.resources import ResourceSampler, available_memory_mb

__all__ = [
    "CheckedEngine", "Death", "EngineDeadlocked", "JournalCounter", "JournalStatus", "OwnHeap", "ProcessEngine",
    "ProcessMemory", "ResourceSampler", "State", "StationError", "StationLog", "UnfitStatus",
    "UnusableStatus", "lived", "load_factory", "make_engine", "parse_engine_args", "replay_engine", "require_psutil",
    "split_command", "available_memory_mb", "StationHeap", "Unread", "heap_readings",
    "preload_period",
]
