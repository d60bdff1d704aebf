// Build step for PATCH.EXE, run on the build machine: sets the checksum word
// at offset 18 of the MZ header so that all the file's 16-bit words, low
// byte first, add up to FFFF. The tool checks its own patches by that rule.
//   exe_checksum <file>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: exe_checksum <file>\n");
    return 2;
  }
  std::vector<unsigned char> bytes;
  {
    std::ifstream in(argv[1], std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  if (bytes.size() < 28 || bytes[0] != 'M' || bytes[1] != 'Z') {
    std::fprintf(stderr, "%s: not an MZ executable\n", argv[1]);
    return 1;
  }
  bytes[18] = bytes[19] = 0;
  unsigned sum = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    sum += i % 2 == 0 ? bytes[i] : bytes[i] * 256u;
  }
  const auto word = static_cast<std::uint16_t>(0xFFFF - (sum & 0xFFFF));
  bytes[18] = static_cast<unsigned char>(word & 0xFF);
  bytes[19] = static_cast<unsigned char>(word >> 8);
  std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  return out ? 0 : 1;
}
