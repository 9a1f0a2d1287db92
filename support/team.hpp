// Helper threads for the parts of one image's work that can run side by side, and how many
// processors the process may use for them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#if __has_include(<pthread.h>)
#include <pthread.h>
#endif

// A cgroup v2 cpu.max text ("QUOTA PERIOD", or "max PERIOD" for none): the processors that
// quota gives, rounded up, at least 1. None for no quota and for malformed text, which
// includes the empty text of a file that could not be read.
std::optional<std::uint32_t> cgroup_cpu_quota(std::string_view text);

// The processors the process may run on: those of its affinity mask, and, on Linux, no more
// than its cgroups' CPU quotas give (v2 cpu.max of its cgroup and of each ancestor, v1
// cpu.cfs_quota_us over cpu.cfs_period_us of its cgroup). At least 1; once
// share_processors was called, what that set.
std::uint32_t usable_processors();

// From now on usable_processors gives `processors` (at least 1) without asking the system:
// for a process forked to run beside others, among which what usable_processors gave is
// shared out.
void share_processors(std::uint32_t processors);

// Keeps the calling process, and the processes it forks from then on, to one processor: the
// `index`-th (counted modulo their number) of those its affinity allows. Nothing where the
// system refuses, and on systems other than Linux.
void keep_to_processor(std::uint32_t index);
// Gives the calling process back the processors it had before keep_to_processor.
void release_processor();

// A piece of work for a helper: `run(context)`.
struct Task {
  void (*run)(void* context);
  void* context;
};

// A few helper threads that run the tasks posted to them, each task once, in the order they
// were posted as far as a helper is free for it. Tasks must not end the run: they record
// what they meet for the posting thread to act on. With no helpers (none asked for, or none
// that the system would start) every task runs on the posting thread as it is posted, so the
// outcome never depends on how many there are. One team at a time is started; a run that
// ends through pm_error or pm_usage finishes it first (finish_started_team), so that no
// helper outlives what it works on.
class Team {
 public:
  Team() = default;
  Team(const Team&) = delete;
  Team& operator=(const Team&) = delete;

  // Starts up to `helpers` threads (at most max_helpers).
  void start(std::uint32_t helpers);
  // Waits for the tasks posted, then ends the threads. Before a started team goes out of scope.
  void finish();

  static constexpr std::uint32_t max_helpers = 16;

  std::uint32_t helpers() const { return started_; }
  // Queues `task` for a helper, waiting while the queue is full.
  void post(Task task);
  // Waits until every task posted so far has run.
  void wait();
  // Waits until `done` is set: a posted task's last step, with __atomic_store_n and
  // __ATOMIC_RELEASE.
  void wait_for(const bool& done);

 private:
  static void* work(void* team);
  static constexpr std::size_t queue_size = 64;
  std::uint32_t started_ = 0;
#if __has_include(<pthread.h>)
  pthread_t threads_[max_helpers];
  pthread_mutex_t lock_ = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t posted_ = PTHREAD_COND_INITIALIZER;  // a task is queued, or the team ends
  pthread_cond_t done_ = PTHREAD_COND_INITIALIZER;    // a task is done, or room is made
#endif
  Task queue_[queue_size] = {};
  std::size_t first_ = 0;    // the next task to run
  std::size_t queued_ = 0;   // tasks in the queue
  std::size_t running_ = 0;  // tasks taken and not yet done
  bool ending_ = false;
};

// Finishes the team that is started, if any.
void finish_started_team();
