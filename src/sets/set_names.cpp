#include "sets/set_names.hpp"

#include "apply/description.hpp"
#include "common/text.hpp"

namespace {

// Where a numbered name's number goes: before the extension of the last
// part of the name, if it has one.
std::size_t NumberAt(std::string_view given) {
  const std::size_t dot = given.rfind('.');
  return dot != std::string_view::npos && dot > FolderLength(given) ? dot : given.size();
}

}  // namespace

bool PatchName(const PatchNames& names, std::size_t index, Name& name) {
  std::string_view base = names.given;
  std::string_view extension;
  if (names.count > 1) {
    extension = Part(base, NumberAt(base));
    base = Part(base, 0, NumberAt(base));
  }
  NumberDigits digits{};
  const std::string_view number =
      names.count > 1 ? NumberText(static_cast<std::int64_t>(index + 1), 10, digits) : "";
  return JoinName({base, number, extension}, name);
}
