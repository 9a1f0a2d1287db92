// The most memory this process can have: physical memory and swap, resource limits, cgroups;
// on Windows the commit limit and the job's limits.
#include "support/memory_limit.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <limits>

#if __has_include(<sys/resource.h>)
#include <sys/resource.h>
#endif
#if defined(__linux__)
#include <sys/sysinfo.h>
#endif

#include "support/platform.hpp"

#if SGI2ANYMAP_WINDOWS
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
static_assert(job_limit_process_memory == JOB_OBJECT_LIMIT_PROCESS_MEMORY);
static_assert(job_limit_job_memory == JOB_OBJECT_LIMIT_JOB_MEMORY);
#endif

namespace {

// The part of `text` from `position` on, at most `count` bytes: string_view::substr without
// its range check, which would throw; every caller's position lies within the text.
std::string_view slice(std::string_view text, std::size_t position, std::size_t count = std::string_view::npos) {
  return {text.data() + position, std::min(count, text.size() - position)};
}

// Takes the part of `text` before the next `separator` (or before its end) off it, the
// separator too.
std::string_view take_part(std::string_view& text, char separator) {
  const std::size_t end = text.find(separator);
  const std::string_view part = slice(text, 0, end);
  text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  return part;
}

bool has_item(std::string_view list, std::string_view item) {
  while (!list.empty())
    if (take_part(list, ',') == item) return true;
  return false;
}

std::string_view trimmed(std::string_view text) {
  const std::size_t first = text.find_first_not_of(" \t\n");
  if (first == std::string_view::npos) return {};
  return slice(text, first, text.find_last_not_of(" \t\n") - first + 1);
}

// Decimal digits at the start of `text`, taken off it; none without a digit or past 64 bits.
std::optional<std::uint64_t> take_number(std::string_view& text) {
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{}) return std::nullopt;
  text.remove_prefix(static_cast<std::size_t>(end - text.data()));
  return value;
}

#if defined(__linux__)
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}
#endif

}  // namespace

std::optional<std::string_view> cgroup_path(std::string_view cgroup, std::string_view controller) {
  while (!cgroup.empty()) {
    std::string_view line = take_part(cgroup, '\n');
    if (line.find(':') == std::string_view::npos) continue;
    const std::string_view id = take_part(line, ':');
    if (line.find(':') == std::string_view::npos) continue;
    const std::string_view controllers = take_part(line, ':');
    // The rest of the line is the path, which may hold colons of its own.
    const bool wanted = controller.empty() ? id == "0" && controllers.empty() : has_item(controllers, controller);
    if (wanted) return line.starts_with('/') ? std::optional(line) : std::nullopt;
  }
  return std::nullopt;
}

std::optional<CgroupMount> cgroup_mount(std::string_view mountinfo, std::string_view controller) {
  while (!mountinfo.empty()) {
    // ID PARENT MAJOR:MINOR ROOT POINT OPTIONS [OPTIONAL FIELDS...] - TYPE SOURCE SUPER-OPTIONS
    std::string_view line = take_part(mountinfo, '\n');
    std::string_view fields[5];
    for (std::string_view& field : fields) field = take_part(line, ' ');
    while (!line.empty() && take_part(line, ' ') != "-") {
    }
    const std::string_view type = take_part(line, ' ');
    take_part(line, ' ');
    const std::string_view super_options = take_part(line, ' ');
    if (super_options.empty()) continue;  // a line cut short
    const bool wanted =
        controller.empty() ? type == "cgroup2" : type == "cgroup" && has_item(super_options, controller);
    if (wanted) return CgroupMount{.root = fields[3], .point = fields[4]};
  }
  return std::nullopt;
}

std::optional<std::uint64_t> cgroup_limit(std::string_view text) {
  text = trimmed(text);
  if (text == "max") return std::nullopt;
  const std::optional<std::uint64_t> value = take_number(text);
  if (!value || !text.empty() || *value >= std::uint64_t{1} << 62) return std::nullopt;
  return value;
}

std::string_view read_text(const char* path, char* buffer, std::size_t size) {
  const int file = open(path, read_only_flags);
  if (file < 0) return {};
  // Reads of at most 1 GiB, a count that every read() takes.
  constexpr std::size_t most = std::size_t{1} << 30;
  std::size_t length = 0;
  while (length < size) {
    const auto got = read(file, buffer + length, static_cast<ReadCount>(std::min(size - length, most)));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) length = 0;
    if (got <= 0) break;
    length += static_cast<std::size_t>(got);
  }
  close(file);
  const std::string_view text(buffer, length);
  // A full buffer may hold only part of the file: its last line may be cut.
  return length < size ? text : slice(text, 0, text.rfind('\n') + 1);
}

std::optional<std::uint64_t> smallest_in_cgroup(std::string_view path, const CgroupMount& mount,
                                                std::string_view limit_file, ParseText parse, ReadText read) {
  const std::string_view root = mount.root == "/" ? std::string_view{} : mount.root;
  if (!path.starts_with(root) || (path.size() > root.size() && path[root.size()] != '/')) return std::nullopt;
  std::string_view below = slice(path, root.size());  // "" or "/a/b"
  if (below == "/") below = {};
  for (std::string_view parts = below; !parts.empty();)
    if (take_part(parts, '/') == "..") return std::nullopt;

  std::optional<std::uint64_t> smallest;
  char folder[4096];
  char text[64];  // a limit or a quota is at most two numbers of 20 digits and a line end
  for (;;) {
    // The cgroup's own folder first, then each parent up to the mount's root.
    if (mount.point.size() + below.size() + limit_file.size() < sizeof folder) {
      char* end = std::copy(mount.point.begin(), mount.point.end(), folder);
      end = std::copy(below.begin(), below.end(), end);
      *std::copy(limit_file.begin(), limit_file.end(), end) = '\0';
      const std::optional<std::uint64_t> limit = parse(read(folder, text, sizeof text));
      if (limit && (!smallest || *limit < *smallest)) smallest = limit;
    }
    if (below.empty()) return smallest;
    below = slice(below, 0, below.rfind('/'));
  }
}

std::optional<std::uint64_t> cgroup_memory_limit(std::string_view cgroup, std::string_view mountinfo, ReadText read) {
  struct Hierarchy {
    std::string_view controller;
    std::string_view limit_file;
  };
  std::optional<std::uint64_t> smallest;
  for (const Hierarchy hierarchy : {Hierarchy{"", "/memory.max"}, Hierarchy{"memory", "/memory.limit_in_bytes"}}) {
    const std::optional<std::string_view> path = cgroup_path(cgroup, hierarchy.controller);
    const std::optional<CgroupMount> mount = cgroup_mount(mountinfo, hierarchy.controller);
    if (!path || !mount) continue;
    const std::optional<std::uint64_t> limit = smallest_in_cgroup(*path, *mount, hierarchy.limit_file, cgroup_limit, read);
    if (limit && (!smallest || *limit < *smallest)) smallest = limit;
  }
  return smallest;
}

std::uint64_t windows_memory_limit(const WindowsMemory& memory) {
  std::uint64_t limit = std::numeric_limits<std::uint64_t>::max();
  if (memory.total_page_file != 0) limit = memory.total_page_file;
  if ((memory.limit_flags & job_limit_process_memory) != 0) limit = std::min(limit, memory.process_memory);
  if ((memory.limit_flags & job_limit_job_memory) != 0) limit = std::min(limit, memory.job_memory);
  return limit;
}

namespace {

bool limit_kept = false;
std::uint64_t kept_limit = 0;

}  // namespace

void keep_process_memory_limit() {
  limit_kept = false;
  kept_limit = process_memory_limit();
  limit_kept = true;
}

std::uint64_t process_memory_limit() {
  if (limit_kept) return kept_limit;
  std::uint64_t limit = std::numeric_limits<std::uint64_t>::max();
  const auto take = [&limit](std::uint64_t bytes) { limit = std::min(limit, bytes); };
#if __has_include(<sys/resource.h>)
  for (const int resource : {RLIMIT_AS, RLIMIT_DATA}) {
    rlimit bound{};
    if (getrlimit(resource, &bound) == 0 && bound.rlim_cur != RLIM_INFINITY)
      take(static_cast<std::uint64_t>(bound.rlim_cur));
  }
#endif
#if defined(__linux__)
  struct sysinfo totals {};
  std::uint64_t swap = 0;
  if (sysinfo(&totals) == 0) {
    const std::uint64_t unit = totals.mem_unit;
    swap = std::uint64_t{totals.totalswap} * unit;
    take(saturating_add(std::uint64_t{totals.totalram} * unit, swap));
  }
  // The cgroup mounts are among the first that the system makes, so the buffer holds them.
  char cgroup_buffer[8192];
  char mountinfo_buffer[65536];
  // memory.max and memory.limit_in_bytes count memory alone: what passes them may go to swap.
  if (const std::optional<std::uint64_t> cgroup =
          cgroup_memory_limit(read_text("/proc/self/cgroup", cgroup_buffer, sizeof cgroup_buffer),
                              read_text("/proc/self/mountinfo", mountinfo_buffer, sizeof mountinfo_buffer)))
    take(saturating_add(*cgroup, swap));
#endif
#if SGI2ANYMAP_WINDOWS
  WindowsMemory memory{};
  MEMORYSTATUSEX status{};
  status.dwLength = sizeof status;
  if (GlobalMemoryStatusEx(&status) != 0) memory.total_page_file = status.ullTotalPageFile;
  // No handle asks about the job of the calling process; for a process in none the call fails.
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION job{};
  if (QueryInformationJobObject(nullptr, JobObjectExtendedLimitInformation, &job, sizeof job, nullptr) != 0) {
    memory.limit_flags = job.BasicLimitInformation.LimitFlags;
    memory.process_memory = job.ProcessMemoryLimit;
    memory.job_memory = job.JobMemoryLimit;
  }
  take(windows_memory_limit(memory));
#endif
  return limit;
}
