#pragma once
// The rack's share of the gain-reduction meter: the largest reduction in dB of each of four modules
// since the previous collection (0 when nothing was reduced).
namespace qm {

struct RackMeters {
    float gateDb = 0.0f;
    float compressorDb = 0.0f;
    float deEsserDb = 0.0f;
    float limiterDb = 0.0f;
};

}  // namespace qm
