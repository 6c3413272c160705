// What the window's own calls come to: one error type for a setting the window refuses, with
// WindowText for the message box that tells the operator, and the results that carry it (the
// link settings read from the controls, and a whole run of the window). Free of any toolkit, as
// the window's run is (app/window_run.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "link/frontend.h"
#include "upgrade/upgrade_run.h"

namespace quill {

// What stops a run of the window before anything is opened or locked, other than the engine's
// own outcomes: a setting the link cannot use, or a firmware file that passed its checks and then
// could not be read.
struct WindowError {
    enum class Kind : std::uint8_t {
        PortNotNamed,       // serial: the typed port text is neither COM1..COM20 nor a device path
        TcpPortOutOfRange,  // TCP: the port box holds no number from 1 to 65535
        FirmwareNotRead,    // the platform failed the read (EIO, a file cut short)
    };
    Kind kind = Kind::PortNotNamed;
    // A refused setting: what the field held, as the operator typed it (UTF-8). FirmwareNotRead:
    // the engine's line for the read ("Cannot read the firmware file F: Input/output error").
    std::string typed;

    friend bool operator==(const WindowError&, const WindowError&) = default;
};

// The message box of a refused setting: the system's own text of an invalid parameter (EINVAL),
// and under it the line that names the field, what it held and what it accepts. Of a failed
// firmware read: the engine's line for it, nothing under it.
struct WindowMessage {
    std::string text;
    std::string detail;
};
WindowMessage WindowText(const WindowError& error);

// The link settings the controls give, or the setting they refuse. A front end that always has
// settings returns them as they are.
struct LinkSettingsRead {
    LinkSettingsRead(LinkSettings read) : settings(std::move(read)) {}
    LinkSettingsRead(WindowError error) : refused(std::move(error)) {}

    LinkSettings settings;  // meaningful when ok()
    std::optional<WindowError> refused;

    bool ok() const { return !refused; }
};

// What one run of the window came to: the engine's report, or what stopped the run before it
// opened anything (then `report` says nothing more; for a failed firmware read it is the file's
// outcome).
struct WindowRun {
    UpgradeReport report;
    std::optional<WindowError> refused = std::nullopt;

    bool ok() const { return !refused && report.ok(); }
};

}  // namespace quill
