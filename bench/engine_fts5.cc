// SQLite FTS5 set up to match lexora: one column per field, the tokenizer
// keeping '_' and diacritics as lexora does, bm25 with the title column
// weighted 2, the terms of a query OR-ed (lexora ranks every document holding
// any query term), prefix queries as "term"*, one transaction per add call
// and synchronous=FULL (lexora flushes every write to disk).
#include <sqlite3.h>

#include <cstdio>
#include <string>

#include "engines.h"

namespace bench {
namespace {

bool is_token_byte(unsigned char b) {
  return (b >= '0' && b <= '9') || (b >= 'A' && b <= 'Z') || b == '_' ||
         (b >= 'a' && b <= 'z') || b >= 0x80;
}

// The FTS5 query of a lexora query: its tokens, quoted so that no token is
// read as an operator, joined by OR.
std::string match_expression(const std::string &query, bool prefix) {
  std::string out, token;
  auto flush = [&] {
    if (token.empty()) return;
    if (!out.empty()) out += " OR ";
    out += '"' + token + '"';
    if (prefix) out += '*';
    token.clear();
  };
  for (unsigned char c : query) {
    if (is_token_byte(c)) {
      token += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 0x20 : c);
    } else {
      flush();
    }
  }
  flush();
  return out;
}

std::string quoted(const std::string &name) {
  std::string out = "\"";
  for (char c : name) out += c == '"' ? std::string("\"\"") : std::string(1, c);
  return out + "\"";
}

class Fts5 final : public Engine {
 public:
  ~Fts5() override { close(); }
  const char *name() const override { return "fts5"; }

  bool open(const std::string &path, const Schema &schema, bool fresh) override {
    close();
    path_ = path;
    schema_ = schema;
    if (fresh) {
      std::remove(path.c_str());
      std::remove((path + "-journal").c_str());
    }
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                        nullptr) != SQLITE_OK)
      return false;
    if (!exec("PRAGMA synchronous=FULL")) return false;
    std::string columns, params, weights;
    for (size_t i = 0; i < schema.fields.size(); ++i) {
      columns += ", " + quoted(schema.fields[i]);
      params += ", ?";
      weights += static_cast<int>(i) == schema.title ? ", 2.0" : ", 1.0";
    }
    if (fresh &&
        !exec("CREATE VIRTUAL TABLE t USING fts5(" + columns.substr(2) +
              ", tokenize = \"unicode61 remove_diacritics 0 tokenchars '_'\")"))
      return false;
    return prepare("INSERT INTO t(rowid" + columns + ") VALUES(?" + params + ")", &insert_) &&
           prepare("DELETE FROM t WHERE rowid = ?", &delete_) &&
           prepare("SELECT * FROM t WHERE t MATCH ? ORDER BY bm25(t" + weights +
                       ") LIMIT 10",
                   &search_);
  }

  void close() override {
    sqlite3_finalize(insert_);
    sqlite3_finalize(delete_);
    sqlite3_finalize(search_);
    insert_ = delete_ = search_ = nullptr;
    if (db_) sqlite3_close(db_);
    db_ = nullptr;
  }

  bool add(const std::vector<const Doc *> &docs, const std::string &, size_t) override {
    bool many = docs.size() > 1;  // a single insert is its own transaction
    if (many && !exec("BEGIN")) return false;
    for (const Doc *d : docs) {
      sqlite3_bind_int64(insert_, 1, d->rowid);
      for (size_t i = 0; i < d->values.size(); ++i)
        sqlite3_bind_text(insert_, static_cast<int>(i) + 2, d->values[i].data(),
                          static_cast<int>(d->values[i].size()), SQLITE_STATIC);
      int rc = sqlite3_step(insert_);
      sqlite3_reset(insert_);
      if (rc != SQLITE_DONE) {
        if (many) exec("ROLLBACK");
        return false;
      }
    }
    return !many || exec("COMMIT");
  }

  bool remove(const Doc &doc) override {
    sqlite3_bind_int64(delete_, 1, doc.rowid);
    int rc = sqlite3_step(delete_);
    sqlite3_reset(delete_);
    return rc == SQLITE_DONE;
  }

  bool search(const std::string &query, bool prefix, std::vector<std::string> *ids,
              double *seconds) override {
    double t0 = now();
    if (ids) ids->clear();
    std::string expr = match_expression(query, prefix);
    if (expr.empty()) {
      if (seconds) *seconds = now() - t0;
      return true;
    }
    sqlite3_bind_text(search_, 1, expr.data(), static_cast<int>(expr.size()), SQLITE_TRANSIENT);
    int rc;
    int columns = sqlite3_column_count(search_);
    size_t touched = 0;
    while ((rc = sqlite3_step(search_)) == SQLITE_ROW) {
      // Every column is read, as lexora returns whole documents.
      for (int c = 0; c < columns; ++c) touched += static_cast<size_t>(sqlite3_column_bytes(search_, c));
      if (ids) {
        const unsigned char *id = sqlite3_column_text(search_, schema_.id);
        ids->push_back(id ? reinterpret_cast<const char *>(id) : "");
      }
    }
    sqlite3_reset(search_);
    sink_ += touched;
    if (seconds) *seconds = now() - t0;
    return rc == SQLITE_DONE;
  }

  uint64_t bytes_on_disk() const override {
    return disk_bytes(path_) + disk_bytes(path_ + "-journal");
  }
  uint64_t startup_bytes() const override { return disk_bytes(path_); }
  std::string last_error() const override { return db_ ? sqlite3_errmsg(db_) : "not open"; }

 private:
  bool exec(const std::string &sql) {
    return sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
  }
  bool prepare(const std::string &sql, sqlite3_stmt **stmt) {
    return sqlite3_prepare_v2(db_, sql.c_str(), -1, stmt, nullptr) == SQLITE_OK;
  }

  std::string path_;
  Schema schema_;
  sqlite3 *db_ = nullptr;
  sqlite3_stmt *insert_ = nullptr;
  sqlite3_stmt *delete_ = nullptr;
  sqlite3_stmt *search_ = nullptr;
  size_t sink_ = 0;  // keeps the column reads from being optimised away
};

}  // namespace

std::unique_ptr<Engine> make_fts5() { return std::make_unique<Fts5>(); }

}  // namespace bench
