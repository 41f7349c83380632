// The connection panel: port list, connect and disconnect, the link every request goes out
// on, and the trace of the frames.
#include "app/unit1.h"

#include "link/modbus_line.h"
#include "vcl/sysutils.h"

#include <QLoggingCategory>

Q_LOGGING_CATEGORY(lcLink, "relaypanel.link", QtWarningMsg)

namespace {

QString Hex(const std::uint8_t* bytes, int count, char open, char close) {
    QString text;
    for (int i = 0; i < count; ++i)
        text += QStringLiteral("%1%2%3").arg(open).arg(bytes[i], 2, 16, QChar('0')).arg(close);
    return text.toUpper();
}

} // namespace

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
    if (ComboBoxPort->Text() == kLan) {
        ClientSocket1->SetAddress(HostIP->Text());
        ClientSocket1->SetPort(StrToInt(EditPort->Text()));
        ClientSocket1->SetActive(true);
        bus_.SetLink(ClientSocket1);
        const QString address = HostIP->Text();
        bool known = false;
        for (int i = 0; i < HostIP->ItemCount() && !known; ++i)
            known = HostIP->Item(i) == address;
        if (!known)
            HostIP->AddItem(address);
        return;
    }
    int baud = 0;
    const bool connected = COMPort.SetPortName(ComboBoxPort->Text().toStdString()) &&
                           COMPort.Open() && COMPort.ReadState() &&
                           ConfigureModbusLine(COMPort, TryStrToInt(ComboBoxSpeed->Text(), baud)
                                                            ? static_cast<std::uint32_t>(baud)
                                                            : kFallbackBaud);
    if (connected) {
        bus_.SetLink(&serialLink_);
        ReadAllStates();
        return;
    }
    // Unticking runs this handler again, which closes the port.
    COMPort.Close();
    CheckBoxConnect->SetChecked(false);
}

void TForm1::Disconnect() {
    if (bus_.Link() == ClientSocket1)
        ClientSocket1->SetActive(false);
    else if (bus_.Link() == &serialLink_)
        COMPort.Close();
    bus_.SetLink(nullptr);
}

namespace {

// Every frame sent as [01][05]... and every reply as <01><05>..., when the category is on.
class FrameTrace : public ExchangeObserver {
public:
    void RequestSent(const Frame& request) override {
        qCDebug(lcLink).noquote() << Hex(request.Data(), request.length, '[', ']');
    }
    void ExchangeEnded(const Frame&, const ReplyBuffer& reply, const Outcome& outcome) override {
        qCDebug(lcLink).noquote() << Hex(reply.Data(), reply.count, '<', '>')
                                  << QString::fromStdString(outcome.Text());
    }
};

} // namespace

std::unique_ptr<ExchangeObserver> TForm1::MakeFrameTrace() {
    return std::make_unique<FrameTrace>();
}
