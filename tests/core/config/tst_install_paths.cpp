/*
 * Checks InstallPaths: detect chooses the install and data folders from the executable path and
 * the environment values passed in LayoutInputs, and the getters build every runtime, server and
 * data path from those two folders with the OS's separator. detect is driven by a data table in
 * which the OS is carried as an int and each optional column stands for a variable that is unset
 * (nullopt), set but empty, or set. The getter tests build InstallPaths directly from fixed
 * folders.
 */
#include "core/config/install_paths.h"

#include <QtTest>

using namespace marlune;

// Lets QTest store std::optional<QString> in data columns and read it back with QFETCH.
Q_DECLARE_METATYPE(std::optional<QString>)

class TestInstallPaths : public QObject {
    Q_OBJECT
private slots:
    void detect_data();
    void detect();
    void windowsGetters();
    void linuxGetters();
};

void TestInstallPaths::detect_data() {
    QTest::addColumn<int>("os");
    QTest::addColumn<QString>("exe");
    QTest::addColumn<std::optional<QString>>("installVar");
    QTest::addColumn<std::optional<QString>>("dataVar");
    QTest::addColumn<std::optional<QString>>("programData");
    QTest::addColumn<std::optional<QString>>("xdg");
    QTest::addColumn<QString>("install");
    QTest::addColumn<QString>("data");
    // OsKind is carried as int in the table and cast back in detect.
    const auto W = int(OsKind::Windows);
    const auto L = int(OsKind::Linux);
    const std::optional<QString> none;
    const std::optional<QString> pd = QStringLiteral("C:\\ProgramData");

    // An executable inside a folder named manager makes that folder's parent the install folder;
    // anywhere else, as in the next row, the executable's own folder is used.
    QTest::newRow("win manager folder")
        << W << "D:\\Shop\\manager\\host.exe" << none << none << pd << none << "D:\\Shop"
        << "C:\\ProgramData\\MarlunePOS";
    QTest::newRow("win plain folder") << W << "D:\\Shop\\host.exe" << none << none << pd << none << "D:\\Shop"
                                      << "C:\\ProgramData\\MarlunePOS";
    // The manager name matches in any case, but only as the whole folder name: managers is kept as
    // the install folder.
    QTest::newRow("win Manager any case")
        << W << "D:\\Shop\\MaNaGeR\\host.exe" << none << none << pd << none << "D:\\Shop"
        << "C:\\ProgramData\\MarlunePOS";
    QTest::newRow("win managers is not manager")
        << W << "D:\\Shop\\managers\\host.exe" << none << none << pd << none << "D:\\Shop\\managers"
        << "C:\\ProgramData\\MarlunePOS";
    // The data folder is the ProgramData value plus the application folder; when ProgramData is
    // unset, C:\ProgramData is used.
    QTest::newRow("win ProgramData elsewhere")
        << W << "D:\\Shop\\host.exe" << none << none << std::optional<QString>(QStringLiteral("E:\\PD"))
        << none << "D:\\Shop"
        << "E:\\PD\\MarlunePOS";
    QTest::newRow("win ProgramData unset")
        << W << "D:\\Shop\\host.exe" << none << none << none << none << "D:\\Shop"
        << "C:\\ProgramData\\MarlunePOS";
    // The two variables override both the executable-based install folder and the
    // ProgramData-based data folder.
    QTest::newRow("win both variables win")
        << W << "D:\\Shop\\manager\\host.exe" << std::optional<QString>(QStringLiteral("X:\\inst"))
        << std::optional<QString>(QStringLiteral("Y:\\data")) << pd << none << "X:\\inst"
        << "Y:\\data";
    // Set-but-empty variables are taken as given, yielding empty folders, whereas an empty XDG
    // value below falls back instead.
    QTest::newRow("win set but empty") << W << "D:\\Shop\\host.exe" << std::optional<QString>(QString())
                                       << std::optional<QString>(QString()) << pd << none << ""
                                       << "";
    // On Linux the data folder is the XDG value plus the application folder; when that is unset or
    // empty, home plus /.local/share is used, here /home/u/.local/share.
    QTest::newRow("linux manager folder")
        << L << "/opt/shop/manager/pos" << none << none << none
        << std::optional<QString>(QStringLiteral("/home/u/.xdg")) << "/opt/shop"
        << "/home/u/.xdg/MarlunePOS";
    QTest::newRow("linux xdg unset") << L << "/opt/shop/pos" << none << none << none << none << "/opt/shop"
                                     << "/home/u/.local/share/MarlunePOS";
    QTest::newRow("linux xdg empty") << L << "/opt/shop/pos" << none << none << none
                                     << std::optional<QString>(QString()) << "/opt/shop"
                                     << "/home/u/.local/share/MarlunePOS";
    // Upper-case MANAGER is stripped on Linux too, and the data variable takes precedence over the
    // XDG fallback.
    QTest::newRow("linux data var") << L << "/opt/shop/MANAGER/pos" << none
                                    << std::optional<QString>(QStringLiteral("/srv/pos-data")) << none << none
                                    << "/opt/shop"
                                    << "/srv/pos-data";
}

void TestInstallPaths::detect() {
    QFETCH(int, os);
    QFETCH(QString, exe);
    QFETCH(std::optional<QString>, installVar);
    QFETCH(std::optional<QString>, dataVar);
    QFETCH(std::optional<QString>, programData);
    QFETCH(std::optional<QString>, xdg);
    QFETCH(QString, install);
    QFETCH(QString, data);
    LayoutInputs in;
    in.executablePath = exe;
    in.installDirVar = installVar;
    in.dataDirVar = dataVar;
    in.programData = programData;
    in.xdgDataHome = xdg;
    // A fixed home makes the Linux fallback rows expect /home/u/.local/share.
    in.home = QStringLiteral("/home/u");
    const InstallPaths p = InstallPaths::detect(OsKind(os), in);
    QCOMPARE(p.installDir(), install);
    QCOMPARE(p.dataDir(), data);
}

// On Windows the getters join with backslashes and add .exe; runtime and server paths hang off the
// install folder, everything written hangs off the data folder.
void TestInstallPaths::windowsGetters() {
    const InstallPaths p(OsKind::Windows, QStringLiteral("D:\\Shop"),
                         QStringLiteral("C:\\ProgramData\\MarlunePOS"));
    QCOMPARE(p.node(), QStringLiteral("D:\\Shop\\runtime\\node\\node.exe"));
    QCOMPARE(p.mariadbDir(), QStringLiteral("D:\\Shop\\runtime\\mariadb"));
    QCOMPARE(p.mariadbd(), QStringLiteral("D:\\Shop\\runtime\\mariadb\\bin\\mariadbd.exe"));
    QCOMPARE(p.mariadbClient(), QStringLiteral("D:\\Shop\\runtime\\mariadb\\bin\\mariadb.exe"));
    QCOMPARE(p.mariadbInstallDb(), QStringLiteral("D:\\Shop\\runtime\\mariadb\\bin\\mariadb-install-db.exe"));
    QCOMPARE(p.ngrok(), QStringLiteral("D:\\Shop\\runtime\\ngrok\\ngrok.exe"));
    QCOMPARE(p.serverDir(), QStringLiteral("D:\\Shop\\server"));
    QCOMPARE(p.serverEntry(), QStringLiteral("D:\\Shop\\server\\app.js"));
    QCOMPARE(p.setPublicUrlScript(), QStringLiteral("D:\\Shop\\server\\scripts\\set-public-url.js"));
    QCOMPARE(p.cloudSyncScript(), QStringLiteral("D:\\Shop\\server\\scripts\\cloud-sync.js"));
    // d ends with a separator so each expected path is simply d plus the name.
    const QString d = QStringLiteral("C:\\ProgramData\\MarlunePOS\\");
    QCOMPARE(p.configFile(), d + "config.json");
    QCOMPARE(p.logsDir(), d + "logs");
    QCOMPARE(p.managerLog(), d + "logs\\manager.log");
    QCOMPARE(p.dbDataDir(), d + "mariadb-data");
    QCOMPARE(p.dbConfigFile(), d + "db-config.json");
    QCOMPARE(p.backupsDir(), d + "backups");
    QCOMPARE(p.exportsDir(), d + "exports");
    QCOMPARE(p.syncStatusFile(), d + "cloud-sync-status.json");
    QCOMPARE(p.ngrokConfig(), d + "ngrok.yml");
}

// On Linux the executables have no .exe and the joins use slashes.
void TestInstallPaths::linuxGetters() {
    const InstallPaths p(OsKind::Linux, QStringLiteral("/opt/shop"), QStringLiteral("/var/pos"));
    QCOMPARE(p.node(), QStringLiteral("/opt/shop/runtime/node/node"));
    QCOMPARE(p.mariadbd(), QStringLiteral("/opt/shop/runtime/mariadb/bin/mariadbd"));
    QCOMPARE(p.ngrok(), QStringLiteral("/opt/shop/runtime/ngrok/ngrok"));
    QCOMPARE(p.managerLog(), QStringLiteral("/var/pos/logs/manager.log"));
    // A trailing separator on a directory never doubles.
    const InstallPaths q(OsKind::Linux, QStringLiteral("/"), QStringLiteral("/var/pos/"));
    QCOMPARE(q.serverDir(), QStringLiteral("/server"));
    QCOMPARE(q.configFile(), QStringLiteral("/var/pos/config.json"));
}

QTEST_GUILESS_MAIN(TestInstallPaths)
#include "tst_install_paths.moc"
