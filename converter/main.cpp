// The entry: the command line, then one conversion.
#include <cstdint>
#include <cstdlib>
#include <limits>

#include "converter/convert.hpp"
#include "sgi/header.hpp"
#include "support/pm.hpp"

namespace {

constexpr const char* usage_text = "[-verbose] [-channel n] [sgifile]";
constexpr ProgramHelp help = {
    usage_text,
    "  -verbose     report the image's size, channels, compression and name\n"
    "  -noverbose   cancel -verbose\n"
    "  -channel n   write channel n (0 is the first) alone, as a PGM graymap\n"
    "  -alpha       keep alpha: gray or RGB with alpha as a PAM image\n"
    "  -fullrange   ignore the header's sample range: maxval 255 or 65535, samples as stored\n"
    "  sgifile      the SGI image to read; standard input when absent or -\n"};

// Base-10, leading white space and one sign accepted, saturating at the 32-bit limits.
// Accepted when at least one digit was read and the value is 0 or more.
bool parse_channel(const char* text, std::int32_t& channel) {
  char* end = nullptr;
  const long long value = std::strtoll(text, &end, 10);
  constexpr long long lowest = std::numeric_limits<std::int32_t>::min();
  constexpr long long highest = std::numeric_limits<std::int32_t>::max();
  channel = static_cast<std::int32_t>(value < lowest ? lowest : value > highest ? highest : value);
  return end != text && channel >= 0;
}

}  // namespace

int main(int argc, char** argv) {
  pnm_init(&argc, argv, help);

  std::int32_t selected_channel = -1;
  int index = 1;
  // The count and the vector are read afresh at each use: pnm_init may have changed both.
  while (index < argc && argv[index][0] == '-' && argv[index][1] != '\0') {
    const char* option = argv[index];
    if (pm_keymatch(option, "-verbose", 2) != 0) {
      verbose = static_cast<std::uint16_t>(verbose + 1);
    } else if (pm_keymatch(option, "-noverbose", 4) != 0) {
      verbose = 0;
    } else if (pm_keymatch(option, "-channel", 2) != 0) {
      ++index;
      if (index == argc || !parse_channel(argv[index], selected_channel)) pm_usage(usage_text);
    } else if (pm_keymatch(option, "-alpha", 2) != 0) {
      keep_alpha = true;
    } else if (pm_keymatch(option, "-fullrange", 2) != 0) {
      full_range = true;
    } else {
      pm_usage_error(usage_text, "unrecognized option '%s'", pm_shown_text(option));
    }
    ++index;
  }

  if (keep_alpha && selected_channel >= 0) pm_error("-alpha cannot be combined with -channel");
  if (keep_alpha && pm_plain_requested()) pm_error("-alpha cannot be combined with -plain");

  // The terminal checks come before anything is read: the output's first, then, once the
  // name tells what the input is, the input's. Only plain output is text; PAM has no plain
  // form.
  const bool binary_output = !pm_plain_requested();
  if (binary_output && pm_is_terminal(stdout))
    pm_error("not writing a binary image to a terminal; redirect standard output or use -plain");

  std::FILE* in = stdin;
  if (index < argc) {
    in = pm_openr(argv[index]);
    ++index;
  }
  // Surplus arguments are refused only after the name was opened.
  if (index != argc)
    pm_usage_error(usage_text, "unexpected argument '%s' after the file name", pm_shown_text(argv[index]));
  if (in == stdin && pm_is_terminal(stdin))
    pm_error("not reading an image from a terminal; name an SGI file or redirect standard input");

  convert(in, selected_channel);
  pm_close(in);
  return 0;
}
