// A relay board as the window shows it: eight coils and eight inputs, and which board and
// coil a channel of the window is.
#pragma once

#include <bitset>
#include <cstdint>

inline constexpr int kCoilsPerBoard = 8;

// Coil or input k of a board is bit k of the byte the board reports.
using BoardBits = std::bitset<kCoilsPerBoard>;

// Channel c of the window is coil c mod 8 of board c div 8.
struct ChannelPlace {
    int board;
    int coil;
};

constexpr ChannelPlace PlaceOfChannel(int channel) {
    return {channel / kCoilsPerBoard, channel % kCoilsPerBoard};
}

constexpr int ChannelOf(int board, int coil) {
    return board * kCoilsPerBoard + coil;
}
