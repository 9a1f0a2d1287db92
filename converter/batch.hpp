// Many files in one run (-outdir DIR FILE...), each converted in a process of its own.
#pragma once

#include <cstdint>

#include "sgi/header.hpp"

// Converts each of the `count` files `names` into the folder `folder`, as -output writes one
// file (whole or not at all), as NAME.EXT: NAME the file's name without its folder and its
// last extension (a leading dot starts no extension), EXT "pgm", "ppm" or "pam" as the first
// bytes of its header and `options` make its output, or "pnm" for a file that is read once,
// by its conversion (a pipe, a device), whose kind cannot be known beforehand.
//
// Before anything is converted, `folder` must be a folder ("cannot use 'DIR' as -outdir:
// REASON"), and no two files may write one output nor any output be one of the inputs: each
// such pair is told of on a line of its own, then the run ends with "nothing converted, for
// the conflicts above". A file whose header will be refused at those first bytes writes
// nothing, and takes part in no conflict.
//
// Each file is converted in a process of its own (on POSIX systems a fork of this one, on
// Windows this program with the one-file command line), at most `jobs` at once and never more
// than usable_processors (0: as many), with the processors shared out among them, so that a
// fault of one, a crash too, changes nothing of another's outcome. Every line a conversion prints is
// printed as "PROGRAM: FILE: TEXT", FILE as names are shown, each file's lines together, in
// the order of `names`; a conversion that ends without a status of its own is told of as
// "FILE: ended by signal N (NAME)" (on Windows "FILE: ended with status 0xHHHHHHHH").
// Then, when any file failed or was written partially, "N of M files not converted" (and
// ", K written partially" under options.partial), whatever -quiet says.
//
// SIGINT, SIGTERM and SIGHUP stop the batch: no conversion is started after them, those
// running are ended by the same signal (each removes its temporary file), the lines of those
// that finished are printed, and the run ends by the signal.
//
// Returns the exit status: 1 when any file failed, otherwise 2 when any was written
// partially, otherwise 0.
int convert_batch(const char* folder, char* const* names, int count, std::uint32_t jobs,
                  const ConversionOptions& options);
