"""`make` on a machine whose package manager is busy: the set-up says it fell short and tries
again next time, instead of trusting its stamp.

The Makefile and the set-up script run as written, in a folder of their own, with a package
manager that stands in for Debian's (``dpkg -s`` answers from a folder of installed names,
``apt-get`` fails while another install holds its lock) and the Python steps made no-ops.
"""

from __future__ import annotations

import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
TRUE = shutil.which("true") or "/bin/true"  # the Python steps, made no-ops
WANTED = "libsimdjson-dev chromium tmux prometheus"

pytestmark = pytest.mark.skipif(sys.platform == "win32" or shutil.which("make") is None,
                                reason="needs make and a POSIX shell")

DPKG = """#!/bin/sh
# dpkg -s NAME: installed when the folder of installed names holds it
[ "$1" = "-s" ] && [ -e "$FAKE_DEBIAN/installed/$2" ]
"""

APT_GET = """#!/bin/sh
if [ -e "$FAKE_DEBIAN/busy" ]; then
  echo "E: Could not get lock /var/lib/dpkg/lock-frontend. It is held by process 4711 (apt-get)" >&2
  exit 100
fi
installing=""
for arg in "$@"; do
  case "$arg" in
    install) installing=1 ;;
    -*|DPkg::*) ;;
    *) [ -n "$installing" ] && touch "$FAKE_DEBIAN/installed/$arg" ;;
  esac
done
exit 0
"""

SUDO = """#!/bin/sh
exec "$@"
"""


@pytest.fixture
def checkout(tmp_path: Path) -> Path:
    """A folder with the Makefile and the set-up script, and nothing to build."""
    work = tmp_path / "clone"
    (work / "scripts").mkdir(parents=True)
    shutil.copy(ROOT / "Makefile", work / "Makefile")
    shutil.copy(ROOT / "scripts" / "install-system-deps.sh", work / "scripts")
    for name in ("pyproject.toml", "CMakeLists.txt"):
        (work / name).write_text("")
    (work / "src").mkdir()
    (work / "src" / "module.py").write_text("")
    (work / "venv").mkdir()
    tools = tmp_path / "tools"
    tools.mkdir()
    for name, text in (("dpkg", DPKG), ("apt-get", APT_GET), ("sudo", SUDO)):
        (tools / name).write_text(text)
        (tools / name).chmod(0o755)
    (tmp_path / "debian" / "installed").mkdir(parents=True)
    return work


def make(checkout: Path, *targets: str) -> list[str]:
    debian = checkout.parent / "debian"
    # make and the shell are not the Python that a sanitized run preloads its runtime for.
    inherited = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    env = {**inherited, "FAKE_DEBIAN": str(debian),
           "PATH": f"{checkout.parent / 'tools'}{os.pathsep}{os.environ['PATH']}"}
    done = subprocess.run(["make", "--no-print-directory", *targets, "VENV=venv", f"PY={TRUE}"],
                          cwd=checkout, env=env, capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stdout + done.stderr
    return done.stdout.splitlines()


def busy(checkout: Path, held: bool) -> None:
    lock = checkout.parent / "debian" / "busy"
    if held:
        lock.touch()
    else:
        lock.unlink(missing_ok=True)


INCOMPLETE = (f"set-up incomplete: Debian packages {WANTED} could not be installed; "
              "run make again")


@pytest.mark.parametrize("target", ["setup", "demo", "test"])
def test_a_busy_package_manager_is_said_last_and_tried_again(checkout, target):
    busy(checkout, True)
    assert make(checkout, target)[-1] == INCOMPLETE
    assert not (checkout / "venv" / ".installed").exists()

    again = make(checkout, target)
    assert any(line.startswith("installing Debian packages") for line in again), again
    assert again[-1] == INCOMPLETE

    busy(checkout, False)
    done = make(checkout, target)
    assert not any("set-up incomplete" in line for line in done), done
    assert (checkout / "venv" / ".installed").exists()
    assert not (checkout / "build" / "system-packages-missing").exists()
    # The stamp is trusted now: nothing is installed again.
    assert not any("installing" in line for line in make(checkout, "setup"))


def test_packages_that_stay_out_after_an_install_are_the_ones_named(checkout):
    # apt-get answered, but one package is still not there (held back, say).
    installed = checkout.parent / "debian" / "installed"
    for name in ("libsimdjson-dev", "tmux"):
        (installed / name).touch()
    tools = checkout.parent / "tools"
    (tools / "apt-get").write_text('#!/bin/sh\ncase "$*" in *install*) touch '
                                   '"$FAKE_DEBIAN/installed/chromium";; esac\nexit 0\n')
    last = make(checkout, "setup")[-1]
    assert last == ("set-up incomplete: Debian packages prometheus could not be installed; "
                    "run make again")
