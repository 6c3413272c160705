// The About box, the credentials dialog, the open-file dialog and the window's menu.
#include <gtest/gtest-spi.h>

#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileSystemModel>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <QTreeView>
#include <vector>

#include "app/about_dlg.h"
#include "app/credentials_dlg.h"
#include "app_fixture.h"
#include "settings/settings_store.h"

namespace quill::testing {
namespace {

TEST_F(WindowTest, AboutBoxOpensFromF1AndTheMenuAndClosesOnItsKeys) {
    ASSERT_TRUE(QTest::qWaitForWindowActive(dialog.get()));
    const Qt::Key closers[] = {Qt::Key_Return, Qt::Key_Escape};
    for (const Qt::Key key : closers) {
        ASSERT_TRUE(GiveFocus(*dialog));  // the offscreen platform does not return it
        ASSERT_NE(QApplication::focusWidget(), nullptr);
        QString title;
        QPoint centre;
        ModalWatcher<CAboutDlg> watch([&, key](CAboutDlg& about) {
            title = about.windowTitle();
            centre = about.geometry().center();
            QTest::keyClick(&about, key);
        });
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_F1);  // through the shortcut map
        EXPECT_TRUE(watch.seen);
        EXPECT_EQ(title, QStringLiteral("关于 Vantrel"));
        EXPECT_LE((centre - dialog->geometry().center()).manhattanLength(), 40);
    }
    // The About item of the window's menu does the same.
    ModalWatcher<CAboutDlg> watch([](CAboutDlg& about) { about.close(); });
    auto* item = dialog->menu().findChild<QAction*>(QStringLiteral("IDM_ABOUTBOX"));
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->text(), QStringLiteral("关于 Quillmere(&A)..."));
    item->trigger();
    EXPECT_TRUE(watch.seen);
    EXPECT_TRUE(dialog->isVisible());
}

// A dialog the test's action leaves open ends the test with a failure within its time: the watcher
// rejects it after 5 s, so exec() returns instead of waiting for ever.
TEST_F(WindowTest, ModalDialogLeftOpenFailsInsteadOfHanging) {
    ::testing::TestPartResultArray failures;
    bool returned = false;
    {
        ::testing::ScopedFakeTestPartResultReporter reporter(
            ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &failures);
        ModalWatcher<CAboutDlg> idle([](CAboutDlg&) {});  // acts on nothing
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_F1);
        returned = true;
        EXPECT_TRUE(idle.seen);
    }
    EXPECT_TRUE(returned);
    ASSERT_EQ(failures.size(), 1);
    EXPECT_NE(std::string(failures.GetTestPartResult(0).message())
                  .find("is still open 5 s after the test acted on it"),
              std::string::npos)
        << failures.GetTestPartResult(0).message();
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
}

TEST_F(WindowTest, AboutBoxLayout) {
    CAboutDlg about(dialog.get());
    const DialogUnits& u = about.units();
    EXPECT_EQ(about.size(), u.Size(170, 62));
    const auto labels = about.findChildren<QLabel*>();
    QStringList texts;
    for (const QLabel* label : labels) {
        if (label->pixmap().isNull()) {
            texts << label->text();
            EXPECT_EQ(label->textFormat(), Qt::PlainText);
        }
    }
    EXPECT_TRUE(texts.contains(QStringLiteral("Vantrel，1.0 版")));
    auto* ok = about.findChild<QPushButton*>(QStringLiteral("IDOK"));
    ASSERT_NE(ok, nullptr);
    EXPECT_EQ(ok->text(), QStringLiteral("确定"));
    EXPECT_TRUE(ok->isDefault());
    EXPECT_EQ(ok->geometry(), u.Rect(113, 41, 50, 14));
    const QLabel* icon = labels.front();
    for (const QLabel* label : labels) {
        if (!label->pixmap().isNull()) {
            icon = label;
        }
    }
    EXPECT_EQ(icon->geometry(), u.Rect(14, 14, 20, 20));
    EXPECT_FALSE(icon->pixmap().isNull());
}

TEST_F(WindowTest, CredentialsAreCheckedAsTypedAndStored) {
    SettingsStore store(temp.filePath(QStringLiteral("config")).toStdString());
    CCredentialsDlg edit(dialog.get(), store);
    QPushButton* ok = edit.buttons().button(QDialogButtonBox::Ok);
    EXPECT_EQ(edit.passwordField().echoMode(), QLineEdit::Password);
    EXPECT_EQ(edit.userField().text().toStdString(), std::string(kDefaultUserName));
    EXPECT_TRUE(ok->isEnabled());

    const struct {
        QString user, password;
        bool valid;
    } rows[] = {
        {QStringLiteral("operator"), QStringLiteral("a1b2"), true},
        {QStringLiteral("bediener-ü"), QStringLiteral("1234"), false},
        {QStringLiteral("tab\there"), QStringLiteral("1234"), false},
        {QStringLiteral("op"), QStringLiteral("pä"), false},
        {QStringLiteral("twelve-chars"), QStringLiteral("sixsix"), true},
    };
    for (const auto& row : rows) {
        edit.userField().setText(row.user);
        edit.passwordField().setText(row.password);
        EXPECT_EQ(ok->isEnabled(), row.valid) << row.user.toStdString();
        EXPECT_EQ(edit.userReason().text().isEmpty() && edit.passwordReason().text().isEmpty(),
                  row.valid)
            << row.user.toStdString();
    }
    // The typing limits: 12 and 6.
    QTest::keyClicks(&edit.userField(), QStringLiteral("more"));
    QTest::keyClicks(&edit.passwordField(), QStringLiteral("more"));
    EXPECT_EQ(edit.userField().text(), QStringLiteral("twelve-chars"));
    EXPECT_EQ(edit.passwordField().text(), QStringLiteral("sixsix"));

    QTest::mouseClick(ok, Qt::LeftButton);
    EXPECT_EQ(edit.result(), QDialog::Accepted);
    const UpgradeCredentials stored = store.Load().credentials;
    EXPECT_EQ(stored.user(), "twelve-chars");
    EXPECT_EQ(stored.password(), "sixsix");
    // Neither value is ever shown in the main window.
    for (const QLabel* label : dialog->findChildren<QLabel*>()) {
        EXPECT_FALSE(label->text().contains(QStringLiteral("sixsix")));
    }
}

// What the operator types or pastes into a credentials field, and what the dialog makes of it.
struct CredentialEdit {
    const char* name;
    bool password;      // the password field, else the user name field
    const char* start;  // the field's text before (cursor at the end)
    const char* typed;  // typed key by key, or pasted whole when `paste`
    bool paste;
    const char* after;   // the field's text afterwards: never a cut value
    const char* reason;  // shown next to the field, "" for none
    bool ok;             // OK enabled afterwards
};

void PrintTo(const CredentialEdit& row, std::ostream* out) {
    *out << row.name;
}

class CredentialsDialogTest : public WindowTest,
                              public ::testing::WithParamInterface<CredentialEdit> {};

TEST_P(CredentialsDialogTest, RefusesWhereItIsEnteredAndSavesNothingCut) {
    const CredentialEdit& row = GetParam();
    SettingsStore store(temp.filePath(QStringLiteral("config")).toStdString());
    ASSERT_FALSE(store.Save(*UpgradeCredentials::Make("tech", "abc")).failure);
    CCredentialsDlg edit(dialog.get(), store);
    edit.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&edit));
    QLineEdit& field = row.password ? edit.passwordField() : edit.userField();
    QLabel& reason = row.password ? edit.passwordReason() : edit.userReason();
    field.setFocus();
    field.selectAll();
    QTest::keyClick(&field, Qt::Key_Backspace);
    QTest::keyClicks(&field, QString::fromUtf8(row.start));
    if (row.paste) {
        QGuiApplication::clipboard()->setText(QString::fromUtf8(row.typed));
        QTest::keyClick(&field, Qt::Key_V, Qt::ControlModifier);
    } else {
        // Key events carrying the typed character, also for letters no test key map holds.
        for (const QChar c : QString::fromUtf8(row.typed)) {
            QKeyEvent press(QEvent::KeyPress, Qt::Key_unknown, Qt::NoModifier, QString(c));
            QKeyEvent release(QEvent::KeyRelease, Qt::Key_unknown, Qt::NoModifier, QString(c));
            QApplication::sendEvent(&field, &press);
            QApplication::sendEvent(&field, &release);
        }
    }
    EXPECT_EQ(field.text(), QString::fromUtf8(row.after));
    EXPECT_EQ(reason.text(), QString::fromUtf8(row.reason));
    EXPECT_EQ(reason.isVisible(), row.reason[0] != '\0');
    QPushButton* ok = edit.buttons().button(QDialogButtonBox::Ok);
    EXPECT_EQ(ok->isEnabled(), row.ok);

    QTest::mouseClick(ok, Qt::LeftButton);
    const UpgradeCredentials stored = store.Load().credentials;
    if (row.ok) {
        EXPECT_EQ(edit.result(), QDialog::Accepted);
        EXPECT_EQ(row.password ? stored.password() : stored.user(), row.after);
    } else {
        EXPECT_TRUE(edit.isVisible());
        EXPECT_EQ(stored.user(), "tech");
        EXPECT_EQ(stored.password(), "abc");
    }
}

const CredentialEdit kCredentialEdits[] = {
    {"password_typed_to_the_limit", true, "", "123456", false, "123456", "", true},
    {"password_typed_past_the_limit", true, "123456", "7", false, "123456",
     "the password is longer than 6 characters", true},
    {"password_pasted_past_the_limit", true, "", "1234567", true, "",
     "the password is longer than 6 characters", true},
    {"password_paste_that_fits", true, "ab", "cd", true, "abcd", "", true},
    {"password_not_ascii", true, "pw", "ä", false, "pw", "the password must be printable ASCII",
     true},
    {"password_control_character", true, "", "a\tb", true, "",
     "the password must be printable ASCII", true},
    {"empty_password", true, "", "", false, "", "", true},
    {"user_typed_to_the_limit", false, "", "twelve-chars", false, "twelve-chars", "", true},
    {"user_typed_past_the_limit", false, "twelve-chars", "x", false, "twelve-chars",
     "the user name is longer than 12 characters", true},
    {"user_pasted_past_the_limit", false, "op", "erator-name", true, "op",
     "the user name is longer than 12 characters", true},
    {"user_not_ascii", false, "j", "ö", false, "j", "the user name must be printable ASCII", true},
    {"user_empty", false, "", "", false, "", "the user name is empty", false},
};

INSTANTIATE_TEST_SUITE_P(Window, CredentialsDialogTest, ::testing::ValuesIn(kCredentialEdits),
                         [](const auto& test) { return std::string(test.param.name); });

// A button of the file dialog's own button box; null when it has none.
QPushButton* DialogButton(QFileDialog& files, QDialogButtonBox::StandardButton which) {
    auto* box = files.findChild<QDialogButtonBox*>(QStringLiteral("buttonBox"));
    return box != nullptr ? box->button(which) : nullptr;
}

TEST_F(WindowTest, BrowsePutsTheChosenPathWholeAndCancelChangesNothing) {
    // A long name in a real folder: the dialog does not insist that the file exists.
    const QString folder = temp.filePath(QString(120, QLatin1Char('d')) + QStringLiteral("/") +
                                         QString(120, QLatin1Char('e')));
    ASSERT_TRUE(QDir().mkpath(folder));
    const QString name = QStringLiteral("firmware");
    const QString expected = QDir(folder).absoluteFilePath(name + QStringLiteral(".bin"));
    QStringList filters;
    QString suffix;
    QFileDialog::FileMode mode = QFileDialog::ExistingFiles;
    ModalWatcher<QFileDialog> watch([&](QFileDialog& files) {
        filters = files.nameFilters();
        suffix = files.defaultSuffix();
        mode = files.fileMode();
        EXPECT_EQ(files.selectedNameFilter(), QStringLiteral("Binary(*.bin)"));
        files.setDirectory(folder);
        // The name is typed into the dialog's field, without the extension, and Open clicked.
        // (selectFile() would not do: it leaves the field alone while the field has the focus,
        // which the shown dialog gets at a moment of the platform's choosing, and Open would
        // then take the folder itself and stay open.)
        auto* field = files.findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
        ASSERT_NE(field, nullptr);
        field->setFocus();
        QTest::keyClick(field, Qt::Key_A, Qt::ControlModifier);
        QTest::keyClicks(field, name);
        QPushButton* open = DialogButton(files, QDialogButtonBox::Open);
        ASSERT_NE(open, nullptr);
        EXPECT_TRUE(open->isEnabled());
        QTest::mouseClick(open, Qt::LeftButton);
    });
    QTest::mouseClick(Control<QPushButton>("IDC_BROWSE"), Qt::LeftButton);
    ASSERT_TRUE(watch.seen);
    EXPECT_EQ(filters,
              (QStringList{QStringLiteral("Binary(*.bin)"), QStringLiteral("All File(*.*)")}));
    EXPECT_EQ(suffix, QStringLiteral("bin"));
    EXPECT_EQ(mode, QFileDialog::AnyFile);
    EXPECT_EQ(PathField()->text(), expected);
    EXPECT_GT(PathField()->text().size(), 256);

    ModalWatcher<QFileDialog> cancel([](QFileDialog& files) {
        QPushButton* button = DialogButton(files, QDialogButtonBox::Cancel);
        ASSERT_NE(button, nullptr);
        QTest::mouseClick(button, Qt::LeftButton);
    });
    QTest::mouseClick(Control<QPushButton>("IDC_BROWSE"), Qt::LeftButton);
    EXPECT_TRUE(cancel.seen);
    EXPECT_EQ(PathField()->text(), expected);
    EXPECT_TRUE(messages.records.empty());
}

TEST_F(WindowTest, AllFilesFilterShowsNamesWithoutADot) {
    const QString folder = temp.filePath(QStringLiteral("images"));
    ASSERT_TRUE(QDir().mkpath(folder));
    for (const char* name : {"reader-fw", "reader.bin", "notes.txt"}) {
        QFile(folder + QLatin1Char('/') + QLatin1String(name)).open(QIODevice::WriteOnly);
    }
    QStringList binary;
    QStringList all;
    auto listed = [](QFileDialog& files) {
        QStringList names;
        auto* model = files.findChild<QFileSystemModel*>();
        const QModelIndex root = model->index(files.directory().absolutePath());
        for (int row = 0; row < model->rowCount(root); ++row) {
            const QModelIndex index = model->index(row, 0, root);
            if (!model->isDir(index)) {
                names << model->fileName(index);
            }
        }
        names.sort();
        return names;
    };
    ModalWatcher<QFileDialog> watch([&](QFileDialog& files) {
        files.setDirectory(folder);
        QTest::qWait(200);  // the model reads the folder in the background
        binary = listed(files);
        // The operator picks the second filter from the file-type list.
        auto* types = files.findChild<QComboBox*>(QStringLiteral("fileTypeCombo"));
        EXPECT_EQ(types->itemText(1), QStringLiteral("All File(*.*)"));
        types->setFocus();
        QTest::keyClick(types, Qt::Key_Down);
        QTest::qWait(200);
        all = listed(files);
        files.reject();
    });
    QTest::mouseClick(Control<QPushButton>("IDC_BROWSE"), Qt::LeftButton);
    ASSERT_TRUE(watch.seen);
    EXPECT_EQ(binary, QStringList{QStringLiteral("reader.bin")});
    EXPECT_EQ(all, (QStringList{QStringLiteral("notes.txt"), QStringLiteral("reader-fw"),
                                QStringLiteral("reader.bin")}));
}

}  // namespace
}  // namespace quill::testing

namespace quill::testing {
namespace {

// With the keyring notice shown and a refusal appearing under the password, every line of the
// credentials dialog keeps a place of its own: nothing overlaps, no wrapped text is cut.
TEST_F(WindowTest, CredentialsDialogMakesRoomForEveryLine) {
    SettingsStore store(temp.filePath(QStringLiteral("config")).toStdString());
    ASSERT_FALSE(store.Save(*UpgradeCredentials::Make("tech", "123456")).failure);
    CCredentialsDlg edit(dialog.get(), store);
    edit.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&edit));
    QLabel* notice = edit.findChild<QLabel*>(QStringLiteral("IDC_KEYRING_NOTICE"));
    ASSERT_NE(notice, nullptr);
    ASSERT_TRUE(notice->isVisible()) << "no keyring answers here: the notice is shown";
    QLineEdit& field = edit.passwordField();
    field.setFocus();
    field.end(false);
    QTest::keyClick(&field, Qt::Key_7);  // a seventh character: refused, with its reason
    ASSERT_TRUE(edit.passwordReason().isVisible());
    QApplication::processEvents();  // the layout's request
    QList<QWidget*> shown;
    for (QWidget* child : edit.findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) {
        if (child->isVisible() && child->geometry().isValid()) {
            shown << child;
        }
    }
    for (QWidget* child : shown) {
        EXPECT_TRUE(edit.rect().contains(child->geometry())) << child->objectName().toStdString();
        if (auto* label = qobject_cast<QLabel*>(child); label != nullptr && label->wordWrap()) {
            EXPECT_GE(label->height(), label->heightForWidth(label->width()))
                << label->text().toStdString();
        }
        for (QWidget* other : shown) {
            if (other != child) {
                EXPECT_FALSE(child->geometry().intersects(other->geometry()))
                    << child->objectName().toStdString() << " overlaps "
                    << other->objectName().toStdString();
            }
        }
    }
}

}  // namespace
}  // namespace quill::testing

namespace quill::testing {
namespace {

// A message box with a short text is still wide enough for its title ("quillmere") and the
// title bar's buttons, so a window manager does not elide the title.
TEST_F(WindowTest, MessageBoxKeepsRoomForItsTitle) {
    SetMessageSink({});  // the real box, for this test
    int width = 0;
    int least = 0;
    QString title;
    ModalWatcher<QMessageBox> watch([&](QMessageBox& box) {
        QApplication::processEvents();
        width = box.width();
        title = box.windowTitle();
        least = MessageBoxMinimumWidth(box.fontMetrics(), title);
        box.accept();
    });
    ShowMessageBox(dialog.get(), QMessageBox::NoIcon, QStringLiteral("OK"));
    SetMessageSink([this](const MessageRecord& record) { messages.records.push_back(record); });
    ASSERT_TRUE(watch.seen);
    EXPECT_EQ(title, QStringLiteral("quillmere"));
    EXPECT_GE(width, least);
    EXPECT_GT(least, QFontMetrics(dialog->font()).horizontalAdvance(title));
}

}  // namespace
}  // namespace quill::testing

namespace quill::testing {
namespace {

// In the file dialog's detail view (its own Detail View button) the size and date columns show
// their texts whole.
TEST_F(WindowTest, FileDialogDetailColumnsAreNotCut) {
    MakeFirmware(75776, QStringLiteral("large-firmware-image.bin"));
    MakeFirmware(100, QStringLiteral("small.bin"));
    std::vector<std::pair<int, int>> widths;  // (column width, width its texts need)
    ModalWatcher<QFileDialog> watch([&](QFileDialog& files) {
        files.setDirectory(temp.path());
        auto* detail = files.findChild<QToolButton*>(QStringLiteral("detailModeButton"));
        auto* tree = files.findChild<QTreeView*>(QStringLiteral("treeView"));
        auto* model = files.findChild<QFileSystemModel*>();
        if (detail == nullptr || tree == nullptr || model == nullptr) {
            ADD_FAILURE() << "not the dialog's own widgets";
            files.reject();
            return;
        }
        QTest::mouseClick(detail, Qt::LeftButton);
        const QModelIndex root = model->index(temp.path());
        EXPECT_TRUE(QTest::qWaitFor([&] { return model->rowCount(root) >= 2; }, 5000));
        QTest::qWait(50);  // the view's layout after the rows came in
        // The widest text of each column, with the item's margins (3 px a side in the styles).
        for (int column = 1; column < 4; ++column) {
            int need = 0;
            for (int row = 0; row < model->rowCount(root); ++row) {
                const QString text = model->index(row, column, root).data().toString();
                need = qMax(need, tree->fontMetrics().horizontalAdvance(text) + 6);
            }
            widths.emplace_back(tree->columnWidth(column), need);
        }
        files.reject();
    });
    QTest::mouseClick(Control<QPushButton>("IDC_BROWSE"), Qt::LeftButton);
    ASSERT_TRUE(watch.seen);
    ASSERT_EQ(widths.size(), 3u);
    for (std::size_t i = 0; i < widths.size(); ++i) {
        EXPECT_GE(widths[i].first, widths[i].second) << "column " << i + 1;
    }
}

}  // namespace
}  // namespace quill::testing
