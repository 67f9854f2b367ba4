#include "core/env/env_builder.h"

namespace marlune {

QStringList mariadbArgs(const AppConfig& config, const InstallPaths& paths) {
    return {
        QStringLiteral("--no-defaults"),
        QStringLiteral("--datadir=") + paths.dbDataDir(),
        QStringLiteral("--port=") + QString::number(config.dbPort),
        QStringLiteral("--bind-address=127.0.0.1"),
        QStringLiteral("--console"),
        QStringLiteral("--character-set-server=utf8mb4"),
        QStringLiteral("--collation-server=utf8mb4_unicode_ci"),
        QStringLiteral("--default-time-zone=+07:00"),
        QStringLiteral("--innodb-buffer-pool-size=128M"),
        QStringLiteral("--max-connections=60"),
        QStringLiteral("--skip-name-resolve"),
    };
}

namespace {

// An identifier in backquotes; a backquote inside the name is dropped, so the name can
// never end the quoting early.
QString quoteIdentifier(QString name) {
    name.remove(u'`');
    return u'`' + name + u'`';
}

// A string literal in single quotes: backslashes doubled first (the server reads them as
// escapes), then single quotes doubled, so the account gets exactly the configured text.
QString quoteLiteral(QString value) {
    value.replace(u'\\', QStringLiteral("\\\\"));
    value.replace(u'\'', QStringLiteral("''"));
    return u'\'' + value + u'\'';
}

} // namespace

QString provisionSql(const AppConfig& config) {
    const QString d = quoteIdentifier(config.dbName);
    const QString u = quoteLiteral(config.dbUser);
    const QString p = quoteLiteral(config.dbPassword);
    const QString host = QStringLiteral("@'127.0.0.1'");
    QString sql;
    sql += QStringLiteral("CREATE DATABASE IF NOT EXISTS ") + d +
           QStringLiteral(" CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci;\n");
    sql += QStringLiteral("CREATE USER IF NOT EXISTS ") + u + host + QStringLiteral(" IDENTIFIED BY ") + p +
           QStringLiteral(";\n");
    sql += QStringLiteral("ALTER USER ") + u + host + QStringLiteral(" IDENTIFIED BY ") + p +
           QStringLiteral(";\n");
    sql += QStringLiteral("GRANT ALL PRIVILEGES ON ") + d + QStringLiteral(".* TO ") + u + host +
           QStringLiteral(";\n");
    sql += QStringLiteral("FLUSH PRIVILEGES;\n");
    return sql;
}

} // namespace marlune
