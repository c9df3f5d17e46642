// Placeholder.
#include "velrin/api.h"
