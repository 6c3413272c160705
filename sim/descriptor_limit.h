// The open-files limit that many TCP readers need.
#pragma once

namespace sim {

// Raises the soft limit of open descriptors to what `readers` need (a listener and a connection
// each, and a margin), within the hard limit. False, with the reason on standard error, when the
// hard limit is too low.
bool EnoughDescriptors(long readers);

}  // namespace sim
