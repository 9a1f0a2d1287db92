// Reading and checking the header: order of checks, dimension rules, verbose report.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "sgi/header.hpp"
#include "sgi/fault.hpp"
#include "sgi/source.hpp"
#include "support/platform.hpp"
#include "tests/support/fatal.hpp"
#include "tests/support/sgi_builder.hpp"
#include "tests/support/table.hpp"

namespace {

// The header as a conversion reads it from `in`.
const ImageHeader& parse_from(std::FILE* in, const ConversionOptions& options) {
  // The Source ends with this function, yet callers read the returned header afterwards, so the
  // reference must point to a header that lives outside it.
  Source source(in, nullptr, false);
  return parse_header(source, options);
}

// Designated initializers have to follow the order of declaration, so moving a member breaks the
// table below. Fields a row leaves out keep the defaults of SgiFields; several rows rely on these,
// such as those expecting ysize 1 without setting it.
struct HeaderCase {
  const char* name;
  SgiFields fields;
  std::int32_t selected_channel = -1;
  bool keep_alpha = false;
  // A row that sets this is judged by the message alone; its other expectations are not compared.
  std::string error = "";      // the fatal message, or "" for a header that passes
  // The channel note depends on the options too: 4 channels print it by default, but not with
  // alpha kept or one channel selected, and 5 channels print it even with alpha. With dimension 1,
  // two channels print nothing.
  std::string messages = "";   // what is printed on standard error
  // Dimension 1 forces ysize to 1 and leaves zsize alone (7 and 3 become 1 and 3). Dimension 2
  // keeps ysize and forces zsize to 1. Dimension 3 with a single channel turns into 2.
  std::uint16_t dimension = 0;  // after the dimension rules, for a header that passes
  std::uint16_t ysize = 0;
  std::uint16_t zsize = 0;
};

// The instantiated cases run as suite "Table/Header", apart from the plain tests of suite
// "Header", so a filter on "Header.*" leaves the table out.
class Header : public testing::TestWithParam<HeaderCase> {};

TEST_P(Header, ChecksInOrderAndAppliesTheDimensionRules) {
  const HeaderCase& c = GetParam();
  std::FILE* in = stream_of(sgi_header(c.fields));
  // Stays null when parsing ends in a fatal error, since the assignment in the lambda is then
  // never reached.
  const ImageHeader* header = nullptr;
  ConversionOptions options;
  options.selected_channel = c.selected_channel;
  options.alpha = c.keep_alpha;
  testing::internal::CaptureStderr();
  const std::string error = fatal_text([&] { header = &parse_from(in, options); });
  // Ends the capture before the first expectation; GoogleTest allows only one capture of standard
  // error at a time.
  const std::string printed = testing::internal::GetCapturedStderr();
  EXPECT_EQ(error, c.error);
  if (c.error.empty()) {
    EXPECT_EQ(printed, c.messages);
    // A row that should pass but failed has no header to look at, so the test stops here instead
    // of dereferencing null.
    ASSERT_NE(header, nullptr);
    EXPECT_EQ(header->dimension, c.dimension);
    EXPECT_EQ(header->ysize, c.ysize);
    EXPECT_EQ(header->zsize, c.zsize);
  }
  std::fclose(in);
}

// The order of checks shows in rows that break two rules at once: storage 5 with precision 0
// reports the compression, colormap 1 with dimension 0 the pixel data. Precision is printed as a
// signed byte, 200 as 200 - 256 = -56, while dimension 65535 stays unsigned.
INSTANTIATE_TEST_SUITE_P(
    Table, Header,
    testing::Values(
        HeaderCase{.name = "swapped_magic", .fields = {.magic = 0xDA01},
                   .error = "bad magic number - not an SGI image"},
        HeaderCase{.name = "storage_before_precision", .fields = {.storage = 5, .bpc = 0},
                   .error = "unknown compression type"},
        HeaderCase{.name = "storage_255_is_not_negative", .fields = {.storage = 255},
                   .error = "unknown compression type"},
        HeaderCase{.name = "precision_0", .fields = {.bpc = 0},
                   .error = "illegal precision value 0 (only 1-2 allowed)"},
        HeaderCase{.name = "precision_200_prints_signed", .fields = {.bpc = 200},
                   .error = "illegal precision value -56 (only 1-2 allowed)"},
        HeaderCase{.name = "colormap_256", .fields = {.colormap = 256},
                   .error = "unsupported non-normal pixel data"},
        HeaderCase{.name = "colormap_before_dimension", .fields = {.dimension = 0, .colormap = 1},
                   .error = "unsupported non-normal pixel data"},
        HeaderCase{.name = "dimension_0", .fields = {.dimension = 0},
                   .error = "illegal dimension value 0 (only 1-3 allowed)"},
        HeaderCase{.name = "dimension_65535_prints_unsigned", .fields = {.dimension = 65535},
                   .error = "illegal dimension value 65535 (only 1-3 allowed)"},
        HeaderCase{.name = "two_channels_first_alone", .fields = {.ysize = 2, .zsize = 2},
                   .messages = "sgi2anymap: 2-channel image, using only the first channel\n",
                   .dimension = 3, .ysize = 2, .zsize = 2},
        HeaderCase{.name = "two_channels_one_selected", .fields = {.zsize = 2}, .selected_channel = 1,
                   .dimension = 3, .ysize = 1, .zsize = 2},
        HeaderCase{.name = "two_channels_with_alpha", .fields = {.zsize = 2}, .keep_alpha = true,
                   .dimension = 3, .ysize = 1, .zsize = 2},
        HeaderCase{.name = "dimension_1_two_channels_says_nothing", .fields = {.dimension = 1, .zsize = 2},
                   .dimension = 1, .ysize = 1, .zsize = 2},
        HeaderCase{.name = "four_channels_with_alpha", .fields = {.zsize = 4}, .keep_alpha = true,
                   .dimension = 3, .ysize = 1, .zsize = 4},
        HeaderCase{.name = "five_channels_with_alpha", .fields = {.zsize = 5}, .keep_alpha = true,
                   .messages = "sgi2anymap: 5-channel image, using only first 4 channels\n",
                   .dimension = 3, .ysize = 1, .zsize = 5},
        HeaderCase{.name = "no_channels_with_alpha_as_without", .fields = {.zsize = 0}, .keep_alpha = true,
                   .messages = "sgi2anymap: 0-channel image, using only first 3 channels\n",
                   .dimension = 3, .ysize = 1, .zsize = 0},
        HeaderCase{.name = "dimension_1_keeps_zsize", .fields = {.dimension = 1, .ysize = 7, .zsize = 3},
                   .dimension = 1, .ysize = 1, .zsize = 3},
        HeaderCase{.name = "dimension_2_one_channel", .fields = {.dimension = 2, .ysize = 7, .zsize = 3},
                   .dimension = 2, .ysize = 7, .zsize = 1},
        HeaderCase{.name = "dimension_3_one_channel_becomes_2", .fields = {.ysize = 7, .zsize = 1},
                   .dimension = 2, .ysize = 7, .zsize = 1},
        HeaderCase{.name = "four_channels", .fields = {.ysize = 2, .zsize = 4},
                   .messages = "sgi2anymap: 4-channel image, using only first 3 channels\n",
                   .dimension = 3, .ysize = 2, .zsize = 4},
        HeaderCase{.name = "four_channels_one_selected", .fields = {.ysize = 2, .zsize = 4}, .selected_channel = 3,
                   .dimension = 3, .ysize = 2, .zsize = 4},
        HeaderCase{.name = "no_channels", .fields = {.zsize = 0},
                   .messages = "sgi2anymap: 0-channel image, using only first 3 channels\n",
                   .dimension = 3, .ysize = 1, .zsize = 0},
        HeaderCase{.name = "sizes_0_and_inverted_range_pass",
                   .fields = {.xsize = 0, .ysize = 0, .zsize = 3, .pixmin = 9, .pixmax = 1},
                   .dimension = 3, .ysize = 0, .zsize = 3}),
    case_name<HeaderCase>);

// A header cut short is "premature EOF", unless its first two bytes were read and are no SGI
// magic number: then it is no SGI image at all (a short text file, a web page).
TEST(Header, ShortInputIsPrematureEofUnlessItsMagicIsWrong) {
  // 474 is 0x01DA, and 0xDA01 is the same two bytes swapped. One byte is too few to judge the
  // magic number, so even the swapped one gives "premature EOF" at length 1; from length 2 on the
  // wrong magic wins.
  const struct {
    std::uint16_t magic;
    std::size_t length;
    const char* error;
  } cases[] = {{474, 0, "premature EOF"},      {0xDA01, 1, "premature EOF"},
               {474, 2, "premature EOF"},      {474, 511, "premature EOF"},
               {0xDA01, 2, "bad magic number - not an SGI image"},
               {0x3C21, 77, "bad magic number - not an SGI image"},
               {0xDA01, 511, "bad magic number - not an SGI image"}};
  for (const auto& c : cases) {
    // Precision 7 is illegal as well, so "premature EOF" at 511 bytes shows that a cut header is
    // reported before its precision is checked.
    Bytes bytes = sgi_header({.magic = c.magic, .bpc = 7});
    bytes.resize(c.length);
    std::FILE* in = stream_of(bytes);
    EXPECT_EQ(fatal_text([&] { parse_from(in, {}); }), c.error) << c.magic << " " << c.length;
    std::fclose(in);
  }
}

TEST(Header, UnreadableInputIsReadErrorWithItsReason) {
  // A stream whose descriptor is closed under it: its first read fails, on every system.
  std::FILE* in = stream_of(sgi_header({}));
  // This closes only the descriptor; the FILE still takes itself for open. It has to come before
  // anything is read, or buffered bytes could satisfy the read.
  ASSERT_EQ(close(fileno(in)), 0);
  EXPECT_EQ(fatal_text([&] { parse_from(in, {}); }), "read error: Bad file descriptor");
  std::fclose(in);
}

TEST(Header, VerboseReportsAfterTheDimensionRulesAndCutsTheNameAt79) {
  // Fills the name field to its last byte, leaving no room for a terminating zero.
  const std::string long_name(80, 'n');
  std::FILE* in = stream_of(sgi_header({.storage = 1, .xsize = 5, .ysize = 6, .zsize = 4, .name = long_name.c_str()}));
  ConversionOptions options;
  options.verbose = 2;
  testing::internal::CaptureStderr();
  const ImageHeader& header = parse_from(in, options);
  const std::string printed = testing::internal::GetCapturedStderr();
  // The channel note comes first because the dimension rules run before the report. The raster
  // line still gives the 4 channels stored, not the 3 used.
  EXPECT_EQ(printed,
            "sgi2anymap: 4-channel image, using only first 3 channels\n"
            "sgi2anymap: raster size 5x6, 4 channels\n"
            "sgi2anymap: compression: 1 = RLE\n"
            "sgi2anymap: 1 byte per sample, header range 0..255\n"
            "sgi2anymap: Image name: \"" + long_name.substr(0, 79) + "\"\n");
  // The cut is made in the header itself, not just in the printed text.
  EXPECT_EQ(header.name[79], '\0');
  std::fclose(in);
}

TEST(Header, WithoutVerboseTheNameKeepsAllEightyBytes) {
  // The temporary string lives until the end of this whole statement, long enough for the header
  // to be built from its pointer.
  std::FILE* in = stream_of(sgi_header({.name = std::string(80, 'n').c_str()}));
  const ImageHeader& header = parse_from(in, {});
  // Without verbose the name may have no terminating zero, so it must not be read as a C string.
  EXPECT_EQ(header.name[79], 'n');
  std::fclose(in);
}

TEST(Header, VerboseTellsTheSampleSizeAndTheRangeAsStored) {
  // 70000 does not fit in 16 bits: the range is printed as the header holds it, not clipped to the
  // sample size.
  std::FILE* in = stream_of(sgi_header({.bpc = 2, .pixmin = -32768, .pixmax = 70000}));
  ConversionOptions options;
  options.verbose = 1;
  testing::internal::CaptureStderr();
  parse_from(in, options);
  const std::string printed = testing::internal::GetCapturedStderr();
  // Only this stretch is compared; the raster line before it and the name itself are left open.
  EXPECT_NE(printed.find("sgi2anymap: compression: 0 = none\nsgi2anymap: 2 bytes per sample, header range "
                         "-32768..70000\nsgi2anymap: Image name: "),
            std::string::npos)
      << printed;
  std::fclose(in);
}

TEST(StorageLabel, LooksAtTheLowByte) {
  EXPECT_STREQ(storage_label(0), "none");
  EXPECT_STREQ(storage_label(1), "RLE");
  // 0x101 has low byte 1, so the set bit above it does not matter.
  EXPECT_STREQ(storage_label(0x101), "RLE");
  EXPECT_STREQ(storage_label(2), "unknown");
}

TEST(AllocOrFail, ZeroGivesNoBlockAndTooMuchNamesTheFullSize) {
  EXPECT_EQ(alloc_or_fail(0), nullptr);
  // The first factor makes the product 64-bit; 65535 * 65535 alone would overflow a 32-bit int.
  // The result, 4294836225 * 8000 = 34358689800000, must appear in the message uncut.
  EXPECT_EQ(fatal_text([] { alloc_or_fail(std::int64_t{65535} * 65535 * 8 * 1000); }),
            "out of memory allocating 34358689800000 bytes");
}

}  // namespace
