// One manager per data folder: the socket's name, the hand-over to a running manager, and
// the leftover of a manager that did not end cleanly.
#include "app/single_instance.h"

#include <QDir>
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

QTEST_GUILESS_MAIN(TestSingleInstance)
#include "tst_single_instance.moc"
