// Placeholder.
#include "velrin/json_reader.h"
