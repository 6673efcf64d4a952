// A directory's names read once, for a batch of many new files into it:
// an output it did not hold needs no look of its own.
#ifndef VELTRANO_SYSTEM_DIRECTORIES_H
#define VELTRANO_SYSTEM_DIRECTORIES_H

#include <algorithm>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace veltrano::system {

// How many names to read for a batch of this many new files into one
// directory, 0 for none: from 32 files, up to four a file. For fewer, the
// looks at each target cost less than the listing.
constexpr std::size_t NamesToList(std::size_t files) noexcept { return files >= 32 ? 4 * files : 0; }

// The names a directory held, sorted; none known when it could not be read
// whole or held more than it was asked to read.
class DirectoryNames {
public:
    DirectoryNames() = default;
    explicit DirectoryNames(std::optional<std::vector<std::string>> sorted)
        : read_(sorted.has_value()), names_(sorted ? std::move(*sorted) : std::vector<std::string>()) {}
    bool read() const noexcept { return read_; }
    // False only for a name the directory did not hold.
    bool mayHold(std::string_view name) const {
        return !read_ || std::binary_search(names_.begin(), names_.end(), name, std::less<>());
    }

private:
    bool read_ = false;
    std::vector<std::string> names_;
};

#ifndef _WIN32
// The names in the directory at path, relative to the directory open at
// `at` (AT_FDCWD for the current one), when there are no more than most.
DirectoryNames ListNames(int at, const char* path, std::size_t most);
#endif

}  // namespace veltrano::system

#endif
