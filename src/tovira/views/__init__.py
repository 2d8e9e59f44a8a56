"""Views of a soak run: the same :class:`tovira.runs.Run` rendered for people.

- :mod:`tovira.views.summary`: the text summary a soak prints;
- :mod:`tovira.views.charts`: the memory, throughput and latency panels;
- :mod:`tovira.views.plot`: those panels stacked in one PNG;
- :mod:`tovira.views.html`: one self-contained HTML page.

The charts, the plot and the page need the ``report`` extra (matplotlib,
jinja2); importing this package needs neither.
"""


def load_drawing() -> None:
    """Load what the plot and the HTML page draw with, before a command draws: where
    interrupts are held, so Ctrl-C cannot land in an extension module's start-up. A
    library that is missing is said by the output that needs it."""
    try:
        import matplotlib

        matplotlib.use("Agg")  # files only: no window, whatever the machine has
        from matplotlib import pyplot  # noqa: F401
    except ImportError:
        pass
    try:
        import jinja2  # noqa: F401
    except ImportError:
        pass
