// Helper threads and the processors they may use.
#include "support/team.hpp"

#include <algorithm>
#include <charconv>
#include <climits>

#include "support/memory_limit.hpp"
#include "support/platform.hpp"

#if defined(__linux__)
#include <sched.h>
#endif
#if SGI2ANYMAP_WINDOWS
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#endif

namespace {

// The whole text has to be decimal digits that fit 64 bits. For an unsigned value from_chars takes
// no sign and no leading space, so "max", "-1", "12 " and the empty text all give nothing.
std::optional<std::uint64_t> number(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The part of `text` from `position` on, at most `count` bytes: string_view::substr without
// its range check, which would throw; every caller's position lies within the text.
std::string_view slice(std::string_view text, std::size_t position, std::size_t count = std::string_view::npos) {
  return {text.data() + position, std::min(count, text.size() - position)};
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  return text;
}

// Rounds up and gives at least 1: a quota of 150000 over a period of 100000 comes to 249999 /
// 100000 = 2, and a quota of 0 to 1.
std::optional<std::uint32_t> processors_of(std::uint64_t quota, std::uint64_t period) {
  if (period == 0) return std::nullopt;
  const std::uint64_t processors = std::max<std::uint64_t>(1, (quota + period - 1) / period);
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(processors, UINT32_MAX));
}

#if defined(__linux__)
// The v1 quota of the cgroup at `path` in the hierarchy mounted as `mount`.
std::optional<std::uint32_t> v1_quota(std::string_view path, const CgroupMount& mount) {
  // As an empty prefix, "/" leaves the path its leading slash, which the file name built below
  // needs between mount point and cgroup.
  const std::string_view root = mount.root == "/" ? std::string_view{} : mount.root;
  if (!path.starts_with(root)) return std::nullopt;
  const std::string_view below = slice(path, root.size());
  char file[4096];
  char text[64];
  const auto read_number = [&](std::string_view name) -> std::optional<std::uint64_t> {
    // Equality is refused too, as the terminating zero needs a byte of its own.
    if (mount.point.size() + below.size() + name.size() >= sizeof file) return std::nullopt;
    char* end = std::copy(mount.point.begin(), mount.point.end(), file);
    end = std::copy(below.begin(), below.end(), end);
    *std::copy(name.begin(), name.end(), end) = '\0';
    return number(trimmed(read_text(file, text, sizeof text)));  // "-1", no quota, is no number
  };
  const std::optional<std::uint64_t> quota = read_number("/cpu.cfs_quota_us");
  const std::optional<std::uint64_t> period = read_number("/cpu.cfs_period_us");
  if (!quota || !period) return std::nullopt;
  return processors_of(*quota, *period);
}

// cgroup_cpu_quota, as smallest_in_cgroup takes a file's value.
std::optional<std::uint64_t> cpu_max_processors(std::string_view text) {
  const std::optional<std::uint32_t> processors = cgroup_cpu_quota(text);
  return processors ? std::optional<std::uint64_t>(*processors) : std::nullopt;
}
#endif

std::uint32_t shared_processors = 0;  // 0 until share_processors
#if defined(__linux__)
bool kept_to_one = false;  // whether keep_to_processor set the affinity, `kept_from` the one before
cpu_set_t kept_from;
#endif

}  // namespace

void share_processors(std::uint32_t processors) {
  // A stored 0 would read as "not shared" in usable_processors.
  shared_processors = std::max<std::uint32_t>(1, processors);
}

void keep_to_processor([[maybe_unused]] std::uint32_t index) {
#if defined(__linux__)
  // The mask is saved before it is changed, for release_processor to restore; an empty one would
  // make the modulo below divide by zero.
  if (sched_getaffinity(0, sizeof kept_from, &kept_from) != 0 || CPU_COUNT(&kept_from) <= 0) return;
  std::uint32_t left = index % static_cast<std::uint32_t>(CPU_COUNT(&kept_from));
  for (std::size_t processor = 0; processor < CPU_SETSIZE; ++processor) {
    // The countdown runs for allowed processors alone, since the test before it skips the others.
    // With 2, 3 and 6 allowed and index 4, `left` starts at 4 % 3 = 1, processor 2 uses it up and
    // 3 is taken.
    if (!CPU_ISSET(processor, &kept_from) || left-- > 0) continue;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(processor, &one);
    kept_to_one = sched_setaffinity(0, sizeof one, &one) == 0;
    return;
  }
#endif
}

void release_processor() {
#if defined(__linux__)
  // Without a successful keep_to_processor there is no change to undo, and `kept_from` may hold no
  // mask at all.
  if (kept_to_one) sched_setaffinity(0, sizeof kept_from, &kept_from);
  kept_to_one = false;
#endif
}

std::optional<std::uint32_t> cgroup_cpu_quota(std::string_view text) {
  // A line end left on the period would make number refuse it.
  text = trimmed(text);
  const std::size_t space = text.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  const std::optional<std::uint64_t> quota = number(slice(text, 0, space));
  const std::optional<std::uint64_t> period = number(slice(text, space + 1));
  if (!quota || !period) return std::nullopt;
  return processors_of(*quota, *period);
}

std::uint32_t usable_processors() {
  // Until a count is shared, each call asks the system afresh, so a process held by
  // keep_to_processor counts 1.
  if (shared_processors != 0) return shared_processors;
  std::uint32_t processors = 1;
#if defined(__linux__)
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) processors = static_cast<std::uint32_t>(std::max(1, CPU_COUNT(&set)));
  char cgroup_buffer[8192];
  char mountinfo_buffer[65536];
  const std::string_view cgroup = read_text("/proc/self/cgroup", cgroup_buffer, sizeof cgroup_buffer);
  const std::string_view mountinfo = read_text("/proc/self/mountinfo", mountinfo_buffer, sizeof mountinfo_buffer);
  std::optional<std::uint32_t> quota;
  if (const auto path = cgroup_path(cgroup, ""); path)
    if (const auto mount = cgroup_mount(mountinfo, ""); mount)
      if (const auto v2 = smallest_in_cgroup(*path, *mount, "/cpu.max", cpu_max_processors); v2)
        quota = static_cast<std::uint32_t>(*v2);
  // Both hierarchies may set a quota; the v1 one replaces the v2 one where it is smaller.
  if (const auto path = cgroup_path(cgroup, "cpu"); path)
    if (const auto mount = cgroup_mount(mountinfo, "cpu"); mount)
      if (const auto v1 = v1_quota(*path, *mount); v1 && (!quota || *v1 < *quota)) quota = v1;
  // A quota can lower the count but not raise it: with 8 processors in the mask, a quota of 3
  // gives 3 and one of 12 leaves 8.
  if (quota) processors = std::min(processors, *quota);
#elif SGI2ANYMAP_WINDOWS
  DWORD_PTR process_mask = 0;
  DWORD_PTR system_mask = 0;
  if (GetProcessAffinityMask(GetCurrentProcess(), &process_mask, &system_mask) != 0 && process_mask != 0)
    processors = static_cast<std::uint32_t>(__builtin_popcountll(process_mask));
#endif
  return processors;
}

namespace {

// Set by start and cleared by finish; the team is not owned here.
Team* started_team = nullptr;

}  // namespace

void finish_started_team() {
  if (started_team != nullptr) started_team->finish();
}

#if __has_include(<pthread.h>)

// A helper's stack: its tasks call no deep chain of functions. A sanitizer's checks take
// more of it.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::size_t helper_stack_bytes = std::size_t{1} << 20;
#else
constexpr std::size_t helper_stack_bytes = std::size_t{64} << 10;
#endif

// A thread that cannot be created ends the loop without an error: `started_` counts those that
// run, and at 0 post runs the tasks itself.
void Team::start(std::uint32_t helpers) {
  helpers = std::min(helpers, max_helpers);
  // Set even when no helper is started; finish clears it before it looks at `started_`.
  started_team = this;
  if (helpers == 0) return;
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0) return;
  std::size_t stack_bytes = helper_stack_bytes;
#ifdef PTHREAD_STACK_MIN
  stack_bytes = std::max(stack_bytes, static_cast<std::size_t>(PTHREAD_STACK_MIN));
#endif
  pthread_attr_setstacksize(&attributes, stack_bytes);
  while (started_ < helpers && pthread_create(&threads_[started_], &attributes, work, this) == 0) ++started_;
  pthread_attr_destroy(&attributes);
}

void Team::finish() {
  if (started_team == this) started_team = nullptr;
  if (started_ == 0) return;
  pthread_mutex_lock(&lock_);
  while (queued_ + running_ > 0) pthread_cond_wait(&done_, &lock_);
  ending_ = true;
  // Every idle helper has to wake and see `ending_`; one left asleep would block its join below.
  pthread_cond_broadcast(&posted_);
  // The helpers need the lock to leave their wait, so it is given up before joining them.
  pthread_mutex_unlock(&lock_);
  for (std::uint32_t i = 0; i < started_; ++i) pthread_join(threads_[i], nullptr);
  started_ = 0;
  ending_ = false;
}
void* Team::work(void* team_pointer) {
  Team& team = *static_cast<Team*>(team_pointer);
  pthread_mutex_lock(&team.lock_);
  for (;;) {
    while (team.queued_ == 0 && !team.ending_) pthread_cond_wait(&team.posted_, &team.lock_);
    // An empty queue here means the team is ending; tasks still queued are run first.
    if (team.queued_ == 0) break;
    const Task task = team.queue_[team.first_];
    team.first_ = (team.first_ + 1) % queue_size;
    --team.queued_;
    // Both counts change under one hold of the lock, so `queued_ + running_` does not touch 0
    // while a task is between them, which would let wait return early.
    ++team.running_;
    pthread_cond_broadcast(&team.done_);  // room in the queue
    pthread_mutex_unlock(&team.lock_);
    task.run(task.context);
    pthread_mutex_lock(&team.lock_);
    --team.running_;
    // Wakes all, because post, wait and wait_for sleep on this one condition for different reasons
    // and each rechecks its own.
    pthread_cond_broadcast(&team.done_);
  }
  pthread_mutex_unlock(&team.lock_);
  return nullptr;
}

void Team::post(Task task) {
  if (started_ == 0) {
    task.run(task.context);
    return;
  }
  pthread_mutex_lock(&lock_);
  while (queued_ == queue_size) pthread_cond_wait(&done_, &lock_);
  // The queue is a ring: with `first_` at 60 and 10 queued, the task goes to slot 70 % 64 = 6.
  queue_[(first_ + queued_) % queue_size] = task;
  ++queued_;
  // One task needs one helper, so a single wake-up is enough.
  pthread_cond_signal(&posted_);
  pthread_mutex_unlock(&lock_);
}

void Team::wait() {
  // With no helpers, post has run each task before returning, so nothing is outstanding.
  if (started_ == 0) return;
  pthread_mutex_lock(&lock_);
  while (queued_ + running_ > 0) pthread_cond_wait(&done_, &lock_);
  pthread_mutex_unlock(&lock_);
}

// A helper takes the lock and tells of every task's end after running it, so a flag that the
// task set is seen here, under the lock, before that word comes or with it.
void Team::wait_for(const bool& done) {
  if (started_ == 0) return;
  pthread_mutex_lock(&lock_);
  while (!__atomic_load_n(&done, __ATOMIC_ACQUIRE)) pthread_cond_wait(&done_, &lock_);
  pthread_mutex_unlock(&lock_);
}

#else

// Without pthreads `started_` stays 0, so helpers() reports none.
void Team::start(std::uint32_t) {
  started_team = this;
}
void Team::finish() {
  if (started_team == this) started_team = nullptr;
}
void Team::post(Task task) {
  task.run(task.context);
}
// Nothing to wait for, here or in wait_for: post returns after the task has run.
void Team::wait() {}
void Team::wait_for(const bool&) {}

#endif
