/*
 * Finds the machine's private IPv4 addresses. lanAddresses walks every interface's entries, keeps
 * the IPv4 ones that are neither loopback nor link-local, and passes them through
 * privateLanAddresses. That function applies isPrivateLanAddress to each one, which looks only at
 * the first two dotted parts.
 */
#include "ui/lan_addresses.h"

#include <QHostAddress>
#include <QNetworkInterface>

namespace marlune::ui {

bool isPrivateLanAddress(const QString& address) {
    const QStringList parts = address.split(u'.');
    const QString first = parts.value(0);
    const QString second = parts.value(1);
    if (first == u"192") {
        return second == u"168";
    }
    if (first == u"10") {
        return true;
    }
    if (first == u"172") {
        bool ok = false;
        int n = second.toInt(&ok, 10);
        if (!ok) {
            n = 0;
        }
        return n >= 16 && n <= 31;
    }
    return false;
}

QStringList privateLanAddresses(const QStringList& addresses) {
    QStringList out;
    for (const QString& a : addresses) {
        if (isPrivateLanAddress(a)) {
            out.append(a);
        }
    }
    return out;
}

QStringList lanAddresses() {
    // Qt reports a failure of the system's interface list as an empty list.
    QStringList all;
    for (const QNetworkInterface& iface : QNetworkInterface::allInterfaces()) {
        for (const QNetworkAddressEntry& entry : iface.addressEntries()) {
            const QHostAddress ip = entry.ip();
            if (ip.protocol() != QAbstractSocket::IPv4Protocol || ip.isLoopback() || ip.isLinkLocal()) {
                continue;
            }
            all.append(ip.toString());
        }
    }
    return privateLanAddresses(all);
}

} // namespace marlune::ui
