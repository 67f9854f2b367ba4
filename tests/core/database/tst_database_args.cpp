/*
 * Checks mariadbArgs and provisionSql against exact expected text. mariadbArgs turns an AppConfig
 * and InstallPaths into the MariaDB server's argument list. provisionSql turns the configured
 * database name, user and password into five SQL statements, each ending in a line feed. The
 * quoting rows fix the escaping rules: backquotes are dropped from the database name, while user
 * and password are wrapped in single quotes, with backslashes doubled before single quotes are
 * doubled.
 */
#include "core/env/env_builder.h"

#include <QtTest>

using namespace marlune;

// QtTest runs each slot ending in _data first, to supply the rows for the slot of the same name
// without the suffix; that slot then runs once per row.
class TestDatabaseArgs : public QObject {
    Q_OBJECT
private slots:
    void serverArguments_data();
    void serverArguments();
    void provisioning();
    void quoting_data();
    void quoting();
};

namespace {

// The password goes in as the first AppConfig argument, with a fixed root password and token, and
// name and user are set after it, so a test varies only the three values provisionSql quotes.
AppConfig configWith(const QString& name, const QString& user, const QString& password) {
    AppConfig c(password, QStringLiteral("root-secret"), QStringLiteral("token"));
    c.dbName = name;
    c.dbUser = user;
    return c;
}

} // namespace

void TestDatabaseArgs::serverArguments_data() {
    QTest::addColumn<int>("os");
    QTest::addColumn<QString>("dataDir");
    QTest::addColumn<QString>("datadirArg");
    // The data folder is joined to mariadb-data with the separator of the OS kind, not of the
    // machine running the test: a Windows kind gets a backslash on any host.
    QTest::newRow("windows") << int(OsKind::Windows) << "C:\\ProgramData\\MarlunePOS"
                             << "--datadir=C:\\ProgramData\\MarlunePOS\\mariadb-data";
    // A path with spaces and Vietnamese letters stays one list element, neither quoted nor
    // escaped.
    QTest::newRow("linux, spaces and Vietnamese") << int(OsKind::Linux) << "/srv/Quán cà phê"
                                                  << "--datadir=/srv/Quán cà phê/mariadb-data";
}

void TestDatabaseArgs::serverArguments() {
    QFETCH(int, os);
    QFETCH(QString, dataDir);
    QFETCH(QString, datadirArg);
    AppConfig config = AppConfig::fresh();
    // The port shows up as --port=3417 in the expected list.
    config.dbPort = 3417;
    // The install folder appears nowhere in the expected list; only the OS kind and data folder
    // shape the arguments.
    const InstallPaths paths(OsKind(os), QStringLiteral("D:\\Shop"), dataDir);
    // The comparison is element by element and in order; MariaDB accepts --no-defaults only as the
    // first option, so it must lead.
    const QStringList expected{
        "--no-defaults",
        datadirArg,
        "--port=3417",
        "--bind-address=127.0.0.1",
        "--console",
        "--character-set-server=utf8mb4",
        "--collation-server=utf8mb4_unicode_ci",
        "--default-time-zone=+07:00",
        "--innodb-buffer-pool-size=128M",
        "--max-connections=60",
        "--skip-name-resolve",
    };
    QCOMPARE(mariadbArgs(config, paths), expected);
}

void TestDatabaseArgs::provisioning() {
    const AppConfig config = configWith("pos", "pos", "s3cret");
    // ALTER USER follows CREATE USER IF NOT EXISTS, so an account left from an earlier run also
    // takes the configured password.
    QCOMPARE(provisionSql(config),
             QStringLiteral(
                 "CREATE DATABASE IF NOT EXISTS `pos` CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci;\n"
                 "CREATE USER IF NOT EXISTS 'pos'@'127.0.0.1' IDENTIFIED BY 's3cret';\n"
                 "ALTER USER 'pos'@'127.0.0.1' IDENTIFIED BY 's3cret';\n"
                 "GRANT ALL PRIVILEGES ON `pos`.* TO 'pos'@'127.0.0.1';\n"
                 "FLUSH PRIVILEGES;\n"));
}

// Each input is checked in every statement it appears in.
void TestDatabaseArgs::quoting_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("password");
    // d, u and p are the quoted forms expected for name, user and password; quoting() splices them
    // into every statement that uses them.
    QTest::addColumn<QString>("d");
    QTest::addColumn<QString>("u");
    QTest::addColumn<QString>("p");
    // Backquotes are removed, not doubled: p`o`s becomes `pos`.
    QTest::newRow("backquotes dropped from the name") << "p`o`s"
                                                      << "pos"
                                                      << "x"
                                                      << "`pos`"
                                                      << "'pos'"
                                                      << "'x'";
    // A name made only of backquotes ends up as the empty identifier ``.
    QTest::newRow("name of backquotes only") << "``"
                                             << "pos"
                                             << "x"
                                             << "``"
                                             << "'pos'"
                                             << "'x'";
    // Each single quote is doubled inside the literal, so o'brien becomes 'o''brien'.
    QTest::newRow("single quote doubled") << "pos"
                                          << "o'brien"
                                          << "it's"
                                          << "`pos`"
                                          << "'o''brien'"
                                          << "'it''s'";
    // In C++ source "a\\b" is a\b, and the expected "'a\\\\b'" is 'a\\b': one backslash doubled.
    QTest::newRow("backslash doubled") << "pos"
                                       << "a\\b"
                                       << "\\"
                                       << "`pos`"
                                       << "'a\\\\b'"
                                       << "'\\\\'";
    // Backslashes first, then quotes: \' must become \\'' (an escaped backslash and a
    // doubled quote), not \'' (which the server would read as an escaped quote and a quote).
    QTest::newRow("backslash before quote") << "pos"
                                            << "\\'"
                                            << "'\\"
                                            << "`pos`"
                                            << "'\\\\'''"
                                            << "'''\\\\'";
    // A backquote means nothing inside a single-quoted literal, so user and password keep it.
    QTest::newRow("backquote in user and password stays") << "pos"
                                                          << "u`"
                                                          << "`p"
                                                          << "`pos`"
                                                          << "'u`'"
                                                          << "'`p'";
    QTest::newRow("Vietnamese unchanged") << "quán"
                                          << "chủ quán"
                                          << "mật khẩu"
                                          << "`quán`"
                                          << "'chủ quán'"
                                          << "'mật khẩu'";
    // With its quote doubled, the semicolon stays inside the literal, so the output still splits
    // into exactly five statements.
    QTest::newRow("statement terminator inside a literal") << "pos"
                                                           << "a';DROP DATABASE pos;--"
                                                           << "x"
                                                           << "`pos`"
                                                           << "'a'';DROP DATABASE pos;--'"
                                                           << "'x'";
}

void TestDatabaseArgs::quoting() {
    QFETCH(QString, name);
    QFETCH(QString, user);
    QFETCH(QString, password);
    QFETCH(QString, d);
    QFETCH(QString, u);
    QFETCH(QString, p);
    // Splitting on line feeds gives one element per statement, plus a trailing empty one.
    const QStringList lines = provisionSql(configWith(name, user, password)).split(u'\n');
    QCOMPARE(lines.size(), 6);
    QCOMPARE(lines[5], QString()); // the last statement ends with a line feed too
    QCOMPARE(lines[0],
             "CREATE DATABASE IF NOT EXISTS " + d + " CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci;");
    QCOMPARE(lines[1], "CREATE USER IF NOT EXISTS " + u + "@'127.0.0.1' IDENTIFIED BY " + p + ";");
    QCOMPARE(lines[2], "ALTER USER " + u + "@'127.0.0.1' IDENTIFIED BY " + p + ";");
    // The database identifier is followed by .* to grant on all of its tables.
    QCOMPARE(lines[3], "GRANT ALL PRIVILEGES ON " + d + ".* TO " + u + "@'127.0.0.1';");
    QCOMPARE(lines[4], QStringLiteral("FLUSH PRIVILEGES;"));
}

// Runs the tests under a QCoreApplication, with no GUI.
QTEST_GUILESS_MAIN(TestDatabaseArgs)
#include "tst_database_args.moc"
