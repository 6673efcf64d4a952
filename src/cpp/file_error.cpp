// The file calls' one error type, and the words of each reason.
#include <string>

#include "file_error.h"
#include "veltrano.hpp"

namespace veltrano {

namespace {

// Turns a reason into a throwable error: both constructors hand What's text, the paths and the
// code to the filesystem_error base and keep the reason beside them, and detail::Throw does so
// from an errno value.
std::string What(FileError::Reason reason) { return "veltrano: " + std::string(FileError::words(reason)); }

}  // namespace

FileError::FileError(Reason reason, const std::filesystem::path& path, std::error_code code)
    : std::filesystem::filesystem_error(What(reason), path, code), reason_(reason) {}

FileError::FileError(Reason reason, const std::filesystem::path& path1, const std::filesystem::path& path2,
                     std::error_code code)
    : std::filesystem::filesystem_error(What(reason), path1, path2, code), reason_(reason) {}

// The views point at string literals, so they stay valid after the call and nothing is allocated.
std::string_view FileError::words(Reason reason) noexcept {
    switch (reason) {
        case Reason::open_input: return "cannot open";
        case Reason::read: return "cannot read";
        case Reason::shrank: return detail::kSizeChanged;
        case Reason::same_file: return "the output is the input";
        case Reason::not_regular: return "not a regular file, never replaced";
        // These four read alike; only the stored reason and the code tell them apart.
        case Reason::exists:
        case Reason::is_directory:
        case Reason::write:
        case Reason::commit: return "cannot write";
        case Reason::open_directory: return "cannot open the directory of";
        case Reason::create_temporary: return "cannot create a file beside";
        case Reason::left_temporary: return "cannot write, and its temporary, emptied, could not be removed";
        case Reason::no_memory: return "out of memory";
        case Reason::nested_tree: return "the output tree is the input tree, inside it, or holds it";
    }
    // With no default label, compilers can warn of an enumerator without words; a value outside
    // the cases ends here.
    return "failed";
}

void detail::Throw(FileError::Reason reason, const std::filesystem::path& path, int error) {
    // The generic category makes errno values compare equal to std::errc: EMFILE matches
    // too_many_files_open, which the batch's OutOfDescriptors tests.
    throw FileError(reason, path, std::error_code(error, std::generic_category()));
}

}  // namespace veltrano
