#include "window_driver.h"

#include <cstdlib>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <QtTest>
#include <set>
#include <vector>
#include <xcb/xcb.h>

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
    env.insert(QStringLiteral("LC_ALL"), QStringLiteral("C.UTF-8")); // the text to type is UTF-8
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
        // What shows of a scrolling page is its scroll area, below the top bar: a pane named
        // after the page's destination (a named filler smaller than the window), the largest
        // one the control lies across; without one, the window.
        QRect visible = window->rect;
        int largest = 0;
        for (const Control& pane : tree_.findAll(Match{QString(), QStringLiteral("filler"), true})) {
            const int area = pane.rect.width() * pane.rect.height();
            const int x = control.rect.center().x();
            if (!pane.name.isEmpty() && pane.rect != window->rect && window->rect.contains(pane.rect) &&
                pane.rect.left() <= x && x <= pane.rect.right() && area > largest) {
                visible = pane.rect;
                largest = area;
            }
        }
        if (visible.contains(control.rect)) {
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
        const QString button = control.rect.top() < visible.top() ? QStringLiteral("4") : QStringLiteral("5");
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

bool WindowDriver::_keysFor(const QString& text) {
    xcb_connection_t* conn = xcb_connect(display_.toLatin1().constData(), nullptr);
    if (xcb_connection_has_error(conn)) {
        xcb_disconnect(conn);
        failure_ = QStringLiteral("cannot connect to the display ") + display_;
        return false;
    }
    const xcb_setup_t* setup = xcb_get_setup(conn);
    const int first = setup->min_keycode;
    const int count = setup->max_keycode - first + 1;
    xcb_get_keyboard_mapping_reply_t* map = xcb_get_keyboard_mapping_reply(
        conn, xcb_get_keyboard_mapping(conn, static_cast<xcb_keycode_t>(first), static_cast<uint8_t>(count)),
        nullptr);
    if (!map) {
        xcb_disconnect(conn);
        failure_ = QStringLiteral("no keyboard map on ") + display_;
        return false;
    }
    const int perKey = map->keysyms_per_keycode;
    const xcb_keysym_t* keysyms = xcb_get_keyboard_mapping_keysyms(map);
    std::set<xcb_keysym_t> present;
    std::vector<int> spare;
    for (int k = 0; k < count; ++k) {
        bool empty = true;
        for (int i = 0; i < perKey; ++i) {
            if (const xcb_keysym_t sym = keysyms[k * perKey + i]) {
                present.insert(sym);
                empty = false;
            }
        }
        if (empty) {
            spare.push_back(first + k);
        }
    }
    std::free(map);
    bool ok = true;
    for (const char32_t c : text.toUcs4()) {
        // Latin-1 characters are their own keysym; the rest of Unicode is 0x01000000 + code point.
        const xcb_keysym_t sym = (c >= 0x20 && c <= 0x7E) || (c >= 0xA0 && c <= 0xFF) ? c : 0x01000000u | c;
        if (present.count(sym)) {
            continue;
        }
        if (spare.empty()) {
            failure_ = QStringLiteral("no spare key left for ") + QString::fromUcs4(&c, 1);
            ok = false;
            break;
        }
        // The same symbol at every level: no modifier changes it (a lone capital would
        // otherwise get a small letter on its first level).
        const std::vector<xcb_keysym_t> row(static_cast<std::size_t>(perKey), sym);
        xcb_change_keyboard_mapping(conn, 1, static_cast<xcb_keycode_t>(spare.back()),
                                    static_cast<uint8_t>(perKey), row.data());
        spare.pop_back();
        present.insert(sym);
    }
    // A round trip: the server has the new map before anything is typed.
    std::free(xcb_get_input_focus_reply(conn, xcb_get_input_focus(conn), nullptr));
    xcb_disconnect(conn);
    return ok;
}

bool WindowDriver::replaceText(const Match& field, const QString& text, int timeoutMs) {
    // Characters that are not on the keyboard's map (Vietnamese letters) get spare keys of
    // their own first, and keep them. Left to itself, xdotool maps such a character for the
    // moment of its key press only, and a program that reads the map after the moment has
    // passed drops the character.
    return _keysFor(text) && click(field, timeoutMs) && _xdotool({"key", "ctrl+a"}) &&
           (text.isEmpty() ? _xdotool({"key", "BackSpace"})
                           : _xdotool({"type", "--delay", "20", "--", text}));
}

bool WindowDriver::keys(const QString& keys) {
    return _xdotool({"key", keys});
}

} // namespace marlune::test
