/*
 * Presents a file as it would stand after a series of changes, without writing to either of the
 * two open files it reads. Writes are kept as runs in memory and laid over the file bytes at each
 * read, so a read passes through ReadModel first and LayRunOver after it. ImageAccess wraps the
 * image in the callbacks of a TargetAccess, so code that edits through that interface can work on
 * it. Fold drops the runs and moves the frontier up, after which the modified file supplies the
 * bytes below it.
 */
#include "apply/image.hpp"

#include <algorithm>

#include "apply/near_reads.hpp"
#include "platform/platform.hpp"

namespace {

// The image's own bytes, before the runs: the modified file below the
// frontier, the original from there, zeros past the original's end.
std::size_t ReadModel(const Image& image, std::int64_t at, std::span<unsigned char> bytes) {
  // Each turn takes one source's share. With frontier 100 and length 150, 80 bytes at 90 come as
  // 10 from the modified file, 50 from the original and 20 zeros. A short file read ends the loop
  // with the count so far.
  std::size_t done = 0;
  while (done < bytes.size()) {
    const std::int64_t here = at + static_cast<std::int64_t>(done);
    const auto rest = bytes.subspan(done);
    if (here >= image.length) {
      std::fill(rest.begin(), rest.end(), 0);
      return bytes.size();
    }
    std::FILE* from = here < image.frontier ? image.files.modified : image.files.original;
    const std::int64_t until = here < image.frontier ? image.frontier : image.length;
    const auto part = rest.first(
        static_cast<std::size_t>(std::min<std::int64_t>(until - here, std::ssize(rest))));
    std::size_t got = 0;
    if constexpr (kMakerPlans) {
      got = image.readsNear ? ReadNearAt(from, here, part) : ReadAt(from, here, part);
    } else {
      got = ReadAt(from, here, part);
    }
    done += got;
    if (got < part.size()) return done;
  }
  return done;
}

// Copies the part of `run` that lies in [at, at + bytes.size()).
void LayRunOver(std::int64_t at, std::span<unsigned char> bytes, std::int64_t runAt,
             std::span<const unsigned char> run) {
  // Without an overlap, from is not below to and nothing is copied. For 10 bytes at 100 and a
  // 3-byte run at 98, only position 100 is copied, from run[2].
  const std::int64_t from = std::max(at, runAt);
  const std::int64_t to = std::min(at + std::ssize(bytes), runAt + std::ssize(run));
  for (std::int64_t p = from; p < to; ++p) bytes[static_cast<std::size_t>(p - at)] =
      run[static_cast<std::size_t>(p - runAt)];
}

Image& ImageOf(void* self) { return *static_cast<Image*>(self); }

std::size_t ReadSelf(void* self, std::int64_t at, std::span<unsigned char> bytes) {
  return ImageReadAt(ImageOf(self), at, bytes);
}

// Adds [at, end) to the stretches, joining those it overlaps or touches.
std::size_t JoinStretch(std::span<WrittenStretch, kMostWrittenStretches> out, std::size_t count,
                       WrittenStretch added) {
  // One pass is enough because the stretches held never touch each other. Adding [20, 30) to [10,
  // 20) and [30, 40) grows to [10, 30), then to [10, 40), leaving one.
  if (added.at >= added.end) return count;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < count; ++i) {
    if (out[i].end < added.at || out[i].at > added.end) {
      out[kept++] = out[i];
    } else {
      added = {std::min(added.at, out[i].at), std::max(added.end, out[i].end)};
    }
  }
  out[kept++] = added;
  std::sort(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(kept),
            [](const WrittenStretch& a, const WrittenStretch& b) { return a.at < b.at; });
  return kept;
}

}  // namespace

Image NewImage(const Version& files, std::int64_t length) {
  if constexpr (kMakerPlans) ForgetNearReads();
  Image image;
  image.files = files;
  image.length = image.end = length;
  std::array<unsigned char, kSignatureBytes> start{};
  // A file too short to fill the signature buffer counts as not executable, so Fold never keeps a
  // checksum word for it.
  image.executable = ReadAt(files.original, 0, start) == start.size() && HasChecksumWord(start);
  return image;
}

bool InChecksumWord(bool executable, std::int64_t at) {
  return executable && at >= kChecksumOffset && at < kChecksumEnd;
}

std::size_t ImageReadAt(const Image& image, std::int64_t at, std::span<unsigned char> bytes) {
  if (at < 0 || at >= image.end) return 0;
  const auto count = static_cast<std::size_t>(
      std::min<std::int64_t>(image.end - at, std::ssize(bytes)));
  const auto wanted = bytes.first(count);
  const std::size_t got = ReadModel(image, at, wanted);
  if (got < count) return got;
  // The order decides who wins: the kept word covers the file bytes, then runs go on oldest first,
  // so the latest write to a byte shows.
  if (image.wordSet) LayRunOver(at, wanted, kChecksumOffset, image.word);
  for (std::size_t r = 0; r < image.runCount; ++r) {
    const ImageRun& run = image.runs[r];
    LayRunOver(at, wanted, run.at, std::span(run.bytes).first(run.count));
  }
  return count;
}

bool ImageWriteAt(Image& image, std::int64_t at, std::span<const unsigned char> bytes) {
  // A refused write leaves the image unchanged. Each accepted write uses up a run, even an empty
  // one or one that repeats an earlier position.
  if (at < 0 || image.runCount == image.runs.size() ||
      bytes.size() > image.runs[0].bytes.size()) {
    return false;
  }
  ImageRun& run = image.runs[image.runCount++];
  run.at = at;
  run.count = bytes.size();
  std::copy(bytes.begin(), bytes.end(), run.bytes.begin());
  // Only end grows here, not length, so a gap before a write past the end reads as zeros.
  image.end = std::max(image.end, at + std::ssize(bytes));
  return true;
}

void ImageSetLength(Image& image, std::int64_t length) {
  std::size_t kept = 0;
  for (std::size_t r = 0; r < image.runCount; ++r) {
    ImageRun run = image.runs[r];
    if (run.at >= length) continue;
    run.count = static_cast<std::size_t>(
        std::min<std::int64_t>(static_cast<std::int64_t>(run.count), length - run.at));
    image.runs[kept++] = run;
  }
  image.runCount = kept;
  image.end = length;
  // Length is only ever lowered here. After a cut to 50 and a growth to 80, bytes 50 to 79 read as
  // zeros instead of the old file bytes coming back.
  image.length = std::min(image.length, length);
  image.frontier = std::min(image.frontier, length);
}

PositionalSource ImageSource(Image& image) { return {&image, ReadSelf}; }

TargetAccess ImageAccess(Image& image) {
  TargetAccess io;
  // The callbacks keep a bare pointer, so the image must outlive the returned access and stay
  // where it is.
  io.self = &image;
  io.readAt = ReadSelf;
  io.writeAt = [](void* self, std::int64_t at, std::span<const unsigned char> bytes) {
    return ImageWriteAt(ImageOf(self), at, bytes);
  };
  io.length = [](void* self) -> std::optional<std::int64_t> { return ImageOf(self).end; };
  io.setLength = [](void* self, std::int64_t length) {
    ImageSetLength(ImageOf(self), length);
    return true;
  };
  io.sync = [](void*) { return true; };
  io.holdInterrupts = [] {};  // nothing of the user's is written
  return io;
}

void Fold(Image& image, std::int64_t frontier) {
  // The word is read before the runs are dropped, as a run may have written to it.
  if (image.executable && image.end >= kChecksumEnd) {
    ImageReadAt(image, kChecksumOffset, image.word);
    image.wordSet = true;
  }
  // Writes below the frontier must already be in the modified file, since later reads find them
  // only there.
  image.frontier = std::max(image.frontier, frontier);
  image.length = image.end;
  image.runCount = 0;
}

std::size_t WrittenStretches(const Image& image,
                             std::span<WrittenStretch, kMostWrittenStretches> out) {
  std::size_t count = 0;
  if (image.wordSet) count = JoinStretch(out, count, {kChecksumOffset, kChecksumEnd});
  for (std::size_t r = 0; r < image.runCount; ++r) {
    const ImageRun& run = image.runs[r];
    count = JoinStretch(out, count, {run.at, run.at + static_cast<std::int64_t>(run.count)});
  }
  for (std::size_t i = 0; i < count; ++i) out[i].end = std::min(out[i].end, image.end);
  return count;
}
