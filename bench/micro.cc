// lexora_micro: Google Benchmark suite of the hot paths, on the internal
// functions, so that a change to one of them shows its effect in isolation:
// tokenizing, serializing a document, rebuilding (per document), scoring one
// exact term, expanding one token against dictionaries of 10k, 100k and 1M
// terms, and the search of each query class (the best ten and the count, as
// lexora_search finds them before it writes the result) on both engines.
//
// The inputs are generated from a fixed seed; no file is read. The extra
// options --max-terms=N (default 1000000) and --max-docs=N (default 100000)
// drop the expansion cases above N terms and the search cases above N
// documents, for a quick run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <yyjson.h>

#include "documents/documents.h"
#include "engine/engine.h"
#include "frame/alloc.h"
#include "search/search.h"

namespace {

// A vocabulary of pronounceable words of 2 to 10 letters and Zipf-like draws
// from it, the shape of the synthetic benchmark corpus.
class Words {
 public:
  explicit Words(size_t count, uint32_t seed = 7) : rng_(seed) {
    static const char kLetters[] = "etaoinshrdlucmfwypvbgkqjxz";
    std::uniform_int_distribution<int> len(2, 10);
    std::discrete_distribution<int> letter({127, 91, 82, 75, 70, 67, 63, 61, 60, 43, 40,
                                            28, 28, 24, 24, 22, 20, 20, 19, 15, 10, 8, 2, 2,
                                            2, 1});
    for (size_t i = 0; i < count; ++i) {
      std::string w;
      int n = len(rng_);
      for (int k = 0; k < n; ++k) w += kLetters[letter(rng_)];
      words_.push_back(w);
    }
    double total = 0;
    for (size_t r = 1; r <= count; ++r) cum_.push_back(total += 1.0 / static_cast<double>(r));
  }
  const std::string &zipf() {
    double x = std::uniform_real_distribution<double>(0, cum_.back())(rng_);
    size_t i = static_cast<size_t>(std::lower_bound(cum_.begin(), cum_.end(), x) - cum_.begin());
    return words_[std::min(i, words_.size() - 1)];
  }
  std::string text(size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) {
      if (i) out += ' ';
      out += zipf();
    }
    return out;
  }
  const std::vector<std::string> &all() const { return words_; }

 private:
  std::mt19937 rng_;
  std::vector<std::string> words_;
  std::vector<double> cum_;
};

Words &vocabulary() {
  static Words words(50000);
  return words;
}

// A stored document text like those of the synthetic corpus.
std::string make_doc(size_t i) {
  Words &w = vocabulary();
  // Appended piece by piece: GCC 12 warns falsely (-Wrestrict) about chains
  // of string additions.
  std::string out = "{\"id\":\"d";
  out.append(std::to_string(i)).append("\",\"title\":\"").append(w.text(4));
  out.append("\",\"body\":\"").append(w.text(100)).append("\"}");
  return out;
}

// An index of `docs` documents, rebuilt once.
lxr_index *make_index(size_t docs) {
  lxr_index *index = lxr_index_new("micro", nullptr);
  for (size_t i = 0; i < docs; ++i) {
    char id[32];
    std::snprintf(id, sizeof id, "d%zu", i);
    lxr_index_add_raw_doc(index, id, make_doc(i).c_str());
  }
  lxr_dictionary_rebuild_reference(index);
  return index;
}

void BM_Tokenize(benchmark::State &state) {
  std::string text = vocabulary().text(100);
  for (auto _ : state) {
    lxr_token_list list;
    benchmark::DoNotOptimize(lxr_tokenize(text.c_str(), 0, &list));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Tokenize);

void BM_Serialize(benchmark::State &state) {
  std::string text = make_doc(1);
  yyjson_doc *doc = yyjson_read(text.data(), text.size(), 0);
  for (auto _ : state) {
    char *out = lxr_val_to_json(yyjson_doc_get_root(doc));
    benchmark::DoNotOptimize(out);
    lxr_free(out);
  }
  yyjson_doc_free(doc);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Serialize);

// Items are documents: the reported rate is documents rebuilt per second.
void BM_RebuildPerDocument(benchmark::State &state) {
  size_t docs = static_cast<size_t>(state.range(0));
  lxr_index *index = make_index(docs);
  for (auto _ : state) lxr_dictionary_rebuild_reference(index);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * docs));
  lxr_index_free(index);
}
BENCHMARK(BM_RebuildPerDocument)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

// Items are postings. Arg 0 scores the most frequent term, arg 1 one of a
// few hundred postings.
void BM_ScoreExactTerm(benchmark::State &state) {
  static lxr_index *index = make_index(10000);
  const lxr_term *chosen = nullptr;
  auto distance = [&](const lxr_term *t) {
    int64_t df = t->posting_count;
    return state.range(0) == 0 ? -df : std::llabs(df - 300);
  };
  for (uint32_t b = 0; b < index->bucket_count; ++b)
    for (const lxr_term *t = index->buckets[b]; t; t = t->next)
      if (!chosen || distance(t) < distance(chosen)) chosen = t;
  lxr_search_stats stats = lxr_collection_stats(index, LXR_ENGINE_REFERENCE);
  std::vector<double> scores(index->slot_count, 0.0);
  lxr_scoring scoring{LXR_ENGINE_REFERENCE, scores.data(), {}};
  for (auto _ : state) {
    benchmark::DoNotOptimize(lxr_score_term(index, chosen, stats, &scoring));
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * chosen->posting_count));
  state.SetLabel(std::string(chosen->text) + " df " + std::to_string(chosen->posting_count));
}
BENCHMARK(BM_ScoreExactTerm)->Arg(0)->Arg(1);

// One token without an exact term against a dictionary of N terms (terms
// without postings: the cost measured is finding the accepted terms).
// Args: N; 0 for a 3-byte token (prefix only) or 1 for a 4-byte token (one
// edit allowed, the typo case); 0 for the walk over every term, 1 for the
// search through the sorted terms.
// A dictionary of `terms` random terms, built once per size and kept.
lxr_index *make_dictionary(size_t terms) {
  static std::map<size_t, lxr_index *> built;
  lxr_index *&index = built[terms];
  if (index) return index;
  index = lxr_index_new("expand", nullptr);
  std::mt19937 rng(11);
  std::uniform_int_distribution<int> len(3, 12), letter('a', 'z');
  char buf[16];
  while (index->term_count < terms) {
    int n = len(rng);
    for (int k = 0; k < n; ++k) buf[k] = static_cast<char>(letter(rng));
    uint64_t h = lxr_hash(buf, static_cast<uint64_t>(n));
    if (!lxr_term_find(index, buf, static_cast<uint64_t>(n), h))
      lxr_term_add(index, buf, static_cast<uint64_t>(n), h);
  }
  index->fast_ready = lxr_sorted_terms_build(index);
  return index;
}

void BM_ExpandToken(benchmark::State &state) {
  size_t terms = static_cast<size_t>(state.range(0));
  lxr_index *index = make_dictionary(terms);
  const char *token = state.range(1) == 1 ? "qzxw" : "qzx";
  uint64_t length = std::strlen(token);
  lxr_array<const lxr_term *> accepted;
  if (state.range(2) == 0) {
    for (auto _ : state) {
      accepted.count = 0;
      benchmark::DoNotOptimize(lxr_expand_walk(index, token, length, &accepted));
    }
  } else {
    if (!index->fast_ready) state.SkipWithError("no memory for the sorted terms");
    for (auto _ : state) {
      accepted.count = 0;
      benchmark::DoNotOptimize(lxr_expand_candidates(index, token, length, &accepted));
    }
  }
  state.SetLabel(std::to_string(terms) + " terms, token " + token);
}

// ---- search per query class ----------------------------------------------------

const char *const kClasses[] = {"common", "rare", "two", "three", "prefix", "typo"};

// An index of `docs` documents built as the fast engine builds it, kept per
// size, with one query per class chosen from its dictionary.
struct SearchCase {
  lxr_index *index = nullptr;
  std::string queries[6];
};

SearchCase &search_case(size_t docs) {
  static std::map<size_t, SearchCase> built;
  SearchCase &c = built[docs];
  if (c.index) return c;
  c.index = make_index(docs);
  lxr_dictionary_build(c.index, LXR_ENGINE_FAST);
  if (!lxr_slot_lengths_ready(c.index)) std::abort();
  std::vector<const lxr_term *> terms;
  for (uint32_t b = 0; b < c.index->bucket_count; ++b)
    for (const lxr_term *t = c.index->buckets[b]; t; t = t->next) terms.push_back(t);
  std::sort(terms.begin(), terms.end(), [](const lxr_term *x, const lxr_term *y) {
    return x->posting_count != y->posting_count ? x->posting_count > y->posting_count
                                                : std::strcmp(x->text, y->text) < 0;
  });
  auto near_df = [&](uint32_t df, size_t min_length) {
    const lxr_term *best = nullptr;
    for (const lxr_term *t : terms)
      if (t->length >= min_length &&
          (!best || std::llabs(int64_t{t->posting_count} - df) <
                        std::llabs(int64_t{best->posting_count} - df)))
        best = t;
    return std::string(best->text);
  };
  auto is_term = [&](const std::string &w) {
    return lxr_term_find(c.index, w.data(), w.size(), lxr_hash(w.data(), w.size())) != nullptr;
  };
  uint32_t n = static_cast<uint32_t>(docs);
  c.queries[0] = terms[0]->text;
  c.queries[1] = near_df(5, 4);
  c.queries[2] = std::string(terms[3]->text) + " " + near_df(n / 100, 5);
  c.queries[3] = std::string(terms[1]->text) + " " + near_df(n / 50, 5) + " " + near_df(n / 500, 5);
  // The shortest prefix (2 to 4 bytes) of a frequent long term that is no term.
  for (const lxr_term *t : terms) {
    if (t->length < 6 || !c.queries[4].empty()) continue;
    for (size_t k = 2; k <= 4 && c.queries[4].empty(); ++k)
      if (!is_term(std::string(t->text, k))) c.queries[4] = std::string(t->text, k);
  }
  // One substituted byte in a term of eight or more bytes seen a few times.
  std::string word = near_df(20, 8);
  for (char x = 'a'; x <= 'z' && c.queries[5].empty(); ++x) {
    std::string typo = word;
    typo[typo.size() / 2] = x;
    if (!is_term(typo)) c.queries[5] = typo;
  }
  return c;
}

// Args: documents, query class (index into kClasses), engine (0 fast, 1
// reference). Items are searches.
void BM_Search(benchmark::State &state) {
  SearchCase &c = search_case(static_cast<size_t>(state.range(0)));
  const std::string &query = c.queries[state.range(1)];
  bool reference = state.range(2) == 1;
  lxr_token_list tokens;
  if (!lxr_tokenize(query.c_str(), 0, &tokens)) state.SkipWithError("no memory");
  lxr_way way = LXR_WAY_NONE;
  uint64_t total = 0;
  for (auto _ : state) {
    lxr_evaluation found;
    if (reference) {
      std::vector<double> scores(c.index->slot_count + 1, 0.0);
      lxr_scoring scoring{LXR_ENGINE_REFERENCE, scores.data(), {}};
      if (!lxr_score_tokens(c.index, tokens, &scoring) ||
          !lxr_rank_candidates(c.index, scoring, 10, &found.ranked))
        state.SkipWithError("no memory");
      total = found.ranked.count;
    } else {
      if (!lxr_search_fast(c.index, tokens, 10, &found)) state.SkipWithError("no memory");
      total = found.total_hits;
      way = found.way;
    }
    benchmark::DoNotOptimize(found.ranked.data);
  }
  static const char *const kWays[] = {"none", "one term", "slot by slot", "added up", "in slices"};
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.SetLabel(std::string(kClasses[state.range(1)]) + " '" + query + "', " +
                 std::to_string(total) + " hits" + (reference ? "" : std::string(", ") + kWays[way]));
}

}  // namespace

int main(int argc, char **argv) {
  int64_t max_terms = 1000000, max_docs = 100000;
  std::vector<char *> rest;
  for (int i = 0; i < argc; ++i) {
    if (std::strncmp(argv[i], "--max-terms=", 12) == 0) {
      max_terms = std::atoll(argv[i] + 12);
    } else if (std::strncmp(argv[i], "--max-docs=", 11) == 0) {
      max_docs = std::atoll(argv[i] + 11);
    } else {
      rest.push_back(argv[i]);
    }
  }
  for (int64_t docs : {int64_t{10000}, int64_t{100000}})
    if (docs <= max_docs)
      for (int64_t cls = 0; cls < 6; ++cls)
        for (int64_t engine : {0, 1})
          benchmark::RegisterBenchmark("BM_Search", BM_Search)
              ->Args({docs, cls, engine})
              ->Unit(benchmark::kMicrosecond);
  for (int64_t terms : {10000, 100000, 1000000})
    if (terms <= max_terms)
      for (int64_t kind : {0, 1})
        for (int64_t sorted : {0, 1})
          benchmark::RegisterBenchmark("BM_ExpandToken", BM_ExpandToken)
              ->Args({terms, kind, sorted})
              ->Unit(benchmark::kMicrosecond);
  int n = static_cast<int>(rest.size());
  benchmark::Initialize(&n, rest.data());
  if (benchmark::ReportUnrecognizedArguments(n, rest.data())) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
