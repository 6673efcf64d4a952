// Data held as text: std::string in, std::string out, the bytes of the
// byte-span calls, for every form of the key and both directions.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "support.h"
#include "veltrano.hpp"

namespace {

std::span<const std::byte> AsBytes(std::string_view s) {
    return std::as_bytes(std::span(s.data(), s.size()));
}
std::string AsText(const std::vector<std::byte>& v) {
    return std::string(reinterpret_cast<const char*>(v.data()), v.size());
}

TEST(TextData, StringInStringOutGivesTheSpanCallsBytes) {
    const std::string keyText("text key\0NUL", 12);
    const veltrano::Key prepared(keyText);
    const std::vector<std::byte> keyBytes(AsBytes(keyText).begin(), AsBytes(keyText).end());
    // Sizes around word boundaries, and text with NUL and high bytes in it.
    std::vector<std::string> texts = {"", "a", "abc", "abcd", "hello, world", std::string("\0\xff\x80z\0", 5)};
    const auto pattern = veltrano::test::PatternBytes(4099, 3);
    texts.emplace_back(reinterpret_cast<const char*>(pattern.data()), pattern.size());
    // Each form of the key: the text call under it, in one direction.
    struct Row {
        const char* form;
        std::function<std::string(const std::string&, bool)> call;
    };
    const Row rows[] = {
        {"text key", [&](const std::string& d, bool enc) {
             return enc ? veltrano::encrypt(keyText, d) : veltrano::decrypt(keyText, d); }},
        {"byte key", [&](const std::string& d, bool enc) {
             return enc ? veltrano::encrypt(std::span(keyBytes), d) : veltrano::decrypt(std::span(keyBytes), d); }},
        {"prepared key", [&](const std::string& d, bool enc) {
             return enc ? veltrano::encrypt(prepared, d) : veltrano::decrypt(prepared, d); }},
    };
    for (const Row& row : rows) {
        for (const std::string& text : texts) {
            SCOPED_TRACE(testing::Message() << row.form << ", " << text.size() << " bytes");
            const std::string cipher = row.call(text, true);
            EXPECT_EQ(cipher, AsText(veltrano::encrypt(std::span(keyBytes), AsBytes(text))));
            EXPECT_EQ(row.call(text, false), AsText(veltrano::decrypt(std::span(keyBytes), AsBytes(text))));
            EXPECT_EQ(row.call(cipher, false), text);
        }
    }
}

TEST(TextData, ALiteralIsItsCharactersWithoutTheTerminator) {
    EXPECT_EQ(veltrano::encrypt("key", "data"), veltrano::encrypt(std::string("key"), std::string("data")));
    EXPECT_EQ(veltrano::encrypt("key", "data").size(), 4u);
    EXPECT_THROW(veltrano::encrypt("", "data"), std::invalid_argument);
    veltrano::Key moved("key");
    const veltrano::Key taker(std::move(moved));
    EXPECT_THROW(veltrano::encrypt(moved, "data"), std::logic_error);  // NOLINT: moved from on purpose
}

}  // namespace
