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
#include "sgi/bands.hpp"
#include "sgi/fault.hpp"
#include "sgi/header.hpp"
#include "support/memory_limit.hpp"
#include "support/platform.hpp"
#include "support/pm.hpp"
#include "support/team.hpp"

#if SGI2ANYMAP_WINDOWS
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#include <poll.h>
#include <sys/mman.h>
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
  FileId input;
  bool output_known;  // whether the output exists, `existing` its identity
  FileId existing;
  bool helped;               // whether its image is large enough for its conversion to start helpers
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

// The processors for the conversion of an image large enough for helpers (large_image), when
// it takes more than one: at least 3 (on 2 it runs none), and at most the 5 threads it runs,
// the writing one and its helpers.
constexpr std::uint32_t helped_share = 3;
constexpr std::uint32_t most_helped_share = 5;

// FOLDER/NAME.pnm for `job`'s file, NAME its name without its folder and its last
// extension; look_at_input puts the extension of its kind in place of "pnm".
void name_output(Job& job, const char* folder) {
  const char* const base = job.name + folder_length(job.name);
  const char* const dot = std::strrchr(base, '.');
  const std::size_t stem = dot != nullptr && dot != base ? static_cast<std::size_t>(dot - base) : std::strlen(base);
  const std::size_t folder_bytes = std::strlen(folder);
  const bool separate = folder_bytes > 0 && std::strchr(path_separators, folder[folder_bytes - 1]) == nullptr;
  const std::size_t leaf_at = folder_bytes + (separate ? 1 : 0);
  job.output = static_cast<char*>(alloc_or_fail(static_cast<std::int64_t>(leaf_at + stem + 5)));
  std::memcpy(job.output, folder, folder_bytes);
  if (separate) job.output[folder_bytes] = '/';
  std::memcpy(job.output + leaf_at, base, stem);
  std::memcpy(job.output + leaf_at + stem, ".pnm", 5);
  job.leaf = job.output + leaf_at;
}

// The kind of the output of `job`'s file, from the first bytes of its header, as the
// extension of job.output: "pgm", "ppm" or "pam" as loaded_channels makes it; "pnm" for a
// file that is not regular, which only its conversion may read. job.writes is false when the
// header will be refused at these bytes: a file that cannot be opened or holds fewer, no
// magic number, no dimension 1 to 3, no channel to write; and for a folder. Then the identity of the output,
// when it exists.
void look_at_input(Job& job, const ConversionOptions& options) {
  bool regular = false;
  job.input_known = file_id_of(job.name, job.input, regular);
  job.writes = job.input_known && !regular && !is_folder(job.name);
  if (!job.writes) {
    std::uint8_t bytes[12];
    std::FILE* const in = open_file(job.name, "rb");
    const std::size_t got = in != nullptr ? std::fread(bytes, 1, sizeof bytes, in) : 0;
    if (in != nullptr) std::fclose(in);
    const auto field = [&](int at) { return static_cast<std::uint16_t>(bytes[at] << 8 | bytes[at + 1]); };
    if (got != sizeof bytes || field(0) != sgi_magic || field(4) < 1 || field(4) > 3) return;
    // The dimension rules of parse_header: one channel below dimension 3.
    ImageHeader header{};
    header.zsize = field(4) == 3 ? field(10) : std::uint16_t{1};
    const std::uint32_t depth = loaded_channels(header, options);
    if (options.selected_channel >= static_cast<std::int32_t>(header.zsize) || depth == 0) return;
    job.writes = true;
    const std::uint16_t ysize = field(4) == 1 ? std::uint16_t{1} : field(8);
    job.helped = std::int64_t{field(6)} * ysize * depth * (bytes[3] == 2 ? 2 : 1) >= large_image;
    std::memcpy(std::strrchr(job.output, '.') + 1, depth == 1 ? "pgm" : depth == 3 ? "ppm" : "pam", 3);
  }
  job.output_known = file_id_of(job.output, job.existing, regular);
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

bool identity_before(const FileId& a, const FileId& b) {
  return a.device != b.device ? a.device < b.device : a.number < b.number;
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
    if (!jobs[i].writes || !jobs[i].output_known) continue;
    const FileId& output = jobs[i].existing;
    const auto at = std::lower_bound(inputs, inputs + known, output,
                                     [](const Job* a, const FileId& b) { return identity_before(a->input, b); });
    if (at == inputs + known || identity_before(output, (*at)->input)) continue;
    pm_warning("'%s' would be written as '%s', which is the input '%s'", jobs[i].shown, pm_shown_text(jobs[i].output),
               (*at)->shown);
    ++conflicts;
  }
  if (conflicts != 0) pm_error("nothing converted, for the conflicts above");
  std::free(inputs);
  std::free(order);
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
// the conversion's own "PROGRAM: ", then its note. The lines are cut in place.
void print_job(Job& job) {
  if (job.message_bytes > 0 && job.messages[job.message_bytes - 1] != '\n') add_messages(job, "\n", 1);
  char* line = job.messages;
  char* const end = job.messages + job.message_bytes;
  while (line < end) {
    auto* const line_end = static_cast<char*>(std::memchr(line, '\n', static_cast<std::size_t>(end - line)));
    *line_end = '\0';
    const char* const prefix_end = std::strstr(line, ": ");
    pm_warning("%s: %s", job.shown, prefix_end != nullptr ? prefix_end + 2 : line);
    line = line_end + 1;
  }
  if (job.note[0] != '\0') pm_warning("%s: %s", job.shown, job.note);
}

// A conversion ended with `status`, as its process's exit status.
void end_job(Job& job, int status) {
  job.done = true;
  job.status = status == 0 || status == 2 ? status : 1;
}

// The signal that stops the batch, once one came; stored and loaded atomically, since on
// Windows the handler runs on a thread of its own.
int stop_signal = 0;

int stopping() {
  return __atomic_load_n(&stop_signal, __ATOMIC_SEQ_CST);
}

// A conversion that could not start.
void fail_to_start(Job& job, const char* reason) {
  std::snprintf(job.note, sizeof job.note, "cannot start its conversion: %s", reason);
  end_job(job, 1);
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

// The command line of this program for `job`'s file alone, in UTF-16.
wchar_t* command_line(const Job& job, const ConversionOptions& options) {
  char* line = nullptr;
  std::size_t room = 0;
  std::size_t used = 0;
  append_argument(line, room, used, "sgi2anymap");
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
  wchar_t* const wide = wide_text(line);
  std::free(line);
  return wide;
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
  static wchar_t program[32768];
  if (program[0] == L'\0' && GetModuleFileNameW(nullptr, program, sizeof program / sizeof program[0]) == 0)
    return false;
  SECURITY_ATTRIBUTES inherited{sizeof inherited, nullptr, TRUE};
  HANDLE read_end = nullptr;
  HANDLE write_end = nullptr;
  // Room for all that a conversion prints: the pipe is read as it fills, but seldom.
  if (CreatePipe(&read_end, &write_end, &inherited, 1 << 20) == 0) return false;
  SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
  const HANDLE null = CreateFileA(null_device, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                  &inherited, OPEN_EXISTING, 0, nullptr);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = null;
  startup.hStdOutput = null;
  startup.hStdError = write_end;
  PROCESS_INFORMATION process{};
  wchar_t* const line = command_line(job, options);
  const bool started = line != nullptr && CreateProcessW(program, line, nullptr, nullptr, TRUE, CREATE_SUSPENDED,
                                                         nullptr, nullptr, &startup, &process) != 0;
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

void run_jobs(Job* jobs, int count, std::uint32_t most, std::uint32_t processors, const ConversionOptions& options) {
  most = std::min<std::uint32_t>(most, MAXIMUM_WAIT_OBJECTS);  // what one wait takes
  std::uint32_t in_use = 0;                                    // the processors of the conversions running
  DWORD_PTR all = 0;
  DWORD_PTR system = 0;
  if (GetProcessAffinityMask(GetCurrentProcess(), &all, &system) == 0) all = 0;
  unsigned next_processor = 0;
  on_stop_signals(stop);
  auto* const running = static_cast<Job**>(alloc_or_fail(std::int64_t{most} * std::int64_t{sizeof(Job*)}));
  auto* const handles = static_cast<HANDLE*>(alloc_or_fail(std::int64_t{most} * std::int64_t{sizeof(HANDLE)}));
  std::uint32_t live = 0;
  int started = 0;
  int printed = 0;
  while (printed < count) {
    while (stopping() == 0 && live < most && started < count &&
           (live == 0 || in_use + jobs[started].processors <= processors)) {
      Job& job = jobs[started];
      if (!start_job(job, options, processor_share(all, job.processors, next_processor))) {
        // Tried again once another has ended, or failed when none runs.
        if (live > 0) break;
        fail_to_start(job, "the system refused a process");
      } else {
        running[live++] = &job;
        in_use += job.processors;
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
      in_use -= job.processors;
      running[i] = running[--live];
    }
  }
  for (; printed < count; ++printed)
    if (jobs[printed].done && !jobs[printed].interrupted) print_job(jobs[printed]);
}

// look_at_input for each of the `count` files.
void look_at_inputs(Job* jobs, int count, std::uint32_t, const ConversionOptions& options) {
  for (int i = 0; i < count; ++i) look_at_input(jobs[i], options);
}

#else

// One file's conversion, in the process of its own: as -output FILE writes it.
int convert_file(const char* input, const char* output, const ConversionOptions& options) {
  std::FILE* const out = pm_create_output(output);
  std::FILE* const in = pm_openr(input);
  pm_refuse_input_as_output(in);
  const int status = convert(in, out, options);
  pm_close(in);
  pm_finish_output(out);
  return status;
}

// The files are converted by `most` workers, forked first, each of which forks the process
// of one file after another: the cost of a fork is then shared out among them. Where there are
// as many workers as processors, each is kept to a processor of its own, which a conversion of
// more than one leaves. A worker takes
// the next file not taken (Queue), and tells the batch of each file (Record): when its
// conversion starts, and when it has ended, with what it printed.
struct Queue {
  int next;        // the next file to take, fetched and added atomically
  int stop;        // nonzero: take no more
  int in_use;      // the processors that the conversions running hold, taken and given back
  int processors;  // atomically, never more than this
};

// Takes `share` of the queue's processors, waiting while fewer are free; false once the batch
// stops.
bool take_processors(Queue& queue, int share) {
  for (;;) {
    int in_use = __atomic_load_n(&queue.in_use, __ATOMIC_SEQ_CST);
    if (in_use + share <= queue.processors) {
      if (__atomic_compare_exchange_n(&queue.in_use, &in_use, in_use + share, false, __ATOMIC_SEQ_CST,
                                      __ATOMIC_SEQ_CST))
        return true;
      continue;
    }
    if (__atomic_load_n(&queue.stop, __ATOMIC_SEQ_CST) != 0 || stopping() != 0) return false;
    // Those who hold them are converting files large enough to take far longer than this.
    const timespec pause{0, 1000000};
    nanosleep(&pause, nullptr);
  }
}

struct Record {
  std::int32_t index;
  std::int32_t status;          // -1: started; otherwise as one conversion's, 0, 1 or 2
  std::int32_t signal_number;   // the signal that ended it, or 0
  std::int32_t start_error;     // the errno of a process that could not be made, or 0
  std::uint32_t message_bytes;  // that many bytes of what it printed follow
};

// A byte is written to wake_pipe[1] when a signal stops the batch.
int wake_pipe[2] = {-1, -1};
// In a worker: the conversion running, which a signal that stops the batch is passed on to.
pid_t conversion = 0;

void stop(int signal_number) {
  __atomic_store_n(&stop_signal, signal_number, __ATOMIC_SEQ_CST);
  const char byte = 0;
  const ssize_t written = write(wake_pipe[1], &byte, 1);
  static_cast<void>(written);  // a full pipe has bytes to wake the loop already
}

void stop_worker(int signal_number) {
  __atomic_store_n(&stop_signal, signal_number, __ATOMIC_SEQ_CST);
  const pid_t running = __atomic_load_n(&conversion, __ATOMIC_SEQ_CST);
  if (running > 0) kill(running, signal_number);
}

bool write_all(int descriptor, const void* bytes, std::size_t size) {
  const auto* at = static_cast<const char*>(bytes);
  while (size > 0) {
    const ssize_t written = write(descriptor, at, size);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    at += written;
    size -= static_cast<std::size_t>(written);
  }
  return true;
}

// Reads `size` bytes; false at the end of the pipe or on a fault.
bool read_all(int descriptor, void* bytes, std::size_t size) {
  auto* at = static_cast<char*>(bytes);
  while (size > 0) {
    const ssize_t got = read(descriptor, at, size);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    at += got;
    size -= static_cast<std::size_t>(got);
  }
  return true;
}

// Starts the process that converts `job`'s file, its standard error into a pipe whose end is
// left in job.pipe, and tells the batch through `records`; -1 when it cannot be started, which
// is told as the file's end.
pid_t start_conversion(Job& job, int index, int records, const ConversionOptions& options) {
  Record record{index, -1, 0, 0, 0};
  write_all(records, &record, sizeof record);
  int ends[2];
  hold_interrupts(true);
  const pid_t process = pipe2(ends, O_CLOEXEC) == 0 ? fork() : -1;
  if (process == 0) {
    on_stop_signals(SIG_DFL);
    hold_interrupts(false);
    dup2(ends[1], STDERR_FILENO);
    if (job.processors > 1) release_processor();
    share_processors(job.processors);
    const int status = convert_file(job.name, job.output, options);
    // Its streams are closed by then: nothing is left for the exit handlers to do. Standard
    // error is closed first, so that the worker goes on while this process ends.
    close(STDERR_FILENO);
    _exit(status);
  }
  const int error = errno;
  __atomic_store_n(&conversion, process, __ATOMIC_SEQ_CST);
  hold_interrupts(false);
  if (process > 0) {
    close(ends[1]);
    job.pipe = ends[0];
    return process;
  }
  record.status = 1;
  record.start_error = error;
  write_all(records, &record, sizeof record);
  return -1;
}

// Takes what the conversion of `job` prints, up to the end of its pipe.
void take_messages(Job& job) {
  char block[4096];
  for (;;) {
    const ssize_t got = read(job.pipe, block, sizeof block);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    add_messages(job, block, static_cast<std::size_t>(got));
  }
  close(job.pipe);
}

// Waits for the process of `job`'s conversion to end, and tells the batch of it.
void finish_conversion(const Job& job, int index, pid_t process, int records) {
  // Its pipe has ended: its output is in place or it has gone, and no signal is passed on to a
  // number that another process may take once this one is waited for.
  __atomic_store_n(&conversion, 0, __ATOMIC_SEQ_CST);
  int raw = 0;
  while (waitpid(process, &raw, 0) < 0 && errno == EINTR) {
  }
  Record record{index, 1, 0, 0, static_cast<std::uint32_t>(job.message_bytes)};
  if (WIFSIGNALED(raw)) record.signal_number = WTERMSIG(raw);
  if (WIFEXITED(raw) && (WEXITSTATUS(raw) == 0 || WEXITSTATUS(raw) == 2)) record.status = WEXITSTATUS(raw);
  write_all(records, &record, sizeof record);
  write_all(records, job.messages, job.message_bytes);
}

// A worker: the next file not taken, as long as there is one and no signal stopped the batch.
[[noreturn]] void work(Job* jobs, int count, Queue& queue, int records, const ConversionOptions& options) {
  on_stop_signals(stop_worker);
  for (;;) {
    if (__atomic_load_n(&queue.stop, __ATOMIC_SEQ_CST) != 0 || stopping() != 0) break;
    const int index = __atomic_fetch_add(&queue.next, 1, __ATOMIC_SEQ_CST);
    if (index >= count) break;
    const auto share = static_cast<int>(jobs[index].processors);
    if (!take_processors(queue, share)) break;
    const pid_t process = start_conversion(jobs[index], index, records, options);
    if (process >= 0) {
      take_messages(jobs[index]);
      finish_conversion(jobs[index], index, process, records);
    }
    __atomic_fetch_sub(&queue.in_use, share, __ATOMIC_SEQ_CST);
  }
  _exit(0);
}

// Takes a worker's next record into `jobs`; false at the end of its pipe.
bool take_record(Job* jobs, int count, int records, int& current) {
  Record record{};
  if (!read_all(records, &record, sizeof record) || record.index < 0 || record.index >= count) return false;
  Job& job = jobs[record.index];
  if (record.status < 0) {
    current = record.index;
    return true;
  }
  if (current == record.index) current = -1;
  char block[4096];
  for (std::uint32_t left = record.message_bytes; left > 0;) {
    const std::uint32_t size = std::min<std::uint32_t>(left, sizeof block);
    if (!read_all(records, block, size)) return false;
    add_messages(job, block, size);
    left -= size;
  }
  if (record.start_error != 0) fail_to_start(job, std::strerror(record.start_error));
  job.interrupted = record.signal_number != 0 && record.signal_number == stopping();
  if (record.signal_number != 0 && !job.interrupted)
    std::snprintf(job.note, sizeof job.note, "ended by signal %d (%s)", record.signal_number,
                  strsignal(record.signal_number));
  end_job(job, record.status);
  return true;
}

// A file as a process that looks at some of the files passes it on: its Job after
// look_at_input, and the extension that look_at_input gave its output.
struct Look {
  bool done;  // whether the file was looked at
  char extension[3];
  Job job;
};

// The files a process looks at, at least: fewer are looked at by this one alone.
constexpr int files_to_look_at = 100;

// look_at_input for each of the `count` files, by up to `processors` processes side by side
// (forked, so that no helper thread is left mapped for every later fork), each file that
// none of them looked at by this one.
void look_at_inputs(Job* jobs, int count, std::uint32_t processors, const ConversionOptions& options) {
  const int processes = std::min(static_cast<int>(processors), count / files_to_look_at);
  const auto bytes = static_cast<std::size_t>(count) * sizeof(Look);
  void* const shared =
      processes > 1 ? mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0) : MAP_FAILED;
  auto* const looks = shared != MAP_FAILED ? static_cast<Look*>(shared) : nullptr;
  if (looks != nullptr) {
    auto* const lookers = static_cast<pid_t*>(alloc_or_fail(std::int64_t{processes} * std::int64_t{sizeof(pid_t)}));
    for (int p = 0; p < processes; ++p) {
      lookers[p] = fork();
      if (lookers[p] != 0) continue;
      for (int i = p; i < count; i += processes) {
        Look& look = looks[i];
        look.job = jobs[i];
        look_at_input(look.job, options);
        std::memcpy(look.extension, std::strrchr(look.job.output, '.') + 1, 3);
        look.done = true;
      }
      _exit(0);
    }
    for (int p = 0; p < processes; ++p)
      while (lookers[p] > 0 && waitpid(lookers[p], nullptr, 0) < 0 && errno == EINTR) {
      }
    std::free(lookers);
  }
  for (int i = 0; i < count; ++i) {
    if (looks == nullptr || !looks[i].done) {
      look_at_input(jobs[i], options);
      continue;
    }
    // The same names: only the output's extension was written, in that process's memory.
    jobs[i] = looks[i].job;
    std::memcpy(std::strrchr(jobs[i].output, '.') + 1, looks[i].extension, 3);
  }
  if (looks != nullptr) munmap(shared, bytes);
}

void run_jobs(Job* jobs, int count, std::uint32_t most, std::uint32_t processors, const ConversionOptions& options) {
  void* const shared = mmap(nullptr, sizeof(Queue), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (shared == MAP_FAILED || pipe2(wake_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
    pm_error("cannot start the conversions: %s", std::strerror(errno));
  auto& queue = *static_cast<Queue*>(shared);
  queue = Queue{0, 0, 0, static_cast<int>(processors)};
  on_stop_signals(stop);
  // Each worker's pipe of records, the file it converts (-1 for none) and its process.
  auto* const ready = static_cast<pollfd*>(alloc_or_fail((std::int64_t{most} + 1) * std::int64_t{sizeof(pollfd)}));
  auto* const current = static_cast<int*>(alloc_or_fail(std::int64_t{most} * std::int64_t{sizeof(int)}));
  auto* const workers = static_cast<pid_t*>(alloc_or_fail(std::int64_t{most} * std::int64_t{sizeof(pid_t)}));
  std::uint32_t live = 0;
  for (std::uint32_t w = 0; w < most; ++w) {
    int ends[2];
    hold_interrupts(true);
    const pid_t worker = pipe2(ends, O_CLOEXEC) == 0 ? fork() : -1;
    if (worker == 0) {
      close(ends[0]);
      hold_interrupts(false);
      // A conversion of one processor then runs where its worker waits for it, none woken on
      // another, idle one as the processes fork and end. Only where the workers take every
      // processor: fewer would all be kept to the first ones, which another batch's would share.
      if (most >= processors) keep_to_processor(w);
      work(jobs, count, queue, ends[1], options);
    }
    if (worker > 0) {
      close(ends[1]);
      ready[live] = {ends[0], POLLIN, 0};
      current[live] = -1;
      workers[live++] = worker;
    }
    hold_interrupts(false);
    if (worker < 0 && live == 0) pm_error("cannot start the conversions: %s", std::strerror(errno));
    if (worker < 0) break;
  }
  int printed = 0;
  bool passed_on = false;
  while (live > 0) {
    if (stopping() != 0 && !passed_on) {
      __atomic_store_n(&queue.stop, 1, __ATOMIC_SEQ_CST);
      for (std::uint32_t w = 0; w < live; ++w) kill(workers[w], stopping());
      passed_on = true;
    }
    ready[live] = {wake_pipe[0], POLLIN, 0};
    if (poll(ready, live + 1, -1) < 0) continue;
    char bytes[64];
    while (read(wake_pipe[0], bytes, sizeof bytes) > 0) {
    }
    for (std::uint32_t w = live; w-- > 0;) {
      if (ready[w].revents == 0) continue;
      ready[w].revents = 0;
      if (take_record(jobs, count, ready[w].fd, current[w])) continue;
      // A worker that ended with a file unfinished: that file failed.
      close(ready[w].fd);
      while (waitpid(workers[w], nullptr, 0) < 0 && errno == EINTR) {
      }
      if (current[w] >= 0 && stopping() == 0) {
        Job& job = jobs[current[w]];
        std::snprintf(job.note, sizeof job.note, "its conversion ended unfinished");
        end_job(job, 1);
      }
      --live;
      ready[w] = ready[live];
      current[w] = current[live];
      workers[w] = workers[live];
    }
    for (; printed < count && jobs[printed].done; ++printed) print_job(jobs[printed]);
  }
  // Files that no worker took, all workers having ended.
  for (int i = printed; i < count && stopping() == 0; ++i) {
    if (jobs[i].done) continue;
    std::snprintf(jobs[i].note, sizeof jobs[i].note, "its conversion could not start");
    end_job(jobs[i], 1);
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
    name_output(batch[i], folder);
  }
  const std::uint32_t processors = usable_processors();
  look_at_inputs(batch, count, processors, options);
  refuse_conflicts(batch, count);

  // No more at once than there are processors, whatever -jobs asks: each runs a thread at least.
  const std::uint32_t most = std::min({jobs != 0 ? jobs : processors, processors, static_cast<std::uint32_t>(count)});
  // Each conversion's share of the processors, so that those running at once never hold more
  // than there are: files too small for helpers share them out among the jobs; the others take
  // one, or more, and then fewer of them run at once than -jobs allows.
  int helped = 0;
  for (int i = 0; i < count; ++i) helped += batch[i].helped ? 1 : 0;
  const std::uint32_t small_share = std::max(std::uint32_t{1}, processors / most);
  // The share of each of `running` large files at once: one, with no helpers, where more of
  // them run than half the processors, so that every processor converts a file of its own.
  const auto large_share = [&](std::uint32_t running) {
    if (processors < helped_share) return small_share;
    const std::uint32_t each = processors / running;
    return each == 1 ? 1 : std::clamp(each, helped_share, std::min(most_helped_share, processors));
  };
  // The large files after the last full round of `most` of them share out the processors
  // among themselves, which the round before leaves.
  const auto rounds_of = static_cast<int>(most);
  const int tail = helped > rounds_of ? helped % rounds_of : 0;
  const std::uint32_t round_share = helped == 0 ? 0 : large_share(std::min(most, static_cast<std::uint32_t>(helped)));
  const std::uint32_t tail_share = tail == 0 ? 0 : large_share(static_cast<std::uint32_t>(tail));
  for (int i = 0, large = 0; i < count; ++i) {
    const bool in_tail = batch[i].helped && large++ >= helped - tail;
    batch[i].processors = !batch[i].helped ? small_share : in_tail ? tail_share : round_share;
  }
  keep_process_memory_limit();
  run_jobs(batch, count, most, processors, options);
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
  if (options.partial && (failed != 0 || partial != 0)) {
    pm_warning("%d of %d files not converted, %d written partially", failed, count, partial);
  } else if (failed != 0) {
    pm_warning("%d of %d files not converted", failed, count);
  }
  return failed != 0 ? 1 : partial != 0 ? 2 : 0;
}
