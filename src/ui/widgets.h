#pragma once

#include "core/supervisor/managed_service.h"

#include <chrono>
#include <QAbstractButton>
#include <QFrame>
#include <QLabel>
#include <QPushButton>
#include <QTimer>

class QLineEdit;
class QVBoxLayout;

namespace marlune::ui {

// The building blocks every screen uses. Each control's accessible name is its visible
// label, so a screen reader (and a test) finds it by what the operator reads.

// A white, rounded, outlined surface holding one group of content, laid out top to bottom.
class Card : public QFrame {
    Q_OBJECT
public:
    enum class Tone { plain, info };
    explicit Card(QWidget* parent = nullptr, Tone tone = Tone::plain);
    QVBoxLayout* body() const { return body_; }

private:
    QVBoxLayout* body_;
};

// A heading above a group of cards ("Địa chỉ truy cập").
class SectionHeading : public QLabel {
    Q_OBJECT
public:
    explicit SectionHeading(const QString& text, QWidget* parent = nullptr);
};

// A service's state as a small label, white on the state's colour.
class StateChip : public QLabel {
    Q_OBJECT
public:
    explicit StateChip(QWidget* parent = nullptr);
    // Changes text and colour only when the state changed.
    void setState(ServiceState state);
    ServiceState state() const { return state_; }
    QColor color() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    ServiceState state_ = ServiceState::stopped;
};

// An on/off switch with a title and an optional second line, all of it one button: a click
// anywhere or the space bar toggles it, and it takes keyboard focus like any button.
class Switch : public QAbstractButton {
    Q_OBJECT
public:
    explicit Switch(const QString& title, const QString& subtitle = {}, QWidget* parent = nullptr);

    QString title() const { return text(); }
    QString subtitle() const { return subtitle_; }
    void setSubtitle(const QString& subtitle);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    bool hitButton(const QPoint& pos) const override;

private:
    QString subtitle_;
};

// A push button in one of the three Material kinds, with an optional symbol of the icon font.
class Button : public QPushButton {
    Q_OBJECT
public:
    enum class Kind { filled, outlined, flat };
    Button(Kind kind, const QString& text, char16_t symbol = 0, QWidget* parent = nullptr);
    Kind kind() const { return kind_; }

private:
    Kind kind_;
};

// A labelled text field: the label above the field is the field's buddy, and the field's
// accessible name is the label's text.
class TextField : public QWidget {
    Q_OBJECT
public:
    explicit TextField(const QString& label, QWidget* parent = nullptr);
    QLabel* label() const { return label_; }
    QLineEdit* edit() const { return edit_; }
    QString text() const;
    void setText(const QString& text);

private:
    QLabel* label_;
    QLineEdit* edit_;
};

// The transient message at the bottom of the window ("Đã sao chép."). One per window,
// reused: a new message replaces the one showing and restarts its time.
class Snackbar : public QLabel {
    Q_OBJECT
public:
    static constexpr std::chrono::milliseconds kDefaultDuration{4000};

    // Shows `text` at the bottom of `anyWidget`'s window for `duration`.
    static Snackbar* showMessage(QWidget* anyWidget, const QString& text,
                                 std::chrono::milliseconds duration = kDefaultDuration);
    // The window's snackbar, if one was ever shown there.
    static Snackbar* of(QWidget* anyWidget);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    explicit Snackbar(QWidget* window);
    void _place();
    QTimer hideTimer_;
};

// A refresh sets a label's or a button's text only when it differs (nothing unchanged is laid
// out or repainted again), and the text stays the control's accessible name.
void setTextIfChanged(QLabel* label, const QString& text);
void setTextIfChanged(QAbstractButton* button, const QString& text);

} // namespace marlune::ui
