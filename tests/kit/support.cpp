#include "support.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>

#include "memory.h"

namespace veltrano::test {

Bytes FromHex(const std::string& hex) {
    if (hex.size() % 2 != 0) throw std::runtime_error("odd hex length");
    Bytes out(hex.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<std::uint8_t>(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
    return out;
}

Bytes FromString(const std::string& text) { return Bytes(text.begin(), text.end()); }

Bytes PatternBytes(std::size_t size, std::uint32_t seed) {
    Bytes out(size);
    std::uint32_t x = seed * 2654435761u + 1u;
    for (auto& b : out) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<std::uint8_t>(x >> 24);
    }
    return out;
}

namespace {

// Lines of "name=value name=value ..."; '#' starts a comment line.
std::vector<std::map<std::string, std::string>> LoadRecords(const std::string& file) {
    const std::string path = std::string(VELTRANO_TEST_VECTORS_DIR) + "/" + file;
    std::ifstream in(path);
    if (!in) throw std::runtime_error("cannot open " + path);
    std::vector<std::map<std::string, std::string>> records;
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line[0] == '#') continue;
        std::istringstream fields(line);
        std::map<std::string, std::string> record;
        std::string field;
        while (fields >> field) {
            const auto eq = field.find('=');
            if (eq == std::string::npos) throw std::runtime_error("bad field in " + path);
            record[field.substr(0, eq)] = field.substr(eq + 1);
        }
        records.push_back(std::move(record));
    }
    return records;
}

}  // namespace

std::vector<KeySetupVector> LoadKeySetupVectors() {
    std::vector<KeySetupVector> out;
    for (auto& r : LoadRecords("key-setup.txt"))
        out.push_back({FromHex(r.at("key")), FromHex(r.at("key-table")),
                       FromHex(r.at("feedback-table"))});
    return out;
}

std::vector<TransformVector> LoadTransformVectors() {
    std::vector<TransformVector> out;
    for (auto& r : LoadRecords("transform.txt"))
        out.push_back({r.at("direction") == "encrypt", FromHex(r.at("key")),
                       FromHex(r.at("input")), FromHex(r.at("output"))});
    return out;
}

namespace {

struct TrackerState {
    std::mutex mutex;
    std::map<void*, std::size_t> live;
    int allocations = 0;
    int failAt = -1;
    int actAt = -1;
    std::function<void()> action;
    bool failOn = false;  // every allocation from failAt on fails
    std::size_t releases = 0;
    std::size_t dirty = 0;
    std::size_t bad = 0;
    std::vector<std::size_t> releasedSizes;
};
TrackerState* g_state = nullptr;

void* TrackedAllocate(std::size_t size) {
    std::unique_lock lock(g_state->mutex);
    const int number = g_state->allocations++;
    if (number == g_state->actAt) {
        // Unlocked: the action may allocate through the library itself.
        const auto action = std::move(g_state->action);
        lock.unlock();
        action();
        lock.lock();
    }
    if (number == g_state->failAt || (g_state->failOn && number >= g_state->failAt)) return nullptr;
    // Zeroed, so that what a block holds at its release is what the
    // library left there: a block wiped only where it was filled is clean.
    void* block = std::calloc(1, size);
    if (block != nullptr) g_state->live[block] = size;
    return block;
}

void TrackedRelease(void* block, std::size_t size) {
    std::lock_guard lock(g_state->mutex);
    auto it = g_state->live.find(block);
    if (it == g_state->live.end() || it->second != size) {
        ++g_state->bad;  // unknown block, or released with the wrong size
        return;
    }
    const auto* bytes = static_cast<const std::uint8_t*>(block);
    for (std::size_t i = 0; i < size; ++i) {
        if (bytes[i] != 0) {
            ++g_state->dirty;
            break;
        }
    }
    ++g_state->releases;
    g_state->releasedSizes.push_back(size);
    g_state->live.erase(it);
    std::free(block);
}

}  // namespace

AllocTracker::AllocTracker() {
    g_state = new TrackerState;
    SetAllocHooks({TrackedAllocate, TrackedRelease});
}

AllocTracker::~AllocTracker() {
    SetAllocHooks({nullptr, nullptr});
    for (auto& [block, size] : g_state->live) std::free(block);
    delete g_state;
    g_state = nullptr;
}

void AllocTracker::FailAllocation(int number) {
    std::lock_guard lock(g_state->mutex);
    g_state->failAt = g_state->allocations + number;
    g_state->failOn = false;
}

void AllocTracker::FailAllocationsFrom(int number) {
    std::lock_guard lock(g_state->mutex);
    g_state->failAt = g_state->allocations + number;
    g_state->failOn = true;
}

void AllocTracker::AtAllocation(int number, std::function<void()> action) {
    std::lock_guard lock(g_state->mutex);
    g_state->actAt = g_state->allocations + number;
    g_state->action = std::move(action);
}

int AllocTracker::allocations() const {
    std::lock_guard lock(g_state->mutex);
    return g_state->allocations;
}

std::size_t AllocTracker::liveBlocks() const {
    std::lock_guard lock(g_state->mutex);
    return g_state->live.size();
}

std::size_t AllocTracker::releases() const {
    std::lock_guard lock(g_state->mutex);
    return g_state->releases;
}

std::size_t AllocTracker::dirtyReleases() const {
    std::lock_guard lock(g_state->mutex);
    return g_state->dirty;
}

std::size_t AllocTracker::badReleases() const {
    std::lock_guard lock(g_state->mutex);
    return g_state->bad;
}

bool AllocTracker::ReleasedSize(std::size_t size) const {
    std::lock_guard lock(g_state->mutex);
    for (auto s : g_state->releasedSizes)
        if (s == size) return true;
    return false;
}

TempDir::TempDir() {
    namespace fs = std::filesystem;
    // Names from random_device, not rand(): every test program would start
    // rand() from the same seed while ctest runs several at once, and one
    // that removes its directory between another's mkdir and that one's
    // check makes create_directory fail with EEXIST.
    static std::mutex mutex;
    static std::random_device random;
    static unsigned counter = 0;
    const auto base = fs::temp_directory_path();
    for (;;) {
        std::string name = "veltrano-test-";
        {
            std::lock_guard lock(mutex);
            name += std::to_string(random()) + "-" + std::to_string(counter++);
        }
        const auto candidate = base / name;
        std::error_code ec;
        if (fs::create_directory(candidate, ec)) {
            root_ = candidate.string();
            return;
        }
        if (ec && ec != std::errc::file_exists)
            throw fs::filesystem_error("cannot make a temporary directory", candidate, ec);
    }
}

TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
}

std::string TempDir::Path(const std::string& name) const {
    return (std::filesystem::path(root_) / name).string();
}

Bytes ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string ReadText(const std::string& path) {
    const Bytes bytes = ReadFile(path);
    return std::string(bytes.begin(), bytes.end());
}

void WriteFile(const std::string& path, const Bytes& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    if (!out) throw std::runtime_error("cannot write " + path);
}

void WriteKeyFile(const std::string& path, const Bytes& data) {
    WriteFile(path, data);
    std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

bool FileExists(const std::string& path) { return std::filesystem::exists(path); }

std::set<std::string> Names(const std::string& dir) {
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) names.insert(e.path().filename().string());
    return names;
}

}  // namespace veltrano::test
