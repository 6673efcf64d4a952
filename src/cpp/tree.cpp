// Trees: one walk of the source into a plan, then the plan's directories
// made and its files handed to the one batch.
#include <algorithm>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "key_access.h"
#include "system/directories.h"
#include "veltrano.hpp"

namespace veltrano {
namespace {

namespace fs = std::filesystem;
using system::Entry;
using system::EntryKind;

// The name as the destination's volume tells names apart.
fs::path::string_type Compared(const fs::path& name) { return system::ComparedName(name.native()); }

class Planner {
public:
    Planner(const fs::path& source, const fs::path& destination, Direction direction, const TreeOptions& options)
        : source_(source), destination_(destination), direction_(direction),
          suffix_(fs::path(std::u8string(options.suffix.begin(), options.suffix.end())).native())
    {
    }

    TreePlan Plan() {
        // A suffix is part of one name: a separator would put outputs elsewhere.
        if (suffix_.find_first_of(system::kNotInNames) != fs::path::string_type::npos)
            throw std::invalid_argument("veltrano: a tree's suffix cannot hold a path separator or NUL");
        if (const std::error_code error = reader_.Open(source_))
            throw FileError(FileError::Reason::open_input, source_, error);
        std::vector<Entry> entries;
        if (const std::error_code error = reader_.List(entries))
            throw FileError(FileError::Reason::open_input, source_, error);
        Remember();
        plan_.directories.push_back(destination_);
        Walk({}, entries);
        RefuseNesting();
        return std::move(plan_);
    }

private:
    // The current directory's entries, at `relative` in both trees.
    void Walk(const fs::path& relative, const std::vector<Entry>& entries) {
        // A file's output that a folder of the same directory takes fails,
        // whichever comes first by name.
        std::set<fs::path::string_type> folders, taken;
        for (const Entry& entry : entries)
            if (entry.kind == EntryKind::directory) folders.insert(Compared(entry.name));
        for (const Entry& entry : entries) {
            const fs::path from = source_ / relative / entry.name;
            switch (entry.kind) {
                case EntryKind::link: plan_.skipped.push_back({from, TreeSkip::Reason::symbolic_link}); break;
                case EntryKind::special: plan_.skipped.push_back({from, TreeSkip::Reason::special_file}); break;
                case EntryKind::regular: {
                    const std::optional<fs::path> name = OutputName(entry.name);
                    if (!name) {
                        plan_.skipped.push_back({from, TreeSkip::Reason::no_suffix});
                        break;
                    }
                    const fs::path to = destination_ / relative / *name;
                    const auto key = Compared(*name);
                    if (folders.contains(key))
                        plan_.failed.push_back({from, std::make_error_code(std::errc::is_a_directory)});
                    else if (!taken.insert(key).second)
                        plan_.failed.push_back({from, std::make_error_code(std::errc::file_exists)});
                    else
                        plan_.files.emplace_back(from, to);
                    break;
                }
                case EntryKind::directory: {
                    if (!taken.insert(Compared(entry.name)).second) {
                        plan_.failed.push_back({from, std::make_error_code(std::errc::file_exists)});
                        break;
                    }
                    if (const std::error_code error = reader_.Enter(entry.name)) {
                        plan_.failed.push_back({from, error});
                        break;
                    }
                    std::vector<Entry> inner;
                    if (const std::error_code error = reader_.List(inner)) {
                        plan_.failed.push_back({from, error});
                    } else {
                        Remember();
                        plan_.directories.push_back(destination_ / relative / entry.name);
                        Walk(relative / entry.name, inner);
                    }
                    reader_.Leave();
                    break;
                }
            }
        }
    }

    // Encrypting: the suffix added. Decrypting: taken off a name that ends
    // in it and is longer; none for any other name.
    std::optional<fs::path> OutputName(const fs::path& name) const {
        const auto& text = name.native();
        if (direction_ == Direction::encrypt) return fs::path(text + suffix_);
        if (suffix_.empty()) return name;
        if (text.size() <= suffix_.size() || !text.ends_with(suffix_)) return std::nullopt;
        return fs::path(text.substr(0, text.size() - suffix_.size()));
    }

    void Remember() {
        if (const auto id = reader_.Identity()) folders_.push_back(*id);
    }

    // The destination's nearest existing directory, or one above it, being
    // any folder of the tree puts the outputs inside it; the destination
    // being above the source holds it. By identity, so that .., links and a
    // bind mount of a folder of the tree are seen through.
    void RefuseNesting() const {
        std::vector<system::NodeId> above, sourceAbove;
        bool exists = false, sourceExists = false;
        if (const std::error_code error = system::AncestorIds(destination_, above, exists))
            throw FileError(FileError::Reason::open_directory, destination_, error);
        const auto inTree = [&](const system::NodeId& id) {
            return std::find(folders_.begin(), folders_.end(), id) != folders_.end();
        };
        bool nested = std::any_of(above.begin(), above.end(), inTree);
        if (!nested && exists && !above.empty() && !system::AncestorIds(source_, sourceAbove, sourceExists))
            nested = std::find(sourceAbove.begin(), sourceAbove.end(), above.front()) != sourceAbove.end();
        if (nested)
            throw FileError(FileError::Reason::nested_tree, source_, destination_,
                            std::make_error_code(std::errc::invalid_argument));
    }

    const fs::path& source_;
    const fs::path& destination_;
    Direction direction_;
    fs::path::string_type suffix_;
    system::TreeReader reader_;
    std::vector<system::NodeId> folders_;  // every folder of the tree, the source first
    TreePlan plan_;
};

std::string Describe(std::size_t failed) {
    return "veltrano: " + std::to_string(failed) + (failed == 1 ? " part of a tree failed" : " parts of a tree failed");
}

}  // namespace

TreeError::TreeError(std::vector<FileFailure> failures, std::vector<FilePair> files, TreeResult result)
    : FilesError(Describe(failures.size() + result.failed.size()), std::move(failures)),
      files_(std::make_shared<const std::vector<FilePair>>(std::move(files))),
      result_(std::make_shared<const TreeResult>(std::move(result))) {}

TreePlan plan_tree(const fs::path& source, const fs::path& destination, Direction direction,
                   const TreeOptions& options) {
    return Planner(source, destination, direction, options).Plan();
}

TreeResult transform_tree(const fs::path& source, const fs::path& destination, KeyRef key, Direction direction,
                          const FileOptions& options, const TreeOptions& tree, const BatchOptions& batch) {
    // The key first, set up once, so that one that cannot be used throws
    // before any directory is made.
    const Key* prepared = detail::KeyAccess::prepared(key);
    std::optional<Key> own;
    if (prepared == nullptr) own.emplace(detail::KeyAccess::bytes(key));
    else if (!*prepared) throw std::logic_error(detail::kMovedFromKey);
    const Key& setUp = prepared != nullptr ? *prepared : *own;

    TreePlan plan = plan_tree(source, destination, direction, tree);
    TreeResult result{{}, std::move(plan.skipped), std::move(plan.failed)};
    for (const fs::path& directory : plan.directories)
        if (const std::error_code error = system::MakeDirectories(directory))
            result.failed.push_back({directory, error});
    std::vector<FileFailure> failures;
    try {
        transform_files(plan.files, setUp, direction, options, batch);
    } catch (const FilesError& error) {
        failures = error.failures();
    }
    std::vector<bool> failed(plan.files.size());
    for (const FileFailure& f : failures) failed[f.index] = true;
    for (std::size_t i = 0; i < plan.files.size(); ++i)
        if (!failed[i]) result.done.push_back(plan.files[i]);
    if (!failures.empty() || !result.failed.empty())
        throw TreeError(std::move(failures), std::move(plan.files), std::move(result));
    return result;
}

TreeResult encrypt_tree(const fs::path& source, const fs::path& destination, KeyRef key, const FileOptions& options,
                        const TreeOptions& tree, unsigned threads) {
    return transform_tree(source, destination, key, Direction::encrypt, options, tree, {.threads = threads});
}

TreeResult decrypt_tree(const fs::path& source, const fs::path& destination, KeyRef key, const FileOptions& options,
                        const TreeOptions& tree, unsigned threads) {
    return transform_tree(source, destination, key, Direction::decrypt, options, tree, {.threads = threads});
}

}  // namespace veltrano
