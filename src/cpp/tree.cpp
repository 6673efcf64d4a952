// Trees: one walk of the source into a plan, then the plan's files through
// the one batch.
#include <stdexcept>
#include <string>
#include <utility>

#include "veltrano.hpp"

namespace veltrano {

TreeError::TreeError(std::vector<FileFailure> failures, std::vector<FilePair> files, TreeResult result)
    : FilesError("veltrano: a tree failed", std::move(failures)),
      files_(std::make_shared<const std::vector<FilePair>>(std::move(files))),
      result_(std::make_shared<const TreeResult>(std::move(result))) {}

TreePlan plan_tree(const std::filesystem::path&, const std::filesystem::path&, Direction, const TreeOptions&) {
    throw std::logic_error("veltrano: plan_tree is not built yet");
}

TreeResult transform_tree(const std::filesystem::path&, const std::filesystem::path&, KeyRef, Direction,
                          const FileOptions&, const TreeOptions&, const BatchOptions&) {
    throw std::logic_error("veltrano: transform_tree is not built yet");
}

TreeResult encrypt_tree(const std::filesystem::path& source, const std::filesystem::path& destination, KeyRef key,
                        const FileOptions& options, const TreeOptions& tree, unsigned threads) {
    return transform_tree(source, destination, key, Direction::encrypt, options, tree, {.threads = threads});
}

TreeResult decrypt_tree(const std::filesystem::path& source, const std::filesystem::path& destination, KeyRef key,
                        const FileOptions& options, const TreeOptions& tree, unsigned threads) {
    return transform_tree(source, destination, key, Direction::decrypt, options, tree, {.threads = threads});
}

}  // namespace veltrano
