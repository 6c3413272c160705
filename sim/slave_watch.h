// Counts the closes of the pty slave by any process, through inotify. A hang-up on the master
// shows a close only while no one has the slave open; a tool that closes and at once opens
// again would slip past it, but not past these events.
#pragma once

#include "sim/fd.h"

namespace sim {

class SlaveWatch {
  public:
    // Watches the slave device `slave`; false when inotify cannot.
    bool Start(const char* slave);
    // Takes in the events that have come; returns the closes counted so far.
    long Closes();
    // Readable when events have come.
    int fd() const { return fd_.get(); }

  private:
    Fd fd_;
    long closes_ = 0;
};

}  // namespace sim
