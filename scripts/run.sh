#!/usr/bin/env bash
# Installs what is missing, builds the server and starts it. Arguments go to
# brindlex-server (for example --bind 127.0.0.1:43200 or --token TOKEN).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_CXX_COMPILER=g++ -DCMAKE_C_COMPILER=gcc >/dev/null
cmake --build build/release --target brindlex-server
exec build/release/brindlex-server "$@"
