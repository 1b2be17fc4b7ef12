// A process that records batches of local writes is killed at random moments; every mark of every batch
// whose `record` had returned must be in the ledger when it is opened again.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <random>

#include <gtest/gtest.h>

#include "ombrix-core/engine/state.hpp"
#include "ombrix-core/runtime/clock.hpp"
#include "testing/scratch_dir.hpp"

namespace ombrix_core::engine::state {
namespace {

constexpr int kRuns = 50;
constexpr int kBatch = 64;

RelPath path_of(std::uint32_t batch, int i) { return RelPath(fmt::format("d{}/f{}", batch, i)); }

// The child: records batches forever, reporting each return on `report`.
[[noreturn]] void record_batches(const std::filesystem::path& file, int report) {
  State s = State::open(file, std::make_shared<runtime::ManualClock>());
  for (std::uint32_t batch = 0;; ++batch) {
    std::vector<Operation> ops;
    for (int i = 0; i < kBatch; ++i) ops.push_back(Operation::write(path_of(batch, i)));
    s.record(ops);
    if (::write(report, &batch, sizeof batch) != sizeof batch) ::_exit(1);
  }
}

TEST(JournalKill, EveryMarkOfAReturnedBatchSurvivesSigkill) {
  std::mt19937 random(20261214);
  int checked_batches = 0;
  for (int run = 0; run < kRuns; ++run) {
    SCOPED_TRACE(run);
    ombrix_testing::ScratchDir dir("ombrix-kill");
    std::filesystem::path file = dir / "ombrix.db";
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(pipe_fds[0]);
      record_batches(file, pipe_fds[1]);
    }
    ::close(pipe_fds[1]);
    // Kill after a random number of returned batches (0: possibly before the first), at once.
    std::uint32_t wait_for = std::uniform_int_distribution<std::uint32_t>(0, 40)(random);
    std::int64_t last = -1;
    std::uint32_t got;
    while (last + 1 < std::int64_t(wait_for) && ::read(pipe_fds[0], &got, sizeof got) == sizeof got) last = got;
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
    while (::read(pipe_fds[0], &got, sizeof got) == sizeof got) last = got;  // returns reported before the kill
    ::close(pipe_fds[0]);

    State reopened = State::open(file, std::make_shared<runtime::ManualClock>());
    const auto& marked = reopened.journal().marked;
    for (std::int64_t batch = 0; batch <= last; ++batch) {
      for (int i = 0; i < kBatch; ++i) {
        ASSERT_TRUE(marked.contains(path_of(std::uint32_t(batch), i))) << path_of(std::uint32_t(batch), i).str();
      }
    }
    checked_batches += int(last + 1);
  }
  EXPECT_GT(checked_batches, kRuns) << "most runs must kill after some batches returned";
}

}  // namespace
}  // namespace ombrix_core::engine::state
