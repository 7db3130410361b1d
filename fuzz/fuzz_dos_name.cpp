// DOS name mapping: a mapped name never has a ".." component, never begins
// with "/", has no component beginning with a dot but "." itself, holds no
// control byte and is never longer than the member name.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tar/dos_name.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  char name[101] = {};
  std::size_t n = size < 100 ? size : 100;
  std::memcpy(name, data, n);
  std::string mapped;
  map_dos_name(name, mapped);
  if (mapped.size() > std::strlen(name))
    std::abort();
  if (!mapped.empty() && mapped[0] == '/')
    std::abort();
  for (char c : mapped) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
      std::abort();
  }
  std::size_t start = 0;
  while (start <= mapped.size()) {
    std::size_t end = mapped.find('/', start);
    if (end == std::string::npos)
      end = mapped.size();
    if (end - start > 1 && mapped[start] == '.')
      std::abort();
    start = end + 1;
  }
  return 0;
}
