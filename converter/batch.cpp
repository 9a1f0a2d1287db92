// Many files in one run: their outputs settled and checked, then each converted in a process
// of its own, the lines of each printed together and in order.
#include "converter/batch.hpp"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "converter/convert.hpp"
#include "sgi/input.hpp"
#include "sgi/planes.hpp"
#include "support/platform.hpp"
#include "support/pm.hpp"
#include "support/team.hpp"

#if SGI2ANYMAP_WINDOWS
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {

// One file of the batch and its conversion.
struct Job {
  const char* name;   // as given
  const char* shown;  // as messages show it
  char* output;       // DIR/NAME.EXT
  const char* leaf;   // NAME.EXT, within output
  bool writes;        // false when its header will be refused at the bytes read beforehand
  bool input_known;   // whether `input` holds the identity of the input file
  FileIdentity input;
  std::uint32_t processors;  // the share of the processors its conversion may use
  char* messages;            // what it printed on standard error, `message_bytes` of them
  std::size_t message_bytes;
  std::size_t message_room;
  bool done;
  bool interrupted;  // ended by the signal that stops the batch: nothing to tell
  int status;        // its exit status as one conversion's (0, 1 or 2), once done
  char note[96];     // what the batch tells of its end, after its lines, or ""
#if SGI2ANYMAP_WINDOWS
  HANDLE process;
  HANDLE pipe;
#else
  pid_t process;
  int pipe;
#endif
};

// The kind of the output of `job`'s file, from the first bytes of its header: "pgm", "ppm" or
// "pam" as loaded_channels makes it; "pnm" for a file that is not regular, which only its
// conversion may read; nullptr (job.writes false) when the header will be refused at these
// bytes: a file that cannot be opened or holds fewer, no magic number, no dimension 1 to 3, no
// channel to write.
const char* output_extension(Job& job, const ConversionOptions& options) {
  bool regular = false;
  job.input_known = file_identity(job.name, job.input, regular);
  job.writes = true;
  if (job.input_known && !regular) return "pnm";
  std::uint8_t bytes[12];
  std::FILE* const in = std::fopen(job.name, "rb");
  const std::size_t got = in != nullptr ? std::fread(bytes, 1, sizeof bytes, in) : 0;
  if (in != nullptr) std::fclose(in);
  const auto field = [&](int at) { return static_cast<std::uint16_t>(bytes[at] << 8 | bytes[at + 1]); };
  job.writes = got == sizeof bytes && field(0) == sgi_magic && field(4) >= 1 && field(4) <= 3;
  if (!job.writes) return nullptr;
  // The dimension rules of parse_header: one channel below dimension 3.
  ImageHeader header{};
  header.zsize = field(4) == 3 ? field(10) : std::uint16_t{1};
  const std::uint32_t depth = loaded_channels(header, options);
  job.writes = options.selected_channel < static_cast<std::int32_t>(header.zsize) && depth != 0;
  if (!job.writes) return nullptr;
  return depth == 1 ? "pgm" : depth == 3 ? "ppm" : "pam";
}

// FOLDER/NAME.EXT for `job`'s file, NAME its name without its folder and its last extension.
void settle_output(Job& job, const char* folder, const ConversionOptions& options) {
  const char* extension = output_extension(job, options);
  if (extension == nullptr) extension = "pnm";  // never written
  const char* const base = job.name + folder_length(job.name);
  const char* const dot = std::strrchr(base, '.');
  const std::size_t stem = dot != nullptr && dot != base ? static_cast<std::size_t>(dot - base) : std::strlen(base);
  const std::size_t folder_bytes = std::strlen(folder);
  const bool separate = folder_bytes > 0 && std::strchr(path_separators, folder[folder_bytes - 1]) == nullptr;
  const std::size_t leaf_at = folder_bytes + (separate ? 1 : 0);
  const std::size_t extension_bytes = std::strlen(extension);
  job.output = static_cast<char*>(alloc_or_fail(static_cast<std::int64_t>(leaf_at + stem + 1 + extension_bytes + 1)));
  std::memcpy(job.output, folder, folder_bytes);
  if (separate) job.output[folder_bytes] = '/';
  std::memcpy(job.output + leaf_at, base, stem);
  job.output[leaf_at + stem] = '.';
  std::memcpy(job.output + leaf_at + stem + 1, extension, extension_bytes + 1);
  job.leaf = job.output + leaf_at;
}

// Orders names as the file system tells them apart.
int compare_names(const char* a, const char* b) {
  if constexpr (!names_ignore_case) return std::strcmp(a, b);
  for (;; ++a, ++b) {
    const int lower_a = *a >= 'A' && *a <= 'Z' ? *a - 'A' + 'a' : *a;
    const int lower_b = *b >= 'A' && *b <= 'Z' ? *b - 'A' + 'a' : *b;
    if (lower_a != lower_b || *a == '\0') return lower_a - lower_b;
  }
}

bool identity_before(const FileIdentity& a, const FileIdentity& b) {
  return a.volume != b.volume ? a.volume < b.volume : a.file < b.file;
}

// Tells of each output that two files would write, naming the first of them given, and of
// each that is one of the inputs; then ends the run when there was any.
void refuse_conflicts(Job* jobs, int count) {
  auto* const order = static_cast<Job**>(alloc_or_fail(std::int64_t{count} * std::int64_t{sizeof(Job*)}));
  int writers = 0;
  for (int i = 0; i < count; ++i)
    if (jobs[i].writes) order[writers++] = &jobs[i];
  // Among one output's files, the order given.
  std::sort(order, order + writers, [](const Job* a, const Job* b) {
    const int compared = compare_names(a->leaf, b->leaf);
    return compared != 0 ? compared < 0 : a < b;
  });
  int conflicts = 0;
  for (int first = 0, next = 1; first < writers; first = next, next = first + 1) {
    for (; next < writers && compare_names(order[first]->leaf, order[next]->leaf) == 0; ++next) {
      pm_warning("'%s' and '%s' would both be written as '%s'", order[first]->shown, order[next]->shown,
                 pm_shown_text(order[first]->output));
      ++conflicts;
    }
  }
  auto* const inputs = static_cast<Job**>(alloc_or_fail(std::int64_t{count} * std::int64_t{sizeof(Job*)}));
  int known = 0;
  for (int i = 0; i < count; ++i)
    if (jobs[i].input_known) inputs[known++] = &jobs[i];
  std::sort(inputs, inputs + known, [](const Job* a, const Job* b) { return identity_before(a->input, b->input); });
  for (int i = 0; i < count; ++i) {
    FileIdentity output{};
    bool regular = false;
    if (!jobs[i].writes || !file_identity(jobs[i].output, output, regular)) continue;
    Job key{};
    key.input = output;
    const auto at = std::lower_bound(inputs, inputs + known, &key,
                                     [](const Job* a, const Job* b) { return identity_before(a->input, b->input); });
    if (at == inputs + known || identity_before(output, (*at)->input)) continue;
    pm_warning("'%s' would be written as '%s', which is the input '%s'", jobs[i].shown, pm_shown_text(jobs[i].output),
               (*at)->shown);
    ++conflicts;
  }
  if (conflicts != 0) pm_error("nothing converted, for the conflicts above");
  std::free(inputs);
  std::free(order);
}

// One file's conversion, in the process of its own: as -output FILE writes it.
int convert_file(const char* input, const char* output, const ConversionOptions& options) {
  std::FILE* const out = pm_create_output(output);
  std::FILE* const in = pm_openr(input);
  const int status = convert(in, out, options);
  pm_close(in);
  pm_finish_output(out);
  return status;
}

void add_messages(Job& job, const char* bytes, std::size_t size) {
  if (job.message_bytes + size > job.message_room) {
    const std::size_t room = std::max(job.message_bytes + size, 2 * job.message_room);
    auto* const grown = static_cast<char*>(std::realloc(job.messages, room));
    if (grown == nullptr) pm_error("out of memory allocating %" PRIu64 " bytes", std::uint64_t{room});
    job.messages = grown;
    job.message_room = room;
  }
  std::memcpy(job.messages + job.message_bytes, bytes, size);
  job.message_bytes += size;
}

// Prints what `job`'s conversion printed, each line "PROGRAM: FILE: TEXT", TEXT the line after
// the conversion's own "PROGRAM: ".
void print_job(const Job& job) {
  const char* line = job.messages;
  const char* const end = job.messages + job.message_bytes;
  while (line < end) {
    const char* line_end = static_cast<const char*>(std::memchr(line, '\n', static_cast<std::size_t>(end - line)));
    if (line_end == nullptr) line_end = end;
    const std::size_t length = static_cast<std::size_t>(line_end - line);
    const char* text = line;
    for (const char* at = line; at + 1 < line_end; ++at) {
      if (at[0] == ':' && at[1] == ' ') {
        text = at + 2;
        break;
      }
    }
    pm_warning("%s: %.*s", job.shown, static_cast<int>(line_end - text), text);
    line += length + 1;
  }
  if (job.note[0] != '\0') pm_warning("%s: %s", job.shown, job.note);
}

// A conversion ended with `status`, as its process's exit status.
void end_job(Job& job, int status) {
  job.done = true;
  job.status = status == 0 || status == 2 ? status : 1;
}

// A conversion that could not start.
void fail_to_start(Job& job, const char* reason) {
  std::snprintf(job.note, sizeof job.note, "cannot start its conversion: %s", reason);
  end_job(job, 1);
}

// The signal that stops the batch, once one came; stored and loaded atomically, since on
// Windows the handler runs on a thread of its own.
int stop_signal = 0;

int stopping() {
  return __atomic_load_n(&stop_signal, __ATOMIC_SEQ_CST);
}

#if SGI2ANYMAP_WINDOWS

void stop(int signal_number) {
  __atomic_store_n(&stop_signal, signal_number, __ATOMIC_SEQ_CST);
}

// `text` as one argument of a command line that the C run-time library splits as it was.
void append_argument(char*& line, std::size_t& room, std::size_t& used, const char* text) {
  const std::size_t most = 2 * std::strlen(text) + 4;
  if (used + most > room) {
    room = std::max(used + most, 2 * room);
    auto* const grown = static_cast<char*>(std::realloc(line, room));
    if (grown == nullptr) pm_error("out of memory allocating %" PRIu64 " bytes", std::uint64_t{room});
    line = grown;
  }
  if (used > 0) line[used++] = ' ';
  line[used++] = '"';
  std::size_t backslashes = 0;
  for (const char* at = text;; ++at) {
    if (*at == '\\') {
      ++backslashes;
      continue;
    }
    // Backslashes before a quote, and before the closing one, are doubled.
    const bool quote = *at == '"' || *at == '\0';
    for (std::size_t i = 0; i < (quote ? 2 * backslashes : backslashes); ++i) line[used++] = '\\';
    backslashes = 0;
    if (*at == '\0') break;
    if (*at == '"') line[used++] = '\\';
    line[used++] = *at;
  }
  line[used++] = '"';
  line[used] = '\0';
}

// The command line of this program for `job`'s file alone.
char* command_line(const char* program, const Job& job, const ConversionOptions& options) {
  char* line = nullptr;
  std::size_t room = 0;
  std::size_t used = 0;
  append_argument(line, room, used, program);
  if (pm_quiet_requested()) append_argument(line, room, used, "-quiet");
  if (pm_plain_requested()) append_argument(line, room, used, "-plain");
  if (options.verbose != 0) append_argument(line, room, used, "-verbose");
  if (options.alpha) append_argument(line, room, used, "-alpha");
  if (options.full_range) append_argument(line, room, used, "-fullrange");
  if (options.partial) append_argument(line, room, used, "-partial");
  if (options.selected_channel >= 0) {
    char channel[16];
    std::snprintf(channel, sizeof channel, "%" PRId32, options.selected_channel);
    append_argument(line, room, used, "-channel");
    append_argument(line, room, used, channel);
  }
  append_argument(line, room, used, "-output");
  append_argument(line, room, used, job.output);
  append_argument(line, room, used, "--");
  append_argument(line, room, used, job.name);
  return line;
}

// `count` of the processors in `all`, from the one after those the last call took.
DWORD_PTR processor_share(DWORD_PTR all, std::uint32_t count, unsigned& next) {
  DWORD_PTR share = 0;
  for (unsigned tried = 0; count > 0 && tried < 8 * sizeof all; ++tried, next = (next + 1) % (8 * sizeof all)) {
    const DWORD_PTR bit = DWORD_PTR{1} << next;
    if ((all & bit) == 0) continue;
    share |= bit;
    --count;
  }
  return share;
}

// Starts this program on `job`'s file, its standard error into a pipe, on its share of the
// processors. False when the system would not.
bool start_job(Job& job, const ConversionOptions& options, DWORD_PTR processors) {
  static char program[32768];
  if (program[0] == '\0' && GetModuleFileNameA(nullptr, program, sizeof program) == 0) return false;
  SECURITY_ATTRIBUTES inherited{sizeof inherited, nullptr, TRUE};
  HANDLE read_end = nullptr;
  HANDLE write_end = nullptr;
  // Room for all that a conversion prints: the pipe is read as it fills, but seldom.
  if (CreatePipe(&read_end, &write_end, &inherited, 1 << 20) == 0) return false;
  SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
  const HANDLE null = CreateFileA(null_device, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                  &inherited, OPEN_EXISTING, 0, nullptr);
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = null;
  startup.hStdOutput = null;
  startup.hStdError = write_end;
  PROCESS_INFORMATION process{};
  char* const line = command_line(program, job, options);
  const bool started = CreateProcessA(program, line, nullptr, nullptr, TRUE, CREATE_SUSPENDED, nullptr, nullptr,
                                      &startup, &process) != 0;
  std::free(line);
  CloseHandle(write_end);
  if (null != INVALID_HANDLE_VALUE) CloseHandle(null);
  if (!started) {
    CloseHandle(read_end);
    return false;
  }
  if (processors != 0) SetProcessAffinityMask(process.hProcess, processors);
  ResumeThread(process.hThread);
  CloseHandle(process.hThread);
  job.process = process.hProcess;
  job.pipe = read_end;
  return true;
}

// Takes what the pipe holds; once the process has ended, all of it.
void read_pipe(Job& job, bool ended) {
  char block[4096];
  for (;;) {
    DWORD ready = 0;
    if (!ended && (PeekNamedPipe(job.pipe, nullptr, 0, nullptr, &ready, nullptr) == 0 || ready == 0)) return;
    DWORD got = 0;
    if (ReadFile(job.pipe, block, sizeof block, &got, nullptr) == 0 || got == 0) return;
    add_messages(job, block, got);
  }
}

void run_jobs(Job* jobs, int count, std::uint32_t most, const ConversionOptions& options) {
  DWORD_PTR all = 0;
  DWORD_PTR system = 0;
  if (GetProcessAffinityMask(GetCurrentProcess(), &all, &system) == 0) all = 0;
  unsigned next_processor = 0;
  on_interrupt(stop);
  auto* const running = static_cast<Job**>(alloc_or_fail(std::int64_t{most} * std::int64_t{sizeof(Job*)}));
  auto* const handles = static_cast<HANDLE*>(alloc_or_fail(std::int64_t{most} * std::int64_t{sizeof(HANDLE)}));
  std::uint32_t live = 0;
  int started = 0;
  int printed = 0;
  while (printed < count) {
    while (stopping() == 0 && live < most && started < count) {
      Job& job = jobs[started];
      if (!start_job(job, options, processor_share(all, job.processors, next_processor))) {
        // Tried again once another has ended, or failed when none runs.
        if (live > 0) break;
        fail_to_start(job, "the system refused a process");
      } else {
        running[live++] = &job;
      }
      ++started;
    }
    for (; printed < count && jobs[printed].done; ++printed) print_job(jobs[printed]);
    if (live == 0) {
      if (stopping() != 0 || started == count) break;
      continue;
    }
    for (std::uint32_t i = 0; i < live; ++i) handles[i] = running[i]->process;
    WaitForMultipleObjects(live, handles, FALSE, 50);
    for (std::uint32_t i = 0; i < live;) {
      Job& job = *running[i];
      const bool ended = WaitForSingleObject(job.process, 0) == WAIT_OBJECT_0;
      read_pipe(job, ended);
      if (!ended) {
        ++i;
        continue;
      }
      DWORD status = 1;
      GetExitCodeProcess(job.process, &status);
      CloseHandle(job.process);
      CloseHandle(job.pipe);
      // 3: the C run-time library's status for a process that a signal ended.
      job.interrupted = stopping() != 0 && status == 3;
      if (status > 2 && !job.interrupted)
        std::snprintf(job.note, sizeof job.note, "ended with status 0x%08lx", static_cast<unsigned long>(status));
      end_job(job, static_cast<int>(status));
      running[i] = running[--live];
    }
  }
  for (; printed < count; ++printed)
    if (jobs[printed].done && !jobs[printed].interrupted) print_job(jobs[printed]);
}

#else

int stop_pipe[2] = {-1, -1};  // a byte is written to [1] when a signal stops the batch

void stop(int signal_number) {
  __atomic_store_n(&stop_signal, signal_number, __ATOMIC_SEQ_CST);
  const char byte = 0;
  const ssize_t written = write(stop_pipe[1], &byte, 1);
  static_cast<void>(written);  // a full pipe has a byte to wake the loop already
}

bool make_pipe(int (&ends)[2]) {
  if (pipe(ends) != 0) return false;
  for (const int end : ends) fcntl(end, F_SETFD, FD_CLOEXEC);
  return true;
}

// Forks the process that converts `job`'s file, its standard error into a pipe. False when
// the system would not.
bool start_job(Job& job, const ConversionOptions& options) {
  int ends[2];
  if (!make_pipe(ends)) return false;
  // The child takes the signals' default actions before any can reach it.
  hold_interrupts(true);
  const pid_t process = fork();
  if (process == 0) {
    on_interrupt(SIG_DFL);
    hold_interrupts(false);
    dup2(ends[1], STDERR_FILENO);
    close(ends[0]);
    close(ends[1]);
    cap_processors(job.processors);
    std::exit(convert_file(job.name, job.output, options));
  }
  job.process = process;
  job.pipe = ends[0];
  hold_interrupts(false);
  close(ends[1]);
  if (process > 0) return true;
  close(ends[0]);
  return false;
}

// Reads what the pipe holds; at its end, the process's status.
void read_pipe(Job& job) {
  char block[4096];
  const ssize_t got = read(job.pipe, block, sizeof block);
  if (got < 0 && errno == EINTR) return;
  if (got > 0) {
    add_messages(job, block, static_cast<std::size_t>(got));
    return;
  }
  close(job.pipe);
  int raw = 0;
  while (waitpid(job.process, &raw, 0) < 0 && errno == EINTR) {
  }
  if (WIFSIGNALED(raw)) {
    job.interrupted = WTERMSIG(raw) == stopping();
    if (!job.interrupted)
      std::snprintf(job.note, sizeof job.note, "ended by signal %d (%s)", WTERMSIG(raw), strsignal(WTERMSIG(raw)));
    end_job(job, 1);
    return;
  }
  end_job(job, WIFEXITED(raw) ? WEXITSTATUS(raw) : 1);
}

void run_jobs(Job* jobs, int count, std::uint32_t most, const ConversionOptions& options) {
  if (!make_pipe(stop_pipe)) pm_error("cannot start a conversion: %s", std::strerror(errno));
  fcntl(stop_pipe[1], F_SETFL, O_NONBLOCK);
  on_interrupt(stop);
  auto* const running = static_cast<Job**>(alloc_or_fail(std::int64_t{most} * std::int64_t{sizeof(Job*)}));
  auto* const ready = static_cast<pollfd*>(alloc_or_fail((std::int64_t{most} + 1) * std::int64_t{sizeof(pollfd)}));
  std::uint32_t live = 0;
  int started = 0;
  int printed = 0;
  bool passed_on = false;
  while (printed < count) {
    while (stopping() == 0 && live < most && started < count) {
      Job& job = jobs[started];
      if (!start_job(job, options)) {
        // Tried again once another has ended, or failed when none runs.
        if (live > 0) break;
        fail_to_start(job, std::strerror(errno));
      } else {
        running[live++] = &job;
      }
      ++started;
    }
    for (; printed < count && jobs[printed].done; ++printed) print_job(jobs[printed]);
    if (live == 0) break;
    if (stopping() != 0 && !passed_on) {
      for (std::uint32_t i = 0; i < live; ++i) kill(running[i]->process, stopping());
      passed_on = true;
    }
    for (std::uint32_t i = 0; i < live; ++i) ready[i] = {running[i]->pipe, POLLIN, 0};
    ready[live] = {stop_pipe[0], POLLIN, 0};
    if (poll(ready, live + 1, -1) < 0) continue;
    if (ready[live].revents != 0) {
      char byte;
      const ssize_t got = read(stop_pipe[0], &byte, 1);
      static_cast<void>(got);
    }
    // From the last, so that a job taken out leaves the ones not yet looked at in place.
    for (std::uint32_t i = live; i-- > 0;) {
      if (ready[i].revents == 0) continue;
      read_pipe(*running[i]);
      if (running[i]->done) running[i] = running[--live];
    }
  }
  for (; printed < count; ++printed)
    if (jobs[printed].done && !jobs[printed].interrupted) print_job(jobs[printed]);
}

#endif

}  // namespace

int convert_batch(const char* folder, char* const* names, int count, std::uint32_t jobs,
                  const ConversionOptions& options) {
  if (const int fault = folder_fault(folder); fault != 0)
    pm_error("cannot use '%s' as -outdir: %s", pm_shown_text(folder), std::strerror(fault));
  auto* const batch = static_cast<Job*>(alloc_or_fail(std::int64_t{count} * std::int64_t{sizeof(Job)}));
  for (int i = 0; i < count; ++i) {
    batch[i] = Job{};
    batch[i].name = names[i];
    batch[i].shown = pm_shown_text(names[i]);
    settle_output(batch[i], folder, options);
  }
  refuse_conflicts(batch, count);

  const std::uint32_t processors = usable_processors();
  const std::uint32_t most = std::min(jobs != 0 ? jobs : processors, static_cast<std::uint32_t>(count));
  for (int i = 0; i < count; ++i) batch[i].processors = std::max(std::uint32_t{1}, processors / most);
  run_jobs(batch, count, most, options);
  if (const int signal_number = stopping(); signal_number != 0) {
    std::signal(signal_number, SIG_DFL);
    std::raise(signal_number);
  }

  int failed = 0;
  int partial = 0;
  for (int i = 0; i < count; ++i) {
    failed += batch[i].status == 1 ? 1 : 0;
    partial += batch[i].status == 2 ? 1 : 0;
  }
  if (failed != 0 || partial != 0) {
    char written[64] = "";
    if (options.partial) std::snprintf(written, sizeof written, ", %d written partially", partial);
    pm_warning("%d of %d files not converted%s", failed, count, written);
  }
  return failed != 0 ? 1 : partial != 0 ? 2 : 0;
}
