// The two engines behind one interface, set up to do the same work: the same
// fields, the title field weighted 2, BM25 ranking, documents returned whole,
// every change flushed to disk before the call returns.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "bench_util.h"

namespace bench {

class Engine {
 public:
  virtual ~Engine() = default;
  virtual const char *name() const = 0;
  // Opens the store at `path`, empty when `fresh` (anything there is removed).
  virtual bool open(const std::string &path, const Schema &schema, bool fresh) = 0;
  virtual void close() = 0;
  // One call (lexora) or one transaction (FTS5) for `count` documents: lexora
  // takes `batch_json` (the JSON array of the documents) or, when that is
  // empty, the single document docs[0]; FTS5 takes `docs`.
  virtual bool add(const std::vector<const Doc *> &docs, const std::string &batch_json,
                   size_t count) = 0;
  virtual bool remove(const Doc &doc) = 0;
  // The ten best documents; their ids in rank order go to `ids` when given.
  // `seconds` receives the time of the engine's own work: the call that
  // returns the documents, not the harness reading their ids.
  virtual bool search(const std::string &query, bool prefix, std::vector<std::string> *ids,
                      double *seconds) = 0;
  virtual uint64_t bytes_on_disk() const = 0;
  // The file that is read back at start-up and its size.
  virtual uint64_t startup_bytes() const = 0;
  virtual std::string last_error() const = 0;
};

// lexora keeps its store in the directory `path`, with one index "bench".
std::unique_ptr<Engine> make_lexora();
// FTS5 keeps its database in the file `path`; a document's rowid is its
// Doc::rowid.
std::unique_ptr<Engine> make_fts5();

// The lexora batch text: a JSON array of the documents' lines.
std::string batch_json(const std::vector<const Doc *> &docs);

}  // namespace bench
