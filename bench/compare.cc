// lexora_compare: lexora and SQLite FTS5 side by side on the same corpus.
//
//   lexora_compare load-compare --corpus F --label L --work DIR --batch B
//                  --budget S [--reps R] [--fallback-single]
//       Bulk load into fresh stores, each load in a child process of its own
//       (so that its peak resident memory is that engine's alone), lexora and
//       FTS5 alternating, R rounds. The last stores stay in DIR for `ops`.
//   lexora_compare ops --corpus F --queries Q --label L --work DIR --budget S
//                  [--hint FILE] [--startup-reps R] [--mutate K]
//       Start-up, search per query class (with the typo hit share) and, with
//       --mutate, K single-document adds and deletes beside the floor of
//       writing and flushing one file of the size of lexora's docs.json. Both
//       engines in this one process, alternating operation by operation.
//   lexora_compare load --engine E --corpus F --path P --batch B --budget S
//       One engine's bulk load (the child of load-compare).
//   lexora_compare version
//       The SQLite version in use.
//
// Every figure is printed as one JSON object per line. Time budgets are per
// figure: a figure whose projected time is over its budget is reported as
// skipped with the projection, not measured.
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <sqlite3.h>
#include <yyjson.h>

#include "bench_util.h"
#include "engines.h"

namespace bench {
namespace {

constexpr int kMinSamples = 5;  // a median of fewer would be a guess
const char *const kClasses[] = {"common", "rare", "two", "three", "prefix", "typo"};

std::unique_ptr<Engine> make_engine(const std::string &name) {
  if (name == "lexora") return make_lexora();
  if (name == "fts5") return make_fts5();
  return nullptr;
}

std::string store_path(const std::string &work, const std::string &engine) {
  return work + (engine == "lexora" ? "/lexora" : "/fts5.db");
}

[[noreturn]] void die(const std::string &message) {
  std::fprintf(stderr, "lexora_compare: %s\n", message.c_str());
  std::exit(2);
}

// ---- load: one engine, in its own process -------------------------------------

int run_load(const Args &args) {
  std::string engine_name = args.get("engine"), corpus = args.get("corpus"),
              path = args.get("path");
  uint64_t batch = static_cast<uint64_t>(args.num("batch", 1000));
  double budget = args.num("budget", 60);
  Schema schema;
  if (!read_schema(corpus, &schema)) die("no documents with an \"id\" in " + corpus);
  uint64_t total = count_lines(corpus);
  uint64_t planned = batch == 0 ? 1 : (total + batch - 1) / batch;
  auto engine = make_engine(engine_name);
  if (!engine || !engine->open(path, schema, true))
    die("cannot create the " + engine_name + " store at " + path);
  bool lexora = engine_name == "lexora";

  CorpusReader reader(corpus);
  std::vector<double> costs;
  double spent = 0, bytes_in = 0;
  uint64_t docs_done = 0;
  std::string status = "ok", line;
  double projected = 0;
  std::vector<Doc> docs;
  std::vector<const Doc *> ptrs;
  std::string text;
  for (bool more = true; more;) {
    docs.clear();
    ptrs.clear();
    text.clear();
    uint64_t count = 0;
    if (batch == 0 && lexora) {
      // One call with the whole corpus: only the call's text is held.
      text += '[';
      while (reader.next_line(&line)) {
        if (count++) text += ',';
        text += line;
        bytes_in += static_cast<double>(line.size());
      }
      text += ']';
      more = false;
    } else {
      while ((batch == 0 || count < batch) && reader.next_line(&line)) {
        Doc d;
        if (lexora) {
          d.json = line;
        } else if (!parse_doc(schema, line, &d)) {
          die("line " + std::to_string(docs_done + count + 1) + " is not a JSON object");
        }
        d.rowid = static_cast<int64_t>(docs_done + count + 1);
        bytes_in += static_cast<double>(line.size());
        docs.push_back(std::move(d));
        ++count;
      }
      if (count == 0) break;
      for (const Doc &d : docs) ptrs.push_back(&d);
      if (lexora) text = count == 1 ? std::string() : batch_json(ptrs);
    }
    double t0 = now();
    bool ok = engine->add(ptrs, text, count);
    double dt = now() - t0;
    if (!ok) die(engine_name + " refused a batch: " + engine->last_error());
    docs_done += count;
    costs.push_back(dt);
    spent += dt;
    if (!more || docs_done >= total) break;
    // Stop as soon as the figure is known to be over budget: once a fifth of
    // the budget is spent, the cost per batch shows how it grows with the
    // index. Merges make single batches costly (FTS5), hence the margin.
    projected = project_linear_growth(costs, planned);
    bool known = costs.size() >= 4 && spent >= std::max(1.0, 0.2 * budget);
    if ((known && projected > 1.25 * budget) || spent > budget) {
      status = "skipped";
      break;
    }
  }
  engine->close();
  Record r;
  r.str("engine", engine_name).str("status", status).integer("docs", static_cast<int64_t>(docs_done))
      .integer("planned_docs", static_cast<int64_t>(total))
      .integer("batches", static_cast<int64_t>(costs.size())).num("seconds", spent)
      .num("bytes_in", bytes_in).num("disk_bytes", static_cast<double>(engine->bytes_on_disk()))
      .num("projected_s", status == "ok" ? spent : projected);
  r.print();
  return 0;
}

// ---- load-compare: children, alternating -----------------------------------------

struct ChildResult {
  bool ok = false;
  std::string status;
  double seconds = 0, bytes_in = 0, disk_bytes = 0, projected_s = 0, docs = 0;
  double max_rss_bytes = 0;
  std::string note;  // why a load failed
};

// Memory the kernel reports as available, in bytes; 0 when unknown.
double available_memory() {
  FILE *f = std::fopen("/proc/meminfo", "r");
  if (!f) return 0;
  char line[256];
  double kib = 0;
  while (std::fgets(line, sizeof line, f))
    if (std::sscanf(line, "MemAvailable: %lf kB", &kib) == 1) break;
  std::fclose(f);
  return kib * 1024;
}

// Runs one load in a child process and waits for it at most `deadline`
// seconds, then kills it: a single add call cannot stop itself. The child's
// address space is capped below the available memory, so that a load too
// large for the machine fails on its own instead of making the kernel kill
// processes at random.
ChildResult spawn_load(const std::string &engine, const Args &args, const std::string &path,
                       uint64_t batch, double budget, double deadline) {
  std::vector<std::string> argv = {"lexora_compare", "load", "--engine", engine,
                                   "--corpus", args.get("corpus"), "--path", path,
                                   "--batch", std::to_string(batch),
                                   "--budget", std::to_string(budget)};
  double limit = 0.9 * available_memory();
  int fds[2];
  if (pipe(fds) != 0) die("pipe failed");
  std::fflush(stdout);
  pid_t pid = fork();
  if (pid < 0) die("fork failed");
  if (pid == 0) {
    dup2(fds[1], 1);
    close(fds[0]);
    close(fds[1]);
    if (limit > 0) {
      rlimit rl{static_cast<rlim_t>(limit), static_cast<rlim_t>(limit)};
      setrlimit(RLIMIT_AS, &rl);
    }
    std::vector<char *> cargv;
    for (std::string &a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    execv("/proc/self/exe", cargv.data());
    _exit(127);
  }
  close(fds[1]);
  std::string out;
  char buf[4096];
  double start = now();
  bool killed = false;
  for (;;) {
    int wait_ms = static_cast<int>(std::max(0.0, start + deadline - now()) * 1000);
    pollfd p{fds[0], POLLIN, 0};
    int rc = poll(&p, 1, std::min(wait_ms, 1000));
    if (rc < 0 && errno == EINTR) continue;
    if (rc > 0) {
      ssize_t n = read(fds[0], buf, sizeof buf);
      if (n > 0) {
        out.append(buf, static_cast<size_t>(n));
        continue;
      }
      if (n == 0 || errno != EINTR) break;  // end of output
    }
    if (now() - start > deadline) {
      kill(pid, SIGKILL);
      killed = true;
      break;
    }
  }
  close(fds[0]);
  int wstatus = 0;
  rusage ru{};
  while (wait4(pid, &wstatus, 0, &ru) < 0 && errno == EINTR) {
  }
  ChildResult r;
  if (killed) {
    r.ok = true;
    r.status = "skipped";
    r.projected_s = now() - start;
    r.note = "over budget: stopped after " + std::to_string(static_cast<int>(deadline)) + " s";
    std::fprintf(stderr, "lexora_compare: the %s load was %s\n", engine.c_str(), r.note.c_str());
    return r;
  }
  if (WIFSIGNALED(wstatus)) {
    // SIGKILL is what the kernel sends when memory runs out; SIGABRT what a
    // failed allocation of the harness ends in under the address-space cap.
    r.note = "killed by signal " + std::to_string(WTERMSIG(wstatus));
    if (WTERMSIG(wstatus) == SIGKILL || WTERMSIG(wstatus) == SIGABRT)
      r.note += " (out of memory? the cap was " + std::to_string(static_cast<int>(limit / 1e9)) +
                " GB)";
  } else if (!WIFEXITED(wstatus) || WEXITSTATUS(wstatus) != 0) {
    r.note = "exit status " + std::to_string(WEXITSTATUS(wstatus));
  }
  if (!r.note.empty()) {
    std::fprintf(stderr, "lexora_compare: the %s load failed: %s\n", engine.c_str(),
                 r.note.c_str());
    return r;
  }
  yyjson_doc *doc = yyjson_read(out.data(), out.size(), 0);
  yyjson_val *root = yyjson_doc_get_root(doc);
  if (yyjson_is_obj(root)) {
    r.ok = true;
    r.status = yyjson_get_str(yyjson_obj_get(root, "status"));
    r.seconds = yyjson_get_num(yyjson_obj_get(root, "seconds"));
    r.bytes_in = yyjson_get_num(yyjson_obj_get(root, "bytes_in"));
    r.disk_bytes = yyjson_get_num(yyjson_obj_get(root, "disk_bytes"));
    r.projected_s = yyjson_get_num(yyjson_obj_get(root, "projected_s"));
    r.docs = yyjson_get_num(yyjson_obj_get(root, "docs"));
  }
  yyjson_doc_free(doc);
  r.max_rss_bytes = static_cast<double>(ru.ru_maxrss) * 1024.0;  // Linux: KiB
  return r;
}

void emit_load(const Args &args, const std::string &engine, uint64_t batch,
               const std::vector<ChildResult> &runs, uint64_t docs) {
  Record r;
  r.str("figure", "load").str("corpus", args.get("label")).integer("docs", static_cast<int64_t>(docs))
      .str("engine", engine).integer("batch", static_cast<int64_t>(batch));
  std::vector<double> dps, mbps, rss, secs;
  const ChildResult *last = nullptr;
  for (const ChildResult &c : runs) {
    if (!c.ok || c.status != "ok") continue;
    secs.push_back(c.seconds);
    dps.push_back(c.docs / c.seconds);
    mbps.push_back(c.bytes_in / 1e6 / c.seconds);
    rss.push_back(c.max_rss_bytes);
    last = &c;
  }
  if (!last) {
    bool failed = runs.empty() || !runs.back().ok;
    r.str("status", failed ? "failed" : "skipped");
    if (!runs.empty() && !runs.back().note.empty()) r.str("note", runs.back().note);
    if (!failed) {
      r.num("projected_s", runs.back().projected_s).num("budget_s", args.num("budget", 60));
    }
  } else {
    r.str("status", "ok").integer("reps", static_cast<int64_t>(secs.size()))
        .num("seconds", median(secs)).num("docs_per_s", median(dps))
        .num("mb_per_s", median(mbps)).num("peak_rss_bytes", median(rss))
        .num("disk_bytes", last->disk_bytes).num("input_bytes", last->bytes_in);
  }
  r.print();
}

int run_load_compare(const Args &args) {
  std::string work = args.get("work");
  uint64_t batch = static_cast<uint64_t>(args.num("batch", 1000));
  double budget = args.num("budget", 60);
  int reps = std::max(1, static_cast<int>(args.num("reps", 1)));
  std::filesystem::create_directories(work);
  uint64_t docs = count_lines(args.get("corpus"));
  const char *engines[] = {"lexora", "fts5"};
  std::map<std::string, std::vector<ChildResult>> runs;
  std::map<std::string, double> spent;
  for (int rep = 0; rep < reps; ++rep) {
    for (int k = 0; k < 2; ++k) {
      std::string e = engines[(rep + k) % 2];  // alternate who goes first
      auto &done = runs[e];
      if (!done.empty() && (!done.back().ok || done.back().status != "ok")) continue;
      // Another round only while it fits in the budget.
      if (!done.empty() && spent[e] + done.back().seconds > budget) continue;
      // The child stops itself once over budget; the deadline is for a
      // single batch that takes longer than the whole budget.
      ChildResult c = spawn_load(e, args, store_path(work, e), batch, budget, 2 * budget + 30);
      spent[e] += c.seconds;
      done.push_back(c);
    }
  }
  for (const char *e : engines) emit_load(args, e, batch, runs[e], docs);
  const auto &lx = runs["lexora"];
  bool lexora_ok = !lx.empty() && lx.back().ok && lx.back().status == "ok";
  if (!lexora_ok && args.has("fallback-single")) {
    // Batches are out of reach: load the corpus in one call, which also
    // leaves the store for the start-up and search figures.
    ChildResult c = spawn_load("lexora", args, store_path(work, "lexora"), 0, budget, budget);
    emit_load(args, "lexora", 0, {c}, docs);
    lexora_ok = c.ok;
  }
  if (lexora_ok && args.has("single-too")) {
    // The one-call load as well, into a store of its own, so that the
    // batched store stays for the start-up and search figures.
    std::string single = work + "/lexora-single";
    ChildResult c = spawn_load("lexora", args, single, 0, budget, budget);
    emit_load(args, "lexora", 0, {c}, docs);
    remove_tree(single);
  }
  if (!lexora_ok) remove_tree(store_path(work, "lexora"));
  const auto &ft = runs["fts5"];
  if (ft.empty() || !ft.back().ok || ft.back().status != "ok")
    remove_tree(store_path(work, "fts5"));
  return 0;
}

// ---- ops: both engines in one process ----------------------------------------------

// Per-sample seconds of figures of a smaller corpus, to project this one's.
struct Hints {
  std::map<std::string, std::pair<double, double>> per_sample;  // key -> (seconds, docs)
  double projected(const std::string &key, double docs) const {
    auto it = per_sample.find(key);
    if (it == per_sample.end() || it->second.second <= 0) return 0;
    return it->second.first * docs / it->second.second;  // at least linear growth
  }
};

std::string hint_key(const std::string &figure, const std::string &cls, const std::string &engine) {
  return figure + "/" + cls + "/" + engine;
}

Hints read_hints(const std::string &path) {
  Hints h;
  if (path.empty()) return h;
  CorpusReader reader(path);
  std::string line;
  while (reader.ok() && reader.next_line(&line)) {
    yyjson_doc *doc = yyjson_read(line.data(), line.size(), 0);
    yyjson_val *root = yyjson_doc_get_root(doc);
    const char *figure = yyjson_get_str(yyjson_obj_get(root, "figure"));
    const char *engine = yyjson_get_str(yyjson_obj_get(root, "engine"));
    const char *cls = yyjson_get_str(yyjson_obj_get(root, "class"));
    double docs = yyjson_get_num(yyjson_obj_get(root, "docs"));
    yyjson_val *per = yyjson_obj_get(root, "per_sample_s");
    if (figure && engine && yyjson_is_num(per))
      h.per_sample[hint_key(figure, cls ? cls : "", engine)] = {yyjson_get_num(per), docs};
    yyjson_doc_free(doc);
  }
  return h;
}

// The samples of one figure for one engine, under its budget.
struct Series {
  std::string engine;
  std::vector<double> samples;  // seconds
  double spent = 0;
  size_t planned = 0;
  bool skipped = false;    // over budget, projected
  bool failed = false;
  double projected = 0;    // seconds for all planned samples
  bool active() const { return !skipped && !failed; }

  // Checks a projection made before the first sample.
  void precheck(double per_sample, double budget) {
    if (per_sample > 0 && per_sample * static_cast<double>(std::min<size_t>(planned, kMinSamples)) > budget) {
      skipped = true;
      projected = per_sample * static_cast<double>(planned);
    }
  }
  // Adds one sample (and `extra` untimed seconds spent for it) and applies
  // the budget: over it after the first sample means skipped, later it only
  // ends the series early.
  void add(double seconds, double extra, double budget) {
    samples.push_back(seconds);
    spent += seconds + extra;
    double per = spent / static_cast<double>(samples.size());
    if (samples.size() == 1 &&
        per * static_cast<double>(std::min<size_t>(planned, kMinSamples)) > budget) {
      skipped = true;
      projected = per * static_cast<double>(planned);
    } else if (spent > budget || samples.size() >= planned) {
      planned = samples.size();  // done
    }
  }
  bool done() const { return !active() || samples.size() >= planned; }

  void emit(Record &r) const {
    r.str("engine", engine);
    if (failed) {
      r.str("status", "failed");
    } else if (skipped) {
      r.str("status", "skipped").num("projected_s", projected)
          .num("per_sample_s", projected / static_cast<double>(std::max<size_t>(planned, 1)));
    } else {
      r.str("status", "ok").integer("n", static_cast<int64_t>(samples.size()))
          .num("median_ms", median(samples) * 1e3).num("p99_ms", p99(samples) * 1e3)
          .num("per_sample_s", median(samples));
    }
  }
};

struct Ops {
  Args args;
  Schema schema;
  std::string label, work;
  double budget = 20, docs = 0;
  Hints hints;
  std::vector<std::unique_ptr<Engine>> engines;  // those with a store
  std::vector<std::string> missing;               // those without

  Record base(const std::string &figure) const {
    Record r;
    r.str("figure", figure).str("corpus", label).integer("docs", static_cast<int64_t>(docs));
    return r;
  }
  void emit_missing(const std::string &figure, const std::string &cls) const {
    for (const std::string &e : missing) {
      Record r = base(figure);
      if (!cls.empty()) r.str("class", cls);
      r.str("engine", e).str("status", "skipped").str("note", "no store: its bulk load was skipped or failed");
      r.print();
    }
  }
};

void run_startup(Ops &ops, const std::vector<Query> &queries) {
  int reps = std::max(1, static_cast<int>(ops.args.num("startup-reps", 3)));
  std::string probe = queries.empty() ? "a" : queries.front().text;
  std::vector<Series> series(ops.engines.size());
  for (size_t e = 0; e < ops.engines.size(); ++e) {
    series[e].engine = ops.engines[e]->name();
    series[e].planned = static_cast<size_t>(reps);
  }
  for (int rep = 0; rep < reps; ++rep) {
    for (size_t k = 0; k < ops.engines.size(); ++k) {
      size_t e = (k + static_cast<size_t>(rep)) % ops.engines.size();
      Engine &engine = *ops.engines[e];
      if (series[e].samples.size() >= series[e].planned) continue;
      engine.close();
      std::string path = store_path(ops.work, engine.name());
      double t0 = now();
      bool ok = engine.open(path, ops.schema, false);
      // Both engines make part of their state on the first query (FTS5 reads
      // its schema and index structure, lexora makes its dense length and
      // score arrays): the first query is part of the start-up, so that the
      // search figures are of an engine that has started.
      if (ok) ok = engine.search(probe, false, nullptr, nullptr);
      double dt = now() - t0;
      if (!ok) {
        series[e].failed = true;
        continue;
      }
      // Start-up is paid once per process whatever it costs: never skipped,
      // the budget only limits the repetitions.
      series[e].samples.push_back(dt);
      series[e].spent += dt;
      if (series[e].spent + dt > ops.budget) series[e].planned = series[e].samples.size();
    }
  }
  for (size_t e = 0; e < ops.engines.size(); ++e) {
    Record r = ops.base("startup");
    series[e].emit(r);
    double bytes = static_cast<double>(ops.engines[e]->startup_bytes());
    r.num("file_bytes", bytes);
    if (!series[e].samples.empty()) r.num("mb_per_s", bytes / 1e6 / median(series[e].samples));
    r.print();
  }
  ops.emit_missing("startup", "");
  // Leave every engine open for the figures that follow.
  for (size_t e = 0; e < ops.engines.size(); ++e)
    if (series[e].failed) die(std::string("cannot open the ") + ops.engines[e]->name() + " store");
}

void run_search(Ops &ops, const std::vector<Query> &all) {
  for (const char *cls : kClasses) {
    std::vector<const Query *> queries;
    for (const Query &q : all)
      if (q.cls == cls) queries.push_back(&q);
    if (queries.empty()) continue;
    bool prefix = std::strcmp(cls, "prefix") == 0, typo = std::strcmp(cls, "typo") == 0;
    size_t n_eng = ops.engines.size();
    std::vector<Series> series(n_eng);
    std::vector<size_t> hits(n_eng, 0), judged(n_eng, 0);
    std::vector<double> returned(n_eng, 0);
    for (size_t e = 0; e < n_eng; ++e) {
      series[e].engine = ops.engines[e]->name();
      series[e].planned = queries.size();
      series[e].precheck(ops.hints.projected(hint_key("search", cls, series[e].engine), ops.docs),
                         ops.budget);
    }
    std::vector<std::string> ids, best;
    for (size_t qi = 0; qi < queries.size(); ++qi) {
      for (size_t k = 0; k < n_eng; ++k) {
        size_t e = (k + qi) % n_eng;
        if (series[e].done()) continue;
        Engine &engine = *ops.engines[e];
        double dt = 0;
        bool ok = engine.search(queries[qi]->text, prefix, &ids, &dt);
        if (!ok) {
          std::fprintf(stderr, "lexora_compare: %s search '%s' failed: %s\n", engine.name(),
                       queries[qi]->text.c_str(), engine.last_error().c_str());
          series[e].failed = true;
          continue;
        }
        returned[e] += static_cast<double>(ids.size());
        double extra = 0;
        if (typo) {
          // Does the typo find the best document of the word it misspells?
          double t1 = now();
          if (engine.search(queries[qi]->intended, false, &best, nullptr) && !best.empty()) {
            ++judged[e];
            if (std::find(ids.begin(), ids.end(), best.front()) != ids.end()) ++hits[e];
          }
          extra = now() - t1;
        }
        series[e].add(dt, extra, ops.budget);
      }
    }
    for (size_t e = 0; e < n_eng; ++e) {
      Record r = ops.base("search");
      r.str("class", cls);
      series[e].emit(r);
      r.integer("queries", static_cast<int64_t>(queries.size()));
      if (!series[e].samples.empty())
        r.num("mean_returned", returned[e] / static_cast<double>(series[e].samples.size()));
      if (typo && judged[e] > 0 && series[e].active())
        r.num("typo_top10_share", static_cast<double>(hits[e]) / static_cast<double>(judged[e]))
            .integer("typo_judged", static_cast<int64_t>(judged[e]));
      r.print();
    }
    ops.emit_missing("search", cls);
  }
}

void run_mutate(Ops &ops, size_t count) {
  // New documents: copies of the corpus's first documents under new ids.
  std::vector<Doc> fresh, existing;
  {
    CorpusReader reader(ops.args.get("corpus"));
    std::string line;
    for (size_t i = 0; i < count && reader.next_line(&line); ++i) {
      Doc d;
      if (!parse_doc(ops.schema, line, &d)) die("corpus line is not a JSON object");
      d.rowid = static_cast<int64_t>(i + 1);
      existing.push_back(d);
      if (!set_doc_id(ops.schema, &d, "bench-add-" + std::to_string(i))) die("cannot rewrite an id");
      d.rowid = static_cast<int64_t>(ops.docs) + static_cast<int64_t>(i) + 1;
      fresh.push_back(d);
    }
  }
  // The floor: replacing a file of the size of lexora's docs.json.
  uint64_t floor_bytes = 0;
  for (auto &e : ops.engines)
    if (std::strcmp(e->name(), "lexora") == 0) floor_bytes = e->startup_bytes();
  std::string floor_dir = ops.work + "/floor";
  std::filesystem::create_directories(floor_dir);
  std::string floor_path = floor_dir + "/docs.json";

  std::vector<std::vector<const Doc *>> added(ops.engines.size());
  for (const char *figure : {"add", "delete"}) {
    bool add = std::strcmp(figure, "add") == 0;
    size_t n_eng = ops.engines.size();
    size_t lanes = n_eng + (floor_bytes ? 1 : 0);  // the floor runs as one more lane
    std::vector<Series> series(lanes);
    for (size_t e = 0; e < lanes; ++e) {
      series[e].engine = e < n_eng ? ops.engines[e]->name() : "floor";
      series[e].planned = fresh.size();
      if (e < n_eng)
        series[e].precheck(ops.hints.projected(hint_key(figure, "", series[e].engine), ops.docs),
                           ops.budget);
    }
    for (size_t i = 0; i < fresh.size(); ++i) {
      for (size_t k = 0; k < lanes; ++k) {
        size_t e = (k + i) % lanes;
        if (series[e].done()) continue;
        bool ok;
        double t0 = now();
        if (e == n_eng) {
          ok = write_flushed(floor_path, floor_bytes);
        } else if (add) {
          ok = ops.engines[e]->add({&fresh[i]}, std::string(), 1);
        } else {
          // Delete what this engine's adds put in; without them, documents
          // of the corpus.
          const Doc *target = i < added[e].size() ? added[e][i] : &existing[i];
          ok = ops.engines[e]->remove(*target);
        }
        double dt = now() - t0;
        if (!ok) {
          std::fprintf(stderr, "lexora_compare: %s %s failed: %s\n", series[e].engine.c_str(),
                       figure, e < n_eng ? ops.engines[e]->last_error().c_str() : "write");
          series[e].failed = true;
          continue;
        }
        if (add && e < n_eng) added[e].push_back(&fresh[i]);
        series[e].add(dt, 0, ops.budget);
      }
    }
    for (size_t e = 0; e < lanes; ++e) {
      Record r = ops.base(figure);
      series[e].emit(r);
      if (e == n_eng) r.num("file_bytes", static_cast<double>(floor_bytes));
      r.print();
    }
    ops.emit_missing(figure, "");
  }
  remove_tree(floor_dir);
}

int run_ops(const Args &args) {
  // As for the loads: a store too large for the machine ends in failed
  // allocations of this process, not in the kernel killing others.
  double limit = 0.9 * available_memory();
  if (limit > 0) {
    rlimit rl{static_cast<rlim_t>(limit), static_cast<rlim_t>(limit)};
    setrlimit(RLIMIT_AS, &rl);
  }
  Ops ops{args, {}, args.get("label"), args.get("work"), args.num("budget", 20), 0, {}, {}, {}};
  std::string corpus = args.get("corpus");
  if (!read_schema(corpus, &ops.schema)) die("no documents with an \"id\" in " + corpus);
  ops.docs = static_cast<double>(count_lines(corpus));
  ops.hints = read_hints(args.get("hint"));
  std::vector<Query> queries = read_queries(args.get("queries"));
  for (const char *name : {"lexora", "fts5"}) {
    if (std::filesystem::exists(store_path(ops.work, name))) {
      ops.engines.push_back(make_engine(name));
    } else {
      ops.missing.push_back(name);
    }
  }
  run_startup(ops, queries);
  run_search(ops, queries);
  size_t mutate = static_cast<size_t>(args.num("mutate", 0));
  if (mutate > 0) run_mutate(ops, mutate);
  for (auto &e : ops.engines) e->close();
  return 0;
}

}  // namespace
}  // namespace bench

int main(int argc, char **argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: lexora_compare load-compare|ops|load --help\n");
    return 2;
  }
  std::string mode = argv[1];
  bench::Args args(argc, argv, 2);
  if (mode == "version") {
    std::printf("%s\n", sqlite3_libversion());
    return 0;
  }
  if (mode == "load") return bench::run_load(args);
  if (mode == "load-compare") return bench::run_load_compare(args);
  if (mode == "ops") return bench::run_ops(args);
  std::fprintf(stderr, "lexora_compare: unknown mode '%s'\n", mode.c_str());
  return 2;
}
