// The text `quillmere-cli --list-ports` prints: a table for people, or JSON for scripts.
#pragma once

#include <string>
#include <vector>

#include "link/port_discovery.h"

namespace quill::cli {

// Columns DEVICE, BY-ID, DRIVER, USB ID (vendor:product), SERIAL, DESCRIPTION (manufacturer and
// product), one line per port, "-" for what a port lacks. No ports: one line saying so.
std::string FormatPortTable(const std::vector<SerialPortInfo>& ports, const std::string& devRoot);

// One line: a JSON array with one object per port (empty when there is none). Text fields are
// "" when a port lacks them; latency_timer_ms is null unless the port has a latency timer.
std::string FormatPortJson(const std::vector<SerialPortInfo>& ports, const std::string& devRoot);

}  // namespace quill::cli
