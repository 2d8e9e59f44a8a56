"""``python -m tovira``: the ``tovira`` command."""

import sys

from tovira.cli import main

if __name__ == "__main__":
    sys.exit(main())
