// What the link calls of one run came to, gathered from their results as the blocking drivers
// make them: for the run's report (the OS error, a reader that closed the connection) and for the
// machines (a serial device that went away ends them at once). A result that carries a message
// for the operator ("Write COM ERROR") has it handed to the run's events here, as soon as the call
// returns (RunEvents::LinkMessage).
#pragma once

#include "link/device_link.h"
#include "upgrade/run_events.h"

namespace quill {

struct LinkNotes {
    explicit LinkNotes(RunEvents* told) : events(told) {}

    RunEvents* events;        // told the results' messages; null: nobody is
    int osError = 0;          // errno of the last call that failed with one, 0 if none
    bool peerClosed = false;  // a read found that the TCP reader closed the connection
    bool lost = false;        // a call found the serial device gone

    // Notes the result of a write (SendFrame, WriteByte, WriteBlock) and hands it back.
    LinkResult Wrote(const LinkResult& r) {
        Note(r);
        return r;
    }
    // Notes the result of a read (ReadBytes, ReadByte) and hands it back.
    LinkResult Read(const LinkResult& r) {
        Note(r);
        peerClosed = peerClosed || r.closedByReader();
        return r;
    }

  private:
    void Note(const LinkResult& r) {
        if (const auto text = LinkText(r)) {
            if (events != nullptr) {
                events->LinkMessage(*text);
            }
        }
        if (r.osError != 0) {
            osError = r.osError;
        }
        lost = lost || r.error == LinkError::Gone;
    }
};

}  // namespace quill
