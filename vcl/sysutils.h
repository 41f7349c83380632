// Text and number conversions with the window platform's strictness and messages.
#pragma once

#include <QString>

// A whole number in 32 bits: optional blanks before it, an optional sign, decimal
// digits or a "$"/"0x" hexadecimal number, nothing after. Raises EConvertError
// "'<text>' is not a valid integer value" otherwise.
int StrToInt(const QString& text);
bool TryStrToInt(const QString& text, int& value);
QString IntToStr(int value);
