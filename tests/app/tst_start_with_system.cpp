// The start-with-the-system entry as the settings screen reaches it: through reg.exe as a
// child the event loop awaits (here a stand-in reg that records its arguments), and through
// the platform's autostart file on Linux.
#include "app/start_with_system.h"
#include "core/supervisor/real_launcher.h"
#include "support/test_wait.h"

#include <csignal>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

using namespace marlune;
using namespace std::chrono_literals;

namespace {

const QString kRunKey = QStringLiteral("HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run");
const QString kExe = QStringLiteral("/opt/Quán 100% & Co/manager/pos_marlune_server");

// Writes each argument followed by a NUL, and its pid, then ends with the exit code asked
// for, or waits for ever.
const char* const kFakeReg = R"(#!/bin/sh
printf '%s\0' "$@" > "$MARLUNE_FAKE_REG_OUT"
echo $$ > "$MARLUNE_FAKE_REG_OUT.pid"
if [ "$MARLUNE_FAKE_REG_MODE" = hang ]; then exec sleep 30; fi
exit "$MARLUNE_FAKE_REG_EXIT"
)";

} // namespace

class TestStartWithSystem : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void regCommands_data();
    void regCommands();
    void regThatCannotRunIsFalse();
    void regPastItsLimitIsEndedAndFalse();
    void pathWithAQuoteIsNeverHandedToReg();
    void autostartFileOnLinux();

private:
    StartEntryAccess reg() const {
        StartEntryAccess access;
        access.launcher = std::make_shared<RealLauncher>();
        access.regProgram = dir_.filePath(QStringLiteral("reg"));
        access.executable = kExe;
        return access;
    }
    QStringList recordedArguments() const {
        QFile f(out_);
        if (!f.open(QIODevice::ReadOnly)) {
            return {};
        }
        QStringList args = QString::fromUtf8(f.readAll()).split(QChar(u'\0'));
        args.removeLast(); // after the last NUL
        return args;
    }

    QTemporaryDir dir_;
    QString out_;
};

void TestStartWithSystem::initTestCase() {
    QVERIFY(dir_.isValid());
    QFile script(dir_.filePath(QStringLiteral("reg")));
    QVERIFY(script.open(QIODevice::WriteOnly));
    script.write(kFakeReg);
    script.close();
    script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    out_ = dir_.filePath(QStringLiteral("reg-args"));
    qputenv("MARLUNE_FAKE_REG_OUT", out_.toUtf8());
    // Never the real autostart folder of whoever runs the tests.
    qputenv("XDG_CONFIG_HOME", dir_.filePath(QStringLiteral("config")).toUtf8());
}

void TestStartWithSystem::regCommands_data() {
    QTest::addColumn<QString>("operation");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<bool>("answer");
    QTest::addColumn<QStringList>("arguments");
    const QStringList add{"add", kRunKey, "/v", "MarlunePOSServer", "/t", "REG_SZ", "/d", u'"' + kExe + u'"',
                          "/f"};
    const QStringList remove{"delete", kRunKey, "/v", "MarlunePOSServer", "/f"};
    const QStringList query{"query", kRunKey, "/v", "MarlunePOSServer"};
    QTest::newRow("add, done") << "add" << 0 << true << add;
    QTest::newRow("add, refused") << "add" << 1 << false << add;
    QTest::newRow("delete, done") << "delete" << 0 << true << remove;
    // reg fails on a value that is not there; the entry is gone all the same.
    QTest::newRow("delete, nothing to delete") << "delete" << 1 << true << remove;
    QTest::newRow("query, present") << "query" << 0 << true << query;
    QTest::newRow("query, absent") << "query" << 1 << false << query;
}

void TestStartWithSystem::regCommands() {
    QFETCH(QString, operation);
    QFETCH(int, exitCode);
    QFETCH(bool, answer);
    QFETCH(QStringList, arguments);
    QFile::remove(out_);
    qputenv("MARLUNE_FAKE_REG_EXIT", QByteArray::number(exitCode));
    bool got = false;
    if (operation == u"query") {
        got = test::wait(readStartEntry(reg()));
    } else {
        got = test::wait(changeStartEntry(reg(), operation == u"add"));
    }
    QCOMPARE(got, answer);
    QCOMPARE(recordedArguments(), arguments);
}

void TestStartWithSystem::regThatCannotRunIsFalse() {
    StartEntryAccess access = reg();
    access.regProgram = dir_.filePath(QStringLiteral("no-reg-here"));
    QVERIFY(!test::wait(changeStartEntry(access, true)));
    QVERIFY(!test::wait(changeStartEntry(access, false)));
    QVERIFY(!test::wait(readStartEntry(access)));
}

void TestStartWithSystem::regPastItsLimitIsEndedAndFalse() {
    qputenv("MARLUNE_FAKE_REG_MODE", "hang");
    StartEntryAccess access = reg();
    access.limit = 300ms;
    const bool done = test::wait(changeStartEntry(access, true));
    qunsetenv("MARLUNE_FAKE_REG_MODE");
    QVERIFY(!done);
    QFile pidFile(out_ + QStringLiteral(".pid"));
    QVERIFY(pidFile.open(QIODevice::ReadOnly));
    const pid_t pid = pidFile.readAll().trimmed().toInt();
    QVERIFY(pid > 0);
    QTRY_VERIFY(::kill(pid, 0) != 0); // ended and reaped
}

void TestStartWithSystem::pathWithAQuoteIsNeverHandedToReg() {
    QFile::remove(out_);
    qputenv("MARLUNE_FAKE_REG_EXIT", "0");
    StartEntryAccess access = reg();
    access.executable = QStringLiteral("/opt/a\" /f b/pos_marlune_server");
    QVERIFY(!test::wait(changeStartEntry(access, true)));
    access.executable.clear();
    QVERIFY(!test::wait(changeStartEntry(access, true)));
    QVERIFY(!QFile::exists(out_));
}

void TestStartWithSystem::autostartFileOnLinux() {
    StartEntryAccess access;
    access.executable = kExe; // no reg program: the platform's own entry
    const QString file = dir_.filePath(QStringLiteral("config/autostart/marlune-pos-server.desktop"));
    QVERIFY(!test::wait(readStartEntry(access)));
    QVERIFY(test::wait(changeStartEntry(access, true)));
    QVERIFY(QFile::exists(file));
    QVERIFY(test::wait(readStartEntry(access)));
    QVERIFY(test::wait(changeStartEntry(access, false)));
    QVERIFY(!QFile::exists(file));
    QVERIFY(!test::wait(readStartEntry(access)));
    QVERIFY(test::wait(changeStartEntry(access, false))); // nothing left to remove counts as done

    // The real wiring on this system is the autostart file.
    QVERIFY(systemStartEntry(std::make_shared<RealLauncher>()).regProgram.isEmpty());
}

QTEST_GUILESS_MAIN(TestStartWithSystem)
#include "tst_start_with_system.moc"
