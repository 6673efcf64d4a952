// Bytes on the heap that are wiped before they are freed: keys, and the
// buffers plaintext passes through.
#ifndef VELTRANO_TOOLS_SECRET_BUFFER_H
#define VELTRANO_TOOLS_SECRET_BUFFER_H

#include <cstddef>
#include <memory>
#include <span>

namespace tool {

class SecretBuffer {
public:
    explicit SecretBuffer(std::size_t capacity);
    ~SecretBuffer();
    SecretBuffer(const SecretBuffer&) = delete;
    SecretBuffer& operator=(const SecretBuffer&) = delete;
    std::byte* data() const { return data_.get(); }
    std::size_t capacity() const { return capacity_; }
    std::size_t size = 0;
    std::span<const std::byte> bytes() const { return {data_.get(), size}; }

private:
    std::unique_ptr<std::byte[]> data_;
    std::size_t capacity_;
};

}  // namespace tool

#endif
