#!/usr/bin/env bash
# Builds the test program and the programs it runs with ThreadSanitizer into the folder given
# as $1 (default: build-tsan) and runs the tests that use threads. The first data race fails
# the run.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build-tsan}

# The test suites that use threads, one place for all of them. Tests of other suites run
# on one thread and gain nothing under ThreadSanitizer.
suites=(
  # the tray: the setup and worker threads, the loop's actions and the shared tray state
  TrayTest
  # the Client's changes and saves from several threads at once
  ClientTest
  # the location capture serves each connection on a thread of its own; the browser test
  # ends the wait with Ctrl+C
  LocationCaptureTest
  LocationBrowserTest
  # the URL launcher reaps the opener on a thread of its own
  ConnectionsTest
  # the fake servers answer on threads of their own; RequestTest raises Ctrl+C from a
  # thread, ProtocolProgramTest sends it to a running `kestrova run`
  RequestTest
  ProbeTest
  PollTest
  RegistrationTest
  UpdateCheckTest
  StatusTest
  MapTest
  ProtocolUrlTest
  ProtocolProgramTest
  # the local coordination server: the HTTP library's thread pool and the signal thread
  LocalServerTest
  # requests to stop: a wait and a transfer woken from another thread or a signal handler;
  # SIGINT and SIGTERM to `kestrova run`; Quit and signals to the tray programs while their
  # worker's transfer waits
  Interrupt
  StopProgram
  TrayQuit
)
filter=$(IFS='|' && echo "${suites[*]}")

# Only the test files of these suites, the test program and the programs it starts (the
# tray's Qt module is none of them).
cmake -S . -B "$dir" -G Ninja -DKESTROVA_SANITIZE=thread \
  "-DKESTROVA_TEST_SUITES=$(IFS=';' && echo "${suites[*]}")"
cmake --build "$dir" --target kestrova_tests

# Every process of the run, the programs the tests start among them, writes its reports to a
# file of its own in $reports: a race in a program whose exit status a test does not look at
# fails the run all the same. halt_on_error ends a process at its first report.
reports="$(cd "$dir" && pwd)/tsan-reports"
rm -rf "$reports"
mkdir -p "$reports"
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$PWD/.ci/tsan.supp \
log_path=$reports/report"
status=0
ctest --test-dir "$dir" --output-on-failure -j "$(nproc)" -R "^($filter)\\." || status=$?
if compgen -G "$reports/report.*" >/dev/null; then
  cat "$reports"/report.*
  echo "test_tsan: ThreadSanitizer reported the problems above" >&2
  status=1
fi
exit "$status"
