// Fuzz target: every export with hostile lengths and slot numbers on
// guarded buffers. Each call must give its documented code, and may write
// only the output bytes its length covers when it transforms, none when it
// does not.
//
// Input: a sequence of calls, each an opcode byte followed by the bytes its
// arguments are drawn from. Lengths that the library must reject or ignore
// (0 or less, slot numbers outside 0 to 99, key lengths whose tables cannot
// exist) pass unchanged, whatever the buffer. A length for a call that
// really transforms is brought within its buffer, since no export tests its
// pointers.
#include <climits>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include "guarded.h"
#include "veltrano.h"
#include "version.h"

namespace {

namespace fs = std::filesystem;
using veltrano::fuzz::Check;
using veltrano::fuzz::GuardedBuffer;
using veltrano::fuzz::Reader;
using veltrano::fuzz::Scratch;

constexpr std::uint8_t kUnwritten = 0x5A;
constexpr std::size_t kMaxCalls = 64;

bool held[VELTRANO_SLOT_COUNT];

// Values at and around every limit the exports test.
std::int32_t Hostile(Reader& r) {
    static constexpr std::int32_t kValues[] = {
        0, -1, -7, 1, 3, 4, 5, 99, 100, 101, -100, 4096, INT_MAX, INT_MIN, INT_MAX - 1,
        INT_MIN + 1, INT_MAX - 1535, 0x7FFFF000, -0x7FFFF000, 0x40000000};
    constexpr std::uint8_t kCount = sizeof kValues / sizeof kValues[0];
    const std::uint8_t b = r.Byte();
    if (b < kCount) return kValues[b];
    if (b < 200) return static_cast<std::int32_t>(b) - 100;
    return static_cast<std::int32_t>(r.Word32());
}

// Mostly plausible slot numbers, some just outside, some hostile.
std::int32_t Slot(Reader& r) {
    const std::uint8_t b = r.Byte();
    return b < 128 ? b : Hostile(r);
}

bool SlotInRange(std::int32_t slot) { return slot >= 0 && slot < VELTRANO_SLOT_COUNT; }

// Whether key setup would read the key: the length is positive and its key
// table, 4 * ceil(length / 4) + 1536 bytes, fits a signed 32-bit count.
// Worked out here, in 64 bits, so that a slip in the library's own size
// cannot agree with itself.
bool KeyIsRead(std::int32_t keyLength) {
    if (keyLength <= 0) return false;
    const std::int64_t keyTableBytes = 4 * ((std::int64_t{keyLength} + 3) / 4) + 1536;
    return keyTableBytes <= INT32_MAX;
}

// A length that is read or written in full, brought within size bytes.
std::int32_t Within(std::int32_t length, std::size_t size) {
    if (size == 0) return 0;
    return static_cast<std::int32_t>(1 + static_cast<std::uint32_t>(length) % size);
}

// Scratch buffers 0 to 2; the one-shot's check of the other direction
// takes 3.
struct Buffers {
    GuardedBuffer &key, &in, &out;
    Buffers(Reader& r)
        : key(Scratch(0, 1 + r.Byte() % 32)), in(Scratch(1, r.Byte() % 65)),
          out(Scratch(2, in.size())) {
        for (std::size_t i = 0; i < key.size(); ++i) key.data()[i] = r.Byte();
        for (std::size_t i = 0; i < in.size(); ++i) in.data()[i] = r.Byte();
        out.Fill(kUnwritten);
        keyCopy.assign(key.data(), key.data() + key.size());
        inCopy.assign(in.data(), in.data() + in.size());
    }
    std::vector<std::uint8_t> keyCopy, inCopy;

    // Inputs unchanged, nothing written in front of any buffer, and the
    // output written at most over its first `written` bytes.
    void CheckWrites(std::size_t written, const char* call) const {
        Check(key.Equals(keyCopy.data()) && in.Equals(inCopy.data()), call);
        Check(key.Intact() && in.Intact() && out.Intact(), call);
        Check(out.AllAre(kUnwritten, written), call);
    }
};

void Create(Reader& r) {
    Buffers b(r);
    std::int32_t keyLength = Hostile(r);
    const std::int32_t slot = Slot(r);
    if (SlotInRange(slot) && KeyIsRead(keyLength)) keyLength = Within(keyLength, b.key.size());
    const std::int32_t want = !SlotInRange(slot)          ? VELTRANO_SLOT_OUT_OF_RANGE
                              : !KeyIsRead(keyLength) ? VELTRANO_SLOT_KEY_SETUP_FAILED
                                                      : VELTRANO_OK;
    Check(Veltrano_CreateKeyStream(b.key.data(), keyLength, slot) == want, "create: wrong code");
    if (want == VELTRANO_OK) held[slot] = true;
    b.CheckWrites(0, "create wrote to a buffer");
}

void Release(Reader& r) {
    const std::int32_t slot = Slot(r);
    Check(Veltrano_ReleaseKeyStream(slot) ==
              (SlotInRange(slot) ? VELTRANO_OK : VELTRANO_SLOT_OUT_OF_RANGE),
          "release: wrong code");
    if (SlotInRange(slot)) held[slot] = false;
}

void StreamSlot(Reader& r, bool encrypt) {
    Buffers b(r);
    std::int32_t length = Hostile(r);
    const std::int32_t slot = Slot(r);
    const bool transforms = SlotInRange(slot) && length > 0 && held[slot];
    if (transforms) length = Within(length, b.in.size());
    const std::int32_t want = !SlotInRange(slot) ? VELTRANO_SLOT_OUT_OF_RANGE
                              : length <= 0      ? VELTRANO_OK
                              : !held[slot]      ? VELTRANO_SLOT_EMPTY
                                                 : VELTRANO_OK;
    const std::int32_t rc = encrypt ? Veltrano_EncryptionS(b.in.data(), b.out.data(), length, slot)
                                    : Veltrano_DecryptionS(b.in.data(), b.out.data(), length, slot);
    Check(rc == want, "slot stream: wrong code");
    b.CheckWrites(transforms ? static_cast<std::size_t>(length) : 0,
                  "slot stream wrote outside its range");
}

void OneShot(Reader& r, bool encrypt) {
    Buffers b(r);
    std::int32_t dataLength = Hostile(r);
    std::int32_t keyLength = Hostile(r);
    const bool keyRead = KeyIsRead(keyLength);
    if (keyRead) {
        keyLength = Within(keyLength, b.key.size());
        if (dataLength > 0) dataLength = Within(dataLength, b.in.size());
    }
    const auto call = encrypt ? Veltrano_Encryption : Veltrano_Decryption;
    const std::int32_t rc = call(b.in.data(), b.out.data(), b.key.data(), dataLength, keyLength);
    Check(rc == (keyRead ? VELTRANO_OK : VELTRANO_KEY_SETUP_FAILED), "one-shot: wrong code");
    const bool transforms = keyRead && dataLength > 0;
    b.CheckWrites(transforms ? static_cast<std::size_t>(dataLength) : 0,
                  "one-shot wrote outside its range");
    if (transforms) {  // and the other direction undoes it
        GuardedBuffer& back = Scratch(3, b.in.size());
        back.Fill(kUnwritten);
        const auto inverse = encrypt ? Veltrano_Decryption : Veltrano_Encryption;
        Check(inverse(b.out.data(), back.data(), b.key.data(), dataLength, keyLength) == VELTRANO_OK &&
                  std::memcmp(back.data(), b.in.data(), static_cast<std::size_t>(dataLength)) == 0,
              "one-shot: the other direction does not undo it");
    }
}

// The scratch files of the file calls, made once per process.
struct Files {
    fs::path dir, input, output, subdir;
    std::vector<std::uint8_t> content;
    Files() {
        std::error_code ec;
        const fs::path base = fs::temp_directory_path(ec);
        for (unsigned n = 0;; ++n) {
            dir = base / ("veltrano-fuzz-" + std::to_string(n));
            if (fs::create_directory(dir, ec)) break;
            Check(n < 100000, "cannot make a scratch directory");
        }
        input = dir / "in.bin";
        output = dir / "out.bin";
        subdir = dir / "subdir";
        fs::create_directory(subdir, ec);
        for (int i = 0; i < 77; ++i) content.push_back(static_cast<std::uint8_t>(i * 37 + 1));
        std::ofstream(input, std::ios::binary)
            .write(reinterpret_cast<const char*>(content.data()),
                   static_cast<std::streamsize>(content.size()));
    }
    ~Files() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

std::vector<std::uint8_t> Slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

void File(Reader& r, bool encrypt) {
    static Files files;
    GuardedBuffer& key = Scratch(0, 1 + r.Byte() % 32);
    for (std::size_t i = 0; i < key.size(); ++i) key.data()[i] = r.Byte();
    const std::uint8_t paths = r.Byte();
    std::int32_t keyLength = Hostile(r);
    const bool keyRead = KeyIsRead(keyLength);
    if (keyRead) keyLength = Within(keyLength, key.size());

    // Inputs: the file, a missing one, a directory, the empty path.
    const std::string inputs[] = {files.input.string(), (files.dir / "missing").string(),
                                  files.subdir.string(), ""};
    // Outputs: a new file, one in a missing directory, a directory, the input.
    const std::string outputs[] = {files.output.string(), (files.dir / "none" / "out").string(),
                                   files.subdir.string(), files.input.string()};
    const std::size_t i = paths % 4, o = paths / 4 % 4;
    std::error_code ec;
    fs::remove(files.output, ec);
    const auto call = encrypt ? Veltrano_FileEncryption : Veltrano_FileDecryption;
    const std::int32_t rc = call(inputs[i].c_str(), outputs[o].c_str(), key.data(), keyLength);
    const std::int32_t want = i != 0     ? VELTRANO_FILE_INPUT_NOT_OPENED
                              : o != 0   ? VELTRANO_FILE_OUTPUT_NOT_OPENED
                              : !keyRead ? VELTRANO_FILE_KEY_SETUP_FAILED
                                         : VELTRANO_OK;
    Check(rc == want, "file: wrong code");
    Check(Slurp(files.input) == files.content, "file: the input changed");
    Check(key.Intact(), "file: wrote in front of the key");
    if (want == VELTRANO_OK || want == VELTRANO_FILE_KEY_SETUP_FAILED) {
        std::vector<std::uint8_t> expected;
        if (want == VELTRANO_OK) {
            expected.resize(files.content.size());
            const auto oneShot = encrypt ? Veltrano_Encryption : Veltrano_Decryption;
            oneShot(files.content.data(), expected.data(), key.data(),
                    static_cast<std::int32_t>(files.content.size()), keyLength);
        }
        Check(fs::exists(files.output) && Slurp(files.output) == expected,
              "file: the output is not as documented");
    } else {
        Check(!fs::exists(files.output), "file: an output appeared after a failure to open");
    }
}

void Versions() {
    const char* v = Veltrano_GetVersion();
    const char* d = Veltrano_GetDevelopmentVersion();
    const char* c = Veltrano_GetCopyright();
    Check(v == Veltrano_GetVersion() && d == Veltrano_GetDevelopmentVersion() &&
              c == Veltrano_GetCopyright(),
          "a version query moved");
    Check(std::strcmp(v, "Veltrano-w Version " VELTRANO_VERSION_SHORT) == 0 &&
              std::strcmp(d, "Veltrano-w Ver" VELTRANO_VERSION_SHORT) == 0,
          "a version string changed");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    veltrano::fuzz::g_input = data;
    veltrano::fuzz::g_inputSize = size;
    Reader r(data, size);
    for (std::size_t calls = 0; calls < kMaxCalls && r.left() > 0; ++calls) {
        switch (r.Byte() % 10) {
            case 0: Create(r); break;
            case 1: Release(r); break;
            case 2: StreamSlot(r, true); break;
            case 3: StreamSlot(r, false); break;
            case 4: OneShot(r, true); break;
            case 5: OneShot(r, false); break;
            case 6: File(r, true); break;
            case 7: File(r, false); break;
            case 8: Versions(); break;
            default: {  // every held slot still streams
                std::uint8_t in[5] = {1, 2, 3, 4, 5}, out[5];
                for (std::int32_t s = 0; s < VELTRANO_SLOT_COUNT; ++s)
                    if (held[s])
                        Check(Veltrano_EncryptionS(in, out, 5, s) == VELTRANO_OK,
                              "a held slot broke");
            }
        }
    }
    // Each input starts from empty slots.
    for (std::int32_t s = 0; s < VELTRANO_SLOT_COUNT; ++s) {
        Check(Veltrano_ReleaseKeyStream(s) == VELTRANO_OK, "release: wrong code");
        held[s] = false;
    }
    return 0;
}
