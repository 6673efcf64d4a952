// Trees: a table of source trees, each built by a small fixture, through
// transform_tree; every output checked against the one-shot call's bytes
// for its input (which the file calls give, as their own tests hold), the
// destination folder for folder, and a round trip back.
// The same table on Linux and, for its portable rows, on Windows under Wine.
#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <linux/capability.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "support.h"
#ifndef _WIN32
#include "support_process.h"
#endif
#include "veltrano.hpp"

namespace {

namespace fs = std::filesystem;
using veltrano::Direction;
using veltrano::TreeSkip;
using Skip = TreeSkip::Reason;

const std::string kKey = "tree key";
// Scratch outputs need no flush: what a crash leaves is not tested here.
const veltrano::FileOptions kQuick{.sync = false};

// A path from UTF-8, with the system's own separators (in the \\?\ form
// only a backslash separates).
fs::path U8(const std::string& text) {
    fs::path path(std::u8string(text.begin(), text.end()));
    return path.make_preferred();
}
std::string Text(const fs::path& path) {
    const std::u8string text = path.generic_u8string();
    return std::string(text.begin(), text.end());
}

// On Windows the \\?\ form, so that the test's own calls reach past 260
// characters too.
fs::path Long(const fs::path& path) {
#ifdef _WIN32
    return fs::path(L"\\\\?\\" + fs::absolute(path).native());
#else
    return path;
#endif
}

// path below root, in UTF-8 with /, by its spelling: the standard
// library's own relative paths do not read the \\?\ form.
std::string Rel(const fs::path& path, const fs::path& root) {
    const auto& text = path.native();
    const auto& base = root.native();
    if (text.compare(0, base.size(), base) != 0) return "outside: " + Text(path);
    auto rest = text.substr(std::min(text.size(), base.size() + 1));
    std::replace(rest.begin(), rest.end(), static_cast<fs::path::value_type>('\\'),
                 static_cast<fs::path::value_type>('/'));
    return Text(fs::path(rest));
}

std::string Read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + Text(path));
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void Write(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + Text(path));
}

std::string Pattern(std::size_t size, std::uint32_t seed) {
    const auto bytes = veltrano::test::PatternBytes(size, seed);
    return std::string(bytes.begin(), bytes.end());
}

// What a tree is made of, each at a path relative to its root, parents
// before children.
struct Node {
    enum Kind { kFolder, kFile, kLink, kFolderLink, kFifo, kLocked } kind;
    std::string path;
    std::string target = {};  // a link's
    std::size_t size = 0;     // a file's
};

void Build(const fs::path& root, const std::vector<Node>& nodes) {
    fs::create_directories(root);
    std::uint32_t seed = 1;
    for (const Node& node : nodes) {
        const fs::path at = root / U8(node.path);
        switch (node.kind) {
            case Node::kFolder: fs::create_directories(at); break;
            case Node::kFile: Write(at, Pattern(node.size, seed++)); break;
#ifndef _WIN32
            case Node::kLink: fs::create_symlink(U8(node.target), at); break;
            case Node::kFolderLink: fs::create_directory_symlink(U8(node.target), at); break;
            case Node::kFifo: ASSERT_EQ(mkfifo(at.c_str(), 0600), 0); break;
            case Node::kLocked:
                fs::create_directories(at);
                Write(at / "hidden", "unseen");
                ASSERT_EQ(chmod(at.c_str(), 0), 0);
                break;
#else
            default: FAIL() << "no such node on Windows";
#endif
        }
    }
}

// One folder's names, and which are folders (a link is not), by the
// system's own listing: MinGW's std::filesystem loses its way past 260
// characters even in the \\?\ form.
std::vector<std::pair<fs::path, bool>> Entries(const fs::path& folder) {
    std::vector<std::pair<fs::path, bool>> entries;
#ifdef _WIN32
    WIN32_FIND_DATAW entry;
    const HANDLE find = ::FindFirstFileW((folder.native() + L"\\*").c_str(), &entry);
    if (find == INVALID_HANDLE_VALUE) throw std::runtime_error("cannot list " + Text(folder));
    do {
        const std::wstring name = entry.cFileName;
        if (name == L"." || name == L"..") continue;
        entries.emplace_back(folder / name, (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
                                                !(entry.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT));
    } while (::FindNextFileW(find, &entry));
    ::FindClose(find);
#else
    for (const auto& entry : fs::directory_iterator(folder))
        entries.emplace_back(entry.path(), entry.is_directory() && !entry.is_symlink());
#endif
    return entries;
}

// Every folder (with a trailing /) and file under root, relative, sorted.
std::vector<std::string> Listing(const fs::path& root) {
    std::vector<std::string> names;
    std::vector<fs::path> folders = {root};
    while (!folders.empty()) {
        const fs::path folder = folders.back();
        folders.pop_back();
        for (const auto& [path, isFolder] : Entries(folder)) {
            names.push_back(Rel(path, root) + (isFolder ? "/" : ""));
            if (isFolder) folders.push_back(path);
        }
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Two sorted listings alike, told by what is missing and what is extra.
void ExpectSameNames(const std::vector<std::string>& actual, const std::vector<std::string>& expected) {
    std::vector<std::string> missing, extra;
    std::set_difference(expected.begin(), expected.end(), actual.begin(), actual.end(), std::back_inserter(missing));
    std::set_difference(actual.begin(), actual.end(), expected.begin(), expected.end(), std::back_inserter(extra));
    EXPECT_TRUE(missing.empty() && extra.empty()) << "missing: " << testing::PrintToString(missing)
                                                  << "\nextra: " << testing::PrintToString(extra);
}

// While alive, this thread and the threads it starts read as a user would:
// root's power to read any folder is set aside (its effective capabilities),
// and back at the end.
#ifndef _WIN32
class AsAUser {
public:
    AsAUser() {
        if (geteuid() != 0) return;
        if (syscall(SYS_capget, &header_, saved_) != 0) return;
        __user_cap_data_struct lowered[2] = {saved_[0], saved_[1]};
        lowered[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
        lowered_ = syscall(SYS_capset, &header_, lowered) == 0;
    }
    ~AsAUser() {
        if (lowered_) syscall(SYS_capset, &header_, saved_);
    }
    bool ok() const { return geteuid() != 0 || lowered_; }

private:
    __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct saved_[2]{};
    bool lowered_ = false;
};

// While alive, at most that many descriptors open (none: as it was).
class DescriptorLimit {
public:
    explicit DescriptorLimit(unsigned most) {
        if (most == 0 || getrlimit(RLIMIT_NOFILE, &saved_) != 0) return;
        rlimit lowered = saved_;
        lowered.rlim_cur = most;
        set_ = setrlimit(RLIMIT_NOFILE, &lowered) == 0;
    }
    ~DescriptorLimit() {
        if (set_) setrlimit(RLIMIT_NOFILE, &saved_);
    }

private:
    rlimit saved_{};
    bool set_ = false;
};
#endif

struct Row {
    const char* what;
    std::vector<Node> tree;
    Direction direction;
    std::string suffix;
    std::vector<std::string> done;                           // outputs, relative, in walk order
    std::vector<std::pair<std::string, Skip>> skipped;       // relative to the source
    std::vector<std::pair<std::string, std::errc>> failed;   // relative to the source
    std::vector<std::string> folders;                        // made under the destination
    unsigned descriptors = 0;  // when not 0, the tree runs with no more open (POSIX)
};

// What one file of the tree must hold: its input through the one-shot call.
std::string Expected(const fs::path& input, Direction direction) {
    const std::string bytes = Read(input);
    return direction == Direction::encrypt ? veltrano::encrypt(kKey, bytes) : veltrano::decrypt(kKey, bytes);
}

// Each done output holds what the one-shot call gives for its input, the
// destination holds those and the folders alone, and what the tree call
// said matches the row.
void Check(const Row& row, const fs::path& src, const fs::path& dst) {
    veltrano::TreeResult result;
    std::size_t failedFiles = 0;
    try {
#ifndef _WIN32
        const DescriptorLimit limit(row.descriptors);
#endif
        result = veltrano::transform_tree(src, dst, kKey, row.direction, kQuick, {.suffix = row.suffix},
                                          {.threads = 3});
        EXPECT_TRUE(row.failed.empty()) << "no TreeError";
    } catch (const veltrano::TreeError& e) {
        result = e.result();
        failedFiles = e.failures().size();
        EXPECT_FALSE(row.failed.empty()) << e.what();
    }
    EXPECT_EQ(failedFiles, 0u);
    std::vector<std::string> done, skipped, failed, wantSkipped, wantFailed;
    for (const auto& [from, to] : result.done) done.push_back(Rel(to, dst));
    for (const auto& s : result.skipped)
        skipped.push_back(Rel(s.path, src) + " " + std::to_string(static_cast<int>(s.reason)));
    for (const auto& f : result.failed)
        failed.push_back(Rel(f.path, src) + " " + f.error.message());
    for (const auto& [path, reason] : row.skipped)
        wantSkipped.push_back(path + " " + std::to_string(static_cast<int>(reason)));
    for (const auto& [path, code] : row.failed) wantFailed.push_back(path + " " + std::make_error_code(code).message());
    EXPECT_EQ(done, row.done);
    EXPECT_EQ(skipped, wantSkipped);
    EXPECT_EQ(failed, wantFailed);

    std::vector<std::string> expected;
    for (const std::string& folder : row.folders) expected.push_back(folder + "/");
    for (const auto& [from, to] : result.done) {
        expected.push_back(Rel(to, dst));
        EXPECT_EQ(Read(to), Expected(from, row.direction)) << Text(to);
    }
    std::sort(expected.begin(), expected.end());
    ExpectSameNames(Listing(dst), expected);
}

// The source's folders and the files the tree took, which the way back
// must give again.
std::vector<std::string> Taken(const Row& row) {
    std::vector<std::string> names;
    for (const std::string& folder : row.folders) names.push_back(folder + "/");
    for (const std::string& output : row.done) names.push_back(output.substr(0, output.size() - row.suffix.size()));
    std::sort(names.begin(), names.end());
    return names;
}

#ifdef _WIN32
// Under Wine each file call costs a hundred times what it does on Linux:
// fewer, still past 260 characters and past a batch's threads.
constexpr int kDeep = 150, kFolders = 100;
#else
constexpr int kDeep = 1000, kFolders = 1000;  // 10,000 files in 1,000 folders
#endif

std::vector<Row> Rows() {
    std::vector<Row> rows = {
        {"nested and empty folders, names in byte order",
         {{Node::kFolder, "a/empty"}, {Node::kFile, "a/x", "", 5000}, {Node::kFolder, "a/y"},
          {Node::kFile, "a/y/z", "", 0}, {Node::kFile, "a/y/w", "", 4097}, {Node::kFile, "b.txt", "", 1},
          {Node::kFolder, "e"}, {Node::kFile, "B", "", 7}, {Node::kFile, "_", "", 8},
          {Node::kFile, "\xc3\xa9t\xc3\xa9", "", 9}},
         Direction::encrypt, ".vt",
         {"B.vt", "_.vt", "a/x.vt", "a/y/w.vt", "a/y/z.vt", "b.txt.vt", "\xc3\xa9t\xc3\xa9.vt"},
         {}, {},
         {"a", "a/empty", "a/y", "e"}},
        {"no suffix: the names as they are",
         {{Node::kFile, "one", "", 100}, {Node::kFolder, "two"}, {Node::kFile, "two/three", "", 65536}},
         Direction::encrypt, "", {"one", "two/three"}, {}, {}, {"two"}},
        {"decrypting: only names with the suffix, and longer",
         {{Node::kFile, "a.vt", "", 10}, {Node::kFile, ".vt", "", 10}, {Node::kFile, "notes", "", 3},
          {Node::kFolder, "d.vt"}, {Node::kFile, "d.vt/b.vt.vt", "", 4}},
         Direction::decrypt, ".vt",
         {"a", "d.vt/b.vt"},
         {{".vt", Skip::no_suffix}, {"notes", Skip::no_suffix}}, {},
         {"d.vt"}},
        {"decrypting a.vt beside a folder a: the file fails, the folder is taken",
         {{Node::kFile, "a.vt", "", 10}, {Node::kFolder, "a"}, {Node::kFile, "a/b.vt", "", 20}},
         Direction::decrypt, ".vt", {"a/b"}, {}, {{"a.vt", std::errc::is_a_directory}}, {"a"}},
        {"encrypting x beside a folder x.vt: the file fails, whichever name comes first",
         {{Node::kFile, "x", "", 10}, {Node::kFolder, "x.vt"}, {Node::kFile, "x.vt/y", "", 20}},
         Direction::encrypt, ".vt", {"x.vt/y.vt"}, {}, {{"x", std::errc::is_a_directory}}, {"x.vt"}},
    };
    // Folders deep (a thousand on Linux): a file at the bottom and a folder
    // halfway.
    Row deep{"folders deep, with few descriptors to be had", {}, Direction::encrypt, ".vt", {}, {}, {}, {}, 64};
    std::string path, half;
    for (int depth = 0; depth < kDeep; ++depth) {
        path += path.empty() ? "d" : "/d";
        deep.tree.push_back({Node::kFolder, path});
        deep.folders.push_back(path);
        if (depth == kDeep / 2 - 1) half = path + "/half";
    }
    // Depth first: the folder d comes before the folder half beside it, which
    // is entered from a level whose descriptor had to go.
    deep.tree.push_back({Node::kFolder, half});
    deep.tree.push_back({Node::kFile, half + "/f", "", 33});
    deep.folders.push_back(half);
    deep.tree.push_back({Node::kFile, path + "/bottom", "", 44});
    deep.done = {path + "/bottom.vt", half + "/f.vt"};
    rows.push_back(deep);
#ifndef _WIN32
    rows.push_back({"links to a file, to a folder, round in a loop and out of the tree: never followed",
                    {{Node::kFolder, "d"}, {Node::kFile, "d/g", "", 12}, {Node::kFolderLink, "d/up", ".."},
                     {Node::kFile, "f", "", 11}, {Node::kFolderLink, "ld", "d"}, {Node::kLink, "lf", "f"},
                     {Node::kLink, "loop", "loop"}, {Node::kFolderLink, "out", "/"}},
                    Direction::encrypt, ".vt",
                    {"d/g.vt", "f.vt"},
                    {{"d/up", Skip::symbolic_link},
                     {"ld", Skip::symbolic_link},
                     {"lf", Skip::symbolic_link},
                     {"loop", Skip::symbolic_link},
                     {"out", Skip::symbolic_link}},
                    {},
                    {"d"}});
    rows.push_back({"a FIFO is skipped, never opened",
                    {{Node::kFifo, "pipe"}, {Node::kFile, "plain", "", 3}},
                    Direction::encrypt, ".vt", {"plain.vt"}, {{"pipe", Skip::special_file}}, {}, {}});
    rows.push_back({"an unreadable folder fails, the rest goes on",
                    {{Node::kFile, "a", "", 3}, {Node::kLocked, "locked"}, {Node::kFile, "z", "", 4}},
                    Direction::encrypt, ".vt", {"a.vt", "z.vt"}, {}, {{"locked", std::errc::permission_denied}}, {}});
#endif
    // 10,000 small files in 1,000 folders.
    Row many{"many small files in many folders", {}, Direction::encrypt, ".vt", {}, {}, {}, {}};
    for (int folder = 0; folder < kFolders; ++folder) {
        char name[8];
        std::snprintf(name, sizeof name, "%03d", folder);
        many.tree.push_back({Node::kFolder, name});
        many.folders.push_back(name);
        for (int file = 0; file < 10; ++file) {
            const std::string at = std::string(name) + "/f" + std::to_string(file);
            many.tree.push_back({Node::kFile, at, "", static_cast<std::size_t>((folder * 10 + file) % 200)});
            many.done.push_back(at + ".vt");
        }
    }
    rows.push_back(many);
    return rows;
}

TEST(Trees, EachTreeGivesTheFileCallsBytesFolderForFolderAndComesBack) {
    for (const Row& row : Rows()) {
        SCOPED_TRACE(row.what);
        veltrano::test::TempDir dir;
        const fs::path src = Long(U8(dir.Path("src"))), dst = Long(U8(dir.Path("dst"))),
                       back = Long(U8(dir.Path("back")));
        Build(src, row.tree);
        {
#ifndef _WIN32
            const AsAUser user;
            if (!user.ok()) {
                std::cout << "left out: " << row.what << " (root's capabilities cannot be set aside)\n";
                continue;
            }
#endif
            Check(row, src, dst);
        }
        if (row.direction == Direction::encrypt && row.failed.empty()) {
            const veltrano::TreeResult way =
                veltrano::decrypt_tree(dst, back, kKey, kQuick, {.suffix = row.suffix});
            EXPECT_TRUE(way.skipped.empty());
            ExpectSameNames(Listing(back), Taken(row));
            for (const auto& [from, to] : way.done) EXPECT_EQ(Read(to), Read(src / U8(Rel(to, back))));
        }
#ifndef _WIN32
        for (const Node& node : row.tree)
            if (node.kind == Node::kLocked) chmod((src / node.path).c_str(), 0700);
#endif
    }
}

// A destination that is the source, inside it by any way of naming it, or
// above it, is refused before anything is made; beside it, or through a
// link in the source that leads out, it is taken.
TEST(Trees, ADestinationInsideOrAboveTheSourceIsRefusedBeforeAnythingIsMade) {
    veltrano::test::TempDir dir;
    const fs::path root = U8(dir.Path("")), src = root / "src";
    Build(src, {{Node::kFolder, "sub"}, {Node::kFile, "sub/f", "", 10}});
#ifndef _WIN32
    fs::create_directory(root / "elsewhere");
    fs::create_directory_symlink(src, root / "alias");
    fs::create_directory_symlink(root / "elsewhere", src / "away");
#endif
    const struct {
        fs::path destination;
        bool refused;
    } cases[] = {
        {src, true},
        {src / "out", true},
        {src / "sub" / "a" / "b", true},
        {src / "sub" / ".." / ".." / "src" / "out", true},
        {root, true},
        {root / "sibling", false},
#ifndef _WIN32
        {root / "alias" / "out", true},  // a link to the source
        {src / "away" / "out", false},   // a link in the source, to outside it
#endif
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(Text(c.destination));
        const auto before = Listing(root);
        try {
            veltrano::encrypt_tree(src, c.destination, kKey, kQuick, {.suffix = ".vt"});
            EXPECT_FALSE(c.refused);
            EXPECT_EQ(Read(c.destination / "sub" / "f.vt").size(), 10u);
            fs::remove_all(c.destination);
        } catch (const veltrano::FileError& e) {
            EXPECT_TRUE(c.refused) << e.what();
            EXPECT_EQ(e.reason(), veltrano::FileError::Reason::nested_tree);
            EXPECT_EQ(e.code(), std::errc::invalid_argument);
            EXPECT_EQ(e.path1(), src);
            EXPECT_EQ(e.path2(), c.destination);
            EXPECT_EQ(Listing(root), before);
        }
    }
}

#ifdef VELTRANO_CASE_TREE
// Two names that differ only by case, as a case-sensitive folder can hold
// them (the build makes it): on a volume that ignores case their outputs
// would be one file, so the second fails and the first is written.
TEST(Trees, TwoNamesThatDifferOnlyByCaseAreACollisionForTheSecond) {
    veltrano::test::TempDir dir;
    const fs::path src = VELTRANO_CASE_TREE, dst = U8(dir.Path("dst"));
    try {
        veltrano::encrypt_tree(src, dst, kKey, kQuick, {.suffix = ".vt"});
        ADD_FAILURE() << "no collision";
    } catch (const veltrano::TreeError& e) {
        EXPECT_TRUE(e.failures().empty());
        ASSERT_EQ(e.result().failed.size(), 2u);
        EXPECT_EQ(e.result().failed[0].path, src / "Folder");
        EXPECT_EQ(e.result().failed[0].error, std::errc::file_exists);
        EXPECT_EQ(e.result().failed[1].path, src / "report.txt");
        EXPECT_EQ(e.result().failed[1].error, std::errc::file_exists);
        ASSERT_EQ(e.result().done.size(), 2u);
        EXPECT_EQ(e.result().done[0].second, dst / "FOLDER" / "inside.vt");
        EXPECT_EQ(e.result().done[1].second, dst / "Report.txt.vt");
        EXPECT_EQ(Read(dst / "Report.txt.vt"), Expected(src / "Report.txt", Direction::encrypt));
    }
}
#endif

#ifndef _WIN32
// A folder of the source bound elsewhere is still the source's: the
// destination under the bind is refused, though no spelling shows it.
TEST(Trees, ADestinationUnderABindMountOfTheSourceIsRefused) {
    if (!veltrano::test::CanOwnMountTable()) GTEST_SKIP() << "needs root and mount namespaces";
    veltrano::test::TempDir dir;
    const fs::path src = U8(dir.Path("src")), bound = U8(dir.Path("bound"));
    Build(src, {{Node::kFolder, "sub/deeper"}, {Node::kFile, "sub/f", "", 10}});
    fs::create_directory(bound);
    const int result = veltrano::test::InChild([&] {
        if (!veltrano::test::OwnMountTable()) return 90;
        // A type, though a bind takes none: valgrind checks the pointer.
        if (mount((src / "sub").c_str(), bound.c_str(), "none", MS_BIND, nullptr) != 0) return 91;
        for (const fs::path& destination : {bound / "out", bound / "deeper" / "out", bound}) {
            try {
                veltrano::encrypt_tree(src, destination, kKey, kQuick);
                return 10;
            } catch (const veltrano::FileError& e) {
                if (e.reason() != veltrano::FileError::Reason::nested_tree) return 11;
            }
            if (fs::exists(bound / "out")) return 12;
        }
        return 0;
    });
    EXPECT_EQ(result, 0) << "10: taken, 11: another error, 12: written; 9x: no bind mount";
}
#endif

// What is no tree, and a key that cannot be used, throw before anything is
// made.
TEST(Trees, NoTreeAndABadKeyThrowBeforeAnythingIsMade) {
    veltrano::test::TempDir dir;
    const fs::path src = U8(dir.Path("src")), file = U8(dir.Path("file")), dst = U8(dir.Path("dst"));
    Build(src, {{Node::kFile, "f", "", 1}});
    Write(file, "x");
    for (const auto& [source, code] : {std::pair{file, std::errc::not_a_directory},
                                       std::pair{U8(dir.Path("missing")), std::errc::no_such_file_or_directory}}) {
        SCOPED_TRACE(Text(source));
        try {
            veltrano::encrypt_tree(source, dst, kKey);
            ADD_FAILURE() << "no error";
        } catch (const veltrano::FileError& e) {
            EXPECT_EQ(e.reason(), veltrano::FileError::Reason::open_input);
            EXPECT_EQ(e.code(), code);
            EXPECT_EQ(e.path1(), source);
        }
    }
    EXPECT_THROW(veltrano::encrypt_tree(src, dst, std::string()), std::invalid_argument);
    veltrano::Key moved(kKey);
    const veltrano::Key taken(std::move(moved));
    EXPECT_THROW(veltrano::encrypt_tree(src, dst, moved), std::logic_error);
    EXPECT_FALSE(fs::exists(dst));
}

#ifndef _WIN32
// Every name under dst is a folder or an output whole, as the one-shot
// call gives it for its input under src: no temporary, no part of a file.
void ExpectWholeOrAbsent(const fs::path& src, const fs::path& dst) {
    for (const auto& entry : fs::recursive_directory_iterator(dst)) {
        if (entry.is_directory()) continue;
        const fs::path relative = entry.path().lexically_relative(dst);
        const fs::path input = src / relative.parent_path() / relative.stem();
        ASSERT_EQ(relative.extension(), ".vt") << "left behind: " << Text(relative);
        ASSERT_TRUE(fs::exists(input)) << "left behind: " << Text(relative);
        EXPECT_EQ(Read(entry.path()), Expected(input, Direction::encrypt)) << Text(relative);
    }
}

std::vector<Node> Spread(int folders, int files, std::size_t size) {
    std::vector<Node> tree;
    for (int folder = 0; folder < folders; ++folder) {
        const std::string name = "d" + std::to_string(folder);
        tree.push_back({Node::kFolder, name});
        for (int file = 0; file < files; ++file)
            tree.push_back(
                {Node::kFile, name + "/f" + std::to_string(file), "", size + static_cast<std::size_t>(file)});
    }
    return tree;
}

// A tree run killed part-way: each output there is whole, none is a
// temporary, and a rerun with overwrite finishes the tree.
TEST(Trees, AKillMidTreeLeavesEachOutputWholeOrAbsent) {
    veltrano::test::TempDir dir;
    const fs::path src = U8(dir.Path("src")), dst = U8(dir.Path("dst"));
    Build(src, Spread(10, 20, 30'000));
    for (const int after : {1, 100}) {
        SCOPED_TRACE(testing::Message() << "killed once " << after << " outputs were there");
        fs::remove_all(dst);
        const int pid = veltrano::test::Start([&] {
            veltrano::encrypt_tree(src, dst, kKey, {}, {.suffix = ".vt"}, 4);
            return 0;
        });
        // Until that many outputs, or the run's end.
        for (int waited = 0; waited < 20'000; ++waited) {
            std::size_t outputs = 0;
            std::error_code error;
            for (auto it = fs::recursive_directory_iterator(dst, error);
                 !error && it != fs::recursive_directory_iterator(); it.increment(error))
                outputs += it->is_regular_file(error);
            if (outputs >= static_cast<std::size_t>(after) || kill(pid, 0) != 0) break;
            usleep(500);
        }
        kill(pid, SIGKILL);
        veltrano::test::WaitFor(pid);
        ExpectWholeOrAbsent(src, dst);
        const veltrano::TreeResult rerun = veltrano::encrypt_tree(src, dst, kKey, {.overwrite = true, .sync = false},
                                                                  {.suffix = ".vt"});
        EXPECT_EQ(rerun.done.size(), 200u);
        ExpectWholeOrAbsent(src, dst);
    }
}

// A destination that fills part-way: the files that fit are whole, those
// that did not are absent and listed, each by its own ENOSPC, and no
// temporary is left.
TEST(Trees, AFullDeviceMidTreeFailsTheFilesThatDidNotFitAndLeavesTheRestWhole) {
    veltrano::test::TempDir dir;
    const fs::path src = U8(dir.Path("src")), small = U8(dir.Path("small"));
    fs::create_directory(small);
    const auto mount = veltrano::test::Mount::Memory("tmpfs", small.string(), "size=1m");
    if (!mount->mounted()) GTEST_SKIP() << mount->reason();
    Build(src, Spread(4, 10, 60'000));
    const fs::path dst = small / "dst";
    try {
        veltrano::encrypt_tree(src, dst, kKey, {}, {.suffix = ".vt"}, 3);
        ADD_FAILURE() << "40 files of 60 kB fitted into 1 MiB";
    } catch (const veltrano::TreeError& e) {
        EXPECT_FALSE(e.failures().empty());
        EXPECT_TRUE(e.result().failed.empty());
        EXPECT_FALSE(e.result().done.empty());
        for (const auto& f : e.failures()) {
            EXPECT_EQ(f.error.code(), std::errc::no_space_on_device) << f.error.what();
            EXPECT_FALSE(fs::exists(e.files()[f.index].second));
        }
        EXPECT_EQ(e.failures().size() + e.result().done.size(), 40u);
        for (const auto& [from, to] : e.result().done) EXPECT_TRUE(fs::exists(to));
    }
    ExpectWholeOrAbsent(src, dst);
}
#endif

}  // namespace
