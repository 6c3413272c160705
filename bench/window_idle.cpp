// The window's own CPU while its run waits for a silent reader. The window upgrades a small image
// into the simulator on 127.0.0.1, which holds its answer to the end of transmission for HOLD_MS;
// over that hold (less a second at each end) the process's CPU time is measured and printed as
// one line: "cpu_percent=X wall_s=Y status=...". Usage: quillmere-bench-window-idle SIM [HOLD_MS]
#include <sys/resource.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QRadioButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <cstdio>

#include "app/ip_address_edit.h"
#include "app/quillmere_dlg.h"
#include "app/status_line.h"

namespace {

double CpuSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// The next line of the simulator that starts with `prefix`, "" after `ms`.
QString LineOf(QProcess& sim, const QString& prefix, int ms) {
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < ms && sim.state() != QProcess::NotRunning) {
        while (sim.canReadLine()) {
            const QString line = QString::fromUtf8(sim.readLine()).trimmed();
            if (line.startsWith(prefix)) {
                return line;
            }
        }
        QTest::qWait(10);
    }
    return {};
}

void RunLoopFor(int ms) {
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: quillmere-bench-window-idle SIM [HOLD_MS]\n");
        return 2;
    }
    const int hold = argc > 2 ? std::atoi(argv[2]) : 10000;
    if (hold < 3000) {
        std::fprintf(stderr, "quillmere-bench-window-idle: HOLD_MS must be 3000 or more\n");
        return 2;
    }
    QProcess sim;
    sim.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    sim.start(
        QString::fromLocal8Bit(argv[1]),
        {QStringLiteral("--tcp"), QStringLiteral("127.0.0.1:0"), QStringLiteral("--sessions"),
         QStringLiteral("1"), QStringLiteral("--fault"), QStringLiteral("eot-hold=%1").arg(hold)});
    const QString listening = LineOf(sim, QStringLiteral("listening on 127.0.0.1:"), 10000);
    if (listening.isEmpty()) {
        std::fprintf(stderr, "quillmere-bench-window-idle: the simulator did not get ready\n");
        return 1;
    }
    const int port = listening.section(QLatin1Char(':'), -1).toInt();

    QTemporaryDir temp;
    const QString firmware = temp.filePath(QStringLiteral("fw.bin"));
    {
        QFile file(firmware);
        if (!file.open(QIODevice::WriteOnly) || file.write(QByteArray(3000, '\x5A')) != 3000) {
            return 1;
        }
    }

    quill::CQuillmereDlg dialog;
    dialog.show();
    if (!QTest::qWaitForWindowExposed(&dialog)) {
        return 1;
    }
    QTest::mouseClick(dialog.findChild<QRadioButton*>(QStringLiteral("IDC_RADIO_RJ45")),
                      Qt::LeftButton);
    auto* ip = dialog.findChild<quill::CIpAddressEdit*>(QStringLiteral("IDC_IP_ADDRESS"));
    const char* parts[] = {"127", "0", "0", "1"};
    for (int i = 0; i < 4; ++i) {
        ip->Field(i).selectAll();
        QTest::keyClicks(&ip->Field(i), QString::fromLatin1(parts[i]));
    }
    auto* tcpPort = dialog.findChild<QLineEdit*>(QStringLiteral("IDC_TCP_PORT"));
    tcpPort->selectAll();
    QTest::keyClicks(tcpPort, QString::number(port));
    auto* path = dialog.findChild<QLineEdit*>(QStringLiteral("IDC_FILE_PATH"));
    QTest::keyClicks(path, firmware);
    QTest::mouseClick(dialog.findChild<QPushButton*>(QStringLiteral("IDC_UPGRADE")),
                      Qt::LeftButton);

    if (LineOf(sim, QStringLiteral("eot-hold:"), 15000).isEmpty()) {
        std::fprintf(stderr, "quillmere-bench-window-idle: the run did not reach its end\n");
        return 1;
    }
    // The reader is silent now: a second in, measure all but the last second of the hold.
    RunLoopFor(1000);
    QElapsedTimer wall;
    wall.start();
    const double cpuBefore = CpuSeconds();
    RunLoopFor(hold - 2000);
    const double cpu = CpuSeconds() - cpuBefore;
    const double seconds = static_cast<double>(wall.elapsed()) / 1000.0;

    if (dialog.running()) {
        QEventLoop loop;
        QObject::connect(&dialog, &quill::CQuillmereDlg::runEnded, &loop, &QEventLoop::quit);
        QTimer::singleShot(hold + 10000, &loop, &QEventLoop::quit);
        loop.exec();
    }
    const QString status =
        dialog.findChild<quill::CStatusLine*>(QStringLiteral("IDC_STATUS"))->text();
    std::printf("cpu_percent=%.3f wall_s=%.2f status=%s\n", 100.0 * cpu / seconds, seconds,
                status.toUtf8().constData());
    sim.waitForFinished(5000);
    return status.startsWith(QStringLiteral("Upgrade successful")) ? 0 : 1;
}
