// tarnwell: marks wallet passes invalid in bulk through the Velrin pass service.
#include <unistd.h>

#include <cstddef>
#include <span>

#include "arguments.h"
#include "startup.h"

int main(int argc, char** argv) {
  const std::span<char* const> args(argv + 1, static_cast<std::size_t>(argc > 0 ? argc - 1 : 0));
  if (const auto status = tarnwell::HandleArguments(args, STDOUT_FILENO, STDERR_FILENO)) {
    return *status;
  }
  return tarnwell::Run(STDIN_FILENO, STDOUT_FILENO);
}
