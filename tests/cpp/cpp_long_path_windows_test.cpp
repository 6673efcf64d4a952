// The \\?\ form the Windows file code names every file by: it must read a
// path as CreateFileW would (a different file would be written, or the
// input not recognised as the output), and keep a name a device.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "system/paths.h"

namespace {

using veltrano::system::DirectoryOf;
using veltrano::system::ExtendedPath;
using veltrano::system::IsDevicePath;
using veltrano::system::NameOf;

TEST(LongPathWindows, ReadsAPathAsCreateFileWould) {
    wchar_t saved[MAX_PATH];
    ::GetCurrentDirectoryW(MAX_PATH, saved);
    ASSERT_TRUE(::SetCurrentDirectoryW(L"C:\\windows"));
    const struct {
        const wchar_t* given;
        const wchar_t* read;
    } cases[] = {
        {L"a\\b.txt", L"\\\\?\\C:\\windows\\a\\b.txt"},
        {L"a/b/../c.txt", L"\\\\?\\C:\\windows\\a\\c.txt"},
        {L"..\\x.txt", L"\\\\?\\C:\\x.txt"},
        {L"\\x.txt", L"\\\\?\\C:\\x.txt"},
        {L"C:\\x\\.\\y\\z.txt", L"\\\\?\\C:\\x\\y\\z.txt"},
        // Win32 names lose trailing dots and spaces; the \\?\ form keeps them.
        {L"C:\\x\\name. .", L"\\\\?\\C:\\x\\name"},
        {L"\\\\server\\share\\f.txt", L"\\\\?\\UNC\\server\\share\\f.txt"},
        {L"\\\\?\\C:\\x\\..\\name. ", L"\\\\?\\C:\\x\\..\\name. "},
        {L"NUL", L"\\\\.\\NUL"},
        {L"C:\\x\\con", L"\\\\.\\con"},
        {L"\\\\.\\pipe\\p", L"\\\\.\\pipe\\p"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(std::wstring(c.given)));
        EXPECT_EQ(ExtendedPath(c.given), c.read);
    }
    // Past 260 characters, relative: the current directory joins it whole.
    const std::wstring deep(400, L'x');
    EXPECT_EQ(ExtendedPath(deep), L"\\\\?\\C:\\windows\\" + deep);
    ::SetCurrentDirectoryW(saved);
    EXPECT_EQ(ExtendedPath(L""), L"");
}

TEST(LongPathWindows, SplitsANameFromItsDirectory) {
    const struct {
        const wchar_t* path;
        const wchar_t* directory;
        const wchar_t* name;
        bool device;
    } cases[] = {
        {L"\\\\?\\C:\\d\\f.txt", L"\\\\?\\C:\\d\\", L"f.txt", false},
        // The root keeps its backslash: \\?\C: alone is the volume.
        {L"\\\\?\\C:\\f.txt", L"\\\\?\\C:\\", L"f.txt", false},
        {L"\\\\?\\C:\\", L"\\\\?\\C:\\", L"", false},
        {L"\\\\?\\C:", L"\\\\?\\", L"C:", true},
        {L"\\\\?\\UNC\\srv\\share\\f", L"\\\\?\\UNC\\srv\\share\\", L"f", false},
        // In the \\?\ form / is part of a name, not a separator.
        {L"\\\\?\\C:\\d\\a/b", L"\\\\?\\C:\\d\\", L"a/b", false},
        {L"\\\\.\\NUL", L"\\\\.\\", L"NUL", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(std::wstring(c.path)));
        EXPECT_EQ(DirectoryOf(c.path), c.directory);
        EXPECT_EQ(NameOf(c.path), c.name);
        EXPECT_EQ(IsDevicePath(c.path), c.device);
    }
}

}  // namespace
