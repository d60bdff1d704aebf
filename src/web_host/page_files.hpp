// The files of a run on the page: each of the page's files as the run sees
// it, an image of its original with what the run writes laid over it
// (apply/image.hpp), from which the page puts the download together by the
// same rules; and the files the maker makes, small and kept whole in
// memory. Each is open through a stream of its own, and the host's calls on
// files (platform.hpp) are answered here.
#pragma once

#include <cstdio>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "apply/image.hpp"

// One of the page's files as this run sees it: the image of its original,
// read through a stream of its own that nothing writes to.
struct PageFile {
  std::FILE* original = nullptr;  // none until the run opens the file
  Image image;
};

struct MadeFile {
  std::string name;
  std::vector<unsigned char> bytes;
};

// What the run has opened of the page's files, by their place in the page's
// list (the rest have no original yet), and the files it has made.
const std::vector<PageFile>& PageFiles();
const std::list<std::shared_ptr<MadeFile>>& MadeFiles();
