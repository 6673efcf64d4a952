// veltrano::AtomicFile on Windows, under Wine: the target holds all of the
// bytes or what it held before, never part of them; the source is refused
// under any of its names; what is no regular file is never replaced; and
// names that a narrow string or a 260-character buffer would lose work.
#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "support.h"
#include "veltrano.hpp"

namespace {

namespace fs = std::filesystem;
using veltrano::AtomicFile;

// Every helper takes the \\?\ form, so that long names work here whatever
// the code under test does with them.
std::wstring Extended(const fs::path& path) {
    if (path.native().rfind(L"\\\\?\\", 0) == 0) return path.native();
    return L"\\\\?\\" + fs::absolute(path).native();
}

void Put(const fs::path& path, std::string_view bytes) {
    const HANDLE file = ::CreateFileW(Extended(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE) << ::GetLastError();
    DWORD written = 0;
    EXPECT_TRUE(::WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr));
    ::CloseHandle(file);
}

std::optional<std::string> Get(const fs::path& path) {
    const HANDLE file = ::CreateFileW(Extended(path).c_str(), GENERIC_READ,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                      OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return std::nullopt;
    std::string bytes;
    char block[4096];
    DWORD got = 0;
    while (::ReadFile(file, block, sizeof block, &got, nullptr) && got > 0) bytes.append(block, got);
    ::CloseHandle(file);
    return bytes;
}

// The names in a directory, temporaries and all.
std::vector<std::wstring> Names(const fs::path& dir) {
    std::vector<std::wstring> names;
    WIN32_FIND_DATAW entry;
    const HANDLE find = ::FindFirstFileW((Extended(dir) + L"\\*").c_str(), &entry);
    if (find == INVALID_HANDLE_VALUE) return names;
    do {
        const std::wstring name = entry.cFileName;
        if (name != L"." && name != L"..") names.push_back(name);
    } while (::FindNextFileW(find, &entry));
    ::FindClose(find);
    return names;
}

std::errc CodeOf(const std::function<void()>& step) {
    try {
        step();
    } catch (const fs::filesystem_error& e) {
        for (const std::errc code : {std::errc::file_exists, std::errc::invalid_argument, std::errc::is_a_directory,
                                     std::errc::permission_denied})
            if (e.code() == code) return code;
        ADD_FAILURE() << "unexpected error: " << e.what();
    }
    return std::errc{};
}

void Commit(const fs::path& target, std::string_view bytes, const AtomicFile::Options& options = {}) {
    AtomicFile out(target, options);
    out.write(std::as_bytes(std::span(bytes.data(), bytes.size())));
    out.commit();
}

class AtomicFileWindows : public ::testing::Test {
protected:
    veltrano::test::TempDir tmp;
    const fs::path dir = fs::path(tmp.Path("d"));
    void SetUp() override { ASSERT_TRUE(::CreateDirectoryW(Extended(dir).c_str(), nullptr)); }
};

// Bytes that text mode would change: \n, \r\n, ^Z (an end of file to the
// C runtime's text mode) and NUL.
constexpr std::string_view kBinary("a\nb\r\nc\x1a" "d\0e", 10);

TEST_F(AtomicFileWindows, NamesTheTargetOnlyWhenComplete) {
    const fs::path target = dir / L"out.bin";
    {
        AtomicFile out(target, {});
        out.write(std::as_bytes(std::span(kBinary.data(), 5)));
        // fd() is a C runtime descriptor in binary mode.
        ASSERT_EQ(::_write(out.fd(), kBinary.data() + 5, 5), 5);
        EXPECT_FALSE(Get(target));
        const auto during = Names(dir);
        ASSERT_EQ(during.size(), 1u);
        EXPECT_EQ(during[0].rfind(L".out.bin.veltrano-", 0), 0u);
        out.commit();
        EXPECT_EQ(out.fd(), -1);
    }
    EXPECT_EQ(Get(target), std::string(kBinary));
    EXPECT_EQ(Names(dir), std::vector<std::wstring>{L"out.bin"});
}

TEST_F(AtomicFileWindows, LeavesNothingOfAnUnfinishedFile) {
    const fs::path kept = dir / L"kept.txt";
    Put(kept, "old");
    {
        // Written, never committed.
        AtomicFile fresh(dir / L"new.txt", {});
        fresh.write(std::as_bytes(std::span(kBinary)));
        AtomicFile replacing(kept, {.overwrite = true});
        replacing.write(std::as_bytes(std::span(kBinary)));
    }
    EXPECT_EQ(Names(dir), std::vector<std::wstring>{L"kept.txt"});
    EXPECT_EQ(Get(kept), "old");

    // A name that appears while the file is written is never replaced.
    const fs::path late = dir / L"late.txt";
    EXPECT_EQ(CodeOf([&] {
                  AtomicFile out(late, {});
                  out.write(std::as_bytes(std::span(kBinary)));
                  Put(late, "theirs");
                  out.commit();
              }),
              std::errc::file_exists);
    EXPECT_EQ(Get(late), "theirs");
    EXPECT_EQ(Names(dir).size(), 2u);
}

// The death test's child runs this test again from its start: it finds the
// parent's directory in the environment instead of making one of its own.
TEST(AtomicFileWindowsKilled, LeavesNothingWhenTheProcessIsKilled) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    constexpr const wchar_t* kVariable = L"VELTRANO_TEST_KILLED_DIR";
    std::optional<veltrano::test::TempDir> tmp;
    fs::path dir;
    if (const wchar_t* inherited = ::_wgetenv(kVariable)) {
        dir = inherited;
    } else {
        tmp.emplace();
        dir = fs::path(tmp->Path("d"));
        ASSERT_TRUE(::CreateDirectoryW(Extended(dir).c_str(), nullptr));
        ASSERT_TRUE(::SetEnvironmentVariableW(kVariable, dir.c_str()));
    }
    EXPECT_EXIT(
        {
            AtomicFile out(dir / L"killed.txt", {});
            out.write(std::as_bytes(std::span(kBinary)));
            ::TerminateProcess(::GetCurrentProcess(), 7);
        },
        ::testing::ExitedWithCode(7), "");
    ::SetEnvironmentVariableW(kVariable, nullptr);
    EXPECT_EQ(Names(dir), std::vector<std::wstring>{});
}

TEST_F(AtomicFileWindows, ReplacesAnExistingFileOnlyWhenAllowed) {
    struct Case {
        const char* name;
        DWORD attributes;
        bool overwrite;
        std::errc refused;  // {} when replaced
    };
    const Case cases[] = {
        {"plain, no overwrite", FILE_ATTRIBUTE_NORMAL, false, std::errc::file_exists},
        {"plain, overwrite", FILE_ATTRIBUTE_NORMAL, true, std::errc{}},
        // Windows never replaces a read-only file; Wine would, so it is
        // refused before the rename as Windows would refuse it there.
        {"read-only, no overwrite", FILE_ATTRIBUTE_READONLY, false, std::errc::file_exists},
        {"read-only, overwrite", FILE_ATTRIBUTE_READONLY, true, std::errc::permission_denied},
        // A replaced file keeps how it is shown, as it keeps who may read it.
        {"hidden, overwrite", FILE_ATTRIBUTE_HIDDEN, true, std::errc{}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path target = dir / L"existing.txt";
        Put(target, "old");
        ASSERT_TRUE(::SetFileAttributesW(Extended(target).c_str(), c.attributes));
        // A refusal comes before anything is written.
        if (c.refused == std::errc{})
            Commit(target, "new", {.overwrite = c.overwrite});
        else
            EXPECT_EQ(CodeOf([&] { AtomicFile out(target, {.overwrite = c.overwrite}); }), c.refused);
        EXPECT_EQ(Get(target), c.refused == std::errc{} ? "new" : "old");
        EXPECT_EQ(::GetFileAttributesW(Extended(target).c_str()) & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN),
                  c.attributes & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN));
        EXPECT_EQ(Names(dir), std::vector<std::wstring>{L"existing.txt"});
        ::SetFileAttributesW(Extended(target).c_str(), FILE_ATTRIBUTE_NORMAL);
        ::DeleteFileW(Extended(target).c_str());
    }
}

TEST_F(AtomicFileWindows, RefusesToReplaceAFileHeldOpen) {
    const fs::path target = dir / L"held.txt";
    Put(target, "old");
    // As another program holds it: reading and writing shared, not deleting.
    const HANDLE held = ::CreateFileW(Extended(target).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                      nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    EXPECT_EQ(CodeOf([&] { Commit(target, "new", {.overwrite = true}); }), std::errc::permission_denied);
    ::CloseHandle(held);
    EXPECT_EQ(Get(target), "old");
    EXPECT_EQ(Names(dir), std::vector<std::wstring>{L"held.txt"});
}

TEST_F(AtomicFileWindows, RefusesTheSourceUnderAnyOfItsNames) {
    const fs::path input = dir / L"Input File.txt";
    Put(input, "plaintext");
    const fs::path link = dir / L"link.txt";
    ASSERT_TRUE(::CreateHardLinkW(Extended(link).c_str(), Extended(input).c_str(), nullptr));
    wchar_t shortName[MAX_PATH] = {};
    const bool hasShortName = ::GetShortPathNameW(input.c_str(), shortName, MAX_PATH) != 0 &&
                              fs::path(shortName).filename() != input.filename();
    std::wstring slashes = input.native();
    for (auto& c : slashes)
        if (c == L'\\') c = L'/';
    const wchar_t* const here = L".\\INPUT FILE.TXT";

    const int source = ::_wopen(input.c_str(), _O_RDONLY | _O_BINARY);
    ASSERT_GE(source, 0);
    wchar_t saved[MAX_PATH];
    ::GetCurrentDirectoryW(MAX_PATH, saved);
    ASSERT_TRUE(::SetCurrentDirectoryW(dir.c_str()));
    std::vector<std::pair<const char*, fs::path>> names = {
        {"the same path", input},
        {"another case", dir / L"INPUT FILE.TXT"},
        {"a hard link", link},
        {"the \\\\?\\ form", fs::path(Extended(input))},
        {"forward slashes", fs::path(slashes)},
        {"relative to the current directory", fs::path(here)},
    };
    if (hasShortName) names.emplace_back("the short name", fs::path(shortName));
    for (const auto& [what, name] : names) {
        SCOPED_TRACE(what);
        for (const bool overwrite : {false, true}) {
            try {
                AtomicFile out(name, {.overwrite = overwrite, .source = source});
                ADD_FAILURE() << "not refused";
            } catch (const fs::filesystem_error& e) {
                EXPECT_TRUE(e.code() == std::errc::invalid_argument) << e.what();
                EXPECT_NE(std::string_view(e.what()).find("the output is the input"), std::string_view::npos)
                    << e.what();
            }
        }
    }
    // Another file is no input.
    Commit(dir / L"other.txt", "new", {.source = source});
    ::SetCurrentDirectoryW(saved);
    ::_close(source);
    EXPECT_EQ(Get(input), "plaintext");
    EXPECT_EQ(Names(dir).size(), 3u);
}

TEST_F(AtomicFileWindows, NeverReplacesWhatIsNoRegularFile) {
    const fs::path sub = dir / L"sub";
    ASSERT_TRUE(::CreateDirectoryW(Extended(sub).c_str(), nullptr));
    const std::pair<fs::path, std::errc> cases[] = {
        {sub, std::errc::is_a_directory},
        {fs::path(sub.native() + L"\\"), std::errc::is_a_directory},
        // The system reads these as devices wherever they stand.
        {fs::path(L"NUL"), std::errc::invalid_argument},
        {dir / L"CON", std::errc::invalid_argument},
        {fs::path(L"\\\\.\\NUL"), std::errc::invalid_argument},
    };
    for (const auto& [target, refused] : cases) {
        SCOPED_TRACE(target.string());
        for (const bool overwrite : {false, true})
            EXPECT_EQ(CodeOf([&] { Commit(target, "new", {.overwrite = overwrite}); }), refused);
    }
    EXPECT_EQ(Names(dir), std::vector<std::wstring>{L"sub"});
    EXPECT_EQ(Names(sub), std::vector<std::wstring>{});
}

TEST_F(AtomicFileWindows, TakesNamesANarrowStringOrAShortBufferWouldLose) {
    // Beyond 260 characters: directories of 60, made through the \\?\ form.
    fs::path deep = dir;
    std::vector<fs::path> made;
    while (deep.native().size() < 300) {
        deep /= std::wstring(60, L'd');
        ASSERT_TRUE(::CreateDirectoryW(Extended(deep).c_str(), nullptr));
        made.push_back(deep);
    }
    const std::vector<std::pair<const char*, fs::path>> cases = {
        {"Japanese", dir / L"\u6697\u53f7\u5316.txt"},
        {"Cyrillic", dir / L"\u0428\u0438\u0444\u0440.txt"},
        {"an emoji, a surrogate pair", dir / L"key \U0001F511.bin"},
        // The temporary's name is cut to fit, the target's is whole.
        {"255 characters", dir / std::wstring(255, L'n')},
        {"a long path", deep / L"out.bin"},
        {"a long path in the \\\\?\\ form", fs::path(Extended(deep / L"out2.bin"))},
    };
    for (const auto& [what, target] : cases) {
        SCOPED_TRACE(what);
        Commit(target, kBinary);
        EXPECT_EQ(Get(target), std::string(kBinary));
        const auto names = Names(target.parent_path());
        EXPECT_NE(std::find(names.begin(), names.end(), target.filename().native()), names.end());
    }
    EXPECT_EQ(Names(deep).size(), 2u);
    // Long paths are the one thing the kit's cleanup cannot remove.
    ::DeleteFileW(Extended(deep / L"out.bin").c_str());
    ::DeleteFileW(Extended(deep / L"out2.bin").c_str());
    for (auto it = made.rbegin(); it != made.rend(); ++it) EXPECT_TRUE(::RemoveDirectoryW(Extended(*it).c_str()));
}

}  // namespace
