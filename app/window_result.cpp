/*
 * Turns a refused setting or a failed firmware read into the text and detail of the message box
 * the window shows.
 */
#include "app/window_result.h"

#include <cerrno>
#include <system_error>

namespace quill {

WindowMessage WindowText(const WindowError& error) {
    WindowMessage message;
    // A failed read already carries the engine's full line, so it is shown as it is, with no
    // detail.
    if (error.kind == WindowError::Kind::FirmwareNotRead) {
        message.text = error.typed;
        return message;
    }
    // The same words as the platform's invalid-parameter error, in the platform's language.
    message.text = std::generic_category().message(EINVAL);
    switch (error.kind) {
        case WindowError::Kind::PortNotNamed:
            message.detail = "COM \"" + error.typed +
                             "\": pick a port from the list (COM1 to COM20 or a device found) or "
                             "type a device path starting with \"/\".";
            break;
        case WindowError::Kind::TcpPortOutOfRange:
            // Typed "0" gives the detail: Port "0": a number from 1 to 65535.
            message.detail = "Port \"" + error.typed + "\": a number from 1 to 65535.";
            break;
        case WindowError::Kind::FirmwareNotRead:
            break;
    }
    return message;
}

}  // namespace quill
