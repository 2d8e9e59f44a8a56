"""Writing an output file so that readers only ever see a whole one (see ``tovira.files``)."""

from tovira.files import replace_atomically, write_output, written_in_place

__all__ = ["replace_atomically", "write_output", "written_in_place"]
