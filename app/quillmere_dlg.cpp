#include "app/quillmere_dlg.h"

#include <QApplication>
#include <QClipboard>
#include <QCloseEvent>
#include <QContextMenuEvent>
#include <QEventLoop>
#include <QFileDialog>
#include <QFileInfo>
#include <QFileSystemModel>
#include <QHeaderView>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QRegularExpressionValidator>
#include <QScreen>
#include <QStyle>
#include <QTreeView>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <thread>

#include "app/about_dlg.h"
#include "app/app_icon.h"
#include "app/credentials_dlg.h"
#include "app/message_box.h"
#include "link/channel.h"
#include "link/fiber.h"
#include "link/serial_names.h"
#include "settings/settings_store.h"
#include "upgrade/upgrade_run.h"

namespace quill {
namespace {

QString FromView(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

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

const QString kAllFilesFilter = QStringLiteral("All File(*.*)");

bool IsOperatorInput(QEvent::Type type) {
    switch (type) {
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonRelease:
        case QEvent::MouseButtonDblClick:
        case QEvent::KeyPress:
        case QEvent::KeyRelease:
        case QEvent::ShortcutOverride:
        case QEvent::Shortcut:
        case QEvent::Wheel:
        case QEvent::TouchBegin:
        case QEvent::TouchUpdate:
        case QEvent::TouchEnd:
        case QEvent::ContextMenu:
            return true;
        default:
            return false;
    }
}

bool IsEnterOrEscape(const QKeyEvent& key) {
    switch (key.key()) {
        case Qt::Key_Return:
        case Qt::Key_Enter:
        case Qt::Key_Escape:
            return true;
        default:
            break;
    }
    const QString text = key.text();
    return text.size() == 1 && (text.front() == QChar(13) || text.front() == QChar(27));
}

}  // namespace

CQuillmereDlg::CQuillmereDlg(QWidget* parent)
    : QDialog(parent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                          Qt::WindowCloseButtonHint),
      units_(DialogFont()),
      icon_(WindowIcon()),
      frame_(this),
      comPort_(this),
      comLabel_(QStringLiteral("COM"), this),
      baudLabel_(QStringLiteral("Baudrate"), this),
      baudRate_(this),
      progress_(this),
      ipAddress_(this),
      tcpPort_(this),
      browse_(QStringLiteral("Browse"), this),
      upgrade_(QStringLiteral("Upgrade"), this),
      filePath_(this, kPathTypingLimit),
      fileLabel_(QStringLiteral("Open File"), this),
      status_(this),
      ipLabel_(QStringLiteral("IP Address"), this),
      portLabel_(QStringLiteral("Port"), this),
      reason_(this),
      radioCom_(QStringLiteral("COM"), this),
      radioRj45_(QStringLiteral("RJ45"), this),
      menuButton_(this),
      menu_(this),
      link_(*this) {
    setObjectName(QStringLiteral("IDD_MAIN"));
    setFont(DialogFont());
    setWindowTitle(QStringLiteral("UHF Reader Firmware Upgrade Tool"));
    setWindowIcon(icon_);
    // A fixed size: resizing or maximising would only hide Upgrade and the status line behind
    // controls that never move.
    setFixedSize(units_.Size(320, 151));
    PlaceControls();

    // Initialisation, in the order the window has always done it.
    std::string none;
    ExchangeData(false, none);

    auto* about = menu_.addAction(QStringLiteral("关于 Quillmere(&A)..."));
    about->setObjectName(QStringLiteral("IDM_ABOUTBOX"));
    about->setShortcut(QKeySequence(Qt::Key_F1));
    about->setShortcutContext(Qt::WindowShortcut);
    addAction(about);  // F1 works anywhere in the window
    connect(about, &QAction::triggered, this, &CQuillmereDlg::ShowAbout);
    auto* credentials = menu_.addAction(QStringLiteral("Upgrade credentials..."));
    credentials->setObjectName(QStringLiteral("IDM_CREDENTIALS"));
    connect(credentials, &QAction::triggered, this, &CQuillmereDlg::EditCredentials);

    comPort_.SelectEntry(4);  // COM5
    for (const int rate : kSerialBaudRates) {
        baudRate_.addItem(QString::number(rate));
    }
    baudRate_.SelectEntry(kDefaultBaudIndex);  // 115200
    ipAddress_.SetAddress({192, 168, 1, 100});
    tcpPort_.setText(QStringLiteral("61613"));
    tcpPort_.setMaxLength(5);
    radioCom_.setChecked(true);
    radioRj45_.setChecked(false);
    comPort_.setEnabled(true);
    baudRate_.setEnabled(true);
    ipAddress_.setEnabled(false);
    tcpPort_.setEnabled(false);
    progress_.hide();
    reason_.hide();
    mode_ = LinkMode::Serial;
    comPort_.setFocus(Qt::OtherFocusReason);  // the first tab stop

    // "127.0.0.1:61613" pasted into the address: the port goes to the port box.
    connect(&ipAddress_, &CIpAddressEdit::portPasted, this,
            [this](const QString& port) { tcpPort_.setText(port); });
    connect(&upgrade_, &QPushButton::clicked, this, &CQuillmereDlg::OnUpgrade);
    connect(&browse_, &QPushButton::clicked, this, &CQuillmereDlg::OnBrowse);
    // The mode follows the buttons' checked state, whatever checked them: a click, the keyboard,
    // an assistive client's Toggle action. A click on the button already checked changes nothing,
    // so it needs no handler: the controls already show that mode (also after a run).
    connect(&radioCom_, &QRadioButton::toggled, this, [this](bool checked) {
        if (checked) {
            OnRadioCom();
        }
    });
    connect(&radioRj45_, &QRadioButton::toggled, this, [this](bool checked) {
        if (checked) {
            OnRadioRj45();
        }
    });

    qApp->installEventFilter(this);
}

CQuillmereDlg::~CQuillmereDlg() {
    if (driver_.running()) {
        // A run that still waits (the application quits under it) is stopped at once and driven
        // to its end here, so that the link is closed as a run closes it; it shows nothing more.
        closing_ = true;
        RequestStop();
        RequestStop();
        driver_.FinishNow();
    }
    qApp->removeEventFilter(this);
    if (link_.connected()) {
        link_.CloseLink();
    }
}

void CQuillmereDlg::PlaceControls() {
    struct Place {
        QWidget* widget;
        const char* id;  // objectName: the control's IDC_ name, or a name of its own
        QString accessible;
        int x, y, w, h;
    };
    // Combo boxes: the template height includes the dropped list; the closed field is 12 units.
    const Place places[] = {
        {&frame_, "IDC_FRAME", QStringLiteral("Link settings"), 7, 6, 306, 60},
        {&comPort_, "IDC_COM_PORT", QStringLiteral("COM port"), 47, 31, 48, 12},
        {&comLabel_, "IDC_LABEL_COM", QStringLiteral("COM"), 27, 33, 16, 8},
        {&baudLabel_, "IDC_LABEL_BAUDRATE", QStringLiteral("Baudrate"), 16, 50, 29, 8},
        {&baudRate_, "IDC_BAUDRATE", QStringLiteral("Baudrate"), 47, 49, 48, 12},
        {&progress_, "IDC_PROGRESS", QStringLiteral("Progress"), 18, 127, 282, 14},
        {&ipAddress_, "IDC_IP_ADDRESS", QStringLiteral("IP Address"), 199, 31, 100, 12},
        {&tcpPort_, "IDC_TCP_PORT", QStringLiteral("Port"), 199, 49, 51, 12},
        {&browse_, "IDC_BROWSE", QStringLiteral("Browse"), 249, 84, 50, 14},
        {&upgrade_, "IDC_UPGRADE", QStringLiteral("Upgrade"), 249, 105, 50, 14},
        {&filePath_, "IDC_FILE_PATH", QStringLiteral("Open File"), 59, 85, 180, 12},
        {&fileLabel_, "IDC_LABEL_OPEN_FILE", QStringLiteral("Open File"), 20, 87, 35, 8},
        {&status_, "IDC_STATUS", QStringLiteral("Status"), 19, 108, 182, 8},
        {&ipLabel_, "IDC_LABEL_IP_ADDRESS", QStringLiteral("IP Address"), 159, 34, 35, 8},
        {&portLabel_, "IDC_LABEL_PORT", QStringLiteral("Port"), 178, 52, 14, 8},
        {&radioCom_, "IDC_RADIO_COM", QStringLiteral("COM"), 24, 14, 31, 10},
        {&radioRj45_, "IDC_RADIO_RJ45", QStringLiteral("RJ45"), 162, 14, 32, 10},
        // The progress bar's line, while no bar is shown.
        {&reason_, "IDC_REASON", QStringLiteral("Reason"), 18, 127, 282, 14},
        // Free space right of the progress bar and below the Upgrade button.
        {&menuButton_, "IDC_MENU", QStringLiteral("Menu"), 304, 134, 12, 12},
    };
    for (const Place& place : places) {
        place.widget->setObjectName(QString::fromLatin1(place.id));
        place.widget->setAccessibleName(place.accessible);
        place.widget->setGeometry(units_.Rect(place.x, place.y, place.w, place.h));
    }

    comPort_.setMaxVisibleItems(qMax(1, (units_.Y(59) - units_.Y(12)) / fontMetrics().height()));
    baudRate_.setMaxVisibleItems(qMax(1, (units_.Y(60) - units_.Y(12)) / fontMetrics().height()));
    progress_.setTextVisible(false);
    progress_.setRange(0, 1);
    progress_.setValue(0);

    // Each label names the control beside it, so assistive technology announces the control by
    // its label (Qt makes the labelled-by relation from the buddy).
    comLabel_.setBuddy(&comPort_);
    baudLabel_.setBuddy(&baudRate_);
    ipLabel_.setBuddy(&ipAddress_);
    portLabel_.setBuddy(&tcpPort_);
    fileLabel_.setBuddy(&filePath_);

    static const QRegularExpression digits(QStringLiteral("[0-9]*"));
    tcpPort_.setValidator(new QRegularExpressionValidator(digits, &tcpPort_));

    for (QLabel* label : std::initializer_list<QLabel*>{
             &comLabel_, &baudLabel_, &fileLabel_, &status_, &ipLabel_, &portLabel_, &reason_}) {
        label->setTextFormat(Qt::PlainText);
        label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
        label->setWordWrap(false);
    }
    for (QPushButton* button : {&browse_, &upgrade_}) {
        button->setAutoDefault(false);  // the window has no default button
        button->setDefault(false);
    }
    // Radio buttons are no tab stops; clicking still focuses them.
    radioCom_.setFocusPolicy(Qt::ClickFocus);
    radioRj45_.setFocusPolicy(Qt::ClickFocus);
    frame_.setFocusPolicy(Qt::NoFocus);
    progress_.setFocusPolicy(Qt::NoFocus);

    menuButton_.setText(QStringLiteral("≡"));
    menuButton_.setToolTip(QStringLiteral("About and upgrade credentials (F1: About)"));
    // The menu opens below the button on a click. No setMenu: that would draw an indicator,
    // and hiding it takes a style sheet, whose style costs the window's start-up dearly.
    connect(&menuButton_, &QToolButton::clicked, this, [this] {
        if (!running_) {
            menu_.exec(menuButton_.mapToGlobal(QPoint(0, menuButton_.height())));
        }
    });
    menuButton_.setAutoRaise(true);
    menuButton_.setFocusPolicy(Qt::NoFocus);  // keeps the template's tab order

    // Template order of the tab stops; the path field comes after the Upgrade button.
    QWidget::setTabOrder(&comPort_, &baudRate_);
    QWidget::setTabOrder(&baudRate_, &ipAddress_.Field(0));
    QWidget::setTabOrder(&ipAddress_.Field(0), &tcpPort_);
    QWidget::setTabOrder(&tcpPort_, &browse_);
    QWidget::setTabOrder(&browse_, &upgrade_);
    QWidget::setTabOrder(&upgrade_, &filePath_);
}

// --- front-end operations ---------------------------------------------------------------------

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

LinkSettings CQuillmereDlg::ReadLinkSettings() {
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
                throw InvalidSetting(
                    QStringLiteral("COM \"%1\": pick a port from the list (COM1 to COM20 or a "
                                   "device found) or type a device path starting with \"/\".")
                        .arg(typed));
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
            throw InvalidSetting(
                QStringLiteral("Port \"%1\": a number from 1 to 65535.").arg(tcpPort_.text()));
        }
    }
    return settings;
}

void CQuillmereDlg::OnWait() {
    ShowStall();
    if (!Fiber::InFiber()) {
        // A run outside the event loop repaints while a transport waits, and takes the window
        // system's input as it comes: the filter eats every input meant for this window (none
        // is handled, none replayed later), except Escape, which asks the run to stop, and the
        // close button, which asks whether to. A run on the loop needs none of it.
        QCoreApplication::processEvents(QEventLoop::AllEvents);
    }
}

Ms CQuillmereDlg::WaitHookInterval() {
    // On the event loop a wait wakes only to redraw the stall text, which counts whole seconds.
    return Fiber::InFiber() ? Ms(1000) : kWaitHookInterval;
}

int CQuillmereDlg::StopFd(StopAt at) {
    return at == StopAt::SecondStop ? secondStop_.get() : firstStop_.get();
}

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
    if (Fiber::InFiber()) {
        // On the event loop the run waits for the reading thread's word like for a line.
        const WakeFd done;
        if (done) {
            std::thread reader([&] {
                loaded = LoadImage(path, stop);
                done.Raise();
            });
            while (WaitReady(done.get(), Channel::kReadable, TimePoint::max(), -1) == 0) {
            }
            reader.join();
            return loaded;
        }
    }
    QEventLoop wait;
    std::thread reader([&] {
        loaded = LoadImage(path, stop);
        QMetaObject::invokeMethod(&wait, &QEventLoop::quit, Qt::QueuedConnection);
    });
    wait.exec();
    reader.join();
    return loaded;
}

// --- event handlers ---------------------------------------------------------------------------

void CQuillmereDlg::OnUpgrade() {
    if (running_) {
        return;
    }
    status_.setToolTip(QString());
    status_.setAccessibleDescription(QString());
    reason_.clear();
    reason_.hide();
    report_ = UpgradeReport{};
    stops_.store(0);
    firstStop_.Lower();
    secondStop_.Lower();
    running_ = true;
    auto run = [this] {
        report_ = RunUpgrade(*this, link_, SettingsStore().Load(),
                             [this](const std::string& path, const std::function<bool()>& stop) {
                                 return ReadFirmwareAside(path, stop);
                             });
    };
    auto ended = [this](bool threw) { EndRun(threw); };
    // The run goes on in the window's event loop: this returns at its first wait.
    if (driver_.Start(run, ended)) {
        return;
    }
    // No stack for it: the run holds this handler, taking the window's input in its waits.
    try {
        run();
    } catch (...) {
        EndRun(true);
        throw;  // the application's dispatch reports it
    }
    EndRun(false);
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
    if (!threw) {
        // The status line keeps its fixed texts; the reason behind them, in the command-line
        // tool's words, goes to the tooltip and to screen readers.
        const QString reason = QString::fromStdString(DescribeFailure(report_));
        status_.setToolTip(reason);
        status_.setAccessibleDescription(reason);
        // And on screen, on the progress bar's line, so that it needs no hovering (also after
        // a message box, when the status line stays empty).
        reason_.setText(reason);
        reason_.setAccessibleDescription(reason);
        reason_.setVisible(!reason.isEmpty());
    }
    emit runEnded();
}

void CQuillmereDlg::OnBrowse() {
    QFileDialog dialog(this);
    dialog.setObjectName(QStringLiteral("IDD_OPEN_FILE"));
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setFileMode(QFileDialog::AnyFile);  // the named file need not exist
    dialog.setNameFilters({QStringLiteral("Binary(*.bin)"), kAllFilesFilter});
    dialog.selectNameFilter(QStringLiteral("Binary(*.bin)"));
    dialog.setDefaultSuffix(QStringLiteral("bin"));
    // "*.*" matches only names with a dot on Linux, and firmware files often have none: under
    // that filter the list shows every file. The dialog's own widgets are used so that the
    // filter can be widened; a desktop's native dialog would apply the pattern as written.
    dialog.setOption(QFileDialog::DontUseNativeDialog, true);
    connect(&dialog, &QFileDialog::filterSelected, &dialog, [&dialog](const QString& filter) {
        if (filter == kAllFilesFilter) {
            if (auto* model = dialog.findChild<QFileSystemModel*>()) {
                model->setNameFilters({QStringLiteral("*")});
            }
        }
    });
    // In the detail view the size, type and date columns take the width of what they show, so
    // "74.0 KiB" and the dates are never cut; the name column takes what is left.
    if (auto* tree = dialog.findChild<QTreeView*>(QStringLiteral("treeView"))) {
        QHeaderView* header = tree->header();
        for (int column = 1; column < header->count(); ++column) {
            header->setSectionResizeMode(column, QHeaderView::ResizeToContents);
        }
    }
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) {
        return;
    }
    // The typing limit does not apply: a longer path lands in the field whole.
    filePath_.setText(QFileInfo(dialog.selectedFiles().front()).absoluteFilePath());
}

void CQuillmereDlg::OnRadioCom() {
    mode_ = LinkMode::Serial;
    ApplyMode(mode_);
}

void CQuillmereDlg::OnRadioRj45() {
    mode_ = LinkMode::Tcp;
    ApplyMode(mode_);
}

void CQuillmereDlg::ApplyMode(LinkMode mode) {
    const bool serial = IsSerial(mode);
    comPort_.setEnabled(serial);
    baudRate_.setEnabled(serial);
    ipAddress_.setEnabled(!serial);
    tcpPort_.setEnabled(!serial);
}

void CQuillmereDlg::ShowAbout() {
    if (running_) {
        return;
    }
    CAboutDlg about(this);
    about.exec();
}

void CQuillmereDlg::EditCredentials() {
    if (running_) {
        return;
    }
    CCredentialsDlg dialog(this, SettingsStore());
    dialog.exec();
}

QPoint CQuillmereDlg::MinimisedIconOrigin(QSize client, QSize icon) {
    // C++ division truncates toward zero, as the rule asks.
    return {(client.width() - icon.width() + 1) / 2, (client.height() - icon.height() + 1) / 2};
}

// --- window events ----------------------------------------------------------------------------

bool CQuillmereDlg::BelongsToWindow(const QObject* object) const {
    for (auto* widget = qobject_cast<const QWidget*>(object); widget != nullptr;
         widget = widget->parentWidget()) {
        if (widget == this) {
            return true;
        }
        if (widget->isWindow()) {
            // A drop-down list belongs to its combo box; a menu, a message box, the About box
            // and the file dialog handle their keys themselves.
            if (widget->windowType() == Qt::Popup &&
                qobject_cast<const QMenu*>(widget) == nullptr) {
                continue;
            }
            return false;
        }
    }
    return false;
}

bool CQuillmereDlg::PasteIntoPort(const QString& text) {
    const std::optional<QString> port = PastedTcpPort(text);
    if (!port) {
        QApplication::beep();
        return true;
    }
    tcpPort_.insert(*port);
    return true;
}

bool CQuillmereDlg::eventFilter(QObject* watched, QEvent* event) {
    const QEvent::Type type = event->type();
    if (discarding_ && IsOperatorInput(type)) {
        return true;  // arrived while a run held the window
    }
    if (running_ && IsOperatorInput(type) && BelongsToWindow(watched)) {
        // During a run the window takes no input but a stop: Escape asks the run to stop, and a
        // second Escape to stop at once. Everything else meant for the window is dropped here.
        if (type == QEvent::KeyPress) {
            const auto* key = static_cast<QKeyEvent*>(event);
            if (key->key() == Qt::Key_Escape && !key->isAutoRepeat()) {
                RequestStop();
            }
        }
        event->accept();
        return true;
    }
    if (watched == &tcpPort_ && tcpPort_.isEnabled()) {
        if (type == QEvent::KeyPress &&
            static_cast<QKeyEvent*>(event)->matches(QKeySequence::Paste)) {
            return PasteIntoPort(QGuiApplication::clipboard()->text());
        }
        if ((type == QEvent::MouseButtonPress || type == QEvent::MouseButtonRelease) &&
            static_cast<QMouseEvent*>(event)->button() == Qt::MiddleButton) {
            QClipboard* clipboard = QGuiApplication::clipboard();
            if (type == QEvent::MouseButtonRelease && clipboard->supportsSelection()) {
                tcpPort_.setFocus(Qt::MouseFocusReason);
                PasteIntoPort(clipboard->text(QClipboard::Selection));
            }
            return true;
        }
    }
    if ((type == QEvent::KeyPress || type == QEvent::KeyRelease ||
         type == QEvent::ShortcutOverride) &&
        IsEnterOrEscape(*static_cast<QKeyEvent*>(event)) && BelongsToWindow(watched)) {
        return true;  // Enter and Escape do nothing in the main window
    }
    return QDialog::eventFilter(watched, event);
}

void CQuillmereDlg::paintEvent(QPaintEvent* event) {
    if (isMinimized()) {
        QPainter painter(this);
        painter.fillRect(rect(), palette().window());
        const int side = style()->pixelMetric(QStyle::PM_LargeIconSize, nullptr, this);
        const QPoint origin = MinimisedIconOrigin(size(), QSize(side, side));
        icon_.paint(&painter, QRect(origin, QSize(side, side)));
        return;
    }
    QDialog::paintEvent(event);
}

void CQuillmereDlg::closeEvent(QCloseEvent* event) {
    if (running_) {
        // The window stays while a run holds it, so that its outcome is seen; the operator is
        // asked whether the run is to stop.
        event->ignore();
        if (event->spontaneous()) {
            AskToStop();
        }
        return;
    }
    QDialog::closeEvent(event);
}

void CQuillmereDlg::changeEvent(QEvent* event) {
    QDialog::changeEvent(event);
    // A window manager (or a double-click on the title bar) may still maximise a window of fixed
    // size; it goes back to its own size at once.
    if (event->type() == QEvent::WindowStateChange &&
        (windowState() & (Qt::WindowMaximized | Qt::WindowFullScreen)) != 0) {
        setWindowState(windowState() & ~(Qt::WindowMaximized | Qt::WindowFullScreen));
        setFixedSize(units_.Size(320, 151));
    }
}

void CQuillmereDlg::reject() {
    if (!running_) {
        QDialog::reject();
    }
}

void CQuillmereDlg::contextMenuEvent(QContextMenuEvent* event) {
    if (running_) {
        return;
    }
    menu_.exec(event->globalPos());
}

void CQuillmereDlg::showEvent(QShowEvent* event) {
    if (!centred_) {
        centred_ = true;
        if (const QScreen* screen = this->screen()) {
            const QRect area = screen->availableGeometry();
            move(area.center() - QPoint(width() / 2, height() / 2));
        }
    }
    QDialog::showEvent(event);
}

}  // namespace quill
