// The traffic view's table, its buttons, and the files it writes.
#include "app/traffic_view.h"

#include "app/unit1.h"

#include "vcl/textfile.h"

#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QHideEvent>
#include <QKeySequence>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollBar>
#include <QShortcut>
#include <QTableView>
#include <QVBoxLayout>

#include <algorithm>

namespace {

bool Failed(const TrafficRow& row) {
    return !row.verdict.empty() && row.verdict != "ok";
}

} // namespace

TrafficModel::TrafficModel(int limit, QObject* parent)
    : QAbstractTableModel(parent), limit_(std::max(1, limit)) {}

int TrafficModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

int TrafficModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : ColumnCount;
}

QVariant TrafficModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= rowCount())
        return {};
    const TrafficRow& row = Row(index.row());
    if (role == Qt::ForegroundRole && Failed(row))
        return QColor(Qt::darkRed);
    if (role != Qt::DisplayRole)
        return {};
    switch (index.column()) {
    case TimeColumn:
        return TrafficTime(row.timeMs, false);
    case LinkColumn:
        return QString::fromStdString(row.link);
    case DirectionColumn:
        return QString::fromLatin1(DirectionName(row.direction));
    case BytesColumn:
        return QString::fromStdString(
            HexBytes(row.bytes.data(), static_cast<int>(row.bytes.size())));
    case MeaningColumn:
        return QString::fromStdString(row.meaning);
    case VerdictColumn:
        return QString::fromStdString(row.verdict);
    case ReplyTimeColumn:
        return TrafficReplyTime(row);
    default:
        return {};
    }
}

QVariant TrafficModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (role != Qt::DisplayRole || orientation != Qt::Horizontal)
        return {};
    static const char* const kHeaders[ColumnCount] = {"time",    "link",    "direction", "bytes",
                                                      "meaning", "verdict", "reply ms"};
    return section >= 0 && section < ColumnCount ? QString::fromLatin1(kHeaders[section])
                                                 : QVariant();
}

void TrafficModel::Append(TrafficRow row) {
    if (static_cast<int>(rows_.size()) >= limit_) {
        beginRemoveRows({}, 0, 0);
        rows_.pop_front();
        endRemoveRows();
    }
    const int at = static_cast<int>(rows_.size());
    beginInsertRows({}, at, at);
    rows_.push_back(std::move(row));
    endInsertRows();
}

void TrafficModel::SetRows(const std::deque<TrafficRow>& rows) {
    beginResetModel();
    const std::size_t limit = static_cast<std::size_t>(limit_);
    const auto from =
        rows.size() > limit ? rows.end() - static_cast<std::ptrdiff_t>(limit) : rows.begin();
    rows_.assign(from, rows.end());
    endResetModel();
}

void TrafficModel::Clear() {
    beginResetModel();
    rows_.clear();
    endResetModel();
}

TrafficView::TrafficView(TrafficRecorder& recorder, QWidget* parent)
    : QWidget(parent, Qt::Window), recorder_(recorder) {
    setWindowTitle(QStringLiteral("relaypanel - traffic"));
    resize(1000, 420);

    Table = new QTableView(this);
    Table->setModel(&model_);
    Table->setSelectionBehavior(QAbstractItemView::SelectRows);
    Table->setSelectionMode(QAbstractItemView::ExtendedSelection);
    Table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    Table->setWordWrap(false);
    Table->verticalHeader()->setVisible(false);
    // Fixed row heights keep ten thousand rows cheap to lay out.
    Table->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    Table->verticalHeader()->setDefaultSectionSize(Table->fontMetrics().height() + 4);
    Table->horizontalHeader()->setStretchLastSection(true);
    const int widths[] = {90, 60, 70, 230, 280};
    for (int c = 0; c < static_cast<int>(std::size(widths)); ++c)
        Table->setColumnWidth(c, widths[c]);

    PauseButton = new QPushButton(QStringLiteral("Pause"), this);
    PauseButton->setCheckable(true);
    ClearButton = new QPushButton(QStringLiteral("Clear"), this);
    CopyButton = new QPushButton(QStringLiteral("Copy"), this);
    SaveButton = new QPushButton(QStringLiteral("Save..."), this);
    connect(PauseButton, &QPushButton::toggled, this, [this](bool paused) {
        PauseButton->setText(paused ? QStringLiteral("Resume") : QStringLiteral("Pause"));
    });
    connect(ClearButton, &QPushButton::clicked, this, [this] {
        model_.Clear();
        recorder_.ClearRows();
    });
    connect(CopyButton, &QPushButton::clicked, this, [this] { CopySelection(); });
    connect(SaveButton, &QPushButton::clicked, this, [this] { SaveWithDialog(); });
    auto* copy = new QShortcut(QKeySequence::Copy, Table);
    copy->setContext(Qt::WidgetShortcut);
    connect(copy, &QShortcut::activated, this, [this] { CopySelection(); });

    auto* buttons = new QHBoxLayout;
    for (QPushButton* button : {PauseButton, ClearButton, CopyButton, SaveButton})
        buttons->addWidget(button);
    buttons->addStretch();
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(buttons);
    layout->addWidget(Table);
}

TrafficView::~TrafficView() {
    recorder_.SetViewSink(nullptr);
}

void TrafficView::showEvent(QShowEvent* event) {
    if (!following_) {
        // What was exchanged before the view was opened, and while it was closed.
        model_.SetRows(recorder_.Rows());
        Table->scrollToBottom();
        following_ = true;
    }
    recorder_.SetViewSink([this](const TrafficRow& row) { Record(row); });
    QWidget::showEvent(event);
}

void TrafficView::hideEvent(QHideEvent* event) {
    // Minimised, it keeps following; closed, it costs the exchanges no table rows.
    if (!event->spontaneous()) {
        recorder_.SetViewSink(nullptr);
        following_ = false;
    }
    QWidget::hideEvent(event);
}

void TrafficView::Record(const TrafficRow& row) {
    if (PauseButton->isChecked())
        return;
    // Follow the newest row only when the operator has not scrolled away from it.
    QScrollBar* bar = Table->verticalScrollBar();
    const bool atEnd = bar->value() == bar->maximum();
    model_.Append(row);
    if (atEnd)
        Table->scrollToBottom();
}

QString TrafficView::SelectedText() const {
    QList<int> rows;
    for (const QModelIndex& index : Table->selectionModel()->selectedRows())
        rows << index.row();
    if (rows.isEmpty())
        for (int i = 0; i < model_.rowCount(); ++i)
            rows << i;
    std::sort(rows.begin(), rows.end());
    QString text;
    for (int row : rows)
        text += TrafficTextLine(model_.Row(row)) + QLatin1Char('\n');
    return text;
}

void TrafficView::CopySelection() {
    QApplication::clipboard()->setText(SelectedText());
}

bool TrafficView::SaveAs(const QString& path, QString* error) const {
    const bool csv =
        QFileInfo(path).suffix().compare(QLatin1String("csv"), Qt::CaseInsensitive) == 0;
    QString text = csv ? TrafficCsvHeader() + QStringLiteral("\r\n") : QString();
    // CSV records end in CR LF as spreadsheets expect; the text file in plain line ends.
    const QString end = csv ? QStringLiteral("\r\n") : QStringLiteral("\n");
    for (int i = 0; i < model_.rowCount(); ++i)
        text += (csv ? TrafficCsvLine(model_.Row(i)) : TrafficTextLine(model_.Row(i))) + end;
    // Written whole beside the file and renamed over it, or not at all: a full disk leaves the
    // old file, or none, never a cut-off one.
    return SaveBytesAtomically(path, text.toUtf8(), error);
}

void TrafficView::SaveWithDialog() {
    if (!saveDialog_) {
        // Kept and opened without a loop of its own; Qt's own dialog, the same on every desktop.
        saveDialog_ = new QFileDialog(this, QStringLiteral("Save traffic"), QString(),
                                      QStringLiteral("Text (*.txt);;CSV (*.csv)"));
        saveDialog_->setObjectName(QStringLiteral("TrafficSaveDialog"));
        saveDialog_->setAcceptMode(QFileDialog::AcceptSave);
        saveDialog_->setOption(QFileDialog::DontUseNativeDialog);
        // The dialog would ask about the name as typed, before its ending is added: the
        // question is asked once the file to be written is known.
        saveDialog_->setOption(QFileDialog::DontConfirmOverwrite);
        saveDialog_->selectFile(QStringLiteral("traffic.txt"));
        connect(saveDialog_, &QFileDialog::fileSelected, this, [this](const QString& path) {
            SaveChosen(path, saveDialog_->selectedNameFilter());
        });
    }
    saveDialog_->open();
}

void TrafficView::SaveChosen(const QString& chosen, const QString& filter) {
    if (chosen.isEmpty())
        return;
    // A name that is there is the file meant; only a new name typed without its ending gets
    // the one of the chosen filter.
    QString path = chosen;
    const QFileInfo typed(chosen);
    if (!typed.exists() && !typed.isSymLink() && typed.suffix().isEmpty())
        path += filter.startsWith(QLatin1String("CSV")) ? QStringLiteral(".csv")
                                                        : QStringLiteral(".txt");
    QString error;
    QString target;
    if (!ResolveSaveTarget(path, &target, &error)) {
        ShowSaveFailure(path, error);
        return;
    }
    if (!QFileInfo::exists(path)) {
        SaveConfirmed(path);
        return;
    }
    // The question names the file that would be replaced, asked without a loop of its own.
    auto* box = new QMessageBox(QMessageBox::Question, windowTitle(),
                                QStringLiteral("%1 already exists.\nDo you want to replace it?")
                                    .arg(QDir::toNativeSeparators(path)),
                                QMessageBox::Yes | QMessageBox::No, this);
    box->setObjectName(QStringLiteral("TrafficReplaceQuestion"));
    box->setDefaultButton(QMessageBox::No);
    box->setAttribute(Qt::WA_DeleteOnClose);
    connect(box, &QMessageBox::finished, this, [this, path](int result) {
        if (result == QMessageBox::Yes)
            SaveConfirmed(path);
        else
            SaveWithDialog();
    });
    box->open();
}

void TrafficView::SaveConfirmed(const QString& path) {
    QString error;
    if (SaveAs(path, &error))
        return;
    ShowSaveFailure(path, error);
}

void TrafficView::ShowSaveFailure(const QString& path, const QString& error) {
    // The dialog again, at the same place, so another name or folder is one step away; the
    // reason above it.
    SaveWithDialog();
    auto* box = new QMessageBox(QMessageBox::Warning, windowTitle(),
                                QStringLiteral("Cannot save %1: %2").arg(path, error),
                                QMessageBox::Ok, saveDialog_);
    box->setObjectName(QStringLiteral("TrafficSaveFailure"));
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->open();
}

// The window's way into the traffic view.
void TForm1::CreateTrafficControls() {
    // Right of "connect", where the connection panel has room.
    TrafficButton = new TButton(GroupBox5);
    TrafficButton->SetBounds(84, 156, 69, 23);
    TrafficButton->setText(QStringLiteral("Traffic"));
    TrafficButton->setToolTip(QStringLiteral("Show every frame on the link (Ctrl+T)"));
    TrafficButton->OnClick = std::bind_front(&TForm1::TrafficButtonClick, this);
    auto* shortcut = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_T), this);
    connect(shortcut, &QShortcut::activated, this, [this] { TrafficButtonClick(TrafficButton); });
}

void TForm1::TrafficButtonClick(TControl*) {
    if (!trafficView_)
        trafficView_ = std::make_unique<TrafficView>(*trace_, this);
    trafficView_->show();
    trafficView_->raise();
    trafficView_->activateWindow();
}
