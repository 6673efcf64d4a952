// The jobs on Windows, one after another on this thread: each input through
// its own stream into an AtomicFile, or into standard output or a device
// written in place. Failures are told as each job ends, so in the order of
// the inputs, and the other jobs go on.
#include <fcntl.h>
#include <io.h>

#include <cstring>
#include <mutex>
#include <optional>
#include <string_view>

#include "cleanup.h"
#include "descriptors.h"
#include "errors.h"
#include "jobs.h"
#include "platform_win32.h"
#include "secret_buffer.h"

namespace tool {
namespace {

constexpr std::size_t kBufferBytes = std::size_t{256} << 10;

class OwnedHandle {
public:
    explicit OwnedHandle(HANDLE handle = INVALID_HANDLE_VALUE) : handle_(handle) {}
    ~OwnedHandle() { Close(); }
    OwnedHandle(const OwnedHandle&) = delete;
    OwnedHandle& operator=(const OwnedHandle&) = delete;
    OwnedHandle& operator=(OwnedHandle&& other) noexcept {
        Close();
        handle_ = other.handle_;
        other.handle_ = INVALID_HANDLE_VALUE;
        return *this;
    }
    HANDLE get() const { return handle_; }
    bool Close() {
        const HANDLE handle = handle_;
        handle_ = INVALID_HANDLE_VALUE;
        return handle == INVALID_HANDLE_VALUE || ::CloseHandle(handle);
    }

private:
    HANDLE handle_;
};

[[noreturn]] void InputFile(const std::string& name) {
    throw Error(kExitFailure, name == "standard output"
                                  ? "cannot write to standard output: it is the input file"
                                  : "cannot write '" + name + "': it is the input file");
}

[[noreturn]] void RefuseTerminal() { throw Error(kExitFailure, "refusing to write ciphertext to a terminal"); }

// An AtomicFile's refusal in the words the command uses on Linux, with
// Windows' own text where the system gave the error.
[[noreturn]] void FromFileError(const std::string& target, const std::filesystem::filesystem_error& e) {
    if (e.code() == std::errc::file_exists)
        throw Error(kExitFailure, "cannot write '" + target + "': File exists (use --force to replace it)");
    if (e.code() == std::errc::invalid_argument) {
        if (std::string_view(e.what()).find("the output is the input") != std::string_view::npos) InputFile(target);
        throw Error(kExitFailure, "cannot write '" + target + "': not a regular file, never replaced");
    }
    if (e.code().category() == std::system_category())
        FailWindows("write", target, static_cast<DWORD>(e.code().value()));
    Fail("write", target, e.code().value());
}

// Where a job writes: an AtomicFile, or a handle written in place.
struct Target {
    std::string name;
    std::optional<veltrano::AtomicFile> file;
    HANDLE handle = INVALID_HANDLE_VALUE;  // in place: standard output or a device
    OwnedHandle device;
    std::int64_t rewindTo = -1;  // standard output, a file: where the run began
    bool committed = false;

    ~Target() {
        if (rewindTo >= 0) {
            UnregisterOutputRewind();
            if (!committed) CutBack(1, rewindTo);
        }
    }

    void Write(const std::byte* data, std::size_t size) {
        if (file) {
            try {
                file->write({data, size});
            } catch (const std::filesystem::filesystem_error& e) {
                FromFileError(name, e);
            }
            return;
        }
        // The Ctrl-C handler cuts standard output back under the cleanup
        // lock and keeps it: no write still under way may land after that.
        std::unique_lock<std::mutex> guard;
        if (rewindTo >= 0) guard = TemporaryCleanup().lock();
        while (size > 0) {
            DWORD written = 0;
            const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(size, DWORD{1} << 30));
            if (!::WriteFile(handle, data, chunk, &written, nullptr)) {
                const DWORD error = ::GetLastError();
                if (name == "standard output")
                    throw Error(kExitFailure, "cannot write to standard output: " + WindowsMessage(error));
                FailWindows("write", name, error);
            }
            data += written;
            size -= written;
        }
    }

    void Commit() {
        if (file) {
            try {
                file->commit();
            } catch (const std::filesystem::filesystem_error& e) {
                FromFileError(name, e);
            }
        } else if (!device.Close()) {
            FailWindows("write", name, ::GetLastError());
        }
        committed = true;
    }
};

void OpenTarget(Target& out, const std::string& target, HANDLE input, int inputFd, const Output::Options& options) {
    if (NamesStandardStream(target, 1)) {
        out.name = "standard output";
        RequireStandardStream(1, out.name);
        out.handle = HandleOf(1);
        if (SameFile(out.handle, input)) InputFile(out.name);
        if (options.refuseTerminal && IsConsole(1)) RefuseTerminal();
        // "> file" and ">> file" write at the end: only then can cutting
        // back restore what was there.
        LARGE_INTEGER at{}, size{};
        if (::GetFileType(out.handle) == FILE_TYPE_DISK && ::SetFilePointerEx(out.handle, {}, &at, FILE_CURRENT) &&
            ::GetFileSizeEx(out.handle, &size) && at.QuadPart >= size.QuadPart) {
            out.rewindTo = at.QuadPart;
            RegisterOutputRewind(1, at.QuadPart);
        }
        return;
    }
    out.name = target;
    // NUL, CON, COM1 and the like are devices: nothing to replace, so the
    // bytes go straight there.
    const std::wstring named = LongPath(target);
    if (named.rfind(L"\\\\.\\", 0) == 0) {
        out.device = OwnedHandle(::CreateFileW(named.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                               nullptr, OPEN_EXISTING, 0, nullptr));
        if (out.device.get() == INVALID_HANDLE_VALUE) FailWindows("open", target, ::GetLastError());
        out.handle = out.device.get();
        DWORD mode = 0;
        if (options.refuseTerminal && ::GetConsoleMode(out.handle, &mode)) RefuseTerminal();
        return;
    }
    try {
        out.file.emplace(PathOf(target), veltrano::AtomicFile::Options{.overwrite = options.force,
                                                                        .sync = options.sync,
                                                                        .source = inputFd,
                                                                        .observer = &TemporaryCleanup()});
    } catch (const std::filesystem::filesystem_error& e) {
        FromFileError(target, e);
    }
}

void RunOne(const Job& job, const JobsOptions& options, Progress& progress) {
    const bool fromStdin = job.input == "-";
    const std::string inName = fromStdin ? "standard input" : job.input;
    OwnedHandle owned;
    HANDLE input = HandleOf(0);
    if (fromStdin) {
        RequireStandardStream(0, inName);
    } else {
        const std::wstring named = LongPath(job.input);
        if (named.empty()) FailWindows("open", job.input, ERROR_INVALID_NAME);
        // Shared for reading alone: a file that another program has open
        // for writing is refused, and none can change it while it is read.
        owned = OwnedHandle(::CreateFileW(named.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                          FILE_FLAG_SEQUENTIAL_SCAN | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
        if (owned.get() == INVALID_HANDLE_VALUE) FailWindows("open", job.input, ::GetLastError());
        input = owned.get();
    }
    BY_HANDLE_FILE_INFORMATION info{};
    const bool disk = ::GetFileType(input) == FILE_TYPE_DISK && ::GetFileInformationByHandle(input, &info);
    if (disk && (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) Fail("open", inName, EISDIR);
    // AtomicFile compares its target with the input through a descriptor.
    int inputFd = fromStdin ? 0 : -1;
    if (!fromStdin) {
        HANDLE copy = INVALID_HANDLE_VALUE;
        if (::DuplicateHandle(::GetCurrentProcess(), input, ::GetCurrentProcess(), &copy, 0, FALSE,
                              DUPLICATE_SAME_ACCESS))
            inputFd = ::_open_osfhandle(reinterpret_cast<intptr_t>(copy), _O_RDONLY | _O_BINARY);
    }
    struct Descriptor {
        int fd;
        bool owned;
        ~Descriptor() {
            if (owned && fd >= 0) ::_close(fd);
        }
    } descriptor{inputFd, !fromStdin};

    Target out;
    OpenTarget(out, job.output, input, inputFd, options.output);
    // What a regular input holds from where it stands.
    std::int64_t left = -1;
    LARGE_INTEGER at{};
    if (disk && ::SetFilePointerEx(input, {}, &at, FILE_CURRENT))
        left = std::max<std::int64_t>(((std::int64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow) - at.QuadPart, 0);

    veltrano::Stream stream(options.key);
    SecretBuffer buffer(kBufferBytes);
    std::uint64_t total = 0;
    for (;;) {
        DWORD got = 0;
        if (!::ReadFile(input, buffer.data(), static_cast<DWORD>(kBufferBytes), &got, nullptr)) {
            const DWORD error = ::GetLastError();
            if (error != ERROR_BROKEN_PIPE) FailWindows("read", inName, error);
            got = 0;  // a pipe whose writer closed it: its end
        }
        if (got == 0) break;
        buffer.size = std::max<std::size_t>(buffer.size, got);
        stream.transform({buffer.data(), got}, options.direction);
        out.Write(buffer.data(), got);
        progress.done += got;
        total += got;
    }
    if (left >= 0 && total < static_cast<std::uint64_t>(left))
        throw Error(kExitFailure, "cannot read '" + inName + "': file size changed while reading");
    if (left >= 0 && total > static_cast<std::uint64_t>(left))
        Say("warning: '" + inName + "': file size changed while reading");
    out.Commit();
}

}  // namespace

bool RunJobs(const std::vector<Job>& jobs, const JobsOptions& options, Progress& progress) {
    bool done = true;
    for (const Job& job : jobs) {
        try {
            RunOne(job, options, progress);
        } catch (const Error& e) {
            Say(e.what());
            done = false;
        } catch (const std::bad_alloc&) {
            Say("out of memory");
            done = false;
        }
    }
    return done;
}

}  // namespace tool
