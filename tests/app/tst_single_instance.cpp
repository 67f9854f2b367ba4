// One manager per data folder: the socket's name, the hand-over to a running manager, and
// the leftover of a manager that did not end cleanly.
#include "app/single_instance.h"

#include <QDir>
#include <QLockFile>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

using namespace marlune;

class TestSingleInstance : public QObject {
    Q_OBJECT
private slots:
    void namePerDataFolder();
    void secondClaimHandsOverToTheFirst();
    void leftoverOfACrashIsCleared();
    void startsAtTheSameMomentMakeOneManager();
    void aLockLeftByAManagerThatIsGoneIsFree();
};

void TestSingleInstance::namePerDataFolder() {
    QTemporaryDir tmp;
    const QString a = tmp.filePath("a");
    QCOMPARE(SingleInstance::serverName(a), SingleInstance::serverName(tmp.filePath("b/../a/")));
    QVERIFY(SingleInstance::serverName(a) != SingleInstance::serverName(tmp.filePath("b")));
    QVERIFY(SingleInstance::serverName(a).startsWith("marlune-pos-"));
    QVERIFY(!SingleInstance::serverName(a).contains(u'/'));
}

void TestSingleInstance::secondClaimHandsOverToTheFirst() {
    QTemporaryDir tmp;
    SingleInstance first(tmp.path());
    QCOMPARE(first.claim(), SingleInstance::Outcome::first);
    QSignalSpy shown(&first, &SingleInstance::showRequested);
    {
        SingleInstance second(tmp.path());
        QCOMPARE(second.claim(), SingleInstance::Outcome::alreadyRunning);
    }
    QTRY_COMPARE(shown.size(), 1);
    // Another data folder is another manager.
    QTemporaryDir other;
    SingleInstance elsewhere(other.path());
    QCOMPARE(elsewhere.claim(), SingleInstance::Outcome::first);
    QCOMPARE(shown.size(), 1);
}

void TestSingleInstance::leftoverOfACrashIsCleared() {
    QTemporaryDir tmp;
    // A socket file nobody listens on, as a killed manager leaves it.
    const QString path = QDir::tempPath() + u'/' + SingleInstance::serverName(tmp.path());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    QVERIFY(fd >= 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const QByteArray p = QFile::encodeName(path);
    QVERIFY(static_cast<std::size_t>(p.size()) < sizeof addr.sun_path);
    std::memcpy(addr.sun_path, p.constData(), static_cast<std::size_t>(p.size()));
    QCOMPARE(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
    QVERIFY(QFileInfo::exists(path));

    SingleInstance manager(tmp.path());
    QCOMPARE(manager.claim(), SingleInstance::Outcome::first);
    SingleInstance second(tmp.path());
    QCOMPARE(second.claim(), SingleInstance::Outcome::alreadyRunning);
}

// Two starts in the same instant (a double-click on a slow machine, the system's start and
// the owner's click): exactly one goes on, whatever the order in which they reach the socket.
void TestSingleInstance::startsAtTheSameMomentMakeOneManager() {
    QTemporaryDir tmp;
    for (int round = 0; round < 10; ++round) {
        const QString dataDir = tmp.filePath(QStringLiteral("data-%1").arg(round));
        QProcess a;
        QProcess b;
        a.start(QStringLiteral(CLAIMER_EXE), {dataDir});
        b.start(QStringLiteral(CLAIMER_EXE), {dataDir});
        QVERIFY(a.waitForStarted() && b.waitForStarted());
        QStringList outcomes;
        for (QProcess* p : {&a, &b}) {
            QVERIFY(QTest::qWaitFor([p] { return p->canReadLine(); }, 20'000));
            outcomes << QString::fromUtf8(p->readLine()).trimmed();
        }
        outcomes.sort();
        QCOMPARE(outcomes, (QStringList{"alreadyRunning", "first"}));
        for (QProcess* p : {&a, &b}) {
            p->kill();
            p->waitForFinished();
        }
    }
}

void TestSingleInstance::aLockLeftByAManagerThatIsGoneIsFree() {
    QTemporaryDir tmp;
    QProcess gone;
    gone.start(QStringLiteral(CLAIMER_EXE), {tmp.path()});
    QVERIFY(QTest::qWaitFor([&] { return gone.canReadLine(); }, 20'000));
    QCOMPARE(gone.readLine().trimmed(), QByteArray("first"));
    gone.kill(); // no clean end: its lock file and socket stay
    QVERIFY(gone.waitForFinished());
    QVERIFY(QFileInfo::exists(tmp.filePath(QStringLiteral("manager.lock"))));

    SingleInstance next(tmp.path());
    QCOMPARE(next.claim(), SingleInstance::Outcome::first);
    // And the folder is guarded again.
    SingleInstance later(tmp.path());
    QCOMPARE(later.claim(false), SingleInstance::Outcome::alreadyRunning);
}

QTEST_GUILESS_MAIN(TestSingleInstance)
#include "tst_single_instance.moc"
