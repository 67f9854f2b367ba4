/*
 * Turns SIGINT and SIGTERM into the Qt signal received through a self-pipe on Unix. The handler
 * writes the signal number as one byte into a non-blocking pipe. A QSocketNotifier on the read end
 * wakes the event loop, and _drain emits once per byte. On other systems nothing is installed and
 * nothing is emitted.
 */
#include "app/stop_signals.h"

#include <QSocketNotifier>

#ifdef Q_OS_UNIX
#include <cerrno>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>
#endif

namespace marlune {

#ifdef Q_OS_UNIX
namespace {

// File-scope so the handler can reach the write end; -1 marks an end that is closed or was never
// opened.
int pipeFds[2] = {-1, -1};

void onSignal(int sig) {
    const int saved = errno;
    const unsigned char byte = static_cast<unsigned char>(sig);
    // Async-signal-safe; a full pipe already holds a pending request.
    [[maybe_unused]] const ssize_t n = ::write(pipeFds[1], &byte, 1);
    errno = saved;
}

} // namespace
#endif

StopSignals::StopSignals(QObject* parent) : QObject(parent) {
#ifdef Q_OS_UNIX
    // On any failure here no notifier is made, so the object never emits.
    if (::pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK) != 0) {
        return;
    }
    struct sigaction sa = {};
    sa.sa_handler = &onSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    if (::sigaction(SIGINT, &sa, nullptr) != 0 || ::sigaction(SIGTERM, &sa, nullptr) != 0) {
        return;
    }
    notifier_ = new QSocketNotifier(pipeFds[0], QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, &StopSignals::_drain);
#endif
}

StopSignals::~StopSignals() {
#ifdef Q_OS_UNIX
    // Default handling returns before the pipe closes, so no later signal reaches a handler whose
    // write end is gone.
    struct sigaction sa = {};
    sa.sa_handler = SIG_DFL;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
    delete notifier_;
    notifier_ = nullptr;
    for (int& fd : pipeFds) {
        if (fd >= 0) {
            ::close(fd);
            fd = -1;
        }
    }
#endif
}

void StopSignals::_drain() {
#ifdef Q_OS_UNIX
    unsigned char bytes[16];
    ssize_t n = 0;
    // The read end is non-blocking, so the loop stops when the pipe is empty.
    while ((n = ::read(pipeFds[0], bytes, sizeof bytes)) > 0) {
        for (ssize_t i = 0; i < n; ++i) {
            // Any byte other than SIGINT is named SIGTERM, the only other signal handled.
            emit received(bytes[i] == SIGINT ? QStringLiteral("SIGINT") : QStringLiteral("SIGTERM"));
        }
    }
#endif
}

} // namespace marlune
