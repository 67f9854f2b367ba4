#pragma once

#include <QString>
#include <QStringList>

namespace marlune::ui {

// The private-range rule for one IPv4 address in dotted form: 192.168.x.x, 10.x.x.x and
// 172.16.x.x to 172.31.x.x. A second part that is not a decimal number counts as 0.
bool isPrivateLanAddress(const QString& address);

// The addresses that pass the rule, unchanged, in their order (duplicates kept).
QStringList privateLanAddresses(const QStringList& addresses);

// The machine's private IPv4 addresses: its interfaces in the order the system lists them,
// each interface's addresses in theirs, loopback and link-local left out. Never fails: any
// error gives an empty list.
QStringList lanAddresses();

} // namespace marlune::ui
