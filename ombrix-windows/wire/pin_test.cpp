/*
 * Runs the pin operations against a served root from the test support, whose fetch callback counts
 * its calls and can be made to fail. Before each test, SetUp connects the root and creates folder
 * d, marked populated, holding a 5-byte file placeholder d/f.txt. The state is read back through
 * the automation program as two texts: the placeholder state flags and the pin state.
 */
#include "ombrix-windows/wire/pin.hpp"

#include <atomic>

#include <gtest/gtest.h>

#include "ombrix-windows/wire/placeholder.hpp"
#include "platform/shell/explorer.hpp"
#include "platform/shell/shell.hpp"
#include "testing/wire/served_root.hpp"

namespace ombrix_windows::wire::pin {
namespace {

namespace shell = ombrix_platform::shell;
namespace win32 = ombrix_platform::win32;
using State = std::pair<std::string, std::string>;

class Pins : public testing::Test {
 protected:
  void SetUp() override {
    // The callback answers with `size` bytes of 'x' through the sink, or with an error while
    // fail_fetch_ is set. Both counters are atomics, written in the callback and read by the test.
    root_.fetch = [this](const RelPath&, std::int64_t size, const Sink& sink) -> IoResult<std::uint64_t> {
      ++fetches_;
      if (fail_fetch_) return std::unexpected(IoError::other("server down"));
      return ombrix_testing::ServedRoot::deliver(sink, std::string(static_cast<std::size_t>(size), 'x'));
    };
    root_.connect();
    ASSERT_TRUE(create_dir_placeholder(root_.root(), RelPath("d"), SystemTime{}));
    // Marked populated, so the platform does not ask the provider for d's listing during the
    // tests.
    ASSERT_TRUE(mark_populated(root_.path("d"), true));
    ASSERT_TRUE(create_placeholder(root_.root(), RelPath("d/f.txt"), 5, SystemTime{}));
  }
  // A state that cannot be read shows as "(failed)", so the comparison fails with that text
  // visible.
  State state(std::string_view rel) { return program_.state_text(RelPath(rel)).value_or(State{"(failed)", ""}); }
  // Turns a result into its error text, or "(succeeded)", so EXPECT_EQ shows what happened.
  std::string error_of(const IoResult<void>& r) { return r ? std::string("(succeeded)") : r.error().text; }

  ombrix_testing::ServedRoot root_;
  ombrix_platform::automation::Automation& program_ = root_.program();
  std::atomic<int> fetches_ = 0;
  std::atomic<bool> fail_fetch_ = false;
};

TEST_F(Pins, PinningAFolderPinsOnlyTheFolder) {
  ASSERT_TRUE(set_pinned(root_.path("d")));
  EXPECT_EQ(state("d").second, "pinned");
  // The child keeps "unspecified": set_pinned does not spread pins below a folder.
  EXPECT_EQ(state("d/f.txt").second, "unspecified");
  // A missing path already fails at the open, with the oplock open's name in the text.
  EXPECT_EQ(error_of(set_pinned(root_.path("none"))),
            "CfOpenFileWithOplock: " + win32::hresult_text(win32::kFileNotFound));
}

TEST_F(Pins, HydrateFetchesThroughTheCallbackAndDehydrateFreesTheData) {
  ASSERT_TRUE(hydrate(root_.path("d/f.txt")));
  EXPECT_EQ(fetches_, 1);
  EXPECT_EQ(state("d/f.txt").first, "placeholder,in-sync");
  ASSERT_TRUE(dehydrate(root_.path("d/f.txt")));
  // After dehydrate the file is partial again but stays in sync.
  EXPECT_EQ(state("d/f.txt").first, "placeholder,in-sync,partial");

  fail_fetch_ = true;
  EXPECT_TRUE(error_of(hydrate(root_.path("d/f.txt"))).starts_with("CfHydratePlaceholder: "));
  // A failed fetch leaves the file as it was: partial and in sync.
  EXPECT_EQ(state("d/f.txt").first, "placeholder,in-sync,partial");

  fail_fetch_ = false;
  ASSERT_TRUE(program_.write_file(RelPath("d/f.txt"), "edit!"));
  EXPECT_EQ(error_of(dehydrate(root_.path("d/f.txt"))),
            "CfDehydratePlaceholder: " + win32::hresult_text(win32::kNotInSync))
      << "an edit waiting for its upload keeps its data";
}

TEST_F(Pins, PendingMarksNotInSyncAndNotifyRedrawsTheItemThenItsFolder) {
  ASSERT_TRUE(pending(root_.path("d")));
  // pending drops in-sync, leaving only "placeholder".
  EXPECT_EQ(state("d").first, "placeholder");

  // Earlier notifications are cleared, so only the two from notify are compared.
  shell::clear_notifications();
  notify(root_.path("d"));
  using N = shell::Notification;
  constexpr auto kPath = shell::change_flags::kPathW;
  EXPECT_EQ(shell::notifications(), (std::vector<N>{{shell::change_event::kUpdateItem, kPath, root_.path("d"), u""},
                                                    {shell::change_event::kUpdateDir, kPath, root_.path("d"), u""}}));
}

}  // namespace
}  // namespace ombrix_windows::wire::pin
