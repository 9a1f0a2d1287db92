// The memory limit: the texts of /proc/self/cgroup, /proc/self/mountinfo and
// the cgroup limit files, and the resource limits of this process; what Windows tells.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <map>
#include <optional>
#include <sstream>
#include <string>

#if defined(__linux__)
#include <sys/resource.h>
#endif

#include "support/memory_limit.hpp"
#include "support/platform.hpp"
#include "tests/support/table.hpp"
#include "tests/support/temporary.hpp"

#if SGI2ANYMAP_WINDOWS
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#include <psapi.h>
#endif

namespace {

// Checks how a memory limit is worked out from what Linux and Windows report. The parsing tests
// feed fixed text to cgroup_path, cgroup_mount and cgroup_limit one by one, then to
// cgroup_memory_limit, which joins them and gets its files from a map through read_case_file. The
// Windows rule is tested the same way, on plain figures. Further tests compare
// process_memory_limit with live figures from the system, and skip the exact comparison where a
// lower limit applies.
constexpr std::uint64_t kib = 1024;
constexpr std::uint64_t mib = 1024 * kib;
constexpr std::uint64_t gib = 1024 * mib;

// /proc/self/cgroup of a process under both hierarchies: v1 controllers and an empty v2.
const std::string hybrid_cgroup =
    "9:name=systemd:/\n"
    "8:pids:/\n"
    "4:memory:/jobs/3dbf17b0\n"
    "1:cpu:/\n"
    "0::/\n";

// An empty controller asks for the v2 hierarchy, a name such as memory for the v1 hierarchy that
// carries it. path is std::nullopt where the text has no usable line.
struct CgroupPathCase {
  const char* name;
  std::string text;
  const char* controller;
  std::optional<std::string> path;
};

class CgroupPath : public testing::TestWithParam<CgroupPathCase> {};

TEST_P(CgroupPath, FindsTheLineOfTheHierarchy) {
  const CgroupPathCase& c = GetParam();
  const std::optional<std::string_view> path = cgroup_path(c.text, c.controller);
  EXPECT_EQ(path ? std::optional<std::string>(*path) : std::nullopt, c.path);
}

// A line reads id:controllers:path. The v2 line must have id 0 and no controllers, so 1::/x does
// not count. A v1 controller is matched as a whole entry of the comma-separated list:
// cpu,memory,pids holds memory, memoryx does not, and the search goes on to the next line. The
// path is what follows the second colon, further colons included, so 0::/a:b gives /a:b. A path
// without a leading slash, or a line with one colon, gives nothing.
INSTANTIATE_TEST_SUITE_P(
    Table, CgroupPath,
    testing::Values(
        CgroupPathCase{.name = "v2", .text = "0::/user.slice/session-2.scope\n", .controller = "",
                       .path = "/user.slice/session-2.scope"},
        CgroupPathCase{.name = "v2_has_no_v1_memory", .text = "0::/user.slice\n", .controller = "memory",
                       .path = std::nullopt},
        CgroupPathCase{.name = "v1_memory", .text = hybrid_cgroup, .controller = "memory", .path = "/jobs/3dbf17b0"},
        CgroupPathCase{.name = "v2_beside_v1", .text = hybrid_cgroup, .controller = "", .path = "/"},
        CgroupPathCase{.name = "v1_joined_controllers", .text = "3:cpu,memory,pids:/job\n", .controller = "memory",
                       .path = "/job"},
        CgroupPathCase{.name = "v1_controller_is_a_whole_name", .text = "3:memoryx:/a\n2:memory:/b\n",
                       .controller = "memory", .path = "/b"},
        CgroupPathCase{.name = "empty_controllers_of_a_v1_hierarchy", .text = "1::/x\n", .controller = "",
                       .path = std::nullopt},
        CgroupPathCase{.name = "named_hierarchy_is_not_v2", .text = "1:name=systemd:/a\n", .controller = "",
                       .path = std::nullopt},
        CgroupPathCase{.name = "path_with_a_colon", .text = "0::/a:b\n", .controller = "", .path = "/a:b"},
        CgroupPathCase{.name = "last_line_without_newline", .text = "1:cpu:/\n0::/c", .controller = "",
                       .path = "/c"},
        CgroupPathCase{.name = "one_colon", .text = "0:/a\n", .controller = "", .path = std::nullopt},
        CgroupPathCase{.name = "relative_path", .text = "0::a\n", .controller = "", .path = std::nullopt},
        CgroupPathCase{.name = "garbage", .text = "not a cgroup file\n", .controller = "", .path = std::nullopt}),
    case_name<CgroupPathCase>);

// /proc/self/mountinfo with both hierarchies, the v2 one beside the v1 ones.
const std::string hybrid_mountinfo =
    "22 28 0:21 / /proc rw,relatime - proc proc rw\n"
    "32 23 0:29 / /sys/fs/cgroup rw,relatime - tmpfs tmpfs rw,mode=755\n"
    "33 32 0:30 / /sys/fs/cgroup/cpu rw,relatime - cgroup cgroup rw,cpu\n"
    "36 32 0:33 / /sys/fs/cgroup/memory rw,relatime shared:9 - cgroup cgroup rw,memory\n"
    "42 32 0:39 / /sys/fs/cgroup/unified rw,relatime - cgroup2 cgroup2 rw\n";

// The root is the folder of the hierarchy that the mount shows, the point is where it shows it;
// both are needed to turn a cgroup's path into a file's path.
struct CgroupMountCase {
  const char* name;
  std::string text;
  const char* controller;
  std::optional<std::pair<std::string, std::string>> mount;  // root, point
};

class CgroupMountFinding : public testing::TestWithParam<CgroupMountCase> {};

TEST_P(CgroupMountFinding, FindsTheMountOfTheHierarchy) {
  const CgroupMountCase& c = GetParam();
  const std::optional<CgroupMount> mount = cgroup_mount(c.text, c.controller);
  EXPECT_EQ(mount ? std::optional(std::pair<std::string, std::string>(mount->root, mount->point)) : std::nullopt,
            c.mount);
}

// Type, source and options are looked for after the lone dash, because the optional fields before
// it vary: shared:9 may be there or not. A v1 mount needs type cgroup and the controller among the
// options at the line's end, so rw,blkio,memory matches; a cgroup2 mount does not, even with
// memory among its options. Root and point are the fourth and fifth fields, as in /docker/abc and
// /sys/fs/cgroup/memory. A line without the dash, or one that ends after the type, gives no mount.
INSTANTIATE_TEST_SUITE_P(
    Table, CgroupMountFinding,
    testing::Values(
        CgroupMountCase{.name = "v1_memory_with_an_optional_field", .text = hybrid_mountinfo, .controller = "memory",
                        .mount = std::pair{"/", "/sys/fs/cgroup/memory"}},
        CgroupMountCase{.name = "v2_beside_v1", .text = hybrid_mountinfo, .controller = "",
                        .mount = std::pair{"/", "/sys/fs/cgroup/unified"}},
        CgroupMountCase{.name = "v2_alone",
                        .text = "30 24 0:26 / /sys/fs/cgroup rw,nosuid shared:4 - cgroup2 cgroup2 rw,nsdelegate\n",
                        .controller = "", .mount = std::pair{"/", "/sys/fs/cgroup"}},
        CgroupMountCase{.name = "v1_in_a_container_shows_its_own_folder",
                        .text = "1 0 0:33 /docker/abc /sys/fs/cgroup/memory ro - cgroup cgroup ro,memory\n",
                        .controller = "memory", .mount = std::pair{"/docker/abc", "/sys/fs/cgroup/memory"}},
        CgroupMountCase{.name = "v1_joined_controllers",
                        .text = "1 0 0:33 / /sys/fs/cgroup/memory,blkio rw - cgroup cgroup rw,blkio,memory\n",
                        .controller = "memory", .mount = std::pair{"/", "/sys/fs/cgroup/memory,blkio"}},
        CgroupMountCase{.name = "no_v1_memory_mount", .text = "33 32 0:30 / /c rw - cgroup cgroup rw,cpu\n",
                        .controller = "memory", .mount = std::nullopt},
        CgroupMountCase{.name = "v2_is_not_a_v1_memory_mount", .text = "1 0 0:1 / /c rw - cgroup2 cgroup2 rw,memory\n",
                        .controller = "memory", .mount = std::nullopt},
        CgroupMountCase{.name = "line_cut_short", .text = "1 0 0:1 / /c rw - cgroup2\n", .controller = "",
                        .mount = std::nullopt},
        CgroupMountCase{.name = "no_separator", .text = "1 0 0:1 / /c rw cgroup2 cgroup2 rw\n", .controller = "",
                        .mount = std::nullopt}),
    case_name<CgroupMountCase>);

// std::nullopt means that the text sets no limit or cannot be understood; a limit of 0 is a value
// of its own.
struct CgroupLimitCase {
  const char* name;
  std::string text;
  std::optional<std::uint64_t> limit;
};

class CgroupLimit : public testing::TestWithParam<CgroupLimitCase> {};

TEST_P(CgroupLimit, ReadsTheLimitOrNone) {
  const CgroupLimitCase& c = GetParam();
  EXPECT_EQ(cgroup_limit(c.text), c.limit);
}

// The v1 text for no limit is 2^63 - 1 rounded down to a multiple of the page size: 2^63 - 4096 is
// 9223372036854771712, and with 64 KiB pages 2^63 - 65536 is 9223372036854710272. Both must come
// out as no limit, while 2^62 - 1 still counts as one. 18446744073709551616 is 2^64, one past the
// largest std::uint64_t, and must not wrap to 0. The number has to be the whole line, so 12abc
// gives nothing.
INSTANTIATE_TEST_SUITE_P(
    Table, CgroupLimit,
    testing::Values(CgroupLimitCase{.name = "bytes", .text = "536870912\n", .limit = 512 * mib},
                    CgroupLimitCase{.name = "zero", .text = "0\n", .limit = 0},
                    CgroupLimitCase{.name = "v2_max", .text = "max\n", .limit = std::nullopt},
                    CgroupLimitCase{.name = "v1_unlimited", .text = "9223372036854771712\n", .limit = std::nullopt},
                    CgroupLimitCase{.name = "v1_unlimited_64k_pages", .text = "9223372036854710272\n",
                                    .limit = std::nullopt},
                    CgroupLimitCase{.name = "just_below_2_to_62", .text = "4611686018427387903\n",
                                    .limit = 4611686018427387903},
                    CgroupLimitCase{.name = "empty_as_for_an_unreadable_file", .text = "", .limit = std::nullopt},
                    CgroupLimitCase{.name = "text_after_the_number", .text = "12abc\n", .limit = std::nullopt},
                    CgroupLimitCase{.name = "negative", .text = "-1\n", .limit = std::nullopt},
                    CgroupLimitCase{.name = "max_with_more", .text = "max 100\n", .limit = std::nullopt},
                    CgroupLimitCase{.name = "past_64_bits", .text = "18446744073709551616\n", .limit = std::nullopt}),
    case_name<CgroupLimitCase>);

// One v2 mount that shows the whole hierarchy: root / at /sys/fs/cgroup puts the files of cgroup
// /a/b in /sys/fs/cgroup/a/b.
const std::string v2_mountinfo = "30 24 0:26 / /sys/fs/cgroup rw shared:4 - cgroup2 cgroup2 rw,nsdelegate\n";

struct CgroupMemoryCase {
  const char* name;
  std::string cgroup;
  std::string mountinfo;
  std::map<std::string, std::string> files;  // what can be read; every other file cannot
  std::optional<std::uint64_t> limit;
};

class CgroupMemory : public testing::TestWithParam<CgroupMemoryCase> {};

// The files of the running case, for read_case_file.
const std::map<std::string, std::string>* case_files = nullptr;

// Serves the running case's files in place of the disk. It is handed just a path and a buffer, so
// the case has to come through case_files, which must be set before the call. An unknown path
// gives an empty view, as read_text does for a missing file. Longer contents are cut at the
// buffer's size, with no regard for line ends.
std::string_view read_case_file(const char* path, char* buffer, std::size_t size) {
  const auto file = case_files->find(path);
  if (file == case_files->end()) return {};
  const std::size_t length = std::min(size, file->second.size());
  std::copy_n(file->second.data(), length, buffer);
  return {buffer, length};
}

// The cgroup's path below the mount's root is appended to the mount point, and the limit file is
// read in that folder and in its parents up to the mount point. For /a/b with max in its own file
// and 268435456 in /a, the result is 256 MiB. The file is memory.max for v2 and
// memory.limit_in_bytes for v1; where both hierarchies have a limit, the smaller one counts.
TEST_P(CgroupMemory, TakesTheSmallestLimitOfTheCgroupAndItsAncestors) {
  const CgroupMemoryCase& c = GetParam();
  case_files = &c.files;
  EXPECT_EQ(cgroup_memory_limit(c.cgroup, c.mountinfo, read_case_file), c.limit);
}

// Files holding 1 are traps: reading one would give a limit of 1 byte. They cover a container
// whose root /docker/abc must be taken off the cgroup path, leaving the mount point itself; a
// cgroup /dockerx/c, which is not below /docker although the letters match; and a path with .. in
// it, which gives no limit even though files are there to read. A file that cannot be read adds no
// limit and does not stop the search, as v1_beside_an_empty_v2 shows, where the v2 file is
// missing.
INSTANTIATE_TEST_SUITE_P(
    Table, CgroupMemory,
    testing::Values(
        CgroupMemoryCase{.name = "v2_own_limit", .cgroup = "0::/a/b\n", .mountinfo = v2_mountinfo,
                         .files = {{"/sys/fs/cgroup/a/b/memory.max", "1073741824\n"},
                                   {"/sys/fs/cgroup/a/memory.max", "max\n"}},
                         .limit = gib},
        CgroupMemoryCase{.name = "v2_parent_smaller", .cgroup = "0::/a/b\n", .mountinfo = v2_mountinfo,
                         .files = {{"/sys/fs/cgroup/a/b/memory.max", "max\n"},
                                   {"/sys/fs/cgroup/a/memory.max", "268435456\n"}},
                         .limit = 256 * mib},
        CgroupMemoryCase{.name = "v2_mount_root_read_too", .cgroup = "0::/a\n", .mountinfo = v2_mountinfo,
                         .files = {{"/sys/fs/cgroup/a/memory.max", "max\n"},
                                   {"/sys/fs/cgroup/memory.max", "268435456\n"}},
                         .limit = 256 * mib},
        CgroupMemoryCase{.name = "v2_no_limit", .cgroup = "0::/a\n", .mountinfo = v2_mountinfo,
                         .files = {{"/sys/fs/cgroup/a/memory.max", "max\n"}}, .limit = std::nullopt},
        CgroupMemoryCase{.name = "v1_unlimited_value", .cgroup = hybrid_cgroup, .mountinfo = hybrid_mountinfo,
                         .files = {{"/sys/fs/cgroup/memory/jobs/3dbf17b0/memory.limit_in_bytes",
                                    "9223372036854771712\n"},
                                   {"/sys/fs/cgroup/memory/memory.limit_in_bytes", "9223372036854771712\n"}},
                         .limit = std::nullopt},
        CgroupMemoryCase{.name = "v1_beside_an_empty_v2", .cgroup = hybrid_cgroup, .mountinfo = hybrid_mountinfo,
                         .files = {{"/sys/fs/cgroup/memory/jobs/3dbf17b0/memory.limit_in_bytes", "536870912\n"},
                                   {"/sys/fs/cgroup/memory/jobs/memory.limit_in_bytes", "9223372036854771712\n"}},
                         .limit = 512 * mib},
        CgroupMemoryCase{.name = "smaller_of_v1_and_v2", .cgroup = "4:memory:/m\n0::/u\n",
                         .mountinfo = hybrid_mountinfo,
                         .files = {{"/sys/fs/cgroup/memory/m/memory.limit_in_bytes", "536870912\n"},
                                   {"/sys/fs/cgroup/unified/u/memory.max", "268435456\n"}},
                         .limit = 256 * mib},
        CgroupMemoryCase{.name = "v1_container_mounts_its_own_folder", .cgroup = "4:memory:/docker/abc\n",
                         .mountinfo = "1 0 0:33 /docker/abc /sys/fs/cgroup/memory ro - cgroup cgroup ro,memory\n",
                         .files = {{"/sys/fs/cgroup/memory/memory.limit_in_bytes", "268435456\n"},
                                   {"/sys/fs/cgroup/memory/docker/abc/memory.limit_in_bytes", "1\n"}},
                         .limit = 256 * mib},
        CgroupMemoryCase{.name = "cgroup_outside_the_mount", .cgroup = "0::/other\n",
                         .mountinfo = "1 0 0:26 /docker /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n",
                         .files = {{"/sys/fs/cgroup/memory.max", "1\n"}, {"/sys/fs/cgroup/other/memory.max", "1\n"}},
                         .limit = std::nullopt},
        CgroupMemoryCase{.name = "mount_root_is_a_prefix_of_a_name_only", .cgroup = "0::/dockerx/c\n",
                         .mountinfo = "1 0 0:26 /docker /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n",
                         .files = {{"/sys/fs/cgroup/memory.max", "1\n"}, {"/sys/fs/cgroupx/c/memory.max", "1\n"},
                                   {"/sys/fs/cgroup/x/c/memory.max", "1\n"}},
                         .limit = std::nullopt},
        CgroupMemoryCase{.name = "path_climbing_out_of_the_namespace", .cgroup = "0::/../sibling\n",
                         .mountinfo = v2_mountinfo,
                         .files = {{"/sys/fs/cgroup/../sibling/memory.max", "1\n"},
                                   {"/sys/fs/cgroup/memory.max", "1\n"}},
                         .limit = std::nullopt},
        CgroupMemoryCase{.name = "no_mount", .cgroup = "0::/a\n", .mountinfo = "22 28 0:21 / /proc rw - proc proc rw\n",
                         .files = {{"/sys/fs/cgroup/a/memory.max", "1\n"}}, .limit = std::nullopt},
        CgroupMemoryCase{.name = "nothing_readable", .cgroup = hybrid_cgroup, .mountinfo = hybrid_mountinfo,
                         .files = {}, .limit = std::nullopt}),
    case_name<CgroupMemoryCase>);

struct ReadTextCase {
  const char* name;
  std::string contents;
  std::size_t size;  // of the buffer
  std::string read;
};

class ReadingText : public testing::TestWithParam<ReadTextCase> {};

TEST_P(ReadingText, GivesWhatFitsUpToTheLastWholeLine) {
  const ReadTextCase& c = GetParam();
  const std::string path = temporary_path("read_text_").string();
  // The temporary stream is destroyed, and so flushed and closed, within this statement; read_text
  // then finds the whole contents. Binary mode keeps line ends as written on Windows too.
  ASSERT_TRUE(std::ofstream(path, std::ios::binary) << c.contents);
  std::string buffer(c.size, '\0');
  EXPECT_EQ(read_text(path.c_str(), buffer.data(), buffer.size()), c.read);
  std::remove(path.c_str());
}

INSTANTIATE_TEST_SUITE_P(
    Table, ReadingText,
    testing::Values(ReadTextCase{.name = "fits", .contents = "12\n34\n", .size = 64, .read = "12\n34\n"},
                    ReadTextCase{.name = "fits_without_a_line_end", .contents = "max", .size = 64, .read = "max"},
                    ReadTextCase{.name = "fills_the_buffer_exactly", .contents = "12\n34\n", .size = 6,
                                 .read = "12\n34\n"},
                    ReadTextCase{.name = "last_line_cut", .contents = "12\n3456\n", .size = 6, .read = "12\n"},
                    ReadTextCase{.name = "first_line_cut", .contents = "123456789\n", .size = 6, .read = ""},
                    ReadTextCase{.name = "empty", .contents = "", .size = 64, .read = ""},
                    ReadTextCase{.name = "line_ends_as_they_are", .contents = "1\r\n2\x1a\n", .size = 64,
                                 .read = "1\r\n2\x1a\n"}),
    case_name<ReadTextCase>);

TEST(ReadingAFile, MissingFileGivesNothing) {
  char buffer[16];
  EXPECT_EQ(read_text("/nonexistent/memory.max", buffer, sizeof buffer), "");
}

#if defined(__linux__)
std::string file_text(const char* path) {
  // Static, so calls share it, hence the copy into a std::string before the next call overwrites
  // it. A longer text would end at its last whole line within the 64 KiB.
  static char buffer[1 << 16];
  return std::string(read_text(path, buffer, sizeof buffer));
}

// The value in bytes of the line "KEY:  N kB" of /proc/meminfo or /proc/self/status text.
std::optional<std::uint64_t> kib_line(const std::string& text, const char* key) {
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    char name[64];
    unsigned long long kibs = 0;
    // Both conversions must succeed, so lines without a number are passed over, and strcmp wants
    // the whole name, not just its start. MemTotal: 2048 kB gives 2048 * 1024 = 2097152.
    if (std::sscanf(line.c_str(), "%63[^:]: %llu kB", name, &kibs) == 2 && std::strcmp(name, key) == 0)
      return kibs * kib;
  }
  return std::nullopt;
}

// The system's own account of memory and swap, read another way than the limit reads it: the
// limit is at most their sum, and is their sum where no lower limit applies.
TEST(ProcessMemoryLimit, MemoryAndSwapUnlessALowerLimitApplies) {
  const std::string meminfo = file_text("/proc/meminfo");
  const std::optional<std::uint64_t> memory = kib_line(meminfo, "MemTotal");
  ASSERT_TRUE(memory.has_value());
  // Without a SwapTotal line swap counts as zero; without MemTotal there is nothing to compare
  // with, and the test has failed above.
  const std::uint64_t total = *memory + kib_line(meminfo, "SwapTotal").value_or(0);
  const std::uint64_t limit = process_memory_limit();
  // This bound holds whether or not a lower limit applies, so it is checked before the skip.
  EXPECT_LE(limit, total);
  bool lower = cgroup_memory_limit(file_text("/proc/self/cgroup"), file_text("/proc/self/mountinfo")).has_value();
  for (const int resource : {RLIMIT_AS, RLIMIT_DATA}) {
    rlimit bound{};
    // A finite soft limit is enough to give up the exact comparison, even one above the total.
    lower = lower || (getrlimit(resource, &bound) == 0 && bound.rlim_cur != RLIM_INFINITY);
  }
  if (lower) GTEST_SKIP() << "a cgroup or resource limit applies";
  // /proc/meminfo counts whole kibibytes.
  EXPECT_GE(limit + kib, total);
}

struct ResourceCase {
  const char* name;
  int resource;
  const char* in_use;  // its line in /proc/self/status
};

class ResourceLimit : public testing::TestWithParam<ResourceCase> {};

// A soft limit a little above what the process has already is the limit, in bytes.
TEST_P(ResourceLimit, SoftLimitCountsInBytes) {
  const ResourceCase& c = GetParam();
  const std::optional<std::uint64_t> in_use = kib_line(file_text("/proc/self/status"), c.in_use);
  ASSERT_TRUE(in_use.has_value());
  // The 256 MiB on top leave the process room to allocate while the limit is lowered. The sum is
  // rounded down to a multiple of 4096: with 100001 kB in use, 102401024 + 268435456 = 370836480
  // becomes 370835456.
  const std::uint64_t bound = (*in_use + 256 * mib) / 4096 * 4096;
  // Under AddressSanitizer the address space in use is already beyond the machine's memory.
  if (bound >= process_memory_limit()) GTEST_SKIP() << *in_use << " bytes in use, more than the other bounds";
  rlimit saved{};
  ASSERT_EQ(getrlimit(c.resource, &saved), 0);
  // Starting from the saved values leaves the hard limit alone, so the soft limit may be raised
  // again afterwards without privileges.
  rlimit lowered = saved;
  lowered.rlim_cur = bound;
  ASSERT_EQ(setrlimit(c.resource, &lowered), 0);
  rlimit held{};
  ASSERT_EQ(getrlimit(c.resource, &held), 0);
  // Measured while the limit is lowered; the next line restores it before the skip and the
  // comparison, so that neither leaves later tests with the low limit.
  const std::uint64_t limit = process_memory_limit();
  ASSERT_EQ(setrlimit(c.resource, &saved), 0);
  // qemu-user takes the call and keeps the host's limit, which applies to the emulator too.
  if (held.rlim_cur != lowered.rlim_cur) GTEST_SKIP() << "the lowered limit does not hold here";
  EXPECT_EQ(limit, bound);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ResourceLimit,
    testing::Values(ResourceCase{.name = "address_space", .resource = RLIMIT_AS, .in_use = "VmSize"},
                    ResourceCase{.name = "data", .resource = RLIMIT_DATA, .in_use = "VmData"}),
    case_name<ResourceCase>);
#endif

// The figures come from the case and not from the system, so the Windows rule is tested on other
// systems too.
struct WindowsMemoryCase {
  const char* name;
  WindowsMemory memory;
  std::uint64_t limit;
};

// A plain function is preferred to the template PrintTo in table.hpp, which also fits this type,
// so the call is not ambiguous.
void PrintTo(const WindowsMemoryCase& c, std::ostream* os) {
  *os << c.name;
}

class WindowsLimit : public testing::TestWithParam<WindowsMemoryCase> {};

TEST_P(WindowsLimit, SmallestOfTheCommitLimitAndTheJobLimitsItsFlagsSet) {
  const WindowsMemoryCase& c = GetParam();
  EXPECT_EQ(windows_memory_limit(c.memory), c.limit);
}

// The result when no limit is known: the largest value, so that the minimum of it and a real limit
// is the real one.
constexpr std::uint64_t none = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint32_t both_limits = job_limit_process_memory | job_limit_job_memory;

// Flags and values are independent: with neither flag set, limits of 1 MiB are ignored and 24 GiB
// remains, whereas a set flag makes even a limit of 0 count. With both flags the smallest of three
// wins, so 24, 3 and 2 GiB give 2 GiB, and 8, 16 and 32 GiB give 8 GiB. A commit limit that is
// left out does not count as 0: a process limit of 1 GiB then stands alone, and with nothing given
// the result is none.
INSTANTIATE_TEST_SUITE_P(
    Table, WindowsLimit,
    testing::Values(
        WindowsMemoryCase{.name = "commit_limit_outside_a_job", .memory = {.total_page_file = 24 * gib}, .limit = 24 * gib},
        WindowsMemoryCase{.name = "nothing_known", .memory = {}, .limit = none},
        WindowsMemoryCase{.name = "process_limit_below_the_commit_limit",
                          .memory = {.total_page_file = 24 * gib, .limit_flags = job_limit_process_memory,
                                     .process_memory = 4 * gib},
                          .limit = 4 * gib},
        WindowsMemoryCase{.name = "job_limit_below_the_commit_limit",
                          .memory = {.total_page_file = 24 * gib, .limit_flags = job_limit_job_memory,
                                     .job_memory = 512 * mib},
                          .limit = 512 * mib},
        WindowsMemoryCase{.name = "smaller_of_two_job_limits",
                          .memory = {.total_page_file = 24 * gib, .limit_flags = both_limits,
                                     .process_memory = 3 * gib, .job_memory = 2 * gib},
                          .limit = 2 * gib},
        WindowsMemoryCase{.name = "job_limit_above_the_commit_limit",
                          .memory = {.total_page_file = 8 * gib, .limit_flags = both_limits,
                                     .process_memory = 16 * gib, .job_memory = 32 * gib},
                          .limit = 8 * gib},
        WindowsMemoryCase{.name = "limits_without_their_flags_do_not_apply",
                          .memory = {.total_page_file = 24 * gib, .limit_flags = 0x2000 | 0x8,
                                     .process_memory = 1 * mib, .job_memory = 1 * mib},
                          .limit = 24 * gib},
        WindowsMemoryCase{.name = "job_limit_without_a_commit_limit",
                          .memory = {.limit_flags = job_limit_process_memory, .process_memory = 1 * gib},
                          .limit = 1 * gib},
        WindowsMemoryCase{.name = "flag_set_limit_zero",
                          .memory = {.total_page_file = 24 * gib, .limit_flags = job_limit_job_memory},
                          .limit = 0}),
    case_name<WindowsMemoryCase>);

#if SGI2ANYMAP_WINDOWS
// The commit limit read another way (GetPerformanceInfo, in pages) than the limit reads it:
// the limit is at most that, and is that where the process's job sets no lower limit.
TEST(ProcessMemoryLimit, CommitLimitUnlessTheJobSetsALowerOne) {
  PERFORMANCE_INFORMATION performance{};
  ASSERT_NE(GetPerformanceInfo(&performance, sizeof performance), 0);
  // The page count is widened before the multiplication, as the product can pass 32 bits: 6291456
  // pages of 4096 bytes are 25769803776 bytes, or 24 GiB.
  const std::uint64_t commit_limit = std::uint64_t{performance.CommitLimit} * performance.PageSize;
  const std::uint64_t limit = process_memory_limit();
  EXPECT_LE(limit, commit_limit);
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION job{};
  // A null handle asks about the job this process runs in. If the query fails, no job limit is
  // assumed and the exact comparison goes ahead.
  if (QueryInformationJobObject(nullptr, JobObjectExtendedLimitInformation, &job, sizeof job, nullptr) != 0 &&
      (job.BasicLimitInformation.LimitFlags & both_limits) != 0)
    GTEST_SKIP() << "the job sets a memory limit";
  EXPECT_EQ(limit, commit_limit);
}
#endif

}  // namespace
