// A key given as text: its bytes as they are, with no terminator.
#ifndef VELTRANO_CPP_TEXT_BYTES_H
#define VELTRANO_CPP_TEXT_BYTES_H

#include <cstddef>
#include <span>
#include <string_view>

namespace veltrano::detail {

inline std::span<const std::byte> TextBytes(std::string_view text) {
    return std::as_bytes(std::span<const char>(text.data(), text.size()));
}

}  // namespace veltrano::detail

#endif
