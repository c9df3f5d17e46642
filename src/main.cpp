// tarnwell: marks wallet passes invalid in bulk through the Velrin pass service.
#include <unistd.h>

#include "startup.h"

int main() { return tarnwell::Run(STDIN_FILENO, STDOUT_FILENO); }
