/*
 * Turns the four embedded icon files into tray icons. A status picks its file, and ico_entry reads
 * the file's directory to choose the image whose width is nearest 32, checking that it lies inside
 * the data. icon_from_ico makes a 32 × 32 icon of it, and status_icon and program_icon keep the
 * result for the life of the thread.
 */
#include "ombrix-windows/gui/icons.hpp"

#include <array>
#include <map>

namespace ombrix_windows::gui::tray {

namespace embedded {
// Made by the build from gui/icons/*.ico.
extern const std::array<std::uint8_t, 9622> signed_out;
extern const std::array<std::uint8_t, 9622> idle;
extern const std::array<std::uint8_t, 9622> syncing;
extern const std::array<std::uint8_t, 9622> sync_error;
}  // namespace embedded

namespace ui = ombrix_platform::ui;

namespace {
std::uint32_t u32(std::span<const std::uint8_t> b, std::size_t at) {
  // Little-endian; the top byte is widened first, because a byte promoted to int and shifted by 24
  // could overflow it.
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}
}  // namespace

std::span<const std::uint8_t> status_image(Status status) {
  switch (status) {
    case Status::SignedOut:
    // Both statuses share one image.
    case Status::Unreachable: return embedded::signed_out;
    case Status::Idle: return embedded::idle;
    case Status::Syncing: return embedded::syncing;
    case Status::SyncError: return embedded::sync_error;
  }
  return embedded::signed_out;
}

std::optional<std::span<const std::uint8_t>> ico_entry(std::span<const std::uint8_t> ico) {
  // The 6-byte header holds the entry count in bytes 4 and 5, followed by 16 bytes per entry.
  if (ico.size() < 6) return std::nullopt;
  std::size_t count = ico[4] | (ico[5] << 8);
  // For example, 2 entries need 6 + 32 = 38 bytes.
  if (count == 0 || 6 + 16 * count > ico.size()) return std::nullopt;
  std::size_t best = 0;
  int best_distance = 0;
  for (std::size_t i = 0; i < count; ++i) {
    int width = ico[6 + 16 * i] == 0 ? 256 : ico[6 + 16 * i];
    int distance = width > 32 ? width - 32 : 32 - width;
    // Widths 16 and 48 are both 16 away; the strict < keeps the first.
    if (i == 0 || distance < best_distance) {
      best = i;
      best_distance = distance;
    }
  }
  std::size_t entry = 6 + 16 * best;
  // The image size sits at byte 8 of the entry and its offset at byte 12.
  std::uint64_t size = u32(ico, entry + 8), offset = u32(ico, entry + 12);
  // In 64 bits: a large offset plus a size must not wrap around to a small end.
  if (offset + size > ico.size()) return std::nullopt;
  return ico.subspan(offset, size);
}

ui::Icon icon_from_ico(std::span<const std::uint8_t> ico) {
  auto image = ico_entry(ico);
  if (!image) return {};
  return ui::create_icon_from_resource(*image, 32, 32);
}

ui::Icon status_icon(Status status) {
  thread_local std::map<Status, ui::Icon> cache;
  if (auto it = cache.find(status); it != cache.end()) return it->second;
  ui::Icon icon = icon_from_ico(status_image(status));
  // The fallback is cached as well, so a bad image is read only once per thread.
  if (!icon) icon = ui::load_application_icon();
  cache.emplace(status, icon);
  return icon;
}

ui::Icon program_icon() {
  // Made once per thread on first use; unlike status_icon there is no fallback, so it may be
  // empty.
  thread_local ui::Icon icon = icon_from_ico(status_image(Status::Idle));
  return icon;
}

}  // namespace ombrix_windows::gui::tray
