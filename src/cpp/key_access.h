// What the library reads of a KeyRef and of a Key: a prepared key's
// record, or the bytes to set one up from.
#ifndef VELTRANO_CPP_KEY_ACCESS_H
#define VELTRANO_CPP_KEY_ACCESS_H

#include <span>

#include "veltrano.hpp"

namespace veltrano::detail {

// What every call that is given a moved-from Key throws (std::logic_error).
inline constexpr const char* kMovedFromKey = "veltrano: use of a moved-from key";

struct KeyAccess {
    static const Key* prepared(const KeyRef& key) noexcept { return key.key_; }
    static std::span<const std::byte> bytes(const KeyRef& key) noexcept { return key.bytes_; }
    static const StreamState* state(const Key& key) noexcept { return key.state_; }
};

}  // namespace veltrano::detail

#endif
