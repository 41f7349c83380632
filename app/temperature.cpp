// Reading the two temperatures of the sensor.
#include "app/unit1.h"

#include <QLocale>

void TForm1::Button1Click(TControl*) {
    TakeLinkSettings();
    // A text that is no number ends the reading here, before anything is sent or shown.
    AddressOrRaise(ParseBusAddress(panel_->Link().tempId, AddressZero::Refused));
    panel_->ReadTemperatures([this](const CommandResult& reading) {
        Button1->SetEnabled(true);
        // Whatever went wrong, even with nothing connected, the reading ends: never "Waiting
        // for data..." left standing.
        if (!reading.Ok()) {
            Label10->SetCaption(QStringLiteral("no answer"));
            return;
        }
        const std::string separator = QLocale().decimalPoint().toStdString();
        Label7->SetCaption(
            QString::fromStdString(FirstTemperatureText(reading.temperatures.first, separator)));
        Label8->SetCaption(
            QString::fromStdString(SecondTemperatureText(reading.temperatures.second, separator)));
        Label10->SetCaption(QStringLiteral("OK"));
    });
    // One reading at a time: the button comes back with its answer.
    Label10->SetCaption(QStringLiteral("Waiting for data..."));
    Button1->SetEnabled(false);
}
