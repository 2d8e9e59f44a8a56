"""Views of a soak run: the same :class:`tovira.runs.Run` rendered for people.

- :mod:`tovira.views.summary`: the text summary a soak prints;
- :mod:`tovira.views.charts`: the memory, throughput and latency panels;
- :mod:`tovira.views.plot`: those panels stacked in one PNG;
- :mod:`tovira.views.html`: one self-contained HTML page.

The charts, the plot and the page need the ``report`` extra (matplotlib,
jinja2); importing this package needs neither.
"""
