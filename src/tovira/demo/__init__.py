"""A demo inspection line: synthetic product images and a replay engine.

``write_demo_images`` draws a small product; ``load_product`` reads such a
folder; ``DemoEngine`` replays it through a simple real inspection and feeds
the inspection journal, so that ``tovira soak`` has a real engine to run.
"""

from tovira.demo.engine import (DemoEngine, EngineState, EngineStatus, Faults, ProductImages,
                                load_product)
from tovira.demo.images import DemoSet, write_demo_images

__all__ = ["DemoEngine", "DemoSet", "EngineState", "EngineStatus", "Faults", "ProductImages",
           "load_product", "write_demo_images"]
