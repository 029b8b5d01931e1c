#pragma once
// The room presets: a room type and the fourteen room settings they write ("room_size" .. "room_mix",
// descriptor rows 85..98, in row order).
#include <array>

namespace qm {

struct RoomPreset {
    const char* name;
    const char* description;  // for the user only; nothing reads it
    int roomType;             // "room_type" choice index
    std::array<float, 14> values;
};

inline constexpr int kRoomPresetCount = 25;

extern const std::array<RoomPreset, kRoomPresetCount> roomPresets;

}  // namespace qm
