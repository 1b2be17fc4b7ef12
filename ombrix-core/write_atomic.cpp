/*
 * Writes the bytes to the target's full name plus ".tmp", flushes and closes that file, renames it
 * over the target and flushes the folder, returning the first failing step's error; the byte-span
 * form forwards to the string form.
 */
#include "ombrix-core/write_atomic.hpp"

#include "ombrix-core/os/os.hpp"

namespace ombrix_core {

IoResult<void> write_atomic(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::path temp = path;
  temp += ".tmp";
  auto file = os::create_private_file(temp);
  if (!file) return std::unexpected(file.error());
  if (auto written = os::write_all(file->get(), bytes); !written) return written;
  if (auto synced = os::sync_file(file->get()); !synced) return synced;
  file->reset();
  if (auto renamed = os::rename(temp, path); !renamed) return renamed;
  return os::sync_dir(path.parent_path());
}

IoResult<void> write_atomic(const std::filesystem::path& path, std::span<const std::byte> bytes) {
  return write_atomic(path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace ombrix_core
