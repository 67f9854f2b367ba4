#pragma once

#include "ui/page.h"
#include "ui/ui_context.h"

#include <QAbstractListModel>
#include <QComboBox>
#include <QLineEdit>
#include <QListView>
#include <vector>

namespace marlune::ui {

// The lines the log view shows, newest first, each with its place in the whole log (the
// controller's log serial of that line), so a refresh can add the new lines at the top and
// drop the old ones at the bottom without touching the rest.
class LogModel : public QAbstractListModel {
    Q_OBJECT
public:
    struct Line {
        quint64 serial;
        QString text;
    };

    using QAbstractListModel::QAbstractListModel;

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;

    // Makes the model hold `lines` (newest first, serials falling). New lines at the top are
    // inserted and lines gone at the bottom removed, so selections and the view's place hold.
    void update(std::vector<Line> lines);
    // Starts over (the filter changed).
    void reset(std::vector<Line> lines);
    const std::vector<Line>& lines() const { return lines_; }
    void setRowWidth(int width) { rowWidth_ = width; }
    void setRowHeight(int height) { rowHeight_ = height; }

private:
    std::vector<Line> lines_;
    int rowWidth_ = 0;
    int rowHeight_ = 0;
};

// The log view: the newest 300 manager log lines, newest first, in a monospace list in which
// only the visible rows are drawn; lines can be selected and copied. A filter above the list
// narrows the shown lines by text and by service; it keeps its text across refreshes.
class LogPage : public Page {
    Q_OBJECT
public:
    static constexpr std::size_t kShownLines = 300;

    explicit LogPage(const UiContext& context, QWidget* parent = nullptr);

    void refresh() override;

    QListView* view() const { return view_; }
    LogModel* model() const { return model_; }
    QLineEdit* filterText() const { return filterText_; }
    QComboBox* serviceFilter() const { return service_; }
    // The selected lines, top to bottom, one per line: what "Sao chép" puts on the clipboard.
    QString selectedText() const;
    void copySelection() const;

private:
    std::vector<LogModel::Line> _shown() const;
    bool _passes(const QString& line) const;
    void _filterChanged();

    const UiContext& context_;
    QLineEdit* filterText_;
    QComboBox* service_;
    QListView* view_;
    LogModel* model_;
    quint64 shownSerial_ = 0;
    bool everShown_ = false;
};

} // namespace marlune::ui
