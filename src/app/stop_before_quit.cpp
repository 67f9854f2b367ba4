#include "app/stop_before_quit.h"

#include <qcoro/qcorotask.h>
#include <QEventLoop>
#include <QTimer>

namespace marlune {

void stopStackBeforeQuit(StackController& controller, std::chrono::milliseconds limit) {
    const bool allStopped = controller.db.state == ServiceState::stopped &&
                            controller.web.state == ServiceState::stopped &&
                            controller.tunnel.state == ServiceState::stopped;
    if (allStopped) {
        return;
    }
    QEventLoop loop;
    bool done = false;
    QCoro::connect(controller.stopAll(), &loop, [&loop, &done] {
        done = true;
        loop.quit();
    });
    // A stop with nothing to wait for may be over already; quit() before exec() would be lost.
    if (!done) {
        QTimer::singleShot(limit, &loop, &QEventLoop::quit);
        loop.exec();
    }
}

} // namespace marlune
