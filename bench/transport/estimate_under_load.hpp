// The host's congestion estimate on a clean link beside a CPU load that the bench starts itself.
//
// The link is the kernel's: the bench moves into a network namespace of its own and shapes its
// loopback to 10 Mbit/s with a token bucket (tc tbf), so that the link's timing does not depend on
// how quickly this process gets the CPU. Without the right to do so (it needs root) it says so and
// runs on plain loopback, which limits nothing. The host sends 60 frames a second sized to the
// estimate; the estimate is sampled every 100 ms, idle and then beside `busy_threads` threads that
// spin on the bench's own cores. Meanwhile a probe measures how late a woken thread of this process
// reads a datagram after the kernel took it in (what reading times added to every arrival). The same
// runs again on the transports' own emulated link of the same rate, whose timing is this process's.
#pragma once

namespace transport_bench {

// estimate_under_load() prints the figures; returns false when the transports did not connect.
// Call it before this process starts any thread: it may move the process into a new namespace.
bool estimate_under_load(int busy_threads);

}  // namespace transport_bench
