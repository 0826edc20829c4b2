// "lexora add": reading the inputs, sending their documents to the library in
// batches with a progress line, and saying exactly what was added when a
// batch fails. Each library call rebuilds the index and rewrites its whole
// docs.json, so the cost of a call grows with the index: the fewest calls
// are the fastest. A batch is therefore bounded by bytes, by default so
// large that most files go in one call, and by a document count only when
// asked for.
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli.h"
#include "display.h"
#include "input.h"
#include "lexora.h"

namespace cli {

namespace {

// The default bound of one call's JSON text. While a call runs, the library
// holds the parsed batch and its stored texts besides the index, about three
// times the batch's bytes; 256 MiB keeps that under a gigabyte and sends a
// million small documents in one call.
constexpr uint64_t kDefaultBatchBytes = 256ull << 20;

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string read_input(const std::string &path) {
  bool from_stdin = path == "-";
  if (from_stdin && isatty(STDIN_FILENO))
    std::fputs("lexora add: reading documents from standard input (end with Ctrl-D)\n",
               stderr);
  FILE *file = from_stdin ? stdin : std::fopen(path.c_str(), "rb");
  if (file == nullptr) throw Failure("cannot open " + path + ": " + std::strerror(errno));
  std::string text;
  char buffer[1 << 16];
  size_t got;
  while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, got);
  bool failed = std::ferror(file) != 0;
  int error = errno;
  if (!from_stdin) std::fclose(file);
  if (failed)
    throw Failure("cannot read " + (from_stdin ? std::string("standard input") : path) +
                  ": " + std::strerror(error));
  return text;
}

std::string megabytes(uint64_t bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", static_cast<double>(bytes) / 1e6);
  return text;
}

// "SIZE" of --batch-bytes: a whole number of bytes, or of KiB, MiB or GiB
// with the suffix K, M or G.
uint64_t parse_size(const Args &args, const char *name, uint64_t fallback) {
  auto it = args.values.find(name);
  if (it == args.values.end()) return fallback;
  const std::string &text = it->second;
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  std::string_view suffix(end, static_cast<size_t>(text.data() + text.size() - end));
  int shift = suffix.empty() ? 0
              : suffix == "K" || suffix == "k" ? 10
              : suffix == "M" || suffix == "m" ? 20
              : suffix == "G" || suffix == "g" ? 30
                                               : -1;
  if (ec != std::errc() || shift < 0 || value == 0 || value > (UINT64_MAX >> 31))
    throw UsageError(std::string("option '") + name +
                     "' needs a size in bytes, such as 65536, 64K, 256M or 1G, not '" +
                     text + "'");
  return value << shift;
}

// One line on standard error, redrawn in place, only when it is a terminal.
// While a large batch is read it is redrawn a few times a second; before the
// library call that adds it, it says how many documents that call adds.
class Progress {
 public:
  Progress() : enabled_(isatty(STDERR_FILENO) == 1) {}
  ~Progress() { finish(); }

  void start_file() { file_start_ = Clock::now(); }

  // `pending`: documents read into the batch that is not added yet.
  void update(const InputReader &in, uint64_t docs_done, uint64_t pending) {
    if (!enabled_) return;
    Clock::time_point now = Clock::now();
    last_draw_ = now;
    double elapsed = std::chrono::duration<double>(now - file_start_).count();
    uint64_t bytes = in.bytes_done(), total = in.total_bytes();
    char line[320];
    int n = std::snprintf(line, sizeof line, "%s: %llu/%llu docs, %s/%s MB, %.0f docs/s",
                          printable(in.name()).c_str(),
                          static_cast<unsigned long long>(docs_done),
                          static_cast<unsigned long long>(in.total_documents()),
                          megabytes(bytes).c_str(), megabytes(total).c_str(),
                          elapsed > 0 ? static_cast<double>(docs_done) / elapsed : 0.0);
    if (bytes > 0 && bytes < total && n > 0 && static_cast<size_t>(n) < sizeof line) {
      double left =
          elapsed * static_cast<double>(total - bytes) / static_cast<double>(bytes);
      n += std::snprintf(line + n, sizeof line - static_cast<size_t>(n), ", %.0f s left",
                         left);
    }
    if (pending > 0 && n > 0 && static_cast<size_t>(n) < sizeof line)
      std::snprintf(line + n, sizeof line - static_cast<size_t>(n), ", adding %llu",
                    static_cast<unsigned long long>(pending));
    std::fprintf(stderr, "\r\033[K%s", line);
    std::fflush(stderr);
    shown_ = true;
  }

  // The same while a batch is being read, at most every 200 ms.
  void reading(const InputReader &in, uint64_t docs_done, uint64_t pending) {
    if (enabled_ && Clock::now() - last_draw_ >= std::chrono::milliseconds(200))
      update(in, docs_done, pending);
  }

  void finish() {
    if (shown_) std::fputc('\n', stderr);
    shown_ = false;
  }

 private:
  bool enabled_;
  bool shown_ = false;
  Clock::time_point file_start_ = Clock::now();
  Clock::time_point last_draw_ = Clock::now();
};

std::string documents(uint64_t n) {
  return std::to_string(n) + (n == 1 ? " document" : " documents");
}

// A document of the batch being built: its place in the input, and where its
// text lies in the batch's JSON array.
struct Pending {
  InputDoc where;  // ordinal and line; the text is in the batch
  size_t begin;
  size_t end;
};

}  // namespace

int run_add(const Args &args) {
  const bool atomic = args.flag("--atomic");
  if (atomic && (args.values.count("--batch") || args.values.count("--batch-bytes")))
    throw UsageError("--atomic excludes --batch and --batch-bytes");
  const uint64_t max_docs =
      atomic ? UINT64_MAX
             : static_cast<uint64_t>(args.number("--batch", INT64_MAX, 1, 1000000000));
  const uint64_t max_bytes =
      atomic ? UINT64_MAX : parse_size(args, "--batch-bytes", kDefaultBatchBytes);
  Store store(args.dir, Open::kMayCreate);
  const std::string &index = args.positional[0];
  const std::string key = store.primary_key(index);
  std::vector<std::string> files(args.positional.begin() + 1, args.positional.end());
  if (files.empty()) files.push_back("-");

  const Clock::time_point start = Clock::now();
  uint64_t added = 0;
  Progress progress;
  // Every failure ends the command; the message says what stayed added.
  auto fail = [&](const std::string &what, const std::string &not_added) -> Failure {
    progress.finish();
    return Failure(what + "\nlexora add: " + not_added + "; the " + documents(added) +
                   " before it " + (added == 1 ? "was" : "were") + " added");
  };

  for (const std::string &path : files) {
    std::string name = path == "-" ? "<stdin>" : path;
    std::unique_ptr<InputReader> reader;
    try {
      reader = std::make_unique<InputReader>(name, read_input(path));
    } catch (const std::runtime_error &e) {  // unreadable, or no usable JSON
      throw fail(e.what(), "nothing of " + name + " or after it was added");
    }
    progress.start_file();
    uint64_t done = 0;
    std::vector<Pending> batch;
    std::string json;
    // A document that would have taken the batch past max_bytes starts the
    // next one; one larger than max_bytes makes a batch of its own.
    std::optional<InputDoc> carried;
    for (;;) {
      batch.clear();
      json.assign(1, '[');
      try {
        while (batch.size() < max_docs) {
          InputDoc doc;
          if (carried) {
            doc = std::move(*carried);
            carried.reset();
          } else if (!reader->next(&doc)) {
            break;
          }
          if (!batch.empty() && json.size() + 1 + doc.text.size() + 1 > max_bytes) {
            carried = std::move(doc);
            break;
          }
          if (!batch.empty()) json += ',';
          size_t begin = json.size();
          json += doc.text;
          batch.push_back({{std::string(), doc.ordinal, doc.line}, begin, json.size()});
          progress.reading(*reader, done, batch.size());
        }
      } catch (const InputError &e) {
        throw fail(e.what(), batch.empty()
                                 ? "nothing from there on was added"
                                 : "neither its batch (" +
                                       reader->range(batch.front().where,
                                                     batch.back().where) +
                                       " before it) nor anything after it was added");
      }
      if (batch.empty()) break;
      json += ']';
      progress.update(*reader, done, batch.size());
      store.begin_change();
      int count = store.add(index, json);
      const std::string range = reader->range(batch.front().where, batch.back().where);
      if (count < 0) {
        std::string what = name + ", " + range + ": " + store.error();
        // For the primary-key rule the library names the rule, not the
        // document: find the first one that breaks it, however large the
        // batch. (Its other refusals of a document name the document.)
        for (const Pending &d : batch)
          if (!has_primary_key(std::string_view(json).substr(d.begin, d.end - d.begin),
                               key)) {
            what += " (first at " + reader->place(d.where) + ")";
            break;
          }
        throw fail(what, "neither this batch nor anything after it was added");
      }
      try {
        store.end_change();
      } catch (const Failure &e) {
        throw fail(name + ", " + range + ": " + e.what(),
                   "this batch was not saved and nothing after it was added");
      }
      added += static_cast<uint64_t>(count);
      done += static_cast<uint64_t>(count);
      progress.update(*reader, done, 0);
    }
  }
  progress.finish();
  double elapsed = seconds_since(start);
  std::printf("added %s to '%s' in %.1f s (%.0f documents/s)\n", documents(added).c_str(),
              printable(index).c_str(), elapsed,
              elapsed > 0 ? static_cast<double>(added) / elapsed : 0.0);
  return 0;
}

}  // namespace cli
