// Key sources on POSIX. A key is never taken from the command line, where
// other users and shell histories can see it.
#include "keys.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "cleanup.h"
#include "descriptors.h"
#include "errors.h"
#include "progress.h"
#include "veltrano.hpp"

namespace tool {
namespace {

// File systems whose permission bits are set for the whole mount and that
// chmod cannot change (FAT and exFAT sticks, NTFS, SMB shares), and FUSE,
// which may be any of them: their bits say nothing the owner can mend.
bool ModesAreTheMounts(int fd) {
    struct statfs fs {};
    if (::fstatfs(fd, &fs) != 0) return true;  // unknown: say nothing
    switch (static_cast<unsigned long>(fs.f_type)) {
        case 0x4d44:       // MSDOS_SUPER_MAGIC: msdos, vfat
        case 0x2011bab0:   // EXFAT_SUPER_MAGIC
        case 0x5346544e:   // NTFS_SB_MAGIC
        case 0x7366746e:   // NTFS3_SUPER_MAGIC
        case 0xff534d42:   // CIFS_SUPER_MAGIC
        case 0xfe534d42:   // SMB2_SUPER_MAGIC
        case 0x517b:       // SMB_SUPER_MAGIC
        case 0x65735546:   // FUSE_SUPER_MAGIC
            return true;
        default:
            return false;
    }
}

// As ssh does for its keys: a key file that others may read is said once,
// never refused, since the bytes are the caller's to use.
void WarnIfOpenToOthers(int fd, const struct stat& st, const std::string& path) {
    if (!S_ISREG(st.st_mode) || (st.st_mode & (S_IRGRP | S_IROTH)) == 0 || ModesAreTheMounts(fd)) return;
    Say(KeyFileOpenToOthers(path, static_cast<unsigned>(st.st_mode)));
}

void WriteAll(int fd, const char* text) {
    std::size_t size = std::strlen(text);
    while (size > 0) {
        const ssize_t n = ::write(fd, text, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // the prompt is a courtesy; reading still decides
        text += n;
        size -= static_cast<std::size_t>(n);
    }
}

// One line from the terminal with echo off, without its newline.
std::unique_ptr<SecretBuffer> ReadLine(int tty, const char* prompt) {
    termios saved{};
    const bool isTerminal = ::tcgetattr(tty, &saved) == 0;
    if (isTerminal) {
        RegisterTerminal(tty);
        termios quiet = saved;
        quiet.c_lflag &= static_cast<tcflag_t>(~(ECHO | ECHONL));
        // Typed ahead of the prompt would have been echoed: dropped.
        ::tcsetattr(tty, TCSAFLUSH, &quiet);
    }
    // Echo is off before the prompt shows, so nothing typed after it echoes.
    WriteAll(tty, prompt);
    auto line = std::make_unique<SecretBuffer>(kMaxKeySourceBytes + 1);
    int error = 0;
    bool ended = false;
    while (!ended && line->size < line->capacity()) {
        char c;
        const ssize_t n = ::read(tty, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) error = errno;
        if (n <= 0 || c == '\n') {
            ended = true;
        } else {
            line->data()[line->size++] = static_cast<std::byte>(c);
        }
        veltrano::secure_wipe(std::as_writable_bytes(std::span<char>(&c, 1)));
    }
    if (isTerminal) {
        ::tcsetattr(tty, TCSANOW, &saved);
        UnregisterTerminal();
    }
    WriteAll(tty, "\n");
    if (error != 0) throw CannotReadKey("/dev/tty", std::error_code(error, std::generic_category()));
    return line;
}

}  // namespace

std::unique_ptr<SecretBuffer> KeyFromFile(const std::string& path, bool fromStdin) {
    const std::string label = KeyFileNamed(path);
    const auto fail = [&](int error) { throw KeyFailure(label, std::error_code(error, std::generic_category())); };
    if (fromStdin) {
        try {
            RequireStandardStream(STDIN_FILENO, kStandardInput);
        } catch (const Error&) {
            fail(EBADF);
        }
    }
    Fd fd(fromStdin ? STDIN_FILENO : ::open(path.c_str(), O_RDONLY | O_CLOEXEC), !fromStdin);
    if (fd.get() < 0) fail(errno);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) fail(errno);
    if (S_ISDIR(st.st_mode)) fail(EISDIR);
    if (S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) > kMaxKeySourceBytes) throw KeyTooLong(label);
    // One byte past the limit tells an over-long pipe or device apart, and
    // bounds what is read from one that never ends.
    auto key = std::make_unique<SecretBuffer>(kMaxKeySourceBytes + 1);
    while (key->size < key->capacity()) {
        const ssize_t n = ::read(fd.get(), key->data() + key->size, key->capacity() - key->size);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) fail(errno);
        if (n == 0) break;
        key->size += static_cast<std::size_t>(n);
    }
    CheckKeySize(key->size, label);
    // Standard input is whatever the caller redirected: not this file's to judge.
    if (!fromStdin) WarnIfOpenToOthers(fd.get(), st, path);
    return key;
}

std::unique_ptr<SecretBuffer> KeyFromEnvironment(const std::string& name) {
    const std::string label = EnvironmentNamed(name);
    char* value = std::getenv(name.c_str());
    if (value == nullptr) throw KeyNotSet(label);
    const std::size_t size = std::strlen(value);
    CheckKeySize(size, label);
    auto key = std::make_unique<SecretBuffer>(size);
    std::memcpy(key->data(), value, size);
    key->size = size;
    // The process's own copy goes; what the parent holds is out of reach.
    veltrano::secure_wipe(std::as_writable_bytes(std::span<char>(value, size)));
    ::unsetenv(name.c_str());
    return key;
}

std::unique_ptr<SecretBuffer> KeyFromPrompt(bool confirm) {
    Fd tty(::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (tty.get() < 0) throw NoKeyGiven();
    return AskForKey(confirm, [&](const char* prompt) { return ReadLine(tty.get(), prompt); });
}

}  // namespace tool
