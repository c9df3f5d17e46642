// Placeholder.
#include "velrin/http.h"
