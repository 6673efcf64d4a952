// The atomic writer against what may stand at its target or around it:
// outputs that are not regular files and names of descriptors, directories
// that cannot be opened or are renamed mid-write, descriptors and threads
// that run out. Cases that need another process state run in a child.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "one_shot.h"
#include "support_process.h"
#include "veltrano.hpp"

namespace {

namespace fs = std::filesystem;

// A file the test holds open, for the names that stand for a descriptor
// (/proc/self/fd/N, /dev/fd/N); closed however the test ends, a failed
// ASSERT's return included.
struct HeldFile {
    explicit HeldFile(const std::string& path) : fd(open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {}
    ~HeldFile() {
        if (fd >= 0) close(fd);
    }
    HeldFile(const HeldFile&) = delete;
    HeldFile& operator=(const HeldFile&) = delete;
    const int fd;
};
using veltrano::test::Bytes;
using veltrano::test::CanHideProc;
using veltrano::test::HideProc;
using veltrano::test::InChild;
using veltrano::test::Names;
using veltrano::test::OneShot;
using veltrano::test::ReadFile;
using veltrano::test::RefuseLinksByDescriptor;
using veltrano::test::WriteFile;

const std::string kKeyText = "atomic key";
const Bytes kKey = veltrano::test::FromString(kKeyText);
constexpr std::string_view kNotRegular = "veltrano: not a regular file, never replaced";

// The file type and inode at a name, not following a link: unchanged when
// the name was never replaced.
std::pair<mode_t, ino_t> Identity(const std::string& path) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) return {0, 0};
    return {st.st_mode & S_IFMT, st.st_ino};
}

class AtomicOutputs : public testing::Test {
protected:
    veltrano::test::TempDir dir;
    std::string in = dir.Path("in.bin");
    const Bytes plain = veltrano::test::PatternBytes(70'001, 5);
    const Bytes old = Bytes(33, 0x5a);
    void SetUp() override { WriteFile(in, plain); }
};

// Every kind of existing output against each library face and both values
// of overwrite: only a regular file, or a link to one, is replaced, and only
// when asked; anything else is refused before a byte is written.
TEST_F(AtomicOutputs, OnlyRegularFilesAreReplaced) {
    enum Outcome { kReplaced, kExists, kNotRegularFile, kIsDirectory };
    const bool root = geteuid() == 0;
    const HeldFile heldFile(dir.Path("held"));
    const int held = heldFile.fd;
    ASSERT_GE(held, 0);
    const std::string heldName = "/proc/self/fd/" + std::to_string(held);
    struct Kind {
        const char* what;
        std::string name;
        std::function<bool()> make;  // false: cannot be had here
        Outcome withoutOverwrite, withOverwrite;
    };
    const std::string target = dir.Path("target");
    const std::vector<Kind> kinds = {
        {"regular file", target, [&] { WriteFile(target, old); return true; }, kExists, kReplaced},
        {"link to a regular file", target,
         [&] {
             WriteFile(dir.Path("real"), old);
             fs::create_symlink(dir.Path("real"), target);
             return true;
         },
         kExists, kReplaced},
        {"character device", target,
         [&] { return root && mknod(target.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0; }, kNotRegularFile,
         kNotRegularFile},
        {"block device", target,
         [&] { return root && mknod(target.c_str(), S_IFBLK | 0600, makedev(7, 0)) == 0; }, kNotRegularFile,
         kNotRegularFile},
        {"FIFO", target, [&] { return mkfifo(target.c_str(), 0600) == 0; }, kNotRegularFile, kNotRegularFile},
        {"socket", target,
         [&] {
             const int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
             sockaddr_un address{};
             address.sun_family = AF_UNIX;
             std::strncpy(address.sun_path, target.c_str(), sizeof address.sun_path - 1);
             const bool bound = target.size() < sizeof address.sun_path &&
                                bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
             close(s);
             return bound;
         },
         kNotRegularFile, kNotRegularFile},
        {"link to a FIFO", target,
         [&] {
             fs::create_symlink(dir.Path("fifo"), target);
             return mkfifo(dir.Path("fifo").c_str(), 0600) == 0;
         },
         kNotRegularFile, kNotRegularFile},
        // A link of our own as /dev/stdout is: the system's is not put at risk.
        {"link into /proc/self/fd, as /dev/stdout", target,
         [&] {
             fs::create_symlink(heldName, target);
             return true;
         },
         kNotRegularFile, kNotRegularFile},
        {"/proc/self/fd/N of a regular file", heldName, [] { return true; }, kNotRegularFile, kNotRegularFile},
        {"/dev/fd/N of a regular file", "/dev/fd/" + std::to_string(held),
         [] { return fs::is_symlink("/dev/fd"); }, kNotRegularFile, kNotRegularFile},
        {"a name in a link to /proc/self/fd", dir.Path("fd") + "/" + std::to_string(held),
         [&] {
             fs::create_symlink("/proc/self/fd", dir.Path("fd"));
             return true;
         },
         kNotRegularFile, kNotRegularFile},
        {"directory", target, [&] { return fs::create_directory(target); }, kIsDirectory, kIsDirectory},
    };
    enum Face { kAtomicFile, kFileHelper, kBatch };
    for (const Kind& kind : kinds) {
        for (const Face face : {kAtomicFile, kFileHelper, kBatch}) {
            for (const bool overwrite : {false, true}) {
                SCOPED_TRACE(testing::Message() << kind.what << ", face " << face << ", overwrite " << overwrite);
                for (const char* name : {"target", "real", "fifo", "fd"}) fs::remove_all(dir.Path(name));
                if (!kind.make()) {
                    std::cout << "skipped: " << kind.what << " cannot be made here\n";
                    break;
                }
                const auto before = Identity(kind.name);
                const auto entries = Names(dir.Path(""));
                std::optional<veltrano::FileError> error;
                try {
                    switch (face) {
                        case kAtomicFile: {
                            veltrano::AtomicFile file(kind.name, {.overwrite = overwrite});
                            file.write(std::as_bytes(std::span(plain)));
                            file.commit();
                            break;
                        }
                        case kFileHelper:
                            veltrano::encrypt_file(in, kind.name, kKeyText, {.overwrite = overwrite});
                            break;
                        case kBatch: {
                            const std::vector<veltrano::FilePair> pairs = {{in, kind.name}};
                            veltrano::encrypt_files(pairs, kKeyText, {.overwrite = overwrite});
                            break;
                        }
                    }
                } catch (const veltrano::FileError& e) {
                    error = e;
                } catch (const veltrano::FilesError& e) {
                    ASSERT_EQ(e.failures().size(), 1u);
                    error = e.failures()[0].error;
                }
                const Outcome expected = overwrite ? kind.withOverwrite : kind.withoutOverwrite;
                if (expected == kReplaced) {
                    EXPECT_FALSE(error) << error->what();
                    EXPECT_EQ(Identity(kind.name).first, S_IFREG);
                    EXPECT_EQ(ReadFile(kind.name), face == kAtomicFile ? plain : OneShot(kKey, plain));
                    EXPECT_EQ(Names(dir.Path("")), entries);  // no temporary beside it
                    continue;
                }
                ASSERT_TRUE(error) << "no error";
                const std::errc code = expected == kExists         ? std::errc::file_exists
                                       : expected == kIsDirectory ? std::errc::is_a_directory
                                                                  : std::errc::invalid_argument;
                EXPECT_EQ(error->code(), code) << error->what();
                using Reason = veltrano::FileError::Reason;
                EXPECT_EQ(error->reason(), expected == kExists         ? Reason::exists
                                           : expected == kIsDirectory ? Reason::is_directory
                                                                      : Reason::not_regular);
                if (expected == kNotRegularFile) {
                    EXPECT_NE(std::string(error->what()).find(kNotRegular), std::string::npos) << error->what();
                }
                EXPECT_EQ(Identity(kind.name), before);  // the very same thing stands there
                if (before.first == S_IFREG) {
                    EXPECT_EQ(ReadFile(kind.name), old);
                }
                EXPECT_EQ(Names(dir.Path("")), entries);
                EXPECT_TRUE(ReadFile(dir.Path("held")).empty());  // nothing went through the descriptor
            }
        }
    }
}

// An observer that makes something at the target the first time the writer
// takes its lock once armed: after commit's last look at the name, just
// before a named temporary is renamed (an unnamed file takes its name
// without the lock).
struct MakeAtNaming final : veltrano::AtomicFile::Observer {
    explicit MakeAtNaming(std::function<bool()> what) : make(std::move(what)) {}
    std::function<bool()> make;
    std::mutex mutex;
    bool armed = false;
    bool made = false;
    std::unique_lock<std::mutex> lock() override {
        if (armed && !made) made = make();
        return std::unique_lock(mutex);
    }
    void created(const fs::path&) override {}
    void removed(const fs::path&) override {}
};

// What appears at the name while the file is written is checked again at
// the rename, just before it when replacing and by the naming itself when
// not: a FIFO, a directory or a link into /proc stays, refused as it would
// have been at the start, a regular file is replaced only when asked (and
// keeps its mode), and no temporary is left. With an unnamed temporary and
// with a named one; on the named, also what appears after the last look,
// which with overwrite finds the name free and so is met by the naming
// that never replaces.
TEST_F(AtomicOutputs, WhatAppearsMeanwhileIsRefusedAsAtTheStart) {
    using Reason = veltrano::FileError::Reason;
    const std::string target = dir.Path("target");
    const HeldFile heldFile(dir.Path("held"));
    const int held = heldFile.fd;
    ASSERT_GE(held, 0);
    struct Kind {
        const char* what;
        std::function<bool()> make;
        std::optional<Reason> withoutOverwrite, withOverwrite;  // nullopt: the file is named
        std::errc code;
        bool needsProc = false;  // where /proc is hidden the link names no descriptor
    };
    const std::vector<Kind> kinds = {
        {"FIFO", [&] { return mkfifo(target.c_str(), 0600) == 0; }, Reason::not_regular, Reason::not_regular,
         std::errc::invalid_argument},
        {"directory", [&] { return mkdir(target.c_str(), 0700) == 0; }, Reason::is_directory, Reason::is_directory,
         std::errc::is_a_directory},
        {"link into /proc/self/fd",
         [&] { return symlink(("/proc/self/fd/" + std::to_string(held)).c_str(), target.c_str()) == 0; },
         Reason::not_regular, Reason::not_regular, std::errc::invalid_argument, true},
        {"regular file", [&] { WriteFile(target, old); return chmod(target.c_str(), 0604) == 0; }, Reason::exists,
         std::nullopt, std::errc::file_exists},
    };
    for (const bool named : {false, true}) {
        if (named && !CanHideProc()) {
            std::cout << "skipped: no mount namespaces, so no named temporaries\n";
            continue;
        }
        for (const Kind& kind : kinds) {
            if (named && kind.needsProc) continue;
            // Made before commit, or at the naming; overwrite off and on.
            for (const auto& [atNaming, overwrite] :
                 {std::pair{false, false}, {false, true}, {true, false}, {true, true}}) {
                if (atNaming && !named) continue;
                SCOPED_TRACE(testing::Message() << kind.what << (named ? ", named" : ", unnamed")
                                                << (atNaming ? ", at the naming" : "")
                                                << (overwrite ? ", overwrite" : ""));
                fs::remove_all(target);
                // 0: named; 1 + the reason, with the expected code; 90 and up: other failures.
                const int result = InChild([&] {
                    if (named && !HideProc()) return 90;
                    try {
                        MakeAtNaming observer(kind.make);
                        veltrano::AtomicFile file(target, {.overwrite = overwrite, .observer = &observer});
                        file.write(std::as_bytes(std::span(plain)));
                        if (atNaming) {
                            observer.armed = true;
                        } else if (!kind.make()) {
                            return 91;
                        }
                        file.commit();
                        if (atNaming && !observer.made) return 94;
                        return 0;
                    } catch (const veltrano::FileError& e) {
                        if (e.code() != kind.code) return 92;
                        if (e.reason() == Reason::not_regular &&
                            std::string(e.what()).find(kNotRegular) == std::string::npos)
                            return 93;
                        return 1 + static_cast<int>(e.reason());
                    }
                });
                const auto expected = overwrite ? kind.withOverwrite : kind.withoutOverwrite;
                EXPECT_EQ(result, expected ? 1 + static_cast<int>(*expected) : 0);
                if (expected) {
                    if (fs::is_regular_file(fs::symlink_status(target))) {
                        EXPECT_EQ(ReadFile(target), old);
                    }
                } else {
                    EXPECT_EQ(ReadFile(target), plain);
                    struct stat st {};
                    EXPECT_TRUE(stat(target.c_str(), &st) == 0 && (st.st_mode & 07777) == 0604) << "its mode kept";
                }
                EXPECT_EQ(Names(dir.Path("")), (std::set<std::string>{"in.bin", "held", "target"}));
                EXPECT_TRUE(ReadFile(dir.Path("held")).empty());  // nothing went through the descriptor
            }
        }
    }
}

// The lowest descriptor this process would get next.
int NextDescriptor() {
    const int fd = dup(2);
    close(fd);
    return fd;
}

// Takes every descriptor left once a temporary's name is given up, as the
// other threads of a batch may take them the moment one is closed.
struct TakesTheLastDescriptors final : veltrano::AtomicFile::Observer {
    std::mutex mutex;
    std::unique_lock<std::mutex> lock() override { return std::unique_lock(mutex); }
    void created(const fs::path&) override {}
    void removed(const fs::path&) override {
        while (dup(2) >= 0) {
        }
    }
};

// With few descriptors, each limit in turn, and with none left from the
// moment the file is renamed: a failure is reported only while the old
// output stands, and success leaves the new bytes. On both ways of making
// the temporary.
TEST_F(AtomicOutputs, RunningOutOfDescriptorsIsReportedOnlyWhileTheOldOutputStands) {
    const std::string out = dir.Path("out");
    struct Row {
        int free;          // descriptors left under the limit
        bool takenAtRename;  // then none from the rename on
    };
    // The observer is called only with descriptors to spare: the sanitizers
    // check a virtual call through descriptors of their own, the first of
    // each type. A failure here, with descriptors to spare, has the error's
    // checked before the children run out.
    const Row rows[] = {{0, false}, {1, false}, {2, false}, {3, false}, {4, false}, {8, true}};
    EXPECT_THROW(veltrano::AtomicFile{dir.Path("missing/out")}, veltrano::FileError);
    for (const bool named : {false, true}) {
        if (named && !CanHideProc()) {
            std::cout << "skipped: no mount namespaces, so no named temporaries\n";
            continue;
        }
        bool sawFailure = false, sawSuccess = false;
        for (const Row& row : rows) {
            SCOPED_TRACE(testing::Message() << (named ? "named" : "unnamed") << ", descriptors free: " << row.free
                                            << (row.takenAtRename ? ", taken at the rename" : ""));
            WriteFile(out, old);
            // 0: done, 2: refused (1 is how a sanitizer's report ends a run).
            const int result = InChild([&] {
                if (named && !HideProc()) return 90;
                // The soft limit alone: valgrind keeps the hard one.
                rlimit rl{};
                getrlimit(RLIMIT_NOFILE, &rl);
                rl.rlim_cur = static_cast<rlim_t>(NextDescriptor() + row.free);
                if (setrlimit(RLIMIT_NOFILE, &rl) != 0) return 91;
                TakesTheLastDescriptors observer;
                try {
                    veltrano::AtomicFile file(
                        out, {.overwrite = true, .observer = row.takenAtRename ? &observer : nullptr});
                    file.write(std::as_bytes(std::span(plain)));
                    file.commit();
                    return 0;
                } catch (const fs::filesystem_error&) {
                    return 2;
                }
            });
            ASSERT_TRUE(result == 0 || result == 2) << result;
            EXPECT_EQ(ReadFile(out), result == 0 ? plain : old);
            EXPECT_EQ(Names(dir.Path("")), (std::set<std::string>{"in.bin", "out"}));
            (result == 0 ? sawSuccess : sawFailure) = true;
        }
        EXPECT_TRUE(sawFailure && sawSuccess);
    }
}

// Records what an AtomicFile tells its observer: its warnings, and the
// mode of every temporary it names that holds bytes, seen when the name
// appears and again each time the lock is taken (just before each rename
// or link). The empty probe that finds the umask without /proc is no file's
// content.
struct Watcher final : veltrano::AtomicFile::Observer {
    std::mutex mutex;
    std::set<std::string> live;
    std::vector<mode_t> modes;
    std::vector<std::pair<std::string, int>> warnings;
    void Look() {
        struct stat st {};
        for (const auto& path : live)
            if (stat(path.c_str(), &st) == 0 && st.st_size > 0) modes.push_back(st.st_mode & 07777);
    }
    std::unique_lock<std::mutex> lock() override {
        std::unique_lock guard(mutex);
        Look();
        return guard;
    }
    void created(const fs::path& path) override {
        live.insert(path.string());
        Look();
    }
    void removed(const fs::path& path) override { live.erase(path.string()); }
    void warning(const fs::path&, std::string_view what, std::error_code code) override {
        warnings.emplace_back(std::string(what), code.value());
    }
};

// A directory its user may write but not read (a drop box, 0733 or 0300):
// the file goes in with sync on or off; with sync on, the directory's flush,
// which needs it open for reading, is skipped and said as a warning.
TEST_F(AtomicOutputs, AWriteOnlyDirectoryGetsTheFileWithoutItsFlush) {
    const auto user = veltrano::test::User("nobody");
    if (!user) GTEST_SKIP() << "needs root and a user 'nobody'";
    const std::string drop = dir.Path("drop");
    const std::string out = drop + "/new";
    chmod(dir.Path("").c_str(), 0755);
    chmod(in.c_str(), 0644);
    for (const bool sync : {true, false}) {
        SCOPED_TRACE(sync ? "sync" : "no sync");
        fs::remove_all(drop);
        ASSERT_TRUE(fs::create_directory(drop));
        ASSERT_EQ(chmod(drop.c_str(), 0733), 0);  // root's, written by nobody
        // 0: done without a warning, 1: done with the warning, 2: failed.
        const int result = InChild([&] {
            if (!veltrano::test::BecomeUser(*user)) return 90;
            Watcher watcher;
            try {
                veltrano::AtomicFile file(out, {.sync = sync, .observer = &watcher});
                file.write(std::as_bytes(std::span(plain)));
                file.commit();
            } catch (const fs::filesystem_error&) {
                return 2;
            }
            if (watcher.warnings.empty()) return 0;
            return watcher.warnings.size() == 1 &&
                           watcher.warnings[0] ==
                               std::pair<std::string, int>("its directory could not be flushed", EACCES)
                       ? 1
                       : 3;
        });
        EXPECT_EQ(result, sync ? 1 : 0);
        EXPECT_EQ(ReadFile(out), plain);
        EXPECT_EQ(Names(drop), std::set<std::string>{"new"});
    }
}

// No name a file takes shows group or other bits before the last rename,
// neither a named temporary nor an unnamed one once linked beside the
// target, so that a kill at any moment leaves nothing readable to others;
// the final mode comes after the rename. New and replaced targets, unnamed
// and named temporaries.
TEST_F(AtomicOutputs, NoNameShowsGroupOrOtherBitsBeforeTheRename) {
    const std::string out = dir.Path("out");
    for (const bool named : {false, true}) {
        if (named && !CanHideProc()) {
            std::cout << "skipped: no mount namespaces, so no named temporaries\n";
            continue;
        }
        for (const mode_t oldMode : {0, 0640, 0604}) {  // 0: a new target
            SCOPED_TRACE(testing::Message() << (named ? "named" : "unnamed") << ", old mode " << std::oct << oldMode);
            fs::remove(out);
            if (oldMode != 0) {
                WriteFile(out, old);
                chmod(out.c_str(), oldMode);
            }
            chmod(in.c_str(), 0644);
            // The modes seen, one octal digit pair each, or a failure code.
            const int result = InChild([&] {
                if (named && !HideProc()) return 90;
                umask(022);
                Watcher watcher;
                try {
                    const veltrano::test::Bytes input = ReadFile(in);
                    const int source = open(in.c_str(), O_RDONLY | O_CLOEXEC);
                    veltrano::AtomicFile file(out, {.overwrite = oldMode != 0, .source = source, .observer = &watcher});
                    file.write(std::as_bytes(std::span(input)));
                    file.commit();
                    close(source);
                } catch (const fs::filesystem_error&) {
                    return 91;
                }
                for (const mode_t mode : watcher.modes)
                    if ((mode & 077) != 0) return 92;
                return watcher.modes.empty() && (named || oldMode != 0) ? 93 : 0;
            });
            EXPECT_EQ(result, 0);
            struct stat st {};
            ASSERT_EQ(stat(out.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, oldMode != 0 ? oldMode : 0644);
            EXPECT_EQ(ReadFile(out), plain);
        }
    }
}

// Over an existing output the new file keeps the old one's extended
// attributes, its POSIX ACL among them, where the file system holds them,
// and its mode; the ACL that grants another user reading is set only once
// the file has its name. An old output without an ACL stays without one,
// also in a directory whose default ACL lets another user read new files.
TEST_F(AtomicOutputs, AReplacedOutputKeepsItsAttributesAndAcl) {
    const auto entry = [](std::uint16_t tag, std::uint16_t perm, std::uint32_t id) {
        std::string bytes(8, '\0');
        for (int b = 0; b < 2; ++b) bytes[b] = static_cast<char>(tag >> (8 * b));
        for (int b = 0; b < 2; ++b) bytes[2 + b] = static_cast<char>(perm >> (8 * b));
        for (int b = 0; b < 4; ++b) bytes[4 + b] = static_cast<char>(id >> (8 * b));
        return bytes;
    };
    // Owner rw, user 65534 r, group r, mask r, others nothing: mode 0640.
    const std::string acl = std::string("\x02\0\0\0", 4) + entry(0x01, 6, ~0u) + entry(0x02, 4, 65534) +
                            entry(0x04, 4, ~0u) + entry(0x10, 4, ~0u) + entry(0x20, 0, ~0u);
    const auto aclOf = [](const std::string& path) {
        char value[256];
        const ssize_t n = getxattr(path.c_str(), "system.posix_acl_access", value, sizeof value);
        return std::string(value, n > 0 ? static_cast<std::size_t>(n) : 0);
    };
    for (const bool oldAcl : {true, false}) {
        for (const bool defaultAcl : {false, true}) {
            SCOPED_TRACE(testing::Message() << (oldAcl ? "an ACL" : "no ACL")
                                            << (defaultAcl ? ", a default ACL in its directory" : ""));
            const std::string at = dir.Path(std::string("d") + (oldAcl ? "1" : "0") + (defaultAcl ? "1" : "0"));
            const std::string out = at + "/out";
            fs::create_directory(at);
            if (defaultAcl && setxattr(at.c_str(), "system.posix_acl_default", acl.data(), acl.size(), 0) != 0) {
                std::cout << "skipped a default ACL: " << std::strerror(errno) << "\n";
                continue;
            }
            WriteFile(out, old);
            removexattr(out.c_str(), "system.posix_acl_access");  // what the default ACL gave it
            chmod(out.c_str(), 0640);
            if (setxattr(out.c_str(), "user.veltrano", "kept", 4, 0) != 0)
                GTEST_SKIP() << "no user attributes here: " << std::strerror(errno);
            if (oldAcl && setxattr(out.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) != 0) {
                std::cout << "skipped an ACL: " << std::strerror(errno) << "\n";
                continue;
            }
            const std::string before = aclOf(out);
            veltrano::encrypt_file(in, out, kKeyText, {.overwrite = true});
            EXPECT_EQ(ReadFile(out), OneShot(kKey, plain));
            struct stat st {};
            ASSERT_EQ(stat(out.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, 0640u);
            char value[256];
            const ssize_t n = getxattr(out.c_str(), "user.veltrano", value, sizeof value);
            EXPECT_EQ(std::string(value, n > 0 ? static_cast<std::size_t>(n) : 0), "kept");
            EXPECT_EQ(aclOf(out), before);
            EXPECT_EQ(before.empty(), !oldAcl);
        }
    }
}

// An unnamed file takes its name by its descriptor, or through /proc where
// the kernel refuses that (ENOENT or EPERM, as older kernels do without
// CAP_DAC_READ_SEARCH; a seccomp filter refuses it here): either way a new
// output, one with overwrite on, a replaced one and a batch come out whole
// with their modes, an existing output without overwrite is refused and
// kept, and no temporary is left.
TEST_F(AtomicOutputs, UnnamedFilesAreNamedWhetherTheKernelLinksTheirDescriptorOrNot) {
    using Reason = veltrano::FileError::Reason;
    constexpr int kBatch = 40;  // past the count from which a batch lists its directory
    std::vector<Bytes> parts;
    for (int i = 0; i < kBatch; ++i) {
        parts.push_back(veltrano::test::PatternBytes(100 + 37 * i, static_cast<unsigned>(i)));
        WriteFile(dir.Path("part" + std::to_string(i)), parts.back());
        chmod(dir.Path("part" + std::to_string(i)).c_str(), 0604);
    }
    chmod(in.c_str(), 0664);
    for (const int refusal : {0, ENOENT, EPERM}) {
        SCOPED_TRACE(testing::Message() << "refused with " << (refusal == 0 ? "nothing" : std::strerror(refusal)));
        const std::string out = dir.Path("out" + std::to_string(refusal));
        fs::create_directory(out);
        fs::create_directory(out + "/batch");
        for (const char* name : {"/replaced", "/kept"}) {
            WriteFile(out + name, old);
            chmod((out + name).c_str(), 0640);
        }
        const int result = InChild([&] {
            if (refusal != 0 && !RefuseLinksByDescriptor(refusal)) return 90;
            umask(022);
            try {
                veltrano::encrypt_file(in, out + "/new", kKeyText);
                veltrano::encrypt_file(in, out + "/new-overwrite", kKeyText, {.overwrite = true});
                veltrano::encrypt_file(in, out + "/replaced", kKeyText, {.overwrite = true});
                try {
                    veltrano::encrypt_file(in, out + "/kept", kKeyText);
                    return 91;
                } catch (const veltrano::FileError& e) {
                    if (e.reason() != Reason::exists) return 92;
                }
                std::vector<veltrano::FilePair> pairs;
                for (int i = 0; i < kBatch; ++i)
                    pairs.emplace_back(dir.Path("part" + std::to_string(i)), out + "/batch/" + std::to_string(i));
                veltrano::encrypt_files(pairs, kKeyText, {}, 4);
            } catch (const std::exception&) {
                return 93;
            }
            return 0;
        });
        if (result == 90) {
            std::cout << "skipped: no seccomp filter here to refuse a link by descriptor\n";
            continue;
        }
        ASSERT_EQ(result, 0);
        EXPECT_EQ(Names(out), (std::set<std::string>{"batch", "kept", "new", "new-overwrite", "replaced"}));
        const auto modeOf = [](const std::string& path) {
            struct stat st {};
            return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
        };
        for (const char* name : {"/new", "/new-overwrite", "/replaced"}) {
            EXPECT_EQ(ReadFile(out + name), OneShot(kKey, plain)) << name;
            EXPECT_EQ(modeOf(out + name), std::string(name) == "/replaced" ? 0640u : 0644u) << name;
        }
        EXPECT_EQ(ReadFile(out + "/kept"), old);
        EXPECT_EQ(Names(out + "/batch").size(), static_cast<std::size_t>(kBatch));
        for (int i = 0; i < kBatch; ++i) {
            const std::string made = out + "/batch/" + std::to_string(i);
            EXPECT_EQ(ReadFile(made), OneShot(kKey, parts[static_cast<std::size_t>(i)])) << i;
            EXPECT_EQ(modeOf(made), 0604u) << i;
        }
    }
}

// The output's directory renamed while the file is written: commit names
// the file in the directory where it now is, and a discarded file leaves no
// temporary there; on the named fallback and on the unnamed path.
TEST_F(AtomicOutputs, ARenamedDirectoryStillGetsTheFileOrNoTemporary) {
    const std::string sub = dir.Path("sub");
    const std::string moved = dir.Path("moved");
    for (const bool named : {false, true}) {
        if (named && !CanHideProc()) {
            std::cout << "skipped: no mount namespaces, so no named temporaries\n";
            continue;
        }
        for (const bool replace : {false, true}) {
            for (const bool commit : {true, false}) {
                SCOPED_TRACE(testing::Message() << (named ? "named" : "unnamed") << (replace ? ", replacing" : "")
                                                << (commit ? ", committed" : ", discarded"));
                fs::remove_all(sub);
                fs::remove_all(moved);
                ASSERT_TRUE(fs::create_directory(sub));
                if (replace) WriteFile(sub + "/out", old);
                // 0: committed, 1: discarded, 2: commit failed.
                const int result = InChild([&] {
                    if (named && !HideProc()) return 90;
                    try {
                        veltrano::AtomicFile file(sub + "/out", {.overwrite = replace});
                        file.write(std::as_bytes(std::span(plain).first(1000)));
                        if (rename(sub.c_str(), moved.c_str()) != 0) return 91;
                        file.write(std::as_bytes(std::span(plain).subspan(1000)));
                        if (!commit) return 1;
                        file.commit();
                        return 0;
                    } catch (const fs::filesystem_error&) {
                        return 2;
                    }
                });
                EXPECT_EQ(result, commit ? 0 : 1);
                EXPECT_FALSE(fs::exists(sub));
                if (commit) {
                    EXPECT_EQ(Names(moved), std::set<std::string>{"out"});
                    if (fs::exists(moved + "/out")) {
                        EXPECT_EQ(ReadFile(moved + "/out"), plain);
                    }
                } else {
                    EXPECT_EQ(Names(moved), replace ? std::set<std::string>{"out"} : std::set<std::string>{});
                    if (replace) {
                        EXPECT_EQ(ReadFile(moved + "/out"), old);
                    }
                }
            }
        }
    }
}

bool UnderATool() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return true;  // their shadow memory cannot live under an address-space limit
#else
    const char* preload = getenv("LD_PRELOAD");
    return preload != nullptr && std::strstr(preload, "vgpreload") != nullptr;
#endif
}

// The size of this process's address space, in bytes.
rlim_t AddressSpace() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmSize:", 0) == 0) return static_cast<rlim_t>(std::stoull(line.substr(7))) * 1024;
    return 0;
}

// No room for another thread's stack: the batch runs on fewer threads, down
// to the calling thread alone, and every file is done.
TEST_F(AtomicOutputs, ABatchWithoutRoomForThreadsStillDoesEveryFile) {
    if (UnderATool()) GTEST_SKIP() << "an address-space limit breaks the sanitizers and valgrind";
    std::vector<veltrano::FilePair> pairs;
    for (int i = 0; i < 40; ++i) {
        // Appended, not "out" + ...: s390x's GCC 12 sees an overlapping copy
        // in that insert which cannot happen (-Wrestrict).
        std::string name = "out";
        name += std::to_string(i);
        pairs.emplace_back(in, dir.Path(name));
    }
    for (const rlim_t room : {rlim_t{4} << 20, rlim_t{20} << 20}) {
        SCOPED_TRACE(testing::Message() << "room " << (room >> 20) << " MiB");
        for (const auto& p : pairs) fs::remove(p.second);
        // 0: done, 1: a file failed.
        const int result = InChild([&] {
            const rlim_t size = AddressSpace();
            const rlimit limit{size + room, size + room};
            if (size == 0 || setrlimit(RLIMIT_AS, &limit) != 0) return 90;
            try {
                veltrano::encrypt_files(pairs, kKeyText, {.sync = false}, 32);
                return 0;
            } catch (const veltrano::FilesError&) {
                return 1;
            }
        });
        EXPECT_EQ(result, 0);
        for (const auto& p : pairs) {
            EXPECT_TRUE(veltrano::test::FileExists(p.second) && ReadFile(p.second) == OneShot(kKey, plain))
                << p.second;
        }
        EXPECT_EQ(Names(dir.Path("")).size(), pairs.size() + 1);  // no temporary
    }
}

}  // namespace
