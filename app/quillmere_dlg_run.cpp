// The main window's run: the Upgrade command, the firmware read beside the event loop, the
// operator's stops, and the end of the run with its reason shown.
#include "app/quillmere_dlg.h"

#include <QApplication>
#include <QCoreApplication>
#include <QEventLoop>
#include <QMessageBox>

#include <new>
#include <thread>

#include "app/message_box.h"
#include "link/channel.h"
#include "settings/settings_store.h"

namespace quill {
namespace {

// Sets a flag for the length of a scope, also when the scope is left by an exception.
class FlagGuard {
  public:
    explicit FlagGuard(bool& flag) : flag_(flag) { flag_ = true; }
    ~FlagGuard() { flag_ = false; }
    FlagGuard(const FlagGuard&) = delete;
    FlagGuard& operator=(const FlagGuard&) = delete;

  private:
    bool& flag_;
};

}  // namespace

void CQuillmereDlg::RequestStop() {
    int now = stops_.load();
    while (now < 2 && !stops_.compare_exchange_weak(now, now + 1)) {
    }
    const int stops = std::min(now + 1, 2);
    firstStop_.Raise();
    if (stops >= 2) {
        secondStop_.Raise();
    }
}

void CQuillmereDlg::AskToStop() {
    if (stopQuestion_ != nullptr) {
        stopQuestion_->raise();
        return;
    }
    // Not modal in the blocking sense: the run goes on while the question is open, and the
    // question goes away by itself when the run ends first.
    auto* box = new QMessageBox(QMessageBox::Question, ApplicationName(),
                                QStringLiteral("An upgrade is running. Stop it?"),
                                QMessageBox::Yes | QMessageBox::No, this);
    box->setObjectName(QStringLiteral("IDD_STOP_QUESTION"));
    box->setTextFormat(Qt::PlainText);
    box->setInformativeText(
        QStringLiteral("The reader is told that the transfer ends; the window stays open with "
                       "the outcome."));
    box->setDefaultButton(QMessageBox::No);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::WindowModal);
    connect(box, &QMessageBox::finished, this, [this, box](int) {
        if (box->clickedButton() == box->button(QMessageBox::Yes) && running_ &&
            stops_.load() == 0) {
            RequestStop();
        }
    });
    stopQuestion_ = box;
    box->open();
}

void CQuillmereDlg::DiscardQueuedInput() {
    // Clicks and keys that came in while the run held the thread were meant for a window that
    // could not take them: replayed now they would start a second upgrade or open Browse late.
    // Deliver everything queued once, with the filter eating the input events among it.
    const FlagGuard guard(discarding_);
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents(QEventLoop::AllEvents);
}

ImageLoad CQuillmereDlg::ReadFirmwareAside(const std::string& path,
                                           const std::function<bool()>& stop) {
    // The run's input filter is in force meanwhile (running_): input meant for the window is
    // dropped, Escape and the close button ask the read to stop before its next piece.
    ImageLoad loaded;
    // The run waits for the reading thread's word like for a line: the event loop goes on.
    const WakeFd done;
    if (done) {
        std::thread reader([&] {
            loaded = LoadImage(path, stop);
            done.Raise();
        });
        while (WaitReady(done.get(), WaitFor::Readable, TimePoint::max(), -1).none()) {
        }
        reader.join();
        return loaded;
    }
    // No descriptor to wait on: a loop of the run's own runs until the thread is done.
    QEventLoop wait;
    std::thread reader([&] {
        loaded = LoadImage(path, stop);
        QMetaObject::invokeMethod(&wait, &QEventLoop::quit, Qt::QueuedConnection);
    });
    wait.exec();
    reader.join();
    return loaded;
}

void CQuillmereDlg::OnUpgrade() {
    if (running_) {
        return;
    }
    status_.setToolTip(QString());
    status_.setAccessibleDescription(QString());
    reason_.clear();
    reason_.hide();
    outcome_ = WindowRun{};
    stops_.store(0);
    firstStop_.Lower();
    secondStop_.Lower();
    running_ = true;
    auto run = [this] {
        outcome_ = RunUpgrade(*this, link_, SettingsStore().Load().credentials,
                              [this](const std::string& path, const std::function<bool()>& stop) {
                                  return ReadFirmwareAside(path, stop);
                              });
    };
    auto ended = [this](bool threw) { EndRun(threw); };
    // The run goes on in the window's event loop: this returns at its first wait.
    if (driver_.Start(run, ended)) {
        return;
    }
    // No stack could be mapped for the run: nothing has run or been opened. The application's
    // dispatch reports it as the memory fault it is.
    EndRun(true);
    throw std::bad_alloc();
}

void CQuillmereDlg::EndRun(bool threw) {
    running_ = false;
    if (stopQuestion_ != nullptr) {
        stopQuestion_->close();  // the run is over: nothing left to stop
    }
    if (closing_) {
        return;
    }
    DiscardQueuedInput();
    if (!threw && !outcome_.refused) {
        // The status line keeps its fixed texts; the reason behind them, in the command-line
        // tool's words, goes to the tooltip and to screen readers.
        const QString reason = QString::fromStdString(DescribeFailure(outcome_.report));
        status_.setToolTip(reason);
        status_.setAccessibleDescription(reason);
        // And on screen, on the progress bar's line, so that it needs no hovering (also after
        // a message box, when the status line stays empty).
        reason_.setText(reason);
        reason_.setAccessibleDescription(reason);
        reason_.setVisible(!reason.isEmpty());
    }
    emit runEnded();
    if (!threw && outcome_.refused) {
        // Nothing was opened or locked: the box names the field, what it held and what it takes,
        // under the system's own text of an invalid parameter; or it gives the platform's error
        // of a firmware read that failed.
        const WindowMessage message = WindowText(*outcome_.refused);
        ShowMessageBox(QApplication::activeWindow(), QMessageBox::Critical,
                       QString::fromLocal8Bit(message.text), Qt::WindowModal,
                       QString::fromStdString(message.detail));
    }
}

}  // namespace quill
