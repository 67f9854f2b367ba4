/*
 * Gives the end-to-end tests a screen reader's view of the running program. `SessionBus` starts a
 * private dbus-daemon and reads its address from the first line the daemon prints.
 * `AccessibleTree` connects to that bus, asks the launcher for the accessibility bus, turns
 * accessibility on, and then connects to the accessibility bus. Lookups start from the registry
 * root's children, which are the applications, and walk down one node at a time; `_read` fetches
 * each node with four D-Bus calls. Hidden subtrees are pruned, and list or table rows are only
 * read through `rows`.
 */
#include "accessibility.h"

#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QProcessEnvironment>
#include <QtTest>
#include <signal.h>
#include <sys/prctl.h>

namespace marlune::test {

namespace {

const QString kAccessible = QStringLiteral("org.a11y.atspi.Accessible");
const QString kRegistry = QStringLiteral("org.a11y.atspi.Registry");
const QString kRootPath = QStringLiteral("/org/a11y/atspi/accessible/root");
// A reference to this path stands for no object, so `_read` answers nothing for it.
const QString kNullPath = QStringLiteral("/org/a11y/atspi/null");

// AT-SPI's state bits (AtspiStateType).
constexpr int kStateEnabled = 8;
constexpr int kStateShowing = 25;

// States come as a bit set split over 32-bit words: bit 25 is word 0 shifted 25, and bit 40 would
// be word 1 shifted 8. A word missing from the answer counts as unset.
bool hasState(const QList<uint>& words, int bit) {
    const qsizetype word = bit / 32;
    return word < words.size() && (words[word] >> (bit % 32)) & 1u;
}

// The bus name and object path pairs of an "a(so)" answer.
QList<std::pair<QString, QString>> references(const QVariant& value) {
    QList<std::pair<QString, QString>> out;
    // Each array element is a (bus name, object path) structure, and the answer's order is kept.
    const QDBusArgument arg = value.value<QDBusArgument>();
    arg.beginArray();
    while (!arg.atEnd()) {
        QString service;
        QDBusObjectPath path;
        arg.beginStructure();
        arg >> service >> path;
        arg.endStructure();
        out.append({service, path.path()});
    }
    arg.endArray();
    return out;
}

} // namespace

// ---- SessionBus ----------------------------------------------------------------------------

SessionBus::SessionBus(const QString& display, const QString& runtimeDir) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), display);
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtimeDir);
    daemon_.setProcessEnvironment(env);
    // The daemon is killed if the test process dies, so no bus outlives the run.
    daemon_.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
    // `--print-address=1` writes the address to standard output, and `--nofork` keeps the daemon
    // itself as the tracked child.
    daemon_.start(QStringLiteral("dbus-daemon"), {"--session", "--nofork", "--print-address=1"});
    if (!daemon_.waitForStarted(10'000)) {
        error_ = QStringLiteral("dbus-daemon did not start (package dbus-daemon): ") + daemon_.errorString();
        return;
    }
    QByteArray line;
    // Collects output until a full line arrives or the daemon exits, for up to 10 s. The result is
    // checked through `line` just after.
    static_cast<void>(QTest::qWaitFor(
        [&] {
            line += daemon_.readAllStandardOutput();
            return line.contains('\n') || daemon_.state() == QProcess::NotRunning;
        },
        10'000));
    if (!line.contains('\n')) {
        error_ = QStringLiteral("dbus-daemon gave no address: ") +
                 QString::fromLocal8Bit(daemon_.readAllStandardError());
        return;
    }
    // The address is the first line without its newline.
    address_ = QString::fromLatin1(line.left(line.indexOf('\n')));
}

SessionBus::~SessionBus() {
    // The accessibility bus's launcher and registry end with the session bus.
    if (daemon_.state() != QProcess::NotRunning) {
        // Asks the daemon to end first and only kills it if it has not ended after 5 s.
        daemon_.terminate();
        if (!daemon_.waitForFinished(5000)) {
            daemon_.kill();
            daemon_.waitForFinished(5000);
        }
    }
}

// ---- Match -----------------------------------------------------------------------------------

bool Match::matches(const Control& c) const {
    // An empty role matches every role.
    if (!role.isEmpty() && c.role != role) {
        return false;
    }
    // With `prefix`, the name "Total" matches "Total: 12"; without it, only "Total" matches.
    return prefix ? c.name.startsWith(name) : c.name == name;
}

QString Match::describe() const {
    // The name "Save" with role "push button" gives `"Save" (push button)`; a prefix puts an
    // ellipsis before the closing quote.
    return u'"' + name + (prefix ? QStringLiteral("…\"") : QStringLiteral("\"")) +
           (role.isEmpty() ? QString() : QStringLiteral(" (") + role + u')');
}

// ---- AccessibleTree ----------------------------------------------------------------------

AccessibleTree::AccessibleTree(const QString& sessionBusAddress) : bus_(QStringLiteral("marlune-a11y-none")) {
    // Named connections are registered by name in Qt, which is why the destructor can drop them by
    // these names.
    QDBusConnection session =
        QDBusConnection::connectToBus(sessionBusAddress, QStringLiteral("marlune-session"));
    if (!session.isConnected()) {
        error_ = QStringLiteral("no session bus at ") + sessionBusAddress;
        return;
    }
    // Asking for the address starts at-spi2-core's launcher (D-Bus activation).
    const QDBusMessage reply = session.call(
        QDBusMessage::createMethodCall(QStringLiteral("org.a11y.Bus"), QStringLiteral("/org/a11y/bus"),
                                       QStringLiteral("org.a11y.Bus"), QStringLiteral("GetAddress")));
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
        error_ = QStringLiteral("no accessibility bus (package at-spi2-core): ") + reply.errorMessage();
        return;
    }
    // What a screen reader does when it starts: applications then publish their tree.
    QDBusMessage enable = QDBusMessage::createMethodCall(
        QStringLiteral("org.a11y.Bus"), QStringLiteral("/org/a11y/bus"),
        QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Set"));
    // Properties.Set takes its value as a variant, so the `true` is wrapped in a QDBusVariant.
    enable << QStringLiteral("org.a11y.Status") << QStringLiteral("IsEnabled")
           << QVariant::fromValue(QDBusVariant(true));
    const QDBusMessage enabled = session.call(enable);
    if (enabled.type() != QDBusMessage::ReplyMessage) {
        error_ = QStringLiteral("accessibility could not be turned on: ") + enabled.errorMessage();
        return;
    }
    // The reply's first argument is the accessibility bus's address.
    bus_ =
        QDBusConnection::connectToBus(reply.arguments().first().toString(), QStringLiteral("marlune-a11y"));
    if (!bus_.isConnected()) {
        error_ = QStringLiteral("cannot connect to the accessibility bus");
    }
}

AccessibleTree::~AccessibleTree() {
    // Dropping the named connections lets a later tree connect afresh under the same names instead
    // of reusing these ones.
    QDBusConnection::disconnectFromBus(QStringLiteral("marlune-a11y"));
    QDBusConnection::disconnectFromBus(QStringLiteral("marlune-session"));
}

QList<std::pair<QString, QString>> AccessibleTree::_children(const QString& service, const QString& path) {
    const QDBusMessage reply =
        bus_.call(QDBusMessage::createMethodCall(service, path, kAccessible, QStringLiteral("GetChildren")));
    // A failed call counts as having no children, so the walk stops at that node.
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
        return {};
    }
    return references(reply.arguments().first());
}

std::optional<Control> AccessibleTree::_read(const QString& service, const QString& path) {
    if (path == kNullPath) {
        return std::nullopt;
    }
    auto call = [&](const QString& interface, const QString& method, const QVariantList& args = {}) {
        QDBusMessage m = QDBusMessage::createMethodCall(service, path, interface, method);
        m.setArguments(args);
        return bus_.call(m);
    };
    const QDBusMessage name = call(QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"),
                                   {kAccessible, QStringLiteral("Name")});
    const QDBusMessage role = call(kAccessible, QStringLiteral("GetRoleName"));
    const QDBusMessage state = call(kAccessible, QStringLiteral("GetState"));
    const QDBusMessage extents = call(QStringLiteral("org.a11y.atspi.Component"),
                                      QStringLiteral("GetExtents"), {QVariant::fromValue(0u)});
    // If any one of the four calls fails, the node is treated as gone, since it may vanish between
    // calls.
    for (const QDBusMessage* m : {&name, &role, &state, &extents}) {
        if (m->type() != QDBusMessage::ReplyMessage || m->arguments().isEmpty()) {
            return std::nullopt; // gone meanwhile
        }
    }
    Control c;
    c.service = service;
    c.path = path;
    // Properties.Get answers a variant inside the reply, which is unwrapped here.
    c.name = name.arguments().first().value<QDBusVariant>().variant().toString();
    c.role = role.arguments().first().toString();
    QList<uint> words;
    const QDBusArgument stateArg = state.arguments().first().value<QDBusArgument>();
    stateArg >> words;
    int x = 0, y = 0, w = 0, h = 0;
    const QDBusArgument box = extents.arguments().first().value<QDBusArgument>();
    box.beginStructure();
    box >> x >> y >> w >> h;
    box.endStructure();
    c.rect = QRect(x, y, w, h);
    c.enabled = hasState(words, kStateEnabled);
    // Nodes that are not showing get an empty rect, which `_walk` and `window` read as hidden.
    // Applications keep their rect.
    if (!hasState(words, kStateShowing) &&
        role.arguments().first().toString() != QStringLiteral("application")) {
        c.rect = QRect(); // hidden: no place on the screen
    }
    return c;
}

void AccessibleTree::_walk(const QString& service, const QString& path, const Match& what,
                           QList<Control>& out, int depth) {
    const std::optional<Control> c = _read(service, path);
    // Hidden parts (a card's other looks, a page not shown) hide all they hold.
    if (!c || depth > 40 || (c->role != QStringLiteral("application") && c->rect.isEmpty())) {
        return;
    }
    // Each node is matched before its children, so results come out in pre-order, with a parent
    // before what it holds.
    if (what.matches(*c)) {
        out.append(*c);
    }
    // A matching list or table is still returned; only its rows are skipped.
    if (c->role == QStringLiteral("list") || c->role == QStringLiteral("table")) {
        return; // rows are read on request
    }
    for (const auto& [childService, childPath] : _children(service, path)) {
        _walk(childService, childPath, what, out, depth + 1);
    }
}

QList<Control> AccessibleTree::findAll(const Match& what) {
    QList<Control> out;
    if (!bus_.isConnected()) {
        return out;
    }
    // Each child of the registry root is one application, walked from depth 0.
    for (const auto& [service, path] : _children(kRegistry, kRootPath)) {
        _walk(service, path, what, out, 0);
    }
    return out;
}

std::optional<Control> AccessibleTree::find(const Match& what) {
    // Walks the whole tree and keeps the first match in pre-order.
    const QList<Control> all = findAll(what);
    return all.isEmpty() ? std::nullopt : std::optional<Control>(all.first());
}

std::optional<Control> AccessibleTree::window(const QString& applicationName) {
    if (!bus_.isConnected()) {
        return std::nullopt;
    }
    for (const auto& [service, path] : _children(kRegistry, kRootPath)) {
        const std::optional<Control> app = _read(service, path);
        if (!app || app->name != applicationName) {
            continue;
        }
        // Only the application's direct children are checked, and the first one with a non-empty
        // rect is the window.
        for (const auto& [childService, childPath] : _children(service, path)) {
            const std::optional<Control> top = _read(childService, childPath);
            if (top && !top->rect.isEmpty()) {
                return top;
            }
        }
    }
    return std::nullopt;
}

QString AccessibleTree::text(const Control& control) {
    QDBusMessage m = QDBusMessage::createMethodCall(
        control.service, control.path, QStringLiteral("org.a11y.atspi.Text"), QStringLiteral("GetText"));
    // Offsets 0 to -1 ask for the whole text.
    m << 0 << -1;
    const QDBusMessage reply = bus_.call(m);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
        return control.name; // no text of its own: what it shows is its name
    }
    return reply.arguments().first().toString();
}

QStringList AccessibleTree::rows(const Control& list) {
    QStringList out;
    // Rows whose name cannot be read are left out, so indexes can shift; rows are not checked for
    // being showing.
    for (const auto& [service, path] : _children(list.service, list.path)) {
        QDBusMessage m = QDBusMessage::createMethodCall(
            service, path, QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
        m << kAccessible << QStringLiteral("Name");
        const QDBusMessage reply = bus_.call(m);
        if (reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty()) {
            out.append(reply.arguments().first().value<QDBusVariant>().variant().toString());
        }
    }
    return out;
}

std::optional<Control> AccessibleTree::reread(const Control& control) {
    // Reads the node again with `_read`, so a control that is now hidden comes back with an empty
    // rect.
    return _read(control.service, control.path);
}

} // namespace marlune::test
