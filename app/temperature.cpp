// Reading the two temperatures of the sensor.
#include "app/unit1.h"

#include "vcl/sysutils.h"

#include <QLocale>

void TForm1::Button1Click(TControl*) {
    // A text that is no number ends the reading here, before anything is sent or shown.
    const std::uint8_t id = LowByte(StrToInt(ComboBox1->Text()));
    Label10->SetCaption(QStringLiteral("Waiting for data..."));
    Button1->SetEnabled(false);
    struct EnableAgain {
        TButton* button;
        ~EnableAgain() { button->SetEnabled(true); }
    } enableAgain{Button1};

    // The status is painted while the reading waits, as the window keeps painting during every
    // exchange; input waits, so a click cannot start a second exchange and take this reply.
    const Reading<Temperatures> reading = bus_.ReadTemperatures(id);
    // Whatever went wrong, even with nothing connected, the reading ends: never "Waiting for
    // data..." left standing.
    if (!reading.Ok()) {
        Label10->SetCaption(QStringLiteral("no answer"));
        return;
    }
    const std::string separator = QLocale().decimalPoint().toStdString();
    Label7->SetCaption(
        QString::fromStdString(FirstTemperatureText(reading.value.first, separator)));
    Label8->SetCaption(
        QString::fromStdString(SecondTemperatureText(reading.value.second, separator)));
    Label10->SetCaption(QStringLiteral("OK"));
}
