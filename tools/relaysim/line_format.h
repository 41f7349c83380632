// The character format of a serial line (parity and stop bits), as relaysim's options name it
// ("8E1") and as a master's termios shows it.
#pragma once

#include <string>

enum class Parity { None, Even, Odd };

struct CharacterFormat {
    Parity parity = Parity::None;
    int stopBits = 1;
    bool operator==(const CharacterFormat&) const = default;
};

// "8N1", "8E1", "8O1", "8N2", "8E2" or "8O2" (parity letter in either case). Modbus RTU
// characters have 8 data bits, and a pty carries nothing else.
bool ParseLineFormat(const std::string& text, CharacterFormat& out);
std::string LineFormatName(const CharacterFormat& format);
