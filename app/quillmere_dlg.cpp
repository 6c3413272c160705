// The main window: its controls and their places, the mode switch, the menu's commands and the
// window's own events. The run's side is in quillmere_dlg_front_end.cpp and quillmere_dlg_run.cpp,
// the input filter in quillmere_dlg_input.cpp, the file dialog in quillmere_dlg_browse.cpp.
#include "app/quillmere_dlg.h"

#include <QApplication>
#include <QCloseEvent>
#include <QContextMenuEvent>
#include <QPainter>
#include <QScreen>
#include <QStyle>

#include "app/about_dlg.h"
#include "app/app_icon.h"
#include "app/credentials_dlg.h"
#include "settings/settings_store.h"

namespace quill {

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

    // Initialisation: the path field, the menu, the lists and the link defaults, then the mode.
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
