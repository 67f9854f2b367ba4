#pragma once

// What a phone's scanner reads off a picture: zbarimg's decoded texts, one per line.

#include <QProcess>
#include <QString>

namespace marlune::test {

inline QString decodeQr(const QString& picturePath) {
    QProcess zbar;
    zbar.start(QStringLiteral("zbarimg"), {"--nodbus", "--quiet", "--raw", picturePath});
    if (!zbar.waitForFinished(20'000)) {
        return QStringLiteral("(zbarimg did not finish: %1)").arg(zbar.errorString());
    }
    return QString::fromUtf8(zbar.readAllStandardOutput()).trimmed();
}

} // namespace marlune::test
