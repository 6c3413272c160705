// The main window IDD_MAIN: link settings, firmware path, Upgrade, status line and progress bar.
//
// It is the front end of the engine and the link (WindowFrontEnd: the run's hooks, its events and
// the window's own controls) and owns the one DeviceLink for its
// whole life. Every control sits at its template place, converted from dialog units with the
// dialog font; the window keeps that size. Enter and Escape do nothing here (a filter on
// the application sees them first), except during a run: there Escape asks the run to stop
// (a second Escape: at once), and the close button asks whether to stop it; the window stays
// open so that the outcome can be read.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include <QDialog>
#include <QGroupBox>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QToolButton>

#include "app/dialog_units.h"
#include "app/drop_down_combo.h"
#include "app/ip_address_edit.h"
#include "app/limited_line_edit.h"
#include "app/run_driver.h"
#include "app/status_line.h"
#include "app/tcp_port_text.h"
#include "app/window_result.h"
#include "app/window_run.h"
#include "link/device_link.h"
#include "link/frontend.h"
#include "link/wake_fd.h"
#include "upgrade/upgrade_job.h"
#include "upgrade/upgrade_run.h"

namespace quill {

inline constexpr int kPathTypingLimit = 256;

class CQuillmereDlg : public QDialog, public WindowFrontEnd {
    Q_OBJECT

  public:
    explicit CQuillmereDlg(QWidget* parent = nullptr);
    ~CQuillmereDlg() override;

    // The window's own calls of a run (WindowFrontEnd).
    void SetStatusText(std::string_view text) override;
    void ShowMessage(std::string_view text) override;
    void LockControls() override;
    void UnlockControls() override;
    bool ExchangeData(bool fromControls, std::string& path) override;
    // The settings of the selected mode, or the setting that names no port (WindowError).
    LinkSettingsRead ReadLinkSettings() override;
    void OnWait() override;
    // A run on the window's event loop sleeps in its waits until its line, its deadline or a stop
    // (StopFd), and looks up only to redraw a stall's text.
    Ms WaitHookInterval() override;
    int StopFd(StopAt at) override;
    // A first Escape during a run (or the close button and Yes) asks the run to stop; a second
    // Escape asks it to stop at once. Reset when the next run starts.
    bool CancelRequested() override { return stops_.load() >= 1; }
    bool StopNowRequested() override { return stops_.load() >= 2; }
    // The run's events: the progress bar over the transfer, with the reader's silence on it as
    // the CLI tells it.
    void TransferBegan(std::int32_t total, const StallWatch& stall) override;
    void Progress(std::int32_t position) override;
    void TransferEnded() override;

    // Event handlers.
    void OnUpgrade();
    void OnBrowse();
    void OnRadioCom();
    void OnRadioRj45();
    void ShowAbout();
    void EditCredentials();

    LinkMode selectedMode() const { return mode_; }
    // True from the Upgrade click until the run has ended and its outcome is shown (runEnded).
    bool running() const { return running_; }
    DeviceLink& link() { return link_; }
    const DialogUnits& units() const { return units_; }
    CSerialPortCombo& portList() { return comPort_; }
    QMenu& menu() { return menu_; }

    // Called after every Progress event with the position given (screenshots, tests).
    void SetProgressHook(std::function<void(std::int32_t)> hook) {
        progressHook_ = std::move(hook);
    }

    // Where the icon goes in a minimised window's client area: centred, each coordinate
    // (client - icon + 1) / 2 truncated toward zero.
    static QPoint MinimisedIconOrigin(QSize client, QSize icon);

  signals:
    // The run has ended and the window shows its outcome.
    void runEnded();

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void changeEvent(QEvent* event) override;
    void reject() override;

  private:
    bool BelongsToWindow(const QObject* object) const;
    // Enables or disables the four settings controls for `mode`, in the mode switch's order.
    void ApplyMode(LinkMode mode);
    void DiscardQueuedInput();
    // The run has returned (or thrown): the window shows its outcome and takes input again; a
    // setting it refused is told last, in the invalid-parameter box.
    void EndRun(bool threw);
    // Reads the firmware file on a thread of its own while the window's loop runs (repaints,
    // Escape, the close button), so that a slow file system does not freeze the window.
    ImageLoad ReadFirmwareAside(const std::string& path, const std::function<bool()>& stop);
    bool PasteIntoPort(const QString& text);
    // One more stop request of the operator (at most two count).
    void RequestStop();
    // The close button during a run: asks whether to stop the run (the window stays open).
    void AskToStop();
    // "no answer from the reader for N s, block K resent R times" in the bar while the reader
    // has been silent for 2 s or more; the bar's own look otherwise.
    void ShowStall();
    void PlaceControls();

    DialogUnits units_;
    QIcon icon_;
    // Controls in template order (creation order is also the focus order).
    QGroupBox frame_;
    CSerialPortCombo comPort_;
    QLabel comLabel_;
    QLabel baudLabel_;
    CDropDownCombo baudRate_;
    QProgressBar progress_;
    CIpAddressEdit ipAddress_;
    QLineEdit tcpPort_;
    QPushButton browse_;
    QPushButton upgrade_;
    CLimitedLineEdit filePath_;
    QLabel fileLabel_;
    CStatusLine status_;
    QLabel ipLabel_;
    QLabel portLabel_;
    QLabel reason_;  // where the progress bar stands: the last run's reason, after the run
    QRadioButton radioCom_;
    QRadioButton radioRj45_;
    QToolButton menuButton_;
    QMenu menu_;

    QString path_;  // the firmware path as the last ExchangeData(true) took it
    LinkMode mode_ = LinkMode::Serial;
    std::int32_t progressTotal_ = 0;
    bool running_ = false;
    bool discarding_ = false;    // input events are eaten while set
    std::atomic<int> stops_{0};  // stop requests of the operator during this run
    // Readable once the first / the second stop has been asked for during this run.
    WakeFd firstStop_;
    WakeFd secondStop_;
    bool closing_ = false;  // the window goes away: a run that is still waiting is ended
    WindowRun outcome_;     // the run's, once it has ended
    QPointer<QMessageBox> stopQuestion_;  // the close button's question, while it is open
    bool centred_ = false;
    std::function<void(std::int32_t)> progressHook_;
    // The reader's silence during the transfer, as the engine keeps it; null outside one.
    const StallWatch* stall_ = nullptr;
    std::chrono::steady_clock::time_point lastStallDraw_{};
    DeviceLink link_;     // it refers to this front end
    QtRunDriver driver_;  // last: its run uses everything above
};

}  // namespace quill
