// Sizes and places of the form that more than one file of the window uses.
#pragma once

// The form as designed, and the status line the window adds below it.
inline constexpr int kClientWidth = 943;
inline constexpr int kClientHeight = 698;
inline constexpr int kStatusLineHeight = 22;

// The folding side panels: open heights, and the caption strip they fold to.
inline constexpr int kConnectionHeight = 185;
inline constexpr int kChannelSettingsHeight = 280;
inline constexpr int kFoldedHeight = 20;

// The board panels, one below the other.
inline constexpr int kBoardPanelLeft = 180;
inline constexpr int kBoardPanelTop = 10;
inline constexpr int kBoardPanelPitch = 220;
inline constexpr int kBoardPanelWidth = 737;
inline constexpr int kBoardPanelHeight = 214;
// The channels of a panel, side by side.
inline constexpr int kChannelPitch = 68;
// A channel's output and input captions stay within their channel's column.
inline constexpr int kChannelCaptionWidth = kChannelPitch - 8;
// A board's caption stays within its panel's frame.
inline constexpr int kBoardCaptionWidth = kBoardPanelWidth - 24;
