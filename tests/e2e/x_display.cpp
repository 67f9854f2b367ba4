/*
 * Starts a private Xvfb server, learns its display number from the server's own output, and keeps
 * one xcb connection and the root window for every later query. Tests then find top-level windows
 * by title, read their geometry in root coordinates, capture screen areas as images and ask
 * windows to close. The constructor sets error_ and returns early at the first failure, so a
 * caller checks it before using the display. The destructor disconnects, then terminates Xvfb and
 * kills it only if it has not exited within five seconds.
 */
#include "x_display.h"

#include <cstdlib>
#include <QtTest>
#include <signal.h>
#include <sys/prctl.h>
#include <xcb/xcb.h>

namespace marlune::test {

XDisplay::XDisplay() {
    // Xvfb picks a free display number and writes it on the given descriptor.
    xvfb_.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
    xvfb_.setProcessChannelMode(QProcess::SeparateChannels);
    // Because of "-displayfd 1", the number arrives on standard output, which is kept apart from
    // standard error. "-noreset" keeps the server from resetting when its last client disconnects.
    xvfb_.start(QStringLiteral("Xvfb"),
                {"-displayfd", "1", "-screen", "0", "1920x1080x24", "-nolisten", "tcp", "-noreset"});
    if (!xvfb_.waitForStarted(10'000)) {
        error_ = QStringLiteral("Xvfb did not start (package xvfb): ") + xvfb_.errorString();
        return;
    }
    QByteArray number;
    // Output may arrive in pieces, so it accumulates until a newline; an exited Xvfb ends the wait
    // early and then fails the newline check. For example, "99\n" becomes ":99".
    if (!QTest::qWaitFor(
            [&] {
                number += xvfb_.readAllStandardOutput();
                return number.contains('\n') || xvfb_.state() == QProcess::NotRunning;
            },
            15'000) ||
        !number.contains('\n')) {
        error_ = QStringLiteral("Xvfb gave no display number: ") +
                 QString::fromLocal8Bit(xvfb_.readAllStandardError());
        return;
    }
    name_ = u':' + QString::fromLatin1(number.trimmed());
    int screenIndex = 0;
    conn_ = xcb_connect(name_.toLatin1().constData(), &screenIndex);
    if (xcb_connection_has_error(conn_)) {
        error_ = QStringLiteral("cannot connect to Xvfb at ") + name_;
        return;
    }
    // Xvfb was started with screen 0 only, so the first root in the setup is its root window.
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(conn_));
    root_ = it.data->root;
}

XDisplay::~XDisplay() {
    if (conn_) {
        xcb_disconnect(conn_);
    }
    if (xvfb_.state() != QProcess::NotRunning) {
        xvfb_.terminate();
        if (!xvfb_.waitForFinished(5000)) {
            xvfb_.kill();
            xvfb_.waitForFinished(5000);
        }
    }
}

quint32 XDisplay::_atom(const char* name) {
    xcb_intern_atom_reply_t* r = xcb_intern_atom_reply(
        conn_, xcb_intern_atom(conn_, 0, static_cast<uint16_t>(strlen(name)), name), nullptr);
    // A failed intern answers 0, which no real atom has.
    const quint32 atom = r ? r->atom : 0;
    std::free(r);
    return atom;
}

QString XDisplay::_title(quint32 window) {
    // _NET_WM_NAME is read as UTF-8 first, then WM_NAME as Latin-1; the first non-empty value
    // wins, and at most 1024 32-bit units are fetched.
    for (const auto& [property, utf8] :
         {std::pair{_atom("_NET_WM_NAME"), true}, std::pair{quint32(XCB_ATOM_WM_NAME), false}}) {
        xcb_get_property_reply_t* r = xcb_get_property_reply(
            conn_, xcb_get_property(conn_, 0, window, property, XCB_GET_PROPERTY_TYPE_ANY, 0, 1024), nullptr);
        if (!r) {
            continue;
        }
        const int len = xcb_get_property_value_length(r);
        const char* value = static_cast<const char*>(xcb_get_property_value(r));
        const QString text = utf8 ? QString::fromUtf8(value, len) : QString::fromLatin1(value, len);
        std::free(r);
        if (!text.isEmpty()) {
            return text;
        }
    }
    return {};
}

std::optional<quint32> XDisplay::findWindow(const QString& title) {
    xcb_query_tree_reply_t* tree = xcb_query_tree_reply(conn_, xcb_query_tree(conn_, root_), nullptr);
    if (!tree) {
        return std::nullopt;
    }
    std::optional<quint32> found;
    const xcb_window_t* children = xcb_query_tree_children(tree);
    // Only direct children of the root that are viewable count, and the loop stops at the first
    // one whose title matches.
    for (int i = 0; i < xcb_query_tree_children_length(tree) && !found; ++i) {
        xcb_get_window_attributes_reply_t* a =
            xcb_get_window_attributes_reply(conn_, xcb_get_window_attributes(conn_, children[i]), nullptr);
        const bool viewable = a && a->map_state == XCB_MAP_STATE_VIEWABLE;
        std::free(a);
        if (viewable && _title(children[i]) == title) {
            found = children[i];
        }
    }
    std::free(tree);
    return found;
}

QRect XDisplay::geometry(quint32 window) {
    xcb_get_geometry_reply_t* g = xcb_get_geometry_reply(conn_, xcb_get_geometry(conn_, window), nullptr);
    if (!g) {
        return {};
    }
    xcb_translate_coordinates_reply_t* t = xcb_translate_coordinates_reply(
        conn_, xcb_translate_coordinates(conn_, window, root_, 0, 0), nullptr);
    // Translating the origin to the root gives an absolute position; g->x and g->y are relative to
    // the parent and serve only when translation fails.
    const QRect r(t ? t->dst_x : g->x, t ? t->dst_y : g->y, g->width, g->height);
    std::free(t);
    std::free(g);
    return r;
}

QImage XDisplay::grab(const QRect& area) {
    xcb_get_image_reply_t* img = xcb_get_image_reply(
        conn_,
        xcb_get_image(conn_, XCB_IMAGE_FORMAT_Z_PIXMAP, root_, static_cast<int16_t>(area.x()),
                      static_cast<int16_t>(area.y()), static_cast<uint16_t>(area.width()),
                      static_cast<uint16_t>(area.height()), ~0u),
        nullptr);
    if (!img) {
        return {};
    }
    // Depth 24 in 32-bit pixels: the layout of QImage::Format_RGB32 on a little-endian host.
    QImage out(xcb_get_image_data(img), area.width(), area.height(), area.width() * 4, QImage::Format_RGB32);
    // The copy owns its pixels, since the reply buffer that out points into is freed next.
    QImage copy = out.copy();
    std::free(img);
    return copy;
}

void XDisplay::requestClose(quint32 window) {
    xcb_client_message_event_t ev{};
    ev.response_type = XCB_CLIENT_MESSAGE;
    ev.format = 32;
    ev.window = window;
    ev.type = _atom("WM_PROTOCOLS");
    ev.data.data32[0] = _atom("WM_DELETE_WINDOW");
    ev.data.data32[1] = XCB_CURRENT_TIME;
    // With no event mask, the event goes to the client that created the window.
    xcb_send_event(conn_, 0, window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&ev));
    xcb_flush(conn_);
}

} // namespace marlune::test
