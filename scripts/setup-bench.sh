#!/usr/bin/env bash
# Installs what the benchmarks need beyond the build (scripts/setup.sh), when
# missing: Google Benchmark, and the peers they are judged against (numpy and
# pickle in Python, msgpack-c), and matplotlib for the plot.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
packages=(libbenchmark-dev python3 python3-numpy python3-msgpack libmsgpack-dev python3-matplotlib)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "setup-bench: installing ${missing[*]}"
sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
