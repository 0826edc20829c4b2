// "lexora add": reading the inputs, sending their documents to the library in
// batches with a progress line, and saying exactly what was added when a
// batch fails. Each library call rebuilds the whole index and rewrites its
// docs.json, so batches are large by default.
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "cli.h"
#include "input.h"
#include "lexora.h"

namespace cli {

namespace {

constexpr int64_t kDefaultBatch = 5000;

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

// One line on standard error, redrawn in place, only when it is a terminal.
class Progress {
 public:
  Progress() : enabled_(isatty(STDERR_FILENO) == 1) {}
  ~Progress() { finish(); }

  void start_file() { file_start_ = Clock::now(); }

  void update(const InputReader &in, uint64_t docs_done) {
    if (!enabled_) return;
    double elapsed = seconds_since(file_start_);
    uint64_t bytes = in.bytes_done(), total = in.total_bytes();
    char line[256];
    int n = std::snprintf(line, sizeof line, "%s: %llu/%llu docs, %s/%s MB, %.0f docs/s",
                          in.name().c_str(), static_cast<unsigned long long>(docs_done),
                          static_cast<unsigned long long>(in.total_documents()),
                          megabytes(bytes).c_str(), megabytes(total).c_str(),
                          elapsed > 0 ? static_cast<double>(docs_done) / elapsed : 0.0);
    if (bytes > 0 && bytes < total && n > 0 && static_cast<size_t>(n) < sizeof line) {
      double left =
          elapsed * static_cast<double>(total - bytes) / static_cast<double>(bytes);
      std::snprintf(line + n, sizeof line - static_cast<size_t>(n), ", %.0f s left",
                    left);
    }
    std::fprintf(stderr, "\r\033[K%s", line);
    std::fflush(stderr);
    shown_ = true;
  }

  void finish() {
    if (shown_) std::fputc('\n', stderr);
    shown_ = false;
  }

 private:
  bool enabled_;
  bool shown_ = false;
  Clock::time_point file_start_ = Clock::now();
};

std::string documents(uint64_t n) {
  return std::to_string(n) + (n == 1 ? " document" : " documents");
}

}  // namespace

int run_add(const Args &args) {
  const bool atomic = args.flag("--atomic");
  if (atomic && args.values.count("--batch"))
    throw UsageError("--atomic and --batch exclude each other");
  const uint64_t batch_size =
      atomic
          ? UINT64_MAX
          : static_cast<uint64_t>(args.number("--batch", kDefaultBatch, 1, 1000000000));
  Store store(args.dir);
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
    std::vector<InputDoc> batch;
    for (;;) {
      batch.clear();
      std::string json = "[";
      InputDoc doc;
      try {
        while (batch.size() < batch_size && reader->next(&doc)) {
          if (!batch.empty()) json += ',';
          json += doc.text;
          batch.push_back(std::move(doc));
        }
      } catch (const InputError &e) {
        throw fail(e.what(), batch.empty()
                                 ? "nothing from there on was added"
                                 : "neither its batch (" +
                                       reader->range(batch.front(), batch.back()) +
                                       " before it) nor anything after it was added");
      }
      if (batch.empty()) break;
      json += ']';
      store.begin_change();
      int count = store.add(index, json);
      if (count < 0) {
        std::string what = name + ", " + reader->range(batch.front(), batch.back()) +
                           ": " + store.error();
        // The library names the rule, not the document: find the first one
        // that breaks the primary-key rule, if that is the rule.
        for (const InputDoc &d : batch)
          if (!has_primary_key(d.text, key)) {
            what += " (first at " + reader->place(d) + ")";
            break;
          }
        throw fail(what, "neither this batch nor anything after it was added");
      }
      try {
        store.end_change();
      } catch (const Failure &e) {
        throw fail(
            name + ", " + reader->range(batch.front(), batch.back()) + ": " + e.what(),
            "this batch was not saved and nothing after it was added");
      }
      added += static_cast<uint64_t>(count);
      done += static_cast<uint64_t>(count);
      progress.update(*reader, done);
    }
  }
  progress.finish();
  double elapsed = seconds_since(start);
  std::printf("added %s to '%s' in %.1f s (%.0f documents/s)\n", documents(added).c_str(),
              index.c_str(), elapsed,
              elapsed > 0 ? static_cast<double>(added) / elapsed : 0.0);
  return 0;
}

}  // namespace cli
