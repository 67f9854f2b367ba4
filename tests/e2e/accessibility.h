#pragma once

// The program's controls as a screen reader finds them: the accessibility tree that Qt
// publishes over AT-SPI (D-Bus). Every control of the screens is named by its visible label,
// so the end-to-end tests find a button, a field or a message by what the operator reads,
// wherever the layout puts it, and read texts back as they are shown.
//
// AT-SPI needs a D-Bus session bus; the accessibility bus behind it is started on demand by
// at-spi2-core's launcher (package at-spi2-core, dbus-daemon).

#include <functional>
#include <optional>
#include <QDBusConnection>
#include <QList>
#include <QProcess>
#include <QRect>
#include <QString>
#include <QStringList>

namespace marlune::test {

// A private D-Bus session bus (dbus-daemon) for one test run. Programs given its address in
// DBUS_SESSION_BUS_ADDRESS publish their accessibility tree through it.
class SessionBus {
public:
    // `runtimeDir` (XDG_RUNTIME_DIR, mode 0700) holds the accessibility bus's socket.
    SessionBus(const QString& display, const QString& runtimeDir);
    ~SessionBus();
    SessionBus(const SessionBus&) = delete;
    SessionBus& operator=(const SessionBus&) = delete;

    // Empty when it is up, else why not.
    const QString& error() const { return error_; }
    const QString& address() const { return address_; }

private:
    QProcess daemon_;
    QString address_;
    QString error_;
};

// One node of the tree: where it lives on the bus and what it shows.
struct Control {
    QString service;
    QString path;
    QString role; // AT-SPI's role name: "push button", "text", "label", "check box", "list", …
    QString name; // the accessible name: the visible label, or a label's own text
    QRect rect;   // on the screen
    bool enabled = false;
};

// What to look for: a name, exactly or as its beginning, and a role when it matters (a
// field and its label carry the same name).
struct Match {
    QString name;
    QString role = {};
    bool prefix = false;
    bool matches(const Control& c) const;
    QString describe() const;
};

class AccessibleTree {
public:
    // Connects to the accessibility bus behind the session bus at `sessionBusAddress`,
    // starting it when needed, and turns accessibility on as a screen reader does.
    explicit AccessibleTree(const QString& sessionBusAddress);
    ~AccessibleTree();
    AccessibleTree(const AccessibleTree&) = delete;
    AccessibleTree& operator=(const AccessibleTree&) = delete;

    const QString& error() const { return error_; }

    // The showing controls that match, in the tree's order (top-level windows first). Rows
    // of lists are not walked: read them with rows().
    QList<Control> findAll(const Match& what);
    std::optional<Control> find(const Match& what);
    // The top-level window of the application with this accessible name.
    std::optional<Control> window(const QString& applicationName);
    // The text of a field, text box or label (AT-SPI's Text interface).
    QString text(const Control& control);
    // The names of a list's rows, top to bottom.
    QStringList rows(const Control& list);
    // The same control read again (its place, its state); nothing when it is gone.
    std::optional<Control> reread(const Control& control);

private:
    std::optional<Control> _read(const QString& service, const QString& path);
    QList<std::pair<QString, QString>> _children(const QString& service, const QString& path);
    void _walk(const QString& service, const QString& path, const Match& what, QList<Control>& out,
               int depth);

    QDBusConnection bus_;
    QString error_;
};

} // namespace marlune::test
