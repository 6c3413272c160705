// Shared pieces of the window tests: a shown main window whose message boxes are recorded,
// control look-up by objectName, firmware files, and the reader simulator as a child process.
#pragma once

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QPointer>
#include <QProcess>
#include <QProgressBar>
#include <QTemporaryDir>
#include <QTimer>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "app/message_box.h"
#include "app/quillmere_dlg.h"

// Readable QString values in test failures.
inline void PrintTo(const QString& text, std::ostream* out) {
    *out << '"' << text.toStdString() << '"';
}
inline void PrintTo(const QStringList& list, std::ostream* out) {
    *out << '{' << list.join(QStringLiteral(" | ")).toStdString() << '}';
}

namespace quill::testing {

// The eight controls that LockControls and UnlockControls act on, in their order.
inline const char* const kLockedControls[] = {"IDC_RADIO_COM", "IDC_RADIO_RJ45", "IDC_COM_PORT",
                                              "IDC_BAUDRATE",  "IDC_IP_ADDRESS", "IDC_TCP_PORT",
                                              "IDC_BROWSE",    "IDC_UPGRADE"};

// Records every message box instead of running it, for the life of the object.
class MessageRecorder {
  public:
    MessageRecorder();
    ~MessageRecorder();
    std::vector<MessageRecord> records;
    QStringList texts() const;
};

class WindowTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    template <class T = QWidget>
    T* Control(const char* name) {
        T* control = dialog->findChild<T*>(QString::fromLatin1(name));
        EXPECT_NE(control, nullptr) << name;
        return control;
    }
    QLineEdit* PathField() { return Control<QLineEdit>("IDC_FILE_PATH"); }
    QString Status();
    // Enabled state of the eight controls, in lock order.
    std::vector<bool> EnabledStates();
    // The enabled states of the settings state of `mode` (also the state after a run).
    static std::vector<bool> ModeStates(LinkMode mode) {
        return IsSerial(mode) ? std::vector<bool>{true, true, true, true, false, false, true, true}
                              : std::vector<bool>{true, true, false, false, true, true, true, true};
    }
    // Switches to TCP and points the window at 127.0.0.1:port (never the default address).
    void UseLoopback(int port);
    // Writes `size` bytes of a fixed pattern into the temp folder; returns the path.
    QString MakeFirmware(int size, const QString& name = QStringLiteral("fw.bin"));
    // Clicks Upgrade and waits (bounded) until the run it starts has ended.
    void ClickUpgrade();
    // The run goes on in the window's event loop: runs the loop until the run has ended (at most
    // three minutes, the longest a run may take here).
    void WaitForRunEnd();

    MessageRecorder messages;
    QTemporaryDir temp;
    std::unique_ptr<CQuillmereDlg> dialog;
};

// Makes `window` (shown) the active window, as the window system does when the operator clicks
// it; false when it did not become active within 5 s.
bool GiveFocus(QWidget& window);

// quillmere-reader-sim started for one session, waited for by its readiness line.
class Simulator {
  public:
    // Starts the simulator with `args` plus one of --tcp 127.0.0.1:0 or --pty LINK.
    bool StartTcp(const QStringList& args);
    bool StartPty(const QString& link, const QStringList& args);
    ~Simulator();

    int port() const { return port_; }
    // Waits (bounded) for the session summary line and the process' end; "" when none came.
    QString Summary();
    // Runs the event loop until the simulator printed a line that starts with `prefix` (a
    // fault's note); "" when none came within `ms`.
    QString WaitForLine(const QString& prefix, int ms);

  private:
    bool Start(const QStringList& args, const QString& readyPrefix);
    QProcess process_;
    QString output_;
    int port_ = 0;
};

// Runs `inspect` once on the first modal dialog of type Dialog that appears while the watcher
// lives (it looks every 10 ms). `inspect` acts as the operator would and closes the dialog; a
// dialog still open 5 s after `inspect` returned is a failure, and the watcher rejects it so that
// its exec() returns and the test fails in its time instead of hanging.
template <class Dialog>
class ModalWatcher {
  public:
    explicit ModalWatcher(std::function<void(Dialog&)> inspect) : inspect_(std::move(inspect)) {
        timer_.setInterval(10);
        QObject::connect(&timer_, &QTimer::timeout, [this] {
            if (!seen) {
                auto* dialog = qobject_cast<Dialog*>(QApplication::activeModalWidget());
                if (dialog != nullptr) {
                    seen = true;
                    inspected_ = dialog;
                    inspect_(*dialog);  // may run events, and this slot, again
                    ticks_ = 0;
                }
                return;
            }
            if (inspected_.isNull() || !inspected_->isVisible()) {
                timer_.stop();
            } else if (++ticks_ > kCloseTicks) {
                timer_.stop();
                ADD_FAILURE() << "the dialog " << inspected_->metaObject()->className()
                              << " is still open 5 s after the test acted on it";
                inspected_->reject();
            }
        });
        timer_.start();
    }
    bool seen = false;

  private:
    static constexpr int kCloseTicks = 500;
    std::function<void(Dialog&)> inspect_;
    QPointer<Dialog> inspected_;
    QTimer timer_;
    int ticks_ = 0;
};

// The fields of a summary line: "session 1: accepted reason=... bytes=B ..." as key -> value.
QMap<QString, QString> SummaryFields(const QString& line);

}  // namespace quill::testing
