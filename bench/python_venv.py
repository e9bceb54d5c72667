"""The Python package's benchmarks run in build/python-venv, where the
package is installed with its C reader (made and installed here, without the
network, when missing)."""
import os
import shutil
import subprocess
import sys

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
VENV = os.path.join(TOP, "build", "python-venv")
VENV_PYTHON = os.path.join(VENV, "bin", "python")


def ensure_package(script):
    """Re-runs script (with this process's arguments) in the package's virtual
    environment unless it already runs there."""
    if os.path.realpath(sys.prefix) == os.path.realpath(VENV):
        return
    if not os.path.exists(VENV_PYTHON):
        subprocess.run(["/usr/bin/python3", "-m", "venv", "--system-site-packages", VENV], check=True)
    subprocess.run([VENV_PYTHON, "-m", "pip", "install", "--quiet", "--no-build-isolation", "--no-index", "--no-deps",
                    "--force-reinstall", os.path.join(TOP, "python")], check=True)
    shutil.rmtree(os.path.join(TOP, "python", "build"), ignore_errors=True)
    os.execv(VENV_PYTHON, [VENV_PYTHON, os.path.abspath(script), *sys.argv[1:]])
