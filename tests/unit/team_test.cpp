// Helper threads and the processors they may use.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "support/team.hpp"

#if defined(__linux__)
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {

TEST(CgroupCpuQuota, ProcessorsTheQuotaGivesRoundedUp) {
  const struct {
    std::string_view text;
    std::optional<std::uint32_t> processors;
  } rows[] = {
      {"max 100000\n", std::nullopt},     {"200000 100000\n", 2u}, {"150000 100000", 2u},
      {"50000 100000\n", 1u},             {"1 100000\n", 1u},      {"0 100000\n", 1u},
      {"400000 100000 \n", 4u},           {"", std::nullopt},      {"100000", std::nullopt},
      {"100000 0\n", std::nullopt},       {"-1 100000\n", std::nullopt}, {"12x 100000\n", std::nullopt},
  };
  for (const auto& row : rows) EXPECT_EQ(cgroup_cpu_quota(row.text), row.processors) << row.text;
}

TEST(UsableProcessors, AtLeastOne) {
  EXPECT_GE(usable_processors(), 1u);
}

#if defined(__linux__)
// The processors the calling process may run on, in order.
std::vector<std::size_t> affinity() {
  cpu_set_t set;
  std::vector<std::size_t> processors;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return processors;
  for (std::size_t processor = 0; processor < CPU_SETSIZE; ++processor)
    if (CPU_ISSET(processor, &set)) processors.push_back(processor);
  return processors;
}

TEST(KeepToProcessor, KeepsTheOneCountedAndGivesTheOthersBack) {
  const std::vector<std::size_t> all = affinity();
  ASSERT_FALSE(all.empty());
  const auto count = static_cast<std::uint32_t>(all.size());
  for (const std::uint32_t index : {0u, 1u, count - 1, count, 2 * count + 1}) {
    // In a child process: the tests after this one keep the affinity they had.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      keep_to_processor(index);
      const bool kept = affinity() == std::vector<std::size_t>{all[index % count]};
      release_processor();
      _exit(!kept ? 1 : affinity() != all ? 2 : 0);
    }
    int status = -1;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_NE(WEXITSTATUS(status), 1) << "index " << index << ": not kept to processor " << all[index % count];
    EXPECT_NE(WEXITSTATUS(status), 2) << "index " << index << ": the affinity not given back";
  }
}
#endif

// Each task adds its number to a slot of its own.
struct Count {
  std::uint64_t* slot;
  std::uint64_t value;
};

void add(void* context) {
  const Count& count = *static_cast<Count*>(context);
  *count.slot += count.value;
}

TEST(Team, RunsEveryTaskOnceWithOrWithoutHelpers) {
  for (const std::uint32_t helpers : {0u, 1u, 3u, Team::max_helpers + 5}) {
    SCOPED_TRACE(helpers);
    Team team;
    team.start(helpers);
    EXPECT_LE(team.helpers(), Team::max_helpers);
    // More tasks than the queue holds, posted in two rounds with a wait between.
    std::vector<std::uint64_t> slots(500, 0);
    std::vector<Count> counts;
    for (std::uint64_t i = 0; i < slots.size(); ++i) counts.push_back({&slots[i], i + 1});
    for (std::size_t i = 0; i < 250; ++i) team.post({add, &counts[i]});
    team.wait();
    for (std::size_t i = 0; i < 250; ++i) EXPECT_EQ(slots[i], i + 1);
    for (std::size_t i = 250; i < counts.size(); ++i) team.post({add, &counts[i]});
    team.finish();
    for (std::size_t i = 0; i < slots.size(); ++i) EXPECT_EQ(slots[i], i + 1);
  }
}

// A task that adds its number and then says it is done.
struct Flagged {
  Count count;
  bool done;
};

void add_and_flag(void* context) {
  Flagged& task = *static_cast<Flagged*>(context);
  add(&task.count);
  __atomic_store_n(&task.done, true, __ATOMIC_RELEASE);
}

// Waiting for one task at a time, in the order posted, as far ahead as a few are posted: each
// task's work is seen once it is waited for, whatever the others do meanwhile.
TEST(Team, WaitsForOneTaskAlone) {
  for (const std::uint32_t helpers : {0u, 1u, 3u}) {
    SCOPED_TRACE(helpers);
    Team team;
    team.start(helpers);
    constexpr std::size_t ahead = 4;
    std::vector<std::uint64_t> slots(300, 0);
    std::vector<Flagged> tasks(slots.size());
    const auto post = [&](std::size_t i) {
      tasks[i] = {{&slots[i], i + 1}, false};
      team.post({add_and_flag, &tasks[i]});
    };
    for (std::size_t i = 0; i < ahead; ++i) post(i);
    for (std::size_t i = 0; i < slots.size(); ++i) {
      team.wait_for(tasks[i].done);
      EXPECT_EQ(slots[i], i + 1);
      if (i + ahead < slots.size()) post(i + ahead);
    }
    team.finish();
  }
}

}  // namespace
