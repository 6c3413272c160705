// What the operator types and clicks reaches the reader as typed: the address key by key, the
// port number whole, a typed serial port; and one press of Upgrade makes one upgrade, whatever
// else was clicked while it ran.
#include <QtGui/qpa/qwindowsysteminterface.h>
#include <QApplication>
#include <QClipboard>
#include <QFileDialog>
#include <QRadioButton>
#include <QTest>
#include <QToolTip>

#include <cerrno>
#include <cstring>
#include <vector>

#include "app/ip_address_edit.h"
#include "app_fixture.h"
#include "upgrade/upgrade_run.h"

namespace quill::testing {
namespace {

// The operator's texts, written out: the test holds the tool to them, not to its own constants.
constexpr const char* kSuccessText = "Upgrade successful, please wait for Reader restart...";
constexpr const char* kFileBadText = "File does not exist, or demage";

class OperatorInputTest : public WindowTest {
  protected:
    void SetUp() override {
        WindowTest::SetUp();
        ASSERT_TRUE(QTest::qWaitForWindowActive(dialog.get()));
    }
    CIpAddressEdit* Ip() { return Control<CIpAddressEdit>("IDC_IP_ADDRESS"); }
    // Each character as one key press into whatever has the focus, as a keyboard does it.
    static void Type(const QString& text) {
        for (const QChar c : text) {
            QWidget* focus = QApplication::focusWidget();
            ASSERT_NE(focus, nullptr);
            QTest::keyClick(focus, c.toLatin1());
        }
    }
    // Clicks into a field and selects its text with Ctrl+A.
    static void ClickAndSelect(QLineEdit* field) {
        QTest::mouseClick(field, Qt::LeftButton, Qt::NoModifier, field->rect().center());
        ASSERT_TRUE(field->hasFocus());
        QTest::keyClick(field, Qt::Key_A, Qt::ControlModifier);
    }
    void TypeAddress(const QString& address, bool overDefault) {
        QTest::mouseClick(Control<QRadioButton>("IDC_RADIO_RJ45"), Qt::LeftButton);
        if (!overDefault) {
            for (int i = 0; i < 4; ++i) {
                Ip()->Field(i).clear();
            }
        }
        ClickAndSelect(&Ip()->Field(0));
        Type(address);
    }
    void TypePort(const QString& port) {
        auto* box = Control<QLineEdit>("IDC_TCP_PORT");
        ClickAndSelect(box);
        Type(port);
    }
    std::string TypedAddress() {
        return FormatAddress(dialog->ReadLinkSettings().settings.address);
    }
    // Input as the window system hands it over: queued, delivered when the event loop runs.
    void QueueClick(QWidget* target) {
        QWindow* window = dialog->windowHandle();
        const QPointF local = target->mapTo(dialog.get(), target->rect().center());
        const QPointF global = dialog->mapToGlobal(local);
        using Sys = QWindowSystemInterface;
        Sys::handleMouseEvent<Sys::AsynchronousDelivery>(window, local, global, Qt::LeftButton,
                                                         Qt::LeftButton, QEvent::MouseButtonPress);
        Sys::handleMouseEvent<Sys::AsynchronousDelivery>(
            window, local, global, Qt::NoButton, Qt::LeftButton, QEvent::MouseButtonRelease);
    }
};

struct AddressRow {
    const char* name;
    bool overDefault;  // typed over 192.168.1.100 with the first part selected, else empty fields
    const char* typed;
    const char* expected;
};

void PrintTo(const AddressRow& row, std::ostream* out) {
    *out << row.name;
}

class TypedAddressTest : public OperatorInputTest,
                         public ::testing::WithParamInterface<AddressRow> {};

TEST_P(TypedAddressTest, ReadsBackAsTyped) {
    const AddressRow& row = GetParam();
    TypeAddress(QString::fromLatin1(row.typed), row.overDefault);
    EXPECT_EQ(TypedAddress(), row.expected);
}

const AddressRow kAddresses[] = {
    {"default_retyped", true, "192.168.1.100", "192.168.1.100"},
    {"three_digit_parts", true, "172.217.100.254", "172.217.100.254"},
    {"one_digit_parts", true, "1.2.3.4", "1.2.3.4"},
    {"two_digit_parts", true, "10.20.30.40", "10.20.30.40"},
    {"loopback", true, "127.0.0.1", "127.0.0.1"},
    {"mixed", true, "10.0.200.7", "10.0.200.7"},
    {"empty_three_digit_parts", false, "255.254.253.252", "255.254.253.252"},
    {"empty_one_digit_parts", false, "9.8.7.6", "9.8.7.6"},
    {"empty_mixed", false, "192.0.2.33", "192.0.2.33"},
    {"empty_over_255", false, "300.1.2.3", "255.1.2.3"},
    // Three digits with no dots move on by themselves.
    {"no_dots", true, "192168001100", "192.168.1.100"},
};

INSTANTIATE_TEST_SUITE_P(Window, TypedAddressTest, ::testing::ValuesIn(kAddresses),
                         [](const auto& test) { return std::string(test.param.name); });

TEST_F(OperatorInputTest, PasteFillsEveryPartAndBackspaceWalksBack) {
    QTest::mouseClick(Control<QRadioButton>("IDC_RADIO_RJ45"), Qt::LeftButton);
    const struct {
        int field;
        const char* clip;
        const char* expected;
    } rows[] = {{2, "10.1.2.3", "10.1.2.3"},
                {0, " 172.16.0.9\n", "172.16.0.9"},
                {3, "1.2.3.4.5", "172.16.0.9"},  // not an address: refused whole
                {1, "7.8", "172.7.8.9"}};        // a part address fills from that field on
    for (const auto& row : rows) {
        SCOPED_TRACE(row.clip);
        QGuiApplication::clipboard()->setText(QString::fromLatin1(row.clip));
        ClickAndSelect(&Ip()->Field(row.field));
        QTest::keyClick(&Ip()->Field(row.field), Qt::Key_V, Qt::ControlModifier);
        EXPECT_EQ(TypedAddress(), row.expected);
    }
    // Backspace at the start of a part goes to the end of the one before and deletes there.
    QLineEdit& second = Ip()->Field(1);
    QTest::mouseClick(&second, Qt::LeftButton, Qt::NoModifier, second.rect().center());
    QTest::keyClick(&second, Qt::Key_Home);
    QTest::keyClick(&second, Qt::Key_Backspace);
    EXPECT_EQ(QApplication::focusWidget(), &Ip()->Field(0));
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backspace);
    EXPECT_EQ(TypedAddress(), "17.7.8.9");
}

// A part above 255 is shown as the 255 that will be used, at once, and the operator is told.
TEST_F(OperatorInputTest, PartAbove255ShowsAs255InTheField) {
    const struct {
        const char* name;
        const char* typed;  // typed over empty fields, or pasted into the first when clip is set
        bool paste;
        const char* shown[4];
    } rows[] = {{"typed_300", "300", false, {"255", "", "", ""}},
                {"typed_256_in_the_third", "1.2.256", false, {"1", "2", "255", ""}},
                {"typed_999_last", "9.9.9.999", false, {"9", "9", "9", "255"}},
                {"pasted_300", "300.1.2.3", true, {"255", "1", "2", "3"}},
                // 256 is the first number out of range, by each way a part gets its digits.
                {"pasted_256_alone", "256", true, {"255", "", "", ""}},
                {"pasted_256_in_an_address", "10.0.256.1", true, {"10", "0", "255", "1"}}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        QToolTip::hideText();
        QTest::mouseClick(Control<QRadioButton>("IDC_RADIO_RJ45"), Qt::LeftButton);
        for (int i = 0; i < 4; ++i) {
            Ip()->Field(i).clear();
        }
        ClickAndSelect(&Ip()->Field(0));
        if (row.paste) {
            QGuiApplication::clipboard()->setText(QString::fromLatin1(row.typed));
            QTest::keyClick(&Ip()->Field(0), Qt::Key_V, Qt::ControlModifier);
        } else {
            Type(QString::fromLatin1(row.typed));
        }
        for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(Ip()->Field(i).text(), QString::fromLatin1(row.shown[i])) << "field " << i;
        }
        EXPECT_TRUE(QToolTip::isVisible());
        EXPECT_TRUE(QToolTip::text().contains(QStringLiteral("0 to 255")))
            << QToolTip::text().toStdString();
    }
    QToolTip::hideText();
}

// A click into a part from outside it selects the part, so what is typed replaces it; typed into
// a full part that has the caret, a digit starts the part afresh.
TEST_F(OperatorInputTest, ClickIntoAPartAndTypeReplacesIt) {
    QTest::mouseClick(Control<QRadioButton>("IDC_RADIO_RJ45"), Qt::LeftButton);
    QLineEdit& first = Ip()->Field(0);
    const QPoint inside(first.width() / 2 - 1, first.height() / 2);  // inside "192"
    QTest::mouseClick(&first, Qt::LeftButton, Qt::NoModifier, inside);
    ASSERT_TRUE(first.hasFocus());
    Type(QStringLiteral("127.0.0.1"));
    EXPECT_EQ(TypedAddress(), "127.0.0.1");
    EXPECT_EQ(first.text(), QStringLiteral("127"));

    // The first part has the caret already: a click places it, a digit then starts afresh.
    first.setFocus();
    QTest::mouseClick(&first, Qt::LeftButton, Qt::NoModifier, inside);
    ASSERT_FALSE(first.hasSelectedText());
    Type(QStringLiteral("10"));
    EXPECT_EQ(first.text(), QStringLiteral("10"));
    EXPECT_EQ(TypedAddress(), "10.0.0.1");
}

// How the caret walks the four parts, each rule in a row of its own.
struct WalkRow {
    const char* name;
    int start;  // the field clicked into (its text is then selected)
    std::vector<Qt::Key> keys;
    int focus;   // the field with the focus afterwards
    int cursor;  // its caret
    const char* address;
};

void PrintTo(const WalkRow& row, std::ostream* out) {
    *out << row.name;
}

class CaretWalkTest : public OperatorInputTest, public ::testing::WithParamInterface<WalkRow> {};

TEST_P(CaretWalkTest, KeysWalkTheParts) {
    const WalkRow& row = GetParam();
    QTest::mouseClick(Control<QRadioButton>("IDC_RADIO_RJ45"), Qt::LeftButton);
    QGuiApplication::clipboard()->setText(QStringLiteral("10.20.30.40"));
    ClickAndSelect(&Ip()->Field(0));
    QTest::keyClick(&Ip()->Field(0), Qt::Key_V, Qt::ControlModifier);
    ASSERT_EQ(TypedAddress(), "10.20.30.40");
    QWidget* outside = Control("IDC_FILE_PATH");
    outside->setFocus();
    QLineEdit& start = Ip()->Field(row.start);
    QTest::mouseClick(&start, Qt::LeftButton, Qt::NoModifier, start.rect().center());
    ASSERT_TRUE(start.hasFocus());
    for (const Qt::Key key : row.keys) {
        QTest::keyClick(QApplication::focusWidget(), key);
    }
    EXPECT_EQ(QApplication::focusWidget(), &Ip()->Field(row.focus));
    EXPECT_EQ(Ip()->Field(row.focus).cursorPosition(), row.cursor);
    EXPECT_EQ(TypedAddress(), row.address);
}

const WalkRow kWalks[] = {
    // Backspace at the start of a part goes to the end of the one before and deletes there.
    {"backspace_walks_back",
     1,
     {Qt::Key_Home, Qt::Key_Backspace, Qt::Key_Backspace},
     0,
     1,
     "1.20.30.40"},
    {"backspace_at_the_very_start_stays",
     0,
     {Qt::Key_Home, Qt::Key_Backspace},
     0,
     0,
     "10.20.30.40"},
    {"left_walks_back", 2, {Qt::Key_Home, Qt::Key_Left}, 1, 2, "10.20.30.40"},
    {"right_walks_on", 1, {Qt::Key_End, Qt::Key_Right}, 2, 0, "10.20.30.40"},
    {"right_at_the_very_end_stays", 3, {Qt::Key_End, Qt::Key_Right}, 3, 2, "10.20.30.40"},
    {"home_then_home_again", 2, {Qt::Key_Home, Qt::Key_Home}, 0, 0, "10.20.30.40"},
    {"end_then_end_again", 1, {Qt::Key_End, Qt::Key_End}, 3, 2, "10.20.30.40"},
};

INSTANTIATE_TEST_SUITE_P(Window, CaretWalkTest, ::testing::ValuesIn(kWalks),
                         [](const auto& test) { return std::string(test.param.name); });

// What a listening line prints ("127.0.0.1:61613") pastes into both fields; the port box takes
// a paste with blanks around it the way the address does.
TEST_F(OperatorInputTest, PastedAddressWithPortAndPaddedPort) {
    QTest::mouseClick(Control<QRadioButton>("IDC_RADIO_RJ45"), Qt::LeftButton);
    auto* port = Control<QLineEdit>("IDC_TCP_PORT");
    QGuiApplication::clipboard()->setText(QStringLiteral("127.0.0.1:61614\n"));
    ClickAndSelect(&Ip()->Field(2));
    QTest::keyClick(&Ip()->Field(2), Qt::Key_V, Qt::ControlModifier);
    EXPECT_EQ(TypedAddress(), "127.0.0.1");
    EXPECT_EQ(port->text(), QStringLiteral("61614"));

    const struct {
        const char* clip;
        const char* shown;
    } rows[] = {{" 61615 ", "61615"},
                {"\t8080\n", "8080"},
                {"80 80", "8080"},  // refused
                {"123456", "8080"},
                {"-1", "8080"}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.clip);
        QGuiApplication::clipboard()->setText(QString::fromLatin1(row.clip));
        ClickAndSelect(port);
        QTest::keyClick(port, Qt::Key_V, Qt::ControlModifier);
        EXPECT_EQ(port->text(), QString::fromLatin1(row.shown));
    }
    // A port after a part address is no address: refused whole.
    QGuiApplication::clipboard()->setText(QStringLiteral("10.1:99"));
    ClickAndSelect(&Ip()->Field(0));
    QTest::keyClick(&Ip()->Field(0), Qt::Key_V, Qt::ControlModifier);
    EXPECT_EQ(TypedAddress(), "127.0.0.1");
    EXPECT_EQ(port->text(), QStringLiteral("8080"));
}

// The middle button pastes the selection, where the window system has one (X11: ctest
// app_x11_selection runs this on an Xvfb of its own, and there it must not skip).
TEST_F(OperatorInputTest, MiddleClickPastesTheSelection) {
    QClipboard* clipboard = QGuiApplication::clipboard();
    if (!clipboard->supportsSelection()) {
        if (!qEnvironmentVariableIsEmpty("QUILLMERE_SELECTION_EXPECTED")) {
            FAIL() << "this platform (" << QGuiApplication::platformName().toStdString()
                   << ") has no selection, where one was expected";
        }
        GTEST_SKIP() << "this platform has no selection to paste";
    }
    QTest::mouseClick(Control<QRadioButton>("IDC_RADIO_RJ45"), Qt::LeftButton);
    clipboard->setText(QStringLiteral("127.0.0.1"), QClipboard::Selection);
    QTest::mouseClick(&Ip()->Field(1), Qt::MiddleButton);
    EXPECT_EQ(TypedAddress(), "127.0.0.1");
    auto* port = Control<QLineEdit>("IDC_TCP_PORT");
    // The port's own text is selected first: selecting text makes it the selection, so the
    // operator selects what is to be pasted (elsewhere) after that, as on any X11 desktop.
    ClickAndSelect(port);
    clipboard->setText(QStringLiteral(" 61700 "), QClipboard::Selection);
    QTest::mouseClick(port, Qt::MiddleButton);
    EXPECT_EQ(port->text(), QStringLiteral("61700"));
}

// A refused setting names its field and what the field takes, beside the system's own text.
TEST_F(OperatorInputTest, InvalidParameterNamesTheField) {
    PathField()->setText(MakeFirmware(100));
    auto* combo = Control<CSerialPortCombo>("IDC_COM_PORT");
    combo->lineEdit()->setFocus();
    QTest::keyClick(combo->lineEdit(), Qt::Key_A, Qt::ControlModifier);
    Type(QStringLiteral("ttyUSB0"));
    ClickUpgrade();
    ASSERT_EQ(messages.records.size(), 1u);
    EXPECT_EQ(messages.records[0].text, QString::fromLocal8Bit(std::strerror(EINVAL)));
    EXPECT_TRUE(messages.records[0].detail.startsWith(QStringLiteral("COM \"ttyUSB0\": ")))
        << messages.records[0].detail.toStdString();
    EXPECT_TRUE(messages.records[0].detail.contains(QStringLiteral("COM1 to COM20")));

    TypeAddress(QStringLiteral("127.0.0.1"), true);
    for (const char* typed : {"", "0", "00", "70000"}) {
        SCOPED_TRACE(typed);
        messages.records.clear();
        auto* box = Control<QLineEdit>("IDC_TCP_PORT");
        ClickAndSelect(box);
        QTest::keyClick(box, Qt::Key_Delete);
        Type(QString::fromLatin1(typed));
        ClickUpgrade();
        ASSERT_EQ(messages.records.size(), 1u);  // an empty box is never dialled as port 0
        EXPECT_EQ(messages.records[0].icon, QMessageBox::Critical);
        EXPECT_EQ(messages.records[0].detail,
                  QStringLiteral("Port \"%1\": a number from 1 to 65535.").arg(typed));
        EXPECT_FALSE(dialog->link().HasSocket());
        EXPECT_TRUE(Status().isEmpty());
    }
}

TEST_F(OperatorInputTest, TypedAddressAndPortReachThatReader) {
    Simulator sim;
    ASSERT_TRUE(sim.StartTcp({}));
    TypeAddress(QStringLiteral("127.0.0.1"), true);
    TypePort(QString::number(sim.port()));
    PathField()->setText(MakeFirmware(3000));
    ClickUpgrade();
    EXPECT_EQ(Status().toStdString(), kSuccessText);
    const auto fields = SummaryFields(sim.Summary());
    EXPECT_EQ(fields.value("outcome"), QStringLiteral("accepted"));
    EXPECT_EQ(fields.value("complete"), QStringLiteral("yes"));
    EXPECT_TRUE(messages.records.empty()) << messages.texts().join(" | ").toStdString();
}

TEST_F(OperatorInputTest, PortAboveTheLastIsAnInvalidParameter) {
    TypeAddress(QStringLiteral("127.0.0.1"), true);
    for (const char* port : {"65536", "70000", "99999"}) {
        SCOPED_TRACE(port);
        messages.records.clear();
        TypePort(QString::fromLatin1(port));
        PathField()->setText(MakeFirmware(100));
        ClickUpgrade();
        ASSERT_EQ(messages.records.size(), 1u) << messages.texts().join(" | ").toStdString();
        EXPECT_EQ(messages.records[0].icon, QMessageBox::Critical);
        EXPECT_EQ(messages.records[0].text, QString::fromLocal8Bit(std::strerror(EINVAL)));
        EXPECT_TRUE(Status().isEmpty());
        EXPECT_FALSE(dialog->link().connected());
        EXPECT_FALSE(dialog->link().HasSocket());
    }
    TypePort(QStringLiteral("65535"));
    EXPECT_EQ(dialog->ReadLinkSettings().settings.tcpPort, 65535);
}

TEST_F(OperatorInputTest, TypedSerialPortIsUsedWhenItNamesAPort) {
    auto* port = Control<CSerialPortCombo>("IDC_COM_PORT");
    const struct {
        const char* typed;
        const char* portName;  // nullptr: the invalid-parameter report
    } rows[] = {{"COM4", "COM4"},  {"COM20", "COM20"}, {"/dev/ttyUSB7", "/dev/ttyUSB7"},
                {"com4", nullptr}, {"COM21", nullptr}, {"ttyUSB0", nullptr},
                {"", nullptr}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.typed);
        port->lineEdit()->setFocus();
        QTest::keyClick(port->lineEdit(), Qt::Key_A, Qt::ControlModifier);
        QTest::keyClick(port->lineEdit(), Qt::Key_Backspace);
        Type(QString::fromLatin1(row.typed));
        ASSERT_EQ(port->SelectedIndex(), -1);
        if (row.portName != nullptr) {
            EXPECT_EQ(dialog->ReadLinkSettings().settings.portName, row.portName);
        } else {
            EXPECT_EQ(dialog->ReadLinkSettings().refused,
                      (WindowError{WindowError::Kind::PortNotNamed, row.typed}));
        }
    }
}

TEST_F(OperatorInputTest, TypedPtyPathReachesTheReader) {
    Simulator sim;
    const QString link = temp.filePath(QStringLiteral("typed-tty"));
    ASSERT_TRUE(sim.StartPty(link, {}));
    auto* port = Control<CSerialPortCombo>("IDC_COM_PORT");
    port->lineEdit()->setFocus();
    QTest::keyClick(port->lineEdit(), Qt::Key_A, Qt::ControlModifier);
    Type(link);
    PathField()->setText(MakeFirmware(2000));
    ClickUpgrade();
    EXPECT_EQ(Status().toStdString(), kSuccessText);
    EXPECT_EQ(SummaryFields(sim.Summary()).value("complete"), QStringLiteral("yes"));
}

// Counts paint events of one widget.
class PaintCounter : public QObject {
  public:
    int paints = 0;
    bool eventFilter(QObject*, QEvent* event) override {
        paints += event->type() == QEvent::Paint ? 1 : 0;
        return false;
    }
};

TEST_F(OperatorInputTest, DoubleClickOnUpgradeUploadsOnce) {
    Simulator sim;  // one session: a second upgrade would find nothing listening
    ASSERT_TRUE(sim.StartTcp({}));
    UseLoopback(sim.port());
    PathField()->setText(MakeFirmware(20000));
    auto* upgrade = Control<QPushButton>("IDC_UPGRADE");
    QueueClick(upgrade);
    QueueClick(upgrade);  // the second half of the double-click comes in during the run
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
    WaitForRunEnd();
    EXPECT_EQ(Status().toStdString(), kSuccessText);
    EXPECT_TRUE(messages.records.empty()) << messages.texts().join(" | ").toStdString();
    EXPECT_EQ(SummaryFields(sim.Summary()).value("complete"), QStringLiteral("yes"));
    EXPECT_EQ(EnabledStates(), ModeStates(LinkMode::Tcp));
}

TEST_F(OperatorInputTest, ClicksDuringARunAreDroppedAndRepaintGoesOn) {
    Simulator sim;
    ASSERT_TRUE(sim.StartTcp({}));
    UseLoopback(sim.port());
    PathField()->setText(MakeFirmware(75776));
    PaintCounter painted;
    auto* bar = Control<QProgressBar>("IDC_PROGRESS");
    bar->installEventFilter(&painted);
    int paintsAtEnd = -1;
    dialog->SetProgressHook([&](std::int32_t position) {
        if (position == 1024) {
            QueueClick(Control("IDC_UPGRADE"));
            QueueClick(Control("IDC_BROWSE"));
            QWindowSystemInterface::handleKeyEvent<QWindowSystemInterface::AsynchronousDelivery>(
                dialog->windowHandle(), QEvent::KeyPress, Qt::Key_Space, Qt::NoModifier,
                QStringLiteral(" "));
        }
        if (position >= bar->maximum()) {
            paintsAtEnd = painted.paints;
        }
    });
    ModalWatcher<QFileDialog> browse([](QFileDialog& files) { files.reject(); });
    ClickUpgrade();
    QCoreApplication::processEvents();
    QTest::qWait(50);
    EXPECT_EQ(Status().toStdString(), kSuccessText);
    EXPECT_TRUE(messages.records.empty()) << messages.texts().join(" | ").toStdString();
    EXPECT_FALSE(browse.seen) << "Browse opened after the run";
    EXPECT_GT(paintsAtEnd, 0) << "the bar was not repainted during the run";
    EXPECT_EQ(SummaryFields(sim.Summary()).value("complete"), QStringLiteral("yes"));
    // The window takes clicks again once the run is over.
    messages.records.clear();
    PathField()->setText(temp.filePath(QStringLiteral("missing.bin")));
    ClickUpgrade();
    EXPECT_EQ(messages.texts(), QStringList{QString::fromLatin1(kFileBadText)});
}

}  // namespace
}  // namespace quill::testing
