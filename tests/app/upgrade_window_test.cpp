// Whole upgrades from the Upgrade button against the reader simulator on 127.0.0.1 and on a pty,
// and each way a run can end, with what the operator sees and the window's state afterwards.
#include <QtGui/qpa/qwindowsysteminterface.h>
#include <QApplication>
#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QMessageBox>
#include <QRadioButton>
#include <QTest>
#include <QTimer>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <chrono>
#include <thread>

#include "app/ip_address_edit.h"
#include "app_fixture.h"
#include "tests/common/refusing_port.h"
#include "upgrade/upgrade_run.h"

namespace quill::testing {
namespace {

// The operator's texts, written out: the test holds the tool to them, not to its own constants.
constexpr const char* kSuccessText = "Upgrade successful, please wait for Reader restart...";
constexpr const char* kFailText = "Upgrade Fail";
constexpr const char* kFileBadText = "File does not exist, or demage";
constexpr const char* kFileLargeText = "File large then 74K";
constexpr const char* kOpenFailedText = "Open Connection Faill";

QString Sha256Of(const QString& path) {
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::ReadOnly));
    return QString::fromLatin1(
        QCryptographicHash::hash(file.readAll(), QCryptographicHash::Sha256).toHex());
}

// What the window looked like while the transfer ran, seen from the progress hook.
struct DuringRun {
    bool barVisible = false;
    bool halfSeen = false;
    std::vector<bool> enabled;
    bool closeRefused = false;
    int calls = 0;
};

class WholeUpgradeTest : public WindowTest {
  protected:
    void WatchRun(DuringRun& seen) {
        dialog->SetProgressHook([this, &seen](std::int32_t position) {
            auto* bar = Control<QProgressBar>("IDC_PROGRESS");
            ++seen.calls;
            seen.barVisible = seen.barVisible || bar->isVisible();
            seen.halfSeen = seen.halfSeen || (position * 2 >= bar->maximum() &&
                                              bar->value() == qMin(position, bar->maximum()));
            if (seen.calls == 1) {
                seen.enabled = EnabledStates();
                dialog->close();  // refused while the run holds the window
                seen.closeRefused = dialog->isVisible();
            }
        });
    }

    void ExpectSuccess(Simulator& sim, const QString& firmware, int size, const char* flavour) {
        EXPECT_EQ(Status().toStdString(), kSuccessText);
        EXPECT_TRUE(Control<QLabel>("IDC_STATUS")->toolTip().isEmpty());
        EXPECT_TRUE(Control<QLabel>("IDC_REASON")->isHidden());
        EXPECT_TRUE(messages.records.empty()) << messages.texts().join(" | ").toStdString();
        // After a run: the selected mode's settings, the other transport's controls disabled.
        EXPECT_EQ(EnabledStates(), ModeStates(dialog->selectedMode()));
        EXPECT_TRUE(Control("IDC_PROGRESS")->isHidden());
        EXPECT_FALSE(dialog->link().connected());
        const auto fields = SummaryFields(sim.Summary());
        EXPECT_EQ(fields.value("outcome"), QStringLiteral("accepted"));
        EXPECT_EQ(fields.value("complete"), QStringLiteral("yes"));
        EXPECT_EQ(fields.value("requested"), QString::number(size));
        EXPECT_EQ(fields.value("flavour"), QString::fromLatin1(flavour));
        EXPECT_EQ(fields.value("sha256"), Sha256Of(firmware));
    }
};

TEST_F(WholeUpgradeTest, OverTcpFromTheUpgradeButton) {
    Simulator sim;
    ASSERT_TRUE(sim.StartTcp({}));
    // Typed text in the serial field does no harm in TCP mode: it is not read.
    auto* port = Control<CSerialPortCombo>("IDC_COM_PORT");
    port->lineEdit()->selectAll();
    QTest::keyClicks(port->lineEdit(), QStringLiteral("COM3"));
    UseLoopback(sim.port());
    const QString firmware = MakeFirmware(75776);  // the largest image goes on to the link
    PathField()->setText(firmware);
    DuringRun seen;
    WatchRun(seen);
    ClickUpgrade();
    ExpectSuccess(sim, firmware, 75776, "crc");
    EXPECT_TRUE(seen.barVisible);
    EXPECT_TRUE(seen.halfSeen);
    EXPECT_EQ(seen.enabled, std::vector<bool>(8, false));  // Running
    EXPECT_TRUE(seen.closeRefused);
    EXPECT_EQ(dialog->selectedMode(), LinkMode::Tcp);
    // After a run a click on COM disables the network settings again.
    QTest::mouseClick(Control<QRadioButton>("IDC_RADIO_COM"), Qt::LeftButton);
    EXPECT_EQ(EnabledStates(),
              (std::vector<bool>{true, true, true, true, false, false, true, true}));
}

// The simulator's pty: a reader that answers at once, on a line far faster than the 115200 baud
// the window sets on it. Both flavours succeed, and a cancel (two CAN back to back) is heard at
// once: "Upgrade Fail" with no message box.
struct PtyRow {
    const char* name;
    const char* flavour;
    int imageSize;
    QStringList faults;
    bool ok;
};

void PrintTo(const PtyRow& row, std::ostream* out) {
    *out << row.name;
}

class PtyUpgradeTest : public WholeUpgradeTest, public ::testing::WithParamInterface<PtyRow> {};

TEST_P(PtyUpgradeTest, OverThePtyLineOfTheSimulator) {
    const PtyRow& row = GetParam();
    Simulator sim;
    const QString link = temp.filePath(QStringLiteral("reader-tty"));
    QStringList args{QStringLiteral("--flavour"), QString::fromLatin1(row.flavour)};
    for (const QString& fault : row.faults) {
        args << QStringLiteral("--fault") << fault;
    }
    ASSERT_TRUE(sim.StartPty(link, args));
    auto* port = Control<CSerialPortCombo>("IDC_COM_PORT");
    const int index = port->AppendPortEntry(link);
    ASSERT_GE(index, 20);
    port->setCurrentIndex(index);
    emit port->activated(index);  // the operator picks it from the list
    const QString firmware = MakeFirmware(row.imageSize);
    PathField()->setText(firmware);
    ClickUpgrade();
    if (row.ok) {
        ExpectSuccess(sim, firmware, row.imageSize, row.flavour);
    } else {
        EXPECT_EQ(Status(), QString::fromLatin1(kFailText));
        EXPECT_TRUE(messages.records.empty()) << messages.texts().join(" | ").toStdString();
        EXPECT_EQ(EnabledStates(), ModeStates(LinkMode::Serial));
        EXPECT_EQ(SummaryFields(sim.Summary()).value("reason"), QStringLiteral("cancelled"));
    }
    EXPECT_EQ(dialog->selectedMode(), LinkMode::Serial);
}

const PtyRow kPtyRows[] = {
    {"checksum_130", "checksum", 130, {}, true},  // two 128-byte blocks
    {"checksum_75776", "checksum", 75776, {}, true},
    {"crc_75776", "crc", 75776, {}, true},
    {"crc_cancel_at_block_2", "crc", 3000, {QStringLiteral("cancel-at-block=2")}, false},
};

INSTANTIATE_TEST_SUITE_P(Window, PtyUpgradeTest, ::testing::ValuesIn(kPtyRows),
                         [](const auto& test) { return std::string(test.param.name); });

TEST_F(WholeUpgradeTest, WithTheKeyboardAlone) {
    Simulator sim;
    ASSERT_TRUE(sim.StartTcp({}));
    ASSERT_TRUE(QTest::qWaitForWindowActive(dialog.get()));
    UseLoopback(sim.port());
    const QString firmware = MakeFirmware(1, QStringLiteral("one.bin"));  // one short block
    PathField()->setText(firmware);
    auto* ip = Control<CIpAddressEdit>("IDC_IP_ADDRESS");
    ip->Field(0).setFocus();
    for (int i = 0; i < 3 && QApplication::focusWidget() != Control("IDC_UPGRADE"); ++i) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    }
    ASSERT_EQ(QApplication::focusWidget(), Control("IDC_UPGRADE"));
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);
    WaitForRunEnd();
    ExpectSuccess(sim, firmware, 1, "crc");
}

// The run goes on in the window's own event loop: the Upgrade click returns at the run's first
// wait, the loop runs (timers, repaints) while the reader holds its answer to the end of
// transmission, and the run ends from there with its outcome.
TEST_F(WholeUpgradeTest, TheRunGoesOnInTheWindowsEventLoop) {
    Simulator sim;
    ASSERT_TRUE(sim.StartTcp({QStringLiteral("--fault"), QStringLiteral("eot-hold=2000")}));
    UseLoopback(sim.port());
    const QString firmware = MakeFirmware(3000);
    QTest::keyClicks(PathField(), firmware);
    int ticks = 0;
    QTimer tick;
    tick.setInterval(50);
    QObject::connect(&tick, &QTimer::timeout, [&ticks] { ++ticks; });
    tick.start();
    QTest::mouseClick(Control<QPushButton>("IDC_UPGRADE"), Qt::LeftButton);
    EXPECT_TRUE(dialog->running()) << "the click held the window until the run ended";
    EXPECT_EQ(ticks, 0) << "the click ran an event loop of its own";
    ASSERT_FALSE(sim.WaitForLine(QStringLiteral("eot-hold:"), 10000).isEmpty());
    const int ticksBefore = ticks;
    WaitForRunEnd();
    EXPECT_GT(ticks - ticksBefore, 5) << "the window's loop did not run while the reader held";
    ExpectSuccess(sim, firmware, 3000, "crc");
}

// A window that goes away while its run waits for the reader (the application quits under it)
// ends the run at once and closes the link as a run does: the reader sees the line end, and no
// message is shown.
TEST_F(WholeUpgradeTest, AWindowThatGoesAwayDuringARunEndsItAndClosesTheLink) {
    Simulator sim;
    ASSERT_TRUE(sim.StartTcp({QStringLiteral("--fault"), QStringLiteral("eot-hold=60000")}));
    UseLoopback(sim.port());
    QTest::keyClicks(PathField(), MakeFirmware(3000));
    QTest::mouseClick(Control<QPushButton>("IDC_UPGRADE"), Qt::LeftButton);
    ASSERT_FALSE(sim.WaitForLine(QStringLiteral("eot-hold:"), 10000).isEmpty());
    ASSERT_TRUE(dialog->running());
    QElapsedTimer timer;
    timer.start();
    dialog.reset();
    EXPECT_LT(timer.elapsed(), 5000) << "the run was not ended at once";
    EXPECT_FALSE(SummaryFields(sim.Summary()).value("reason").isEmpty())
        << "the reader did not see the line end";
    EXPECT_TRUE(messages.records.empty()) << messages.texts().join(" | ").toStdString();
}

// Input as the window system hands it over during a run: queued, delivered while the run waits.
void QueueEscape(QWindow* window) {
    using Sys = QWindowSystemInterface;
    Sys::handleKeyEvent<Sys::AsynchronousDelivery>(window, QEvent::KeyPress, Qt::Key_Escape,
                                                   Qt::NoModifier, QString(QChar(27)));
    Sys::handleKeyEvent<Sys::AsynchronousDelivery>(window, QEvent::KeyRelease, Qt::Key_Escape,
                                                   Qt::NoModifier, QString(QChar(27)));
}

// Escape during a transfer stops it: the reader hears the cancel, the window says "Upgrade Fail"
// for the reason "interrupted" and stays open; a second Escape asks for a stop at once.
struct EscapeRow {
    const char* name;
    int escapes;
};

void PrintTo(const EscapeRow& row, std::ostream* out) {
    *out << row.name;
}

class EscapeStopTest : public WholeUpgradeTest, public ::testing::WithParamInterface<EscapeRow> {};

TEST_P(EscapeStopTest, EscapeDuringARunStopsIt) {
    const EscapeRow& row = GetParam();
    Simulator sim;
    ASSERT_TRUE(sim.StartTcp({}));
    UseLoopback(sim.port());
    PathField()->setText(MakeFirmware(75776));
    std::int32_t last = 0;
    dialog->SetProgressHook([&](std::int32_t position) {
        last = position;
        if (position == 1024) {
            for (int i = 0; i < row.escapes; ++i) {
                QueueEscape(dialog->windowHandle());
            }
        }
    });
    ClickUpgrade();
    EXPECT_EQ(Status(), QString::fromLatin1(kFailText));
    EXPECT_EQ(Control<QLabel>("IDC_STATUS")->toolTip(), QStringLiteral("interrupted"));
    EXPECT_LT(last, 75776) << "the transfer went on after the stop";
    EXPECT_EQ(SummaryFields(sim.Summary()).value("reason"), QStringLiteral("cancelled-by-tool"));
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_TRUE(messages.records.empty()) << messages.texts().join(" | ").toStdString();
    EXPECT_EQ(EnabledStates(), ModeStates(LinkMode::Tcp));
    EXPECT_TRUE(dialog->CancelRequested());
    EXPECT_EQ(dialog->StopNowRequested(), row.escapes >= 2);
    // Outside a run Escape is discarded as ever: the window stays, nothing starts.
    QTest::keyClick(Control("IDC_UPGRADE"), Qt::Key_Escape);
    EXPECT_TRUE(dialog->isVisible());
}

const EscapeRow kEscapes[] = {{"one_escape", 1}, {"two_escapes", 2}};

INSTANTIATE_TEST_SUITE_P(Window, EscapeStopTest, ::testing::ValuesIn(kEscapes),
                         [](const auto& test) { return std::string(test.param.name); });

// The processor time this process has used so far, in seconds.
double ProcessorSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Once the end of transmission is out the image is across: one Escape while the reader holds its
// answer (writing the image to flash) lets that answer decide, and the window tells the success.
// Meanwhile the window waits for that answer alone, as before the Escape: the stop it has seen
// does not wake the wait again and again (the hold would keep a processor busy throughout).
TEST_F(WholeUpgradeTest, OneEscapeAfterTheEndOfTransmissionLetsTheReaderAnswer) {
    Simulator sim;
    ASSERT_TRUE(sim.StartTcp({QStringLiteral("--fault"), QStringLiteral("eot-hold=3000")}));
    UseLoopback(sim.port());
    const QString firmware = MakeFirmware(3000);
    QTest::keyClicks(PathField(), firmware);
    QTest::mouseClick(Control<QPushButton>("IDC_UPGRADE"), Qt::LeftButton);
    ASSERT_FALSE(sim.WaitForLine(QStringLiteral("eot-hold:"), 10000).isEmpty());
    ASSERT_TRUE(dialog->running());
    const double before = ProcessorSeconds();
    QueueEscape(dialog->windowHandle());
    WaitForRunEnd();
    // A wait woken at every turn of the loop takes a processor's whole share for the hold's
    // nearly 3 s; one that sleeps until the answer takes a few milliseconds.
    EXPECT_LT(ProcessorSeconds() - before, 0.5) << "the wait spun while the reader held";
    EXPECT_TRUE(dialog->CancelRequested());
    EXPECT_FALSE(dialog->StopNowRequested());
    ExpectSuccess(sim, firmware, 3000, "crc");
}

// The close button during a run asks whether to stop it; the window stays open either way, so
// the outcome is seen. The reader holds its answer to the second block a while, as one writing
// its flash may, so the question is up and answered while blocks are still to go, however late
// the loop shows it.
TEST_F(WholeUpgradeTest, CloseButtonDuringARunAsksWhetherToStop) {
    for (const bool stop : {false, true}) {
        SCOPED_TRACE(stop ? "Yes" : "No");
        Simulator sim;
        ASSERT_TRUE(sim.StartTcp({QStringLiteral("--fault"), QStringLiteral("hold-ack=2:1500")}));
        UseLoopback(sim.port());
        PathField()->setText(MakeFirmware(75776));
        bool asked = false;
        std::int32_t last = 0;
        dialog->SetProgressHook([&](std::int32_t position) {
            last = position;
            if (position == 1024) {
                QWindowSystemInterface::handleCloseEvent<
                    QWindowSystemInterface::AsynchronousDelivery>(dialog->windowHandle());
            }
            auto* box = dialog->findChild<QMessageBox*>(QStringLiteral("IDD_STOP_QUESTION"));
            if (!asked && box != nullptr && box->isVisible()) {
                asked = true;
                EXPECT_EQ(box->text(), QStringLiteral("An upgrade is running. Stop it?"));
                QTest::mouseClick(box->button(stop ? QMessageBox::Yes : QMessageBox::No),
                                  Qt::LeftButton);
            }
        });
        ClickUpgrade();
        QTest::qWait(20);
        EXPECT_TRUE(asked);
        EXPECT_TRUE(dialog->isVisible());
        const auto fields = SummaryFields(sim.Summary());
        if (stop) {
            EXPECT_EQ(Status(), QString::fromLatin1(kFailText));
            EXPECT_EQ(Control<QLabel>("IDC_STATUS")->toolTip(), QStringLiteral("interrupted"));
            EXPECT_EQ(fields.value("reason"), QStringLiteral("cancelled-by-tool"));
            EXPECT_LT(last, 75776);
        } else {
            EXPECT_EQ(Status().toStdString(), kSuccessText);
            EXPECT_EQ(fields.value("complete"), QStringLiteral("yes"));
        }
        const auto* left = dialog->findChild<QMessageBox*>(QStringLiteral("IDD_STOP_QUESTION"));
        EXPECT_TRUE(left == nullptr || !left->isVisible());
        dialog->SetProgressHook({});
    }
    // Outside a run the close button closes the window.
    QWindowSystemInterface::handleCloseEvent<QWindowSystemInterface::SynchronousDelivery>(
        dialog->windowHandle());
    EXPECT_FALSE(dialog->isVisible());
}

// A reader that falls silent: the bar says so in the command-line tool's words, counting the
// resends; Escape then ends the wait.
TEST_F(WholeUpgradeTest, StallIsToldOnTheBarAndEscapeEndsIt) {
    Simulator sim;
    ASSERT_TRUE(sim.StartTcp({QStringLiteral("--fault"), QStringLiteral("silent-after-block=1")}));
    UseLoopback(sim.port());
    PathField()->setText(MakeFirmware(4096));
    auto* bar = Control<QProgressBar>("IDC_PROGRESS");
    QStringList seen;
    QElapsedTimer clock;
    QTimer look;
    look.setInterval(50);
    QObject::connect(&look, &QTimer::timeout, [&] {
        const QString text = bar->isVisible() && bar->isTextVisible() ? bar->text() : QString();
        if (!text.isEmpty() && (seen.isEmpty() || seen.back() != text)) {
            seen << text;
        }
        // Bounded: 15 s at most, then the stop comes anyway (and the test fails below).
        if (text.contains(QStringLiteral("resent")) || clock.elapsed() > 15000) {
            look.stop();
            QueueEscape(dialog->windowHandle());
        }
    });
    clock.start();
    look.start();
    ClickUpgrade();
    ASSERT_FALSE(seen.isEmpty()) << "the bar never told the stall";
    EXPECT_TRUE(seen.front().startsWith(QStringLiteral("no answer from the reader for 2 s")))
        << seen.join(" | ").toStdString();
    EXPECT_TRUE(seen.back().contains(QStringLiteral(", block 2 resent 1 time")))
        << seen.join(" | ").toStdString();
    EXPECT_EQ(Status(), QString::fromLatin1(kFailText));
    EXPECT_EQ(Control<QLabel>("IDC_REASON")->text(), QStringLiteral("interrupted"));
}

// Runs against a simulator with faults, or against a closed port; what the operator sees.
struct FailureRow {
    const char* name;
    QStringList faults;  // empty and withSim false: nothing listens
    bool withSim;
    int imageSize;  // -1: the path names no file
    QStringList messages;
    const char* status;
    bool unlocked;       // the run reached LockControls and UnlockControls (After a run)
    const char* reason;  // what the status line's tooltip says, in the CLI's words
};

void PrintTo(const FailureRow& row, std::ostream* out) {
    *out << row.name;
}

class RunFailureTest : public WholeUpgradeTest, public ::testing::WithParamInterface<FailureRow> {};

TEST_P(RunFailureTest, ShowsItsOutcomeAndLeavesTheExpectedState) {
    const FailureRow& row = GetParam();
    Simulator sim;
    const testkit::RefusingPort closed;
    int port = 0;
    if (row.withSim) {
        QStringList args;
        for (const QString& fault : row.faults) {
            args << QStringLiteral("--fault") << fault;
        }
        ASSERT_TRUE(sim.StartTcp(args));
        port = sim.port();
    } else {
        port = closed.port;
    }
    UseLoopback(port);
    PathField()->setText(row.imageSize < 0 ? temp.filePath(QStringLiteral("missing.bin"))
                                           : MakeFirmware(row.imageSize));
    ClickUpgrade();
    EXPECT_EQ(messages.texts(), row.messages);
    EXPECT_EQ(Status(), QString::fromLatin1(row.status));
    auto* status = Control<QLabel>("IDC_STATUS");
    EXPECT_EQ(status->toolTip(), QString::fromLatin1(row.reason));
    EXPECT_EQ(status->accessibleDescription(), QString::fromLatin1(row.reason));
    // The reason on screen too, where the bar stood: no hovering needed, also after a box.
    auto* reason = Control<QLabel>("IDC_REASON");
    EXPECT_EQ(reason->text(), QString::fromLatin1(row.reason));
    EXPECT_TRUE(reason->isVisible());
    EXPECT_EQ(reason->geometry(), Control("IDC_PROGRESS")->geometry());
    // Whether or not the run got as far as locking, the network settings are what is enabled.
    EXPECT_EQ(EnabledStates(), ModeStates(LinkMode::Tcp)) << (row.unlocked ? "unlocked" : "");
    EXPECT_TRUE(Control("IDC_PROGRESS")->isHidden());
    EXPECT_FALSE(dialog->link().connected());
    EXPECT_FALSE(dialog->link().HasSocket());
}

const FailureRow kFailures[] = {
    {"missing_file",
     {},
     false,
     -1,
     {kFileBadText},
     "",
     false,
     "the firmware file cannot be opened: No such file or directory"},
    {"file_too_large",
     {},
     false,
     75777,
     {kFileLargeText},
     "",
     false,
     "the firmware file is larger than 75776 bytes"},
    {"file_empty",  // nothing to flash
     {},
     false,
     0,
     {kFileBadText},
     "",
     false,
     "the firmware file is empty"},
    {"link_not_open",
     {},
     false,
     100,
     {kOpenFailedText},
     "",
     false,
     "the link cannot be opened: Connection refused"},
    {"refused",
     {"refuse=5"},
     true,
     100,
     {},
     kFailText,
     true,
     "reader refused with reply byte 0x05"},
    {"short_reply",
     {"reply-len=4"},
     true,
     100,
     {},
     kFailText,
     true,
     "the reader's reply had 4 bytes, not 5"},
    {"cancel_at_sync", {"cancel-at-sync"}, true, 2048, {}, kFailText, true, "reader cancelled"},
    {"closed_mid_transfer",
     {"close-at-block=2"},
     true,
     4096,
     {},
     kFailText,
     true,
     "connection closed by the reader"},
    {"block_retries_run_out",
     {"nak-block=1:30"},
     true,
     1024,
     {},
     kFailText,
     true,
     "block 1 not acknowledged"},
    {"eot_never_acknowledged",
     {"eot-nak=30"},
     true,
     1024,
     {},
     kFailText,
     true,
     "end of transmission not acknowledged"},
};

INSTANTIATE_TEST_SUITE_P(Window, RunFailureTest, ::testing::ValuesIn(kFailures),
                         [](const auto& test) { return std::string(test.param.name); });

// The firmware file on a slow file system (every read 400 ms, so a whole image takes 4 s; the
// test runs with the slow-read shim preloaded, as ctest's app_slow_firmware_read): the window's
// loop goes on during the read, so Escape reaches the run at once and ends it before the link
// opens.
class SlowFirmwareRead : public WindowTest {
  protected:
    // The simulator on TCP and the firmware file, `size` bytes, named in the path field; its
    // reads go slowly until the test ends.
    QString SlowFirmware(int size) {
        EXPECT_TRUE(sim.StartTcp({}));
        UseLoopback(sim.port());
        const QString firmware = QFileInfo(MakeFirmware(size)).canonicalFilePath();
        qputenv("QUILLMERE_SLOW_FILE", firmware.toLocal8Bit());
        PathField()->setText(firmware);
        return firmware;
    }
    void TearDown() override {
        qunsetenv("QUILLMERE_SLOW_FILE");
        WindowTest::TearDown();
    }
    Simulator sim;
};

TEST_F(SlowFirmwareRead, EscapeDuringTheReadStopsBeforeTheLink) {
    if (qEnvironmentVariableIsEmpty("QUILLMERE_SLOW_READ_PRELOADED")) {
        GTEST_SKIP() << "runs with the slow-read shim preloaded (ctest app_slow_firmware_read)";
    }
    SlowFirmware(75776);
    bool firedDuringTheRead = false;
    QTimer::singleShot(100, dialog.get(), [&] {
        firedDuringTheRead = !dialog->link().connected();
        QueueEscape(dialog->windowHandle());
    });
    QElapsedTimer clock;
    clock.start();
    ClickUpgrade();
    const qint64 ms = clock.elapsed();
    EXPECT_TRUE(firedDuringTheRead) << "the window's loop stood still during the read";
    EXPECT_LT(ms, 2000) << "the stop waited for the whole file";
    EXPECT_EQ(Status(), QString::fromLatin1(kFailText));
    EXPECT_EQ(Control<QLabel>("IDC_STATUS")->toolTip(),
              QStringLiteral("interrupted before anything was sent"));
    EXPECT_TRUE(messages.records.empty()) << messages.texts().join(" | ").toStdString();
    EXPECT_EQ(EnabledStates(), ModeStates(LinkMode::Tcp));
}

// The same slow file still being written (4 KiB every 100 ms from the moment its read begins, as
// a copy from a share that has not finished): its length before the read is not the file's
// after it, and the window refuses it as a bad file before the link opens.
TEST_F(SlowFirmwareRead, AFileThatChangesDuringTheReadIsRefused) {
    if (qEnvironmentVariableIsEmpty("QUILLMERE_SLOW_READ_PRELOADED")) {
        GTEST_SKIP() << "runs with the slow-read shim preloaded (ctest app_slow_firmware_read)";
    }
    const QString firmware = SlowFirmware(40960);
    std::thread writer;
    bool connectedDuringTheRead = true;
    QTimer::singleShot(100, dialog.get(), [&] {
        connectedDuringTheRead = dialog->link().connected();
        writer = std::thread([path = firmware.toStdString()] {
            QFile file(QString::fromStdString(path));
            if (!file.open(QIODevice::Append)) {
                return;
            }
            const QByteArray piece(4096, '\x5a');
            for (int i = 0; i < 8; ++i) {
                file.write(piece);
                file.flush();
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        });
    });
    ClickUpgrade();
    if (writer.joinable()) {
        writer.join();
    }
    EXPECT_FALSE(connectedDuringTheRead);
    EXPECT_EQ(messages.texts(), QStringList{QString::fromLatin1(kFileBadText)});
    EXPECT_EQ(Control<QLabel>("IDC_STATUS")->toolTip(),
              QStringLiteral("the firmware file changed while it was read"));
    EXPECT_EQ(Control<QLabel>("IDC_REASON")->text(),
              QStringLiteral("the firmware file changed while it was read"));
    EXPECT_FALSE(dialog->link().connected());
    EXPECT_EQ(EnabledStates(), ModeStates(LinkMode::Tcp));
}

}  // namespace
}  // namespace quill::testing
