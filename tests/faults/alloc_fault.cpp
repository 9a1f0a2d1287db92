// Allocation faults, preloaded into the program (LD_PRELOAD) by the fault-injection test.
//
// Counts the calls of malloc, calloc and realloc made from the start of main on, and makes
// the one numbered by FAULT_ALLOC_FAIL (1 is the first) return NULL with errno ENOMEM; every
// other call goes to the C library's allocator. Main is found by standing in for
// __libc_start_main, which the program's start-up code calls with main's address: the
// counting begins in a wrapper around main, so what the dynamic loader and the C library
// allocate before main is not counted. FAULT_ALLOC_LOG names a file that receives the
// line "failed N SIZE" when the call numbered N, asking SIZE bytes, fails, and at exit the
// line "allocations TOTAL malloc M calloc C realloc R".
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* block, std::size_t size);
}

namespace {

using Main = int (*)(int, char**, char**);
using Start = int (*)(Main, int, char**, void (*)(), void (*)(), void (*)(), void*);

enum Kind { malloc_call, calloc_call, realloc_call };

Main program_main = nullptr;
bool armed = false;
unsigned long fail_at = 0;
const char* log_path = nullptr;
unsigned long total = 0;
unsigned long calls[3] = {};

// Appends one line to the log with plain system calls, which allocate nothing.
void log_line(const char* format, ...) __attribute__((format(printf, 1, 2)));
void log_line(const char* format, ...) {
  if (log_path == nullptr) return;
  char line[128];
  va_list args;
  va_start(args, format);
  const int length = std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  const int fd = open(log_path, O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (fd < 0) return;
  if (write(fd, line, static_cast<std::size_t>(length)) != length) std::abort();
  close(fd);
}

// Counts the call; true when it is the one to fail.
bool fails(Kind kind, std::size_t size) {
  if (!armed) return false;
  ++calls[kind];
  if (++total != fail_at) return false;
  log_line("failed %lu %zu\n", total, size);
  errno = ENOMEM;
  return true;
}

int counted_main(int argc, char** argv, char** envp) {
  const char* fail = std::getenv("FAULT_ALLOC_FAIL");
  fail_at = fail != nullptr ? std::strtoul(fail, nullptr, 10) : 0;
  log_path = std::getenv("FAULT_ALLOC_LOG");
  armed = true;
  return program_main(argc, argv, envp);
}

// Runs at exit, also after std::exit from a fatal message.
__attribute__((destructor)) void report_counts() {
  armed = false;
  log_line("allocations %lu malloc %lu calloc %lu realloc %lu\n", total, calls[malloc_call], calls[calloc_call],
           calls[realloc_call]);
}

}  // namespace

extern "C" {

void* malloc(std::size_t size) noexcept {
  return fails(malloc_call, size) ? nullptr : __libc_malloc(size);
}

void* calloc(std::size_t count, std::size_t size) noexcept {
  return fails(calloc_call, count * size) ? nullptr : __libc_calloc(count, size);
}

void* realloc(void* block, std::size_t size) noexcept {
  return fails(realloc_call, size) ? nullptr : __libc_realloc(block, size);
}

int __libc_start_main(Main main, int argc, char** argv, void (*init)(), void (*fini)(), void (*rtld_fini)(),
                      void* stack_end) {
  const auto start = reinterpret_cast<Start>(dlsym(RTLD_NEXT, "__libc_start_main"));
  program_main = main;
  return start(counted_main, argc, argv, init, fini, rtld_fini, stack_end);
}

}  // extern "C"
