// rehearse_set_up(): one set-up of the stack's upper layers in memory, on the calling thread, for
// nothing but its side effects: a DTLS handshake between two endpoints with a throwaway certificate,
// an SCTP association over it with the streams a session offers, one channel opened by DCEP and one
// message each way, then all of it is dropped.
//
// A fresh process pays for the first set-up of these layers: heap pages touched for the first time
// (the association's per-stream state alone spans dozens of pages, at 15-20 us a page fault on a
// virtual machine), the libraries' lazily built tables and code not yet mapped. A worker of the
// transport's runtime rehearses before it serves, so the session's own set-up after the answer finds
// its thread's heap grown and the libraries ready. Nothing leaves the process: the datagrams go from
// one endpoint to the other in memory.
//
// Returns false when a step failed (the rehearsal is then cut short; the real set-up does not depend
// on it).
#pragma once

namespace transport {

bool rehearse_set_up();

}  // namespace transport
