#!/usr/bin/env bash
# The Python package's tests: a virtual environment in build/python-venv that
# sees Debian's numpy, olefile and pytest, the package installed into it from
# python/ without the network, and pytest. The cross-checks with the module
# use build/default/bin/tnmap (or TNMAP_TOOL), so the default build comes first.
set -euo pipefail
cd "$(dirname "$0")/.."

# Debian's interpreter, which sees Debian's packages (another python3 may come first on PATH).
python=/usr/bin/python3
[ -x "$python" ] || python=python3
venv=build/python-venv

[ -x "$venv/bin/python" ] || "$python" -m venv --system-site-packages "$venv"
"$venv/bin/python" -m pip install --quiet --no-build-isolation --no-index --no-deps --force-reinstall ./python
rm -rf python/build python/*.egg-info

export TNMAP_TOOL="${TNMAP_TOOL:-$PWD/build/default/bin/tnmap}"
# From the top folder, so that the installed package is tested, not python/tnmap.
# Twice: with the C reader of the common records (which must have been built:
# set-up installs python3-dev), and with the pure-Python reader alone.
"$venv/bin/python" -c "import tnmap._speedups"
"$venv/bin/python" -m pytest -q -p no:cacheprovider python/tests "$@"
TNMAP_PURE_PYTHON=1 "$venv/bin/python" -m pytest -q -p no:cacheprovider python/tests "$@"
