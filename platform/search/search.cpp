#include "platform/search/search.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "ombrix-core/text/text.hpp"
#include "platform/com/com.hpp"
#include "platform/win32/path.hpp"

namespace ombrix_platform::search {

namespace fs = std::filesystem;
using Fail = std::unexpected<std::string>;

namespace {

bool absolute_platform_path(std::string_view link) {
  if (link.starts_with("\\\\")) return false;  // a network share
  if (link.starts_with("\\")) return true;
  return link.size() >= 3 && ((link[0] >= 'A' && link[0] <= 'Z') || (link[0] >= 'a' && link[0] <= 'z')) &&
         link[1] == ':' && link[2] == '\\';
}

std::string failure(std::string_view call, win32::Hresult hr) {
  return fmt::format("{}: {}", call, win32::hresult_text(hr));
}

}  // namespace

fs::path searches_folder() {
  const char* profile = std::getenv("USERPROFILE");
  if (!profile || !*profile) profile = std::getenv("HOME");
  return fs::path(profile ? profile : ".") / "Searches";
}

std::vector<fs::path> connectors(const fs::path& folder) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    if (ombrix_core::text::iequals(entry.path().extension().string(), kConnectorExtension) && entry.is_regular_file(ec))
      out.push_back(entry.path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::expected<Connector, std::string> read_connector(const fs::path& file) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return Fail(fmt::format("{}: {}", file.string(), std::strerror(errno)));
  std::string bytes;
  char buffer[8192];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return Fail(fmt::format("{}: {}", file.string(), std::strerror(e)));
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
    if (bytes.size() > kConnectorLimit) {
      ::close(fd);
      return Fail(fmt::format("{}: more than {} bytes", file.string(), kConnectorLimit));
    }
  }
  ::close(fd);
  auto connector = parse_connector(bytes);
  if (!connector) return Fail(fmt::format("{}: {}", file.string(), connector.error()));
  return connector;
}

std::expected<std::vector<Hit>, std::string> run(const fs::path& file, std::string_view query,
                                                 std::uint32_t start_index, std::uint32_t count) {
  auto connector = read_connector(file);
  if (!connector) return Fail(connector.error());
  std::expected<std::string, std::string> answer = Fail("not run");
  std::thread worker([&] {
    com::initialize(com::Apartment::Multithreaded);
    answer = [&]() -> std::expected<std::string, std::string> {
      com::Ptr<com::IClassFactory> factory;
      if (auto hr = com::get_class_object(connector->data_source, com::context::kLocalServer,
                                          com::IClassFactory::kIid, factory.put_void());
          win32::failed(hr))
        return Fail(failure("get_class_object " + com::format_guid(connector->data_source), hr));
      com::Ptr<com::IOpenSearchSource> source;
      if (auto hr = factory->create_instance(nullptr, com::IOpenSearchSource::kIid, source.put_void());
          win32::failed(hr) || !source)
        return Fail(failure("create_instance", hr));
      com::Ptr<com::IStream> stream;
      if (auto hr = source->get_results(0, ombrix_core::text::utf16_from_utf8(query), start_index, count, com::IStream::kIid,
                                        stream.put_void());
          win32::failed(hr) || !stream)
        return Fail(failure("get_results", hr));
      std::string feed;
      std::uint8_t buffer[16384];
      for (;;) {
        std::uint32_t done = 0;
        if (auto hr = stream->read(buffer, &done); win32::failed(hr)) return Fail(failure("read", hr));
        if (done == 0) break;
        if (done > sizeof buffer || feed.size() + done > kFeedLimit)
          return Fail(fmt::format("a feed of more than {} bytes", kFeedLimit));
        feed.append(reinterpret_cast<const char*>(buffer), done);
      }
      return feed;
    }();
    com::uninitialize();
  });
  worker.join();
  if (!answer) return Fail(answer.error());

  auto feed = parse_feed(*answer);
  if (!feed) return Fail("the feed: " + feed.error());
  std::vector<Hit> hits;
  for (auto& item : feed->items) {
    Hit hit{std::move(item.title), std::move(item.link), {}};
    if (connector->link_is_file_path) {
      if (!absolute_platform_path(hit.link)) return Fail(fmt::format("a result link that is no absolute path: {}", hit.link));
      hit.path = win32::local_path(ombrix_core::text::utf16_from_utf8(hit.link));
    }
    hits.push_back(std::move(hit));
  }
  return hits;
}

}  // namespace ombrix_platform::search
