// Crash safety: a child process runs a seeded stream of index creations and
// deletions, single and batched adds, replacements and document deletions on
// one store, and is killed with SIGKILL at random moments. After every kill
// the store must open to exactly the state after the last call the child
// reported, or after the call it was in, never anything in between; then the
// next child continues on the same store.
//
// LEXORA_CRASH_ROUNDS raises the number of kills (default 60) and
// LEXORA_CRASH_SEED picks another operation stream.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <yyjson.h>

#include "api/api.h"
#include "frame/frame.h"
#include "lexora.h"
#include "support/test_support.h"

namespace fs = std::filesystem;

namespace {

// ---- the model -------------------------------------------------------------

struct Slot {
  std::string id, raw;
  bool live;
  bool operator==(const Slot &) const = default;
};

struct IndexModel {
  std::string pk;
  std::vector<Slot> slots;  // in slot order, deleted ones kept until a restart
  bool operator==(const IndexModel &) const = default;
};

using Model = std::map<std::string, IndexModel>;

// What a restart makes of a state: deleted slots are gone.
Model Compact(Model model) {
  for (auto &[name, index] : model)
    std::erase_if(index.slots, [](const Slot &s) { return !s.live; });
  return model;
}

std::string Describe(const Model &model) {
  std::string out;
  for (const auto &[name, index] : model) {
    out += name + " pk=" + index.pk + " [";
    for (const Slot &s : index.slots)
      if (s.live) out += s.id + " ";
    out += "]\n";
  }
  return out;
}

// The open indexes as the library holds them.
Model Observed() {
  Model out;
  for (uint32_t i = 0; i < s_index_count; ++i) {
    const lxr_index *index = s_indexes[i];
    IndexModel &m = out[index->name];
    m.pk = index->primary_key;
    for (uint32_t s = 0; s < index->slot_count; ++s)
      if (index->slots[s].live) m.slots.push_back({index->slots[s].id, index->slots[s].raw, true});
  }
  return out;
}

// ---- the operation stream ---------------------------------------------------

enum class Kind { kCreate, kDropIndex, kAdd, kDeleteDoc };

struct Op {
  Kind kind = Kind::kAdd;
  std::string index;
  const char *pk = nullptr;                   // create: null means "id"
  std::vector<std::pair<std::string, std::string>> docs;  // add: id and stored text
  std::string id;                             // delete of a document
  std::string json;                           // add: the text handed to the library
};

Op NewOp(Kind kind, const std::string &index) {
  Op op;
  op.kind = kind;
  op.index = index;
  return op;
}

void Apply(Model &model, const Op &op) {
  switch (op.kind) {
    case Kind::kCreate:
      model[op.index] = IndexModel{op.pk ? op.pk : "id", {}};
      break;
    case Kind::kDropIndex:
      model.erase(op.index);
      break;
    case Kind::kAdd: {
      auto &slots = model[op.index].slots;
      for (const auto &doc : op.docs) {
        auto it = std::find_if(slots.begin(), slots.end(),
                               [&](const Slot &s) { return s.id == doc.first; });
        if (it == slots.end())
          slots.push_back({doc.first, doc.second, true});
        else
          *it = {doc.first, doc.second, true};  // a replacement, or a deleted id back in its slot
      }
      break;
    }
    case Kind::kDeleteDoc:
      for (Slot &s : model[op.index].slots)
        if (s.id == op.id) s.live = false;
      break;
  }
}

// Index names and keys include a quotation mark, so that the escaped forms
// go through the crash as well. Stored texts are written in the serializer's
// own form, so the model can predict them byte for byte.
const char *const kNames[] = {"alpha", "beta", "gamma", "q\"uote", "sp ace"};
const char *const kKeys[] = {nullptr, "key", "k\"y"};
const char *const kWords[] = {"hobbit", "ring", "tower", "river", "ground", "elf",
                              "dwarf",  "king", "road",  "shire", "mountain", "lake"};

std::string EscapeKey(const std::string &key) {
  std::string out;
  for (char c : key) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

class Stream {
 public:
  explicit Stream(uint64_t seed) : rng_(seed) {}

  // `count` operations valid on `start`; states[i] is the model before op i.
  std::vector<Op> Next(const Model &start, size_t count, std::vector<Model> *states) {
    std::vector<Op> ops;
    Model model = start;
    states->assign(1, model);
    while (ops.size() < count) {
      Op op = Make(model);
      Apply(model, op);
      ops.push_back(std::move(op));
      states->push_back(model);
    }
    return ops;
  }

 private:
  size_t Pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }
  bool Chance(double p) { return std::bernoulli_distribution(p)(rng_); }

  std::pair<std::string, std::string> Document(const IndexModel &index, const std::string &id,
                                               bool numeric) {
    std::string raw = "{\"" + EscapeKey(index.pk) + "\":" + (numeric ? id : "\"" + id + "\"");
    raw += ",\"title\":\"" + std::string(kWords[Pick(std::size(kWords))]) + " " +
           kWords[Pick(std::size(kWords))] + "\"";
    // Now and then a long body, which widens the window of a write.
    size_t words = Chance(0.2) ? 300 + Pick(600) : Pick(12);
    raw += ",\"body\":\"";
    for (size_t w = 0; w < words; ++w) raw += std::string(w ? " " : "") + kWords[Pick(std::size(kWords))];
    raw += "\",\"n\":" + std::to_string(Pick(1000)) + "}";
    return {id, raw};
  }

  Op Make(const Model &model) {
    std::vector<std::string> absent;
    for (const char *name : kNames)
      if (!model.count(name)) absent.push_back(name);
    if (model.size() < 2 || (!absent.empty() && Chance(0.05))) {
      Op op = NewOp(Kind::kCreate, absent[Pick(absent.size())]);
      op.pk = kKeys[Pick(std::size(kKeys))];
      return op;
    }
    auto it = std::next(model.begin(), static_cast<long>(Pick(model.size())));
    const std::string &name = it->first;
    const IndexModel &index = it->second;
    std::vector<std::string> live, dead;
    for (const Slot &s : index.slots) (s.live ? live : dead).push_back(s.id);

    double roll = std::uniform_real_distribution<double>(0, 1)(rng_);
    if (roll < 0.04) return NewOp(Kind::kDropIndex, name);
    if (roll < 0.25 && !live.empty()) {
      Op op = NewOp(Kind::kDeleteDoc, name);
      op.id = live[Pick(live.size())];
      return op;
    }
    Op op = NewOp(Kind::kAdd, name);
    size_t batch = roll < 0.5 ? 2 + Pick(7) : 1;
    std::vector<std::string> used;
    while (op.docs.size() < batch) {
      double which = std::uniform_real_distribution<double>(0, 1)(rng_);
      std::string id;
      bool numeric = false;
      if (which < 0.3 && !live.empty()) {
        id = live[Pick(live.size())];  // a replacement
      } else if (which < 0.4 && !dead.empty()) {
        id = dead[Pick(dead.size())];  // a deleted id comes back
      } else {
        numeric = Chance(0.15);
        id = numeric ? std::to_string(100000 + next_id_++) : "d" + std::to_string(next_id_++);
      }
      if (std::find(used.begin(), used.end(), id) != used.end()) continue;
      used.push_back(id);
      // A replaced id that was numeric stays numeric in its stored text.
      if (!numeric && !id.empty() && id[0] != 'd') numeric = true;
      op.docs.push_back(Document(index, id, numeric));
    }
    op.json = batch == 1 ? op.docs[0].second : "[";
    if (batch > 1) {
      for (size_t i = 0; i < op.docs.size(); ++i) op.json += (i ? "," : "") + op.docs[i].second;
      op.json += "]";
    }
    return op;
  }

  std::mt19937_64 rng_;
  uint64_t next_id_ = 0;
};

// ---- the child ---------------------------------------------------------------

// Runs `ops` on the store and reports each finished call through `fd`.
// Never returns; a call with an unexpected result ends it with status 3.
[[noreturn]] void RunChild(const std::string &store, const std::vector<Op> &ops, int fd) {
  if (lexora_init(store.c_str()) != 0) _exit(2);
  for (uint32_t i = 0; i < ops.size(); ++i) {
    const Op &op = ops[i];
    bool ok = false;
    switch (op.kind) {
      case Kind::kCreate: ok = lexora_index_create(op.index.c_str(), op.pk) == 0; break;
      case Kind::kDropIndex: ok = lexora_index_delete(op.index.c_str()) == 0; break;
      case Kind::kAdd:
        ok = lexora_documents_add(op.index.c_str(), op.json.c_str()) ==
             static_cast<int>(op.docs.size());
        break;
      case Kind::kDeleteDoc: ok = lexora_document_delete(op.index.c_str(), op.id.c_str()) == 0; break;
    }
    // A create cut before its list was written leaves files that the next
    // create of that name sets aside, and says so; any other message means a
    // file write failed, which is not a crash outcome.
    const std::string message = lexora_last_error();
    const bool set_aside = op.kind == Kind::kCreate &&
                           message.rfind("files of an earlier index '" + op.index + "'", 0) == 0;
    if (!ok || !(message.empty() || set_aside)) {
      fprintf(stderr, "op %u failed: %s\n", i, lexora_last_error());
      _exit(3);
    }
    // One small write is atomic on a pipe: the parent sees all of it or none.
    if (write(fd, &i, sizeof i) != sizeof i) _exit(4);
    s_error[0] = '\0';  // so that the next call's message is its own
  }
  _exit(0);
}

// ---- the checks ------------------------------------------------------------

// Every stored file must parse with the right root kind; temporary files
// may hold anything.
void ExpectStoredFilesParse(const std::string &store) {
  for (const auto &entry : fs::recursive_directory_iterator(store)) {
    const std::string name = entry.path().filename().string();
    EXPECT_EQ(name.find(".corrupt-"), std::string::npos) << entry.path();
    if (name != "list.json" && name != "docs.json" && name != "meta.json") continue;
    const std::string text = ReadFile(entry.path().string());
    yyjson_doc *doc = yyjson_read(text.data(), text.size(), 0);
    ASSERT_NE(doc, nullptr) << entry.path() << " holds " << text.substr(0, 200);
    yyjson_val *root = yyjson_doc_get_root(doc);
    EXPECT_TRUE(name == "meta.json" ? yyjson_is_obj(root) : yyjson_is_arr(root)) << entry.path();
    yyjson_doc_free(doc);
  }
}

// A crashed process leaves temporary files; garbage in every one of them
// must change nothing at the next start.
void PlantTemporaryGarbage(const std::string &store, std::mt19937_64 &rng) {
  for (const auto &entry : fs::directory_iterator(store)) {
    if (!entry.is_directory() || !std::bernoulli_distribution(0.5)(rng)) continue;
    const std::string dir = entry.path().string();
    if (entry.path().filename() == "_indexes") {
      WriteFile(dir + "/list.json.tmp", "[\"garbage\",");
    } else {
      WriteFile(dir + "/docs.json.tmp", "[{\"__id\":\"garbage\",\"raw\":\"{}\"}]");
      WriteFile(dir + "/meta.json.tmp", "{\"primary_key\":");
    }
  }
}

long EnvNumber(const char *name, long fallback) {
  const char *text = std::getenv(name);
  return text && *text ? std::strtol(text, nullptr, 10) : fallback;
}

void SleepMicros(long micros) {
  timespec ts{micros / 1000000, (micros % 1000000) * 1000};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

// Reads reports until `wanted` have arrived or the pipe is closed.
void ReadReports(int fd, size_t wanted, std::vector<uint32_t> *reports) {
  while (reports->size() < wanted) {
    uint32_t i = 0;
    ssize_t got = read(fd, &i, sizeof i);
    if (got == 0) return;
    if (got < 0 && errno == EINTR) continue;
    ASSERT_EQ(got, static_cast<ssize_t>(sizeof i));
    ASSERT_EQ(i, reports->size()) << "reports arrive in order";
    reports->push_back(i);
  }
}

TEST(CrashTest, StoreSurvivesSigkillAtAnyMomentOfAnyChange) {
  const long rounds = EnvNumber("LEXORA_CRASH_ROUNDS", 60);
  const uint64_t seed = static_cast<uint64_t>(EnvNumber("LEXORA_CRASH_SEED", 20240517));
  SCOPED_TRACE("LEXORA_CRASH_SEED=" + std::to_string(seed));
  TempDir dir;
  const std::string store = dir.file("store");
  // A child killed before its first init made the directory leaves none;
  // the store exists from the start, as an empty one.
  fs::create_directories(store);
  Stream stream(seed);
  std::mt19937_64 timing(std::random_device{}());
  Model current;
  int cut_before = 0, cut_after = 0, finished = 0;

  for (long round = 0; round < rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::vector<Model> states;
    const std::vector<Op> ops = stream.Next(current, 20, &states);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    fflush(nullptr);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(fds[0]);
      RunChild(store, ops, fds[1]);
    }
    close(fds[1]);

    // Kill after a random number of finished calls plus a random delay; one
    // round in ten runs to its end.
    std::vector<uint32_t> reports;
    const bool let_finish = std::bernoulli_distribution(0.1)(timing);
    if (!let_finish) {
      ReadReports(fds[0], std::uniform_int_distribution<size_t>(0, ops.size() - 1)(timing),
                  &reports);
      SleepMicros(std::uniform_int_distribution<long>(0, 4000)(timing));
      kill(child, SIGKILL);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ReadReports(fds[0], ops.size(), &reports);
    close(fds[0]);
    if (WIFEXITED(status)) {
      ASSERT_EQ(WEXITSTATUS(status), 0) << "the child met an unexpected result";
      ASSERT_EQ(reports.size(), ops.size());
    } else {
      ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
    }

    // The candidates: the state after the last reported call, and the state
    // after the call that was cut. Each change has one step that makes it
    // (docs.json for documents, list.json for indexes), so a cut one is
    // either whole or not there.
    const size_t done = reports.size();
    const Model before = Compact(states[done]);
    std::optional<Model> after;
    if (done < ops.size()) after = Compact(states[done + 1]);

    ExpectStoredFilesParse(store);
    PlantTemporaryGarbage(store, timing);
    ASSERT_EQ(lexora_init(store.c_str()), 0);
    EXPECT_STREQ(lexora_last_error(), "");
    const Model seen = Observed();
    lexora_cleanup();
    if (seen == before) {
      current = before;
      ++(done == ops.size() ? finished : cut_before);
    } else if (after && seen == *after) {
      current = *after;
      ++cut_after;
    } else {
      FAIL() << "after " << done << " reported calls the store holds\n"
             << Describe(seen) << "expected\n"
             << Describe(before) << (after ? "or\n" + Describe(*after) : "");
    }
    ExpectStoredFilesParse(store);
    if (HasFatalFailure() || HasNonfatalFailure()) return;
  }
  std::printf("crash rounds: %d cut call not visible, %d cut call visible, %d ran to the end\n",
              cut_before, cut_after, finished);
}

}  // namespace
