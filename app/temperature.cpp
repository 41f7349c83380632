// Reading the two temperatures of the sensor.
#include "app/unit1.h"

void TForm1::Button1Click(TControl*) {}
