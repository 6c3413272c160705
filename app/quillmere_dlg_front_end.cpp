// The main window as a run sees it (WindowFrontEnd): the status line, the messages, the controls'
// locking, the path field, the link settings, the progress bar with the reader's silence on it,
// and the waits' hooks.
#include "app/quillmere_dlg.h"

#include <QMessageBox>

#include "app/message_box.h"
#include "link/serial_names.h"

namespace quill {
namespace {

QString FromView(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

}  // namespace

void CQuillmereDlg::SetStatusText(std::string_view text) {
    status_.SetText(FromView(text));
}

void CQuillmereDlg::ShowMessage(std::string_view text) {
    if (closing_) {
        return;
    }
    ShowMessageBox(this, QMessageBox::NoIcon, FromView(text));
}

void CQuillmereDlg::LockControls() {
    for (QWidget* control :
         std::initializer_list<QWidget*>{&radioCom_, &radioRj45_, &comPort_, &baudRate_,
                                         &ipAddress_, &tcpPort_, &browse_, &upgrade_}) {
        control->setEnabled(false);
    }
}

void CQuillmereDlg::UnlockControls() {
    // Back to the selected mode's settings state: the other transport's controls stay disabled,
    // so the window never offers settings that the next run would not read.
    const bool serial = IsSerial(mode_);
    radioCom_.setEnabled(true);
    radioRj45_.setEnabled(true);
    comPort_.setEnabled(serial);
    baudRate_.setEnabled(serial);
    ipAddress_.setEnabled(!serial);
    tcpPort_.setEnabled(!serial);
    browse_.setEnabled(true);
    upgrade_.setEnabled(true);
}

void CQuillmereDlg::TransferBegan(std::int32_t total, const StallWatch& stall) {
    progressTotal_ = total > 0 ? total : 0;
    // A range of 0..0 would make the bar a busy indicator: an empty image shows an empty bar.
    progress_.setRange(0, progressTotal_ > 0 ? progressTotal_ : 1);
    progress_.setValue(0);
    progress_.setTextVisible(false);
    reason_.hide();
    progress_.show();
    progress_.repaint();
    stall_ = &stall;
}

void CQuillmereDlg::Progress(std::int32_t position) {
    // setValue ignores values outside the range: a position past the end shows the bar full.
    const int shown = qBound(0, static_cast<int>(position), progress_.maximum());
    progress_.setValue(progressTotal_ > 0 || position <= 0 ? shown : progress_.maximum());
    if (progressHook_) {
        progressHook_(position);
    }
}

void CQuillmereDlg::TransferEnded() {
    progress_.hide();
    progress_.setTextVisible(false);
    stall_ = nullptr;
}

void CQuillmereDlg::ShowStall() {
    if (stall_ == nullptr || !progress_.isVisible()) {
        return;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now - lastStallDraw_ < std::chrono::milliseconds(250)) {
        return;
    }
    lastStallDraw_ = now;
    // The same words as the command-line tool's progress line, made in one place.
    const std::string text = stall_->Text(now);
    if (text.empty()) {
        progress_.setTextVisible(false);
        return;
    }
    progress_.setFormat(QString::fromStdString(text));
    progress_.setTextVisible(true);
}

bool CQuillmereDlg::ExchangeData(bool fromControls, std::string& path) {
    if (!fromControls) {
        path_ = QString::fromStdString(path);
        filePath_.setText(path_);
        return true;
    }
    path_ = filePath_.text();
    path = path_.toStdString();
    if (path_.size() > kPathTypingLimit) {
        ShowMessageBox(this, QMessageBox::Warning,
                       QStringLiteral("输入的字符请不要多于 %1 个。").arg(kPathTypingLimit));
        filePath_.setFocus(Qt::OtherFocusReason);
        filePath_.selectAll();
        return false;
    }
    return true;
}

LinkSettingsRead CQuillmereDlg::ReadLinkSettings() {
    LinkSettings settings;
    settings.mode = mode_;
    if (IsSerial(mode_)) {
        const int selected = comPort_.SelectedIndex();
        if (selected >= 0) {
            settings.portName = comPort_.itemText(selected).toStdString();
        } else {
            // Typed text names the port when it is a serial port name: one of the named ports
            // COM1 to COM20 (the list's first entries) or a device path (as the list's other
            // entries are); anything else is not a port name.
            const QString typed = comPort_.currentText();
            if (!IsSerialPortName(typed.toStdString())) {
                return WindowError{WindowError::Kind::PortNotNamed, typed.toStdString()};
            }
            settings.portName = typed.toStdString();
        }
        settings.baudIndex = baudRate_.SelectedIndex();
    } else {
        settings.address = ipAddress_.Address();
        settings.tcpPort = ParseTcpPort(tcpPort_.text());
        // Only the low 16 bits would reach the socket: 70000 would name port 4464; an empty box
        // would dial port 0. A number that is no port is refused like any other invalid
        // parameter.
        if (settings.tcpPort > 65535 || settings.tcpPort < 1) {
            return WindowError{WindowError::Kind::TcpPortOutOfRange, tcpPort_.text().toStdString()};
        }
    }
    return settings;
}

void CQuillmereDlg::OnWait() {
    ShowStall();
}

Ms CQuillmereDlg::WaitHookInterval() {
    // The run is a fiber on the window's event loop (QtRunDriver), which repaints and takes the
    // window's input meanwhile: a wait wakes only to redraw the stall text, which counts whole
    // seconds.
    return Ms(1000);
}

int CQuillmereDlg::StopFd(StopAt at) {
    return at == StopAt::SecondStop ? secondStop_.get() : firstStop_.get();
}

}  // namespace quill
