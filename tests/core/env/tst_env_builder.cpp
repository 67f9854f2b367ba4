/*
 * Checks that serverEnv turns an AppConfig, the install paths and an optional public URL into the
 * ordered list of name/value pairs handed to the web server. Each test builds its expected list
 * from fixedEntries, appends the optional entries it expects and compares whole lists, so both
 * order and count are checked. The cloud cases are data-driven: an empty minutes column means no
 * cloud entries are expected at all. The last test looks up single values to show they pass
 * through unaltered.
 */
#include "core/env/env_builder.h"
#include "core/ngrok/ngrok_api.h"

#include <QtTest>

using namespace marlune;

// Registering CloudConfig as a metatype lets it be a column in the QTest data table and be read
// back with QFETCH.
Q_DECLARE_METATYPE(marlune::CloudConfig)

namespace {

using Entry = QPair<QString, QString>;

// The expected path entries in fixedEntries are this data folder joined with a file or folder name
// using backslashes.
const InstallPaths kPaths(OsKind::Windows, QStringLiteral("C:\\Program Files\\MarlunePOS"),
                          QStringLiteral("C:\\ProgramData\\MarlunePOS"));

// Only the first and third values show up in the expected entries, as DB_PASSWORD and
// INSTALL_TOKEN; the second appears in no expected list.
AppConfig settings() {
    return AppConfig(QStringLiteral("db-secret"), QStringLiteral("root-secret"), QStringLiteral("tok3n"));
}

// The twenty entries every launch gets, for the settings above.
EnvList fixedEntries() {
    // QCOMPARE checks EnvList element by element, so this order is the order serverEnv must
    // produce; the values not passed to the constructor are what a fresh AppConfig holds, as
    // valuesGoAsStored shows by overriding them.
    return {
        {"NODE_ENV", "production"},
        {"PORT", "3000"},
        {"DB_HOST", "127.0.0.1"},
        {"DB_PORT", "3307"},
        {"DB_NAME", "pos"},
        {"DB_USER", "pos"},
        {"DB_PASSWORD", "db-secret"},
        {"DB_POOL_LIMIT", "10"},
        {"AUTO_BOOTSTRAP_DB", "true"},
        {"SEED_DEMO", "false"},
        {"SEED_MENU", "false"},
        {"INSTALL_WIZARD", "true"},
        {"INSTALL_TOKEN", "tok3n"},
        {"SHOP_NAME", QStringLiteral("Quán của tôi")},
        {"SERVICE_MANAGED", "1"},
        {"DB_CONFIG_FILE", "C:\\ProgramData\\MarlunePOS\\db-config.json"},
        {"BACKUP_DIR", "C:\\ProgramData\\MarlunePOS\\backups"},
        {"TAX_EXPORT_DIR", "C:\\ProgramData\\MarlunePOS\\exports"},
        {"CLOUD_SYNC_STATUS_FILE", "C:\\ProgramData\\MarlunePOS\\cloud-sync-status.json"},
        // The same identity the domain claim service gets.
        {"INSTALL_ID", installIdOf(settings())},
    };
}

// Every field the cloud entries need is filled, so a single blanked field or a cleared enabled
// flag is the only reason a row expects no cloud entries.
CloudConfig completeCloud(int minutes) {
    CloudConfig c;
    c.enabled = true;
    c.host = QStringLiteral("srv123.hstgr.io");
    c.port = 3306;
    c.name = QStringLiteral("u1_pos");
    c.user = QStringLiteral("u1_user");
    c.password = QStringLiteral("cloud pw");
    c.minutes = minutes;
    return c;
}

} // namespace

class TestEnvBuilder : public QObject {
    Q_OBJECT
private slots:
    void freshSettings();
    void publicUrlWhenSet();
    void cloudEntries_data();
    void cloudEntries();
    void valuesGoAsStored();
};

// An empty public URL adds no PUBLIC_BASE_URL, and a default cloud adds nothing, so the result is
// exactly the twenty fixed entries.
void TestEnvBuilder::freshSettings() {
    const EnvList env = serverEnv(settings(), kPaths, QString());
    QCOMPARE(env, fixedEntries());
}

// A set URL comes after the fixed entries, as the twenty-first.
void TestEnvBuilder::publicUrlWhenSet() {
    EnvList expected = fixedEntries();
    expected.append(Entry("PUBLIC_BASE_URL", "https://quan-abc.ngrok.app"));
    QCOMPARE(serverEnv(settings(), kPaths, QStringLiteral("https://quan-abc.ngrok.app")), expected);
}

void TestEnvBuilder::cloudEntries_data() {
    QTest::addColumn<CloudConfig>("cloud");
    QTest::addColumn<QString>("minutes"); // empty: no cloud entries at all

    QTest::newRow("enabled and complete") << completeCloud(15) << "15";
    QTest::newRow("one minute") << completeCloud(1) << "1";
    // A value of 1 passes through but 0 and -3 are expected as 5, so only values below 1 are
    // replaced.
    QTest::newRow("zero minutes means five") << completeCloud(0) << "5";
    QTest::newRow("negative minutes mean five") << completeCloud(-3) << "5";
    CloudConfig c = completeCloud(15);
    c.enabled = false;
    QTest::newRow("complete but disabled") << c << "";
    // Member pointers let one loop blank each required text field in turn, giving rows named such
    // as "enabled, empty host"; the port is not among them.
    const QList<QPair<const char*, QString CloudConfig::*>> fields{{"host", &CloudConfig::host},
                                                                   {"name", &CloudConfig::name},
                                                                   {"user", &CloudConfig::user},
                                                                   {"password", &CloudConfig::password}};
    for (const auto& [label, field] : fields) {
        // Each pass restarts from a complete config, so only one field is empty per row.
        c = completeCloud(15);
        c.*field = QString();
        QTest::addRow("enabled, empty %s", label) << c << "";
    }
}

void TestEnvBuilder::cloudEntries() {
    QFETCH(CloudConfig, cloud);
    QFETCH(QString, minutes);
    AppConfig config = settings();
    config.cloud = cloud;
    EnvList expected = fixedEntries();
    // The public URL is passed in every row, so the cloud entries are also checked to follow
    // PUBLIC_BASE_URL.
    expected.append(Entry("PUBLIC_BASE_URL", "https://x.ngrok.app"));
    if (!minutes.isEmpty()) {
        // Seven entries, with the port as a decimal number and minutes taken from the row.
        expected.append(EnvList{
            {"CLOUD_SYNC_ENABLED", "true"},
            {"CLOUD_DB_HOST", "srv123.hstgr.io"},
            {"CLOUD_DB_PORT", "3306"},
            {"CLOUD_DB_NAME", "u1_pos"},
            {"CLOUD_DB_USER", "u1_user"},
            {"CLOUD_DB_PASSWORD", "cloud pw"},
            {"CLOUD_SYNC_MINUTES", minutes},
        });
    }
    QCOMPARE(serverEnv(config, kPaths, QStringLiteral("https://x.ngrok.app")), expected);
}

void TestEnvBuilder::valuesGoAsStored() {
    AppConfig config = settings();
    // Leading and trailing spaces, quotes, an ampersand and a newline must reach the entry
    // untrimmed and unescaped.
    config.shopName = QStringLiteral("  Cà phê \"Mộc\" & 'Lá'\n");
    config.serverPort = 8080;
    config.dbPort = 3310;
    config.dbName = QStringLiteral("pos`x");
    config.dbPassword = QStringLiteral(" p$w=d ");
    const InstallPaths onLinux(OsKind::Linux, QStringLiteral("/opt/marlune"),
                               QStringLiteral("/var/lib/marlune"));
    const EnvList env = serverEnv(config, onLinux, QString());
    // The first entry with the name wins; a missing name yields a marker that makes the comparison
    // fail with a readable value.
    const auto value = [&env](const char* name) {
        for (const Entry& e : env) {
            if (e.first == QLatin1String(name)) {
                return e.second;
            }
        }
        return QStringLiteral("<missing>");
    };
    QCOMPARE(env.size(), 20);
    QCOMPARE(value("SHOP_NAME"), config.shopName);
    QCOMPARE(value("PORT"), QStringLiteral("8080"));
    QCOMPARE(value("DB_PORT"), QStringLiteral("3310"));
    QCOMPARE(value("DB_NAME"), QStringLiteral("pos`x"));
    QCOMPARE(value("DB_PASSWORD"), QStringLiteral(" p$w=d "));
    // On Linux, paths are joined under the data folder with forward slashes.
    QCOMPARE(value("BACKUP_DIR"), QStringLiteral("/var/lib/marlune/backups"));
}

QTEST_GUILESS_MAIN(TestEnvBuilder)
#include "tst_env_builder.moc"
