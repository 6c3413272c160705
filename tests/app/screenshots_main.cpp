// Renders the window's pictures into the folder given as the only argument: the main window at
// start, during a transfer, after a successful upgrade, and the About box. The upgrade goes to
// the reader simulator on 127.0.0.1 (started here on port 0, waited for by its readiness line).
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QLineEdit>
#include <QProcess>
#include <QRadioButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <cstdio>

#include "app/about_dlg.h"
#include "app/ip_address_edit.h"
#include "app/quillmere_app.h"
#include "app/quillmere_dlg.h"
#include "child_process.h"

namespace {

// Pumps pending events first so the grab shows the latest state; on success prints the PNG's path
// on stdout, else reports on stderr and returns false.
bool Save(QWidget& widget, const QDir& folder, const char* name) {
    QCoreApplication::processEvents();
    const QString path = folder.filePath(QString::fromLatin1(name));
    if (!widget.grab().save(path)) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
        return false;
    }
    std::printf("%s\n", qPrintable(path));
    return true;
}

int StartSimulator(QProcess& sim) {
    quill::testing::EndWithParent(sim);  // also when this program is killed or crashes
    sim.start(QStringLiteral(QUILLMERE_SIM_PATH),
              {QStringLiteral("--tcp"), QStringLiteral("127.0.0.1:0"), QStringLiteral("--sessions"),
               QStringLiteral("1"), QStringLiteral("--baud"), QStringLiteral("921600")});
    QElapsedTimer timer;
    timer.start();
    const QString ready = QStringLiteral("listening on 127.0.0.1:");
    while (timer.elapsed() < 10000 && sim.state() != QProcess::NotRunning) {
        // Other lines are skipped; it waits up to 200 ms for more output only when no whole line
        // is buffered.
        if (sim.canReadLine()) {
            const QString line = QString::fromUtf8(sim.readLine()).trimmed();
            if (line.startsWith(ready)) {
                return line.mid(ready.size()).toInt();
            }
            continue;
        }
        sim.waitForReadyRead(200);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    quill::CQuillmereApp app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: quillmere-screenshots FOLDER\n");
        return 2;
    }
    const QDir folder(QString::fromLocal8Bit(argv[1]));
    QTemporaryDir temp;
    const QString firmware = temp.filePath(QStringLiteral("reader-firmware-2.4.bin"));
    {
        QFile file(firmware);
        if (!file.open(QIODevice::WriteOnly)) {
            return 1;
        }
        // A fixed byte pattern of 75776 bytes: byte i is i * 37 + 11 cut to a char, so byte 1 is
        // 48.
        QByteArray bytes(75776, '\0');
        for (int i = 0; i < bytes.size(); ++i) {
            bytes[i] = static_cast<char>(i * 37 + 11);
        }
        file.write(bytes);
    }

    quill::CQuillmereDlg dialog;
    dialog.show();
    if (!QTest::qWaitForWindowExposed(&dialog) || !Save(dialog, folder, "main-start.png")) {
        return 1;
    }

    QProcess sim;
    sim.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    const int port = StartSimulator(sim);
    // A port of 0 also covers a readiness line whose number does not parse, since toInt gives 0
    // then.
    if (port == 0) {
        std::fprintf(stderr, "the simulator did not get ready\n");
        return 1;
    }
    dialog.findChild<QRadioButton*>(QStringLiteral("IDC_RADIO_RJ45"))->click();
    dialog.findChild<quill::CIpAddressEdit*>(QStringLiteral("IDC_IP_ADDRESS"))
        ->SetAddress({127, 0, 0, 1});
    dialog.findChild<QLineEdit*>(QStringLiteral("IDC_TCP_PORT"))->setText(QString::number(port));
    dialog.findChild<QLineEdit*>(QStringLiteral("IDC_FILE_PATH"))->setText(firmware);
    bool transferShot = false;
    bool ok = true;
    dialog.SetProgressHook([&](std::int32_t position) {
        // Fires once, at 55% of the file: 75776 * 55 / 100 = 41676 bytes; the flag keeps later
        // progress calls from saving again.
        if (!transferShot && position >= 75776 * 55 / 100) {
            transferShot = true;
            // Save comes before ok so an earlier failure does not skip this picture.
            ok = Save(dialog, folder, "main-transfer.png") && ok;
        }
    });
    dialog.findChild<QPushButton*>(QStringLiteral("IDC_UPGRADE"))->click();
    // When the click has already finished the run, there is nothing to wait for; otherwise the
    // wait ends at runEnded or after 120 s.
    if (dialog.running()) {
        // The run goes on in the event loop.
        QEventLoop wait;
        QObject::connect(&dialog, &quill::CQuillmereDlg::runEnded, &wait, &QEventLoop::quit);
        QTimer::singleShot(120000, &wait, &QEventLoop::quit);
        wait.exec();
    }
    // Without the transfer picture the run counts as failed, and the short-circuit then skips the
    // success picture.
    ok = transferShot && ok && Save(dialog, folder, "main-success.png");
    // The simulator was started for one session, so it should exit by itself; it is killed if
    // still running after 10 s.
    sim.waitForFinished(10000);
    if (sim.state() != QProcess::NotRunning) {
        sim.kill();
        sim.waitForFinished(5000);
    }

    quill::CAboutDlg about(&dialog);
    about.show();
    // Here Save runs even when ok is already false, so the About picture is still written.
    ok = QTest::qWaitForWindowExposed(&about) && Save(about, folder, "about.png") && ok;
    return ok ? 0 : 1;
}
