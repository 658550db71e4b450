#pragma once
// Knowing whether the caller is the shared timer thread, where blocking would stall every timer
// of the process.

namespace brellox::proc {

// Records the calling thread as the timer thread; every timer callback of this package calls it.
void noteTimerThread();
// Makes sure the timer thread gets recorded soon, without waiting for it.
void primeTimerThread();
bool onTimerThread();

}  // namespace brellox::proc
