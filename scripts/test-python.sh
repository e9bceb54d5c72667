#!/usr/bin/env bash
# The Python package's tests, twice:
#  - in build/python-venv, a virtual environment that sees Debian's numpy,
#    scipy, h5py, hypothesis and pytest, with the package installed from
#    python/ with its C part (which must build: set-up installs python3-dev);
#  - in a fresh virtual environment with the pure-Python wheel
#    (py3-none-any, as Windows users install it) built from python/.
# No network is needed. The cross-checks with the module use
# build/default/bin/tnmap (or TNMAP_TOOL), so the default build comes first.
set -euo pipefail
cd "$(dirname "$0")/.."

# Debian's interpreter, which sees Debian's packages (another python3 may come first on PATH).
python=/usr/bin/python3
[ -x "$python" ] || python=python3
venv=build/python-venv
wheels=build/python-wheel
wheel_venv=build/python-wheel-venv

[ -x "$venv/bin/python" ] || "$python" -m venv --system-site-packages "$venv"
"$venv/bin/python" -m pip install --quiet --no-build-isolation --no-index --no-deps --force-reinstall ./python
rm -rf python/build python/*.egg-info

rm -rf "$wheels" "$wheel_venv"
TNMAP_PURE_WHEEL=1 "$python" -m pip wheel --quiet --no-build-isolation --no-index --no-deps -w "$wheels" ./python
rm -rf python/build python/*.egg-info
wheel=$(ls "$wheels"/tnmap-*-py3-none-any.whl)
"$python" -m venv --system-site-packages "$wheel_venv"
"$wheel_venv/bin/python" -m pip install --quiet --no-index --no-deps "$wheel"

export TNMAP_TOOL="${TNMAP_TOOL:-$PWD/build/default/bin/tnmap}"
# From the top folder, so that the installed package is tested, not python/tnmap.
"$venv/bin/python" -c "import tnmap._speedups"
"$venv/bin/python" -m pytest -q -p no:cacheprovider python/tests "$@"
echo "python: the pure-Python wheel $(basename "$wheel"), in a fresh virtual environment"
"$wheel_venv/bin/python" -c 'import importlib.util, sys; sys.exit(importlib.util.find_spec("tnmap._speedups") is not None)'
"$wheel_venv/bin/python" -m pytest -q -p no:cacheprovider python/tests "$@"
