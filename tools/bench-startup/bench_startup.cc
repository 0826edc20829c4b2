// lexora_bench_startup: the start-up and memory figures, lexora beside SQLite
// FTS5. Each subcommand is one measurement in a fresh process, so that its
// peak resident memory (getrusage) is that measurement's alone; it prints one
// JSON object on a line.
//
//   lexora_bench_startup lexora-load --corpus F --store DIR
//       One add call holding every document of the corpus (a JSON line per
//       document) into a fresh store, then the cleanup that leaves the store
//       as a later start finds it.
//   lexora_bench_startup fts5-load --corpus F --db PATH
//       The same corpus into a fresh FTS5 table in one transaction.
//   lexora_bench_startup lexora-open --store DIR --query Q [--add JSON]
//       lexora_init, the resident memory after it, the first query, and with
//       --add one single-document add and the resident memory after it.
//   lexora_bench_startup fts5-open --db PATH --query Q
//       Opening the database and its first query (FTS5 reads its structure
//       lazily, so the first query is part of its start-up).
//   lexora_bench_startup queries --store DIR --db PATH --queries TSV
//       Every query of the set on both engines, alternating query by query
//       after one warm-up pass; the median per query class of each.
//
// FTS5 is set up as in bench/engine_fts5.cc: one column per field in the
// first document's member order, the unicode61 tokenizer keeping '_' and
// diacritics, bm25 with the title column weighted 2, every column of the ten
// best rows read, synchronous=FULL.
#include <sqlite3.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <yyjson.h>

#include "lexora.h"

namespace {

double now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// A line of /proc/self/status in bytes (VmRSS: all resident memory;
// RssAnon: the heap's part; RssFile: pages of mapped files).
double status_bytes(const char *key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  size_t n = std::strlen(key);
  while (std::getline(status, line))
    if (line.compare(0, n, key) == 0 && line.size() > n && line[n] == ':')
      return std::atof(line.c_str() + n + 1) * 1024.0;
  return 0;
}

double rss_now() { return status_bytes("VmRSS"); }

// The resident memory of now as JSON members named after `what`.
std::string rss_members(const char *what) {
  char out[256];
  std::snprintf(out, sizeof out, "\"rss_after_%s_bytes\":%.0f,\"anon_after_%s_bytes\":%.0f,"
                "\"file_after_%s_bytes\":%.0f", what, rss_now(), what, status_bytes("RssAnon"),
                what, status_bytes("RssFile"));
  return out;
}

// Starts the kernel's count of the peak resident memory (VmHWM) afresh, so
// that a later read of it covers only what ran since; false where the
// kernel cannot.
bool rss_peak_restart() {
  std::ofstream refs("/proc/self/clear_refs");
  refs << "5";
  refs.flush();
  return static_cast<bool>(refs);
}

double rss_peak() {
  rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_maxrss) * 1024.0;
}

[[noreturn]] void die(const std::string &message) {
  std::fprintf(stderr, "lexora_bench_startup: %s\n", message.c_str());
  std::exit(2);
}

std::map<std::string, std::string> options(int argc, char **argv) {
  std::map<std::string, std::string> out;
  for (int i = 2; i + 1 < argc; i += 2) {
    if (std::strncmp(argv[i], "--", 2) != 0) die(std::string("unexpected ") + argv[i]);
    out[argv[i] + 2] = argv[i + 1];
  }
  return out;
}

std::string need(const std::map<std::string, std::string> &o, const char *key) {
  auto it = o.find(key);
  if (it == o.end()) die(std::string("--") + key + " is required");
  return it->second;
}

std::vector<std::string> corpus_lines(const std::string &path) {
  std::ifstream in(path);
  if (!in) die("cannot read " + path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) lines.push_back(line);
  return lines;
}

std::string json_escape(const std::string &s) {
  std::string out;
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    if (static_cast<unsigned char>(c) < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += c;
    }
  }
  return out;
}

// ---- lexora ------------------------------------------------------------------

int lexora_load(const std::map<std::string, std::string> &o) {
  std::string store = need(o, "store");
  // The batch is made from the file in place, at its exact size: a line
  // per document becomes an array element. Holding the lines apart first
  // would leave their memory with the allocator, and a batch grown by
  // doubling would be copied; either peak is the harness's, not the load's.
  std::string batch;
  {
    std::ifstream in(need(o, "corpus"), std::ios::binary | std::ios::ate);
    if (!in) die("cannot read " + need(o, "corpus"));
    auto size = static_cast<size_t>(in.tellg());
    batch.resize(size + 2);
    in.seekg(0);
    if (!in.read(&batch[1], static_cast<std::streamsize>(size))) die("cannot read the corpus");
  }
  double input = 0;
  size_t kept = 1;  // lines that are not empty, each followed by a comma
  for (size_t i = 1, end = batch.size() - 1; i < end;) {
    size_t eol = batch.find('\n', i);
    if (eol == std::string::npos || eol > end) eol = end;
    if (eol > i) {
      std::memmove(&batch[kept], &batch[i], eol - i);
      kept += eol - i;
      input += static_cast<double>(eol - i + 1);
      batch[kept++] = ',';
    }
    i = eol + 1;
  }
  batch[0] = '[';
  if (kept > 1) --kept;  // the last comma becomes the closing bracket
  batch[kept++] = ']';
  batch.resize(kept);
  std::filesystem::remove_all(store);
  if (lexora_init(store.c_str()) != 0 || lexora_index_create("bench", nullptr) != 0)
    die(lexora_last_error());
  // The peak of the load itself: the caller's input is resident throughout.
  bool restarted = rss_peak_restart();
  double t0 = now();
  int added = lexora_documents_add("bench", batch.c_str());
  double t1 = now();
  if (added < 0) die(lexora_last_error());
  lexora_cleanup();
  double t2 = now();
  double load_peak = restarted ? status_bytes("VmHWM") : 0;
  std::printf("{\"figure\":\"load\",\"engine\":\"lexora\",\"docs\":%d,\"input_bytes\":%.0f,"
              "\"seconds\":%.4f,\"cleanup_seconds\":%.4f,\"peak_rss_bytes\":%.0f,"
              "\"load_peak_rss_bytes\":%.0f}\n",
              added, input, t1 - t0, t2 - t1, rss_peak(), load_peak);
  return 0;
}

int lexora_open(const std::map<std::string, std::string> &o) {
  std::string store = need(o, "store"), query = need(o, "query");
  double t0 = now();
  if (lexora_init(store.c_str()) != 0) die(lexora_last_error());
  double t1 = now();
  std::string rss_init = rss_members("init");
  std::string message = lexora_last_error();
  const char *result = lexora_search("bench", query.c_str(), 10, 0);
  double t2 = now();
  if (std::strcmp(result, "null") == 0) die(lexora_last_error());
  std::printf("{\"figure\":\"open\",\"engine\":\"lexora\",\"init_seconds\":%.4f,"
              "\"first_query_seconds\":%.4f,%s,\"message\":\"%s\"",
              t1 - t0, t2 - t1, rss_init.c_str(), json_escape(message).c_str());
  auto add = o.find("add");
  if (add != o.end()) {
    double t3 = now();
    if (lexora_documents_add("bench", add->second.c_str()) != 1) die(lexora_last_error());
    double t4 = now();
    std::printf(",\"add_seconds\":%.4f,%s", t4 - t3, rss_members("write").c_str());
  }
  double t5 = now();
  lexora_cleanup();
  double t6 = now();
  std::printf(",\"cleanup_seconds\":%.4f,\"peak_rss_bytes\":%.0f}\n", t6 - t5, rss_peak());
  return 0;
}

// ---- FTS5 --------------------------------------------------------------------

struct Fts5 {
  sqlite3 *db = nullptr;
  ~Fts5() {
    if (db) sqlite3_close(db);
  }
  void exec(const std::string &sql) {
    char *err = nullptr;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK)
      die("sqlite: " + std::string(err ? err : "?") + " in " + sql);
  }
};

std::string quoted(const std::string &name) {
  std::string out = "\"";
  for (char c : name) out += c == '"' ? std::string("\"\"") : std::string(1, c);
  return out + "\"";
}

// The fields of the first document, in member order, and the title's place.
std::vector<std::string> fields_of(const std::string &line, int *title) {
  std::vector<std::string> fields;
  *title = -1;
  yyjson_doc *doc = yyjson_read(line.data(), line.size(), 0);
  yyjson_val *root = yyjson_doc_get_root(doc);
  if (!yyjson_is_obj(root)) die("the corpus's first line is no object");
  size_t i, n;
  yyjson_val *key, *value;
  yyjson_obj_foreach(root, i, n, key, value) {
    std::string k = yyjson_get_str(key);
    if (*title < 0 && (k == "title" || k == "name")) *title = static_cast<int>(fields.size());
    fields.push_back(k);
  }
  yyjson_doc_free(doc);
  return fields;
}

bool is_token_byte(unsigned char b) {
  return (b >= '0' && b <= '9') || (b >= 'A' && b <= 'Z') || b == '_' ||
         (b >= 'a' && b <= 'z') || b >= 0x80;
}

// The FTS5 query of a lexora query: its tokens quoted, OR-ed, each with a
// star for a prefix query.
std::string match_expression(const std::string &query, bool prefix = false) {
  std::string out, token;
  auto flush = [&] {
    if (token.empty()) return;
    if (!out.empty()) out += " OR ";
    out += '"' + token + '"';
    if (prefix) out += '*';
    token.clear();
  };
  for (unsigned char c : query) {
    if (is_token_byte(c))
      token += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 0x20 : c);
    else
      flush();
  }
  flush();
  return out;
}

int fts5_load(const std::map<std::string, std::string> &o) {
  std::string path = need(o, "db");
  std::vector<std::string> lines = corpus_lines(need(o, "corpus"));
  if (lines.empty()) die("empty corpus");
  int title = -1;
  std::vector<std::string> fields = fields_of(lines[0], &title);
  std::filesystem::remove(path);
  std::filesystem::remove(path + "-journal");
  Fts5 f;
  if (sqlite3_open(path.c_str(), &f.db) != SQLITE_OK) die("cannot open " + path);
  f.exec("PRAGMA synchronous=FULL");
  std::string columns, params;
  for (const std::string &field : fields) {
    columns += ", " + quoted(field);
    params += ", ?";
  }
  f.exec("CREATE VIRTUAL TABLE t USING fts5(" + columns.substr(2) +
         ", tokenize = \"unicode61 remove_diacritics 0 tokenchars '_'\")");
  sqlite3_stmt *insert = nullptr;
  std::string sql = "INSERT INTO t(rowid" + columns + ") VALUES(?" + params + ")";
  if (sqlite3_prepare_v2(f.db, sql.c_str(), -1, &insert, nullptr) != SQLITE_OK) die(sql);
  double input = 0;
  for (const std::string &line : lines) input += static_cast<double>(line.size() + 1);
  double t0 = now();
  f.exec("BEGIN");
  int64_t rowid = 0;
  for (const std::string &line : lines) {
    yyjson_doc *doc = yyjson_read(line.data(), line.size(), 0);
    yyjson_val *root = yyjson_doc_get_root(doc);
    sqlite3_bind_int64(insert, 1, ++rowid);
    for (size_t i = 0; i < fields.size(); ++i) {
      yyjson_val *v = yyjson_obj_get(root, fields[i].c_str());
      std::string text;
      if (yyjson_is_str(v)) {
        text.assign(yyjson_get_str(v), yyjson_get_len(v));
      } else if (v) {
        char *w = yyjson_val_write(v, 0, nullptr);
        text = w ? w : "";
        std::free(w);
      }
      sqlite3_bind_text(insert, static_cast<int>(i) + 2, text.data(),
                        static_cast<int>(text.size()), SQLITE_TRANSIENT);
    }
    yyjson_doc_free(doc);
    if (sqlite3_step(insert) != SQLITE_DONE) die(sqlite3_errmsg(f.db));
    sqlite3_reset(insert);
  }
  f.exec("COMMIT");
  double t1 = now();
  sqlite3_finalize(insert);
  std::printf("{\"figure\":\"load\",\"engine\":\"fts5\",\"docs\":%zu,\"input_bytes\":%.0f,"
              "\"seconds\":%.4f,\"peak_rss_bytes\":%.0f}\n",
              lines.size(), input, t1 - t0, rss_peak());
  return 0;
}

int fts5_open(const std::map<std::string, std::string> &o) {
  std::string path = need(o, "db"), query = need(o, "query");
  double t0 = now();
  Fts5 f;
  if (sqlite3_open_v2(path.c_str(), &f.db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK)
    die("cannot open " + path);
  f.exec("PRAGMA synchronous=FULL");
  // The column count and the title's place, from the table itself.
  sqlite3_stmt *info = nullptr;
  if (sqlite3_prepare_v2(f.db, "SELECT * FROM t LIMIT 0", -1, &info, nullptr) != SQLITE_OK)
    die(sqlite3_errmsg(f.db));
  std::string weights;
  for (int c = 0; c < sqlite3_column_count(info); ++c) {
    std::string name = sqlite3_column_name(info, c);
    bool is_title = (name == "title" || name == "name") && weights.find("2.0") == std::string::npos;
    weights += is_title ? ", 2.0" : ", 1.0";
  }
  sqlite3_finalize(info);
  sqlite3_stmt *search = nullptr;
  std::string sql = "SELECT * FROM t WHERE t MATCH ? ORDER BY bm25(t" + weights + ") LIMIT 10";
  if (sqlite3_prepare_v2(f.db, sql.c_str(), -1, &search, nullptr) != SQLITE_OK) die(sql);
  std::string expr = match_expression(query);
  sqlite3_bind_text(search, 1, expr.data(), static_cast<int>(expr.size()), SQLITE_TRANSIENT);
  size_t touched = 0;
  int rc;
  while ((rc = sqlite3_step(search)) == SQLITE_ROW)
    for (int c = 0; c < sqlite3_column_count(search); ++c)
      touched += static_cast<size_t>(sqlite3_column_bytes(search, c));
  if (rc != SQLITE_DONE) die(sqlite3_errmsg(f.db));
  sqlite3_finalize(search);
  double t1 = now();
  std::printf("{\"figure\":\"open\",\"engine\":\"fts5\",\"init_seconds\":%.4f,"
              "\"rss_after_init_bytes\":%.0f,\"bytes_read\":%zu,\"peak_rss_bytes\":%.0f}\n",
              t1 - t0, rss_now(), touched, rss_peak());
  return 0;
}

// ---- queries -------------------------------------------------------------------

struct Fts5Search {
  sqlite3_stmt *stmt = nullptr;
  size_t touched = 0;
  bool run(const std::string &query, bool prefix) {
    std::string expr = match_expression(query, prefix);
    if (expr.empty()) return true;
    sqlite3_bind_text(stmt, 1, expr.data(), static_cast<int>(expr.size()), SQLITE_TRANSIENT);
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW)
      for (int c = 0; c < sqlite3_column_count(stmt); ++c)
        touched += static_cast<size_t>(sqlite3_column_bytes(stmt, c));
    sqlite3_reset(stmt);
    return rc == SQLITE_DONE;
  }
};

double median_of(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

int queries(const std::map<std::string, std::string> &o) {
  std::string store = need(o, "store"), path = need(o, "db");
  std::ifstream in(need(o, "queries"));
  std::vector<std::pair<std::string, std::string>> set;  // class, text
  for (std::string line; std::getline(in, line);) {
    size_t tab = line.find('\t');
    if (tab == std::string::npos) continue;
    size_t end = line.find('\t', tab + 1);
    set.push_back({line.substr(0, tab), line.substr(tab + 1, end == std::string::npos
                                                                 ? std::string::npos
                                                                 : end - tab - 1)});
  }
  if (lexora_init(store.c_str()) != 0) die(lexora_last_error());
  Fts5 f;
  if (sqlite3_open_v2(path.c_str(), &f.db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK)
    die("cannot open " + path);
  Fts5Search fts;
  sqlite3_stmt *info = nullptr;
  if (sqlite3_prepare_v2(f.db, "SELECT * FROM t LIMIT 0", -1, &info, nullptr) != SQLITE_OK)
    die(sqlite3_errmsg(f.db));
  std::string weights;
  for (int c = 0; c < sqlite3_column_count(info); ++c) {
    std::string name = sqlite3_column_name(info, c);
    bool is_title = (name == "title" || name == "name") && weights.find("2.0") == std::string::npos;
    weights += is_title ? ", 2.0" : ", 1.0";
  }
  sqlite3_finalize(info);
  std::string sql = "SELECT * FROM t WHERE t MATCH ? ORDER BY bm25(t" + weights + ") LIMIT 10";
  if (sqlite3_prepare_v2(f.db, sql.c_str(), -1, &fts.stmt, nullptr) != SQLITE_OK) die(sql);
  std::map<std::string, std::vector<double>> lex, ft;
  for (int pass = 0; pass < 2; ++pass) {
    for (const auto &[cls, text] : set) {
      double t0 = now();
      if (std::strcmp(lexora_search("bench", text.c_str(), 10, 0), "null") == 0)
        die(lexora_last_error());
      double t1 = now();
      // A prefix query is the prefix with a star in FTS5, the bare prefix
      // in lexora, which expands a token that is no term of its own.
      if (!fts.run(text, cls == "prefix")) die(sqlite3_errmsg(f.db));
      double t2 = now();
      if (pass == 1) {
        lex[cls].push_back(t1 - t0);
        ft[cls].push_back(t2 - t1);
      }
    }
  }
  sqlite3_finalize(fts.stmt);
  for (const auto &[cls, samples] : lex)
    std::printf("{\"figure\":\"query\",\"class\":\"%s\",\"queries\":%zu,"
                "\"lexora_median_seconds\":%.7f,\"fts5_median_seconds\":%.7f}\n",
                cls.c_str(), samples.size(), median_of(samples), median_of(ft[cls]));
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2) die("usage: lexora_bench_startup lexora-load|fts5-load|lexora-open|fts5-open ...");
  std::string mode = argv[1];
  auto o = options(argc, argv);
  if (mode == "lexora-load") return lexora_load(o);
  if (mode == "fts5-load") return fts5_load(o);
  if (mode == "lexora-open") return lexora_open(o);
  if (mode == "fts5-open") return fts5_open(o);
  if (mode == "queries") return queries(o);
  die("unknown mode " + mode);
}
