// The real engine as the simulator's peer: a front end that records what the run showed.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "app/window_run.h"
#include "link/device_link.h"
#include "link/frontend.h"
#include "upgrade/upgrade_run.h"

namespace simtest {

// A front end with no window: status text and messages are only recorded, locking and unlocking
// controls does nothing, and the image path and link settings come from the public fields, which
// must be set before the run.
class EngineFrontEnd : public quill::WindowFrontEnd {
  public:
    void SetStatusText(std::string_view text) override { status = std::string(text); }
    void ShowMessage(std::string_view text) override { messages.emplace_back(text); }
    void LockControls() override {}
    void UnlockControls() override {}
    // When the engine asks for the controls' data, it gets `path`; in the other direction the text
    // is left untouched. Both directions report success.
    bool ExchangeData(bool fromControls, std::string& text) override {
        if (fromControls) {
            text = path;
        }
        return true;
    }
    quill::LinkSettingsRead ReadLinkSettings() override { return settings; }

    std::string path;
    quill::LinkSettings settings;
    std::string status;
    std::vector<std::string> messages;
};

// One upgrade of the file at `path` over `settings` with the default credentials.
inline quill::UpgradeReport RunEngine(const std::string& path, const quill::LinkSettings& settings,
                                      EngineFrontEnd* seen = nullptr) {
    // A fresh front end and link for each call, so nothing carries over between runs; only status
    // and messages are copied out, and only when `seen` is given.
    EngineFrontEnd frontEnd;
    frontEnd.path = path;
    frontEnd.settings = settings;
    quill::DeviceLink link(frontEnd);
    const quill::UpgradeReport report =
        quill::RunUpgrade(frontEnd, link, quill::UpgradeCredentials{}).report;
    if (seen != nullptr) {
        seen->status = frontEnd.status;
        seen->messages = frontEnd.messages;
    }
    return report;
}

inline quill::LinkSettings SerialSettings(const std::string& device, int baudIndex) {
    quill::LinkSettings settings;
    settings.mode = quill::LinkMode::Serial;
    settings.portName = device;
    settings.baudIndex = baudIndex;
    return settings;
}

inline quill::LinkSettings TcpSettings(int port) {
    quill::LinkSettings settings;
    settings.mode = quill::LinkMode::Tcp;
    // Loopback only, as every simulator in these tests listens on 127.0.0.1.
    settings.address = {127, 0, 0, 1};
    settings.tcpPort = port;
    return settings;
}

}  // namespace simtest
