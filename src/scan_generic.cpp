// The search's steps on processors without vector paths of their own:
// memchr, which the C library vectorises where it can, and the scalar
// linear scan.

#include "scan_parts.hpp"

namespace scan {

Scanners ScannersFor(Vectors) { return {NextCandidatePortable, LinearScanPortable}; }

}  // namespace scan

Vectors BestVectors() { return Vectors::kNone; }
