// Temporary files for tests that run side by side in many processes.
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>

// A new empty stream for reading and writing in binary mode, seekable, removed when it is
// closed or the process ends: std::tmpfile, except on Windows, where msvcrt's tmpfile gives
// the same names in every process, so that processes side by side take each other's files.
std::FILE* temporary_stream();

// A path in the temporary folder that no other process uses: `stem`, then this process's id.
std::filesystem::path temporary_path(const std::string& stem);
