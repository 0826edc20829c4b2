// The input forms of "lexora add". The form is decided once: text starting
// with '[' is an array; text that parses whole as one object is that object;
// text whose first value is followed by a line break is one object per line.
// Anything else is reported at the place where the JSON reader gave up, so a
// broken pretty-printed object is named by its line and column and not
// mistaken for a broken line of a line-per-object file.
#include "input.h"

#include <cstdlib>
#include <cstring>
#include <utility>

namespace cli {

namespace {

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

yyjson_doc *read_json(const char *data, size_t len, yyjson_read_flag flags,
                      yyjson_read_err *err) {
  // Without YYJSON_READ_INSITU the reader does not write to its input.
  return yyjson_read_opts(const_cast<char *>(data), len, flags, nullptr, err);
}

}  // namespace

InputReader::InputReader(std::string name, std::string text)
    : name_(std::move(name)), text_(std::move(text)) {
  if (text_.rfind("\xEF\xBB\xBF", 0) == 0) text_.erase(0, 3);  // a byte-order mark
  size_t start = 0;
  while (start < text_.size() && is_space(text_[start])) ++start;
  if (start == text_.size())
    throw InputError(name_ + ": no JSON documents (the input is empty)");

  yyjson_read_err err;
  doc_ = read_json(text_.data(), text_.size(), 0, &err);
  if (doc_ != nullptr) {
    yyjson_val *root = yyjson_doc_get_root(doc_);
    if (yyjson_is_arr(root)) {
      form_ = Form::kArray;
      total_ = yyjson_arr_size(root);
      elements_ = yyjson_arr_iter_with(root);
      return;
    }
    if (yyjson_is_obj(root)) {
      form_ = Form::kObject;
      total_ = 1;
      return;
    }
    yyjson_doc_free(doc_);  // no destructor runs for a constructor that throws
    doc_ = nullptr;
    throw InputError(name_ +
                     ": not a JSON object, an array of objects or one object per line");
  }
  if (text_[start] != '[') {
    yyjson_read_err first_err;
    yyjson_doc *first = read_json(text_.data() + start, text_.size() - start,
                                  YYJSON_READ_STOP_WHEN_DONE, &first_err);
    if (first != nullptr) {
      size_t end = start + yyjson_doc_get_read_size(first);
      yyjson_doc_free(first);
      while (end < text_.size() && text_[end] != '\n' && is_space(text_[end])) ++end;
      if (end < text_.size() && text_[end] == '\n') {
        form_ = Form::kLines;
        for (size_t p = 0; p < text_.size();) {
          size_t nl = text_.find('\n', p);
          if (nl == std::string::npos) nl = text_.size();
          for (size_t q = p; q < nl; ++q)
            if (!is_space(text_[q])) {
              ++total_;
              break;
            }
          p = nl + 1;
        }
        return;
      }
    }
  }
  parse_error(err, 0, 0);
}

InputReader::~InputReader() {
  yyjson_doc_free(doc_);
}

void InputReader::parse_error(const yyjson_read_err &err, size_t indent,
                              uint64_t line) const {
  uint64_t column = 1;
  if (line == 0) {  // a position in the whole text
    line = 1;
    for (size_t i = 0; i < err.pos && i < text_.size(); ++i) {
      if (text_[i] == '\n') {
        ++line;
        column = 1;
      } else {
        ++column;
      }
    }
  } else {
    column = indent + err.pos + 1;  // the line was parsed from its first non-blank byte
  }
  throw InputError(name_ + ":" + std::to_string(line) + ":" + std::to_string(column) +
                   ": invalid JSON: " + err.msg);
}

bool InputReader::next(InputDoc *doc) {
  if (form_ == Form::kObject) {
    if (done_ == 1) return false;
    size_t begin = 0, end = text_.size();
    while (is_space(text_[begin])) ++begin;
    while (is_space(text_[end - 1])) --end;
    uint64_t line = 1;
    for (size_t i = 0; i < begin; ++i) line += text_[i] == '\n';
    *doc = {text_.substr(begin, end - begin), ++done_, line};
    return true;
  }
  if (form_ == Form::kArray) {
    if (done_ == total_) return false;
    yyjson_val *element = yyjson_arr_iter_next(&elements_);
    ++done_;
    if (!yyjson_is_obj(element))
      throw InputError(name_ + ": element " + std::to_string(done_) +
                       ": not a JSON object");
    size_t len = 0;
    char *text = yyjson_val_write(element, 0, &len);
    if (text == nullptr)
      throw InputError(name_ + ": element " + std::to_string(done_) +
                       ": cannot be written");
    *doc = {std::string(text, len), done_, 0};
    std::free(text);
    return true;
  }
  while (cursor_ < text_.size()) {
    size_t nl = text_.find('\n', cursor_);
    if (nl == std::string::npos) nl = text_.size();
    size_t line_start = cursor_, begin = cursor_, end = nl;
    cursor_ = nl + 1;
    ++line_;
    while (begin < end && is_space(text_[begin])) ++begin;
    while (end > begin && is_space(text_[end - 1])) --end;
    if (begin == end) continue;  // blank lines separate nothing
    yyjson_read_err err;
    yyjson_doc *line_doc = read_json(text_.data() + begin, end - begin, 0, &err);
    if (line_doc == nullptr) parse_error(err, begin - line_start, line_);
    bool object = yyjson_is_obj(yyjson_doc_get_root(line_doc));
    yyjson_doc_free(line_doc);
    if (!object)
      throw InputError(name_ + ":" + std::to_string(line_) + ": not a JSON object");
    *doc = {text_.substr(begin, end - begin), ++done_, line_};
    return true;
  }
  return false;
}

uint64_t InputReader::bytes_done() const {
  switch (form_) {
    case Form::kObject:
      return done_ ? text_.size() : 0;
    case Form::kArray:
      return total_ ? text_.size() * done_ / total_ : text_.size();
    case Form::kLines:
      return cursor_ < text_.size() ? cursor_ : text_.size();
  }
  return 0;
}

std::string InputReader::place(const InputDoc &doc) const {
  switch (form_) {
    case Form::kObject:
      return "line " + std::to_string(doc.line);
    case Form::kArray:
      return "element " + std::to_string(doc.ordinal);
    case Form::kLines:
      return "line " + std::to_string(doc.line);
  }
  return "";
}

std::string InputReader::range(const InputDoc &first, const InputDoc &last) const {
  if (form_ == Form::kObject || first.ordinal == last.ordinal) return place(first);
  if (form_ == Form::kArray)
    return "elements " + std::to_string(first.ordinal) + "-" +
           std::to_string(last.ordinal);
  return "lines " + std::to_string(first.line) + "-" + std::to_string(last.line);
}

bool has_primary_key(std::string_view json, const std::string &key) {
  yyjson_doc *doc = read_json(json.data(), json.size(), 0, nullptr);
  yyjson_val *value = yyjson_obj_getn(yyjson_doc_get_root(doc), key.data(), key.size());
  bool ok = yyjson_is_str(value) || yyjson_is_num(value);
  yyjson_doc_free(doc);
  return ok;
}

}  // namespace cli
