// Runs the window's upgrade on the window's own event loop, with no nested loop for its waits.
//
// The run is a fiber (link/fiber.h): the engine steps its machines as on any thread
// (upgrade/machine_driver.h), and where a link wait would block in a readiness wait (WaitReady,
// link/wait.h) it suspends instead. The driver then watches the
// wait's descriptor and its stop descriptor with socket notifiers and its deadline with a timer,
// and returns to the event loop: the window repaints, takes Escape and the close button, and
// costs nothing while the reader is silent. Whichever fires first resumes the run with the ready
// bits that poll() gives at that moment.
//
// Ownership: the driver owns the run's fiber and the notifiers; the run's function and what it
// captured live until it returns. One run at a time, on the thread the driver lives on.
#pragma once

#include <QObject>
#include <QSocketNotifier>
#include <QTimer>

#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

#include "link/fiber.h"
#include "link/wait.h"

namespace quill {

class QtRunDriver final : public QObject, public WaitDriver {
    Q_OBJECT

  public:
    // The run's stack: the run shows message boxes and asks the keyring on it, which run Qt's
    // and GLib's own code, so it is sized as a thread's would be (reserved, touched as used).
    static constexpr std::size_t kStackBytes = 4u << 20;

    explicit QtRunDriver(QObject* parent = nullptr);
    // A run still waiting is driven to its end first (FinishNow).
    ~QtRunDriver() override;

    // Starts `body` as the run; it runs until its first wait (or its end) before Start returns.
    // Once it has returned, `ended` is called outside the run, with whether the body let an
    // exception out; that exception is then thrown on from the call that ended the run (Start,
    // or the event that resumed the run), for the application's dispatch to report. False when
    // no run could be made (a stack that cannot be mapped): nothing has run, and the window
    // reports it as a memory fault.
    bool Start(std::function<void()> body, std::function<void(bool threw)> ended);
    bool running() const { return fiber_ != nullptr; }
    // Drives the run to its end here and now, each wait by poll() on this thread: for a window
    // that goes away while a run waits, once it has asked the run to stop.
    void FinishNow();

    // WaitDriver: the run's wait.
    Ready Wait(int fd, WaitFor events, TimePoint until, int stopFd) override;

  private:
    // A notifier or the timer fired: resumes the run if its wait has ended.
    void Wake();
    // Resumes the run; handles its end.
    void Step();
    void Disarm();
    void Watch(std::optional<QSocketNotifier>& notifier, int fd, QSocketNotifier::Type type);

    std::unique_ptr<Fiber> fiber_;
    std::function<void(bool)> ended_;
    std::exception_ptr error_;
    std::optional<QSocketNotifier> read_;
    std::optional<QSocketNotifier> write_;
    std::optional<QSocketNotifier> stop_;
    QTimer deadline_;
    bool waiting_ = false;
    int fd_ = -1;
    WaitFor events_ = WaitFor::Nothing;
    int stopFd_ = -1;
    TimePoint until_{};
    Ready ready_{};
};

}  // namespace quill
