// Requests to stop: Ctrl+C (SIGINT), a termination request (SIGTERM) and the program's own
// quit (the tray's Quit). The signal handlers only note the signal and set the platform's
// stop wake-up; waits and transfers wait on that wake-up, so they learn of a request at once,
// and end by throwing Interrupted, so that nothing is left half-done.
#pragma once

#include <chrono>

namespace kestrova {

// Why the process was asked to stop. A signal counts over a quit that came before it.
enum class StopCause { none, interrupt, terminate, quit };

// Installs the SIGINT and SIGTERM handlers (once per process).
void install_interrupt_handler();

// True once the process has been asked to stop, for whatever cause.
bool interrupt_requested();

// The cause of the request to stop.
StopCause stop_cause();

// True once SIGINT or SIGTERM has arrived.
bool stop_signalled();

// Asks the process itself to stop: waits and transfers in every thread end with Interrupted.
// For quitting a program whose end is near (the tray's Quit).
void request_quit();

// Throws Interrupted when the process has been asked to stop.
void throw_if_interrupted();

// Sleeps for `duration`, woken at once to throw Interrupted when the process is asked to stop.
void interruptible_sleep(std::chrono::duration<double> duration);

// The exit status of a program ended by a request to stop: 143 (128 + 15) after a termination
// request, 130 (128 + 2) otherwise.
int interrupted_exit_status();

// The last step of a program's main, after everything has been put away: a program that ends
// with status 143 after a termination request ends by the signal's own default action
// instead, so that its parent sees the request carried out (a shell shows 143 all the same,
// a service manager a clean stop). Otherwise, and where the system has no such signal,
// returns `status`.
int finish_program(int status);

// For tests: forget an earlier request to stop.
void reset_interrupt_for_tests();

}  // namespace kestrova
