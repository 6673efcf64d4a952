// One file into another, in 4096-byte blocks under one key stream.
#include <cstdio>

#include "drivers.h"
#include "memory.h"
#include "platform.h"

namespace veltrano {
namespace {

// What each step of the copy reads, transforms and writes.
constexpr std::size_t kStepBytes = 4096;
// Stdio buffers that the driver owns, so that it can wipe what passed
// through them.
constexpr std::size_t kStreamBufferBytes = 64 * 1024;

// One export call's copy through stdio: everything it holds, undone on every
// path.
class StdioCopy {
public:
    // The streams close before their buffers are released, because fclose still flushes output_
    // through outputBuffer_. A stream that is null was never opened or was already closed by Run.
    ~StdioCopy() {
        if (input_ != nullptr) std::fclose(input_);
        // Only a call that failed before its first byte gets here with the
        // output open: nothing was written, and an existing output stays as
        // it was (it may be the input under a name no check sees).
        if (output_ != nullptr) std::fclose(output_);
        ClearKeyStream(ks_);
        ReleaseSecretBlock(inputBuffer_, kStreamBufferBytes);
        ReleaseSecretBlock(outputBuffer_, kStreamBufferBytes);
        SecureWipe(inBlock_, sizeof inBlock_);
        SecureWipe(outBlock_, sizeof outBlock_);
    }

    std::int32_t Run(const char* inputPath, const char* outputPath, const std::uint8_t* key,
                     std::int32_t keyLength, Direction direction) {
        input_ = OpenInput(inputPath);
        if (input_ == nullptr) return VELTRANO_FILE_INPUT_NOT_OPENED;
        output_ = OpenOutput(input_, outputPath);
        if (output_ == nullptr) return VELTRANO_FILE_OUTPUT_NOT_OPENED;
        if (InitKeyStream(ks_, key, keyLength) != kInitOk) return VELTRANO_FILE_KEY_SETUP_FAILED;
        // The same number as key setup, which fails for memory too: nothing
        // was written either way.
        if (!OwnStreamBuffers()) return VELTRANO_FILE_NO_MEMORY;

        const bool transferred = Transfer(direction);
        std::fclose(input_);
        input_ = nullptr;
        const bool ended = EndOutput(output_);
        // Closing may report a write failure of its own.
        const bool closed = std::fclose(output_) == 0;
        output_ = nullptr;
        return transferred && ended && closed ? VELTRANO_OK : VELTRANO_FILE_IO_FAILED;
    }

private:
    bool OwnStreamBuffers() {
        inputBuffer_ = AllocateBlock(kStreamBufferBytes);
        outputBuffer_ = AllocateBlock(kStreamBufferBytes);
        // If just one allocation succeeded, its block stays in the member and the destructor
        // releases it.
        if (inputBuffer_ == nullptr || outputBuffer_ == nullptr) return false;
        return std::setvbuf(input_, static_cast<char*>(inputBuffer_), _IOFBF,
                            kStreamBufferBytes) == 0 &&
               std::setvbuf(output_, static_cast<char*>(outputBuffer_), _IOFBF,
                            kStreamBufferBytes) == 0;
    }

    // In order from the start of both files: each block is written where it
    // was read from, after it was read, so an output that is the input under
    // a name no check sees is transformed in place.
    bool Transfer(Direction direction) {
        for (;;) {
            const std::size_t n = std::fread(inBlock_, 1, kStepBytes, input_);
            if (n == 0) break;
            Transform(ks_, inBlock_, outBlock_, n, direction);
            if (std::fwrite(outBlock_, 1, n, output_) != n) return false;
            if (n < kStepBytes && std::ferror(input_)) return false;
        }
        return std::ferror(input_) == 0;
    }

    std::FILE* input_ = nullptr;
    std::FILE* output_ = nullptr;
    KeyStream ks_{};
    void* inputBuffer_ = nullptr;
    void* outputBuffer_ = nullptr;
    std::uint8_t inBlock_[kStepBytes];
    std::uint8_t outBlock_[kStepBytes];
};

}  // namespace

std::int32_t TransformFile(const char* inputPath, const char* outputPath, const std::uint8_t* key,
                           std::int32_t keyLength, Direction direction) {
    StdioCopy copy;
    return copy.Run(inputPath, outputPath, key, keyLength, direction);
}

}  // namespace veltrano
