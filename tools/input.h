// Splitting one input of "lexora add" into documents, each with its place in
// the input: the input is one JSON object, a JSON array of objects, or one
// JSON object per line.
#pragma once

#include <yyjson.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace cli {

// A bad input, with its place already in the message ("FILE:LINE: ...").
struct InputError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct InputDoc {
  std::string text;  // one JSON object
  uint64_t ordinal;  // 1-based position among the input's documents
  uint64_t line;     // 1-based line where it starts; 0 when not known
};

class InputReader {
 public:
  // `name` is how messages call the input. Throws InputError when the input
  // as a whole is unusable (empty, or an array or object that does not parse).
  InputReader(std::string name, std::string text);
  ~InputReader();
  InputReader(const InputReader &) = delete;
  InputReader &operator=(const InputReader &) = delete;

  // The next document, or false at the end. Throws InputError for a line or
  // element that is not a JSON object.
  bool next(InputDoc *doc);

  const std::string &name() const { return name_; }
  uint64_t total_documents() const { return total_; }
  uint64_t total_bytes() const { return text_.size(); }
  // Bytes of the input up to the end of the last document handed out.
  uint64_t bytes_done() const;
  // "line 7" or "element 7": where `doc` lies (starts).
  std::string place(const InputDoc &doc) const;
  // The same for the documents from `first` to `last`: "lines 3-9".
  std::string range(const InputDoc &first, const InputDoc &last) const;

 private:
  enum class Form { kObject, kArray, kLines };

  // `line` 0: err.pos is an offset into the whole text. Otherwise it is one
  // into that line, which was parsed from `indent` bytes after its start.
  [[noreturn]] void parse_error(const yyjson_read_err &err, size_t indent,
                                uint64_t line) const;

  std::string name_;
  std::string text_;
  Form form_ = Form::kLines;
  yyjson_doc *doc_ = nullptr;   // the parsed object or array
  yyjson_arr_iter elements_{};  // kArray: the next element
  uint64_t total_ = 0;
  uint64_t done_ = 0;  // documents handed out
  size_t cursor_ = 0;  // kLines: offset of the next line
  uint64_t line_ = 0;  // kLines: number of the line at cursor_, minus 1
};

// True when `json`, one JSON object, has the member `key` with a string or
// number value: what the library requires of a document's primary key.
bool has_primary_key(std::string_view json, const std::string &key);

}  // namespace cli
