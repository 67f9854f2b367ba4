#pragma once

// A private X display for the window's end-to-end tests: Xvfb on a display number it
// picks itself, and what the tests need of it through xcb (find a top-level window by
// its title, its geometry, a screenshot, the window manager's close request).

#include <optional>
#include <QImage>
#include <QProcess>
#include <QRect>
#include <QString>

struct xcb_connection_t;

namespace marlune::test {

class XDisplay {
public:
    XDisplay();
    ~XDisplay();
    XDisplay(const XDisplay&) = delete;
    XDisplay& operator=(const XDisplay&) = delete;

    // Empty when it is up, else why not.
    const QString& error() const { return error_; }
    // ":N", for DISPLAY.
    const QString& name() const { return name_; }

    // The mapped top-level window with this title (WM_NAME / _NET_WM_NAME), if any.
    std::optional<quint32> findWindow(const QString& title);
    // Position (on the screen) and size of a top-level window.
    QRect geometry(quint32 window);
    // The screen's pixels in `area`.
    QImage grab(const QRect& area);
    // What a window manager sends when the operator closes the window (WM_DELETE_WINDOW).
    void requestClose(quint32 window);

private:
    quint32 _atom(const char* name);
    QString _title(quint32 window);

    QProcess xvfb_;
    QString name_;
    QString error_;
    xcb_connection_t* conn_ = nullptr;
    quint32 root_ = 0;
};

} // namespace marlune::test
