// Placeholder.
#include "velrin/passes.h"
