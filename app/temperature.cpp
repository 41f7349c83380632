// Reading the two temperatures of the sensor.
#include "app/unit1.h"

#include "modbus/frames.h"
#include "modbus/replies.h"
#include "modbus/reply_wait.h"
#include "vcl/application.h"
#include "vcl/sysutils.h"

#include <QLocale>

namespace {

// Runs its action when the scope ends, however it ends.
template <class Action> class ScopeExit {
public:
    explicit ScopeExit(Action action) : action_(std::move(action)) {}
    ~ScopeExit() { action_(); }
    ScopeExit(const ScopeExit&) = delete;
    ScopeExit& operator=(const ScopeExit&) = delete;

private:
    Action action_;
};

} // namespace

void TForm1::Button1Click(TControl*) {
    // A text that is no number ends the reading here, before anything is sent or shown.
    const Frame request = ReadTemperaturesFrame(LowByte(StrToInt(ComboBox1->Text())));
    SendFrame(request.Data(), request.length);
    Label10->SetCaption(QStringLiteral("Waiting for data..."));
    // Let the status be painted. Input waits: a click now must not start a second
    // exchange on the line and take this reading's reply.
    Application().ProcessPaintMessages();
    Button1->SetEnabled(false);
    const ScopeExit enableAgain([this] { Button1->SetEnabled(true); });

    const auto reply = AwaitReplyTo(request);
    if (!reply)
        return;
    if (CheckReply(*reply, request, false) != ReplyFault::None) {
        Label10->SetCaption(QStringLiteral("no answer"));
        return;
    }
    const Temperatures values = DecodeTemperatures(*reply);
    const std::string separator = QLocale().decimalPoint().toStdString();
    Label7->SetCaption(QString::fromStdString(FirstTemperatureText(values.first, separator)));
    Label8->SetCaption(QString::fromStdString(SecondTemperatureText(values.second, separator)));
    Label10->SetCaption(QStringLiteral("OK"));
}
