// What the link calls of one run came to, gathered from their results as the blocking drivers
// make them: for the run's report (the OS error, a reader that closed the connection) and for the
// machines (a serial device that went away ends them at once).
#pragma once

#include "link/device_link.h"

namespace quill {

struct LinkNotes {
    int osError = 0;          // errno of the last call that failed with one, 0 if none
    bool peerClosed = false;  // a read found that the TCP reader closed the connection
    bool lost = false;        // a call found the serial device gone

    // Notes the result of a write (SendFrame, WriteByte, WriteBlock) and hands it back.
    IoResult Wrote(const IoResult& r) {
        Note(r);
        return r;
    }
    // Notes the result of a read (ReadBytes, ReadByte) and hands it back.
    IoResult Read(const IoResult& r) {
        Note(r);
        peerClosed = peerClosed || ClosedByReader(r);
        return r;
    }

  private:
    void Note(const IoResult& r) {
        if (r.osError != 0) {
            osError = r.osError;
        }
        lost = lost || r.error == IoError::Gone;
    }
};

}  // namespace quill
