// The connection panel: port list, connect and disconnect, and the one way out for
// every request.
#include "app/unit1.h"

#include "modbus/reply_wait.h"
#include "vcl/sysutils.h"

#include <QLoggingCategory>

Q_LOGGING_CATEGORY(lcLink, "relaypanel.link", QtWarningMsg)

namespace {

// What the connect writes onto the line: 8N1, no flow control, DTR and RTS held off.
constexpr std::uint32_t kFallbackBaud = 500000;
constexpr std::uint32_t kQueueSize = 1024;
constexpr TCommTimeouts kLineTimeouts{100, 10, 100, 10, 100};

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
    const bool lan = ComboBoxPort->Text() == kLan;
    if (!CheckBoxConnect->Checked()) {
        // The link the combo names now is the one closed.
        if (lan)
            ClientSocket1->SetActive(false);
        else
            COMPort.Close();
        return;
    }
    if (lan) {
        ClientSocket1->SetAddress(HostIP->Text());
        ClientSocket1->SetPort(StrToInt(EditPort->Text()));
        ClientSocket1->SetActive(true);
        const QString address = HostIP->Text();
        bool known = false;
        for (int i = 0; i < HostIP->ItemCount() && !known; ++i)
            known = HostIP->Item(i) == address;
        if (!known)
            HostIP->AddItem(address);
        return;
    }
    bool connected = COMPort.SetPortName(ComboBoxPort->Text().toStdString()) && COMPort.Open() &&
                     COMPort.ReadState();
    if (connected) {
        TDcb& dcb = COMPort.Dcb;
        int baud = 0;
        dcb.BaudRate = TryStrToInt(ComboBoxSpeed->Text(), baud) ? static_cast<std::uint32_t>(baud)
                                                                  : kFallbackBaud;
        dcb.ByteSize = 8;
        dcb.Parity = kNoParity;
        dcb.StopBits = kOneStopBit;
        dcb.fDtrControl = kDtrControlDisable;
        dcb.fRtsControl = kRtsControlDisable;
        dcb.fOutxCtsFlow = 0;
        dcb.fOutxDsrFlow = 0;
        dcb.fDsrSensitivity = 0;
        dcb.fAbortOnError = 0;
        dcb.fBinary = 1;
        dcb.fOutX = 0;
        dcb.fInX = 0;
        dcb.fErrorChar = 0;
        dcb.fNull = 0;
        COMPort.InQueueSize = kQueueSize;
        COMPort.OutQueueSize = kQueueSize;
        COMPort.Timeouts = kLineTimeouts;
        connected = COMPort.WriteState() && COMPort.SetupQueues() && COMPort.WriteTimeouts() &&
                    COMPort.ReadState();
    }
    // Unticking runs this handler again, which closes the port.
    if (!connected)
        CheckBoxConnect->SetChecked(false);
}

ByteLink* TForm1::ActiveLink() {
    if (!CheckBoxConnect->Checked())
        return nullptr;
    if (ComboBoxPort->Text() == kLan)
        return ClientSocket1;
    return &serialLink_;
}

void TForm1::SendFrame(const std::uint8_t* frame, int count) {
    ByteLink* link = ActiveLink();
    if (!link || !link->IsUp())
        return;
    // A late reply to an earlier request must not be taken for this one's.
    link->DiscardInput();
    qCDebug(lcLink).noquote() << Hex(frame, count, '[', ']');
    link->WriteBytes(frame, count);
}

std::optional<ReplyBuffer> TForm1::Transact(const Frame& request) {
    SendFrame(request.Data(), request.length);
    ByteLink* link = ActiveLink();
    if (!link || !link->IsUp())
        return std::nullopt;
    ReplyBuffer reply = AwaitReply(*link, request);
    qCDebug(lcLink).noquote() << Hex(reply.Data(), reply.count, '<', '>');
    return reply;
}
