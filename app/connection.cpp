// The connection panel: port list, connect and disconnect, and the one way out for
// every request.
#include "app/unit1.h"

#include "link/modbus_line.h"
#include "modbus/reply_wait.h"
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
    int baud = 0;
    const bool connected = COMPort.SetPortName(ComboBoxPort->Text().toStdString()) &&
                           COMPort.Open() && COMPort.ReadState() &&
                           ConfigureModbusLine(COMPort, TryStrToInt(ComboBoxSpeed->Text(), baud)
                                                            ? static_cast<std::uint32_t>(baud)
                                                            : kFallbackBaud);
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

std::optional<ReplyBuffer> TForm1::AwaitReplyTo(const Frame& request) {
    ByteLink* link = ActiveLink();
    if (!link || !link->IsUp())
        return std::nullopt;
    ReplyBuffer reply = AwaitReply(*link, request);
    qCDebug(lcLink).noquote() << Hex(reply.Data(), reply.count, '<', '>');
    return reply;
}

std::optional<ReplyBuffer> TForm1::Transact(const Frame& request) {
    SendFrame(request.Data(), request.length);
    return AwaitReplyTo(request);
}
