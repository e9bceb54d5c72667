#!/usr/bin/env bash
# The tour: installs what the build needs, builds, and runs examples/tour.tn
# with tnmap, each line shown before its result. The tour's files are saved
# in build/tour, where the commands it ends with can be tried.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh build
cmake --preset default
cmake --build --preset default --target tnmap

root=$(pwd)
rm -rf build/tour
mkdir -p build/tour
cp -r examples build/tour/
cd build/tour
"$root/build/default/bin/tnmap" run --echo examples/tour.tn
echo
echo "tour: its files are in build/tour, where tnmap is ../default/bin/tnmap; try"
echo "  cd build/tour && ../default/bin/tnmap show tour-map.tnv"
