/*
 * Copies the arguments, program name included, and exits with RunKelvane's result.
 */
#include <string>
#include <vector>

#include "driver.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  return kv::RunKelvane(args);
}
