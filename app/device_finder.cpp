// The device finder's window.
#include "app/device_finder.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QFileDialog>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QSaveFile>
#include <QSpinBox>
#include <QTableWidget>
#include <QVBoxLayout>

namespace {

// Quotes a cell only when it holds a comma or a double quote, doubling each inner quote: say "hi",
// now becomes "say ""hi"", now", while plain text such as Relay board passes through as it is.
QString Csv(const QString& cell) {
    if (!cell.contains(QLatin1Char(',')) && !cell.contains(QLatin1Char('"')))
        return cell;
    QString quoted = cell;
    quoted.replace(QLatin1String("\""), QLatin1String("\"\""));
    return QLatin1Char('"') + quoted + QLatin1Char('"');
}

// A baud of 0 or below marks a device heard over LAN: 9600 gives "9600", 0 gives "LAN".
QString Speed(int baud) {
    return baud > 0 ? QString::number(baud) : QStringLiteral("LAN");
}

// A LAN device (baud 0) gets an empty format cell, whatever its format field holds.
QString Format(const FoundDevice& device) {
    return device.baud > 0 ? device.format : QString();
}

// A negative time means no reply time to show and gives an empty cell; otherwise one decimal, so
// 12.345 gives "12.3".
QString ReplyMs(double ms) {
    return ms >= 0 ? QString::number(ms, 'f', 1) : QString();
}

} // namespace

// Builds the window and wires it to the panel: Start hands a plan to the panel, and the panel's
// DeviceFound, ScanProgressed and ScanFinished signals feed Add, ShowProgress and Finished. The
// three Use callbacks are kept for the "use as" buttons.
DeviceFinder::DeviceFinder(PanelController& panel, Use useAsBoard1, Use useAsBoard2,
                           Use useAsSensor, QWidget* parent)
    : QDialog(parent), panel_(panel), useAsBoard1_(std::move(useAsBoard1)),
      useAsBoard2_(std::move(useAsBoard2)), useAsSensor_(std::move(useAsSensor)) {
    setWindowTitle(QStringLiteral("Find devices"));
    // Not modal: a modal window would keep the main window from closing. While it scans, the
    // panel refuses the operator's commands, since the line is the scan's.
    setModal(false);
    auto* layout = new QVBoxLayout(this);
    link_ = new QLabel(this);
    layout->addWidget(link_);

    auto* speeds = new QHBoxLayout;
    speeds->addWidget(new QLabel(QStringLiteral("Speeds:"), this));
    // One box per entry of kScanSpeeds, all checked at first; the baud rides along as the "baud"
    // property, which Start reads back instead of parsing the caption.
    for (int baud : kScanSpeeds) {
        auto* box = new QCheckBox(QString::number(baud), this);
        box->setChecked(true);
        box->setProperty("baud", baud);
        speeds_.push_back(box);
        speeds->addWidget(box);
    }
    layout->addLayout(speeds);

    auto* formats = new QHBoxLayout;
    formats->addWidget(new QLabel(QStringLiteral("Formats:"), this));
    // Only 8N1 starts checked. Start sends each checked box's caption as the format, so the
    // caption must stay exactly the format's name.
    for (const QString& format : kScanFormats) {
        auto* box = new QCheckBox(format, this);
        box->setChecked(format == QLatin1String("8N1"));
        box->setObjectName(QStringLiteral("Format") + format);
        formats_.push_back(box);
        formats->addWidget(box);
    }
    formats->addStretch();
    layout->addLayout(formats);

    auto* range = new QHBoxLayout;
    range->addWidget(new QLabel(QStringLiteral("Addresses from"), this));
    first_ = new QSpinBox(this);
    // Both bounds allow the whole bus range and may cross: Start then scans from the first bound
    // alone, so "from 40 to 10" scans only address 40.
    first_->setRange(kFirstBusAddress, kLastBusAddress);
    first_->setValue(kFirstBusAddress);
    range->addWidget(first_);
    range->addWidget(new QLabel(QStringLiteral("to"), this));
    last_ = new QSpinBox(this);
    last_->setRange(kFirstBusAddress, kLastBusAddress);
    last_->setValue(kLastBusAddress);
    range->addWidget(last_);
    range->addWidget(new QLabel(QStringLiteral("second look allows (ms)"), this));
    timeout_ = new QSpinBox(this);
    // 0 shows as "as the line" and reaches the plan as lookTimeoutMs 0.
    timeout_->setRange(0, kMaxReplyTimeoutMs);
    timeout_->setSpecialValueText(QStringLiteral("as the line"));
    timeout_->setValue(0);
    timeout_->setToolTip(QStringLiteral(
        "A first pass goes at the wire's pace; addresses near anything heard get a second look "
        "with this much time beyond the wire time (default: the line's own reply window)."));
    range->addWidget(timeout_);
    range->addStretch();
    layout->addLayout(range);

    auto* run = new QHBoxLayout;
    start_ = new QPushButton(QStringLiteral("Scan"), this);
    cancel_ = new QPushButton(QStringLiteral("Cancel"), this);
    // Cancel is live only while a scan runs: Start enables it and Finished disables it again.
    cancel_->setEnabled(false);
    bar_ = new QProgressBar(this);
    run->addWidget(start_);
    run->addWidget(cancel_);
    run->addWidget(bar_, 1);
    layout->addLayout(run);
    status_ = new QLabel(this);
    status_->setTextFormat(Qt::PlainText);
    layout->addWidget(status_);

    // The five columns follow the cell order of Add and the header of SaveCsv; column 3, the
    // device's kind, takes the spare width.
    table_ = new QTableWidget(0, 5, this);
    table_->setObjectName(QStringLiteral("FoundTable"));
    table_->setHorizontalHeaderLabels({QStringLiteral("speed"), QStringLiteral("format"),
                                       QStringLiteral("address"), QStringLiteral("what it is"),
                                       QStringLiteral("reply ms")});
    table_->horizontalHeader()->setSectionResizeMode(3, QHeaderView::Stretch);
    // One whole row at a time, and no sorting is set, so a row number is also the index into
    // found_ that UseSelected relies on.
    table_->setSelectionBehavior(QAbstractItemView::SelectRows);
    table_->setSelectionMode(QAbstractItemView::SingleSelection);
    table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table_->verticalHeader()->hide();
    layout->addWidget(table_, 1);

    auto* use = new QHBoxLayout;
    auto* board1 = new QPushButton(QStringLiteral("use as board 1"), this);
    auto* board2 = new QPushButton(QStringLiteral("use as board 2"), this);
    auto* sensor = new QPushButton(QStringLiteral("use as sensor"), this);
    auto* save = new QPushButton(QStringLiteral("save as CSV"), this);
    auto* close = new QPushButton(QStringLiteral("Close"), this);
    for (QPushButton* button : {board1, board2, sensor, save, close})
        use->addWidget(button);
    layout->addLayout(use);
    board1->setObjectName(QStringLiteral("UseAsBoard1"));
    board2->setObjectName(QStringLiteral("UseAsBoard2"));
    sensor->setObjectName(QStringLiteral("UseAsSensor"));
    resize(640, 420);

    connect(start_, &QPushButton::clicked, this, &DeviceFinder::Start);
    // Cancel only asks the panel; the buttons reset when ScanFinished arrives, not here.
    connect(cancel_, &QPushButton::clicked, this, [this] { panel_.CancelScan(); });
    close->setObjectName(QStringLiteral("CloseFinder"));
    connect(board1, &QPushButton::clicked, this,
            [this] { UseSelected(useAsBoard1_, QStringLiteral("board 1")); });
    connect(board2, &QPushButton::clicked, this,
            [this] { UseSelected(useAsBoard2_, QStringLiteral("board 2")); });
    connect(sensor, &QPushButton::clicked, this,
            [this] { UseSelected(useAsSensor_, QStringLiteral("the sensor")); });
    connect(save, &QPushButton::clicked, this, &DeviceFinder::SaveWithDialog);
    connect(close, &QPushButton::clicked, this, &QDialog::close);
    // Results reach the window only through these signals, after Start has called StartScan.
    connect(&panel_, &PanelController::DeviceFound, this, &DeviceFinder::Add);
    connect(&panel_, &PanelController::ScanProgressed, this, &DeviceFinder::ShowProgress);
    connect(&panel_, &PanelController::ScanFinished, this, &DeviceFinder::Finished);
}

// Over LAN only addresses are scanned, so the label shows host and TCP port and the speed and
// format boxes are disabled. They are also disabled while the panel is already scanning.
void DeviceFinder::Prepare() {
    const LinkSettings& link = panel_.Link();
    const bool lan = link.port == kLan;
    link_->setText(
        lan ? QStringLiteral("Line: LAN %1:%2 (addresses only)").arg(link.host, link.tcpPort)
            : QStringLiteral("Line: %1, %2").arg(link.port, link.format));
    for (QCheckBox* box : speeds_)
        box->setEnabled(!lan && !panel_.Scanning());
    for (QCheckBox* box : formats_)
        box->setEnabled(!lan && !panel_.Scanning());
}

// Builds a ScanPlan from the panel's link and the window's controls. On a serial line an empty
// speed or format choice stops here with a message and no scan; over LAN both lists may be empty.
void DeviceFinder::Start() {
    const LinkSettings& link = panel_.Link();
    ScanPlan plan;
    plan.port = link.port;
    // The plan carries only the formats whose boxes are checked, whatever list it starts with.
    plan.formats.clear();
    plan.host = link.host;
    // Text that is not a number gives port 0.
    plan.tcpPort = link.tcpPort.toInt();
    plan.protocol = link.protocol;
    plan.firstAddress = first_->value();
    // Keeps the last address at or above the first: first 40 and last 10 give 40 to 40.
    plan.lastAddress = std::max(first_->value(), last_->value());
    plan.lookTimeoutMs = timeout_->value();
    for (QCheckBox* box : speeds_)
        if (box->isChecked())
            plan.speeds << box->property("baud").toInt();
    for (QCheckBox* box : formats_)
        if (box->isChecked())
            plan.formats << box->text();
    if (plan.port != kLan && plan.speeds.isEmpty()) {
        status_->setText(QStringLiteral("Choose at least one speed."));
        return;
    }
    if (plan.port != kLan && plan.formats.isEmpty()) {
        status_->setText(QStringLiteral("Choose at least one format."));
        return;
    }
    // A new scan's results replace the last one's.
    table_->setRowCount(0);
    // Emptied together with the table, so row i and found_[i] stay the same device.
    found_.clear();
    start_->setEnabled(false);
    cancel_->setEnabled(true);
    bar_->setValue(0);
    status_->setText(QStringLiteral("Scanning..."));
    // Results arrive later through the connected signals; nothing is returned here.
    panel_.StartScan(plan);
}

// Appends to found_ and to the table in the same order. The first row added is selected when
// nothing is, so a "use as" button works as soon as one device answers.
void DeviceFinder::Add(const FoundDevice& device) {
    found_.push_back(device);
    const int row = table_->rowCount();
    table_->insertRow(row);
    const QStringList cells = {Speed(device.baud), Format(device), QString::number(device.address),
                               FoundKindText(device.kind), ReplyMs(device.replyMs)};
    for (int c = 0; c < cells.size(); ++c)
        table_->setItem(row, c, new QTableWidgetItem(cells[c]));
    if (table_->currentRow() < 0)
        table_->selectRow(row);
}

void DeviceFinder::ShowProgress(const ScanProgress& progress) {
    // A maximum of at least 1 keeps a total of 0 from turning the bar into a busy indicator.
    bar_->setMaximum(std::max(1, progress.total));
    // Clamped to the maximum: done 260 of total 247 shows as 247 of 247.
    bar_->setValue(std::min(progress.done, bar_->maximum()));
    // Reads like "9600 baud 8N1, address 17, 2 found", or "LAN, address 17, 2 found" when the baud
    // is 0.
    status_->setText(
        QStringLiteral("%1, address %2, %3 found")
            .arg(progress.baud > 0
                     ? QStringLiteral("%1 baud %2").arg(progress.baud).arg(progress.format)
                     : QStringLiteral("LAN"))
            .arg(progress.address)
            .arg(progress.found));
}

// A failure text takes precedence over the cancelled flag in the status. The bar is filled only on
// a clean finish; a cancel or a failure leaves it where the scan stopped.
void DeviceFinder::Finished(bool cancelled, const QString& failure) {
    start_->setEnabled(true);
    cancel_->setEnabled(false);
    if (!failure.isEmpty())
        status_->setText(QStringLiteral("Stopped: %1; %2 found").arg(failure).arg(found_.size()));
    else
        status_->setText(QStringLiteral("%1: %2 found")
                             .arg(cancelled ? QStringLiteral("Cancelled") : QStringLiteral("Done"))
                             .arg(found_.size()));
    if (!cancelled && failure.isEmpty())
        bar_->setValue(bar_->maximum());
}

// Hands the selected row's address, baud and format to the chosen callback. A row that is out of
// range, or no row at all, gives a message instead.
void DeviceFinder::UseSelected(const Use& use, const QString& what) {
    const int row = table_->currentRow();
    if (row < 0 || row >= static_cast<int>(found_.size())) {
        status_->setText(QStringLiteral("Choose a device in the list first."));
        return;
    }
    // A copy, so the device stays valid even if a new scan clears found_ while the question below
    // is open.
    const FoundDevice device = found_[static_cast<std::size_t>(row)];
    if (device.kind != FoundKind::Garbled) {
        use(device.address, device.baud, device.format);
        return;
    }
    // Noise is no device: it is taken only when the operator says so.
    auto* box = new QMessageBox(
        QMessageBox::Question, QStringLiteral("Only noise at this address"),
        QStringLiteral("Nothing at address %1 gave a sound reply at %2: only noise was heard, "
                       "which may be another device's late reply. Use address %1 as %3 all "
                       "the same?")
            .arg(device.address)
            .arg(FoundLineText(device), what),
        QMessageBox::Cancel, this);
    // Only a click on this button calls the callback; Cancel or closing the box does nothing.
    QPushButton* take = box->addButton(QStringLiteral("Use it"), QMessageBox::AcceptRole);
    box->setDefaultButton(QMessageBox::Cancel);
    box->setObjectName(QStringLiteral("ConfirmNoise"));
    take->setObjectName(QStringLiteral("UseNoise"));
    // The box deletes itself once closed, so repeated questions do not pile up under the window.
    box->setAttribute(Qt::WA_DeleteOnClose);
    // The lambda captures the callback and the device by value, so it still works after the table
    // has changed.
    connect(box, &QMessageBox::buttonClicked, this, [take, use, device](QAbstractButton* clicked) {
        if (clicked == take)
            use(device.address, device.baud, device.format);
    });
    // open() shows the box window-modal and returns at once; the answer comes through
    // buttonClicked.
    box->open();
}

// QSaveFile writes to a temporary file and replaces the path only when commit succeeds, so a
// failed save leaves any earlier file untouched. The error argument may be null.
bool DeviceFinder::SaveCsv(const QString& path, QString* error) const {
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Text)) {
        if (error)
            *error = file.errorString();
        return false;
    }
    QString text = QStringLiteral("speed,format,address,what it is,reply ms\n");
    // Only the kind text goes through Csv; speed, address and reply time are numbers or fixed
    // words.
    for (const FoundDevice& d : found_)
        text += QStringList{Speed(d.baud), Format(d), QString::number(d.address),
                            Csv(FoundKindText(d.kind)), ReplyMs(d.replyMs)}
                    .join(QLatin1Char(',')) +
                QLatin1Char('\n');
    // The write's result is not checked here; QSaveFile reports a failed write when commit is
    // called.
    file.write(text.toUtf8());
    if (!file.commit()) {
        if (error)
            *error = file.errorString();
        return false;
    }
    return true;
}

void DeviceFinder::SaveWithDialog() {
    const QString path =
        QFileDialog::getSaveFileName(this, QStringLiteral("Save the devices found"),
                                     QStringLiteral("devices.csv"), QStringLiteral("CSV (*.csv)"));
    // An empty path means the dialog was cancelled.
    if (path.isEmpty())
        return;
    QString error;
    if (!SaveCsv(path, &error))
        QMessageBox::warning(this, QStringLiteral("Save as CSV"),
                             QStringLiteral("Cannot save \"%1\": %2").arg(path, error));
}

void DeviceFinder::closeEvent(QCloseEvent* event) {
    // Closing stops the scan; the line goes back to the operator's link.
    panel_.CancelScan();
    // The scan is cancelled before the dialog handles the close.
    QDialog::closeEvent(event);
}
