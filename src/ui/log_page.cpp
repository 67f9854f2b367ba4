/*
 * Shows the controller's log as a filtered, newest-first list. LogPage::_shown walks the log from
 * its newest line, tags each line with its serial and keeps those that pass _passes. refresh hands
 * that result to LogModel::update, which splices new lines in at the top and trims the bottom,
 * while a filter change rebuilds the model with reset. The page works out the row width and stores
 * it in the model, which reports it as every row's size hint.
 */
#include "ui/log_page.h"

#include "ui/theme.h"
#include "ui/widgets.h"

#include <algorithm>
#include <QAction>
#include <QClipboard>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

namespace marlune::ui {

// ---- LogModel ----------------------------------------------------------------------------

int LogModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(lines_.size());
}

QVariant LogModel::data(const QModelIndex& index, int role) const {
    // rowCount() with no argument counts from the root, so any index past the held lines yields an
    // empty variant.
    if (!index.isValid() || index.row() >= rowCount()) {
        return {};
    }
    switch (role) {
    case Qt::DisplayRole:
        return lines_[static_cast<std::size_t>(index.row())].text;
    case Qt::SizeHintRole:
        // The view asks one row for all (uniform sizes): as wide as the widest line, so a
        // long line scrolls sideways instead of being cut.
        return rowHeight_ > 0 ? QVariant(QSize(rowWidth_, rowHeight_)) : QVariant();
    default:
        return {};
    }
}

void LogModel::reset(std::vector<Line> lines) {
    beginResetModel();
    lines_ = std::move(lines);
    endResetModel();
}

void LogModel::update(std::vector<Line> lines) {
    // New lines have higher serials than every line held; they come first.
    const quint64 newest = lines_.empty() ? 0 : lines_.front().serial;
    std::size_t fresh = 0;
    // With nothing held, every incoming line counts as fresh. For example, held 10,9,8,7 and
    // incoming 12,11,10,9 give fresh = 2 (12 and 11) and kept = 2.
    while (fresh < lines.size() && (lines_.empty() || lines[fresh].serial > newest)) {
        ++fresh;
    }
    // The rest must be the held lines from the top, some gone at the bottom; otherwise
    // (the log was replaced) start over.
    const std::size_t kept = lines.size() - fresh;
    // More leftover lines than are held cannot be a prefix of the held ones, so the model starts
    // over.
    if (kept > lines_.size()) {
        reset(std::move(lines));
        return;
    }
    // In the example, incoming 10 and 9 match held rows 0 and 1, so the splice goes ahead; any
    // mismatch resets the model instead.
    for (std::size_t i = 0; i < kept; ++i) {
        if (lines[fresh + i].serial != lines_[i].serial) {
            reset(std::move(lines));
            return;
        }
    }
    // Rows are removed before the insert so the removed range uses the old row numbers: here rows
    // 2 and 3 (serials 8 and 7) go, and the insert then leaves 12,11,10,9.
    if (kept < lines_.size()) {
        beginRemoveRows({}, static_cast<int>(kept), static_cast<int>(lines_.size()) - 1);
        lines_.resize(kept);
        endRemoveRows();
    }
    if (fresh > 0) {
        beginInsertRows({}, 0, static_cast<int>(fresh) - 1);
        lines_.insert(lines_.begin(), std::make_move_iterator(lines.begin()),
                      std::make_move_iterator(lines.begin() + static_cast<std::ptrdiff_t>(fresh)));
        endInsertRows();
    }
}

// ---- LogPage -----------------------------------------------------------------------------

namespace {

// The services of the filter, as the log names them; the last choice is the manager's own
// lines (those of no service).
const QString kServiceChoices[] = {QStringLiteral("tất cả"), QStringLiteral("mariadb"), QStringLiteral("web"),
                                   QStringLiteral("ngrok"), QStringLiteral("quản lý")};
// These are indices into kServiceChoices: 0 applies no service filter, 1 to 3 keep one service,
// and 4 keeps lines tagged with none of those three.
constexpr int kAllServices = 0;
constexpr int kManagerOnly = 4;

bool isServiceLine(const QString& line, const QString& service) {
    // True when the line opens with the bracketed name and has at least one character after the
    // bracket: "[web] x" matches web, but "[web]" alone and "[webx] x" do not.
    return line.size() > service.size() + 2 && line.startsWith(u'[') &&
           QStringView(line).mid(1, service.size()) == service && line[service.size() + 1] == u']';
}

} // namespace

LogPage::LogPage(const UiContext& context, QWidget* parent)
    : Page(parent), context_(context), filterText_(nullptr), service_(new QComboBox(this)),
      view_(new QListView(this)), model_(new LogModel(this)) {
    setObjectName(QStringLiteral("logPage"));
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(24, 20, 24, 24);
    auto* card = new Card(this);
    outer->addWidget(card);

    // The filter: text, and the service.
    auto* filters = new QHBoxLayout;
    filters->setSpacing(16);
    auto* text = new TextField(QStringLiteral("Lọc theo nội dung"), card);
    filterText_ = text->edit();
    filterText_->setClearButtonEnabled(true);
    auto* serviceBox = new QVBoxLayout;
    serviceBox->setSpacing(4);
    auto* serviceLabel = new QLabel(QStringLiteral("Dịch vụ"), card);
    serviceLabel->setObjectName(QStringLiteral("fieldLabel"));
    serviceLabel->setBuddy(service_);
    for (const QString& choice : kServiceChoices) {
        service_->addItem(choice);
    }
    service_->setAccessibleName(serviceLabel->text());
    service_->setMinimumWidth(140);
    serviceBox->addWidget(serviceLabel);
    serviceBox->addWidget(service_);
    filters->addWidget(text, 1);
    filters->addLayout(serviceBox);
    card->body()->addLayout(filters);

    // The list: only the rows in sight are drawn.
    view_->setObjectName(QStringLiteral("logView"));
    view_->setAccessibleName(QStringLiteral("Nhật ký"));
    view_->setModel(model_);
    view_->setFont(monospaceFont(12.5));
    view_->setUniformItemSizes(true);
    view_->setWordWrap(false);
    view_->setTextElideMode(Qt::ElideNone);
    view_->setSelectionMode(QAbstractItemView::ExtendedSelection);
    view_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    view_->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    view_->setContextMenuPolicy(Qt::ActionsContextMenu);
    auto* copy = new QAction(QStringLiteral("Sao chép"), view_);
    copy->setShortcut(QKeySequence::Copy);
    // With a widget context the shortcut fires only while the list has focus.
    copy->setShortcutContext(Qt::WidgetShortcut);
    connect(copy, &QAction::triggered, this, &LogPage::copySelection);
    auto* selectAll = new QAction(QStringLiteral("Chọn tất cả"), view_);
    selectAll->setShortcut(QKeySequence::SelectAll);
    selectAll->setShortcutContext(Qt::WidgetShortcut);
    connect(selectAll, &QAction::triggered, view_, &QListView::selectAll);
    view_->addAction(copy);
    view_->addAction(selectAll);
    const QFontMetrics fm(view_->font());
    // The height is set before any data arrives, so the uniform size hint is valid from the first
    // fill.
    model_->setRowHeight(fm.height() + 4);
    card->body()->addWidget(view_, 1);

    connect(filterText_, &QLineEdit::textChanged, this, &LogPage::_filterChanged);
    connect(service_, &QComboBox::currentIndexChanged, this, &LogPage::_filterChanged);
    // First fill: everShown_ is false, so every line is measured, and because the model is empty,
    // update inserts them all as fresh.
    refresh();
}

bool LogPage::_passes(const QString& line) const {
    const int service = service_->currentIndex();
    // The service test runs first; the text test is case-insensitive and applies to what is left,
    // and empty text lets every line through.
    if (service > kAllServices && service < kManagerOnly) {
        if (!isServiceLine(line, kServiceChoices[service])) {
            return false;
        }
    } else if (service == kManagerOnly) {
        for (int i = 1; i < kManagerOnly; ++i) {
            if (isServiceLine(line, kServiceChoices[i])) {
                return false;
            }
        }
    }
    const QString text = filterText_->text();
    return text.isEmpty() || line.contains(text, Qt::CaseInsensitive);
}

std::vector<LogModel::Line> LogPage::_shown() const {
    const std::deque<QString>& log = context_.controller->logLines;
    const quint64 serial = context_.controller->logSerial();
    // The line at index i (oldest first) is the (serial - size + 1 + i)th of the run.
    const quint64 first = serial + 1 - log.size();
    // For example, serial 1000 with 300 lines held gives first = 701, so the newest line, at index
    // 299, gets 1000.
    std::vector<LogModel::Line> out;
    out.reserve(std::min(log.size(), kShownLines));
    std::size_t taken = 0;
    // taken counts lines examined, not lines kept, so the filter works within the newest
    // kShownLines lines and the result can be shorter.
    for (std::size_t i = log.size(); i-- > 0 && taken < kShownLines; ++taken) {
        if (_passes(log[i])) {
            out.push_back({first + i, log[i]});
        }
    }
    return out;
}

void LogPage::refresh() {
    const quint64 serial = context_.controller->logSerial();
    // Only the first call, or a call after a new line is logged, goes on to rebuild.
    if (everShown_ && serial == shownSerial_) {
        return; // nothing new: nothing to do
    }
    std::vector<LogModel::Line> lines = _shown();
    // Only the lines that are new can widen the rows.
    const QFontMetrics fm(view_->font());
    // Starts from the width already set, read back from row 0's size hint. With no rows held the
    // hint is an empty variant and the width starts below zero, so the new lines decide it. Here
    // the width only ever grows.
    int width = everShown_ ? model_->data(model_->index(0), Qt::SizeHintRole).toSize().width() : 0;
    for (const LogModel::Line& l : lines) {
        // Lines come newest first, so the first serial that was already shown marks the end of the
        // new ones.
        if (everShown_ && l.serial <= shownSerial_) {
            break;
        }
        width = std::max(width, fm.horizontalAdvance(l.text) + 12);
    }
    model_->setRowWidth(width);
    model_->update(std::move(lines));
    shownSerial_ = serial;
    everShown_ = true;
}

void LogPage::_filterChanged() {
    // A filter change can drop the widest line, so the width is measured afresh over all shown
    // lines and the model is reset.
    std::vector<LogModel::Line> lines = _shown();
    const QFontMetrics fm(view_->font());
    int width = 0;
    for (const LogModel::Line& l : lines) {
        width = std::max(width, fm.horizontalAdvance(l.text) + 12);
    }
    model_->setRowWidth(width);
    model_->reset(std::move(lines));
    shownSerial_ = context_.controller->logSerial();
    everShown_ = true;
}

QString LogPage::selectedText() const {
    // selectedRows returns rows in selection order, so they are sorted to read top to bottom.
    QModelIndexList rows = view_->selectionModel()->selectedRows();
    std::sort(rows.begin(), rows.end(),
              [](const QModelIndex& a, const QModelIndex& b) { return a.row() < b.row(); });
    QStringList out;
    for (const QModelIndex& i : rows) {
        out.append(model_->data(i, Qt::DisplayRole).toString());
    }
    return out.join(u'\n');
}

void LogPage::copySelection() const {
    const QString text = selectedText();
    // With nothing selected the clipboard is left alone and no message is shown.
    if (!text.isEmpty()) {
        QGuiApplication::clipboard()->setText(text);
        Snackbar::showMessage(view_, QStringLiteral("Đã sao chép."));
    }
}

} // namespace marlune::ui
