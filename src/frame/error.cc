// The last-error text. Formatted into a fixed buffer so that reporting a
// failure, running out of memory included, can never fail itself.
#include <cstdarg>
#include <cstdio>

#include "frame/frame.h"

char s_error[LXR_ERROR_SIZE];

void lxr_error(const char *format, ...) {
  va_list args;
  va_start(args, format);
  // vsnprintf cuts at the buffer size and never allocates.
  std::vsnprintf(s_error, sizeof s_error, format, args);
  va_end(args);
}
