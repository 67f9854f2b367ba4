// The window driver on the command line, for scripts that walk through the screens
// (scripts/screenshots.sh). It reads DISPLAY and DBUS_SESSION_BUS_ADDRESS.
//
//   window_driver ready                      start the accessibility bus (before the program)
//   window_driver click NAME [options]       click the control, scrolling it into view
//   window_driver wait NAME [options]        wait until it shows
//   window_driver rect NAME [options]        print where it is on the screen: WxH+X+Y
//
// Options: --role ROLE (AT-SPI's role name: "push button", "label", …), --prefix (NAME is the
// beginning of the name), --timeout SECONDS (default 30).
#include "window_driver.h"

#include <cstdio>
#include <QCoreApplication>

using namespace marlune::test;

namespace {

int fail(const QString& text) {
    std::fprintf(stderr, "window_driver: %s\n", text.toUtf8().constData());
    return 1;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList args = QCoreApplication::arguments().mid(1);
    const QString command = args.value(0);
    const QString display = qEnvironmentVariable("DISPLAY");
    const QString bus = qEnvironmentVariable("DBUS_SESSION_BUS_ADDRESS");
    if (display.isEmpty() || bus.isEmpty()) {
        return fail(QStringLiteral("DISPLAY and DBUS_SESSION_BUS_ADDRESS must be set"));
    }
    WindowDriver driver(display, bus);
    if (!driver.error().isEmpty()) {
        return fail(driver.error());
    }
    if (command == QStringLiteral("ready")) {
        return 0;
    }

    Match what;
    int timeoutMs = 30'000;
    what.name = args.value(1);
    for (qsizetype i = 2; i < args.size(); ++i) {
        if (args[i] == QStringLiteral("--role") && i + 1 < args.size()) {
            what.role = args[++i];
        } else if (args[i] == QStringLiteral("--prefix")) {
            what.prefix = true;
        } else if (args[i] == QStringLiteral("--timeout") && i + 1 < args.size()) {
            timeoutMs = args[++i].toInt() * 1000;
        } else {
            return fail(QStringLiteral("unknown option ") + args[i]);
        }
    }
    if (what.name.isEmpty()) {
        return fail(
            QStringLiteral("usage: window_driver ready | click|wait|rect NAME [--role ROLE] [--prefix] "
                           "[--timeout SECONDS]"));
    }
    if (command == QStringLiteral("click")) {
        return driver.click(what, timeoutMs) ? 0 : fail(driver.lastFailure());
    }
    const std::optional<Control> found = driver.waitFor(what, timeoutMs);
    if (!found) {
        return fail(driver.lastFailure());
    }
    if (command == QStringLiteral("rect")) {
        const QRect r = found->rect;
        std::printf("%dx%d+%d+%d\n", r.width(), r.height(), r.x(), r.y());
        return 0;
    }
    return command == QStringLiteral("wait") ? 0 : fail(QStringLiteral("unknown command ") + command);
}
