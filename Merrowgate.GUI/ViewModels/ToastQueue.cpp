/*
 * Moves toasts from a waiting line into the visible rows whenever there is room. Show, Close and a
 * change of MaxVisible all end in Promote, which gives a toast its id and a single-shot timer.
 * That timer calls Close, which frees the row and promotes the next one.
 */
#include "ViewModels/ToastQueue.h"

#include <algorithm>

namespace Merrowgate::Gui {

ToastQueue::ToastQueue(QObject* parent) : QAbstractListModel(parent) {}
ToastQueue::~ToastQueue() = default;

void ToastQueue::Show(const Toast& toast) {
    waiting_.push_back(toast);
    Promote();
}

void ToastQueue::Promote() {
    while (!waiting_.empty() && static_cast<int>(visible_.size()) < maxVisible_) {
        Entry entry;
        entry.Id = nextId_++;
        entry.Data = std::move(waiting_.front());
        waiting_.pop_front();
        entry.Timer = std::make_unique<QTimer>();
        entry.Timer->setSingleShot(true);
        const int id = entry.Id;
        // The timer keeps the id and not the row, because rows move up when an earlier toast
        // closes.
        connect(entry.Timer.get(), &QTimer::timeout, this, [this, id] { Close(id); });
        // Expiry counts from here, so time spent waiting does not shorten a toast's time on
        // screen.
        entry.Timer->start(entry.Data.Expiry);
        const int row = static_cast<int>(visible_.size());
        beginInsertRows(QModelIndex(), row, row);
        visible_.push_back(std::move(entry));
        endInsertRows();
        emit CountChanged();
    }
}

void ToastQueue::Close(int id) {
    auto it = std::find_if(visible_.begin(), visible_.end(), [id](const Entry& e) { return e.Id == id; });
    // A toast closed by hand and again by a late call is simply not found the second time.
    if (it == visible_.end()) return;
    const int row = static_cast<int>(it - visible_.begin());
    beginRemoveRows(QModelIndex(), row, row);
    it->Timer->stop();
    it->Timer.release()->deleteLater(); // may be the timer whose signal is running
    visible_.erase(it);
    endRemoveRows();
    emit CountChanged();
    Promote();
}

void ToastQueue::SetMaxVisible(int value) {
    // A lower limit removes nothing: going from 4 to 2 with four on screen keeps them, and the
    // next one appears once fewer than two are left.
    if (value < 1 || value == maxVisible_) return;
    maxVisible_ = value;
    emit MaxVisibleChanged();
    Promote();
}

int ToastQueue::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : Count(); }

QVariant ToastQueue::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() < 0 || index.row() >= Count()) return {};
    const auto& entry = visible_[static_cast<std::size_t>(index.row())];
    switch (role) {
    case TitleRole: return QString::fromStdString(entry.Data.Title);
    case MessageRole: return QString::fromStdString(entry.Data.Message);
    case KindRole: return static_cast<int>(entry.Data.Kind);
    case IdRole: return entry.Id;
    default: return {};
    }
}

QHash<int, QByteArray> ToastQueue::roleNames() const {
    return {{TitleRole, "title"}, {MessageRole, "message"}, {KindRole, "kind"}, {IdRole, "toastId"}};
}

} // namespace Merrowgate::Gui
