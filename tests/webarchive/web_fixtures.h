// The fixture messages of tests/webarchive/fixtures (also read by the browser tests).
#pragma once

#include <string>

#include "support/test_support.h"

namespace vorna::test {

inline std::string WebFixturePath(const std::string& name) {
    return std::string(VORNA_SOURCE_DIR) + "/tests/webarchive/fixtures/" + name;
}

inline std::string WebFixture(const std::string& name) {
    return ReadFile(WebFixturePath(name));
}

}  // namespace vorna::test
