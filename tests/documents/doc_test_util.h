// Small helpers shared by the document tests: reading a document back as one
// comparable text.
#pragma once

#include <string>

#include "lexora.h"
#include "support/test_support.h"

// The stored text, or "<null> " followed by the error text when get fails.
inline std::string GetText(const char *index, const char *id) {
  const char *text = lexora_document_get(index, id);
  return text ? std::string(text) : "<null> " + std::string(lexora_last_error());
}


