// The most memory this process can have: physical memory and swap, resource limits, cgroups.
#include "support/memory_limit.hpp"

#include <charconv>
#include <fstream>
#include <limits>
#include <sstream>
#include <vector>

#if __has_include(<sys/resource.h>)
#include <sys/resource.h>
#endif

namespace {

// Takes the next line off `text`, without its line end.
std::string_view next_line(std::string_view& text) {
  const std::size_t end = text.find('\n');
  const std::string_view line = text.substr(0, end);
  text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  return line;
}

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    const std::size_t end = text.find(separator, start);
    parts.push_back(text.substr(start, end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

bool has_item(std::string_view list, std::string_view item) {
  for (const std::string_view part : split(list, ','))
    if (part == item) return true;
  return false;
}

std::string_view trimmed(std::string_view text) {
  const std::size_t first = text.find_first_not_of(" \t\n");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t\n") - first + 1);
}

// Decimal digits at the start of `text`, taken off it; none without a digit or past 64 bits.
std::optional<std::uint64_t> take_number(std::string_view& text) {
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{}) return std::nullopt;
  text.remove_prefix(static_cast<std::size_t>(end - text.data()));
  return value;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// The folders of the cgroup at `path` and of its ancestors that `mount` shows, the cgroup's
// own first. None when the path lies outside the mount's root or climbs out with "..".
std::vector<std::string> cgroup_folders(std::string_view path, const CgroupMount& mount) {
  const std::string_view root = mount.root == "/" ? std::string_view{} : mount.root;
  if (!path.starts_with(root) || (path.size() > root.size() && path[root.size()] != '/')) return {};
  std::string_view below = path.substr(root.size());
  if (below == "/") below = {};
  for (const std::string_view part : split(below, '/'))
    if (part == "..") return {};
  std::vector<std::string> folders;
  for (;;) {
    folders.push_back(std::string(mount.point).append(below));
    if (below.empty()) return folders;
    below = below.substr(0, below.rfind('/'));
  }
}

}  // namespace

std::optional<std::uint64_t> meminfo_bytes(std::string_view meminfo, std::string_view key) {
  while (!meminfo.empty()) {
    std::string_view line = next_line(meminfo);
    if (!line.starts_with(key) || line.substr(key.size(), 1) != ":") continue;
    line = trimmed(line.substr(key.size() + 1));
    const std::optional<std::uint64_t> kib = take_number(line);
    if (!kib || trimmed(line) != "kB" || *kib > std::numeric_limits<std::uint64_t>::max() / 1024) return std::nullopt;
    return *kib * 1024;
  }
  return std::nullopt;
}

std::optional<std::string_view> cgroup_path(std::string_view cgroup, std::string_view controller) {
  while (!cgroup.empty()) {
    const std::string_view line = next_line(cgroup);
    const std::size_t first = line.find(':');
    if (first == std::string_view::npos) continue;
    // The path is everything after the second colon, and may hold colons of its own.
    const std::size_t second = line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    const std::string_view id = line.substr(0, first);
    const std::string_view controllers = line.substr(first + 1, second - first - 1);
    const std::string_view path = line.substr(second + 1);
    const bool wanted = controller.empty() ? id == "0" && controllers.empty() : has_item(controllers, controller);
    if (wanted) return path.starts_with('/') ? std::optional(path) : std::nullopt;
  }
  return std::nullopt;
}

std::optional<CgroupMount> cgroup_mount(std::string_view mountinfo, std::string_view controller) {
  while (!mountinfo.empty()) {
    // ID PARENT MAJOR:MINOR ROOT POINT OPTIONS [OPTIONAL FIELDS...] - TYPE SOURCE SUPER-OPTIONS
    const std::vector<std::string_view> fields = split(next_line(mountinfo), ' ');
    std::size_t dash = 6;
    while (dash < fields.size() && fields[dash] != "-") ++dash;
    if (dash + 3 >= fields.size()) continue;
    const std::string_view type = fields[dash + 1];
    const bool wanted = controller.empty() ? type == "cgroup2" : type == "cgroup" && has_item(fields[dash + 3], controller);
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

std::optional<std::uint64_t> cgroup_memory_limit(std::string_view cgroup, std::string_view mountinfo,
                                                 const std::function<std::string(const std::string& path)>& read) {
  struct Hierarchy {
    std::string_view controller;
    const char* limit_file;
  };
  std::optional<std::uint64_t> smallest;
  // Every ancestor's limit holds for the cgroups below it too.
  for (const Hierarchy hierarchy : {Hierarchy{"", "/memory.max"}, Hierarchy{"memory", "/memory.limit_in_bytes"}}) {
    const std::optional<std::string_view> path = cgroup_path(cgroup, hierarchy.controller);
    const std::optional<CgroupMount> mount = cgroup_mount(mountinfo, hierarchy.controller);
    if (!path || !mount) continue;
    for (const std::string& folder : cgroup_folders(*path, *mount)) {
      const std::optional<std::uint64_t> limit = cgroup_limit(read(folder + hierarchy.limit_file));
      if (limit && (!smallest || *limit < *smallest)) smallest = limit;
    }
  }
  return smallest;
}

std::uint64_t process_memory_limit() {
  std::uint64_t limit = std::numeric_limits<std::uint64_t>::max();
  const auto take = [&limit](std::uint64_t bytes) {
    if (bytes < limit) limit = bytes;
  };
#if __has_include(<sys/resource.h>)
  for (const int resource : {RLIMIT_AS, RLIMIT_DATA}) {
    rlimit bound{};
    if (getrlimit(resource, &bound) == 0 && bound.rlim_cur != RLIM_INFINITY) take(static_cast<std::uint64_t>(bound.rlim_cur));
  }
#endif
#if defined(__linux__)
  const auto read = [](const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    if (file) text << file.rdbuf();
    return text.str();
  };
  const std::string meminfo = read("/proc/meminfo");
  const std::uint64_t swap = meminfo_bytes(meminfo, "SwapTotal").value_or(0);
  if (const std::optional<std::uint64_t> memory = meminfo_bytes(meminfo, "MemTotal")) take(saturating_add(*memory, swap));
  // memory.max and memory.limit_in_bytes count memory alone: what passes them may go to swap.
  if (const std::optional<std::uint64_t> cgroup =
          cgroup_memory_limit(read("/proc/self/cgroup"), read("/proc/self/mountinfo"), read))
    take(saturating_add(*cgroup, swap));
#endif
  return limit;
}
