// The search's steps on processors without vector paths of their own:
// memchr, which the C library vectorises where it can, comparisons a
// machine word at a time, and the scalar linear scan.

#include "apply/scan_parts.hpp"

namespace scan {

Scanners ScannersFor(Vectors) { return {NextCandidatePortable, LinearScanPortable, FirstMismatchPortable}; }

}  // namespace scan

Vectors BestVectors() { return Vectors::kNone; }
