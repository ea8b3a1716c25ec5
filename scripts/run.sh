#!/usr/bin/env bash
# Installs what is needed, builds, starts the local coordination server on a free loopback
# port and runs the participation loop (`kestrova run`) against it in a data directory of its
# own. Ctrl+C ends the loop and stops the server.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh run
# The programs only: the test suite is built by scripts/test.sh, into the same folder.
scripts/build.sh build -DKESTROVA_BUILD_TESTS=OFF >/dev/null
exec scripts/local_run.sh build/bin run
