// Many threads at once through every way in: each slot thread creates,
// streams and releases its own slots over and over, while other threads run
// one-shot calls and file operations on files of their own. Every output is
// checked against the known answers. A second test shares each prepared
// C++ key between many threads, a third runs the pump and the batch from
// several threads at once. The work is fixed in count, not time; under
// ThreadSanitizer it shows any state the calls share.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine.h"
#include "support.h"
#include "veltrano.h"
#include "veltrano.hpp"

namespace {

using veltrano::test::Bytes;
using veltrano::test::TransformVector;

constexpr int kSlotThreads = 16;
constexpr int kSlotsPerThread = VELTRANO_SLOT_COUNT / kSlotThreads;  // 6, none shared
constexpr int kSlotRounds = 24;
constexpr int kOneShotThreads = 2;
constexpr int kOneShotRounds = 12;
constexpr int kFileThreads = 2;
constexpr int kFileRounds = 4;

// The first mismatch any thread saw, and how many there were.
struct Failures {
    std::mutex mutex;
    int count = 0;
    std::string first;
    void Add(const std::string& what) {
        std::lock_guard lock(mutex);
        if (count++ == 0) first = what;
    }
};

std::string Describe(const char* way, const TransformVector& v) {
    return std::string(way) + (v.encrypt ? " encrypt" : " decrypt") + ", key " +
           std::to_string(v.key.size()) + " bytes, data " + std::to_string(v.input.size()) +
           " bytes";
}

// Streams a vector through a slot in pieces whose lengths cycle with the
// round, so threads cut differently from each other and from round to round.
bool ThroughSlot(std::int32_t slot, const TransformVector& v, int round) {
    Bytes out(v.input.size());
    std::size_t at = 0;
    for (std::size_t piece = 1 + static_cast<std::size_t>(round) % 7; at < out.size();
         piece = piece % 13 + 1) {
        const std::size_t n = std::min(piece * 3 + static_cast<std::size_t>(slot) % 5, out.size() - at);
        const auto len = static_cast<std::int32_t>(n);
        const std::int32_t rc =
            v.encrypt ? Veltrano_EncryptionS(v.input.data() + at, out.data() + at, len, slot)
                      : Veltrano_DecryptionS(v.input.data() + at, out.data() + at, len, slot);
        if (rc != VELTRANO_OK) return false;
        at += n;
    }
    return out == v.output;
}

void SlotWorker(int thread, const std::vector<TransformVector>& vectors, Failures& failures) {
    const std::int32_t firstSlot = thread * kSlotsPerThread;
    for (int round = 0; round < kSlotRounds; ++round) {
        for (std::size_t i = static_cast<std::size_t>(thread); i < vectors.size(); i += kSlotThreads) {
            const auto& v = vectors[i];
            const auto slot = firstSlot + static_cast<std::int32_t>((i + round) % kSlotsPerThread);
            const auto keyLength = static_cast<std::int32_t>(v.key.size());
            // Every other time over a stream already held, which it replaces.
            if (round % 2 == 1 && Veltrano_CreateKeyStream(v.key.data(), keyLength, slot) != VELTRANO_OK)
                failures.Add(Describe("slot create over a held one", v));
            if (Veltrano_CreateKeyStream(v.key.data(), keyLength, slot) != VELTRANO_OK ||
                !ThroughSlot(slot, v, round))
                failures.Add(Describe("slot", v));
            if (Veltrano_ReleaseKeyStream(slot) != VELTRANO_OK) failures.Add(Describe("slot release", v));
        }
    }
}

void OneShotWorker(int thread, const std::vector<TransformVector>& vectors, Failures& failures) {
    for (int round = 0; round < kOneShotRounds; ++round) {
        for (std::size_t i = static_cast<std::size_t>(thread); i < vectors.size(); i += kOneShotThreads) {
            const auto& v = vectors[i];
            Bytes out(v.input.size());
            const auto call = v.encrypt ? Veltrano_Encryption : Veltrano_Decryption;
            if (call(v.input.data(), out.data(), v.key.data(), static_cast<std::int32_t>(out.size()),
                     static_cast<std::int32_t>(v.key.size())) != VELTRANO_OK ||
                out != v.output)
                failures.Add(Describe("one-shot", v));
        }
    }
}

void FileWorker(int thread, const std::vector<TransformVector>& vectors, Failures& failures,
                const veltrano::test::TempDir& dir) {
    const std::string in = dir.Path("in-" + std::to_string(thread));
    const std::string out = dir.Path("out-" + std::to_string(thread));
    for (int round = 0; round < kFileRounds; ++round) {
        for (std::size_t i = static_cast<std::size_t>(thread); i < vectors.size(); i += kFileThreads) {
            const auto& v = vectors[i];
            veltrano::test::WriteFile(in, v.input);
            const auto call = v.encrypt ? Veltrano_FileEncryption : Veltrano_FileDecryption;
            if (call(in.c_str(), out.c_str(), v.key.data(),
                     static_cast<std::int32_t>(v.key.size())) != VELTRANO_OK ||
                veltrano::test::ReadFile(out) != v.output)
                failures.Add(Describe("file", v));
        }
    }
}

TEST(Stress, EveryWayInAtOnceGivesTheKnownAnswers) {
    auto vectors = veltrano::test::LoadTransformVectors();
    ASSERT_FALSE(vectors.empty());
    if (veltrano::kMixStart != 618033988) {
        // Another start value: the same inputs, with answers from one thread.
        for (auto& v : vectors) {
            const auto call = v.encrypt ? Veltrano_Encryption : Veltrano_Decryption;
            ASSERT_EQ(call(v.input.data(), v.output.data(), v.key.data(),
                           static_cast<std::int32_t>(v.input.size()),
                           static_cast<std::int32_t>(v.key.size())),
                      0);
        }
    }

    veltrano::test::TempDir dir;
    Failures failures;
    std::vector<std::thread> threads;
    for (int t = 0; t < kSlotThreads; ++t)
        threads.emplace_back(SlotWorker, t, std::cref(vectors), std::ref(failures));
    for (int t = 0; t < kOneShotThreads; ++t)
        threads.emplace_back(OneShotWorker, t, std::cref(vectors), std::ref(failures));
    for (int t = 0; t < kFileThreads; ++t)
        threads.emplace_back(FileWorker, t, std::cref(vectors), std::ref(failures), std::cref(dir));
    for (auto& t : threads) t.join();

    EXPECT_EQ(failures.count, 0) << "first: " << failures.first;
}

// Every thread uses the same prepared keys at once, for streams and one-shot
// calls: a Key is only read after construction.
TEST(Stress, OneKeySharedByManyThreads) {
    const auto vectors = veltrano::test::LoadTransformVectors();
    ASSERT_FALSE(vectors.empty());
    std::vector<veltrano::Key> keys;
    std::vector<std::vector<std::byte>> answers;
    for (const auto& v : vectors) {
        const auto key = std::as_bytes(std::span(v.key));
        const auto input = std::as_bytes(std::span(v.input));
        keys.emplace_back(key);
        answers.push_back(v.encrypt ? veltrano::encrypt(key, input) : veltrano::decrypt(key, input));
    }

    constexpr int kThreads = 8;
    constexpr int kRounds = 6;
    Failures failures;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < kRounds; ++round) {
                for (std::size_t i = 0; i < vectors.size(); ++i) {
                    const auto& v = vectors[i];
                    const auto input = std::as_bytes(std::span(v.input));
                    std::vector<std::byte> out(input.size());
                    veltrano::Stream stream(keys[i]);
                    // Cut where the thread and round say, so streams differ in step.
                    const std::size_t cut = std::min(input.size(), static_cast<std::size_t>(t + round));
                    for (const auto& [at, n] : {std::pair{std::size_t{0}, cut},
                                                std::pair{cut, input.size() - cut}}) {
                        if (v.encrypt)
                            stream.encrypt(input.subspan(at, n), std::span(out).subspan(at, n));
                        else
                            stream.decrypt(input.subspan(at, n), std::span(out).subspan(at, n));
                    }
                    const auto once = v.encrypt ? veltrano::encrypt(keys[i], input)
                                                : veltrano::decrypt(keys[i], input);
                    if (out != answers[i] || once != answers[i])
                        failures.Add(Describe("shared key", v));
                }
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.count, 0) << "first: " << failures.first;
}

// The pump's three threads, and the batch's threads with a file each
// (through the pump) or two (paired), from several threads at once under
// one shared Key, with the progress count and the failure callback: what
// the command does in a large run.
TEST(Stress, PumpsBatchesAndTreesAtOnce) {
    const veltrano::Key key(std::string_view("pumps and batches"));
    const auto encrypted = [&](const Bytes& data) {
        const auto bytes = veltrano::encrypt(key, std::as_bytes(std::span(data)));
        const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data());
        return Bytes(p, p + bytes.size());
    };
    veltrano::test::TempDir dir;
    const Bytes large = veltrano::test::PatternBytes((std::size_t{2} << 20) + 300'007, 1);  // round the ring
    const Bytes expected = encrypted(large);
    veltrano::test::WriteFile(dir.Path("large"), large);
    const std::size_t sizes[] = {70'001, 0, 5, 300'001, 4096, 1};
    std::vector<Bytes> answers;
    for (std::size_t i = 0; i < std::size(sizes); ++i) {
        const Bytes data = veltrano::test::PatternBytes(sizes[i], static_cast<std::uint32_t>(i + 2));
        veltrano::test::WriteFile(dir.Path("in" + std::to_string(i)), data);
        answers.push_back(encrypted(data));
    }

    constexpr int kRounds = 2;
    Failures failures;
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t) {
        // One stream from a file into a file.
        threads.emplace_back([&, t] {
            const std::string out = dir.Path("stream-" + std::to_string(t));
            for (int round = 0; round < kRounds; ++round) {
                const int in = open(dir.Path("large").c_str(), O_RDONLY | O_CLOEXEC);
                const int to = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
                std::atomic<std::uint64_t> progress{0};
                veltrano::Stream stream(key);
                const std::uint64_t carried =
                    veltrano::transform_stream(in, to, stream, veltrano::Direction::encrypt, {.progress = &progress});
                close(in);
                close(to);
                if (carried != large.size() || progress != large.size() || veltrano::test::ReadFile(out) != expected)
                    failures.Add("stream " + std::to_string(t));
            }
        });
    }
    for (const unsigned batchThreads : {8u, 2u}) {
        // All the files: a thread each, or two a thread; the last pair fails.
        threads.emplace_back([&, batchThreads] {
            const std::string tag = std::to_string(batchThreads);
            std::vector<veltrano::FilePair> pairs;
            for (std::size_t i = 0; i < std::size(sizes); ++i)
                pairs.emplace_back(dir.Path("in" + std::to_string(i)), dir.Path("out" + tag + "-" + std::to_string(i)));
            pairs.emplace_back(dir.Path("in0"), dir.Path("in1"));
            for (int round = 0; round < kRounds; ++round) {
                for (std::size_t i = 0; i < std::size(sizes); ++i) std::filesystem::remove(pairs[i].second);
                std::atomic<std::uint64_t> progress{0};
                std::vector<std::size_t> told;
                try {
                    veltrano::transform_files(pairs, key, veltrano::Direction::encrypt, {.sync = false},
                                              {.threads = batchThreads,
                                               .progress = &progress,
                                               .failed = [&](const veltrano::FileFailure& f) { told.push_back(f.index); }});
                    failures.Add("batch " + tag + ": no failure");
                } catch (const veltrano::FilesError& e) {
                    if (e.failures().size() != 1 || told != std::vector<std::size_t>{pairs.size() - 1})
                        failures.Add("batch " + tag + ": the failures");
                }
                std::uint64_t total = 0;
                for (std::size_t i = 0; i < std::size(sizes); ++i) {
                    total += sizes[i];
                    if (veltrano::test::ReadFile(pairs[i].second) != answers[i])
                        failures.Add("batch " + tag + ", file " + std::to_string(i));
                }
                if (progress != total) failures.Add("batch " + tag + ": progress");
            }
        });
    }
    // Two trees of the same files, each walked, its folders made and its
    // files run as one batch, beside the rest.
    for (std::size_t i = 0; i < std::size(sizes); ++i) {
        const std::filesystem::path folder =
            std::filesystem::path(dir.Path("tree")) / std::to_string(i % 3) / std::to_string(i % 2);
        std::filesystem::create_directories(folder);
        std::string name = "f";  // the file's index after it
        name += std::to_string(i);
        std::filesystem::copy_file(dir.Path("in" + std::to_string(i)), folder / name);
    }
    for (int t = 0; t < 2; ++t) {
        threads.emplace_back([&, t] {
            const std::string tag = "tree " + std::to_string(t);
            const std::filesystem::path out = dir.Path("tree-out-" + std::to_string(t));
            for (int round = 0; round < kRounds; ++round) {
                std::filesystem::remove_all(out);
                std::atomic<std::uint64_t> progress{0};
                const veltrano::TreeResult result =
                    veltrano::transform_tree(dir.Path("tree"), out, key, veltrano::Direction::encrypt, {.sync = false},
                                             {}, {.threads = 3, .progress = &progress});
                if (result.done.size() != std::size(sizes)) failures.Add(tag + ": files");
                for (const auto& [from, to] : result.done) {
                    const std::size_t i = std::stoul(from.filename().string().substr(1));
                    if (veltrano::test::ReadFile(to.string()) != answers[i])
                        failures.Add(tag + ", file " + std::to_string(i));
                }
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.count, 0) << "first: " << failures.first;
}

}  // namespace
