#include "ombrix-windows/wire/placeholder.hpp"

namespace ombrix_windows::wire {

namespace cf = ombrix_platform::cloud_files;

PlaceholderState PlaceholderState::of(std::uint32_t bits) {
  return PlaceholderState{
      .placeholder = (bits & cf::placeholder_state::kPlaceholder) != 0,
      .in_sync = (bits & cf::placeholder_state::kInSync) != 0,
      .partial = (bits & (cf::placeholder_state::kPartial | cf::placeholder_state::kPartiallyOnDisk)) != 0,
  };
}

std::int64_t filetime_of(SystemTime time) {
  using Ticks = std::chrono::duration<std::int64_t, std::ratio<1, 10'000'000>>;
  auto since = time.time_since_epoch();
  if (since.count() < 0) return kUnixEpochFileTime;
  return kUnixEpochFileTime + std::chrono::duration_cast<Ticks>(since).count();
}

std::int64_t filetime_of(std::filesystem::file_time_type time) {
  return filetime_of(std::chrono::time_point_cast<SystemTime::duration>(std::chrono::file_clock::to_sys(time)));
}

std::uint32_t placeholder_attributes(std::string_view name, std::uint32_t attributes) {
  if (!name.starts_with('.')) return attributes;
  return (attributes & 0x7D) | cf::attribute::kHidden;
}

}  // namespace ombrix_windows::wire
