// veltrano::KeyRef, the one key parameter: every form of key a caller
// writes reaches every call and gives the same bytes, a bad key fails alike
// everywhere, and the data's form alone picks what the one-shot calls return.
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "one_shot.h"
#include "support.h"
#include "veltrano.hpp"

namespace {

namespace fs = std::filesystem;
using veltrano::test::Bytes;

// The call forms, checked as this file compiles. Each key form, a temporary
// or not, goes to the one-shot calls (text data returns std::string, byte
// data a byte vector), to Stream, and to the file and batch helpers, a
// brace-initialised array of pairs included.
template <typename Key, typename Data>
using Encrypted = decltype(veltrano::encrypt(std::declval<Key>(), std::declval<Data>()));
// Nothing here runs: decltype only asks for the return type. std::declval gives an rvalue for a
// plain type and an lvalue for a reference type, so std::string stands for a temporary key and
// const std::string& for a named one.
template <typename Key, typename Data>
using Decrypted = decltype(veltrano::decrypt(std::declval<Key>(), std::declval<Data>()));

using Pairs = std::vector<veltrano::FilePair>;

// Evaluates to false when a call returns another type or a Stream can't be constructed from Key. A
// call that doesn't accept Key at all is a compile error inside this initializer instead, so
// either way the build stops.
template <typename Key>
constexpr bool kTakenEverywhere =
    std::is_same_v<Encrypted<Key, std::string>, std::string> &&
    std::is_same_v<Encrypted<Key, const char (&)[5]>, std::string> &&
    std::is_same_v<Decrypted<Key, std::string_view>, std::string> &&
    std::is_same_v<Decrypted<Key, const char*>, std::string> &&
    std::is_same_v<Encrypted<Key, const std::vector<std::byte>&>, std::vector<std::byte>> &&
    std::is_same_v<Decrypted<Key, std::span<const std::byte>>, std::vector<std::byte>> &&
    std::is_same_v<Encrypted<Key, std::span<std::byte>>, std::vector<std::byte>> &&
    std::is_same_v<Decrypted<Key, const std::array<std::byte, 3>&>, std::vector<std::byte>> &&
    std::is_constructible_v<veltrano::Stream, Key> &&
    std::is_void_v<decltype(veltrano::encrypt_file("a", "b", std::declval<Key>()))> &&
    std::is_void_v<decltype(veltrano::transform_file("a", "b", std::declval<Key>(),
                                                     veltrano::Direction::decrypt))> &&
    std::is_void_v<decltype(veltrano::encrypt_files({{{"a", "b"}}}, std::declval<Key>()))> &&
    std::is_void_v<decltype(veltrano::decrypt_files(std::declval<const Pairs&>(),
                                                    std::declval<Key>(), {.sync = false}, 2))> &&
    std::is_void_v<decltype(veltrano::transform_files({{{"a", "b"}, {"c", "d"}}},
                                                      std::declval<Key>(),
                                                      veltrano::Direction::encrypt))>;

// Folds over the whole list with &&, so one failing key form makes the result false.
template <typename... Keys>
constexpr bool kAllTaken = (kTakenEverywhere<Keys> && ...);

// const char (&)[4] is the type of a three-character literal, whose fourth element is the
// terminator.
static_assert(kAllTaken<const char*, const char (&)[4], std::string, const std::string&,
                        std::string_view, std::vector<std::byte>, const std::vector<std::byte>&,
                        std::span<const std::byte>, std::span<std::byte>,
                        const std::array<std::byte, 4>&, const std::byte (&)[4],
                        const veltrano::Key&, veltrano::Key, veltrano::KeyRef>);
// A stream is made from a key on purpose only.
static_assert(!std::is_convertible_v<const char*, veltrano::Stream> &&
              !std::is_convertible_v<const veltrano::Key&, veltrano::Stream>);

// Copies by length, so zero bytes in the data stay in the string.
std::string Text(const Bytes& b) { return std::string(b.begin(), b.end()); }
// Returns a view, not a copy: b must outlive every use of the span.
std::span<const std::byte> AsBytes(const Bytes& b) { return std::as_bytes(std::span(b)); }

// What each call makes of data under one key: its output bytes.
using Call = std::function<Bytes(veltrano::KeyRef, const Bytes&)>;

// One row per call form, so both tests run the same list. A row takes a KeyRef, which means each
// key form is converted where the row is called, before the lambda body starts.
struct Calls {
    // Declared before rows, so it is built first and destroyed after the lambdas that use it.
    veltrano::test::TempDir dir;
    // The file rows capture this to reach dir, so a copied Calls would hold lambdas still pointing
    // at the first object.
    std::vector<std::pair<const char*, Call>> rows = {
        {"encrypt, bytes",
         [](veltrano::KeyRef key, const Bytes& data) {
             const auto out = veltrano::encrypt(key, AsBytes(data));
             // std::byte doesn't convert implicitly to std::uint8_t, so the result is read through
             // a cast pointer.
             const auto* p = reinterpret_cast<const std::uint8_t*>(out.data());
             return Bytes(p, p + out.size());
         }},
        {"encrypt, text",
         [](veltrano::KeyRef key, const Bytes& data) {
             const std::string out = veltrano::encrypt(key, Text(data));
             return Bytes(out.begin(), out.end());
         }},
        {"Stream",
         [](veltrano::KeyRef key, const Bytes& data) {
             veltrano::Stream stream(key);
             // Stream works in place, so it gets a copy and the caller's data stays as it was for
             // the next row.
             Bytes out = data;
             stream.encrypt(std::as_writable_bytes(std::span(out)));
             return out;
         }},
        {"encrypt_file",
         [this](veltrano::KeyRef key, const Bytes& data) {
             veltrano::test::WriteFile(dir.Path("in"), data);
             // Rows run many times in one directory. Removing the earlier output means the bytes
             // read back come from this call; fs::remove just returns false when there is nothing
             // to delete.
             fs::remove(dir.Path("file"));
             veltrano::encrypt_file(dir.Path("in"), dir.Path("file"), key, {.sync = false});
             return veltrano::test::ReadFile(dir.Path("file"));
         }},
        {"encrypt_files",
         [this](veltrano::KeyRef key, const Bytes& data) {
             veltrano::test::WriteFile(dir.Path("in"), data);
             fs::remove(dir.Path("batch"));
             // The innermost braces make one input and output pair, so this is a batch of one.
             veltrano::encrypt_files({{{dir.Path("in"), dir.Path("batch")}}}, key, {.sync = false});
             return veltrano::test::ReadFile(dir.Path("batch"));
         }},
    };
};

TEST(KeyRef, EveryFormOfTheKeyGivesTheSameBytesThroughEveryCall) {
    // The explicit length keeps the embedded zero: 7 characters, the zero and 3 more make 11.
    // Without it the string would end after "ref key".
    const std::string text("ref key\0NUL", 11);
    const Bytes keyBytes(text.begin(), text.end());
    // Both temporary spans view keyBytes, so their iterators form one valid range.
    const std::vector<std::byte> byteVector(AsBytes(keyBytes).begin(), AsBytes(keyBytes).end());
    const veltrano::Key prepared(text);
    const Bytes data = veltrano::test::PatternBytes(1001, 8);
    // Computed once by the test helper, outside the rows. It serves every form below that spells
    // the same 11 bytes.
    const Bytes want = veltrano::test::OneShot(keyBytes, data);
    Calls calls;
    for (const auto& [name, call] : calls.rows) {
        SCOPED_TRACE(name);
        EXPECT_EQ(call(text, data), want) << "std::string";
        EXPECT_EQ(call(std::string_view(text), data), want) << "std::string_view";
        EXPECT_EQ(call(byteVector, data), want) << "std::vector<std::byte>";
        EXPECT_EQ(call(AsBytes(keyBytes), data), want) << "std::span";
        EXPECT_EQ(call(prepared, data), want) << "a prepared Key";
        // A literal is its characters, without the terminator.
        EXPECT_EQ(call("ref", data),
                  veltrano::test::OneShot(veltrano::test::FromString("ref"), data));
    }
}

TEST(KeyRef, ABadKeyFailsAlikeInEveryCallBeforeAFileIsMade) {
    veltrano::Key moved("key");
    // Takes over the key, leaving moved in the moved-from state that the loop passes to each row.
    const veltrano::Key taker(std::move(moved));
    const Bytes data(5, 1);
    Calls calls;
    for (const auto& [name, call] : calls.rows) {
        SCOPED_TRACE(name);
        // The conversion to KeyRef happens inside the macro's statement, so an exception counts
        // whether the conversion or the call throws it.
        EXPECT_THROW(call(std::string_view(), data), std::invalid_argument);
        EXPECT_THROW(call(std::span<const std::byte>(), data), std::invalid_argument);
        // EXPECT_THROW also accepts derived types, and std::invalid_argument derives from
        // std::logic_error, so either one passes here.
        EXPECT_THROW(call(moved, data), std::logic_error);  // NOLINT: moved from on purpose
        // No call in this test is meant to succeed, so neither output path should exist after any
        // row, including the rows that write no files.
        EXPECT_FALSE(veltrano::test::FileExists(calls.dir.Path("file")));
        EXPECT_FALSE(veltrano::test::FileExists(calls.dir.Path("batch")));
    }
}

}  // namespace
