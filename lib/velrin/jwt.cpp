// Placeholder.
#include "velrin/jwt.h"
