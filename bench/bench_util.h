// Helpers of the side-by-side benchmark: the clock, order statistics, the
// corpus and query-set readers, the budget projection and the one-line JSON
// records in which every figure leaves the program.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace bench {

// Monotonic seconds.
double now();

// Median (mean of the two middle values for an even count) and the 99th
// percentile by nearest rank; both 0 for no samples.
double median(std::vector<double> v);
double p99(std::vector<double> v);

// One document of a corpus: its line, its id as the engines see it, and the
// text of each field in schema order (for the FTS5 columns).
struct Doc {
  std::string json;
  std::string id;
  std::vector<std::string> values;
  int64_t rowid = 0;  // FTS5: the line number in the corpus, from 1
};

// The fields of a corpus, taken from its first document in member order. The
// title field is the first member named "title" or "name", as in lexora.
struct Schema {
  std::vector<std::string> fields;
  int title = -1;  // index into fields, -1 when there is none
  int id = -1;     // index of "id"
};

// Streams a newline-delimited JSON corpus.
class CorpusReader {
 public:
  explicit CorpusReader(const std::string &path);
  ~CorpusReader();
  CorpusReader(const CorpusReader &) = delete;
  CorpusReader &operator=(const CorpusReader &) = delete;
  bool ok() const { return file_ != nullptr; }
  // The next line without its newline; false at the end.
  bool next_line(std::string *line);

 private:
  void *file_ = nullptr;
  char *buf_ = nullptr;
  size_t cap_ = 0;
};

// Reads the schema from the first document; false when there is none.
bool read_schema(const std::string &path, Schema *schema);
// Splits one line into a Doc; false when it is not a JSON object.
bool parse_doc(const Schema &schema, const std::string &line, Doc *doc);
// Replaces the id of a parsed document (its line and its id field).
bool set_doc_id(const Schema &schema, Doc *doc, const std::string &id);
uint64_t count_lines(const std::string &path);

struct Query {
  std::string cls;
  std::string text;
  std::string intended;  // typo queries only
};
std::vector<Query> read_queries(const std::string &path);

// Projection of a loop of `planned` steps whose step cost grows linearly
// with the step number (the cost of a batch into a growing index): a least
// squares fit of the costs measured so far, summed over all planned steps.
double project_linear_growth(const std::vector<double> &costs, uint64_t planned);

// One record: a flat JSON object written as one line.
class Record {
 public:
  Record &str(const std::string &key, const std::string &value);
  Record &num(const std::string &key, double value);
  Record &integer(const std::string &key, int64_t value);
  std::string text() const { return "{" + body_ + "}"; }
  void print() const;  // to stdout, flushed

 private:
  void key(const std::string &k);
  std::string body_;
};
std::string json_escape(const std::string &s);

// Total size of the regular files under a path (or of the file itself).
uint64_t disk_bytes(const std::string &path);
void remove_tree(const std::string &path);

// Writes `bytes` bytes to path.tmp, flushes them to disk, renames the file
// over path and flushes the directory: the least any store that replaces a
// file of that size whole on every change has to pay.
bool write_flushed(const std::string &path, uint64_t bytes);

// Command-line options of the form --name value (or --flag).
class Args {
 public:
  Args(int argc, char **argv, int first);
  std::string get(const std::string &name, const std::string &fallback = "") const;
  double num(const std::string &name, double fallback) const;
  bool has(const std::string &name) const { return values_.count(name) != 0; }

 private:
  std::map<std::string, std::string> values_;
};

}  // namespace bench
