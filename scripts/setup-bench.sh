#!/usr/bin/env bash
# Installs what the benchmarks need beyond the build, when missing: Google
# Benchmark, the peers they are judged against (numpy and pickle in Python,
# msgpack-c), matplotlib for the plot and GNU time for peak memory.
set -euo pipefail
cd "$(dirname "$0")/.."

exec scripts/setup.sh build libbenchmark-dev python3 python3-numpy python3-msgpack libmsgpack-dev python3-matplotlib time
