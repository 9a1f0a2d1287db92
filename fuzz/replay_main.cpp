// Runs a fuzz target's LLVMFuzzerTestOneInput over files, without libFuzzer, so that the
// targets also build with GCC and their inputs run as ordinary tests.
//
//   replay [--append=B,B,...] PATH...
//
// A PATH that is a directory stands for every regular file in it, in name order. With
// --append, each file is also run once more per listed byte (decimal) put after its end:
// the convert target takes its last byte as options, and a sample file then runs whole,
// once per channel choice. Ends with status 1 when a path is missing or no file was run;
// a target that finds a fault aborts.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

std::vector<std::uint8_t> contents(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::uint8_t> parse_bytes(std::string_view list) {
  std::vector<std::uint8_t> bytes;
  while (!list.empty()) {
    const std::size_t comma = std::min(list.find(','), list.size());
    const std::string item(list.substr(0, comma));
    bytes.push_back(static_cast<std::uint8_t>(std::strtoul(item.c_str(), nullptr, 10)));
    list.remove_prefix(comma == list.size() ? comma : comma + 1);
  }
  return bytes;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::uint8_t> suffixes;
  std::vector<std::filesystem::path> files;
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    if (argument.starts_with("--append=")) {
      suffixes = parse_bytes(argument.substr(9));
      continue;
    }
    const std::filesystem::path path = argument;
    if (std::filesystem::is_directory(path)) {
      std::vector<std::filesystem::path> found;
      for (const auto& entry : std::filesystem::directory_iterator(path))
        if (entry.is_regular_file()) found.push_back(entry.path());
      std::sort(found.begin(), found.end());
      files.insert(files.end(), found.begin(), found.end());
    } else if (std::filesystem::is_regular_file(path)) {
      files.push_back(path);
    } else {
      std::fprintf(stderr, "replay: no such file or directory: %s\n", argv[i]);
      return 1;
    }
  }

  std::size_t runs = 0;
  for (const auto& path : files) {
    std::vector<std::uint8_t> input = contents(path);
    std::fprintf(stderr, "replay: %s\n", path.string().c_str());
    LLVMFuzzerTestOneInput(input.data(), input.size());
    ++runs;
    for (const std::uint8_t suffix : suffixes) {
      input.push_back(suffix);
      LLVMFuzzerTestOneInput(input.data(), input.size());
      input.pop_back();
      ++runs;
    }
  }
  std::fprintf(stderr, "replay: %zu runs over %zu files\n", runs, files.size());
  return files.empty() ? 1 : 0;
}
