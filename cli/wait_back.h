// --wait-back: after a reader's successful upgrade over TCP, waits for it to restart and come
// back. The reader's address is probed with bare connects (nothing is sent; each connection is
// closed at once), first until it stops accepting (it has gone down to restart), then until it
// accepts again, or until the time runs out.
#pragma once

#include <netinet/in.h>

#include <functional>
#include <string>

#include "cli/reader_outcome.h"
#include "link/frontend.h"

namespace quill::cli {

inline constexpr int kProbeIntervalMs = 250;  // from one probe to the next
inline constexpr int kProbeConnectMs = 1000;  // one probe's connect waits at most this long

// The IPv4 address of the reader `link` reaches over TCP, as the link dials it (a host name
// through the resolver; digits and dots that spell no address are not looked up). False when
// there is none.
bool ResolveReaderAddress(const LinkSettings& link, in_addr& out);

// Waits as above for the reader `link` reaches, at most `limitMs` (> 0). `stop` is asked before
// and after every probe and pause; true ends the wait. `stopFd`, a descriptor that becomes
// readable once `stop` holds (StopWakeFd), ends a pause between probes at once; -1: the pauses
// look at `stop` every 20 ms. A serial reader is not probed (BackResult::NotProbed). Every wait is
// bounded: at most limitMs / kProbeIntervalMs + 2 probes, each at most kProbeConnectMs, none past
// the limit. Its waits go through WaitReady, so a run on a poll loop does not hold up the loop's
// other runs.
WaitBack WaitForReaderBack(const LinkSettings& link, int limitMs, const std::function<bool()>& stop,
                           int stopFd);

}  // namespace quill::cli
