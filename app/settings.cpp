// The settings file and the address history.
#include "app/unit1.h"

void TForm1::LoadSettings() {}
void TForm1::SaveSettings() {}
void TForm1::FormClose() {}
void TForm1::LoadIcon(TBitmap& bitmap, const QString& path) const { bitmap.LoadFromFile(path); }
