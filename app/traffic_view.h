// The traffic view: a window of its own with one row per frame on the link (time, link,
// direction, bytes, meaning, verdict), the newest kTrafficRowLimit kept. It shows what the
// recorder kept from the start, and follows the link while it is open.
#pragma once

#include "cli/traffic.h"

#include <QAbstractTableModel>
#include <QWidget>

#include <deque>

class QFileDialog;
class QPushButton;
class QTableView;

class TrafficModel : public QAbstractTableModel {
    Q_OBJECT
public:
    enum Column {
        TimeColumn,
        LinkColumn,
        DirectionColumn,
        BytesColumn,
        MeaningColumn,
        VerdictColumn,
        ReplyTimeColumn,
        ColumnCount
    };

    explicit TrafficModel(int limit = kTrafficRowLimit, QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

    // Appends a row; past the limit the oldest goes.
    void Append(TrafficRow row);
    // The newest `limit` of these rows, in place of what it held.
    void SetRows(const std::deque<TrafficRow>& rows);
    void Clear();
    const TrafficRow& Row(int i) const { return rows_[static_cast<std::size_t>(i)]; }

private:
    std::deque<TrafficRow> rows_;
    int limit_;
};

class TrafficView : public QWidget {
    Q_OBJECT
public:
    // Rows come from `recorder` while the view is shown; `parent` is the window it belongs to.
    TrafficView(TrafficRecorder& recorder, QWidget* parent);
    ~TrafficView() override;

    TrafficModel& Model() { return model_; }
    QTableView* Table;
    QPushButton* PauseButton; // checkable: while down, new frames are not recorded
    QPushButton* ClearButton;
    QPushButton* CopyButton; // the selected rows, or all when none is selected
    QPushButton* SaveButton;

    // The rows Copy puts on the clipboard, one a line, cells tab-separated.
    QString SelectedText() const;
    // Writes every row: as CSV when the name ends in ".csv", otherwise as text, all or nothing.
    // False with the reason when the file cannot be written.
    bool SaveAs(const QString& path, QString* error = nullptr) const;
    // The file chosen in the save dialog, with the filter chosen there: a name that is there
    // as typed is that file; a new one without an ending gets the filter's. Replacing a file
    // is asked first, naming it. A save that fails says why, and the dialog opens again for
    // another choice.
    void SaveChosen(const QString& path, const QString& filter);
    // The save dialog, kept once made; null until Save... was first pressed.
    QFileDialog* SaveDialog() const { return saveDialog_; }

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void Record(const TrafficRow& row);
    void CopySelection();
    void SaveWithDialog();
    void SaveConfirmed(const QString& path);
    void ShowSaveFailure(const QString& path, const QString& error);

    TrafficRecorder& recorder_;
    TrafficModel model_;
    // The view takes each row as it comes; when it was closed, what came meanwhile is taken
    // from the recorder at the next show.
    bool following_ = false;
    QFileDialog* saveDialog_ = nullptr;
};
