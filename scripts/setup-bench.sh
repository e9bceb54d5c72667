#!/usr/bin/env bash
# Installs what the benchmarks need beyond the build, when missing: the peers
# they are judged against (numpy and pickle in Python, msgpack-c), matplotlib
# for the plot, and perf for finding where a benchmark's time goes.
set -euo pipefail
cd "$(dirname "$0")/.."

exec scripts/setup.sh python3 python3-numpy python3-msgpack libmsgpack-dev python3-matplotlib linux-perf
