#!/usr/bin/env bash
# Installs what the benchmarks need beyond the build, when missing: the peers
# they are judged against (numpy and pickle in Python, msgpack-c), matplotlib
# for the plot, perf for finding where a benchmark's time goes, and GNU time
# for the peak memory of tnmap's commands.
set -euo pipefail
cd "$(dirname "$0")/.."

exec scripts/setup.sh build python python3-numpy python3-msgpack libmsgpack-dev python3-matplotlib linux-perf time
