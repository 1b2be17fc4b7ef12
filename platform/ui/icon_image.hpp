#pragma once
// The images inside an icon file, as the icon calls read them: a device-independent bitmap (a 40-byte header,
// then 32-bit BGRA or 24-bit BGR rows bottom-up, then the 1-bit AND mask, the header's height counting both)
// or a PNG image. Pure functions; safe from any thread.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace ombrix_platform::ui {

struct Pixels {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;  // rows top-down, 4 bytes a pixel, straight alpha
};

// The pixels of a 32- or 24-bit bitmap image; none when the bytes are not one (or are too short for it).
// A 32-bit image keeps its alpha; a 24-bit one takes it from the mask.
std::optional<Pixels> decode_dib(std::span<const std::uint8_t> image);
bool is_png(std::span<const std::uint8_t> image);

}  // namespace ombrix_platform::ui
