#include "one_shot.h"

#include <gtest/gtest.h>

namespace veltrano::test {

std::vector<std::uint8_t> OneShot(const std::vector<std::uint8_t>& key, const std::vector<std::uint8_t>& data,
                                  bool encrypt) {
    std::vector<std::uint8_t> out(data.size());
    const auto n = static_cast<std::int32_t>(data.size());
    const auto k = static_cast<std::int32_t>(key.size());
    EXPECT_EQ(OneShotCall(data.data(), out.data(), key.data(), n, k, encrypt), VELTRANO_OK)
        << "the one-shot oracle failed";
    return out;
}

}  // namespace veltrano::test
