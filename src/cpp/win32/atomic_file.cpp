// The one writer of whole files, on Windows: a temporary beside the target
// that no other process can open and that the system deletes however this
// process ends, named only once it is complete.
//
// Every step is on a handle or on the target's \\?\ path fixed when the
// AtomicFile is made. The temporary is renamed through its own handle, so
// it is never closed, and so never open to another program (a virus
// scanner, an indexer), before it has the target's name.
//
// Marked for deletion, the temporary is as good as unnamed: nothing is left
// to clean up after a signal or a crash, so an Observer is never told of
// it (unnamed_ says it is marked). The Observer's lock is still held from
// its creation to its mark, and from its unmarking to its rename, so that
// a handler that takes the lock never ends the process in between.
#include <aclapi.h>
#include <fcntl.h>
#include <io.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#include "file_error.h"
#include "windows_error.h"
#include "output_directory.h"
#include "system/files.h"
#include "system/identity.h"
#include "system/paths.h"
#include "veltrano.hpp"

namespace veltrano {

namespace detail {

void ThrowWindows(FileError::Reason reason, const std::filesystem::path& path, DWORD error) {
    throw FileError(reason, path, std::error_code(static_cast<int>(error), std::system_category()));
}

// A batch keeps nothing of a directory across its files here: each file
// opens its target's directory on the \\?\ path it fixes when made, for
// the flush after its rename and the volume's name limit, and looks at its
// own target, since a sorted list of names cannot compare them as Windows
// does (case, short names). So no OutputDirectory is ever made, and every
// AtomicFile is one with its own.
class OutputDirectory {};

std::shared_ptr<const OutputDirectory> OpenOutputDirectory(const std::filesystem::path&, bool, std::size_t) {
    return nullptr;
}

}  // namespace detail

namespace {

namespace fs = std::filesystem;
using system::DirectoryOf;
using system::NameOf;
using detail::Throw;
using detail::ThrowWindows;
using Reason = FileError::Reason;
using system::HandleOf;
using UniqueHandle = system::Handle;

constexpr std::wstring_view kTag = L".veltrano-";
constexpr std::size_t kRandomDigits = 16;
// What NTFS, exFAT and FAT allow for one name, in UTF-16 code units, where
// the volume does not say.
constexpr DWORD kNameMax = 255;
// Attributes a replaced file passes on; read-only is refused instead.
constexpr DWORD kKeptAttributes = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

// ".<name>.veltrano-<digits>", the name cut short enough that the whole
// fits the volume's limit, never between the two halves of a surrogate pair.
std::wstring TemporaryName(const std::wstring& base, const std::string& digits, DWORD limit) {
    const std::size_t fixed = 1 + kTag.size() + kRandomDigits;
    std::size_t room = limit > fixed ? limit - fixed : 0;
    if (room < base.size() && room > 0 && base[room - 1] >= 0xD800 && base[room - 1] <= 0xDBFF) --room;
    std::wstring name = L".";
    name += base.substr(0, room);
    name += kTag;
    name.append(digits.begin(), digits.end());
    return name;
}

std::string RandomDigits() {
    static thread_local std::mt19937_64 random{std::random_device{}()};
    char digits[kRandomDigits + 1];
    std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(random()));
    return digits;
}

[[noreturn]] void ThrowNotRegular(const fs::path& target) {
    throw FileError(Reason::not_regular, target, std::make_error_code(std::errc::invalid_argument));
}

bool NotFound(DWORD error) { return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND; }

// What is at the target now, through the links it leads through: nothing
// (an empty handle), or a regular file on a disk, open for its attributes
// (and, with control, its access list). A directory is refused with
// EISDIR, anything else (a device, a pipe, a console) as no regular file.
// Neither access is subject to another program's sharing mode.
UniqueHandle OpenTarget(const std::wstring& extended, const fs::path& target, bool control = false) {
    UniqueHandle file(::CreateFileW(extended.c_str(), FILE_READ_ATTRIBUTES | (control ? READ_CONTROL : 0),
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!file) {
        const DWORD error = ::GetLastError();
        if (NotFound(error)) return file;
        ThrowWindows(Reason::write, target, error);
    }
    if (::GetFileType(file.get()) != FILE_TYPE_DISK) ThrowNotRegular(target);
    FILE_BASIC_INFO info{};
    if (!::GetFileInformationByHandleEx(file.get(), FileBasicInfo, &info, sizeof info))
        ThrowWindows(Reason::write, target, ::GetLastError());
    if (info.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) Throw(Reason::is_directory, target, EISDIR);
    return file;
}

DWORD AttributesOf(HANDLE file) {
    FILE_BASIC_INFO info{};
    return ::GetFileInformationByHandleEx(file, FileBasicInfo, &info, sizeof info) ? info.FileAttributes : 0;
}

// The system refuses to replace a read-only file; said before anything is
// written, and in the same words.
void RefuseReadOnly(HANDLE existing, const fs::path& target) {
    if (AttributesOf(existing) & FILE_ATTRIBUTE_READONLY)
        ThrowWindows(Reason::commit, target, ERROR_ACCESS_DENIED);
}

bool Dispose(HANDLE file, bool remove) {
    FILE_DISPOSITION_INFO info{};
    info.DeleteFile = remove ? TRUE : FALSE;
    return ::SetFileInformationByHandle(file, FileDispositionInfo, &info, sizeof info) != 0;
}

bool RenameTo(HANDLE file, const std::wstring& extended, bool replace) {
    std::vector<char> buffer(sizeof(FILE_RENAME_INFO) + extended.size() * sizeof(wchar_t));
    auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
    info->ReplaceIfExists = replace ? TRUE : FALSE;
    info->RootDirectory = nullptr;
    info->FileNameLength = static_cast<DWORD>(extended.size() * sizeof(wchar_t));
    std::memcpy(info->FileName, extended.data(), extended.size() * sizeof(wchar_t));
    return ::SetFileInformationByHandle(file, FileRenameInfo, info, static_cast<DWORD>(buffer.size())) != 0;
}

// A replaced file keeps what says who may use it, as a replaced POSIX file
// keeps its mode: its access list (inherited or its own, protected or not)
// where the volume keeps them, and its hidden, system and not-indexed
// attributes. When the list cannot be read, the file is not replaced: the
// new one would be open to whoever the directory lets in.
void KeepAccess(HANDLE existing, HANDLE temporary, bool persistentAcls, const fs::path& target) {
    if (persistentAcls) {
        PACL dacl = nullptr;
        PSECURITY_DESCRIPTOR descriptor = nullptr;
        DWORD rc = ::GetSecurityInfo(existing, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                                     nullptr, &descriptor);
        if (rc != ERROR_SUCCESS) ThrowWindows(Reason::commit, target, rc);
        SECURITY_DESCRIPTOR_CONTROL control = 0;
        DWORD revision = 0;
        ::GetSecurityDescriptorControl(descriptor, &control, &revision);
        const SECURITY_INFORMATION which = DACL_SECURITY_INFORMATION | ((control & SE_DACL_PROTECTED)
                                                                            ? PROTECTED_DACL_SECURITY_INFORMATION
                                                                            : UNPROTECTED_DACL_SECURITY_INFORMATION);
        rc = ::SetSecurityInfo(temporary, SE_FILE_OBJECT, which, nullptr, nullptr, dacl, nullptr);
        ::LocalFree(descriptor);
        if (rc != ERROR_SUCCESS) ThrowWindows(Reason::commit, target, rc);
    }
    const DWORD kept = AttributesOf(existing) & kKeptAttributes;
    if (kept == 0) return;
    FILE_BASIC_INFO info{};
    if (!::GetFileInformationByHandleEx(temporary, FileBasicInfo, &info, sizeof info))
        ThrowWindows(Reason::commit, target, ::GetLastError());
    info.FileAttributes = (info.FileAttributes & ~FILE_ATTRIBUTE_NORMAL) | kept;
    if (!::SetFileInformationByHandle(temporary, FileBasicInfo, &info, sizeof info))
        ThrowWindows(Reason::commit, target, ::GetLastError());
}

}  // namespace

AtomicFile::AtomicFile(const fs::path& target, const Options& options) : target_(target), options_(options) {
    extended_ = system::ExtendedPath(target_);
    if (extended_.empty()) ThrowWindows(Reason::open_directory, target_, ::GetLastError());
    if (system::IsDevicePath(extended_)) ThrowNotRegular(target_);
    if (NameOf(extended_).empty()) Throw(Reason::is_directory, target_, EISDIR);
    // The directory is opened once, for its flush after the rename and for
    // its name limit. A flush needs write access to it, which a user who
    // may add files may still lack: then the name's survival of a crash is
    // left to the file system's journal rather than the file refused.
    const std::wstring directory = DirectoryOf(extended_);
    const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    UniqueHandle dir;
    if (options_.sync)
        dir = UniqueHandle(::CreateFileW(directory.c_str(), GENERIC_WRITE | FILE_LIST_DIRECTORY, share, nullptr,
                                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!dir && (!options_.sync || ::GetLastError() == ERROR_ACCESS_DENIED))
        dir = UniqueHandle(::CreateFileW(directory.c_str(), FILE_LIST_DIRECTORY, share, nullptr, OPEN_EXISTING,
                                         FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!dir) ThrowWindows(Reason::open_directory, target_, ::GetLastError());
    if (!(AttributesOf(dir.get()) & FILE_ATTRIBUTE_DIRECTORY))
        Throw(Reason::open_directory, target_, ENOTDIR);
    dir_ = ::_open_osfhandle(reinterpret_cast<intptr_t>(dir.get()), _O_RDONLY);
    if (dir_ < 0) Throw(Reason::open_directory, target_, EMFILE);
    dir.release();
    try {
        // CreateFileW follows links, so every name of the source is caught.
        UniqueHandle existing = OpenTarget(extended_, target_);
        const HANDLE source = HandleOf(options_.source);
        if (existing && source != INVALID_HANDLE_VALUE && system::SameFile(existing.get(), source))
            throw FileError(Reason::same_file, target_, std::make_error_code(std::errc::invalid_argument));
        // A link that leads nowhere is a name in use too.
        if (!options_.overwrite && (existing || ::GetFileAttributesW(extended_.c_str()) != INVALID_FILE_ATTRIBUTES))
            Throw(Reason::exists, target_, EEXIST);
        if (existing) RefuseReadOnly(existing.get(), target_);
        create();
    } catch (...) {
        ::_close(dir_);
        dir_ = -1;
        throw;
    }
}

AtomicFile::AtomicFile(const fs::path& target) : AtomicFile(target, Options{}) {}

// The batch's start holds no directory here (see OutputDirectory above),
// and the source is compared by its handle, not by a POSIX status.
AtomicFile::AtomicFile(const fs::path& target, const Options& options, const detail::AtomicStart&)
    : AtomicFile(target, options) {}

AtomicFile::~AtomicFile() { discard(); }

fs::path AtomicFile::temporary_path() const {
    DWORD limit = 0;
    if (!::GetVolumeInformationByHandleW(HandleOf(dir_), nullptr, 0, nullptr, &limit, nullptr, nullptr, 0) ||
        limit == 0)
        limit = kNameMax;
    return fs::path(DirectoryOf(extended_) + TemporaryName(NameOf(extended_), temporary_, limit));
}

void AtomicFile::create() {
    auto guard = options_.observer ? options_.observer->lock() : std::unique_lock<std::mutex>();
    for (int attempt = 0; attempt < 100; ++attempt) {
        temporary_ = RandomDigits();
        const fs::path path = temporary_path();
        // Opened for this process alone (no sharing), and marked for
        // deletion at once: the system removes it when the last handle
        // closes, however the process ends, until commit() names it.
        UniqueHandle file(::CreateFileW(path.c_str(), GENERIC_WRITE | DELETE | READ_CONTROL | WRITE_DAC, 0,
                                        nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!file) {
            const DWORD error = ::GetLastError();
            temporary_.clear();
            if (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS) continue;
            ThrowWindows(Reason::create_temporary, target_, error);
        }
        if (!Dispose(file.get(), true)) {
            const DWORD error = ::GetLastError();
            file.reset();
            ::DeleteFileW(path.c_str());
            temporary_.clear();
            ThrowWindows(Reason::create_temporary, target_, error);
        }
        fd_ = ::_open_osfhandle(reinterpret_cast<intptr_t>(file.get()), _O_WRONLY | _O_BINARY);
        if (fd_ < 0) {
            temporary_.clear();
            Throw(Reason::create_temporary, target_, EMFILE);
        }
        file.release();
        unnamed_ = true;
        return;
    }
    Throw(Reason::create_temporary, target_, EEXIST);
}

void AtomicFile::write(std::span<const std::byte> bytes) {
    if (fd_ < 0) Throw(Reason::write, target_, EBADF);
    if (const auto error = system::WriteAll(HandleOf(fd_), bytes)) throw FileError(Reason::write, target_, error);
}

void AtomicFile::commit() {
    if (fd_ < 0) Throw(Reason::commit, target_, EBADF);
    const HANDLE file = HandleOf(fd_);
    DWORD flags = 0;
    const bool persistentAcls =
        ::GetVolumeInformationByHandleW(HandleOf(dir_), nullptr, 0, nullptr, nullptr, &flags, nullptr, 0) &&
        (flags & FILE_PERSISTENT_ACLS);
    // What appeared at the name meanwhile is checked as at the start; a file
    // there without overwrite is left to the rename to refuse.
    UniqueHandle existing = OpenTarget(extended_, target_, options_.overwrite && persistentAcls);
    if (existing && options_.overwrite) {
        RefuseReadOnly(existing.get(), target_);
        KeepAccess(existing.get(), file, persistentAcls, target_);
    }
    existing.reset();  // an open handle of ours would block the rename
    if (options_.sync && !::FlushFileBuffers(file)) ThrowWindows(Reason::commit, target_, ::GetLastError());

    {
        auto guard = options_.observer ? options_.observer->lock() : std::unique_lock<std::mutex>();
        // Kept, then named in one step: replacing only when overwrite is on,
        // so that a name that appeared meanwhile is never replaced. On
        // failure it is marked again, for discard() to remove.
        if (!Dispose(file, false)) ThrowWindows(Reason::commit, target_, ::GetLastError());
        unnamed_ = false;
        if (!RenameTo(file, extended_, options_.overwrite)) {
            const DWORD error = ::GetLastError();
            unnamed_ = Dispose(file, true);
            // A name that appeared meanwhile, without overwrite, is one in use.
            if (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS) Throw(Reason::exists, target_, EEXIST);
            ThrowWindows(Reason::commit, target_, error);
        }
        unnamed_ = false;
        temporary_.clear();
    }
    ::_close(fd_);
    fd_ = -1;
    // The name lives in the directory. It is in place now, so a failed
    // flush is no failure of the call, as on POSIX.
    if (options_.sync) (void)::FlushFileBuffers(HandleOf(dir_));
}

void AtomicFile::discard() noexcept {
    // Marked for deletion, closing its only handle removes it; one that lost
    // its mark in a failed commit goes by its name once closed.
    if (fd_ >= 0) ::_close(fd_);
    fd_ = -1;
    if (!unnamed_ && !temporary_.empty()) ::DeleteFileW(temporary_path().c_str());
    unnamed_ = false;
    temporary_.clear();
    if (dir_ >= 0) ::_close(dir_);
    dir_ = -1;
}

}  // namespace veltrano
