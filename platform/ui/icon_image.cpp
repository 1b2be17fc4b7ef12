/*
 * Reads the image bytes of one icon entry. A PNG is recognised only by its 8-byte signature. An
 * uncompressed 24- or 32-bit device-independent bitmap is decoded into top-down RGBA. Two
 * little-endian readers take the header fields, and one size check ensures that every pixel and
 * mask index falls inside the buffer before the loop begins.
 */
#include "platform/ui/icon_image.hpp"

#include <algorithm>
#include <cstring>

namespace ombrix_platform::ui {

namespace {
// Reads a little-endian 32-bit value at `at`; the caller must already know that `at + 4` bytes
// exist. The top byte is widened before the shift so that it cannot shift into the sign bit of an
// int.
std::uint32_t u32(std::span<const std::uint8_t> b, std::size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}
std::uint16_t u16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}
}  // namespace

bool is_png(std::span<const std::uint8_t> image) {
  static constexpr std::uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  return image.size() >= 8 && std::memcmp(image.data(), kSignature, 8) == 0;
}

// Only a 40-byte header is accepted, with width 1..1024, an even total height whose half is
// 1..1024, one plane and no compression. With no palette, colour rows begin right after the
// header.
std::optional<Pixels> decode_dib(std::span<const std::uint8_t> image) {
  if (image.size() < 40 || u32(image, 0) != 40) return std::nullopt;
  auto width = static_cast<std::int32_t>(u32(image, 4));
  auto both = static_cast<std::int32_t>(u32(image, 8));
  std::uint16_t planes = u16(image, 12), bits = u16(image, 14);
  std::uint32_t compression = u32(image, 16);
  if (width <= 0 || width > 1024 || both <= 0 || both % 2 != 0 || both / 2 > 1024 || planes != 1 ||
      (bits != 32 && bits != 24) || compression != 0)
    return std::nullopt;
  int height = both / 2;
  // Rows are padded to whole 32-bit words. Width 10 at 24 bits uses 30 bytes and gives
  // (240+31)/32*4 = 32 bytes per row; width 16 at 32 bits gives 64.
  std::size_t colour_row = ((static_cast<std::size_t>(width) * bits + 31) / 32) * 4;
  // The mask uses one bit per pixel, also padded to 32 bits: width 16 gives (16+31)/32*4 = 4
  // bytes, and so does width 32; width 33 gives 8.
  std::size_t mask_row = ((static_cast<std::size_t>(width) + 31) / 32) * 4;
  std::size_t colour_at = 40, mask_at = colour_at + colour_row * height;
  // This one check covers both the colour rows and the mask rows, so the loop below indexes
  // without further checks.
  if (image.size() < mask_at + mask_row * height) return std::nullopt;
  Pixels out{width, height, std::vector<std::uint8_t>(static_cast<std::size_t>(width) * height * 4)};
  for (int y = 0; y < height; ++y) {
    // Rows are stored bottom-up, so output row y is read from source row height-1-y; with height
    // 16, output row 0 comes from stored row 15.
    std::size_t src = colour_at + colour_row * (height - 1 - y);
    std::size_t mask = mask_at + mask_row * (height - 1 - y);
    for (int x = 0; x < width; ++x) {
      std::uint8_t* px = &out.rgba[(static_cast<std::size_t>(y) * width + x) * 4];
      const std::uint8_t* in = &image[src + static_cast<std::size_t>(x) * (bits / 8)];
      // Mask bits run most significant first: x=0 is bit 7 of byte 0, and x=9 is bit 6 of byte 1.
      bool masked = (image[mask + x / 8] >> (7 - x % 8)) & 1;
      // Stored order is blue, green, red (then alpha), so the bytes are swapped into RGBA.
      px[0] = in[2];
      px[1] = in[1];
      px[2] = in[0];
      // A 32-bit image ignores the mask. In a 24-bit image, a set mask bit makes the pixel fully
      // transparent and a clear bit makes it opaque.
      px[3] = bits == 32 ? in[3] : (masked ? 0 : 255);
    }
  }
  return out;
}

}  // namespace ombrix_platform::ui
