/*
 * Allocates zeroed heap bytes and wipes them before release.
 */
#include "secret_buffer.h"

#include "veltrano.hpp"

namespace tool {

SecretBuffer::SecretBuffer(std::size_t capacity)
    : data_(std::make_unique<std::byte[]>(capacity)), capacity_(capacity) {}

// Covers capacity_, not size, which PumpSerially leaves at 0.
SecretBuffer::~SecretBuffer() { veltrano::secure_wipe({data_.get(), capacity_}); }

}  // namespace tool
