// What the file code of the C++ interface shares: its error and one file's
// way from its input into an AtomicFile.
#ifndef VELTRANO_CPP_FILE_SUPPORT_H
#define VELTRANO_CPP_FILE_SUPPORT_H

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>

#include "file_error.h"
#include "output_directory.h"
#include "system/files.h"
#include "veltrano.hpp"

namespace veltrano::detail {

// One file being transformed: its input open and the output's temporary
// made, with every refusal of encrypt_file checked before a byte is read.
// Destroyed before commit(), it leaves no output. A batch gives its
// directories, whose last one it takes when the output goes there too,
// once the input is open (null: the file opens its own).
class FileJob {
public:
    FileJob(const std::filesystem::path& input, const std::filesystem::path& output,
            const FileOptions& options, AtomicFile::Observer* observer = nullptr,
            DirectoryCache* directories = nullptr);
    // The rest of the input, from where it stands, through the stream into
    // the output, by the pump. An input that ends short of the size it had
    // when opened shrank while it was read: the bytes read are no whole
    // state of the file, and that is an error. One that grew has every byte
    // read: the observer is told.
    void Carry(Stream& stream, Direction direction, std::atomic<std::uint64_t>* progress);
    // Or piece by piece: the next bytes of the input, at most into.size();
    // 0 at its end, where the size is checked as Carry checks it.
    std::size_t read(std::span<std::byte> into);
    // What a regular input has left to read by the size it had when
    // opened; -1 for any other input.
    std::int64_t left() const {
        return regular_ < 0 ? -1 : std::max<std::int64_t>(regular_ - static_cast<std::int64_t>(read_), 0);
    }
    void write(std::span<const std::byte> bytes) { out_->write(bytes); }
    void commit() { out_->commit(); }

private:
    std::filesystem::path input_;
    system::Fd in_;
    AtomicFile::Observer* observer_;
    std::unique_ptr<AtomicFile> out_;  // made through its private way in
    std::uint64_t read_ = 0;
    std::int64_t regular_ = -1;  // a regular file's size when it was opened
    std::int64_t size_ = -1;     // the same, where that is its length
};

}  // namespace veltrano::detail

#endif
