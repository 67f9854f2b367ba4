#include "window_driver.h"

#include <QProcess>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <QtTest>

namespace marlune::test {

namespace {

// Wheel notches tried before giving up on reaching a control.
constexpr int kMaxScrollSteps = 40;

} // namespace

WindowDriver::WindowDriver(const QString& display, const QString& sessionBusAddress,
                           const QString& applicationName)
    : display_(display), application_(applicationName), tree_(sessionBusAddress) {}

QString WindowDriver::error() const {
    if (!tree_.error().isEmpty()) {
        return tree_.error();
    }
    if (QStandardPaths::findExecutable(QStringLiteral("xdotool")).isEmpty()) {
        return QStringLiteral("xdotool is missing (package xdotool)");
    }
    return {};
}

bool WindowDriver::_xdotool(const QStringList& arguments) {
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), display_);
    p.setProcessEnvironment(env);
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(QStringLiteral("xdotool"), arguments);
    if (!p.waitForFinished(20'000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        failure_ = QStringLiteral("xdotool ") + arguments.join(u' ') + QStringLiteral(": ") +
                   QString::fromLocal8Bit(p.readAll()) + p.errorString();
        return false;
    }
    return true;
}

std::optional<Control> WindowDriver::waitFor(const Match& what, int timeoutMs) {
    std::optional<Control> found;
    static_cast<void>(QTest::qWaitFor([&] { return (found = tree_.find(what)).has_value(); }, timeoutMs));
    if (!found) {
        failure_ = QStringLiteral("nothing showing matches ") + what.describe();
    }
    return found;
}

QString WindowDriver::waitForText(const Match& what, const QString& expected, int timeoutMs) {
    QString seen;
    const bool ok = QTest::qWaitFor(
        [&] {
            const std::optional<Control> c = tree_.find(what);
            seen = c ? tree_.text(*c) : QString();
            return c && seen == expected;
        },
        timeoutMs);
    if (!ok) {
        failure_ = what.describe() + QStringLiteral(" reads \"") + seen + QStringLiteral("\", not \"") +
                   expected + u'"';
    }
    return seen;
}

bool WindowDriver::_bringIntoView(Control& control) {
    const std::optional<Control> window = tree_.window(application_);
    if (!window) {
        failure_ = QStringLiteral("the window is not showing");
        return false;
    }
    for (int step = 0; step < kMaxScrollSteps; ++step) {
        if (window->rect.contains(control.rect)) {
            return true;
        }
        // The page's vertical scroll bar: the tallest one showing. The wheel over it scrolls
        // the page and nothing else.
        std::optional<Control> bar;
        for (const Control& c : tree_.findAll(Match{QString(), QStringLiteral("scroll bar"), true})) {
            if (c.rect.height() > c.rect.width() && (!bar || c.rect.height() > bar->rect.height())) {
                bar = c;
            }
        }
        if (!bar) {
            failure_ = control.name + QStringLiteral(" lies outside the window and nothing scrolls");
            return false;
        }
        const QPoint at = bar->rect.center();
        const QString button = control.rect.top() < window->rect.top() ? QStringLiteral("4") : QStringLiteral("5");
        if (!_xdotool({"mousemove", QString::number(at.x()), QString::number(at.y()), "click", button})) {
            return false;
        }
        const QRect before = control.rect;
        static_cast<void>(QTest::qWaitFor(
            [&] {
                const std::optional<Control> again = tree_.reread(control);
                if (again) {
                    control.rect = again->rect;
                }
                return control.rect != before;
            },
            2000));
    }
    failure_ = control.name + QStringLiteral(" could not be scrolled into the window");
    return false;
}

bool WindowDriver::click(const Match& what, int timeoutMs) {
    std::optional<Control> control = waitFor(what, timeoutMs);
    if (!control || !_bringIntoView(*control)) {
        return false;
    }
    const QPoint at = control->rect.center();
    return _xdotool({"mousemove", QString::number(at.x()), QString::number(at.y()), "click", "1"});
}

bool WindowDriver::replaceText(const Match& field, const QString& text, int timeoutMs) {
    // Typed characters that are not on the keyboard's map (Vietnamese letters) are mapped to a
    // spare key for the moment they are typed: xdotool does that itself.
    return click(field, timeoutMs) && _xdotool({"key", "ctrl+a"}) &&
           (text.isEmpty() ? _xdotool({"key", "BackSpace"})
                           : _xdotool({"type", "--delay", "20", "--", text}));
}

bool WindowDriver::keys(const QString& keys) {
    return _xdotool({"key", keys});
}

} // namespace marlune::test
