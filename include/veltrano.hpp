// Veltrano for C++: key streams, one-shot buffers and files.
//
// Veltrano is a keyed stream cipher on 32-bit little-endian words with
// ciphertext feedback; ciphertext is exactly as long as the plaintext. It has
// had no public analysis, and it has no nonce and no authentication. The
// same key always gives the same key stream: two messages under one key (a
// Key's many messages, a batch's many files) show where they begin to
// differ, to the byte, and the XOR of their first differing 4-byte words;
// the README's "Key reuse" says what follows. Nothing detects a wrong key or
// tampering: decrypting with the wrong key, or decrypting altered bytes,
// quietly gives wrong bytes.
//
// Everything here gives the same bytes as the C one-shot calls
// (Veltrano_Encryption, Veltrano_Decryption) for the same key and data.
//
// Errors are exceptions throughout: std::invalid_argument for an empty key
// or for spans of unequal size, std::length_error for a key longer than
// kMaxKeyBytes, std::bad_alloc when the tables cannot be allocated,
// veltrano::FileError (a std::filesystem::filesystem_error with the path,
// the system's error code and the reason as a value) from the file calls,
// and veltrano::FilesError listing those of each failed file from the batch
// helpers. Exceptions keep the file helpers in line with the rest of the
// interface and carry the failing path with the code.
//
// Link with Veltrano::veltrano_cpp (CMake) or `pkg-config veltrano-cpp`. The
// library is static, with the cipher engine in libveltrano-engine.a beside
// it (both name it for the linker); it does not need the C shared library.
// C++20.
#ifndef VELTRANO_HPP
#define VELTRANO_HPP

// Under an older standard, one line that says so instead of a cascade about
// std::span. #error lets GCC and clang go on through the header; a missing
// include ends the compilation there (MSVC's #error already does).
#if defined(_MSVC_LANG) ? _MSVC_LANG < 202002L : __cplusplus < 202002L
#if defined(_MSC_VER) && !defined(__clang__)
#error "veltrano.hpp needs C++20 (/std:c++20)"
#else
#include "veltrano.hpp needs C++20 (-std=c++20)"
#endif
#endif

#include <atomic>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace veltrano {

// The longest key the engine takes: its tables are counted in signed 32 bits.
inline constexpr std::size_t kMaxKeyBytes = 0x7FFF'F000;

namespace detail {
struct StreamState;      // the engine's record; defined inside the library
struct KeyAccess;        // how the library reads a Key and a KeyRef
class OutputDirectory;   // an output's directory, held open across files
struct AtomicStart;      // what the batch hands an AtomicFile it makes
class FileJob;           // one file of the file helpers and the batch
}
// Which way a transform runs, for code that carries the choice as a value
// rather than choosing between the encrypt and decrypt calls. The values are
// fixed: they are the ones the library's engine takes.
enum class Direction : int { decrypt = 0, encrypt = 1 };

// A key set up once, for many streams or messages under it (what they show
// of each other: the note at the top): key setup is the costly part of a
// short message, and a stream from a Key only copies the tables. The bytes
// are exactly those of a stream built from the key's bytes.
// A Key never changes after construction, so one may be shared between
// threads without a lock. It can be moved but not copied; the destructor
// wipes its tables and frees them.
class Key {
public:
    // The key's bytes (any values, NUL included); std::invalid_argument when
    // empty, std::length_error beyond kMaxKeyBytes, std::bad_alloc.
    explicit Key(std::span<const std::byte> key);
    // The key's bytes as they are, with no terminator.
    explicit Key(std::string_view key);

    Key(Key&& other) noexcept;
    Key& operator=(Key&& other) noexcept;
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;
    ~Key();

    // False only for a Key that was moved from; using one throws
    // std::logic_error.
    explicit operator bool() const noexcept { return state_ != nullptr; }

private:
    friend struct detail::KeyAccess;
    detail::StreamState* state_;  // at the first byte of the stream, never moved on
};

// The key that Stream and every call below take: the key's bytes, or a
// prepared Key. It converts implicitly from
//  - bytes: a std::span<const std::byte>, or what converts to one (a
//    std::vector<std::byte>, a std::array or an array of std::byte);
//  - text: a std::string_view, or what converts to one (a std::string, a
//    string literal), taken as its bytes as they are, with no terminator;
//  - a Key: its prepared tables, copied where a stream needs its own.
// Bytes are set up by the call that takes them (once for a whole batch); a
// Key was set up when it was made. The same key gives the same bytes
// whichever form it comes in.
//
// A KeyRef refers to what it was made from and keeps nothing: it is meant
// as a parameter, used only during the call, so a temporary such as
// std::string("key") is fine there; a KeyRef kept past the statement that
// made it from a temporary refers to freed memory.
class KeyRef {
public:
    KeyRef(const Key& key) noexcept : key_(&key) {}
    template <typename Bytes>
        requires std::convertible_to<const Bytes&, std::span<const std::byte>>
    KeyRef(const Bytes& bytes) : bytes_(bytes) {}
    template <typename Text>
        requires std::convertible_to<const Text&, std::string_view>
    KeyRef(const Text& text)
        : bytes_(std::as_bytes(std::span<const char>(std::string_view(text)))) {}

private:
    friend struct detail::KeyAccess;
    const Key* key_ = nullptr;          // a prepared key, or else
    std::span<const std::byte> bytes_;  // the key's bytes
};

// One key stream from its first byte. Each encrypt or decrypt call moves it
// on by the bytes it transforms, so a message may be cut into calls at any
// byte and gives the same bytes as one call over the whole. There is no
// length limit. A stream is not safe to use from two threads at once;
// different streams are independent. Use one stream for one direction: a
// stream that encrypted and then decrypts gives neither's bytes.
class Stream {
public:
    // The key stream from its first byte, with tables of its own: built from
    // the key's bytes (any values, NUL included), or copied from a prepared
    // Key, which may then go away before the stream. std::invalid_argument,
    // std::length_error and std::logic_error as for Key, std::bad_alloc.
    explicit Stream(KeyRef key);

    Stream(Stream&& other) noexcept;
    Stream& operator=(Stream&& other) noexcept;
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;

    // Wipes the tables and frees them.
    ~Stream();

    // Moves the stream on by in.size() bytes in the given direction. in and
    // out have equal sizes (std::invalid_argument otherwise) and do not
    // partly overlap; for the same buffer use the in-place overload.
    void transform(std::span<const std::byte> in, std::span<std::byte> out, Direction direction);
    void transform(std::span<std::byte> data, Direction direction);
    // transform() in one direction each.
    void encrypt(std::span<const std::byte> in, std::span<std::byte> out);
    void decrypt(std::span<const std::byte> in, std::span<std::byte> out);
    void encrypt(std::span<std::byte> data);
    void decrypt(std::span<std::byte> data);
    // False only for a stream that was moved from; using one throws
    // std::logic_error.
    explicit operator bool() const noexcept { return state_ != nullptr; }

private:
    friend void transform_together(Stream&, std::span<std::byte>, Stream&, std::span<std::byte>,
                                   Direction);
    detail::StreamState* state_;
};

// Two different streams moved on at once, each over its own buffer in place:
// the same bytes, and the same streams afterwards, as the in-place call on
// each. One stream's words form a single chain of dependent steps; a second
// stream's steps fill the time between them, so on one core the pair runs at
// about 1.6 times the speed of the two calls. The buffers must not overlap.
// std::logic_error for a moved-from stream, or for one stream given twice.
void transform_together(Stream& first, std::span<std::byte> firstData, Stream& second,
                        std::span<std::byte> secondData, Direction direction);
// transform_together() in one direction each.
void encrypt_together(Stream& first, std::span<std::byte> firstData, Stream& second,
                      std::span<std::byte> secondData);
void decrypt_together(Stream& first, std::span<std::byte> firstData, Stream& second,
                      std::span<std::byte> secondData);

// One buffer under a key (a KeyRef: bytes, text or a prepared Key, which
// spares the key setup), in one call.
std::vector<std::byte> encrypt(KeyRef key, std::span<const std::byte> data);
std::vector<std::byte> decrypt(KeyRef key, std::span<const std::byte> data);
// Data held as text (std::string, a literal): the same bytes as the calls
// above over the text's bytes, returned in a std::string of the same length.
// Ciphertext is binary: it may hold NUL and any other byte.
std::string encrypt(KeyRef key, std::string_view data);
std::string decrypt(KeyRef key, std::string_view data);

// The error of every file call (the file and batch helpers, AtomicFile,
// transform_stream): a std::filesystem::filesystem_error, so that catches
// of that hold, with the reason as a value for a program that words its own
// messages. what() is "veltrano: " and the reason's words(), the system's
// text for code() and the paths. path1() names the file the reason is
// about: the input for open_input, read and shrank, the output for the
// rest; path2() is empty except where a reason says otherwise.
class FileError : public std::filesystem::filesystem_error {
public:
    enum class Reason : int {
        open_input,        // the input cannot be opened (a directory: is_a_directory)
        read,              // reading the input failed
        shrank,            // the input ended short of the size it had when opened (io_error)
        same_file,         // the output is the input by some name (invalid_argument); from
                           // the file helpers path1 the input, path2 the output
        not_regular,       // the output is there and no regular file, or it names a
                           // descriptor (/dev/stdout): never replaced (invalid_argument)
        exists,            // the output is there, or appeared meanwhile, and overwrite is off
        is_directory,      // the output is a directory
        open_directory,    // the output's directory cannot be opened
        create_temporary,  // no temporary can be made beside the output
        write,             // writing the output failed
        commit,            // flushing the output or giving it its name failed
        left_temporary,    // as commit, and the temporary, emptied, could not be removed:
                           // path2 names it
        no_memory,         // memory ran out for this file (not_enough_memory); from the
                           // batch path1 the input, path2 the output
        nested_tree,       // a tree's destination is its source, inside it, or holds it
                           // (invalid_argument): path1 the source, path2 the destination
    };
    FileError(Reason reason, const std::filesystem::path& path, std::error_code code);
    FileError(Reason reason, const std::filesystem::path& path1, const std::filesystem::path& path2,
              std::error_code code);
    Reason reason() const noexcept { return reason_; }
    // The reason as what() words it after "veltrano: ", such as "cannot
    // open" or "not a regular file, never replaced".
    static std::string_view words(Reason reason) noexcept;

private:
    Reason reason_;
};

// How the file helpers and AtomicFile treat the output.
struct FileOptions {
    // false (the default, as for the command and Python): an existing
    // output is refused (FileError exists), also when it appears while the
    // file is being written. true: an existing regular file, or a symbolic
    // link to one, is replaced (the name: a link is replaced, not written
    // through). Either way an output that is not a regular file is never
    // replaced (see AtomicFile).
    bool overwrite = false;
    // Flush the file, and then its directory, so that once the call returns
    // the output and its name survive a crash or a power loss. false skips
    // both flushes: faster, for scratch files.
    bool sync = true;
};

// One file into another under a key, through an AtomicFile (below): a
// failure leaves no partial output and an existing output as it was; a new
// output gets the input's permission bits masked as creating a file in its
// directory masks them (by its default ACL where it has one, else by the
// umask). Refused
// before anything is written: an output that is the input by any name
// (FileError same_file), and one that is there and no regular file
// (not_regular: a device, a FIFO, /dev/stdout) or a directory
// (is_directory). A key that cannot be used (empty, too long, a moved-from
// Key) throws before either file is opened. An input that ends short of
// the size it had when opened fails (shrank, std::errc::io_error), since
// the bytes read are no whole state of the file; one that grew is carried
// through to its end. The whole of the rules for outputs is in the
// project's docs/hacking.md, "File outputs in detail". On Windows too.
void transform_file(const std::filesystem::path& input, const std::filesystem::path& output,
                    KeyRef key, Direction direction, const FileOptions& options = {});
// transform_file() in one direction each.
void encrypt_file(const std::filesystem::path& input, const std::filesystem::path& output,
                  KeyRef key, const FileOptions& options = {});
void decrypt_file(const std::filesystem::path& input, const std::filesystem::path& output,
                  KeyRef key, const FileOptions& options = {});

// Many files under one key, on several threads: each (input, output) pair
// goes exactly as encrypt_file would take it (the same refusals, modes and
// durability, through an AtomicFile), and a key given as bytes is set up
// once for the whole batch.
//
//     std::vector<veltrano::FilePair> files = {{"a.bin", "a.vt"}, {"b.bin", "b.vt"}};
//     try {
//         veltrano::encrypt_files(files, key);
//     } catch (const veltrano::FilesError& e) {
//         for (const auto& f : e.failures())   // the rest are done
//             report(files[f.index].first, f.error.code());
//     }
//
// threads: how many threads work on files (0: one for each CPU the process
// may run on); never more than one per file. The calling thread is one of
// them. While more files are left than threads, each thread moves two files
// on at once through encrypt_together or decrypt_together, which runs the
// pair at about 1.6 times the speed of one file on the same core, and takes
// the next file when one of its pair ends. The last files share the
// threads, which move them on in turn, so that they end together rather
// than one thread being left with a file or two; and a file that is then
// alone on its thread is carried to its end as transform_stream does, with
// a reader and a writer thread beside it, as fast as a file goes alone. So
// with no more files than threads, each thread takes one. Files into one
// directory share it, opened once; a batch of many new files there reads
// the names it holds once, rather than look up each output.
// BatchOptions (below AtomicFile) adds hooks for a program that reports as
// the batch goes.
//
// Every file is attempted, whatever happens to the others. When any fail,
// the call throws one FilesError after all are done, listing each failed
// pair; a failed file leaves no output and an existing output as it was.
// One exception rather than a list of results, so that a failure cannot be
// mistaken for success by a caller that does not look, and so that the
// helpers report errors as the rest of this interface does. An empty key
// (std::invalid_argument), one too long (std::length_error) or a moved-from
// Key (std::logic_error) throws before any file is touched. Order of
// completion between files is not defined. Outputs that name the same file
// as each other are the caller's to avoid.
// When a thread cannot be started (no memory, a process limit), the files go
// to the threads that did start, down to the calling thread alone: a file
// fails only for its own reasons, never for want of a thread. On Windows
// too, where each output's directory is opened by its own AtomicFile.
using FilePair = std::pair<std::filesystem::path, std::filesystem::path>;

// One failed pair: its place in the list and the error encrypt_file would
// have thrown for it (no_memory when memory ran out).
struct FileFailure {
    std::size_t index;
    FileError error;
};

// The failed pairs of a batch, in the order of the list.
class FilesError : public std::runtime_error {
public:
    explicit FilesError(std::vector<FileFailure> failures);
    const std::vector<FileFailure>& failures() const noexcept { return *failures_; }

protected:
    FilesError(const std::string& what, std::vector<FileFailure> failures);  // a tree's own words

private:
    std::shared_ptr<const std::vector<FileFailure>> failures_;  // copies must not throw
};

// The CPUs this process may run on (its affinity mask), at least 1: the
// number of threads a batch runs when asked for 0.
unsigned usable_cpus() noexcept;

// transform_files() (below BatchOptions) in one direction each, with the
// number of threads alone.
void encrypt_files(std::span<const FilePair> files, KeyRef key, const FileOptions& options = {},
                   unsigned threads = 0);
void decrypt_files(std::span<const FilePair> files, KeyRef key, const FileOptions& options = {},
                   unsigned threads = 0);
// The same for a braced list, which a std::span cannot take before C++26:
//     veltrano::encrypt_files({{"a.bin", "a.vt"}, {"b.bin", "b.vt"}}, key);
inline void encrypt_files(std::initializer_list<FilePair> files, KeyRef key,
                          const FileOptions& options = {}, unsigned threads = 0) {
    encrypt_files(std::span<const FilePair>(files.begin(), files.size()), key, options, threads);
}
inline void decrypt_files(std::initializer_list<FilePair> files, KeyRef key,
                          const FileOptions& options = {}, unsigned threads = 0) {
    decrypt_files(std::span<const FilePair>(files.begin(), files.size()), key, options, threads);
}

// A file that takes its name only when it is complete.
//
//     veltrano::AtomicFile out("report.txt", {.source = inputFd});
//     out.write(bytes);              // or ::write(out.fd(), ...)
//     out.commit();                  // now "report.txt" holds exactly that
//
// The bytes go to a temporary in the target's directory, open to its owner
// alone under every name it takes; commit() flushes it, gives it the
// target's name in one step (never over a file that appeared meanwhile,
// unless overwrite is on; overwrite replaces only what stands at the name,
// and a free name is taken as without it), and its final mode: a replaced
// target's mode, owner and attributes where the process may keep them, else
// the permission bits of `source` when that is a regular file, or 0666,
// masked as creating a file in the directory masks them (by its default ACL
// where it has one, else by the umask). Destroying an AtomicFile that was not committed removes the
// temporary, and an error from commit() means the same: the target is as it
// was. Only regular files are written and only regular files replaced:
// anything else at the target, or a name that leads through /proc
// (/dev/stdout, /dev/fd/N), is refused whatever overwrite says (FileError
// not_regular, std::errc::invalid_argument, "veltrano: not a regular file,
// never replaced"), and a directory (is_directory), when the AtomicFile is
// made and again at the rename. What falls short after the rename
// without failing the file is told to the observer. The target's directory
// is opened once, when the AtomicFile is made, and every step works
// relative to it. The project's docs/hacking.md, "File outputs in detail",
// has the whole of it: the temporary's names, file systems without links or
// modes, drop boxes, directories that keep what they take, signals. On
// Windows too, with descriptors of the C runtime (_open, _fileno) and the
// temporary marked for deletion until commit(); its docs/windows.md says
// what differs there.
//
// Errors are FileError with the target's path and the system's error code
// (same_file when the target is the file open as `source`). An AtomicFile
// holds two descriptors while it lives, and is used from one thread at a
// time.
class AtomicFile {
public:
    // Told of every name a temporary takes and gives up, so that a signal
    // handler can remove it; for a program that ends by its own cleanup on
    // a signal. lock() is held around each step that creates, renames or
    // removes such a name; a handler that takes the same lock and then keeps
    // it until the process ends is sure that no step runs after its cleanup.
    class Observer {
    public:
        virtual std::unique_lock<std::mutex> lock() = 0;
        virtual void created(const std::filesystem::path& temporary) = 0;  // lock held
        virtual void removed(const std::filesystem::path& temporary) = 0;  // lock held
        // Told, without the lock, of what did not fail the file but fell
        // short of what was asked, for a program that tells its user; by
        // default nothing. `what` is one of: "its directory could not be
        // flushed" (the name's survival of a crash is not ensured), "its
        // mode could not be set: it is open to its owner alone" (both of
        // the target, once it has its name), "left behind, emptied: it could
        // not be removed" (a temporary, after a failure), and, from the file
        // helpers, "file size changed while reading" (an input that grew:
        // its output holds every byte read). code is the system's error, or
        // empty.
        virtual void warning(const std::filesystem::path& file, std::string_view what,
                             std::error_code code) {
            (void)file, (void)what, (void)code;
        }

    protected:
        ~Observer() = default;
    };

    struct Options {
        bool overwrite = false;  // as in FileOptions
        bool sync = true;        // as in FileOptions
        int source = -1;         // an open descriptor of the file being read, or -1
        Observer* observer = nullptr;
    };

    // Opens the target's directory, checks the target (it must not be
    // source, nor anything but a regular file, nor exist when overwrite is
    // off) and creates the temporary.
    AtomicFile(const std::filesystem::path& target, const Options& options);
    explicit AtomicFile(const std::filesystem::path& target);  // the default Options
    ~AtomicFile();
    AtomicFile(const AtomicFile&) = delete;
    AtomicFile& operator=(const AtomicFile&) = delete;

    // The temporary's descriptor, for writes of one's own; -1 after commit().
    int fd() const noexcept { return fd_; }
    const std::filesystem::path& target() const noexcept { return target_; }

    // Writes all of the bytes, or throws.
    void write(std::span<const std::byte> bytes);
    // Names the file. Throws when it could not; the target is then as it was.
    void commit();

private:
    friend class detail::FileJob;
    // The file helpers' and the batch's way in: the directory already open
    // and the source's status already read, when the caller has them.
    AtomicFile(const std::filesystem::path& target, const Options& options, const detail::AtomicStart& start);
    void create();
    // Each gives the file its name and returns with the observer's lock held.
    std::unique_lock<std::mutex> link_unnamed(bool replacing);
    std::unique_lock<std::mutex> name_temporary(bool replacing);
    int rename_over_placeholder();
    int remove_temporary() noexcept;  // 0, or the error that kept it
    void warn(const std::filesystem::path& file, std::string_view what, int error) const noexcept;
    void discard() noexcept;
    std::filesystem::path temporary_path() const;  // as the observer is told it
    std::filesystem::path target_;
    std::string name_;       // the target's name in its directory
    std::string temporary_;  // a named temporary's name there, while it exists
    std::filesystem::path left_;  // a temporary that could not be removed
    Options options_;
    unsigned new_mode_ = 0666;  // before the directory's creation mask
    // The target's directory, opened once: a batch's, shared by its files,
    // or else the file's own, which needs no shared count (a plain file
    // that runs out of descriptors makes no call it could not check).
    std::shared_ptr<const detail::OutputDirectory> shared_;
    std::unique_ptr<const detail::OutputDirectory> own_;
    const detail::OutputDirectory* directory_ = nullptr;  // whichever it is
    int dir_ = -1;              // directory_'s descriptor
    int fd_ = -1;
    int unflushed_ = 0;         // why the directory cannot be flushed, when it cannot
    bool unnamed_ = false;
#ifdef _WIN32
    std::wstring extended_;  // the target in the \\?\ form, fixed when it was made
#endif
};

// One stream from a descriptor to a descriptor, for what has no name to
// write atomically: standard input and output, a pipe, a device. Carries
// everything from `in`, from where it stands, through the stream (moved on
// by the bytes carried) to `out`, and returns their number; neither is
// closed, and `out` is not flushed. With more than one CPU a reader and a
// writer thread run beside this one's transform, so that reading,
// transforming and writing overlap and a file goes at the cipher's own
// speed (on two CPUs, for a regular input, one thread reads and writes and
// this one helps with the writes); with one CPU, or when threads cannot be
// had, this thread does all three in turn. The file helpers and the batch carry files this way.
//
//     veltrano::Stream stream(key);
//     veltrano::transform_stream(STDIN_FILENO, STDOUT_FILENO, stream, veltrano::Direction::encrypt,
//                                {.input = "standard input", .output = "standard output"});
//
// Errors: FileError read (path1 options.input) or write (options.output)
// with the system's code; shrank when a regular input ends short of the
// size it had from where it stood when the call began, since the bytes read
// are no whole state of the file; one that grew is carried to its end and
// told to the observer ("file size changed while reading"). std::logic_error
// for a moved-from stream, std::bad_alloc. What passed through the buffers
// is wiped. On Windows the descriptors are the C runtime's (_fileno(stdin)).
struct StreamOptions {
    std::filesystem::path input = {};   // the input's name in errors
    std::filesystem::path output = {};  // the output's
    // Moved on (relaxed) by the bytes of every piece written.
    std::atomic<std::uint64_t>* progress = nullptr;
    // Told of an input that grew while it was read (warning(), above).
    AtomicFile::Observer* observer = nullptr;
};
std::uint64_t transform_stream(int in, int out, Stream& stream, Direction direction,
                               const StreamOptions& options = {});

// What a batch may tell its caller while it runs, for a program that shows
// progress and reports each failure as it comes (the command does), and
// cleans up temporaries on a signal:
//
//     std::atomic<std::uint64_t> written{0};
//     veltrano::transform_files(files, key, veltrano::Direction::encrypt, {.sync = false},
//                               {.threads = 4, .progress = &written,
//                                .failed = [&](const veltrano::FileFailure& f) { report(f); }});
struct BatchOptions {
    unsigned threads = 0;  // as the threads argument of encrypt_files
    // Given to every AtomicFile the batch makes (see AtomicFile::Observer).
    AtomicFile::Observer* observer = nullptr;
    // Moved on (relaxed) by the bytes of every piece written to an output's
    // temporary, across all files: the total of the inputs once all are done.
    // Bytes of a file that later fails are counted too.
    std::atomic<std::uint64_t>* progress = nullptr;
    // Called once for each failed pair, with what FilesError would list for
    // it, in the order of the list: each failure as soon as every pair
    // before it is over, so that a rerun tells them alike however the
    // threads ran. Called from the batch's threads, one call at a time. The
    // batch still throws FilesError at the end, listing every failure, so
    // that a caller that does not look cannot take failure for success. If
    // the callback throws, later failures are still listed, the callback is
    // not called again, and the call rethrows its exception at the end
    // instead of FilesError.
    std::function<void(const FileFailure&)> failed = {};
    // false: one file a thread however many files there are, each carried
    // as when there are no more files than threads; for measuring what the
    // pairs gain.
    bool pairing = true;
};

// The batch in the given direction, with the hooks of BatchOptions.
void transform_files(std::span<const FilePair> files, KeyRef key, Direction direction,
                     const FileOptions& options = {}, const BatchOptions& batch = {});
inline void transform_files(std::initializer_list<FilePair> files, KeyRef key, Direction direction,
                            const FileOptions& options = {}, const BatchOptions& batch = {}) {
    transform_files(std::span<const FilePair>(files.begin(), files.size()), key, direction, options, batch);
}

// Trees: a directory and everything under it, into a mirror tree.
//
//     veltrano::TreeResult r = veltrano::encrypt_tree("archive", "sealed", key, {}, {.suffix = ".vt"});
//     // r.done: every (input, output) written; r.skipped: links, devices, FIFOs, sockets
//
// One walk of the source finds everything first (plan_tree), so that a
// destination inside the source is refused before anything is written and
// a run never reads its own outputs. The walk goes depth first, the names
// in each directory sorted bytewise (as UTF-8 on Windows), each folder's
// files and folders in that one order, so that runs and their reports are
// the same everywhere. Symbolic links are never followed, to a file, to a
// folder or round in a loop, and neither are Windows' reparse points
// (junctions, mount points): each is skipped as symbolic_link. Devices,
// FIFOs and sockets are skipped as special_file. A directory that cannot be
// read is a TreeFailure with the system's error, and the walk goes on with
// the rest. A file whose output would be a directory of the mirror (say
// decrypting a.vt beside a folder a) is a TreeFailure (is_a_directory) for
// the file, never an overwrite; on Windows, whose volumes mostly ignore
// case, a second file or folder whose output differs from an earlier one's
// only by case is a TreeFailure (file_exists) for the second, and a folder
// so refused is not walked.
//
// The destination is refused (FileError nested_tree) when it is the source,
// lies inside it or holds it. Inside is decided by identity, not spelling:
// the destination's nearest existing directory and each directory above it
// are compared by device and inode (volume and file ID on Windows) with
// every folder the walk found, and an existing destination with the source
// and each directory above that, so that .., links and a bind mount of a
// folder of the tree cannot hide it. A source that is no directory, or
// cannot be opened or read, is FileError open_input; a destination whose
// place cannot be looked at (a file on its way: not_a_directory) is
// open_directory.
//
// Directories are made as the command's -O makes an output directory: with
// their missing parents, open to their owner alone before the umask or the
// parent's default ACL (on Windows, with the access the parent passes on),
// and one that is there already is taken as it is. Every file then goes exactly as transform_files takes it
// (the same refusals, modes and durability, one key setup, the threads and
// hooks of BatchOptions), in one batch over the whole tree.
//
// When anything fails (a file, a directory that could not be read or made,
// a collision), the call throws TreeError after every file is attempted:
// a FilesError, so that a failure cannot be taken for success and a catch of
// the batch's error holds, that also carries the TreeResult, so that a
// caller still learns what was done and skipped (a plain FilesError would
// lose both, and the walk's own failures with them). A key that cannot be
// used throws before anything is made, as for the batch. BatchOptions'
// failed hook is called with each failed file's index in the plan's files.
// A directory that a run cannot make is a TreeFailure, and each file under
// it fails on its own (open_directory).
//
// A walk reads each directory whole before it goes on, holding the
// nearest sixteen open at most, so a tree of any depth needs few
// descriptors; a name that changes meanwhile is taken as the walk found it
// (a folder swapped for a link is then refused, never followed).
struct TreeOptions {
    // Encrypting: added to each file's name. Decrypting: only names that end
    // in it (and are longer) are taken, with it taken off; the rest skipped.
    // Empty: names as they are. Part of one name: a separator (/, and \ on
    // Windows, where it is UTF-8) or NUL in it is std::invalid_argument.
    std::string suffix;
};
struct TreeSkip {
    enum class Reason { symbolic_link, special_file, no_suffix };  // special: device, FIFO, socket
    std::filesystem::path path;  // in the source tree
    Reason reason;
};
struct TreeFailure {  // a directory that could not be read, or an output that collides
    std::filesystem::path path;
    std::error_code error;
};
// What a tree is to become, before anything is written: found by one walk.
struct TreePlan {
    std::vector<std::filesystem::path> directories;  // to make: the destination first, parents before children
    std::vector<FilePair> files;                     // every regular file, in walk order
    std::vector<TreeSkip> skipped;                   // in walk order
    std::vector<TreeFailure> failed;                 // in walk order
};
// Throws FileError for a source that is not a directory, and for a
// destination that is the source or inside it, or that holds the source.
TreePlan plan_tree(const std::filesystem::path& source, const std::filesystem::path& destination,
                   Direction direction, const TreeOptions& options = {});
// plan_tree, the directories made, then the files as transform_files
// takes them (the same rules, one key setup, BatchOptions' hooks).
struct TreeResult {
    std::vector<FilePair> done;       // written, in walk order
    std::vector<TreeSkip> skipped;    // as planned
    std::vector<TreeFailure> failed;  // the walk's, then directories that could not be made
};
// What transform_tree throws when anything failed: failures() lists the
// files that failed, each by its index in files() (the planned pairs, in
// walk order), and may be empty when only the walk or a directory failed;
// result() holds the rest.
class TreeError : public FilesError {
public:
    TreeError(std::vector<FileFailure> failures, std::vector<FilePair> files, TreeResult result);
    const std::vector<FilePair>& files() const noexcept { return *files_; }
    const TreeResult& result() const noexcept { return *result_; }

private:
    std::shared_ptr<const std::vector<FilePair>> files_;  // copies must not throw
    std::shared_ptr<const TreeResult> result_;
};
TreeResult transform_tree(const std::filesystem::path& source, const std::filesystem::path& destination, KeyRef key,
                          Direction direction, const FileOptions& options = {}, const TreeOptions& tree = {},
                          const BatchOptions& batch = {});
TreeResult encrypt_tree(const std::filesystem::path& source, const std::filesystem::path& destination, KeyRef key,
                        const FileOptions& options = {}, const TreeOptions& tree = {}, unsigned threads = 0);
TreeResult decrypt_tree(const std::filesystem::path& source, const std::filesystem::path& destination, KeyRef key,
                        const FileOptions& options = {}, const TreeOptions& tree = {}, unsigned threads = 0);

// The library's version strings, the same as the C library's
// (Veltrano_GetVersion, Veltrano_GetDevelopmentVersion, Veltrano_GetCopyright):
// "Veltrano-w Version 1.00", "Veltrano-w Ver1.00" and the copyright notice.
std::string_view version() noexcept;
std::string_view development_version() noexcept;
std::string_view copyright() noexcept;

// Overwrites the bytes with zeros in a way the optimiser cannot remove: for
// keys and plaintext that the caller holds.
void secure_wipe(std::span<std::byte> bytes) noexcept;

}  // namespace veltrano

#endif
