// The connection panel: port list, connect and disconnect, and the link every request goes
// out on.
#include "app/unit1.h"

#include "link/modbus_line.h"
#include "vcl/exceptions.h"
#include "vcl/sysutils.h"

#include <QLoggingCategory>

Q_LOGGING_CATEGORY(lcLink, "relaypanel.link", QtWarningMsg)

void TForm1::ComboBoxPortDropDown(TControl*) {
    std::vector<std::string> names;
    ListSerialPorts(names);
    ComboBoxPort->ClearItems();
    for (const std::string& name : names)
        ComboBoxPort->AddItem(QString::fromStdString(name));
    ComboBoxPort->AddItem(kLan);
}

void TForm1::ComboBoxPortChange(TControl*) {
    const bool lan = ComboBoxPort->Text() == kLan;
    ComboBoxSpeed->SetVisible(!lan);
    HostIP->SetVisible(lan);
    EditPort->SetVisible(lan);
    Label1->SetCaption(lan ? QStringLiteral("IP address") : QStringLiteral("RS baudrate"));
}

void TForm1::CheckBoxConnectClick(TControl*) {
    if (!CheckBoxConnect->Checked()) {
        // The link that was connected is the one closed, whatever the combo names now: a
        // port left open would stay held against every other program.
        Disconnect();
        return;
    }
    connectedPort_ = ComboBoxPort->Text();
    if (connectedPort_ == kLan) {
        try {
            ClientSocket1->SetAddress(HostIP->Text());
            ClientSocket1->SetPort(StrToInt(EditPort->Text()));
            ClientSocket1->SetReportErrors(true);
            ClientSocket1->SetActive(true);
        } catch (const Exception& e) {
            // A connect that cannot even start does not stay ticked either.
            ReportFailure(QStringLiteral("LAN: %1").arg(e.Message()));
            CheckBoxConnect->SetChecked(false);
            throw;
        }
        bus_.SetLink(ClientSocket1);
        SetLinkState(LinkState::Connecting);
        const QString address = HostIP->Text();
        bool known = false;
        for (int i = 0; i < HostIP->ItemCount() && !known; ++i)
            known = HostIP->Item(i) == address;
        if (!known)
            HostIP->AddItem(address);
        return;
    }
    int baud = 0;
    connectedBaud_ = TryStrToInt(ComboBoxSpeed->Text(), baud) ? static_cast<std::uint32_t>(baud)
                                                              : kFallbackBaud;
    if (OpenSerial(connectedPort_, connectedBaud_)) {
        bus_.SetLink(&serialLink_);
        SetLinkState(LinkState::Up);
        return;
    }
    ReportFailure(SerialOpenFailure(connectedPort_));
    // Unticking runs this handler again, which leaves everything closed.
    CheckBoxConnect->SetChecked(false);
}

void TForm1::Disconnect() {
    if (bus_.Link() == ClientSocket1)
        ClientSocket1->SetActive(false);
    else if (bus_.Link() == &serialLink_)
        COMPort.Close();
    bus_.SetLink(nullptr);
    SetLinkState(LinkState::Down);
}
