// The stack stopped on the way out when the application quits without its window closing
// (Windows ending the session).
#include "app/stop_before_quit.h"
#include "support/controller_fixture.h"
#include "support/fake_launcher.h"

#include <QtTest>

using namespace marlune;
using namespace std::chrono_literals;

namespace {

struct Stack : test::ControllerFixture {
    QStringList ended; // the services whose child ended, in order

    // A running child for `service`, ending when it is asked to.
    void run(ManagedService& service, const QString& name) {
        auto child = std::make_shared<test::FakeProcess>();
        child->tag = name;
        child->onTerminate = [this, name](test::FakeProcess&) { ended << name; };
        child->onKill = [this, name](test::FakeProcess& p) {
            if (p.terminates == 0) {
                ended << name;
            }
        };
        service.process = child;
        service.state = ServiceState::running;
        emit service.stateChanged(service.state);
    }
};

} // namespace

class TestStopBeforeQuit : public QObject {
    Q_OBJECT
private slots:
    void quittingStopsTheStackInOrder();
    void nothingToStopReturnsAtOnce_data();
    void nothingToStopReturnsAtOnce();
};

void TestStopBeforeQuit::quittingStopsTheStackInOrder() {
    Stack s;
    s.run(s.controller.db, QStringLiteral("mariadb"));
    s.run(s.controller.web, QStringLiteral("web"));
    s.run(s.controller.tunnel, QStringLiteral("ngrok"));
    // As the application does it: on the way out of its event loop.
    connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, this,
            [&s] { stopStackBeforeQuit(s.controller, 30s); });
    QTimer::singleShot(0, QCoreApplication::instance(), &QCoreApplication::quit);
    QCoreApplication::exec();

    QCOMPARE(s.ended, (QStringList{"ngrok", "web", "mariadb"}));
    for (ManagedService* service : {&s.controller.db, &s.controller.web, &s.controller.tunnel}) {
        QVERIFY(service->state == ServiceState::stopped);
    }
}

void TestStopBeforeQuit::nothingToStopReturnsAtOnce_data() {
    QTest::addColumn<bool>("oneFailed");
    QTest::newRow("all stopped") << false;
    QTest::newRow("one failed, without a child") << true;
}

// A stop that has nothing to wait for ends before the local loop would start: the call must
// not wait out its limit (the test's own time limit would end it first).
void TestStopBeforeQuit::nothingToStopReturnsAtOnce() {
    QFETCH(bool, oneFailed);
    Stack s;
    if (oneFailed) {
        s.controller.web.state = ServiceState::failed;
    }
    stopStackBeforeQuit(s.controller, 24h);
    QVERIFY(s.controller.web.state == ServiceState::stopped);
}

QTEST_GUILESS_MAIN(TestStopBeforeQuit)
#include "tst_stop_before_quit.moc"
