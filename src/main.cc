#include <cstdio>

#include "build_info.h"

int main() {
  std::printf("The Velmora Tosser version %s\r\n", kv::kVersion);
  return 0;
}
