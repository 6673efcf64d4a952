// The eleven exports: thin entries into the drivers.
#include "veltrano.h"

#include "drivers.h"
#include "version.h"

namespace {

// The getters hand out pointers into these static arrays, so the text stays valid while the
// library is loaded and the caller must not free it.
constexpr char kVersion[] = VELTRANO_VERSION_STRING;
constexpr char kDevelopmentVersion[] = VELTRANO_DEVELOPMENT_VERSION_STRING;
constexpr char kCopyright[] = VELTRANO_COPYRIGHT;

// The overload follows the constness of the argument: inputs and keys come back read-only, outputs
// writable. Neither looks at the pointer, so a null goes on to the driver as null.
const std::uint8_t* Bytes(const void* p) { return static_cast<const std::uint8_t*>(p); }
std::uint8_t* Bytes(void* p) { return static_cast<std::uint8_t*>(p); }

}  // namespace

extern "C" {

const char* VELTRANO_CALL Veltrano_GetVersion(void) { return kVersion; }

const char* VELTRANO_CALL Veltrano_GetDevelopmentVersion(void) { return kDevelopmentVersion; }

const char* VELTRANO_CALL Veltrano_GetCopyright(void) { return kCopyright; }

// Needed before the two S exports: they take no key and find the stream by the same slot number,
// and an empty slot gives them -2.
int32_t VELTRANO_CALL Veltrano_CreateKeyStream(const void* key, int32_t keyLength, int32_t slot) {
    return veltrano::CreateSlot(Bytes(key), keyLength, slot);
}

int32_t VELTRANO_CALL Veltrano_ReleaseKeyStream(int32_t slot) {
    return veltrano::ReleaseSlot(slot);
}

int32_t VELTRANO_CALL Veltrano_EncryptionS(const void* input, void* output, int32_t length,
                                           int32_t slot) {
    return veltrano::StreamSlot(Bytes(input), Bytes(output), length, slot, veltrano::kEncrypt);
}

int32_t VELTRANO_CALL Veltrano_DecryptionS(const void* input, void* output, int32_t length,
                                           int32_t slot) {
    return veltrano::StreamSlot(Bytes(input), Bytes(output), length, slot, veltrano::kDecrypt);
}

// dataLength comes before keyLength and both are int32_t, so swapped arguments still compile. No
// slot is involved: the key stream lasts for this call alone.
int32_t VELTRANO_CALL Veltrano_Encryption(const void* input, void* output, const void* key,
                                          int32_t dataLength, int32_t keyLength) {
    return veltrano::TransformOneShot(Bytes(input), Bytes(output), Bytes(key), dataLength,
                                      keyLength, veltrano::kEncrypt);
}

int32_t VELTRANO_CALL Veltrano_Decryption(const void* input, void* output, const void* key,
                                          int32_t dataLength, int32_t keyLength) {
    return veltrano::TransformOneShot(Bytes(input), Bytes(output), Bytes(key), dataLength,
                                      keyLength, veltrano::kDecrypt);
}

// Result codes are per export: -1 and -2 here mean that the input or the output did not open, not
// a slot failure.
int32_t VELTRANO_CALL Veltrano_FileEncryption(const char* inputPath, const char* outputPath,
                                              const void* key, int32_t keyLength) {
    return veltrano::TransformFile(inputPath, outputPath, Bytes(key), keyLength, veltrano::kEncrypt);
}

int32_t VELTRANO_CALL Veltrano_FileDecryption(const char* inputPath, const char* outputPath,
                                              const void* key, int32_t keyLength) {
    return veltrano::TransformFile(inputPath, outputPath, Bytes(key), keyLength, veltrano::kDecrypt);
}

}  // extern "C"
