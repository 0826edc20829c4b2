// lexora_paired: two or more builds of the library timed query by query in
// one process, so that a change can be judged on a machine whose speed
// drifts from one run to the next.
//
//   lexora_paired --store DIR --queries FILE [--corpus FILE] [--class C]
//                 [--reps N] [--limit K] [--evict MB] [--warm 0] LIB LIB...
//
// Each LIB (a path to a liblexora.so; the paths must differ, as the loader
// gives one path one copy) is loaded with its own state and opens its own
// copy of the store (DIR.0, DIR.1, ...: a store is open in one library at a
// time). When DIR holds no index "bench", it is made first from the corpus
// (one JSON document per line) in one call of the first library. The
// queries are the benchmark's query sets ("class<TAB>query" per line), of
// one class or all. After a pass that runs every query once in every library
// (none with --warm 0: a single round then times each query's first
// search), each round times every query in every library, the order of the
// libraries turning from query to query, each search after a walk over a
// buffer of --evict MB (96) that leaves the caches as another program's
// query would. Printed per class and library (by its number in the list):
// the median over the queries of each query's median time, their mean, and
// the slowest query's median.
#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace {

struct library {
  std::string path;
  int (*init)(const char *);
  int (*create)(const char *, const char *);
  int (*add)(const char *, const char *);
  const char *(*search)(const char *, const char *, int, int);
  const char *(*stats)(const char *);
  const char *(*last_error)();
  void (*cleanup)();
};

[[noreturn]] void die(const std::string &message) {
  std::fprintf(stderr, "lexora_paired: %s\n", message.c_str());
  std::exit(2);
}

template <typename F>
void bind(void *handle, const char *name, F *out) {
  void *symbol = dlsym(handle, name);
  if (symbol == nullptr) die(std::string("no ") + name + " in the library");
  *out = reinterpret_cast<F>(symbol);
}

library open_library(const std::string &path) {
  void *handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) die(dlerror());
  library l;
  l.path = path;
  bind(handle, "lexora_init", &l.init);
  bind(handle, "lexora_index_create", &l.create);
  bind(handle, "lexora_documents_add", &l.add);
  bind(handle, "lexora_search", &l.search);
  bind(handle, "lexora_index_stats_json", &l.stats);
  bind(handle, "lexora_last_error", &l.last_error);
  bind(handle, "lexora_cleanup", &l.cleanup);
  return l;
}

double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void make_store(const library &l, const std::string &store, const std::string &corpus) {
  std::ifstream in(corpus);
  if (!in) die("no index 'bench' in " + store + " and no corpus to make it from");
  std::string batch = "[";
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) batch += (batch.size() > 1 ? "," : "") + line;
  batch += "]";
  if (l.create("bench", nullptr) != 0 || l.add("bench", batch.c_str()) < 0)
    die(std::string("making the store: ") + l.last_error());
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char **argv) {
  std::map<std::string, std::string> o = {{"class", "all"}, {"reps", "7"}, {"limit", "10"},
                                          {"evict", "96"},    {"warm", "1"}};
  std::vector<std::string> paths;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--", 2) == 0 && i + 1 < argc) {
      o[argv[i] + 2] = argv[i + 1];
      ++i;
    } else {
      paths.push_back(argv[i]);
    }
  }
  if (!o.count("store") || !o.count("queries") || paths.empty())
    die("usage: lexora_paired --store DIR --queries FILE [--corpus FILE] [--class C] "
        "[--reps N] [--limit K] [--evict MB] [--warm 0] LIB...");
  const std::string store = o["store"];
  const int reps = std::max(1, std::atoi(o["reps"].c_str()));
  const int limit = std::atoi(o["limit"].c_str());

  std::vector<library> libs;
  for (size_t i = 0; i < paths.size(); ++i) {
    libs.push_back(open_library(paths[i]));
    if (i == 0) {
      if (libs[0].init(store.c_str()) != 0) die(std::string("init: ") + libs[0].last_error());
      if (std::strcmp(libs[0].stats("bench"), "null") == 0)
        make_store(libs[0], store, o.count("corpus") ? o["corpus"] : "");
      libs[0].cleanup();
    }
  }
  for (size_t i = 0; i < libs.size(); ++i) {
    std::string copy = store + "." + std::to_string(i);
    std::filesystem::remove_all(copy);
    std::filesystem::copy(store, copy, std::filesystem::copy_options::recursive);
    if (libs[i].init(copy.c_str()) != 0) die(std::string("init: ") + libs[i].last_error());
  }

  for (size_t i = 0; i < libs.size(); ++i) std::printf("[%zu] %s\n", i, libs[i].path.c_str());
  // class -> queries
  std::map<std::string, std::vector<std::string>> classes;
  std::ifstream in(o["queries"]);
  if (!in) die("cannot read " + o["queries"]);
  for (std::string line; std::getline(in, line);) {
    size_t tab = line.find('\t');
    if (tab == std::string::npos) continue;
    std::string name = line.substr(0, tab), query = line.substr(tab + 1);
    query = query.substr(0, query.find('\t'));
    if (o["class"] == "all" || o["class"] == name) classes[name].push_back(query);
  }
  if (classes.empty()) die("no queries of class " + o["class"]);

  std::vector<char> buffer(static_cast<size_t>(std::atoi(o["evict"].c_str())) << 20, 1);
  volatile char sink = 0;
  auto evict = [&] {
    for (size_t i = 0; i < buffer.size(); i += 64) sink = static_cast<char>(sink + ++buffer[i]);
  };
  for (const auto &[name, queries] : classes) {
    if (o["warm"] != "0")
      for (const library &l : libs)
        for (const std::string &q : queries) l.search("bench", q.c_str(), limit, 0);
    // times[lib][query] over the rounds
    std::vector<std::vector<std::vector<double>>> times(
        libs.size(), std::vector<std::vector<double>>(queries.size()));
    for (int r = 0; r < reps; ++r)
      for (size_t q = 0; q < queries.size(); ++q)
        for (size_t k = 0; k < libs.size(); ++k) {
          size_t li = (k + q + static_cast<size_t>(r)) % libs.size();
          evict();
          double t0 = now();
          if (libs[li].search("bench", queries[q].c_str(), limit, 0) == nullptr)
            die(std::string("search: ") + libs[li].last_error());
          times[li][q].push_back(now() - t0);
        }
    std::printf("%s (%zu queries, %d rounds)\n", name.c_str(), queries.size(), reps);
    for (size_t li = 0; li < libs.size(); ++li) {
      std::vector<double> medians;
      double sum = 0;
      for (const std::vector<double> &t : times[li]) {
        medians.push_back(median(t) * 1e6);
        sum += medians.back();
      }
      std::printf("  [%zu] median %9.1f us  mean %9.1f us  slowest %9.1f us\n", li,
                  median(medians), sum / static_cast<double>(medians.size()),
                  *std::max_element(medians.begin(), medians.end()));
    }
  }
  for (library &l : libs) l.cleanup();
  return 0;
}
