// The window as assistive technology sees it through Qt's accessibility interfaces (the ones the
// AT-SPI bridge hands to a screen reader): the status line's text and its change events, the
// labels tied to their controls, and a Toggle action that brings the mode with it.
#include <QAccessible>
#include <QElapsedTimer>
#include <QRadioButton>
#include <QTest>

#include <vector>

#include "app/ip_address_edit.h"
#include "app_fixture.h"

namespace quill::testing {
namespace {

constexpr const char* kFailText = "Upgrade Fail";

// The accessibility events of one object, recorded while the object lives.
class EventLog {
  public:
    EventLog() {
        log_ = this;
        QAccessible::installUpdateHandler([](QAccessibleEvent* event) {
            if (log_ != nullptr) {
                log_->events.push_back({event->object(), event->type()});
            }
        });
        QAccessible::setActive(true);
    }
    ~EventLog() {
        QAccessible::installUpdateHandler(nullptr);
        log_ = nullptr;
    }
    int Count(const QObject* object, QAccessible::Event type) const {
        int count = 0;
        for (const auto& [who, what] : events) {
            count += who == object && what == type ? 1 : 0;
        }
        return count;
    }
    std::vector<std::pair<const QObject*, QAccessible::Event>> events;

  private:
    static inline EventLog* log_ = nullptr;
};

class AccessibilityTest : public WindowTest {
  protected:
    static QAccessibleInterface* Of(QWidget* widget) {
        QAccessibleInterface* face = QAccessible::queryAccessibleInterface(widget);
        EXPECT_NE(face, nullptr);
        return face;
    }
    static void Act(QWidget* widget, const QString& action) {
        QAccessibleActionInterface* actions = Of(widget)->actionInterface();
        ASSERT_NE(actions, nullptr);
        ASSERT_TRUE(actions->actionNames().contains(action)) << action.toStdString();
        actions->doAction(action);
    }
    static void Type(QWidget* widget, const QString& text) {
        QAccessibleEditableTextInterface* editable = Of(widget)->editableTextInterface();
        ASSERT_NE(editable, nullptr);
        QAccessibleTextInterface* plain = Of(widget)->textInterface();
        ASSERT_NE(plain, nullptr);
        editable->replaceText(0, plain->characterCount(), text);
    }
};

TEST_F(AccessibilityTest, StatusLineSaysItsTextAndAnnouncesEachChange) {
    EventLog log;
    Simulator sim;
    ASSERT_TRUE(sim.StartTcp({QStringLiteral("--fault"), QStringLiteral("refuse=5")}));
    UseLoopback(sim.port());
    PathField()->setText(MakeFirmware(100));
    auto* status = Control<QLabel>("IDC_STATUS");
    ClickUpgrade();
    ASSERT_EQ(Status(), QString::fromLatin1(kFailText));

    QAccessibleInterface* face = Of(status);
    EXPECT_EQ(face->role(), QAccessible::StatusBar);
    EXPECT_EQ(face->text(QAccessible::Name), QString::fromLatin1(kFailText));
    EXPECT_EQ(face->text(QAccessible::Description),
              QStringLiteral("reader refused with reply byte 0x05"));
    QAccessibleTextInterface* text = face->textInterface();
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(text->characterCount(), 12);
    EXPECT_EQ(text->text(0, text->characterCount()), QString::fromLatin1(kFailText));
    EXPECT_EQ(text->text(8, 12), QStringLiteral("Fail"));
    // Emptied at the start of the run, then the outcome: two changes, each announced. Qt sends
    // events only where a platform bridge is active (not on the offscreen platform); the AT-SPI
    // test hears them on the bus.
    if (QAccessible::isActive()) {
        EXPECT_EQ(log.Count(status, QAccessible::NameChanged), 2);
        EXPECT_EQ(log.Count(status, QAccessible::TextUpdated), 2);
    }
}

TEST_F(AccessibilityTest, EveryControlIsLabelledByTheLabelThatNamesIt) {
    const struct {
        const char* label;
        const char* control;
        const char* text;
    } rows[] = {{"IDC_LABEL_COM", "IDC_COM_PORT", "COM"},
                {"IDC_LABEL_BAUDRATE", "IDC_BAUDRATE", "Baudrate"},
                {"IDC_LABEL_IP_ADDRESS", "IDC_IP_ADDRESS", "IP Address"},
                {"IDC_LABEL_PORT", "IDC_TCP_PORT", "Port"},
                {"IDC_LABEL_OPEN_FILE", "IDC_FILE_PATH", "Open File"}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.control);
        QAccessibleInterface* control = Of(Control(row.control));
        // Qt's relations are seen from the other object: the control's Label is its label.
        const auto labels = control->relations(QAccessible::Label);
        ASSERT_EQ(labels.size(), 1);
        EXPECT_EQ(labels.front().first->object(), Control(row.label));
        EXPECT_EQ(labels.front().first->text(QAccessible::Name), QString::fromLatin1(row.text));
        // And the other way round: the label says what it labels.
        const auto labelled = Of(Control(row.label))->relations(QAccessible::Labelled);
        ASSERT_EQ(labelled.size(), 1);
        EXPECT_EQ(labelled.front().first->object(), Control(row.control));
    }
}

TEST_F(AccessibilityTest, ToggleActionBringsTheModeWithIt) {
    auto* com = Control<QRadioButton>("IDC_RADIO_COM");
    auto* rj45 = Control<QRadioButton>("IDC_RADIO_RJ45");
    Act(rj45, QAccessibleActionInterface::toggleAction());
    EXPECT_TRUE(rj45->isChecked());
    EXPECT_EQ(dialog->selectedMode(), LinkMode::Tcp);
    EXPECT_EQ(EnabledStates(), ModeStates(LinkMode::Tcp));
    Act(com, QAccessibleActionInterface::toggleAction());
    EXPECT_EQ(dialog->selectedMode(), LinkMode::Serial);
    EXPECT_EQ(EnabledStates(), ModeStates(LinkMode::Serial));
    // Toggle on the button already checked: an exclusive radio button stays checked, and
    // nothing changes.
    Act(com, QAccessibleActionInterface::toggleAction());
    EXPECT_TRUE(com->isChecked());
    EXPECT_EQ(dialog->selectedMode(), LinkMode::Serial);
    EXPECT_EQ(EnabledStates(), ModeStates(LinkMode::Serial));
}

// A whole upgrade the way an assistive client drives it: Toggle on RJ45, the address, port and
// path through the editable-text interface, Press on Upgrade.
TEST_F(AccessibilityTest, UpgradeDrivenByActionsAndEditableText) {
    Simulator sim;
    ASSERT_TRUE(sim.StartTcp({}));
    Act(Control("IDC_RADIO_RJ45"), QAccessibleActionInterface::toggleAction());
    auto* ip = Control<CIpAddressEdit>("IDC_IP_ADDRESS");
    const char* parts[] = {"127", "0", "0", "1"};
    for (int i = 0; i < 4; ++i) {
        Type(&ip->Field(i), QString::fromLatin1(parts[i]));
    }
    Type(Control("IDC_TCP_PORT"), QString::number(sim.port()));
    Type(PathField(), MakeFirmware(3000));
    ASSERT_EQ(FormatAddress(dialog->ReadLinkSettings().settings.address), "127.0.0.1");
    Act(Control("IDC_UPGRADE"), QAccessibleActionInterface::pressAction());
    QElapsedTimer timer;
    timer.start();
    while (Status().isEmpty() && timer.elapsed() < 10000) {
        QTest::qWait(20);
    }
    WaitForRunEnd();
    EXPECT_EQ(Of(Control("IDC_STATUS"))->text(QAccessible::Name),
              QStringLiteral("Upgrade successful, please wait for Reader restart..."));
    EXPECT_EQ(SummaryFields(sim.Summary()).value("complete"), QStringLiteral("yes"));
}

}  // namespace
}  // namespace quill::testing
