// Outputs that cannot destroy an input or show plaintext to others, through
// the file export, the C++ helpers and the command: a swapped output name,
// the modes of results and temporaries, long names, signals, redirected
// standard output and core files.
#include <fcntl.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <thread>

#include "one_shot.h"
#include "support_process.h"
#include "veltrano.h"
#include "veltrano.hpp"

namespace {

namespace fs = std::filesystem;
using veltrano::test::BecomeUser;
using veltrano::test::Bytes;
using veltrano::test::CanHideProc;
using veltrano::test::Exec;
using veltrano::test::HideProc;
using veltrano::test::InChild;
using veltrano::test::Names;
using veltrano::test::User;
using veltrano::test::WaitFor;
using veltrano::test::FileExists;
using veltrano::test::PatternBytes;
using veltrano::test::OneShot;
using veltrano::test::ReadFile;
using veltrano::test::Start;
using veltrano::test::WriteFile;

const Bytes kKey = veltrano::test::FromString("output safety key");

enum class Way { kExport, kHelpers, kTool };

const char* NameOf(Way way) {
    switch (way) {
        case Way::kExport: return "file export";
        case Way::kHelpers: return "C++ helpers";
        case Way::kTool: return "command";
    }
    return "?";
}


// In a child (so that /proc may be hidden): an AtomicFile without
// overwrite, whose name another writer takes while it is written, is
// refused with "exists" at commit. 0 when it was.
int RefusedWhenTakenMeanwhile(const std::string& target, const Bytes& data, bool hideProc) {
    return InChild([&] {
        if (hideProc && !HideProc()) return 99;
        veltrano::AtomicFile file(target, {.overwrite = false});
        file.write(std::as_bytes(std::span(data)));
        WriteFile(target, Bytes(5, 5));  // another writer is first
        try {
            file.commit();
        } catch (const veltrano::FileError& e) {
            return e.code() == std::errc::file_exists && e.reason() == veltrano::FileError::Reason::exists ? 0 : 2;
        }
        return 1;
    });
}

// Whether the command starts as that user here: a program that wraps it
// (valgrind) may need files that the user cannot create.
bool ToolRunsAs(const passwd& user) {
    return InChild([&]() -> int {
               if (!BecomeUser(user)) return 98;
               const int null = open("/dev/null", O_WRONLY);
               dup2(null, 1);
               dup2(null, 2);
               Exec(veltrano::test::ToolCommandLine({"--version"}));
           }) == 0;
}

class OutputSafety : public testing::Test {
protected:
    veltrano::test::TempDir dir;
    std::string key = dir.Path("key");
    std::string in = dir.Path("in.bin");
    std::string out = dir.Path("out.bin");
    std::string fifo = dir.Path("feed");

    void SetUp() override {
        veltrano::test::WriteKeyFile(key, kKey);
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    }

    // Lets the user of a child reach the files.
    void OpenTo(const passwd& user) {
        chmod(fs::path(key).parent_path().c_str(), 0777);
        for (const auto& e : fs::directory_iterator(fs::path(key).parent_path()))
            lchown(e.path().c_str(), user.pw_uid, user.pw_gid);
    }

    // The command with these arguments, in place of the calling process.
    [[noreturn]] void ExecTool(std::vector<std::string> args, bool quiet = false) const {
        args.insert(args.begin(), {"encrypt", "-q", "-k", key});
        if (quiet) {
            const int null = open("/dev/null", O_WRONLY);
            dup2(null, 2);
        }
        Exec(veltrano::test::ToolCommandLine(std::move(args)));
    }

    // One encryption of input into output by way, in the calling process
    // (the command replaces it): 0 done, 2 refused as the input, 1 any
    // other failure.
    int Encrypt(Way way, const std::string& input, const std::string& output, bool overwrite,
                bool quiet = false) const {
        switch (way) {
            case Way::kExport: {
                const auto rc = Veltrano_FileEncryption(input.c_str(), output.c_str(), kKey.data(),
                                                        static_cast<std::int32_t>(kKey.size()));
                return rc == VELTRANO_OK ? 0 : rc == VELTRANO_FILE_OUTPUT_NOT_OPENED ? 2 : 1;
            }
            case Way::kHelpers:
                try {
                    veltrano::encrypt_file(input, output, std::as_bytes(std::span(kKey)),
                                           {.overwrite = overwrite});
                    return 0;
                } catch (const fs::filesystem_error& e) {
                    return e.code() == std::errc::invalid_argument ? 2 : 1;
                }
            case Way::kTool: {
                std::vector<std::string> args = {input, "-o", output};
                if (overwrite) args.push_back("-f");
                ExecTool(args, quiet);
            }
        }
        return 1;
    }

    // Opens the FIFO for writing once the child has opened it for reading;
    // -1 when it has not within ten seconds.
    int OpenFeed() const {
        for (int waited = 0; waited < 10'000; waited += 2) {
            const int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0) {
                fcntl(fd, F_SETFL, 0);
                return fd;
            }
            usleep(2000);
        }
        return -1;
    }

    // The file that the child has open for writing in the scratch directory,
    // seen through /proc/<pid>/fd, with the name the kernel shows for it.
    struct Written {
        struct stat st;
        std::string name;
    };
    std::optional<Written> WrittenBy(pid_t pid) const {
        const std::string root = fs::path(key).parent_path().string() + "/";
        const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
        for (int waited = 0; waited < 10'000; waited += 2) {
            std::error_code ec;
            for (const auto& e : fs::directory_iterator(fds, ec)) {
                const std::string link = fs::read_symlink(e.path(), ec).string();
                if (ec || link.rfind(root, 0) != 0) continue;
                std::ifstream info("/proc/" + std::to_string(pid) + "/fdinfo/" +
                                   e.path().filename().string());
                std::string field;
                unsigned long flags = 0;
                while (info >> field)
                    if (field == "flags:") info >> std::oct >> flags;
                Written w{};
                if ((flags & O_ACCMODE) == O_RDONLY || stat(e.path().c_str(), &w.st) != 0) continue;
                w.name = link.substr(root.size());
                return w;
            }
            usleep(2000);
        }
        return std::nullopt;
    }
};

mode_t ModeOf(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 07777;
}

// Another process swaps the output's name between a plain file and a
// symbolic link to the input while the file is encrypted: whichever it
// finds, the input stays as it was.
TEST_F(OutputSafety, ASwappedOutputNameNeverReachesTheInput) {
    const Bytes data = PatternBytes(5000, 1);
    WriteFile(in, data);
    const std::string link = dir.Path("link.tmp");
    const std::string plain = dir.Path("plain.tmp");
    const struct {
        Way way;
        int rounds;
    } rows[] = {{Way::kExport, 2000}, {Way::kHelpers, 300}, {Way::kTool, 40}};
    for (const auto& row : rows) {
        SCOPED_TRACE(NameOf(row.way));
        // The command's row forks while the swapper runs. A user-mode
        // emulator's fork is not safe then: a child can wait forever on a
        // lock of the emulator's that the other thread held (seen under
        // qemu-s390x on two cores). The row runs natively.
        if (row.way == Way::kTool && veltrano::test::UnderEmulator()) continue;
        WriteFile(out, {});
        std::atomic<bool> stop{false};
        std::thread swapper([&] {
            while (!stop) {
                symlink(in.c_str(), link.c_str());
                rename(link.c_str(), out.c_str());
                close(open(plain.c_str(), O_WRONLY | O_CREAT, 0600));
                rename(plain.c_str(), out.c_str());
            }
        });
        std::set<int> results;
        // On a loaded machine the swapper may hold the link in place for a
        // whole run of rounds: go on, up to twenty times as many, until one
        // round found the plain file there.
        for (int i = 0; i < row.rounds || (results.count(0) == 0 && i < 20 * row.rounds); ++i) {
            const int result = row.way == Way::kTool
                                   ? InChild([&] { return Encrypt(row.way, in, out, true, true); })
                                   : Encrypt(row.way, in, out, true);
            results.insert(result);
        }
        stop = true;
        swapper.join();
        EXPECT_EQ(ReadFile(in), data);
        // Done, or refused because the output was the input at that moment
        // (the command's failures all exit 1).
        const int refused = row.way == Way::kTool ? 1 : 2;
        EXPECT_EQ(results.count(0), 1u);
        for (const int result : results) EXPECT_TRUE(result == 0 || result == refused) << result;
    }
}

// The result never is more open than the input, a replaced output keeps its
// mode and owner, and a temporary is 0600 from its creation on. A FIFO
// input holds a run open so that its temporary can be seen.
TEST_F(OutputSafety, ModesOfResultsAndTemporaries) {
    const Bytes data = PatternBytes(5000, 2);
    const auto other = User("nobody");
    const Bytes old = veltrano::test::FromString("old output");
    constexpr mode_t kOldMode = 0604;
    struct Variant {
        Way way;
        bool hideProc;
    };
    std::vector<Variant> variants = {{Way::kExport, false}, {Way::kHelpers, false}, {Way::kTool, false}};
    if (CanHideProc()) {
        variants.push_back({Way::kHelpers, true});
        variants.push_back({Way::kTool, true});
    }
    for (const auto& v : variants) {
        for (const mode_t inputMode : {0600, 0640, 0644, 0}) {  // 0: the FIFO
            for (const mode_t mask : {022, 077}) {
                for (const bool existing : {false, true}) {
                    SCOPED_TRACE(testing::Message()
                                 << NameOf(v.way) << (v.hideProc ? " without /proc" : "")
                                 << ", input " << std::oct << inputMode << ", umask " << mask
                                 << (existing ? ", replacing" : ", new"));
                    const bool fromFifo = inputMode == 0;
                    const std::string input = fromFifo ? fifo : in;
                    if (!fromFifo) {
                        WriteFile(in, data);
                        chmod(in.c_str(), inputMode);
                    }
                    fs::remove(out);
                    if (existing) {
                        WriteFile(out, old);
                        chmod(out.c_str(), kOldMode);
                        if (other) lchown(out.c_str(), other->pw_uid, other->pw_gid);
                    }
                    const auto before = Names(dir.Path(""));
                    const pid_t pid = Start([&] {
                        umask(mask);
                        if (v.hideProc && !HideProc()) return 99;
                        return Encrypt(v.way, input, out, true);
                    });
                    if (fromFifo) {
                        const int feed = OpenFeed();
                        ASSERT_GE(feed, 0);
                        ASSERT_EQ(write(feed, data.data(), 1000), 1000);
                        const auto seen = WrittenBy(pid);
                        if (!seen) {
                            ADD_FAILURE() << "no file open for writing";
                        } else if (v.way == Way::kExport) {
                            // Written in place, with its final mode from the start.
                            EXPECT_EQ(seen->name, "out.bin");
                            EXPECT_EQ(seen->st.st_mode & 07777, existing ? kOldMode : 0666 & ~mask);
                        } else {
                            EXPECT_EQ(seen->st.st_mode & 07777, 0600u);
                            if (v.hideProc) {
                                EXPECT_EQ(seen->name.rfind(".out.bin.veltrano-", 0), 0u) << seen->name;
                            } else {
                                EXPECT_EQ(Names(dir.Path("")), before);  // no name at all yet
                            }
                            if (existing) {
                                EXPECT_EQ(ReadFile(out), old);
                            } else {
                                EXPECT_FALSE(FileExists(out));
                            }
                        }
                        ASSERT_EQ(write(feed, data.data() + 1000, data.size() - 1000),
                                  static_cast<ssize_t>(data.size() - 1000));
                        close(feed);
                    }
                    ASSERT_EQ(WaitFor(pid), 0);
                    EXPECT_EQ(ReadFile(out), OneShot(kKey, data));
                    const mode_t expected = existing ? kOldMode : (fromFifo ? 0666 : inputMode) & ~mask;
                    EXPECT_EQ(ModeOf(out), expected) << std::oct << ModeOf(out);
                    if (existing && other) {
                        struct stat st {};
                        stat(out.c_str(), &st);
                        EXPECT_EQ(st.st_uid, other->pw_uid);
                        EXPECT_EQ(st.st_gid, other->pw_gid);
                    }
                    auto after = Names(dir.Path(""));
                    if (!existing) after.erase("out.bin");
                    EXPECT_EQ(after, before);
                }
            }
        }
    }
}

// The access ACL of the file at path, as the kernel stores it; empty when it
// has none.
std::string AclOf(const std::string& path) {
    char value[1024];
    const ssize_t n = getxattr(path.c_str(), "system.posix_acl_access", value, sizeof value);
    return n > 0 ? std::string(value, static_cast<std::size_t>(n)) : std::string();
}

// Runs setfacl with these arguments: its exit status, 127 when it is not
// there.
int SetFacl(std::vector<std::string> args) {
    args.insert(args.begin(), "/usr/bin/setfacl");
    return InChild([&]() -> int {
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        Exec(args);
    });
}

// A new output is exactly as open as creating it in its directory with the
// input's bits makes a file, mode and ACL: where the directory has a
// default ACL, the kernel applies it in place of the umask, so a umask
// that leaves others reading must not, and one that leaves them nothing
// does not narrow what the ACL gives. The file the kernel itself creates
// beside it is the measure, on every face, with and without overwrite,
// with /proc hidden (a named temporary, the umask from a probe), on the
// scratch directory's file system, tmpfs, and file systems without ACLs:
// ramfs, which holds modes, and exFAT through FUSE.
TEST_F(OutputSafety, ANewOutputIsAsOpenAsCreatingItInItsDirectory) {
    if (access("/usr/bin/setfacl", X_OK) != 0) GTEST_SKIP() << "needs setfacl (acl)";
    const Bytes data = PatternBytes(4000, 9);
    WriteFile(in, data);
    ASSERT_EQ(chmod(in.c_str(), 0644), 0);
    using veltrano::test::Mount;
    std::vector<std::unique_ptr<Mount>> mounts;
    // A directory of its own on a fresh file system; empty when there is none.
    const auto mounted = [&](const char* name, std::unique_ptr<Mount> mount) {
        if (!mount->mounted()) {
            std::cout << "skipped " << name << ": " << mount->reason() << "\n";
            return std::string();
        }
        mounts.push_back(std::move(mount));
        return dir.Path(name);
    };
    for (const char* name : {"tmpfs", "ramfs", "exfat"}) fs::create_directory(dir.Path(name));
    const std::string tmpfs = mounted("tmpfs", Mount::Memory("tmpfs", dir.Path("tmpfs")));
    const std::string ramfs = mounted("ramfs", Mount::Memory("ramfs", dir.Path("ramfs")));
    const std::string exfat = mounted("exfat", Mount::Exfat(dir.Path("exfat.img"), dir.Path("exfat")));

    const char* const shut = "u::rw,g::---,o::---,u:daemon:r";  // others nothing, one user reads
    const char* const wide = "u::rwx,g::rwx,o::r-x,u:daemon:rw";  // more than a umask of 077 leaves
    struct Place {
        const char* what;
        std::string root;  // the file system; empty: not to be had
        const char* defaultAcl;  // nullptr: none
    };
    const Place places[] = {
        {"a default ACL that gives others nothing", dir.Path(""), shut},
        {"a default ACL wider than the umask", dir.Path(""), wide},
        {"no default ACL", dir.Path(""), nullptr},
        {"tmpfs, a default ACL", tmpfs, shut},
        {"ramfs, no ACLs", ramfs, nullptr},
        {"exFAT, no ACLs", exfat, nullptr},
    };
    struct Face {
        const char* what;
        Way way;
        bool overwrite;
        bool intoDirectory = false;  // the command's -O
        bool hideProc = false;
    };
    std::vector<Face> faces = {
        {"file export", Way::kExport, false},
        {"C++ helpers", Way::kHelpers, false},
        {"C++ helpers, overwrite", Way::kHelpers, true},
        {"command -o", Way::kTool, false},
        {"command -f -O", Way::kTool, true, true},
    };
    if (CanHideProc()) {
        faces.push_back({"C++ helpers without /proc", Way::kHelpers, false, false, true});
        faces.push_back({"command -f -O without /proc", Way::kTool, true, true, true});
    }
    for (const Place& place : places) {
        if (place.root.empty()) continue;
        const std::string at = place.root + "/out-" + std::to_string(&place - places);
        fs::create_directory(at);
        if (place.defaultAcl != nullptr && SetFacl({"-d", "-m", place.defaultAcl, at}) != 0) {
            std::cout << "skipped " << place.what << ": setfacl -d fails here\n";
            continue;
        }
        const std::string target = at + "/in.bin";  // -O names it after the input
        const std::string reference = at + "/reference";
        for (const mode_t mask : {022, 077}) {
            fs::remove(reference);
            ASSERT_EQ(InChild([&] {
                          umask(mask);
                          const int fd = open(reference.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
                          return fd >= 0 && close(fd) == 0 ? 0 : 1;
                      }),
                      0);
            for (const Face& face : faces) {
                SCOPED_TRACE(testing::Message() << place.what << ", umask " << std::oct << mask << ", " << face.what);
                fs::remove(target);
                const int result = InChild([&] {
                    umask(mask);
                    if (face.hideProc && !HideProc()) return 99;
                    if (face.intoDirectory) {
                        std::vector<std::string> args = {"-O", at, in};
                        if (face.overwrite) args.push_back("-f");
                        ExecTool(args);
                    }
                    return Encrypt(face.way, in, target, face.overwrite);
                });
                EXPECT_EQ(result, 0);
                EXPECT_EQ(ReadFile(target), OneShot(kKey, data));
                EXPECT_EQ(ModeOf(target), ModeOf(reference)) << std::oct << ModeOf(target);
                EXPECT_EQ(AclOf(target), AclOf(reference));
                EXPECT_EQ(Names(at), (std::set<std::string>{"in.bin", "reference"}));
            }
        }
    }
}

// Temporary names fit the name limit whatever the target's name is, and
// an output that may not be replaced is refused even when it appears only
// while the file is written.
TEST_F(OutputSafety, LongestNamesAndNamesThatAppearMeanwhile) {
    const Bytes data = PatternBytes(3000, 3);
    WriteFile(in, data);
    const std::string longest = dir.Path(std::string(255, 'n'));
    for (const bool hideProc : {false, true}) {
        if (hideProc && !CanHideProc()) continue;
        for (const Way way : {Way::kHelpers, Way::kTool}) {
            for (const bool replacing : {false, true}) {
                SCOPED_TRACE(testing::Message() << NameOf(way) << (hideProc ? " without /proc" : "")
                                                << (replacing ? ", -f over an existing file" : ", new"));
                fs::remove(longest);
                if (replacing) WriteFile(longest, Bytes(7, 7));
                const auto before = Names(dir.Path(""));
                ASSERT_EQ(InChild([&] {
                              if (hideProc && !HideProc()) return 99;
                              return Encrypt(way, in, longest, replacing);
                          }),
                          0);
                EXPECT_EQ(ReadFile(longest), OneShot(kKey, data));
                auto expected = before;
                expected.insert(std::string(255, 'n'));
                EXPECT_EQ(Names(dir.Path("")), expected);
            }
        }
        SCOPED_TRACE(hideProc ? "AtomicFile without /proc" : "AtomicFile");
        fs::remove(out);
        EXPECT_EQ(RefusedWhenTakenMeanwhile(out, data, hideProc), 0);
        EXPECT_EQ(ReadFile(out), Bytes(5, 5));
        for (const auto& name : Names(dir.Path(""))) EXPECT_EQ(name.find(".veltrano-"), std::string::npos) << name;
    }
}

// The file systems of USB sticks, through FUSE: exFAT has neither hard
// links nor renames that refuse to replace, FAT has no modes either. Every
// face writes a new output and replaces an old one there, and leaves no
// temporary or placeholder; a file that appears at the name meanwhile is
// still never replaced.
TEST_F(OutputSafety, FileSystemsWithoutLinksOrModesTakeEveryOutput) {
    const Bytes data = PatternBytes(9000, 6);
    WriteFile(in, data);
    using veltrano::test::Mount;
    const struct {
        const char* name;
        std::unique_ptr<Mount> (*make)(const std::string&, const std::string&);
    } kinds[] = {{"exFAT", Mount::Exfat}, {"FAT", Mount::Fat}};
    for (const auto& kind : kinds) {
        SCOPED_TRACE(kind.name);
        const std::string at = dir.Path(kind.name);
        fs::create_directory(at);
        const auto mount = kind.make(dir.Path(std::string(kind.name) + ".img"), at);
        if (!mount->mounted()) {
            std::cout << "skipped " << kind.name << ": " << mount->reason() << "\n";
            continue;
        }
        const std::string target = at + "/new.vt";
        for (const Way way : {Way::kExport, Way::kHelpers, Way::kTool}) {
            for (const bool replacing : {false, true}) {
                SCOPED_TRACE(testing::Message() << NameOf(way) << (replacing ? ", replacing" : ", new"));
                fs::remove(target);
                if (replacing) WriteFile(target, Bytes(20000, 1));
                EXPECT_EQ(InChild([&] { return Encrypt(way, in, target, replacing, true); }), 0);
                EXPECT_EQ(ReadFile(target), OneShot(kKey, data));
                EXPECT_EQ(Names(at), std::set<std::string>{"new.vt"});
            }
        }
        // The command's -O, several files at once.
        const std::string many = at + "/many";
        fs::create_directory(many);
        std::vector<std::string> args = {"-O", many, "-j", "2"};
        for (const char* name : {"a", "b", "c"}) {
            WriteFile(dir.Path(name), data);
            args.push_back(dir.Path(name));
        }
        EXPECT_EQ(InChild([&]() -> int { ExecTool(args, true); }), 0);
        EXPECT_EQ(Names(many), (std::set<std::string>{"a", "b", "c"}));
        // Without links the name is taken by a create that fails on any file
        // there: one that appears meanwhile stays as it is.
        fs::remove(target);
        EXPECT_EQ(RefusedWhenTakenMeanwhile(target, data, false), 0);
        EXPECT_EQ(ReadFile(target), Bytes(5, 5));
        EXPECT_EQ(Names(at), (std::set<std::string>{"new.vt", "many"}));
    }
}

// A drop box: a directory that another user may write but not read (0733).
// The command's output goes in; only the directory's flush, which needs it
// open for reading, is skipped, with a warning.
TEST_F(OutputSafety, ADropBoxTakesTheCommandsOutput) {
    const auto user = User("nobody");
    if (!user || !ToolRunsAs(*user)) GTEST_SKIP() << "needs root and a user 'nobody' who can run the command";
    const Bytes data = PatternBytes(20000, 8);
    WriteFile(in, data);
    const std::string drop = dir.Path("drop");
    const std::string errors = dir.Path("errors");
    WriteFile(errors, {});
    OpenTo(*user);
    ASSERT_TRUE(fs::create_directory(drop));
    ASSERT_EQ(chmod(drop.c_str(), 0733), 0);
    const int result = InChild([&]() -> int {
        if (!BecomeUser(*user)) return 98;
        const int err = open(errors.c_str(), O_WRONLY | O_APPEND);
        dup2(err, 2);
        Exec(veltrano::test::ToolCommandLine({"encrypt", "-q", "-k", key, in, "-o", drop + "/p.vt"}));
    });
    EXPECT_EQ(result, 0);
    EXPECT_EQ(ReadFile(drop + "/p.vt"), OneShot(kKey, data));
    EXPECT_NE(veltrano::test::ReadText(errors).find("warning: '" + drop + "/p.vt': its directory could not be flushed"),
              std::string::npos)
        << veltrano::test::ReadText(errors);
    EXPECT_EQ(Names(drop), std::set<std::string>{"p.vt"});
}

// Sets or clears the directory's append-only flag (chattr +a, -a): false
// when it cannot be had (not root, a file system without it).
bool SetAppendOnly(const std::string& directory, bool on) {
    const int fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int flags = 0;
    bool done = fd >= 0 && ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    flags = on ? flags | FS_APPEND_FL : flags & ~FS_APPEND_FL;
    done = done && ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    if (fd >= 0) close(fd);
    return done;
}

// A directory that lets names in but none out (chattr +a): replacing fails,
// and the temporary that can be neither renamed nor removed is emptied and
// named in the error; it was never open to others, and the old file stands.
TEST_F(OutputSafety, InAnAppendOnlyDirectoryAFailedReplaceLeavesNoPlaintext) {
    const Bytes data = PatternBytes(300000, 7);
    WriteFile(in, data);
    const std::string pdir = dir.Path("pdir");
    const std::string plain = pdir + "/plain";
    const Bytes old = veltrano::test::FromString("old plaintext");
    const auto setAppendOnly = [&](bool on) { return SetAppendOnly(pdir, on); };
    for (const Way way : {Way::kHelpers, Way::kTool}) {
        SCOPED_TRACE(NameOf(way));
        fs::create_directory(pdir);
        WriteFile(plain, old);
        chmod(plain.c_str(), 0640);
        if (!setAppendOnly(true)) GTEST_SKIP() << "no append-only directories here (needs root, and ext4 or the like)";
        std::string message;
        int result;
        if (way == Way::kHelpers) {
            try {
                veltrano::encrypt_file(in, plain, std::as_bytes(std::span(kKey)), {.overwrite = true});
                result = 0;
            } catch (const veltrano::FileError& e) {
                result = e.reason() == veltrano::FileError::Reason::left_temporary ? 1 : 2;
                message = e.path2().string();
            }
        } else {
            const auto run = veltrano::test::RunTool({.args = {"encrypt", "-q", "-f", "-k", key, in, "-o", plain}});
            result = run.exit;
            message = run.err;
        }
        const auto names = Names(pdir);
        EXPECT_TRUE(setAppendOnly(false));
        EXPECT_EQ(result, 1);
        EXPECT_EQ(ReadFile(plain), old);
        EXPECT_EQ(ModeOf(plain), 0640u);
        EXPECT_EQ(names.size(), 2u);
        for (const auto& name : names) {
            if (name == "plain") continue;
            EXPECT_EQ(name.rfind(".plain.veltrano-", 0), 0u) << name;
            EXPECT_NE(message.find(name), std::string::npos) << message;
            EXPECT_EQ(fs::file_size(pdir + "/" + name), 0u);
            EXPECT_EQ(ModeOf(pdir + "/" + name), 0600u);
        }
        fs::remove_all(pdir);
    }
}

// Overwrite replaces only what stands at a name: in a directory that lets
// names in but none out (chattr +a), new names are written with it as they
// are without it, one file or several at once, and nothing is left beside
// them.
TEST_F(OutputSafety, InAnAppendOnlyDirectoryOverwriteStillWritesNewNames) {
    const std::string app = dir.Path("app");
    std::vector<std::string> inputs;
    for (const char* name : {"f1", "f2", "f3"}) {
        inputs.push_back(dir.Path(name));
        WriteFile(inputs.back(), PatternBytes(70'000, static_cast<std::uint32_t>(inputs.size())));
    }
    struct Row {
        const char* what;
        std::vector<std::string> args;  // the command's, after the key; empty: the C++ helpers
        std::size_t files;
    };
    const Row rows[] = {
        {"C++ helpers, overwrite", {}, 1},
        {"command -f -o", {"-f", inputs[0], "-o", app + "/f1"}, 1},
        {"command -f -O", {"-f", "-O", app, inputs[0], inputs[1], inputs[2]}, 3},
        {"command -O", {"-O", app, inputs[0], inputs[1], inputs[2]}, 3},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        fs::create_directory(app);
        if (!SetAppendOnly(app, true)) GTEST_SKIP() << "no append-only directories here (needs root, and ext4 or the like)";
        int result = 0;
        std::string err;
        if (row.args.empty()) {
            try {
                veltrano::encrypt_file(inputs[0], app + "/f1", std::as_bytes(std::span(kKey)), {.overwrite = true});
            } catch (const veltrano::FileError& e) {
                result = 1;
                err = e.what();
            }
        } else {
            std::vector<std::string> args = {"encrypt", "-q", "-k", key};
            args.insert(args.end(), row.args.begin(), row.args.end());
            const auto run = veltrano::test::RunTool({.args = args});
            result = run.exit;
            err = run.err;
        }
        const auto names = Names(app);
        EXPECT_TRUE(SetAppendOnly(app, false));
        EXPECT_EQ(result, 0) << err;
        std::set<std::string> expected;
        for (std::size_t i = 0; i < row.files; ++i) {
            const std::string name = fs::path(inputs[i]).filename().string();
            expected.insert(name);
            EXPECT_EQ(ReadFile(app + "/" + name), OneShot(kKey, ReadFile(inputs[i]))) << name;
        }
        EXPECT_EQ(names, expected);
        fs::remove_all(app);
    }
}

// Where no thread can be started, the command does the work with those it
// has, down to the one it started with: every file is done, nothing is
// said, and no temporary is left, named or unnamed. Here every new thread
// would need a stack (the stack limit) bigger than the whole address space
// (the address-space limit), as when either runs short.
TEST_F(OutputSafety, WithNoThreadsToBeHadEveryFileIsStillDone) {
    constexpr rlim_t kSpace = rlim_t{1} << 30;
    veltrano::test::TempDir logs;  // beside the scratch directory, not in it
    const std::string err = logs.Path("stderr");
    const std::string stdoutFile = logs.Path("stdout");
    const Bytes data = PatternBytes(3 << 20, 31);  // round the ring and more
    WriteFile(in, data);
    fs::create_directory(dir.Path("src"));
    std::vector<std::string> sources;
    std::vector<Bytes> plains;
    for (std::uint32_t i = 0; i < 12; ++i) {
        sources.push_back(dir.Path("src/f" + std::to_string(i)));
        plains.push_back(PatternBytes(i * 70'001, 40 + i));
        WriteFile(sources.back(), plains.back());
    }
    const std::string outDir = dir.Path("batch");
    // The command under the address-space limit, and with noThreads under
    // the stack limit too; its exit status.
    const auto run = [&](std::vector<std::string> args, bool noThreads, bool hideProc, bool toStdout) {
        args.insert(args.begin(), {"encrypt", "-k", key});
        args = veltrano::test::ToolCommandLine(std::move(args));
        return InChild([&]() -> int {
            if (hideProc && !HideProc()) return 99;
            dup2(open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600), 2);
            if (toStdout) dup2(open(stdoutFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600), 1);
            const rlimit space{kSpace, kSpace};
            setrlimit(RLIMIT_AS, &space);
            if (noThreads) {
                const rlimit stack{2 * kSpace, 2 * kSpace};
                setrlimit(RLIMIT_STACK, &stack);
            }
            Exec(args);
        });
    };
    if (run({in, "-o", out}, false, false, false) != 0 || ReadFile(out) != OneShot(kKey, data))
        GTEST_SKIP() << "the command does not run under an address-space limit here (a sanitizer, valgrind)";
    fs::remove(out);

    enum class Into { kFile, kStandardOutput, kDirectory };
    struct Row {
        const char* what;
        std::vector<std::string> args;
        Into into;
        bool hideProc = false;
    };
    std::vector<std::string> batch = {"-j", "8", "-O", outDir};
    batch.insert(batch.end(), sources.begin(), sources.end());
    std::vector<std::string> onePerThread = batch;
    onePerThread.push_back("--one-file-per-thread");
    std::vector<Row> rows = {
        {"one file", {in, "-o", out}, Into::kFile},
        {"one file to standard output", {in}, Into::kStandardOutput},
        {"one file with a progress line", {"--progress", in, "-o", out}, Into::kFile},
        {"a batch, two files a thread", batch, Into::kDirectory},
        {"a batch, one file a thread", onePerThread, Into::kDirectory},
    };
    if (CanHideProc()) {
        rows.push_back({"one file, a named temporary", {in, "-o", out}, Into::kFile, true});
        rows.push_back({"a batch, named temporaries", batch, Into::kDirectory, true});
    }
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        fs::remove(out);
        fs::remove_all(outDir);
        const auto before = Names(dir.Path(""));
        EXPECT_EQ(run(row.args, true, row.hideProc, row.into == Into::kStandardOutput), 0);
        const std::string said = veltrano::test::ReadText(err);
        // Nothing to report. A program that runs the command (valgrind)
        // may give it threads all the same: then the line is drawn.
        if (row.args.front() == "--progress")
            EXPECT_EQ(said.find("veltrano"), std::string::npos) << said;
        else
            EXPECT_EQ(said, "");
        auto after = Names(dir.Path(""));
        switch (row.into) {
            case Into::kFile:
                EXPECT_TRUE(FileExists(out) && ReadFile(out) == OneShot(kKey, data));
                after.erase("out.bin");
                break;
            case Into::kStandardOutput:
                EXPECT_TRUE(ReadFile(stdoutFile) == OneShot(kKey, data));
                break;
            case Into::kDirectory: {
                // None when the run made no directory: the count below tells.
                const auto names = FileExists(outDir) ? Names(outDir) : std::set<std::string>{};
                EXPECT_EQ(names.size(), sources.size());  // no temporary among them
                for (std::size_t i = 0; i < sources.size() && names.size() == sources.size(); ++i)
                    EXPECT_TRUE(ReadFile(outDir + "/f" + std::to_string(i)) == OneShot(kKey, plains[i])) << i;
                after.erase("batch");
                break;
            }
        }
        EXPECT_EQ(after, before);
    }
}

// The command's batch under the limits a user may run it in: the address
// space far short of the threads asked for (each stack is 8 MiB of it), and
// descriptors for a few files at a time. It ends by itself, never by a
// signal; with descriptors short every file is done, and with memory short
// every file is done or told "out of memory", alone, with no output; no
// temporary is left.
TEST_F(OutputSafety, ABatchUnderAddressSpaceAndDescriptorLimitsEndsSoundly) {
    fs::create_directory(dir.Path("src"));
    std::vector<std::string> sources;
    std::vector<Bytes> plains;
    for (std::uint32_t i = 0; i < 600; ++i) {
        sources.push_back(dir.Path("src/f" + std::to_string(i)));
        plains.push_back(PatternBytes(i % 2048 + 1, i));
        WriteFile(sources.back(), plains.back());
    }
    veltrano::test::TempDir logs;  // beside the scratch directory, not in it
    const std::string err = logs.Path("stderr");
    const std::string outDir = dir.Path("batch");
    enum class Limit { kAddressSpace, kDescriptors };
    // Its exit status, or -signal; room beyond what the command has at its
    // start (measured in the child, which the command replaces).
    const auto run = [&](Limit limit, rlim_t room, const std::string& jobs, bool force) {
        std::vector<std::string> args = {"encrypt", "-k", key, "-j", jobs, "-O", outDir};
        if (force) args.push_back("-f");
        args.insert(args.end(), sources.begin(), sources.end());
        args = veltrano::test::ToolCommandLine(std::move(args));
        return InChild([&]() -> int {
            dup2(open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600), 2);
            if (limit == Limit::kAddressSpace) {
                // The limit holds across the exec, and the command starts
                // at some tens of MiB: the room is counted from 64 MiB.
                const rlimit space{(rlim_t{64} << 20) + room, (rlim_t{64} << 20) + room};
                setrlimit(RLIMIT_AS, &space);
            } else {
                const rlimit files{room, room};
                setrlimit(RLIMIT_NOFILE, &files);
            }
            Exec(args);
        });
    };
    // Valgrind's allocator aborts where a failed new would throw, so the
    // address-space rows show nothing of the command under it; the
    // descriptor rows still run. An emulator keeps descriptors of its own
    // under the limit, more as it is loaded, so they show nothing there.
    const bool spaceRows = !veltrano::test::UnderValgrind();
    const bool descriptorRows = !veltrano::test::UnderEmulator();
    if (spaceRows && run(Limit::kAddressSpace, rlim_t{64} << 20, "1", false) != 0)
        GTEST_SKIP() << "the command does not run under an address-space limit here (a sanitizer)";
    struct Row {
        Limit limit;
        rlim_t room;
        const char* jobs;
        bool force = false;
    };
    const Row rows[] = {
        {Limit::kAddressSpace, rlim_t{940} << 20, "128"},  {Limit::kAddressSpace, rlim_t{940} << 20, "256"},
        {Limit::kAddressSpace, rlim_t{940} << 20, "1024"}, {Limit::kAddressSpace, rlim_t{24} << 20, "128"},
        {Limit::kDescriptors, 32, "8"},                    {Limit::kDescriptors, 32, "8", true},
        {Limit::kDescriptors, 12, "64"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << (row.limit == Limit::kAddressSpace ? "address space " : "descriptors ")
                                        << row.room << ", -j " << row.jobs << (row.force ? ", -f" : ""));
        if (row.limit == Limit::kAddressSpace && !spaceRows) continue;
        if (row.limit == Limit::kDescriptors && !descriptorRows) continue;
        if (!row.force) fs::remove_all(outDir);
        const int status = run(row.limit, row.room, row.jobs, row.force);
        const std::string said = veltrano::test::ReadText(err);
        std::size_t told = 0;
        for (std::size_t at = said.find("veltrano: "); at != std::string::npos; at = said.find("veltrano: ", at + 1))
            ++told;
        EXPECT_EQ(told, static_cast<std::size_t>(std::count(said.begin(), said.end(), '\n'))) << said;
        if (row.limit == Limit::kDescriptors) {
            EXPECT_EQ(status, 0) << said;
            EXPECT_EQ(said, "");
        } else {
            EXPECT_TRUE(status == 0 || status == 1) << status << "\n" << said;
            EXPECT_EQ(said.find("veltrano: out of memory\n") == std::string::npos, status == 0) << said;
        }
        // Every line said is "out of memory", one for each file not there.
        std::size_t done = 0;
        for (std::size_t i = 0; i < sources.size(); ++i) {
            const std::string output = outDir + "/f" + std::to_string(i);
            if (!FileExists(output)) continue;
            EXPECT_EQ(ReadFile(output), OneShot(kKey, plains[i])) << i;
            ++done;
        }
        EXPECT_EQ(done + told, sources.size()) << said;
        EXPECT_EQ(Names(outDir).size(), done);  // no temporary among them
    }
}

// A signal that the caller ignored (nohup, "&" in a script) stays ignored:
// the run completes.
TEST_F(OutputSafety, SignalsIgnoredAtStartStayIgnored) {
    const Bytes data = PatternBytes(3 << 20, 4);
    for (const int sig : {SIGHUP, SIGINT, SIGQUIT}) {
        SCOPED_TRACE(strsignal(sig));
        fs::remove(out);
        const pid_t pid = Start([&] {
            signal(sig, SIG_IGN);
            return Encrypt(Way::kTool, fifo, out, false);
        });
        const int feed = OpenFeed();
        ASSERT_GE(feed, 0);
        ASSERT_EQ(write(feed, data.data(), 1 << 20), 1 << 20);
        ASSERT_TRUE(WrittenBy(pid).has_value());  // started and past its set-up
        kill(pid, sig);
        ASSERT_EQ(write(feed, data.data() + (1 << 20), data.size() - (1 << 20)),
                  static_cast<ssize_t>(data.size() - (1 << 20)));
        close(feed);
        EXPECT_EQ(WaitFor(pid), 0);
        EXPECT_EQ(ReadFile(out), OneShot(kKey, data));
    }
}

// "> file" and ">> file": a run that fails or is interrupted leaves the file
// as it was, and its position where it was.
TEST_F(OutputSafety, ARedirectedOutputIsCutBackWhenTheRunDoesNotComplete) {
    const Bytes data = PatternBytes(3 << 20, 5);
    WriteFile(in, data);
    const Bytes held = veltrano::test::FromString("what the file held before\n");
    for (const bool append : {false, true}) {
        for (const bool interrupted : {false, true}) {
            SCOPED_TRACE(testing::Message() << (append ? ">> file" : "> file")
                                            << (interrupted ? ", SIGTERM" : ", write failure"));
            if (append) WriteFile(out, held);
            const int target = open(out.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC), 0600);
            ASSERT_GE(target, 0);
            const Bytes before = ReadFile(out);
            const pid_t pid = Start([&]() -> int {
                dup2(target, STDOUT_FILENO);
                if (!interrupted) {
                    // Room for one buffer and part of the next.
                    const rlim_t limit = before.size() + (3 << 19);
                    const rlimit fsize{limit, limit};
                    setrlimit(RLIMIT_FSIZE, &fsize);
                    signal(SIGXFSZ, SIG_IGN);
                }
                ExecTool({interrupted ? fifo : in}, true);
            });
            if (interrupted) {
                const int feed = OpenFeed();
                ASSERT_GE(feed, 0);
                ASSERT_EQ(write(feed, data.data(), 2 << 20), 2 << 20);
                // Wait until part of the output is in the file.
                for (int waited = 0; waited < 10'000 && ReadFile(out).size() <= before.size(); waited += 2)
                    usleep(2000);
                ASSERT_GT(ReadFile(out).size(), before.size());
                kill(pid, SIGTERM);
                EXPECT_EQ(WaitFor(pid), -SIGTERM);
                close(feed);
            } else {
                EXPECT_EQ(WaitFor(pid), 1);
            }
            EXPECT_EQ(ReadFile(out), before);
            EXPECT_EQ(lseek(target, 0, SEEK_CUR), static_cast<off_t>(before.size()));
            close(target);
        }
    }
}

// No core file, even for SIGQUIT under a generous core limit, and no other
// process of the same user may look into the command's memory: /proc shows
// a process that cannot be dumped as root's. Its key is kept out of swap.
TEST_F(OutputSafety, TheCommandCannotBeDumped) {
    if (veltrano::test::UnderEmulator())
        GTEST_SKIP() << "the process is the emulator, which handles the signal and writes any "
                        "core file itself: this would check the emulator, not the command";
    const auto user = User("nobody");
    if (!user || !ToolRunsAs(*user))
        GTEST_SKIP() << "needs root and a user 'nobody' who can run the command";
    OpenTo(*user);
    const pid_t pid = Start([&] {
        const rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
        setrlimit(RLIMIT_CORE, &unlimited);
        if (chdir(fs::path(key).parent_path().c_str()) != 0) return 97;
        if (!BecomeUser(*user)) return 98;
        return Encrypt(Way::kTool, fifo, out, false);
    });
    const int feed = OpenFeed();
    ASSERT_GE(feed, 0);
    ASSERT_EQ(write(feed, "x", 1), 1);
    ASSERT_TRUE(WrittenBy(pid).has_value());
    struct stat st {};
    ASSERT_EQ(stat(("/proc/" + std::to_string(pid) + "/status").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u) << "the command can be dumped";
    std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
    std::string line, coreLine;
    while (std::getline(limits, line))
        if (line.rfind("Max core file size", 0) == 0) coreLine = line;
    EXPECT_NE(coreLine.find(" 0 "), std::string::npos) << coreLine;
    // The key is locked in memory where the limit allows a page (and where
    // AddressSanitizer, which turns mlock into nothing, is not built in).
    rlimit memlock{};
    getrlimit(RLIMIT_MEMLOCK, &memlock);
#ifdef __SANITIZE_ADDRESS__
    memlock.rlim_cur = 0;
#endif
    if (memlock.rlim_cur >= 4096) {
        std::ifstream status("/proc/" + std::to_string(pid) + "/status");
        std::string field;
        long locked = -1;
        while (status >> field)
            if (field == "VmLck:") status >> locked;
        EXPECT_GT(locked, 0);
    }
    kill(pid, SIGQUIT);
    int status = 0;
    waitpid(pid, &status, 0);
    close(feed);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGQUIT) << status;
    EXPECT_FALSE(WCOREDUMP(status));
    for (const auto& name : Names(dir.Path(""))) EXPECT_EQ(name.rfind("core", 0), std::string::npos) << name;
    EXPECT_FALSE(FileExists(out));
}

// Without unnamed files the temporary has a name, but another user cannot
// open it while the plaintext is written.
TEST_F(OutputSafety, AnotherUserCannotOpenANamedTemporary) {
    const auto writer = User("nobody");
    const auto watcher = User("daemon");
    if (!writer || !watcher || !CanHideProc() || !ToolRunsAs(*writer))
        GTEST_SKIP() << "needs root, users 'nobody' and 'daemon', and mount namespaces";
    OpenTo(*writer);
    for (const Way way : {Way::kHelpers, Way::kTool}) {
        SCOPED_TRACE(NameOf(way));
        fs::remove(out);
        const pid_t pid = Start([&] {
            umask(0);  // the widest umask: the temporary is 0600 all the same
            if (!HideProc()) return 99;
            if (!BecomeUser(*writer)) return 98;
            return Encrypt(way, fifo, out, false);
        });
        const int feed = OpenFeed();
        ASSERT_GE(feed, 0);
        ASSERT_EQ(write(feed, "secret", 6), 6);
        const auto seen = WrittenBy(pid);
        ASSERT_TRUE(seen.has_value());
        EXPECT_EQ(seen->st.st_uid, writer->pw_uid);
        const std::string temporary = dir.Path(seen->name);
        const int opened = InChild([&] {
            if (!BecomeUser(*watcher)) return 98;
            const int fd = open(temporary.c_str(), O_RDONLY);
            return fd < 0 && errno == EACCES ? 0 : 1;
        });
        EXPECT_EQ(opened, 0) << temporary << " could be opened";
        close(feed);
        EXPECT_EQ(WaitFor(pid), 0);
        EXPECT_EQ(ModeOf(out), 0666u);  // umask 0, from a FIFO
    }
}

}  // namespace
