#pragma once

// Drives the program's window the way the operator does: finds a control by its visible
// label in the accessibility tree, brings it into view with the mouse wheel when its page
// scrolls, and clicks or types with real input events (XTEST, through xdotool) on the X
// display. What the program shows is read back from the same tree.

#include "accessibility.h"

#include <memory>
#include <optional>
#include <QString>

namespace marlune::test {

class WindowDriver {
public:
    // `display` is ":N"; `sessionBusAddress` the bus the program was started with.
    WindowDriver(const QString& display, const QString& sessionBusAddress,
                 const QString& applicationName = QStringLiteral("pos_marlune_server"));

    // Empty when ready, else why not.
    QString error() const;
    AccessibleTree& tree() { return tree_; }
    // The last failure of a call below, for the test's message.
    const QString& lastFailure() const { return failure_; }

    // Waits for a showing control that matches.
    std::optional<Control> waitFor(const Match& what, int timeoutMs = 10'000);
    // Waits until `read` of the matching control gives `expected` (a label's text, a field's
    // content). Answers what was read last.
    QString waitForText(const Match& what, const QString& expected, int timeoutMs = 10'000);
    // Waits for the control, scrolls its page until all of it is inside the window, and
    // clicks its middle with the left button. False (and lastFailure) when it cannot.
    bool click(const Match& what, int timeoutMs = 10'000);
    // Clicks the field, selects what it holds (Ctrl+A) and types `text` in its place.
    bool replaceText(const Match& field, const QString& text, int timeoutMs = 10'000);
    // Keys as xdotool names them ("ctrl+a", "Return").
    bool keys(const QString& keys);

private:
    bool _bringIntoView(Control& control);
    // Puts every character of `text` on the display's keyboard map.
    bool _keysFor(const QString& text);
    bool _xdotool(const QStringList& arguments);

    QString display_;
    QString application_;
    AccessibleTree tree_;
    QString failure_;
};

} // namespace marlune::test
