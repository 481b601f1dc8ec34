// How precisely the worker thread keeps its schedule: the kernel's timer
// slack, and on request a real-time scheduling priority that lets the
// worker run at its due moments even while every processor is busy with
// other work. A port provides both calls in worker_timing_<system>.cc, with
// the system's means and its words for what -r needs; Linux lowers the
// timer slack with prctl and runs the worker under SCHED_FIFO.
//
// Thread safety: worker_timing_check runs on the main thread at start-up,
// before the worker exists; worker_timing_apply on the worker itself.
#pragma once

namespace tarnstock {

// Refuses start-up (message, status 1) when the real-time priority that -r
// asks for is not permitted, so that the daemon does not run on with
// timing the user did not choose.
void worker_timing_check(bool realtime);

// Applied by the worker to itself: the least timer slack, so that a wait
// ends within microseconds of its due moment rather than the default 50,
// and with realtime the SCHED_FIFO priority worker_realtime_priority. A
// failure is logged; the worker runs on.
void worker_timing_apply(bool realtime);

// Above every ordinary thread, below the kernel's own real-time threads
// and the usual priorities of interrupt threads.
constexpr int worker_realtime_priority = 10;

}  // namespace tarnstock
