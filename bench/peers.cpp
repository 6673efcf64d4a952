// The peers a user would otherwise pick, measured in the same run as the
// rows they are set against: OpenSSL's RC4, ChaCha20 and AES-256-CTR in
// memory (short messages with a fresh context each, and with one keyed
// once), memcpy as the ceiling, and as processes over the same files the
// `openssl enc` command and age, alone and under `xargs -P`, and `cp -r`.
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <optional>

#include "bench.h"

namespace bench {
namespace {

// RC4 lives in OpenSSL 3's legacy provider; loading it by hand means the
// default provider must be loaded by hand too.
const EVP_CIPHER* Cipher(const char* name) {
    static const bool loaded = OSSL_PROVIDER_load(nullptr, "legacy") != nullptr &&
                               OSSL_PROVIDER_load(nullptr, "default") != nullptr;
    return loaded ? EVP_CIPHER_fetch(nullptr, name, nullptr) : nullptr;
}

const std::uint8_t kIv[16] = {};

bool Init(EVP_CIPHER_CTX* ctx, const EVP_CIPHER* cipher) {
    const bool rc4 = EVP_CIPHER_get_key_length(cipher) == 16;
    const auto& key = rc4 ? Shared().key16 : Shared().key32;
    return EVP_EncryptInit_ex2(ctx, cipher, key.data(), rc4 ? nullptr : kIv, nullptr) == 1;
}

// A context keyed for the whole row, or nullptr, the row skipped, when the
// cipher is not available.
EVP_CIPHER_CTX* KeyedContext(benchmark::State& state, const char* name) {
    const EVP_CIPHER* cipher = Cipher(name);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    if (cipher == nullptr || ctx == nullptr || !Init(ctx, cipher)) {
        state.SkipWithError("cipher not available");
        EVP_CIPHER_CTX_free(ctx);
        return nullptr;
    }
    return ctx;
}

void PeerStream(benchmark::State& state, const char* name) {
    Buffers& b = Shared();
    EVP_CIPHER_CTX* ctx = KeyedContext(state, name);
    if (ctx == nullptr) return;
    for (auto _ : state) {
        int n = 0;
        EVP_EncryptUpdate(ctx, b.output.data(), &n, b.input.data(),
                          static_cast<int>(kBufferBytes));
        benchmark::ClobberMemory();
    }
    EVP_CIPHER_CTX_free(ctx);
    SetBytes(state, kBufferBytes);
}

// A fresh context, key setup and a short message: a one-shot call's peer.
void PeerOneShot(benchmark::State& state, const char* name, int bytes) {
    Buffers& b = Shared();
    const EVP_CIPHER* cipher = Cipher(name);
    if (cipher == nullptr) {
        state.SkipWithError("cipher not available");
        return;
    }
    for (auto _ : state) {
        EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
        int n = 0;
        if (ctx == nullptr || !Init(ctx, cipher) ||
            EVP_EncryptUpdate(ctx, b.output.data(), &n, b.input.data(), bytes) != 1)
            state.SkipWithError("cipher failed");
        EVP_CIPHER_CTX_free(ctx);
        benchmark::ClobberMemory();
    }
    SetBytes(state, static_cast<std::size_t>(bytes));
}

// One context keyed once and restarted for each message with a new IV: the
// peers' form of a prepared key.
void PeerReused(benchmark::State& state, const char* name, int bytes) {
    Buffers& b = Shared();
    EVP_CIPHER_CTX* ctx = KeyedContext(state, name);
    if (ctx == nullptr) return;
    for (auto _ : state) {
        int n = 0;
        if (EVP_EncryptInit_ex2(ctx, nullptr, nullptr, kIv, nullptr) != 1 ||
            EVP_EncryptUpdate(ctx, b.output.data(), &n, b.input.data(), bytes) != 1)
            state.SkipWithError("cipher failed");
        benchmark::ClobberMemory();
    }
    EVP_CIPHER_CTX_free(ctx);
    SetBytes(state, static_cast<std::size_t>(bytes));
}

void Memcpy(benchmark::State& state) {
    Buffers& b = Shared();
    for (auto _ : state) {
        std::memcpy(b.output.data(), b.input.data(), kBufferBytes);
        benchmark::ClobberMemory();
    }
    SetBytes(state, kBufferBytes);
}

// A peer program: the source that says it is installed, and its command
// line for one input and output.
struct Program {
    std::string name;    // the rows' name for it
    std::string source;  // its column in targets.tsv
    std::vector<std::string> (*args)(const std::string& input, const std::string& output);
};

std::vector<std::string> OpensslEnc(const char* cipher, const std::string& in, const std::string& out) {
    static const std::string openssl = FindProgram("openssl");
    return {openssl, "enc", cipher, "-K", PeerKeyHex(), "-iv", kZeroIvHex, "-in", in, "-out", out};
}

// age encrypts to a recipient: a key made once for the run, in its scratch
// directory.
std::string AgeRecipient() {
    static const std::string recipient = [] {
        const std::string keyFile = Files().dir + "/age-key";
        double cpu = 0;
        // It tells the public key on standard error too; the file has it.
        if (!RunProgram({FindProgram("age-keygen"), "-o", keyFile}, cpu, Start::Quiet()))
            return std::string();
        std::ifstream file(keyFile);
        const std::string mark = "# public key: ";
        for (std::string line; std::getline(file, line);)
            if (line.rfind(mark, 0) == 0) return line.substr(mark.size());
        return std::string();
    }();
    return recipient;
}

const Program kPrograms[] = {
    {"openssl-enc/aes-256-ctr", "openssl",
     [](const std::string& in, const std::string& out) { return OpensslEnc("-aes-256-ctr", in, out); }},
    {"openssl-enc/chacha20", "openssl",
     [](const std::string& in, const std::string& out) { return OpensslEnc("-chacha20", in, out); }},
    {"age", "age",
     [](const std::string& in, const std::string& out) {
         return std::vector<std::string>{FindProgram("age"), "-r", AgeRecipient(), "-o", out, in};
     }},
};

bool Installed(const std::string& source) {
    if (source == "openssl") return !FindProgram("openssl").empty();
    return !FindProgram("age").empty() && !FindProgram("age-keygen").empty();
}

// The program over the file rows' file, on the cores the run may use or on
// `cores` (0: the default ones).
void ProgramFile(benchmark::State& state, const Program& program, int cores) {
    FileSetup& f = Files();
    std::optional<OnCores> pin;
    if (cores > 0 && !pin.emplace(cores).pinned()) {
        state.SkipWithError("cannot pin to the cores");
        return;
    }
    const std::string output = f.dir + "/peer.out";
    ProgramLoop(state, program.args(f.input, output), {output}, f.bytes);
}

// `xargs -P cores` running the program once for each input, on that many
// cores: the peer of the command's -j.
void ProgramXargs(benchmark::State& state, const Program& program,
                  const std::vector<std::string>& inputs, std::size_t bytes, int cores) {
    FileSetup& f = Files();
    const OnCores pin(cores);
    if (!pin.pinned()) {
        state.SkipWithError("cannot pin to the cores");
        return;
    }
    const std::string list = f.dir + "/xargs-inputs";
    std::vector<std::string> outputs;
    {
        std::ofstream file(list);
        for (const std::string& input : inputs) {
            file << input << '\n';
            outputs.push_back(input + ".peer");
        }
    }
    std::vector<std::string> argv = {FindProgram("xargs"), "-P", std::to_string(cores), "-I", "{}"};
    for (std::string& a : program.args("{}", "{}.peer")) argv.push_back(std::move(a));
    ProgramLoop(state, argv, outputs, bytes, Start::FromFile(list));
}

// `cp -r` of the small files into a directory of its own, on `cores` cores:
// the peer of the command over the same files.
void CopyTree(benchmark::State& state, int cores) {
    const FileSet& set = Files().Small();
    const OnCores pin(cores);
    if (!pin.pinned()) {
        state.SkipWithError("cannot pin to the cores");
        return;
    }
    const std::string out = set.dir + "-copy";
    mkdir(out.c_str(), 0700);
    // Into the directory that is there: its contents, as the command's -O.
    ProgramLoop(state, {FindProgram("cp"), "-r", ".", out}, set.Paths(out), set.bytes(),
                Start::In(set.dir));
}

}  // namespace

std::vector<std::string> PeerSources() {
    std::vector<std::string> sources;
    for (const char* source : {"openssl", "age"})
        if (Installed(source)) sources.push_back(source);
    return sources;
}

Rows PeerRows() {
    const auto us = benchmark::kMicrosecond, ms = benchmark::kMillisecond;
    Rows rows;
    for (const char* cipher : {"RC4", "ChaCha20", "AES-256-CTR"})
        rows.push_back({std::string(cipher) + "/stream", [=](auto& s) { PeerStream(s, cipher); }});
    rows.push_back({"memcpy", Memcpy});
    // The short messages of the one-shot rows (OneShot/64, OneShot/1024).
    for (const char* cipher : {"RC4", "ChaCha20", "AES-256-CTR"})
        for (int bytes : {64, 1024})
            rows.push_back({std::string(cipher) + "/init+" + std::to_string(bytes),
                            [=](auto& s) { PeerOneShot(s, cipher, bytes); }, us});
    // And those of the prepared key's rows (Key/encrypt/64, Key/encrypt/1024).
    for (const char* cipher : {"ChaCha20", "AES-256-CTR"})
        for (int bytes : {64, 1024})
            rows.push_back({std::string(cipher) + "/reused+" + std::to_string(bytes),
                            [=](auto& s) { PeerReused(s, cipher, bytes); }, us});
    for (const Program& program : kPrograms) {
        if (!Installed(program.source)) continue;
        rows.push_back({program.name + "/file", [&](auto& s) { ProgramFile(s, program, 0); }, ms, true});
        rows.push_back(
            {program.name + "/file/cores:1", [&](auto& s) { ProgramFile(s, program, 1); }, ms, true});
        for (int n : kScalingCores) {
            if (n > AllowedCores()) continue;
            const std::string procs = std::to_string(n);
            rows.push_back({"xargs/" + program.name + "/files:" + std::to_string(kScalingFiles) +
                                "/procs:" + procs + "/cores:" + procs,
                            [&, n](auto& s) {
                                ProgramXargs(s, program, Files().Parts(kScalingFiles),
                                             Files().bytes / kScalingFiles * kScalingFiles, n);
                            },
                            ms, true});
        }
    }
    // The peer of the command's one file on two cores: the one the target names.
    if (Installed("openssl") && AllowedCores() >= 2)
        rows.push_back({kPrograms[0].name + "/file/cores:2", [](auto& s) { ProgramFile(s, kPrograms[0], 2); },
                        ms, true});
    // The wide batch's peer: the one the target names.
    if (Installed("openssl") && AllowedCores() >= kWideCores) {
        const std::string procs = std::to_string(kWideCores);
        rows.push_back({"xargs/" + kPrograms[0].name + "/files:" + std::to_string(kWideFiles) +
                            "/procs:" + procs + "/cores:" + procs,
                        [](auto& s) {
                            const FileSet& wide = Files().Wide();
                            ProgramXargs(s, kPrograms[0], wide.Paths(wide.dir), wide.bytes(),
                                         kWideCores);
                        },
                        ms, true});
    }
    rows.push_back({"cp-r/small-files/cores:1", [](auto& s) { CopyTree(s, 1); }, ms, true});
    if (AllowedCores() >= kWideCores) {
        const std::string cores = std::to_string(kWideCores);
        rows.push_back({"cp-r/small-files/cores:" + cores, [](auto& s) { CopyTree(s, kWideCores); },
                        ms, true});
    }
    return rows;
}

}  // namespace bench
