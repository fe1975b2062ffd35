// Timed waits on the host's real-time threads. Linux adds a timer slack of 50 microseconds to
// every timed wait by default; the poll comes 2000 microseconds after each command, so that
// slack alone would cost a real-time run several per cent of its throughput. Threads that
// keep real time (the real-time scheduler's, which runs the port driver's timers and the bus's
// completions; a short wait's submitter) ask for the finest.
// Runs on: each real-time thread as it starts keeping time; a second call on a thread does nothing.
#pragma once

namespace standin {

// Sets the calling thread's timer slack to one nanosecond.
void UseFineTimerSlack();

}  // namespace standin
