/* The shared library is a shell over the internal library, linked whole;
 * the version script keeps exactly the eleven lexora_ functions exported. */
#include "lexora.h"
