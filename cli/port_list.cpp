/*
 * Turns discovered serial ports into the --list-ports output: either a six-column text table, each
 * column padded to its widest cell, or one JSON object per port.
 */
#include "cli/port_list.h"

#include <algorithm>
#include <array>

#include "cli/json.h"

namespace quill::cli {
namespace {

constexpr std::size_t kColumns = 6;
using Row = std::array<std::string, kColumns>;

std::string OrDash(const std::string& text) {
    return text.empty() ? "-" : text;
}

// USB ID stays empty (shown as "-") only when both ids are empty, so one missing side still gives
// "vendor:" or ":product". The description puts a space between manufacturer and product only when
// both are present.
Row RowOf(const SerialPortInfo& port) {
    std::string usbId;
    if (!port.vendorId.empty() || !port.productId.empty()) {
        usbId = port.vendorId + ":" + port.productId;
    }
    std::string description = port.manufacturer;
    if (!port.product.empty()) {
        description += (description.empty() ? "" : " ") + port.product;
    }
    return {port.device,   OrDash(port.byIdName),     OrDash(port.driver),
            OrDash(usbId), OrDash(port.serialNumber), OrDash(description)};
}

}  // namespace

std::string FormatPortTable(const std::vector<SerialPortInfo>& ports, const std::string& devRoot) {
    if (ports.empty()) {
        return "no serial ports found (looked in " + devRoot + ")\n";
    }
    // The header row is measured along with the data, so a column is never narrower than its
    // title.
    std::vector<Row> rows = {{"DEVICE", "BY-ID", "DRIVER", "USB ID", "SERIAL", "DESCRIPTION"}};
    for (const SerialPortInfo& port : ports) {
        rows.push_back(RowOf(port));
    }
    std::array<std::size_t, kColumns> width{};
    for (const Row& row : rows) {
        for (std::size_t c = 0; c < kColumns; ++c) {
            width[c] = std::max(width[c], row[c].size());
        }
    }
    std::string text;
    for (const Row& row : rows) {
        std::string line;
        for (std::size_t c = 0; c < kColumns; ++c) {
            line += row[c];
            if (c + 1 < kColumns) {
                // Every column but the last is padded to its widest cell plus two spaces, so lines
                // carry no trailing blanks. Example: a column 12 wide and a 10-character cell get
                // 4 spaces.
                line.append(width[c] - row[c].size() + 2, ' ');
            }
        }
        text += line + "\n";
    }
    return text;
}

std::string FormatPortJson(const std::vector<SerialPortInfo>& ports, const std::string& devRoot) {
    Json list = Json::array();
    for (const SerialPortInfo& p : ports) {
        list.push_back(Json{
            {"device", p.device},
            {"by_id", p.byIdName},
            {"path", p.PreferredPath(devRoot)},
            {"driver", p.driver},
            {"vendor_id", p.vendorId},
            {"product_id", p.productId},
            {"serial", p.serialNumber},
            {"manufacturer", p.manufacturer},
            {"product", p.product},
            {"latency_timer_ms", p.latencyTimerMs >= 0 ? Json(p.latencyTimerMs) : Json(nullptr)}});
    }
    return DumpJson(list) + "\n";
}

}  // namespace quill::cli
