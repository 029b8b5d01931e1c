#pragma once
// A chain settings block at its defaults, by value, for tests that start from it and change a few floats.

#include "engine/ChainSettings.h"

namespace test {

inline qm::ChainSettings defaults() {
    qm::ChainSettings s;
    qm::ChainSettings::setDefaults(s);
    return s;
}

}  // namespace test
