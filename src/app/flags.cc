#include "app/flags.h"
// Built with the foundation.
