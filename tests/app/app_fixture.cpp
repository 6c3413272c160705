/*
 * Support for the window tests. WindowTest shows a fresh dialog for each test, gives it focus, and
 * drives its controls by object name, waiting out each run. Simulator starts the simulator program
 * as a child process, waits for its readiness line (learning the TCP port from it), and later
 * reads the session summary line that SummaryFields splits into key/value pairs. MessageRecorder
 * collects every message through the message sink while it lives.
 */
#include "app_fixture.h"

#include <QtGui/qpa/qwindowsysteminterface.h>
#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QRadioButton>
#include <QTest>

#include "app/ip_address_edit.h"
#include "child_process.h"

namespace quill::testing {

MessageRecorder::MessageRecorder() {
    SetMessageSink([this](const MessageRecord& record) { records.push_back(record); });
}

MessageRecorder::~MessageRecorder() {
    // Puts back an empty sink so that no later message calls into the destroyed recorder.
    SetMessageSink({});
}

QStringList MessageRecorder::texts() const {
    QStringList list;
    for (const MessageRecord& record : records) {
        list << record.text;
    }
    return list;
}

void WindowTest::SetUp() {
    ASSERT_TRUE(temp.isValid());
    dialog = std::make_unique<CQuillmereDlg>();
    dialog->show();
    // The window has to be exposed before focus can be given to it; a failed ASSERT ends the test
    // here.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog.get()));
    ASSERT_TRUE(GiveFocus(*dialog));
}

namespace {

// The window system's report that a window got the focus. Qt 6.7 renamed it from
// handleWindowActivated to handleFocusWindowChanged; whichever this Qt has is called.
template <class System = QWindowSystemInterface>
auto ReportFocus(QWindow* window, int)
    -> decltype(System::handleFocusWindowChanged(window, Qt::ActiveWindowFocusReason)) {
    // Chosen when this Qt has handleFocusWindowChanged: the call passes 0, an int, so this
    // overload matches exactly and wins over the long one.
    return System::handleFocusWindowChanged(window, Qt::ActiveWindowFocusReason);
}
// When handleFocusWindowChanged does not exist, the return type above fails to form, that overload
// drops out, and the 0 converts to long to reach this one.
template <class System = QWindowSystemInterface>
void ReportFocus(QWindow* window, long) {
    System::handleWindowActivated(window, Qt::ActiveWindowFocusReason);
}

}  // namespace

bool GiveFocus(QWidget& window) {
    // What the window system reports when the operator clicks the window: the offscreen platform
    // does not give it back after a dialog closed, and a headless Wayland compositor (no seat)
    // never gives it, so QWidget::activateWindow() alone would wait in vain there.
    ReportFocus(window.windowHandle(), 0);
    // Returns false if the window is not active within five seconds.
    return QTest::qWaitFor([&window] { return window.isActiveWindow(); }, 5000);
}

void WindowTest::TearDown() {
    // Destroys the window after each test, so every SetUp starts from a new one.
    dialog.reset();
}

QString WindowTest::Status() {
    return Control<QLabel>("IDC_STATUS")->text();
}

std::vector<bool> WindowTest::EnabledStates() {
    // The states come in kLockedControls order, so a comparison with another vector holds only if
    // that vector uses the same order.
    std::vector<bool> states;
    for (const char* name : kLockedControls) {
        states.push_back(Control(name)->isEnabled());
    }
    return states;
}

void WindowTest::UseLoopback(int port) {
    // Clicked like an operator would, so the window's own mode-switch handling runs before the
    // address and port are filled in.
    QTest::mouseClick(Control<QRadioButton>("IDC_RADIO_RJ45"), Qt::LeftButton);
    ASSERT_EQ(dialog->selectedMode(), LinkMode::Tcp);
    Control<CIpAddressEdit>("IDC_IP_ADDRESS")->SetAddress({127, 0, 0, 1});
    Control<QLineEdit>("IDC_TCP_PORT")->setText(QString::number(port));
}

QString WindowTest::MakeFirmware(int size, const QString& name) {
    QByteArray bytes(size, '\0');
    for (int i = 0; i < size; ++i) {
        // The contents depend only on the index, so a given size gives the same bytes in every
        // run.
        bytes[i] = static_cast<char>((i * 131 + i / 256 * 7 + 0x5A) & 0xFF);
    }
    const QString path = temp.filePath(name);
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    EXPECT_EQ(file.write(bytes), size);
    return path;
}

void WindowTest::ClickUpgrade() {
    QTest::mouseClick(Control<QPushButton>("IDC_UPGRADE"), Qt::LeftButton);
    WaitForRunEnd();
}

void WindowTest::WaitForRunEnd() {
    // Returns at once when no run is going; otherwise a nested event loop runs until runEnded or
    // until 180 s have passed.
    if (!dialog->running()) {
        return;
    }
    QEventLoop loop;
    QObject::connect(dialog.get(), &CQuillmereDlg::runEnded, &loop, &QEventLoop::quit);
    QTimer::singleShot(180000, &loop, &QEventLoop::quit);
    loop.exec();
    EXPECT_FALSE(dialog->running()) << "the run did not end within three minutes";
}

bool Simulator::StartTcp(const QStringList& args) {
    // Port 0 lets the system pick a free port, which Start reads back from the readiness line.
    return Start(QStringList{QStringLiteral("--tcp"), QStringLiteral("127.0.0.1:0")} + args,
                 QStringLiteral("listening on 127.0.0.1:"));
}

bool Simulator::StartPty(const QString& link, const QStringList& args) {
    return Start(QStringList{QStringLiteral("--pty"), link} + args,
                 QStringLiteral("serial line at "));
}

bool Simulator::Start(const QStringList& args, const QString& readyPrefix) {
    process_.setProgram(QStringLiteral(QUILLMERE_SIM_PATH));
    // The simulator serves a single session, so it ends after one run and Summary can wait for it
    // to finish.
    process_.setArguments(QStringList{QStringLiteral("--sessions"), QStringLiteral("1")} + args);
    process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    EndWithParent(process_);  // a crashed or killed test run leaves no simulator behind
    process_.start();
    if (!process_.waitForStarted(5000)) {
        ADD_FAILURE() << "the simulator did not start";
        return false;
    }
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < 10000) {
        if (process_.canReadLine()) {
            const QString line = QString::fromUtf8(process_.readLine()).trimmed();
            if (line.startsWith(readyPrefix)) {
                if (readyPrefix.startsWith(QStringLiteral("listening"))) {
                    port_ = line.mid(readyPrefix.size()).toInt();
                }
                return true;
            }
            continue;
        }
        if (process_.state() != QProcess::Running) {
            break;
        }
        process_.waitForReadyRead(200);
    }
    ADD_FAILURE() << "no readiness line from the simulator";
    return false;
}

QString Simulator::Summary() {
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < 10000) {
        // Keeps reading lines until the summary comes, then gives the process five seconds to
        // exit. An empty string means it exited without a summary or ten seconds passed.
        while (process_.canReadLine()) {
            const QString line = QString::fromUtf8(process_.readLine()).trimmed();
            if (line.startsWith(QStringLiteral("session "))) {
                process_.waitForFinished(5000);
                return line;
            }
        }
        if (process_.state() != QProcess::Running && !process_.canReadLine()) {
            if (process_.bytesAvailable() == 0) {
                break;
            }
        }
        process_.waitForReadyRead(200);
    }
    return {};
}

QString Simulator::WaitForLine(const QString& prefix, int ms) {
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < ms) {
        while (process_.canReadLine()) {
            const QString line = QString::fromUtf8(process_.readLine()).trimmed();
            if (line.startsWith(prefix)) {
                return line;
            }
        }
        if (process_.state() != QProcess::Running) {
            break;
        }
        // Unlike waitForReadyRead, qWait keeps the GUI event loop running while it waits.
        QTest::qWait(10);  // the window's run goes on meanwhile
    }
    return {};
}

Simulator::~Simulator() {
    if (process_.state() != QProcess::NotRunning) {
        process_.kill();  // exactly the process this object started
        process_.waitForFinished(5000);
    }
}

QMap<QString, QString> SummaryFields(const QString& line) {
    QMap<QString, QString> fields;
    // Words with '=' past the first character become key and value, "accepted" or "refused"
    // becomes "outcome", and anything else is ignored: "a=1 refused x =y" gives a=1 and
    // outcome=refused.
    const QStringList words = line.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    for (const QString& word : words) {
        const auto eq = word.indexOf(QLatin1Char('='));
        if (eq > 0) {
            fields.insert(word.left(eq), word.mid(eq + 1));
        } else if (word == QLatin1String("accepted") || word == QLatin1String("refused")) {
            fields.insert(QStringLiteral("outcome"), word);
        }
    }
    return fields;
}

}  // namespace quill::testing
