// Ctrl+C handling for the command line: the signal only sets a flag; long operations look
// at it and end by throwing Interrupted, so that nothing is left half-done.
#pragma once

#include <chrono>

namespace kestrova {

// Installs the SIGINT handler (once per process).
void install_interrupt_handler();

// True once SIGINT has arrived.
bool interrupt_requested();

// Throws Interrupted when SIGINT has arrived.
void throw_if_interrupted();

// Sleeps for `duration`, waking early to throw Interrupted when SIGINT arrives.
void interruptible_sleep(std::chrono::duration<double> duration);

// For tests: forget an earlier interrupt.
void reset_interrupt_for_tests();

}  // namespace kestrova
