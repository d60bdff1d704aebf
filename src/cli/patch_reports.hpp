// The applier's reports, on standard output, as patch prints them; patchset
// prints a failing member's report the same way. Each prints and ends
// nothing: the driver gives the status.
#pragma once

#include <cstdint>
#include <string_view>

#include "apply/description.hpp"
#include "apply/target.hpp"

// What was read, shown before anything is judged.
void EchoPatchDescription(const PatchLines& lines, std::int32_t offset,
                          std::string_view filename);
void ReportTargetNotOpened(std::string_view filename);
void ReportPatchFileNotOpened(std::string_view patchname);
void ReportPatchFileNotUsable(std::string_view patchname);
void ReportSearchFailed(SearchResult search);
void ReportFound(std::int64_t position);
void ReportWriteFailed(const WriteResult& result);
// The notice that closes every failure report.
void ReportSupportNotice();
