#!/usr/bin/env bash
# The tour: installs what the Linux build needs (nothing the tests need),
# builds the module, the reference host and tnmap (preset tour, without the
# test suites: build/tour-build), and runs examples/tour.tn
# with tnmap, each line shown before its result. The tour's files are saved
# in build/tour, where the commands it ends with can be tried.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh build
cmake --preset tour
cmake --build --preset tour --target tnmap

root=$(pwd)
rm -rf build/tour
mkdir -p build/tour
cp -r examples build/tour/
cd build/tour
"$root/build/tour-build/bin/tnmap" run --echo examples/tour.tn
echo
echo "tour: its files are in build/tour, where tnmap is ../tour-build/bin/tnmap; try"
echo "  cd build/tour && ../tour-build/bin/tnmap show tour-map.tnv"
