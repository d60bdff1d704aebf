// The page's files as the worker's readers give them (web/reads.js): found
// by the name the page gave them, read in place a block at a time, never
// written. Each call out to the readers pauses and resumes the whole
// program, so small reads are served from a stretch read ahead.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

// The page's file of that name, by its place in the page's list; -1 where
// the page has none.
int FindPageFile(const char* name);
std::int64_t PageFileLength(int input);
// The file's own bytes from `position`: fewer where it ends, none where
// the browser cannot read it (it was changed or removed since it was
// picked).
std::size_t ReadPageFile(int input, std::int64_t position, std::span<unsigned char> bytes);
