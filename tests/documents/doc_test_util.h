// Small helpers shared by the document tests: reading a document back as one
// comparable text, and a search result with its only varying member masked.
#pragma once

#include <string>

#include "lexora.h"

// The stored text, or "<null> " followed by the error text when get fails.
inline std::string GetText(const char *index, const char *id) {
  const char *text = lexora_document_get(index, id);
  return text ? std::string(text) : "<null> " + std::string(lexora_last_error());
}

// The elapsed time is the one member that differs between equal searches.
// Hits come before it, so the last occurrence is the member itself.
inline std::string MaskTime(std::string result) {
  const std::string key = "\"processingTimeMs\":";
  size_t at = result.rfind(key);
  if (at == std::string::npos) return result;
  size_t from = at + key.size();
  size_t to = result.find(',', from);
  if (to == std::string::npos) return result;
  return result.replace(from, to - from, "T");
}

