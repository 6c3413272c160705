// What the window does before its first frame: it loads neither the keyring's library nor an
// image format plugin, and the group frame it draws its own way looks as Fusion draws it.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QGroupBox>
#include <QImage>
#include <QLibraryInfo>
#include <QPixmapCache>
#include <QStyleFactory>
#include <QTemporaryDir>
#include <QTest>
#include <memory>

#include "app/credentials_dlg.h"
#include "app/dialog_units.h"
#include "app/frame_style.h"
#include "app_fixture.h"
#include "settings/settings_store.h"

namespace quill::testing {
namespace {

bool Loaded(const QString& library) {
    void* handle = ::dlopen(library.toLocal8Bit().constData(), RTLD_NOW | RTLD_NOLOAD);
    if (handle == nullptr) {
        return false;
    }
    ::dlclose(handle);  // drops the reference NOLOAD took
    return true;
}

bool SecretLibraryLoaded() {
    return Loaded(QStringLiteral("libsecret-1.so.0"));
}

// The keyring's library is loaded when the credentials are first needed, not while the window
// starts: with a session bus named, the shown window has not loaded libsecret; the credentials
// dialog opened from the menu loads it, and with no bus behind the name shows the stored name.
TEST(KeyringOnFirstUse, TheShownWindowHasNotLoadedLibsecret) {
    ASSERT_FALSE(SecretLibraryLoaded()) << "loaded before any window (run this test alone)";
    QTemporaryDir temp;
    ASSERT_TRUE(temp.isValid());
    // The other tests run with no bus and the folder main() made, also when an assertion ends
    // this one early.
    struct Restore {
        QByteArray config = qgetenv("XDG_CONFIG_HOME");
        ~Restore() {
            qputenv("XDG_CONFIG_HOME", config);
            qunsetenv("DBUS_SESSION_BUS_ADDRESS");
        }
    } restore;
    qputenv("DBUS_SESSION_BUS_ADDRESS",
            QStringLiteral("unix:path=%1/no-bus").arg(temp.path()).toLocal8Bit());
    qputenv("XDG_CONFIG_HOME", temp.path().toLocal8Bit());
    // The store's own file (saving would ask the keyring, and so load the library).
    ASSERT_TRUE(QDir(temp.path()).mkpath(QStringLiteral("Quillmere")));
    QFile settings(temp.filePath(QStringLiteral("Quillmere/settings.conf")));
    ASSERT_TRUE(settings.open(QIODevice::WriteOnly));
    settings.write("user=firstuse\n");
    settings.close();
    {
        CQuillmereDlg window;
        window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
        QApplication::processEvents();
        EXPECT_FALSE(SecretLibraryLoaded());

        auto* item = window.menu().findChild<QAction*>(QStringLiteral("IDM_CREDENTIALS"));
        ASSERT_NE(item, nullptr);
        QString user;
        ModalWatcher<CCredentialsDlg> watch([&](CCredentialsDlg& edit) {
            user = edit.userField().text();
            edit.reject();
        });
        item->trigger();
        EXPECT_TRUE(watch.seen);
        EXPECT_EQ(user, QStringLiteral("firstuse"));
        EXPECT_TRUE(SecretLibraryLoaded());
    }
}

// Image format plugins (GIF, ICO, JPEG and the libraries behind them) are not needed to draw the
// window: its icons and its group frame are PNG images read by Qt's own reader.
TEST(StartUp, TheShownWindowHasLoadedNoImageFormatPlugin) {
    const QDir folder(QLibraryInfo::path(QLibraryInfo::PluginsPath) +
                      QStringLiteral("/imageformats"));
    const QStringList plugins = folder.entryList({QStringLiteral("*.so")}, QDir::Files);
    if (plugins.isEmpty()) {
        GTEST_SKIP() << "no image format plugin installed in " << folder.path().toStdString();
    }
    for (const QString& plugin : plugins) {
        ASSERT_FALSE(Loaded(folder.filePath(plugin)))
            << plugin.toStdString() << " loaded before any window (run this test alone)";
    }
    CQuillmereDlg window;
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    QApplication::processEvents();
    EXPECT_FALSE(window.grab().isNull());
    EXPECT_FALSE(window.windowIcon().isNull());
    for (const QString& plugin : plugins) {
        EXPECT_FALSE(Loaded(folder.filePath(plugin))) << plugin.toStdString();
    }
}

// The frame style draws group boxes pixel for pixel as Fusion does, in each form of the box.
TEST(FrameStyle, DrawsGroupBoxesAsFusionDoes) {
    std::unique_ptr<QStyle> fusion(QStyleFactory::create(QStringLiteral("fusion")));
    ASSERT_NE(fusion, nullptr);
    CFrameStyle framed;
    const struct {
        const char* name;
        const char* title;
        bool checkable;
        bool flat;
    } boxes[] = {
        {"untitled", "", false, false},
        {"titled", "Link settings", false, false},
        {"checkable", "", true, false},
        {"titled_checkable", "Link settings", true, false},
        {"flat_titled", "Link settings", false, true},
    };
    for (const auto& box : boxes) {
        QImage drawn[2];
        // The frame style first, and each on an empty pixmap cache: where Fusion takes its frame
        // image from the cache, the frame style's image is drawn, and Fusion's own one after it.
        QStyle* styles[] = {&framed, fusion.get()};
        for (int i = 0; i < 2; ++i) {
            QPixmapCache::clear();
            QGroupBox group(QString::fromUtf8(box.title));
            group.setStyle(styles[i]);
            group.setFont(DialogFont());
            group.setCheckable(box.checkable);
            group.setFlat(box.flat);
            group.resize(300, 120);
            drawn[i] = group.grab().toImage();
        }
        EXPECT_FALSE(drawn[1].isNull()) << box.name;
        EXPECT_TRUE(drawn[0] == drawn[1]) << box.name;
    }
}

}  // namespace
}  // namespace quill::testing
