#!/usr/bin/env bash
# Installs what is needed, builds and runs the whole test suite.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh test
scripts/build.sh build -DKESTROVA_BUILD_TESTS=ON
ctest --test-dir build --output-on-failure -j "$(nproc)"
