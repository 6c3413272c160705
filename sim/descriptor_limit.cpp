/*
 * Checks the process's open-file limit against what a run of TCP readers needs and, where the hard
 * limit allows, raises the soft limit to exactly that amount.
 */
#include "sim/descriptor_limit.h"

#include <sys/resource.h>

#include <cstdio>

namespace sim {

bool EnoughDescriptors(long readers) {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        return true;  // let the sockets tell
    }
    // Two descriptors per reader plus 32 spare: 100 readers need 232.
    const rlim_t needed = static_cast<rlim_t>(readers) * 2 + 32;
    if (limit.rlim_cur >= needed) {
        return true;
    }
    // An unlimited hard limit never blocks the raise.
    if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < needed) {
        std::fprintf(stderr,
                     "quillmere-reader-sim: %ld readers need %lu open files, the limit is %lu\n",
                     readers, static_cast<unsigned long>(needed),
                     static_cast<unsigned long>(limit.rlim_max));
        return false;
    }
    limit.rlim_cur = needed;
    return setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

}  // namespace sim
