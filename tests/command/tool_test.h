// The command's tests' common ground: a scratch directory with a key file
// whose bytes no typed key has, and a terminal on the command's side. One
// fixture for every tool_*.cpp file, so that each test keeps its name.
#pragma once

#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "one_shot.h"
#include "support_process.h"

namespace veltrano::test::command {

namespace fs = std::filesystem;
using veltrano::test::Bytes;
using veltrano::test::Names;
using veltrano::test::OneShot;
using veltrano::test::Result;
using veltrano::test::RunTool;
using veltrano::test::FileExists;
using veltrano::test::PatternBytes;
using veltrano::test::ReadFile;
using veltrano::test::WriteFile;

// The key file's bytes: a NUL and the trailing newline are part of the key.
inline const Bytes kKey = veltrano::test::FromString(std::string("tool\0key\n", 9));

class Tool : public testing::Test {
protected:
    veltrano::test::TempDir dir;
    std::string key = dir.Path("key");
    std::string in = dir.Path("in.bin");
    std::string out = dir.Path("out.bin");
    void SetUp() override { veltrano::test::WriteKeyFile(key, kKey); }
};

// A terminal on the command's side: a pty as its controlling terminal.
class Terminal {
public:
    explicit Terminal(std::vector<std::string> args, unsigned short columns = 80) {
        const auto line = veltrano::test::ToolCommandLine(std::move(args));
        winsize size{};
        size.ws_row = 24;
        size.ws_col = columns;
        pid_ = forkpty(&master_, nullptr, nullptr, &size);
        if (pid_ == 0) veltrano::test::Exec(line);
    }
    ~Terminal() {
        if (master_ >= 0) close(master_);
        if (pid_ > 0) waitpid(pid_, nullptr, 0);
    }
    // Reads until the text has been seen past `from` (true) or the terminal
    // closes.
    bool WaitFor(const std::string& text, std::size_t from = 0) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (seen_.find(text, from) == std::string::npos) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            pollfd fd{master_, POLLIN, 0};
            if (poll(&fd, 1, 100) <= 0) continue;
            char buffer[4096];
            const ssize_t n = read(master_, buffer, sizeof buffer);
            if (n <= 0) return false;  // EIO once the command has gone
            seen_.append(buffer, static_cast<std::size_t>(n));
        }
        return true;
    }
    void Resize(unsigned short columns) {
        winsize size{};
        size.ws_row = 24;
        size.ws_col = columns;
        ioctl(master_, TIOCSWINSZ, &size);  // the command gets SIGWINCH
    }
    void Type(const std::string& text) { ASSERT_EQ(write(master_, text.data(), text.size()), static_cast<ssize_t>(text.size())); }
    int Finish() {
        WaitFor("\x01never");
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    const std::string& seen() const { return seen_; }

private:
    int master_ = -1;
    pid_t pid_ = -1;
    std::string seen_;
};

}  // namespace veltrano::test::command
