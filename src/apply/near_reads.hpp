// ReadAt through a few stretches of the files that the calling thread
// keeps: the maker reads the same few hundred bytes around each change many
// times over, and each ReadAt is a call into the system. Reads of more than
// a stretch's worth go to ReadAt. Only in builds with room for them
// (kMakerPlans); the others read with ReadAt.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <span>

std::size_t ReadNearAt(std::FILE* file, std::int64_t at, std::span<unsigned char> bytes);
// A file closed and another opened may meet the same FILE pointer: a new
// image forgets what was kept.
void ForgetNearReads();
