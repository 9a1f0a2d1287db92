// The most memory this process can have, so that a request that can never be met is refused
// before any of it is taken. Nothing here allocates: it serves when memory is already short.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

// The process's cgroup from /proc/self/cgroup text ("ID:CONTROLLERS:PATH" lines). With an empty
// `controller`, the path of the unified (v2) line "0::/path"; otherwise the path of the v1 line
// whose comma-separated controllers include `controller` ("4:memory:/path"). None when there
// is no such line or its path does not start with "/".
std::optional<std::string_view> cgroup_path(std::string_view cgroup, std::string_view controller);

// Where a cgroup hierarchy is mounted: `root` is the folder of the hierarchy that the mount
// shows (fourth field of /proc/self/mountinfo), `point` where it is mounted (fifth field).
struct CgroupMount {
  std::string_view root;
  std::string_view point;
};

// From /proc/self/mountinfo text: with an empty `controller` the first cgroup2 mount,
// otherwise the first cgroup (v1) mount whose super options include `controller`. None when
// there is none. Fields with escaped characters (a space as \040) are taken as written.
std::optional<CgroupMount> cgroup_mount(std::string_view mountinfo, std::string_view controller);

// A memory limit file's text (v2 memory.max, v1 memory.limit_in_bytes): the limit in bytes.
// None for "max", for a value of 2^62 or more (v1 shows no limit as the largest page-aligned
// 63-bit number, such as 9223372036854771712) and for malformed text, which includes the
// empty text of a file that could not be read.
std::optional<std::uint64_t> cgroup_limit(std::string_view text);

// Reads the file at `path` into `buffer`, which holds `size` bytes, and returns what it read;
// of a file that does not fit, what it read up to its last line end. "" when the file cannot
// be read.
std::string_view read_text(const char* path, char* buffer, std::size_t size);

using ReadText = std::string_view (*)(const char* path, char* buffer, std::size_t size);
using ParseText = std::optional<std::uint64_t> (*)(std::string_view text);

// The smallest of what `parse` gives for the file `limit_file` ("/memory.max", say) of the
// cgroup at `path` and of each of its ancestors that `mount` shows, each read through `read`.
// None when none gives a value, and when the path lies outside the mount's root or climbs out
// of it with "..", which a cgroup namespace shows for a cgroup outside it.
std::optional<std::uint64_t> smallest_in_cgroup(std::string_view path, const CgroupMount& mount,
                                                std::string_view limit_file, ParseText parse,
                                                ReadText read = read_text);

// The smallest memory limit of the process's cgroups and of their ancestors as far up as the
// mounts show them, v2 and v1 alike, given the texts of /proc/self/cgroup and
// /proc/self/mountinfo. Each limit file is read through `read`. None when no limit is set.
std::optional<std::uint64_t> cgroup_memory_limit(std::string_view cgroup, std::string_view mountinfo,
                                                 ReadText read = read_text);

// What Windows tells of the memory that the process can have, as its structures hold it:
// the commit limit, physical memory plus the page files, from GlobalMemoryStatusEx
// (MEMORYSTATUSEX::ullTotalPageFile), and the limits of the process's job from
// QueryInformationJobObject (JOBOBJECT_EXTENDED_LIMIT_INFORMATION: BasicLimitInformation's
// LimitFlags, ProcessMemoryLimit, JobMemoryLimit). 0 for a value that could not be read,
// and for every job field of a process in no job.
struct WindowsMemory {
  std::uint64_t total_page_file = 0;
  std::uint32_t limit_flags = 0;
  std::uint64_t process_memory = 0;
  std::uint64_t job_memory = 0;
};

// JOBOBJECT_BASIC_LIMIT_INFORMATION::LimitFlags that make a job's memory limits apply.
constexpr std::uint32_t job_limit_process_memory = 0x100;  // JOB_OBJECT_LIMIT_PROCESS_MEMORY
constexpr std::uint32_t job_limit_job_memory = 0x200;      // JOB_OBJECT_LIMIT_JOB_MEMORY

// The smallest of the commit limit, when known (not 0), ProcessMemoryLimit when its flag is
// set and JobMemoryLimit when its flag is set; UINT64_MAX when none applies.
std::uint64_t windows_memory_limit(const WindowsMemory& memory);

// The most memory the process can have. On Windows, windows_memory_limit of what the system
// tells. Elsewhere the smallest of physical memory plus swap, the soft
// RLIMIT_AS and RLIMIT_DATA when set, and the cgroup memory limit plus swap. A source that
// cannot be read does not apply; UINT64_MAX when none does. Only the limits are compared, not
// what is in use already. Once keep_process_memory_limit was called, what it gave then.
std::uint64_t process_memory_limit();

// From now on process_memory_limit gives what it gives now, without asking the system again:
// for processes forked to convert one file each, whose limits are those of this one.
void keep_process_memory_limit();
