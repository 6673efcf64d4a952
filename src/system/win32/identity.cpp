#include "system/identity.h"

#include <cstring>

namespace veltrano::system {

std::optional<FileIdentity> IdentityOf(HANDLE handle, bool wide) noexcept {
    FileIdentity identity;
    identity.wide = wide;
    if (wide) {
        FILE_ID_INFO info{};
        if (!::GetFileInformationByHandleEx(handle, FileIdInfo, &info, sizeof info)) return std::nullopt;
        identity.volume = info.VolumeSerialNumber;
        static_assert(sizeof info.FileId.Identifier == sizeof identity.id);
        std::memcpy(identity.id.data(), info.FileId.Identifier, identity.id.size());
        return identity;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(handle, &info)) return std::nullopt;
    identity.volume = info.dwVolumeSerialNumber;
    const std::uint64_t index = (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow;
    std::memcpy(identity.id.data(), &index, sizeof index);
    return identity;
}

bool SameFile(HANDLE a, HANDLE b) noexcept {
    // The 128-bit IDs where both have them (Windows 8 and later), else the
    // 64-bit indexes: the two kinds are not compared with each other.
    for (const bool wide : {true, false}) {
        const auto first = IdentityOf(a, wide);
        const auto second = first ? IdentityOf(b, wide) : std::nullopt;
        if (first && second) return *first == *second;
    }
    return false;
}

}  // namespace veltrano::system
