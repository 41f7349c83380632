// The device finder: a window that scans the line the connection panel names for the devices
// on it, lists what answers, and hands an address (and speed) to the form.
#pragma once

#include "panel/panel_controller.h"

#include <QDialog>

#include <functional>
#include <vector>

class QCheckBox;
class QLabel;
class QProgressBar;
class QPushButton;
class QSpinBox;
class QTableWidget;

class DeviceFinder : public QDialog {
    Q_OBJECT
public:
    // What "use as ..." hands back: the address, and the speed and format on a serial line (0
    // and empty over LAN).
    using Use = std::function<void(int address, int baud, const QString& format)>;

    DeviceFinder(PanelController& panel, Use useAsBoard1, Use useAsBoard2, Use useAsSensor,
                 QWidget* parent = nullptr);

    // Shows the link the scan will use; called each time the window opens.
    void Prepare();
    // The devices found so far, in the table's order.
    const std::vector<FoundDevice>& Found() const { return found_; }
    // Writes the table as CSV; false with the reason.
    bool SaveCsv(const QString& path, QString* error) const;

    // The window's parts, for keyboard users and tests.
    QPushButton* StartButton() const { return start_; }
    QPushButton* CancelButton() const { return cancel_; }
    // The format boxes, "8N1" ... in the order of kScanFormats.
    const std::vector<QCheckBox*>& FormatBoxes() const { return formats_; }
    const std::vector<QCheckBox*>& SpeedBoxes() const { return speeds_; }

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void Start();
    void Add(const FoundDevice& device);
    void ShowProgress(const ScanProgress& progress);
    void Finished(bool cancelled, const QString& failure);
    void UseSelected(const Use& use, const QString& what);
    void SaveWithDialog();

    PanelController& panel_;
    Use useAsBoard1_, useAsBoard2_, useAsSensor_;
    QLabel* link_;
    std::vector<QCheckBox*> speeds_;
    std::vector<QCheckBox*> formats_;
    QSpinBox* first_;
    QSpinBox* last_;
    QSpinBox* timeout_;
    QPushButton* start_;
    QPushButton* cancel_;
    QProgressBar* bar_;
    QLabel* status_;
    QTableWidget* table_;
    std::vector<FoundDevice> found_;
};
