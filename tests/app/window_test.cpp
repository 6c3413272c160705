// The main window on its own: defaults, geometry, mode switching, locking, keys, progress,
// the path field's limit, the link settings it reads, and the error dispatch.
#include <QAbstractItemView>
#include <QApplication>
#include <QGroupBox>
#include <QLabel>
#include <QPainter>
#include <QRadioButton>
#include <QScreen>
#include <QTest>
#include <QToolButton>

#include <cerrno>
#include <cstring>
#include <new>
#include <stdexcept>
#include <system_error>

#include "app/ip_address_edit.h"
#include "app/quillmere_app.h"
#include "app_fixture.h"

namespace quill::testing {
namespace {

TEST_F(WindowTest, StartsWithEveryDefault) {
    auto* port = Control<CSerialPortCombo>("IDC_COM_PORT");
    // Only a lower bound: further entries may follow the twenty fixed COM names, such as device
    // paths found or appended later. So only the first twenty are checked by their text.
    ASSERT_GE(port->count(), 20);
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(port->itemText(i), QStringLiteral("COM%1").arg(i + 1));
    }
    // The list keeps its text in index order from 0, so the default selection 4 is the fifth
    // entry, "COM5". The same index rule makes the baud default 4 the fifth rate, 115200.
    EXPECT_EQ(port->SelectedIndex(), 4);
    EXPECT_EQ(port->currentText(), QStringLiteral("COM5"));
    auto* baud = Control<CDropDownCombo>("IDC_BAUDRATE");
    const QStringList rates{"9600", "19200", "38400", "57600", "115200"};
    ASSERT_EQ(baud->count(), 5);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(baud->itemText(i), rates[i]);
    }
    EXPECT_EQ(baud->SelectedIndex(), 4);
    EXPECT_EQ(baud->currentText(), QStringLiteral("115200"));
    const auto address = Control<CIpAddressEdit>("IDC_IP_ADDRESS")->Address();
    EXPECT_EQ(FormatAddress(address), "192.168.1.100");
    auto* tcpPort = Control<QLineEdit>("IDC_TCP_PORT");
    EXPECT_EQ(tcpPort->text(), QStringLiteral("61613"));
    // A maximum length of 5 caps typing, not the value. "99999" still fits in five characters and
    // is only refused when the settings are read.
    EXPECT_EQ(tcpPort->maxLength(), 5);
    EXPECT_TRUE(Control<QRadioButton>("IDC_RADIO_COM")->isChecked());
    EXPECT_FALSE(Control<QRadioButton>("IDC_RADIO_RJ45")->isChecked());
    // EnabledStates gives the enabled flag of each of the eight locked controls in kLockedControls
    // order. In serial mode positions 4 and 5, the address and the TCP port, are off; the rest are
    // on.
    EXPECT_EQ(EnabledStates(),
              (std::vector<bool>{true, true, true, true, false, false, true, true}));
    // The path field is not among the eight: it is enabled here and, as the lock test shows, stays
    // enabled while the controls are locked.
    EXPECT_TRUE(PathField()->isEnabled());
    EXPECT_TRUE(Control("IDC_PROGRESS")->isHidden());
    EXPECT_TRUE(Status().isEmpty());
    EXPECT_TRUE(PathField()->text().isEmpty());
    EXPECT_EQ(dialog->selectedMode(), LinkMode::Serial);

    // Which widget has focus is only settled once the window is active; without the wait
    // focusWidget may still be null.
    ASSERT_TRUE(QTest::qWaitForWindowActive(dialog.get()));
    QWidget* focus = QApplication::focusWidget();
    ASSERT_NE(focus, nullptr);
    // Either widget counts: focus given to an editable combo may land on its line edit.
    EXPECT_TRUE(focus == port || focus == port->lineEdit());

    EXPECT_EQ(dialog->windowTitle(), QStringLiteral("UHF Reader Firmware Upgrade Tool"));
    const Qt::WindowFlags flags = dialog->windowFlags();
    EXPECT_FALSE(flags.testFlag(Qt::WindowMaximizeButtonHint));
    EXPECT_TRUE(flags.testFlag(Qt::WindowMinimizeButtonHint));
    EXPECT_TRUE(flags.testFlag(Qt::WindowCloseButtonHint));
    // units().Size turns dialog units into pixels; the expected size is the template's 320 by 151
    // units.
    EXPECT_EQ(dialog->size(), dialog->units().Size(320, 151));
    // A fixed size: neither resizing nor maximising can hide Upgrade and the status line.
    EXPECT_EQ(dialog->minimumSize(), dialog->maximumSize());
    // Maximising must leave the fixed size as it was. processEvents lets the state change take
    // effect before the size is read again.
    dialog->showMaximized();
    QApplication::processEvents();
    EXPECT_EQ(dialog->size(), dialog->units().Size(320, 151));
    dialog->showNormal();
    const QPoint centre = dialog->screen()->availableGeometry().center();
    // Centred on its screen's available area within 4 pixels of Manhattan distance, room for
    // rounding an odd width or height.
    EXPECT_LE((dialog->geometry().center() - centre).manhattanLength(), 4);
    EXPECT_FALSE(dialog->windowIcon().isNull());
}

// Every control's pixel rectangle must lie within one pixel of its template rectangle, scaled by
// unit factors the test derives from the font itself.
TEST_F(WindowTest, EveryControlSitsAtItsTemplatePlace) {
    struct Row {
        const char* name;
        int x, y, w, h;
    };
    // Combo boxes: x, y and width from the template, the closed field 12 units high.
    const Row rows[] = {
        {"IDC_FRAME", 7, 6, 306, 60},         {"IDC_COM_PORT", 47, 31, 48, 12},
        {"IDC_LABEL_COM", 27, 33, 16, 8},     {"IDC_LABEL_BAUDRATE", 16, 50, 29, 8},
        {"IDC_BAUDRATE", 47, 49, 48, 12},     {"IDC_PROGRESS", 18, 127, 282, 14},
        {"IDC_IP_ADDRESS", 199, 31, 100, 12}, {"IDC_TCP_PORT", 199, 49, 51, 12},
        {"IDC_BROWSE", 249, 84, 50, 14},      {"IDC_UPGRADE", 249, 105, 50, 14},
        {"IDC_FILE_PATH", 59, 85, 180, 12},   {"IDC_LABEL_OPEN_FILE", 20, 87, 35, 8},
        {"IDC_STATUS", 19, 108, 182, 8},      {"IDC_LABEL_IP_ADDRESS", 159, 34, 35, 8},
        {"IDC_LABEL_PORT", 178, 52, 14, 8},   {"IDC_RADIO_COM", 24, 14, 31, 10},
        {"IDC_RADIO_RJ45", 162, 14, 32, 10},
    };
    // One horizontal unit is a quarter of the average character width (the 52 letters' mean,
    // rounded to whole pixels), a vertical one an eighth of the character height; computed here
    // independently of the window's own conversion.
    const QFontMetrics metrics(dialog->font());
    // Example: if the 52 letters measure 364 px, the mean is 7 px and unitX is 1.75. IDC_FRAME's x
    // of 7 units is then 12.25 px, so 12 or 13 pass and 11 fails.
    const double unitX = qRound(metrics.horizontalAdvance(QStringLiteral(
                                    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz")) /
                                52.0) /
                         4.0;
    // Example: a font 16 px high gives unitY 2, so IDC_PROGRESS at y 127 units is expected at 254
    // px.
    const double unitY = metrics.height() / 8.0;
    // Both unit factors depend on this font, so a different point size would move every expected
    // rectangle together.
    EXPECT_EQ(dialog->font().pointSize(), 9);
    auto near = [](int actual, double expected) { return std::abs(actual - expected) <= 1.0; };

    // The checks run after this resize attempt, so a resize may not move or stretch any control.
    dialog->resize(dialog->width() + 150, dialog->height() + 90);  // resizing moves nothing
    QApplication::processEvents();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const QRect g = Control(row.name)->geometry();
        EXPECT_TRUE(near(g.x(), row.x * unitX)) << g.x() << " vs " << row.x * unitX;
        EXPECT_TRUE(near(g.y(), row.y * unitY)) << g.y() << " vs " << row.y * unitY;
        EXPECT_TRUE(near(g.width(), row.w * unitX)) << g.width() << " vs " << row.w * unitX;
        EXPECT_TRUE(near(g.height(), row.h * unitY)) << g.height() << " vs " << row.h * unitY;
        // Each listed control must also carry an accessible name for assistive tools.
        EXPECT_FALSE(Control(row.name)->accessibleName().isEmpty());
    }
    // The menu button lies in free space: it covers no control and no label.
    const QRect menu = Control<QToolButton>("IDC_MENU")->geometry();
    // The menu button must lie wholly inside the window. The loop below also keeps it clear of
    // every template rectangle, the frame included.
    EXPECT_TRUE(dialog->rect().contains(Control<QToolButton>("IDC_MENU")->geometry()));
    for (const Row& row : rows) {
        EXPECT_FALSE(menu.intersects(Control(row.name)->geometry())) << row.name;
    }
}

// Mode switching while idle, while locked for a run, and after unlocking. A locked window must
// ignore the radio buttons.
TEST_F(WindowTest, ModeSwitchesInEveryState) {
    auto* com = Control<QRadioButton>("IDC_RADIO_COM");
    auto* rj45 = Control<QRadioButton>("IDC_RADIO_RJ45");
    // Both vectors follow lock order: serial turns off positions 4 and 5, network turns off
    // positions 2 and 3.
    const std::vector<bool> serial{true, true, true, true, false, false, true, true};
    const std::vector<bool> network{true, true, false, false, true, true, true, true};
    const std::vector<bool> all(8, true);

    QTest::mouseClick(rj45, Qt::LeftButton);
    EXPECT_EQ(dialog->selectedMode(), LinkMode::Tcp);
    EXPECT_TRUE(rj45->isChecked());
    EXPECT_FALSE(com->isChecked());
    EXPECT_EQ(EnabledStates(), network);
    // A second click on the checked radio button must not toggle it off or change the enabled set.
    QTest::mouseClick(rj45, Qt::LeftButton);  // again: the same outcome
    EXPECT_EQ(EnabledStates(), network);

    QTest::mouseClick(com, Qt::LeftButton);
    EXPECT_EQ(dialog->selectedMode(), LinkMode::Serial);
    EXPECT_EQ(EnabledStates(), serial);
    QTest::mouseClick(com, Qt::LeftButton);
    EXPECT_EQ(EnabledStates(), serial);
    EXPECT_TRUE(com->isChecked());

    // Running: nothing can be clicked.
    dialog->LockControls();
    // The radio button is disabled while locked, so this click is ignored and the mode stays
    // Serial.
    QTest::mouseClick(rj45, Qt::LeftButton);
    EXPECT_EQ(dialog->selectedMode(), LinkMode::Serial);
    EXPECT_EQ(EnabledStates(), std::vector<bool>(8, false));

    // After a run, the selected mode's settings come back; the other transport stays disabled.
    dialog->UnlockControls();
    EXPECT_EQ(EnabledStates(), serial);
    EXPECT_EQ(dialog->selectedMode(), LinkMode::Serial);
    QTest::mouseClick(com, Qt::LeftButton);
    EXPECT_EQ(EnabledStates(), serial);
    // A lock and unlock round trip must restore the mode's enabled set in either mode, not one
    // fixed set.
    dialog->LockControls();
    dialog->UnlockControls();
    QTest::mouseClick(rj45, Qt::LeftButton);
    EXPECT_EQ(EnabledStates(), network);
    dialog->LockControls();
    dialog->UnlockControls();
    EXPECT_EQ(EnabledStates(), network);
    // Unlocking never enables all eight: the transport not selected stays disabled.
    EXPECT_NE(EnabledStates(), all);
}

// Records the order in which the watched controls change their enabled state.
class EnableOrder : public QObject {
  public:
    // Object names in arrival order, one entry for each EnabledChange event a watched control
    // receives.
    QStringList order;
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::EnabledChange) {
            order << watched->objectName();
        }
        // Returning false passes the event on to the control, so the filter only records.
        return false;
    }
};

TEST_F(WindowTest, LockAndUnlockActOnTheEightControlsInOrder) {
    // Choosing RJ45 and then unlocking puts the window in the after-a-run network state before
    // anything is recorded.
    QTest::mouseClick(Control<QRadioButton>("IDC_RADIO_RJ45"), Qt::LeftButton);
    dialog->UnlockControls();  // After a run: the network settings
    EnableOrder recorder;
    QStringList expected;
    QStringList network;  // the controls that unlocking enables in RJ45 mode, in lock order
    // kLockedControls fixes the order. expected collects all eight names; network collects only
    // those enabled now, in the same order.
    for (const char* name : kLockedControls) {
        Control(name)->installEventFilter(&recorder);
        expected << QString::fromLatin1(name);
        if (Control(name)->isEnabled()) {
            network << QString::fromLatin1(name);
        }
    }
    // In TCP mode six of the eight are enabled; positions 2 and 3 are off, as in ModeStates.
    EXPECT_EQ(network.size(), 6);
    dialog->LockControls();
    // The recorded order equals the six enabled controls. So the two controls that were already
    // disabled record no EnabledChange, and the rest change in lock order.
    EXPECT_EQ(recorder.order, network);
    EXPECT_EQ(EnabledStates(), std::vector<bool>(8, false));
    EXPECT_TRUE(PathField()->isEnabled());
    // The address control is disabled as one control: its fields with it.
    for (int i = 0; i < 4; ++i) {
        // Field(i) are the address control's four part editors. Disabling the address control
        // disables them too, without separate calls.
        EXPECT_FALSE(Control<CIpAddressEdit>("IDC_IP_ADDRESS")->Field(i).isEnabled());
    }

    recorder.order.clear();
    dialog->UnlockControls();
    // Unlocking enables the same six in the same forward order, not reversed.
    EXPECT_EQ(recorder.order, network);
    EXPECT_EQ(EnabledStates(), ModeStates(LinkMode::Tcp));
    EXPECT_EQ(dialog->selectedMode(), LinkMode::Tcp);

    // From the start state, in lock order, every control that was enabled is disabled.
    QTest::mouseClick(Control<QRadioButton>("IDC_RADIO_COM"), Qt::LeftButton);
    // Back in serial mode with every mode control on, locking records all eight names except the
    // address and the TCP port, still in lock order.
    dialog->UnlockControls();
    recorder.order.clear();
    dialog->LockControls();
    QStringList serial = expected;
    serial.removeAll(QStringLiteral("IDC_IP_ADDRESS"));
    serial.removeAll(QStringLiteral("IDC_TCP_PORT"));
    EXPECT_EQ(recorder.order, serial);
}

// Return, Enter and Escape on each button, the path field and the window itself must not close the
// window, start an upgrade or show a message.
TEST_F(WindowTest, EnterAndEscapeDoNothing) {
    ASSERT_TRUE(QTest::qWaitForWindowActive(dialog.get()));
    // Return and Enter are separate keys, the main keyboard's and the keypad's, so both are tried.
    const Qt::Key keys[] = {Qt::Key_Return, Qt::Key_Enter, Qt::Key_Escape};
    // On a focused button: Upgrade with an empty path would report the missing file.
    auto* upgrade = Control<QPushButton>("IDC_UPGRADE");
    // Browse is included so that no key press can trigger either button's action.
    auto* browse = Control<QPushButton>("IDC_BROWSE");
    for (QWidget* target :
         {static_cast<QWidget*>(upgrade), static_cast<QWidget*>(browse),
          static_cast<QWidget*>(PathField()), static_cast<QWidget*>(dialog.get())}) {
        target->setFocus();
        for (const Qt::Key key : keys) {
            QTest::keyClick(target, key);
            EXPECT_TRUE(dialog->isVisible()) << target->objectName().toStdString();
        }
    }
    EXPECT_TRUE(messages.records.empty()) << messages.texts().join(" | ").toStdString();
    EXPECT_TRUE(Status().isEmpty());
    // The dialog result is still 0, so no accept ran; Accepted would be 1.
    EXPECT_EQ(dialog->result(), 0);

    // An open drop-down list neither closes nor picks on either key.
    auto* port = Control<CSerialPortCombo>("IDC_COM_PORT");
    // With the list open, Down only moves the highlight. Return, Enter or Escape must neither
    // close the popup nor commit a pick, so the selection stays at index 4.
    port->showPopup();
    QWidget* popup = port->view()->window();
    ASSERT_TRUE(popup->isVisible());
    QTest::keyClick(port->view(), Qt::Key_Down);
    for (const Qt::Key key : keys) {
        QTest::keyClick(port->view(), key);
        EXPECT_TRUE(popup->isVisible());
    }
    EXPECT_EQ(port->SelectedIndex(), 4);
    port->hidePopup();
    EXPECT_TRUE(dialog->isVisible());
}

// The bar maps byte positions onto its own range; the test checks only fractions of that range,
// not the window's scale.
TEST_F(WindowTest, ProgressBarFollowsTheWholeRange) {
    auto* bar = Control<QProgressBar>("IDC_PROGRESS");
    const StallWatch stall;
    // TransferBegan shows the bar and sets its end from the image size, 75776 here.
    dialog->TransferBegan(75776, stall);
    EXPECT_TRUE(bar->isVisible());
    EXPECT_EQ(bar->value(), bar->minimum());
    // 37888 is exactly half of 75776, so the bar must sit exactly halfway through its range.
    dialog->Progress(37888);
    EXPECT_DOUBLE_EQ(double(bar->value() - bar->minimum()) / (bar->maximum() - bar->minimum()),
                     0.5);
    // 76800 is 1024 past the image size; the bar is clamped to its maximum rather than
    // overflowing.
    dialog->Progress(76800);  // past the end: full
    EXPECT_EQ(bar->value(), bar->maximum());
    dialog->TransferEnded();
    EXPECT_TRUE(bar->isHidden());

    // An empty image: an empty bar, not the busy indicator of a 0..0 range.
    dialog->TransferBegan(0, stall);
    // A 0-byte image must still get a range with minimum below maximum; a 0..0 range would show an
    // indeterminate busy bar.
    EXPECT_TRUE(bar->isVisible());
    EXPECT_LT(bar->minimum(), bar->maximum());
    EXPECT_EQ(bar->value(), bar->minimum());
    dialog->Progress(0);
    EXPECT_EQ(bar->value(), bar->minimum());
    dialog->TransferEnded();
}

TEST_F(WindowTest, PathFieldLimitsTypingButTakesLongerPathsWhole) {
    QLineEdit* path = PathField();
    path->setFocus();
    // Typing 260 characters leaves 256: the field's length limit stops the last four.
    QTest::keyClicks(path, QString(260, QLatin1Char('a')));
    EXPECT_EQ(path->text().size(), 256);

    // Text put in by the program may be longer; editing can shorten it but never grow it.
    path->setText(QString(300, QLatin1Char('b')));
    // end(false) moves the cursor to the end without selecting, so Backspace removes one
    // character: 300 becomes 299.
    path->end(false);
    QTest::keyClick(path, Qt::Key_Backspace);
    EXPECT_EQ(path->text().size(), 299);
    // The text already exceeds the limit, so typed characters are refused and the length stays at
    // 299.
    QTest::keyClicks(path, QStringLiteral("cd"));
    EXPECT_EQ(path->text().size(), 299);

    // The data exchange takes the whole text, warns, selects the field and reports false.
    ASSERT_TRUE(QTest::qWaitForWindowActive(dialog.get()));
    // "/tmp/" is 5 characters plus 252 x's, 257 in all: one over the limit.
    const QString long257 = QStringLiteral("/tmp/") + QString(252, QLatin1Char('x'));
    ASSERT_EQ(long257.size(), 257);
    path->setText(long257);
    std::string taken;
    // Reading the field (true) copies the whole text, even when too long, then warns and returns
    // false.
    EXPECT_FALSE(dialog->ExchangeData(true, taken));
    EXPECT_EQ(taken, long257.toStdString());
    ASSERT_EQ(messages.records.size(), 1u);
    EXPECT_EQ(messages.records[0].text, QStringLiteral("输入的字符请不要多于 256 个。"));
    EXPECT_EQ(messages.records[0].icon, QMessageBox::Warning);
    EXPECT_EQ(messages.records[0].title, QStringLiteral("quillmere"));
    EXPECT_EQ(messages.records[0].owner, dialog.get());
    // The field gets focus with all its text selected, so the operator can retype the path at
    // once.
    EXPECT_TRUE(path->hasFocus());
    EXPECT_EQ(path->selectedText(), long257);

    // 256 characters exactly pass without a word.
    path->setText(long257.left(256));
    // Exactly 256 characters pass; the message count stays at the earlier 1.
    EXPECT_TRUE(dialog->ExchangeData(true, taken));
    EXPECT_EQ(messages.records.size(), 1u);
}

TEST_F(WindowTest, LongPathWarnsAndTheRunGoesOn) {
    // "/nonexistent/" is 13 characters plus 250, 263 in all. The length warning comes first, then
    // the run goes on and fails on the file, giving two messages in that order.
    PathField()->setText(QStringLiteral("/nonexistent/") + QString(250, QLatin1Char('y')));
    ClickUpgrade();
    EXPECT_EQ(messages.texts(), (QStringList{QStringLiteral("输入的字符请不要多于 256 个。"),
                                             QStringLiteral("File does not exist, or demage")}));
    // The status line stays empty: the file check fails before any transfer could report a status.
    EXPECT_TRUE(Status().isEmpty());
}

TEST_F(WindowTest, ReadsTheLinkSettingsOfTheSelectedMode) {
    auto* port = Control<CSerialPortCombo>("IDC_COM_PORT");
    auto* baud = Control<CDropDownCombo>("IDC_BAUDRATE");
    // ReadLinkSettings returns either settings or a refusal; .settings is used only when the read
    // succeeds.
    LinkSettings serial = dialog->ReadLinkSettings().settings;
    EXPECT_EQ(serial.mode, LinkMode::Serial);
    EXPECT_EQ(serial.portName, "COM5");
    EXPECT_EQ(serial.baudIndex, 4);

    // Picking from the list selects; typing into the baud field leaves no entry selected.
    port->setCurrentIndex(2);
    // Emitting activated acts as the operator picking entry 2, COM3; setting the index alone is
    // only the program moving it.
    emit port->activated(2);
    baud->lineEdit()->selectAll();
    // 4800 is not one of the five rates, so no entry is selected (baudIndex -1). The read still
    // succeeds.
    QTest::keyClicks(baud->lineEdit(), QStringLiteral("4800"));
    serial = dialog->ReadLinkSettings().settings;
    EXPECT_EQ(serial.portName, "COM3");
    EXPECT_EQ(serial.baudIndex, -1);

    // Typed into the port field, naming no entry and no device path: an invalid parameter.
    port->lineEdit()->selectAll();
    // "COM33" is neither a listed entry nor a path starting with "/", so the read is refused as
    // PortNotNamed with the typed text kept.
    QTest::keyClicks(port->lineEdit(), QStringLiteral("COM33"));
    EXPECT_EQ(port->SelectedIndex(), -1);
    const LinkSettingsRead refused = dialog->ReadLinkSettings();
    ASSERT_FALSE(refused.ok()) << "no error";
    EXPECT_EQ(*refused.refused, (WindowError{WindowError::Kind::PortNotNamed, "COM33"}));
    // WindowText turns that refusal into the system's invalid-argument text.
    EXPECT_EQ(WindowText(*refused.refused).text, std::strerror(EINVAL));

    // TCP reads the address and the port box; the serial fields are not looked at.
    QTest::mouseClick(Control<QRadioButton>("IDC_RADIO_RJ45"), Qt::LeftButton);
    auto* ip = Control<CIpAddressEdit>("IDC_IP_ADDRESS");
    ip->Field(0).setFocus();
    ip->Field(0).selectAll();
    // "10." fills field 0 and the dot moves focus on. "300" is clamped to 255 and its third digit
    // moves focus to field 2. Clearing field 2 and setting field 3 to 7 gives 10.255.0.7.
    QTest::keyClicks(&ip->Field(0), QStringLiteral("10."));
    QTest::keyClicks(QApplication::focusWidget(), QStringLiteral("300"));  // becomes 255
    EXPECT_EQ(QApplication::focusWidget(), &ip->Field(2));                 // a third digit moves on
    ip->Field(2).clear();  // an empty field counts as 0
    ip->Field(3).setText(QStringLiteral("7"));
    auto* tcpPort = Control<QLineEdit>("IDC_TCP_PORT");
    tcpPort->clear();
    tcpPort->setFocus();
    // Non-digits are dropped, leaving seven nines, and the five-character limit keeps "99999".
    QTest::keyClicks(tcpPort, QStringLiteral("9a9-99999"));  // digits only, at most five
    EXPECT_EQ(tcpPort->text(), QStringLiteral("99999"));
    // 99999 fits the field but is above the largest TCP port, 65535, so the read is refused with
    // the text kept.
    EXPECT_EQ(dialog->ReadLinkSettings().refused,  // no such port
              (WindowError{WindowError::Kind::TcpPortOutOfRange, "99999"}));
    tcpPort->selectAll();
    QTest::keyClicks(tcpPort, QStringLiteral("4464"));
    const LinkSettings tcp = dialog->ReadLinkSettings().settings;
    EXPECT_EQ(tcp.mode, LinkMode::Tcp);
    EXPECT_EQ(FormatAddress(tcp.address), "10.255.0.7");
    EXPECT_EQ(tcp.tcpPort, 4464);
}

// ParseTcpPort reads like a decimal number. Leading blanks and a sign are accepted, and reading
// stops at the first non-digit. Text with no number gives 0, and overflow saturates at 0x7fffffff.
// Range checks come later, in ReadLinkSettings.
TEST(TcpPortText, ReadsLikeADecimalNumber) {
    const struct {
        const char* text;
        std::int32_t value;
    } rows[] = {{"61613", 61613}, {"", 0},       {"  42", 42},
                {"+17x", 17},     {"-5", -5},    {"abc", 0},
                {"99999", 99999}, {"12 34", 12}, {"99999999999", 0x7fffffff}};
    for (const auto& row : rows) {
        EXPECT_EQ(ParseTcpPort(QString::fromLatin1(row.text)), row.value) << row.text;
    }
}

TEST_F(WindowTest, SerialPortListReadsTheDevicesAfresh) {
    // A machine of its own: sysfs entries for a USB adapter, a USB modem and an on-board port,
    // and device nodes under dev/. The adapter gets a by-id link later.
    QDir root(temp.path());
    // The sys and dev trees live under the test's temporary directory and are passed in as
    // DiscoveryRoots, so the scan never looks at the real machine.
    const QString sys = root.filePath(QStringLiteral("sys"));
    const QString dev = root.filePath(QStringLiteral("dev"));
    const QString byId = dev + "/serial/by-id";
    ASSERT_TRUE(root.mkpath(byId));
    // Each tty gets a sysfs device directory, a class/tty entry whose device link points to it,
    // and an empty node under dev.
    for (const char* name : {"ttyUSB1", "ttyACM0", "ttyS3"}) {
        const QString tty = QString::fromLatin1(name);
        const QString device = sys + "/devices/bus/" + tty;
        ASSERT_TRUE(root.mkpath(device));
        ASSERT_TRUE(root.mkpath(sys + "/class/tty/" + tty));
        ASSERT_TRUE(QFile::link(device, sys + "/class/tty/" + tty + "/device"));
        QFile(dev + "/" + tty).open(QIODevice::WriteOnly);
    }
    ASSERT_TRUE(root.mkpath(sys + "/bus/pnp"));
    // Only ttyS3's device gets a subsystem link into bus/pnp, and the expected scan leaves ttyS3
    // out while keeping both USB devices.
    ASSERT_TRUE(QFile::link(sys + "/bus/pnp", sys + "/devices/bus/ttyS3/subsystem"));
    DiscoveryRoots roots{sys.toStdString(), dev.toStdString()};
    EXPECT_EQ(CSerialPortCombo::ScanDevices(roots),
              (QStringList{dev + "/ttyACM0", dev + "/ttyUSB1"}));
    ASSERT_TRUE(QFile::link(dev + "/ttyUSB1", byId + "/usb-Vendor_Reader-if00-port0"));
    // With a by-id link present, the adapter is listed by that link's path in place of its dev
    // node.
    EXPECT_EQ(CSerialPortCombo::ScanDevices(roots),
              (QStringList{dev + "/ttyACM0", byId + "/usb-Vendor_Reader-if00-port0"}));

    // An appended entry stays across the refresh of a drop-down and keeps its selection.
    auto* port = Control<CSerialPortCombo>("IDC_COM_PORT");
    const QString link = temp.filePath(QStringLiteral("reader-line"));
    // An appended entry comes after the twenty fixed names, so its index is at least 20.
    const int index = port->AppendPortEntry(link);
    ASSERT_GE(index, 20);
    port->SelectEntry(index);
    // Opening and closing the popup refreshes the list; the appended entry, its selection and the
    // fixed COM names must survive it.
    port->showPopup();
    port->hidePopup();
    EXPECT_EQ(port->itemText(port->SelectedIndex()), link);
    EXPECT_EQ(dialog->ReadLinkSettings().settings.portName, link.toStdString());
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(port->itemText(i), QStringLiteral("COM%1").arg(i + 1));
    }
    // Typed text survives a refresh and stays unselected.
    port->lineEdit()->selectAll();
    QTest::keyClicks(port->lineEdit(), QStringLiteral("COM7"));
    // A refresh keeps typed text as typed and leaves no entry selected.
    port->RefreshDevices();
    EXPECT_EQ(port->currentText(), QStringLiteral("COM7"));
    EXPECT_EQ(port->SelectedIndex(), -1);
}

// The rows fit (client - icon + 1) / 2 with C++ division truncating toward zero. Height 28 with a
// 32-pixel icon gives -3 / 2 = -1, not -2; width 0 gives -31 / 2 = -15.
TEST(MinimisedIcon, IsCentredWithTruncatingDivision) {
    const struct {
        QSize client, icon;
        QPoint origin;
    } rows[] = {{{160, 28}, {32, 32}, {64, -1}},
                {{32, 32}, {32, 32}, {0, 0}},
                {{33, 30}, {32, 32}, {1, 0}},
                {{0, 0}, {32, 32}, {-15, -15}}};
    for (const auto& row : rows) {
        EXPECT_EQ(CQuillmereDlg::MinimisedIconOrigin(row.client, row.icon), row.origin);
    }
}

// An object whose event handler throws what the test gives it.
class Thrower : public QWidget {
  public:
    // Run for User and Paint events only; every other event takes QWidget's normal path.
    std::function<void()> action;
    bool event(QEvent* event) override {
        if (event->type() == QEvent::User || event->type() == QEvent::Paint) {
            action();
            // true marks the event handled; it is reached only if the action returns without
            // throwing.
            return true;
        }
        return QWidget::event(event);
    }
};

TEST_F(WindowTest, EscapedErrorsAreReportedAndTheWindowCarriesOn) {
    // Each row throws from an event handler and gives the one report expected. A system_error
    // shows the system text, with its message as a prefix when it has one. A runtime_error shows
    // its text. An empty text or a non-standard object gives kInternalErrorText. bad_alloc gives a
    // Warning.
    const struct {
        std::function<void()> action;
        QMessageBox::Icon icon;
        QString text;
    } rows[] = {
        {[] { throw std::system_error(EINVAL, std::generic_category()); }, QMessageBox::Critical,
         QString::fromLocal8Bit(std::strerror(EINVAL))},
        {[] { throw std::system_error(EIO, std::generic_category(), "Cannot read f"); },
         QMessageBox::Critical,
         QStringLiteral("Cannot read f: ") + QString::fromLocal8Bit(std::strerror(EIO))},
        {[] { throw std::runtime_error("boom"); }, QMessageBox::Critical, QStringLiteral("boom")},
        {[] { throw std::runtime_error(""); }, QMessageBox::Critical, kInternalErrorText},
        {[] { throw 42; }, QMessageBox::Critical, kInternalErrorText},
        {[] { throw std::bad_alloc(); }, QMessageBox::Warning, kInternalErrorText},
    };
    Thrower thrower;
    for (const auto& row : rows) {
        messages.records.clear();
        thrower.action = row.action;
        QEvent user(QEvent::User);
        // sendEvent delivers at once through the application, so the report is recorded before it
        // returns and can be checked right after.
        QCoreApplication::sendEvent(&thrower, &user);
        ASSERT_EQ(messages.records.size(), 1u) << row.text.toStdString();
        EXPECT_EQ(messages.records[0].icon, row.icon);
        EXPECT_EQ(messages.records[0].text, row.text);
        EXPECT_EQ(messages.records[0].title, QStringLiteral("quillmere"));
    }
    // After the loop the records hold only the last row, bad_alloc, so this checks that its box is
    // application-modal.
    EXPECT_EQ(messages.records[0].modality, Qt::ApplicationModal);  // lack of memory

    // While painting, errors are dropped without a word.
    messages.records.clear();
    thrower.action = [] { throw std::runtime_error("paint"); };
    thrower.resize(20, 20);
    thrower.show();
    // repaint paints at once, so the Paint throw happens here; an error thrown while painting must
    // leave no record.
    thrower.repaint();
    EXPECT_TRUE(messages.records.empty());
    EXPECT_TRUE(dialog->isVisible());
}

// Typed "ttyS2" has no leading "/", so the run is refused while reading settings, before any link
// opens.
TEST_F(WindowTest, TypedTextThatNamesNoPortGivesTheInvalidParameterReport) {
    PathField()->setText(MakeFirmware(100));
    auto* port = Control<CSerialPortCombo>("IDC_COM_PORT");
    port->lineEdit()->selectAll();
    QTest::keyClicks(port->lineEdit(), QStringLiteral("ttyS2"));
    const auto before = EnabledStates();
    // The box comes once the run is over (its input filter no longer holds the window's keys).
    int endsBeforeTheBox = -1;
    // ends counts runEnded signals. The sink stores -2 if the box comes while a run is on, or else
    // the count so far, so 1 means after exactly one run end.
    int ends = 0;
    QObject::connect(dialog.get(), &CQuillmereDlg::runEnded, dialog.get(), [&] { ++ends; });
    SetMessageSink([&](const MessageRecord& record) {
        endsBeforeTheBox = dialog->running() ? -2 : ends;
        messages.records.push_back(record);
    });
    ClickUpgrade();
    // The plain sink is put back so later messages do not touch this test's local counters.
    SetMessageSink([&](const MessageRecord& record) { messages.records.push_back(record); });
    EXPECT_EQ(endsBeforeTheBox, 1);
    ASSERT_EQ(messages.records.size(), 1u) << messages.texts().join(" | ").toStdString();
    EXPECT_EQ(messages.records[0].icon, QMessageBox::Critical);
    EXPECT_EQ(messages.records[0].text, QString::fromLocal8Bit(std::strerror(EINVAL)));
    EXPECT_EQ(messages.records[0].title, QStringLiteral("quillmere"));
    EXPECT_EQ(messages.records[0].detail,
              QStringLiteral("COM \"ttyS2\": pick a port from the list (COM1 to COM20 or a device "
                             "found) or type a device path starting with \"/\"."));
    // This refusal box is window-modal, unlike the application-modal box for lack of memory.
    EXPECT_EQ(messages.records[0].modality, Qt::WindowModal);
    EXPECT_TRUE(Status().isEmpty());
    // No reason of a run under the bar: the run never began.
    EXPECT_FALSE(Control<QLabel>("IDC_REASON")->isVisible());
    EXPECT_EQ(EnabledStates(), before);
    EXPECT_FALSE(dialog->link().connected());
    EXPECT_FALSE(dialog->running());
    // The window carries on: picking an entry makes the settings readable again.
    port->SelectEntry(0);
    // Picking entry 0 replaces the typed text with COM1 and makes the settings readable again.
    EXPECT_EQ(dialog->ReadLinkSettings().settings.portName, "COM1");
}

TEST_F(WindowTest, TabFollowsTheTemplateOrder) {
    ASSERT_TRUE(QTest::qWaitForWindowActive(dialog.get()));
    auto* port = Control<CSerialPortCombo>("IDC_COM_PORT");
    auto* ip = Control<CIpAddressEdit>("IDC_IP_ADDRESS");
    // Walks up from the focused widget to the first IDC_ name, skipping the address part editors
    // named IDC_IP_ADDRESS_*, so focus in any part counts as the address control.
    auto owner = [&](QWidget* w) -> QString {
        for (; w != nullptr; w = w->parentWidget()) {
            if (w->objectName().startsWith(QStringLiteral("IDC_")) &&
                !w->objectName().startsWith(QStringLiteral("IDC_IP_ADDRESS_"))) {
                return w->objectName();
            }
        }
        return {};
    };
    // Records the focus owner before each Tab, so walk(5) lists five stops in order, starting
    // where focus is.
    auto walk = [&](int steps) {
        QStringList seen;
        for (int i = 0; i < steps; ++i) {
            seen << owner(QApplication::focusWidget());
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        }
        return seen;
    };
    port->setFocus();
    // The disabled address and port, and the radio buttons, are not stops: after the serial pair,
    // Tab goes on to Browse, Upgrade and the path field.
    EXPECT_EQ(walk(5), (QStringList{"IDC_COM_PORT", "IDC_BAUDRATE", "IDC_BROWSE", "IDC_UPGRADE",
                                    "IDC_FILE_PATH"}));
    QTest::mouseClick(Control<QRadioButton>("IDC_RADIO_RJ45"), Qt::LeftButton);
    // In RJ45 mode the address and the TCP port take the serial pair's place at the start of the
    // chain.
    ip->Field(0).setFocus();
    EXPECT_EQ(walk(5), (QStringList{"IDC_IP_ADDRESS", "IDC_TCP_PORT", "IDC_BROWSE", "IDC_UPGRADE",
                                    "IDC_FILE_PATH"}));
}

}  // namespace
}  // namespace quill::testing
