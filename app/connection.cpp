// The connection panel: the port list, and connect and disconnect forwarded to the panel.
#include "app/unit1.h"

#include "panel/lan_address.h"
#include "vcl/exceptions.h"
#include "vcl/sysutils.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace {

const QString kPortTextSeparator = QStringLiteral(" - ");

} // namespace

void TForm1::ComboBoxPortDropDown(TControl*) {
    MakePortsFolder();
    // Each port with what is behind it: "COM1 - /dev/ttyUSB0, FTDI FT232R USB UART".
    ComboBoxPort->ClearItems();
    ComboBoxPort->AddItems(PanelController::SerialPortTexts() << kLan);
}

void TForm1::ComboBoxPortChange(TControl*) {
    // A port chosen from the list is its name; the rest of the line only told what it is.
    if (const QString text = ComboBoxPort->Text(); text.contains(kPortTextSeparator))
        ComboBoxPort->SetText(text.section(kPortTextSeparator, 0, 0));
    const bool lan = ComboBoxPort->Text() == kLan;
    ComboBoxSpeed->SetVisible(!lan);
    ComboBoxFormat->SetVisible(!lan);
    HostIP->SetVisible(lan);
    EditPort->SetVisible(lan);
    ComboBoxProtocol->SetVisible(lan);
    Label1->SetCaption(lan ? QStringLiteral("IP address") : QStringLiteral("RS baudrate"));
    TakeLinkSettings();
}

void TForm1::TakeLinkSettings() {
    // What the panel does not show (RS-485 mode, the reply timeout) stays as it was.
    LinkSettings link = panel_->Link();
    // Every text the list shows stands for its port, also when the box completed a typed name
    // to it: "COM7 - /dev/pts/5" is COM7.
    link.port = ComboBoxPort->Text().section(kPortTextSeparator, 0, 0);
    link.baud = ComboBoxSpeed->Text();
    link.format = ComboBoxFormat->Text();
    link.host = HostIP->Text();
    link.tcpPort = EditPort->Text();
    link.protocol = static_cast<LanProtocol>(
        std::clamp(ComboBoxProtocol->ItemIndex(), 0, kLanProtocolCount - 1));
    link.tempId = ComboBox1->Text();
    panel_->SetLinkSettings(link);
}

void TForm1::MakePortsFolder() {
    const QString folder = environment_.portsDir;
    if (folder.isEmpty() || QFileInfo::exists(folder))
        return;
    // The folder the README tells people to link into exists once they look for ports.
    if (!QDir().mkpath(folder))
        return;
    QFile readme(QDir(folder).filePath(QStringLiteral("README")));
    if (readme.open(QIODevice::WriteOnly | QIODevice::NewOnly | QIODevice::Text))
        readme.write("Links named COM<n> here give a serial device a fixed port name, e.g.\n"
                     "ln -s /dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A1B2C3-if00-port0 COM5\n");
}

void TForm1::PresetLink(const LinkSettings& link, bool connect) {
    panel_->SetLinkSettings(link);
    ShowLinkSettings();
    if (connect)
        QTimer::singleShot(0, this, [this] { CheckBoxConnect->SetChecked(true); });
}

void TForm1::ShowLinkSettings() {
    // A copy: each field shown hands the fields to the panel again.
    const LinkSettings link = panel_->Link();
    ComboBoxPort->SetText(link.port);
    ComboBoxSpeed->SetText(link.baud);
    ComboBoxFormat->SetItemIndex(std::max(0, static_cast<int>(kLineFormats.indexOf(link.format))));
    HostIP->SetText(link.host);
    EditPort->SetText(link.tcpPort);
    ComboBoxProtocol->SetItemIndex(static_cast<int>(link.protocol));
    ComboBox1->SetText(link.tempId);
    // Shows the fields of the link, as choosing it in the list does.
    ComboBoxPortChange(ComboBoxPort);
}

void TForm1::CheckBoxConnectClick(TControl*) {
    if (!CheckBoxConnect->Checked()) {
        // The link that was connected is the one closed, whatever the combo names now: a
        // port left open would stay held against every other program.
        panel_->Disconnect();
        return;
    }
    TakeLinkSettings();
    try {
        // A port that is no number raises the platform's conversion error here, at the
        // window's edge, and an address the client cannot even try its socket error; the
        // panel would only refuse them.
        if (panel_->Link().port == kLan) {
            const QString error =
                LanAddressError(panel_->Link().host, StrToInt(panel_->Link().tcpPort));
            if (!error.isEmpty())
                throw ESocketError(error);
        }
        panel_->Connect();
    } catch (const Exception& e) {
        // A connect that cannot even start does not stay ticked either.
        ReportFailure(QStringLiteral("LAN: %1").arg(e.Message()));
        CheckBoxConnect->SetChecked(false);
        throw;
    }
    if (panel_->Link().port != kLan)
        return;
    const QString address = HostIP->Text();
    bool known = false;
    for (int i = 0; i < HostIP->ItemCount() && !known; ++i)
        known = HostIP->Item(i) == address;
    if (!known)
        HostIP->AddItem(address);
}
