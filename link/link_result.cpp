/*
 * Interprets a LinkResult: whether the reader closed the TCP connection, and the operator's text
 * for its message.
 */
#include "link/link_result.h"

#include <cerrno>

namespace quill {

bool LinkResult::closedByReader() const {
    // A reset counts only under Failed; ECONNRESET under any other error is not a close.
    return error == LinkError::PeerClosed || (error == LinkError::Failed && osError == ECONNRESET);
}

std::optional<std::string_view> LinkText(const LinkResult& result) {
    switch (result.message) {
        case LinkMessage::WriteComError:
            return "Write COM ERROR";
        case LinkMessage::ReadComError:
            return "Read COM ERROR";
        case LinkMessage::ComNotOpen:
            return "COM not Open";
        case LinkMessage::None:
            break;
    }
    return std::nullopt;
}

}  // namespace quill
