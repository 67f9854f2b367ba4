/*
 * Listens on loopback port 0 so the system picks a port, and retries until the port is not in
 * `taken`. Returns 0 if listening fails.
 */
#include "support/free_port.h"

#include <QTcpServer>

namespace marlune::test {

int freePort(const std::set<int>& taken) {
    for (;;) {
        // The listener closes at the end of each pass, so the port is only free, not held.
        QTcpServer s;
        if (!s.listen(QHostAddress::LocalHost, 0)) {
            return 0;
        }
        const int port = s.serverPort();
        if (!taken.count(port)) {
            return port;
        }
    }
}

} // namespace marlune::test
