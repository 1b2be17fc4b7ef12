#pragma once
// Windows Search on this machine, as far as a user's search through a search connector goes: it reads a
// connector file from the user's "Searches" folder, reaches the search source's class through the COM class
// table (a class object that a running program registered for the local server context), creates a source,
// asks it for one page of results and reads the RSS feed it answers with.
//
// The client runs each search on a thread of its own that enters the multithreaded apartment, as the search
// service's calls reach a program on COM's worker threads, and waits for it. A malformed connector or feed,
// or any failing COM call, fails the search with a reason; nothing is guessed. Safe from any thread.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/search/connector.hpp"
#include "platform/search/feed.hpp"

namespace ombrix_platform::search {

inline constexpr std::string_view kConnectorExtension = ".searchConnector-ms";

struct Hit {
  std::string title;
  std::string link;
  // The local path of a link that is a file path (the connector's LinkIsFilePath); empty otherwise.
  std::filesystem::path path;
  friend bool operator==(const Hit&, const Hit&) = default;
};

// The user's Searches folder: $USERPROFILE/Searches, else $HOME/Searches.
std::filesystem::path searches_folder();
// The connector files in `folder` (their extension in any case), in name order.
std::vector<std::filesystem::path> connectors(const std::filesystem::path& folder);
// Reads and checks a connector file (at most kConnectorLimit bytes; not a symbolic link).
std::expected<Connector, std::string> read_connector(const std::filesystem::path& file);

// Runs `query` (UTF-8) through the connector in `file`: results from `start_index` on, at most `count`.
// With a file-path connector every link must be an absolute platform path ("\dir\name" or "C:\dir\name"),
// else the feed is refused.
std::expected<std::vector<Hit>, std::string> run(const std::filesystem::path& file, std::string_view query,
                                                 std::uint32_t start_index = 0, std::uint32_t count = 50);

}  // namespace ombrix_platform::search
