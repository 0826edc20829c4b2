// Helpers of the side-by-side benchmark; see bench_util.h.
#include "bench_util.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <system_error>

#include <yyjson.h>

namespace bench {

double now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double median(std::vector<double> v) {
  // The argument is a copy, so sorting it leaves the caller's samples in measured order.
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double p99(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  // Nearest rank counts from 1: 150 samples give ceil(148.5) = 149, so index 148. With 5 samples
  // the rank is 5, which is simply the largest.
  size_t rank = static_cast<size_t>(std::ceil(0.99 * static_cast<double>(v.size())));
  return v[std::max<size_t>(rank, 1) - 1];
}

CorpusReader::CorpusReader(const std::string &path) {
  file_ = std::fopen(path.c_str(), "rb");
}

CorpusReader::~CorpusReader() {
  if (file_) std::fclose(static_cast<FILE *>(file_));
  // getline allocates and grows this buffer with malloc, so it is released with free; it is still
  // null if no line was read.
  std::free(buf_);
}

// The file must be open: callers test ok() first, since a null stream is not checked here.
bool CorpusReader::next_line(std::string *line) {
  for (;;) {
    ssize_t n = getline(&buf_, &cap_, static_cast<FILE *>(file_));
    // A read error ends the stream just as the end of the file does.
    if (n < 0) return false;
    while (n > 0 && (buf_[n - 1] == '\n' || buf_[n - 1] == '\r')) --n;
    if (n == 0) continue;  // blank lines are not documents
    line->assign(buf_, static_cast<size_t>(n));
    return true;
  }
}

// Counts the lines next_line would return, so blank ones are left out, and a file that cannot be
// opened counts as 0.
uint64_t count_lines(const std::string &path) {
  CorpusReader reader(path);
  uint64_t n = 0;
  std::string line;
  while (reader.ok() && reader.next_line(&line)) ++n;
  return n;
}

namespace {

// The text of a member value as lexora's tokenizer would read it: strings as
// they are, numbers and booleans by their JSON text, arrays joined by spaces.
std::string value_text(yyjson_val *v) {
  if (yyjson_is_str(v)) return std::string(yyjson_get_str(v), yyjson_get_len(v));
  if (yyjson_is_arr(v)) {
    std::string out;
    size_t i, n;
    yyjson_val *e;
    yyjson_arr_foreach(v, i, n, e) {
      std::string t = value_text(e);
      // Elements without text add no separator, so ["a", null, ["b", 3]] becomes "a b 3".
      if (t.empty()) continue;
      if (!out.empty()) out += ' ';
      out += t;
    }
    return out;
  }
  if (yyjson_is_num(v) || yyjson_is_bool(v)) {
    size_t len = 0;
    // The returned text is allocated with malloc and belongs to the caller.
    char *t = yyjson_val_write(v, 0, &len);
    std::string out = t ? std::string(t, len) : std::string();
    std::free(t);
    return out;
  }
  // Null and objects have no text; as array elements they are dropped by the check above.
  return "";
}

// The id the way lexora derives it: a string as it is, a number by "%.0f".
std::string id_text(yyjson_val *v) {
  if (yyjson_is_str(v)) return yyjson_get_str(v);
  if (yyjson_is_num(v)) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.0f", yyjson_get_num(v));
    return buf;
  }
  return "";
}

}  // namespace

bool read_schema(const std::string &path, Schema *schema) {
  CorpusReader reader(path);
  std::string line;
  if (!reader.ok() || !reader.next_line(&line)) return false;
  // Invalid JSON yields a null document, which the yyjson calls below accept: the root is then
  // null, not an object, and freeing is a no-op.
  yyjson_doc *doc = yyjson_read(line.data(), line.size(), 0);
  yyjson_val *root = yyjson_doc_get_root(doc);
  if (!yyjson_is_obj(root)) {
    yyjson_doc_free(doc);
    return false;
  }
  size_t i, n;
  yyjson_val *k, *v;
  yyjson_obj_foreach(root, i, n, k, v) {
    std::string name = yyjson_get_str(k);
    // A repeated member keeps its first position, so field names stay unique.
    if (std::find(schema->fields.begin(), schema->fields.end(), name) !=
        schema->fields.end())
      continue;
    // The current size is the index this name is about to get, so it must be read before the
    // push_back. Members id, name, title give id = 0 and title = 1.
    if (schema->title < 0 && (name == "title" || name == "name"))
      schema->title = static_cast<int>(schema->fields.size());
    if (name == "id") schema->id = static_cast<int>(schema->fields.size());
    schema->fields.push_back(name);
  }
  yyjson_doc_free(doc);
  // A title is optional but an id is not: set_doc_id uses schema.id as an index without checking
  // it.
  return schema->id >= 0;
}

bool parse_doc(const Schema &schema, const std::string &line, Doc *out) {
  yyjson_doc *doc = yyjson_read(line.data(), line.size(), 0);
  yyjson_val *root = yyjson_doc_get_root(doc);
  bool ok = yyjson_is_obj(root);
  if (ok) {
    out->json = line;
    // One slot per schema field, so values lines up with schema.fields; members absent from this
    // line stay empty, and members outside the schema survive only in json.
    out->values.assign(schema.fields.size(), std::string());
    for (size_t f = 0; f < schema.fields.size(); ++f) {
      yyjson_val *v = yyjson_obj_get(root, schema.fields[f].c_str());
      if (!v) continue;
      out->values[f] = value_text(v);
      if (static_cast<int>(f) == schema.id) out->id = id_text(v);
    }
  }
  yyjson_doc_free(doc);
  return ok;
}

// Expects a document filled by parse_doc with the same schema, because values is indexed by
// schema.id.
bool set_doc_id(const Schema &schema, Doc *doc, const std::string &id) {
  yyjson_doc *in = yyjson_read(doc->json.data(), doc->json.size(), 0);
  if (!in) return false;
  // Parsed yyjson documents are read-only, so the edit needs a mutable copy, which holds its own
  // data and lets the source be freed at once.
  yyjson_mut_doc *m = yyjson_doc_mut_copy(in, nullptr);
  yyjson_doc_free(in);
  yyjson_mut_val *root = yyjson_mut_doc_get_root(m);
  yyjson_mut_obj_put(root, yyjson_mut_str(m, "id"), yyjson_mut_strcpy(m, id.c_str()));
  size_t len = 0;
  char *text = yyjson_mut_write(m, 0, &len);
  yyjson_mut_doc_free(m);
  if (!text) return false;
  // The Doc changes only from here on, so a failure above leaves its line, id and values in
  // agreement.
  doc->json.assign(text, len);
  std::free(text);
  doc->id = id;
  doc->values[static_cast<size_t>(schema.id)] = id;
  return true;
}

std::vector<Query> read_queries(const std::string &path) {
  std::vector<Query> out;
  CorpusReader reader(path);
  std::string line;
  while (reader.ok() && reader.next_line(&line)) {
    Query q;
    size_t a = line.find('\t');
    if (a == std::string::npos) continue;
    size_t b = line.find('\t', a + 1);
    q.cls = line.substr(0, a);
    // For "typo", tab, "hwllo", tab, "hello", a is 4 and b is 10, so the text is 5 characters
    // long. Without a second tab it runs to the end of the line.
    q.text = line.substr(a + 1, b == std::string::npos ? std::string::npos : b - a - 1);
    if (b != std::string::npos) q.intended = line.substr(b + 1);
    out.push_back(q);
  }
  return out;
}

double project_linear_growth(const std::vector<double> &costs, uint64_t planned) {
  size_t n = costs.size();
  if (n == 0) return 0;
  double sum_done = 0;
  for (double c : costs) sum_done += c;
  // Too few points for a fit, or nothing left to project: scale the mean instead. Costs 2 and 4
  // with 10 planned give 6 * 10 / 2 = 30.
  if (n < 3 || planned <= n) return sum_done * static_cast<double>(planned) / static_cast<double>(n);
  // Least squares of cost = a + b * j over j = 1..n.
  double sx = 0, sy = 0, sxx = 0, sxy = 0;
  for (size_t i = 0; i < n; ++i) {
    double x = static_cast<double>(i + 1);
    sx += x;
    sy += costs[i];
    sxx += x * x;
    sxy += x * costs[i];
  }
  double dn = static_cast<double>(n);
  // Costs 1, 2, 3 give b = (3 * 14 - 6 * 6) / (3 * 14 - 6 * 6) = 1 and a = 0; with 5 planned the
  // rest is 4 + 5, the result 15.
  double b = (dn * sxy - sx * sy) / (dn * sxx - sx * sx);
  if (b < 0) b = 0;  // a cost that shrinks is noise: project it as flat
  // Computed after the clamp, so a flat projection uses the mean cost.
  double a = sy / dn - b * sx / dn;
  double rest = 0;
  for (uint64_t j = n + 1; j <= planned; ++j)
    rest += std::max(a + b * static_cast<double>(j), 0.0);
  return sum_done + rest;
}

std::string json_escape(const std::string &s) {
  std::string out;
  // Unsigned, so that UTF-8 bytes from 0x80 up do not compare as negative and pass through
  // unchanged.
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Leaves the body ending in a colon, so each caller must append exactly one value right after it.
void Record::key(const std::string &k) {
  if (!body_.empty()) body_ += ',';
  body_ += '"' + json_escape(k) + "\":";
}

Record &Record::str(const std::string &k, const std::string &value) {
  key(k);
  body_ += '"' + json_escape(value) + '"';
  return *this;
}

Record &Record::num(const std::string &k, double value) {
  key(k);
  // JSON has no notation for infinity or NaN.
  if (!std::isfinite(value)) {
    body_ += "null";
  } else {
    char buf[64];
    // Six significant digits: 1234567 is written as 1.23457e+06, so exact counts belong in
    // integer().
    std::snprintf(buf, sizeof buf, "%.6g", value);
    body_ += buf;
  }
  return *this;
}

Record &Record::integer(const std::string &k, int64_t value) {
  key(k);
  body_ += std::to_string(value);
  return *this;
}

void Record::print() const {
  std::fputs(text().c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

uint64_t disk_bytes(const std::string &path) {
  namespace fs = std::filesystem;
  // The error_code overloads report instead of throwing; a path that does not exist gives 0.
  std::error_code ec;
  if (fs::is_regular_file(path, ec)) return fs::file_size(path, ec);
  uint64_t total = 0;
  for (auto it = fs::recursive_directory_iterator(path, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_regular_file(ec)) total += it->file_size(ec);
  }
  return total;
}

void remove_tree(const std::string &path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

bool write_flushed(const std::string &path, uint64_t bytes) {
  std::string tmp = path + ".tmp";
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return false;
  // Static, so the 1 MiB block is allocated and filled only on the first call.
  static std::vector<char> block(1 << 20, 'x');
  bool ok = true;
  for (uint64_t left = bytes; ok && left > 0;) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(left, block.size()));
    ssize_t w = write(fd, block.data(), n);
    // A short write counts as a failure and is not retried.
    ok = w == static_cast<ssize_t>(n);
    left -= n;
  }
  // The contents must reach the disk before the rename, or a crash could leave the final name on
  // incomplete data.
  ok = ok && fsync(fd) == 0;
  // close comes first in the expression so that the descriptor is released even after a failure;
  // the directory fsync below is ordered the same way.
  ok = close(fd) == 0 && ok;
  ok = ok && rename(tmp.c_str(), path.c_str()) == 0;
  std::string dir = std::filesystem::path(path).parent_path().string();
  int dfd = open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY);
  if (dfd >= 0) {
    ok = fsync(dfd) == 0 && ok;
    close(dfd);
  }
  return ok;
}

Args::Args(int argc, char **argv, int first) {
  for (int i = first; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("--", 0) != 0) continue;
    std::string name = a.substr(2);
    // A following word is the value unless it starts with "--", so "--fallback-single --budget 60"
    // gives an empty flag and a budget of 60, while "-5" still counts as a value. A repeated
    // option keeps its last value.
    if (i + 1 < argc && std::strncmp(argv[i + 1], "--", 2) != 0) {
      values_[name] = argv[++i];
    } else {
      values_[name] = "";
    }
  }
}

// The fallback is only for an absent option; one given without a value returns the empty string,
// whereas num() falls back in both cases.
std::string Args::get(const std::string &name, const std::string &fallback) const {
  auto it = values_.find(name);
  return it == values_.end() ? fallback : it->second;
}

double Args::num(const std::string &name, double fallback) const {
  auto it = values_.find(name);
  return it == values_.end() || it->second.empty() ? fallback : std::atof(it->second.c_str());
}

}  // namespace bench
