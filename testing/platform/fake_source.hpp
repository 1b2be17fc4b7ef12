#pragma once
// A search source as a program serves one, for the platform's own tests: a class object registered in the
// COM class table (local server context) whose sources answer every query with the feed that `answer`
// makes, and record what they were asked and on which thread. Registered while it lives.

#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "platform/com/com.hpp"

namespace ombrix_platform::search {

class FakeSource {
 public:
  struct Asked {
    std::u16string query;
    std::uint32_t start = 0, count = 0;
    std::thread::id thread;
  };

  explicit FakeSource(const com::Guid& clsid) {
    com::increment_mta_usage(&usage_);
    com::Ptr<com::IClassFactory> factory = com::make<com::IClassFactory, Factory>(this);
    registered_ = com::register_class_object(clsid, factory.get(), com::context::kLocalServer,
                                             com::regcls::kMultipleUse, &cookie_);
  }
  ~FakeSource() {
    revoke();
    com::decrement_mta_usage(usage_);
  }
  void revoke() {
    if (cookie_) com::revoke_class_object(std::exchange(cookie_, 0));
  }
  win32::Hresult registered() const { return registered_; }

  // A feed of (title, link) items, both inserted as they are (escape them first).
  static std::string feed_of(const std::vector<std::pair<std::string, std::string>>& items) {
    std::string out =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?><rss version=\"2.0\"><channel><title>Quillmere</title>";
    for (const auto& [title, link] : items) out += "<item><title>" + title + "</title><link>" + link + "</link></item>";
    return out + "</channel></rss>";
  }

  std::vector<Asked> asked() {
    std::lock_guard lock(mu_);
    return asked_;
  }

  std::function<std::string(std::u16string_view)> answer = [](std::u16string_view) { return feed_of({}); };

 private:
  class Source final : public com::Object<com::IOpenSearchSource, com::IAgileObject> {
   public:
    explicit Source(FakeSource* owner) : owner_(owner) {}
    com::Hresult get_results(std::int64_t, std::u16string_view query, std::uint32_t start, std::uint32_t count,
                             const com::Guid& iid, void** out) override {
      std::string feed;
      {
        std::lock_guard lock(owner_->mu_);
        owner_->asked_.push_back(Asked{std::u16string(query), start, count, std::this_thread::get_id()});
        feed = owner_->answer(query);
      }
      com::Ptr<com::IStream> stream = com::Ptr<com::IStream>::adopt(
          com::create_mem_stream({reinterpret_cast<const std::uint8_t*>(feed.data()), feed.size()}));
      if (!stream) return com::kPointer;
      return stream->query_interface(iid, out);
    }

   private:
    FakeSource* owner_;
  };

  class Factory final : public com::Object<com::IClassFactory, com::IAgileObject> {
   public:
    explicit Factory(FakeSource* owner) : owner_(owner) {}
    com::Hresult create_instance(com::IUnknown* outer, const com::Guid& iid, void** out) override {
      *out = nullptr;
      if (outer) return com::kNoInterface;
      return com::make<com::IOpenSearchSource, Source>(owner_)->query_interface(iid, out);
    }
    com::Hresult lock_server(bool) override { return win32::kOk; }

   private:
    FakeSource* owner_;
  };

  std::mutex mu_;
  std::vector<Asked> asked_;
  std::uint64_t usage_ = 0;
  std::uint32_t cookie_ = 0;
  win32::Hresult registered_ = 0;
};

}  // namespace ombrix_platform::search
