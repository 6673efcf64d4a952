// The version strings, from the same generated header as the C exports'.
#include "veltrano.hpp"
#include "version.h"

namespace veltrano {

std::string_view version() noexcept { return VELTRANO_VERSION_STRING; }
std::string_view development_version() noexcept { return VELTRANO_DEVELOPMENT_VERSION_STRING; }
std::string_view copyright() noexcept { return VELTRANO_COPYRIGHT; }

}  // namespace veltrano
