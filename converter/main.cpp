// The entry: the command line, then one conversion, or a batch of them (-outdir).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "converter/batch.hpp"
#include "converter/convert.hpp"
#include "sgi/header.hpp"
#include "support/pm.hpp"

namespace {

constexpr const char* usage_text =
    "[-verbose] [-noverbose] [-channel n] [-alpha] [-fullrange] [-partial] [-output file] [sgifile] | "
    "... [-jobs n] -outdir dir sgifile...";
constexpr ProgramHelp help = {
    usage_text,
    "  -verbose       report the image's size, channels, compression, sample size and range, and name\n"
    "  -noverbose     cancel -verbose\n"
    "  -channel n     write channel n (0 is the first) alone, as a PGM graymap\n"
    "  -alpha         keep alpha: gray or RGB with alpha as a PAM image\n"
    "  -fullrange     ignore the header's sample range: maxval 255 or 65535, samples as stored\n"
    "  -partial       write what a damaged file still holds, missing samples as 0; exit status 2\n"
    "  -output file   write the image to file, whole or not at all, instead of standard output\n"
    "  -outdir dir    write each sgifile's image to dir as NAME.pgm, .ppm or .pam, each whole or not at all\n"
    "  -jobs n        with -outdir: convert at most n files at once (default: one per processor)\n"
    "  sgifile        the SGI image to read; standard input when absent or -\n"};

// A whole number of 0 or more, in base 10: leading white space and one sign accepted, nothing
// after the digits; saturating at the 32-bit limit, so that a huge channel fails the channel
// check and a huge job count means as many as there are files.
bool parse_number(const char* text, std::int32_t& value) {
  char* end = nullptr;
  const long long number = std::strtoll(text, &end, 10);
  if (end == text || *end != '\0' || number < 0) return false;
  constexpr long long highest = std::numeric_limits<std::int32_t>::max();
  value = static_cast<std::int32_t>(number > highest ? highest : number);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  pnm_init(&argc, argv, help);

  ConversionOptions options;
  const char* output = nullptr;
  const char* folder = nullptr;
  std::int32_t jobs = 0;
  int index = 1;
  // The count and the vector are read afresh at each use: pnm_init may have changed both.
  while (index < argc && argv[index][0] == '-' && argv[index][1] != '\0') {
    const char* option = argv[index];
    if (std::strcmp(option, "--") == 0) {
      ++index;
      break;
    }
    if (pm_keymatch(option, "-verbose", 2) != 0) {
      options.verbose = static_cast<std::uint16_t>(options.verbose + 1);
    } else if (pm_keymatch(option, "-noverbose", 4) != 0) {
      options.verbose = 0;
    } else if (pm_keymatch(option, "-channel", 2) != 0) {
      ++index;
      if (index == argc) pm_usage_error(usage_text, "-channel needs a number");
      if (!parse_number(argv[index], options.selected_channel))
        pm_usage_error(usage_text, "-channel needs a number 0 or more, not '%s'", pm_shown_text(argv[index]));
    } else if (pm_keymatch(option, "-alpha", 2) != 0) {
      options.alpha = true;
    } else if (pm_keymatch(option, "-fullrange", 2) != 0) {
      options.full_range = true;
    } else if (pm_keymatch(option, "-partial", 3) != 0) {
      options.partial = true;
    } else if (pm_keymatch(option, "-output", 2) != 0) {
      ++index;
      if (index == argc) pm_usage_error(usage_text, "-output needs a file name");
      output = argv[index];
    } else if (pm_keymatch(option, "-outdir", 5) != 0) {
      ++index;
      if (index == argc) pm_usage_error(usage_text, "-outdir needs a folder name");
      folder = argv[index];
    } else if (pm_keymatch(option, "-jobs", 2) != 0) {
      ++index;
      if (index == argc) pm_usage_error(usage_text, "-jobs needs a number");
      if (!parse_number(argv[index], jobs) || jobs == 0)
        pm_usage_error(usage_text, "-jobs needs a number 1 or more, not '%s'", pm_shown_text(argv[index]));
    } else {
      pm_usage_error(usage_text, "unrecognized option '%s'", pm_shown_text(option));
    }
    ++index;
  }

  if (options.alpha && options.selected_channel >= 0) pm_error("-alpha cannot be combined with -channel");
  if (options.alpha && pm_plain_requested()) pm_error("-alpha cannot be combined with -plain");

  if (folder != nullptr) {
    if (output != nullptr) pm_usage_error(usage_text, "-outdir cannot be combined with -output");
    if (index == argc) pm_usage_error(usage_text, "-outdir needs at least one sgifile");
    for (int i = index; i < argc; ++i)
      if (std::strcmp(argv[i], "-") == 0)
        pm_usage_error(usage_text, "-outdir cannot read standard input ('-'); name it ./- for a file of that name");
    return convert_batch(folder, argv + index, argc - index, static_cast<std::uint32_t>(jobs), options);
  }
  if (jobs != 0) pm_usage_error(usage_text, "-jobs needs -outdir");

  // The output is settled before anything is read: a named file is created (a temporary one
  // beside it), or standard output passes its terminal check. Then, once the name tells what
  // the input is, the input's terminal check. Only plain output is text; PAM has no plain form.
  std::FILE* out = stdout;
  if (output != nullptr && std::strcmp(output, "-") != 0) {
    out = pm_create_output(output);
  } else if (!pm_plain_requested() && pm_is_terminal(stdout)) {
    pm_error("not writing a binary image to a terminal; redirect standard output or use -plain");
  }

  std::FILE* in = stdin;
  if (index < argc) {
    in = pm_openr(argv[index]);
    options.input_name = argv[index];
    ++index;
  }
  // Surplus arguments are refused only after the name was opened.
  if (index != argc)
    pm_usage_error(usage_text, "unexpected argument '%s' after the file name", pm_shown_text(argv[index]));
  if (in == stdin && pm_is_terminal(stdin))
    pm_error("not reading an image from a terminal; name an SGI file or redirect standard input");
  if (out != stdout) pm_refuse_input_as_output(in);

  const int status = convert(in, out, options);
  pm_close(in);
  if (out != stdout) pm_finish_output(out);
  return status;
}
