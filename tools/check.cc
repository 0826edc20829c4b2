// "lexora check [--repair]": what start-up would make of a store, and the way
// back for what it would not open.
//
// The report reads the files itself, as the library's start-up reads them
// (storefiles.h), and never opens the library: it must show a store that
// start-up would not show whole, and it must work while another process
// holds the store. Only --repair opens the library, and it changes the store
// through the public functions alone, so that every file it leaves is one the
// library wrote:
//   - an index directory that start-up does not open (not in list.json, or
//     listed without a usable meta.json) is created again with its primary
//     key, and the documents of its docs.json are added;
//   - documents that are only in a set-aside docs.json (what still parses of
//     it) are added to their index.
// Invariants: no file that start-up set aside is ever changed or removed;
// before a create would replace a docs.json, its bytes are copied to
// "docs.json.repair-N", which counts as set aside; the copy is removed only
// when the file parsed whole and every document of it is back in the index.
#include <dirent.h>
#include <sys/stat.h>
#include <yyjson.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "cli.h"
#include "display.h"
#include "lexora.h"
#include "storefiles.h"

namespace cli {

namespace {

// The JSON text of one library call stays below this, as for "lexora add".
constexpr size_t kRepairBatchBytes = 256u << 20;

struct FileInfo {
  std::string name;  // within its directory
  uint64_t size;
};

// A docs.json that start-up set aside, or a copy that a repair made.
struct AsideDocs {
  FileInfo file;
  unsigned number;                // N of ".corrupt-N" or ".repair-N"
  bool whole;                     // it parses as a whole, as a docs.json
  std::vector<DocEntry> entries;  // what can be read of it
  uint64_t missing = 0;           // distinct ids of it that docs.json lacks
};

struct IndexState {
  std::string name;
  bool listed = false;
  bool has_dir = false;
  bool linked = false;  // the directory is a symbolic link, which start-up refuses
  StoredFile::State meta = StoredFile::State::kMissing;
  std::string meta_error;
  bool meta_object = false;
  bool meta_has_key = false;
  std::string primary_key = "id";  // the one start-up would use
  StoredFile::State docs = StoredFile::State::kMissing;
  std::string docs_error;
  bool docs_array = false;
  // Of docs.json: as start-up takes them, or, when it cannot be used, what
  // can still be read of it.
  std::vector<DocEntry> entries;
  uint64_t skipped = 0;       // elements start-up passes over
  std::set<std::string> ids;  // the distinct ids of `entries`
  // Entries of a usable docs.json whose stored id does not follow from
  // their text under `primary_key`: when start-up falls back to "id" for a
  // lost key, the index opens, but no document of it could be added again.
  uint64_t key_misfits = 0;
  std::vector<AsideDocs> aside_docs;  // newest first
  std::vector<FileInfo> aside_meta;   // newest first
  std::vector<FileInfo> temporaries;
  std::vector<FileInfo> others;

  bool meta_usable() const { return meta == StoredFile::State::kOk; }
  // The primary key start-up uses is its fallback, not one meta.json names.
  // (Of an index the library has open, a meta.json that start-up set aside.)
  bool key_lost() const { return !meta_has_key; }
  bool docs_usable() const {
    return docs == StoredFile::State::kMissing ||
           (docs == StoredFile::State::kOk && docs_array);
  }
  // Documents that only set-aside files hold. (For a docs.json that cannot
  // be used, the ones still readable in it count as held: start-up sets it
  // aside too, and the repair takes them from there.)
  uint64_t only_aside() const {
    std::set<std::string> seen;
    for (const AsideDocs &a : aside_docs)
      for (const DocEntry &e : a.entries)
        if (!ids.count(e.id)) seen.insert(e.id);
    return seen.size();
  }
  // Something that a repair can bring back: an index (its meta.json) or
  // documents.
  bool has_data() const {
    return meta_usable() || !entries.empty() ||
           std::any_of(aside_docs.begin(), aside_docs.end(),
                       [](const AsideDocs &a) { return !a.entries.empty(); });
  }
};

struct StoreState {
  StoredFile::State list = StoredFile::State::kMissing;
  std::string list_error;
  bool list_array = false;
  uint64_t list_names = 0;
  uint64_t list_non_strings = 0;
  std::vector<std::string> ignored_names;  // names start-up skips
  std::vector<std::string> repeated_names;
  std::vector<FileInfo> list_aside;
  std::vector<FileInfo> list_temporaries;
  std::vector<IndexState> indexes;  // the listed ones in list order, then the others

  bool list_usable() const { return list == StoredFile::State::kOk && list_array; }
  // Whether start-up opens the index.
  bool opens(const IndexState &ix) const {
    return list_usable() && ix.listed && loadable_index_name(ix.name) && !ix.linked &&
           ix.meta_usable();
  }
};

uint64_t file_size(const std::string &path) {
  FILE *f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return 0;
  std::fseek(f, 0, SEEK_END);
  long size = std::ftell(f);
  std::fclose(f);
  return size < 0 ? 0 : static_cast<uint64_t>(size);
}

// The names in a directory, sorted; subdirectories only when `dirs`.
std::vector<std::string> entries_of(const std::string &dir, bool dirs) {
  std::vector<std::string> names;
  DIR *d = opendir(dir.c_str());
  if (d == nullptr) return names;
  while (dirent *e = readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    if (is_directory(dir + "/" + name) == dirs) names.push_back(name);
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

// N when `name` is a copy of the file `base` set aside under a numbered
// name, "BASE.WORD-N" ("docs.json.corrupt-3"), else 0. Start-up names its
// copies ".corrupt-N" and a repair ".repair-N"; any such word counts, so that
// a copy the library sets aside for another reason is never taken for
// something else.
unsigned numbered(const std::string &name, const std::string &base) {
  if (name.size() <= base.size() + 1 || name.compare(0, base.size(), base) != 0 ||
      name[base.size()] != '.')
    return 0;
  size_t dash = name.rfind('-');
  if (dash == std::string::npos || dash <= base.size() + 1 || dash + 1 == name.size())
    return 0;
  for (size_t i = base.size() + 1; i < dash; ++i)
    if (name[i] < 'a' || name[i] > 'z') return 0;
  unsigned n = 0;
  for (size_t i = dash + 1; i < name.size(); ++i) {
    if (name[i] < '0' || name[i] > '9' || n > 100000000) return 0;
    n = n * 10 + static_cast<unsigned>(name[i] - '0');
  }
  return n;
}

bool is_index_file(const std::string &name) {
  return name.rfind("meta.json", 0) == 0 || name.rfind("docs.json", 0) == 0;
}

void scan_index(const std::string &dir, IndexState *ix) {
  std::string path = dir + "/" + ix->name;
  ix->has_dir = is_directory(path);
  struct stat st;
  ix->linked = ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
  if (!ix->has_dir || ix->linked) return;

  StoredFile meta = read_stored_file(path + "/meta.json");
  ix->meta = meta.state;
  ix->meta_error = meta.error;
  yyjson_val *root = meta.root();
  ix->meta_object = yyjson_is_obj(root);
  if (ix->meta_object) {
    yyjson_obj_iter iter = yyjson_obj_iter_with(root);
    while (yyjson_val *k = yyjson_obj_iter_next(&iter)) {
      if (std::string_view(yyjson_get_str(k), yyjson_get_len(k)) != "primary_key") continue;
      yyjson_val *v = yyjson_obj_iter_get_val(k);
      if (yyjson_is_str(v)) {
        ix->meta_has_key = true;
        // The library keeps the key as a text of at most 127 bytes.
        std::string key = yyjson_get_str(v);
        ix->primary_key = key.substr(0, 127);
      }
      break;
    }
  }

  StoredFile docs = read_stored_file(path + "/docs.json", true);
  ix->docs = docs.state;
  ix->docs_error = docs.error;
  ix->docs_array = yyjson_is_arr(docs.root());
  if (ix->docs_array)
    ix->entries = doc_entries(docs.root(), &ix->skipped);
  else if (!docs.text.empty())
    ix->entries = salvage_doc_entries(docs.text);  // what a repair can still take
  for (const DocEntry &e : ix->entries) ix->ids.insert(e.id);
  if (ix->docs_usable()) {
    std::string id;
    for (const DocEntry &e : ix->entries)
      ix->key_misfits += !id_of_document(e.raw, ix->primary_key, &id) || id != e.id;
  }

  for (const std::string &name : entries_of(path, false)) {
    FileInfo info{name, file_size(path + "/" + name)};
    if (name == "meta.json" || name == "docs.json") continue;
    unsigned n;
    if ((n = numbered(name, "docs.json")) != 0) {
      AsideDocs aside{info, n, false, {}};
      StoredFile file = read_stored_file(path + "/" + name, true);
      if (file.state == StoredFile::State::kOk && yyjson_is_arr(file.root())) {
        uint64_t skipped;
        aside.whole = true;
        aside.entries = doc_entries(file.root(), &skipped);
      } else if (!file.text.empty()) {
        aside.entries = salvage_doc_entries(file.text);
      }
      std::set<std::string> missing;
      for (const DocEntry &e : aside.entries)
        if (!ix->ids.count(e.id)) missing.insert(e.id);
      aside.missing = missing.size();
      ix->aside_docs.push_back(std::move(aside));
    } else if (numbered(name, "meta.json") != 0) {
      ix->aside_meta.push_back(info);
    } else if (name.size() > 4 && name.compare(name.size() - 4, 4, ".tmp") == 0 &&
               is_index_file(name)) {
      ix->temporaries.push_back(info);
    } else {
      ix->others.push_back(info);
    }
  }
  for (const std::string &name : entries_of(path, true))
    ix->others.push_back({name + "/", 0});
  // Newest first: a later copy of a document wins over an earlier one.
  std::sort(ix->aside_docs.begin(), ix->aside_docs.end(),
            [](const AsideDocs &a, const AsideDocs &b) {
              bool a_repair = a.file.name.find(".repair-") != std::string::npos;
              bool b_repair = b.file.name.find(".repair-") != std::string::npos;
              if (a_repair != b_repair) return a_repair;  // a repair's copy is the newest
              return a.number > b.number;
            });
  std::reverse(ix->aside_meta.begin(), ix->aside_meta.end());
}

StoreState scan(const std::string &dir) {
  StoreState s;
  std::string list_dir = dir + "/_indexes";
  StoredFile list = read_stored_file(list_dir + "/list.json");
  s.list = list.state;
  s.list_error = list.error;
  s.list_array = yyjson_is_arr(list.root());
  std::set<std::string> listed;
  if (s.list_array) {
    size_t i, n;
    yyjson_val *element;
    yyjson_arr_foreach(list.root(), i, n, element) {
      if (!yyjson_is_str(element)) {
        ++s.list_non_strings;
        continue;
      }
      ++s.list_names;
      // Start-up takes the name as a NUL-terminated text.
      std::string name = yyjson_get_str(element);
      if (!loadable_index_name(name)) {
        s.ignored_names.push_back(name);
        continue;
      }
      if (!listed.insert(name).second) {
        s.repeated_names.push_back(name);
        continue;
      }
      IndexState ix;
      ix.name = name;
      ix.listed = true;
      s.indexes.push_back(std::move(ix));
    }
  }
  for (const std::string &name : entries_of(list_dir, false)) {
    if (numbered(name, "list.json") != 0)
      s.list_aside.push_back({name, file_size(list_dir + "/" + name)});
    else if (name == "list.json.tmp")
      s.list_temporaries.push_back({name, file_size(list_dir + "/" + name)});
  }
  std::reverse(s.list_aside.begin(), s.list_aside.end());
  // Directories that hold index files but that the list does not name.
  for (const std::string &name : entries_of(dir, true)) {
    if (name == "_indexes" || listed.count(name)) continue;
    std::vector<std::string> files = entries_of(dir + "/" + name, false);
    if (!std::any_of(files.begin(), files.end(), is_index_file)) continue;
    IndexState ix;
    ix.name = name;
    s.indexes.push_back(std::move(ix));
  }
  for (IndexState &ix : s.indexes) scan_index(dir, &ix);
  return s;
}

std::string count_of(uint64_t n, const char *one, const char *many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

std::string docs_text(uint64_t n) {
  return count_of(n, "document", "documents");
}

std::string quoted(const std::string &name) {
  std::string out = "'";
  append_printable(out, name);
  out += '\'';
  return out;
}

std::string bytes_text(uint64_t n) {
  return count_of(n, "byte", "bytes");
}

// What went wrong with a file that exists but cannot be used.
std::string file_problem(StoredFile::State state, const std::string &error,
                         const char *want) {
  if (state == StoredFile::State::kUnreadable) return "unreadable (" + error + ")";
  if (state == StoredFile::State::kInvalid) return "does not parse (" + error + ")";
  return std::string("parses but is not ") + want;
}

struct Problem {
  std::string text;
  bool repairable = true;  // by --repair; otherwise it needs a hand
};

// The report, and the list of what needs repair.
std::vector<Problem> report(const std::string &dir, const StoreState &s) {
  std::vector<Problem> problems;
  std::printf("store %s\n", printable(dir).c_str());

  std::string list_line = "list.json: ";
  if (s.list == StoredFile::State::kMissing) {
    list_line += "none (no index was created yet, or it is lost): start-up opens no index";
  } else if (!s.list_usable()) {
    list_line += file_problem(s.list, s.list_error, "an array") +
                 ": the next start sets it aside and opens no index";
    if (!s.indexes.empty())
      problems.push_back({"list.json cannot be used: start-up opens none of the indexes"});
  } else {
    list_line += "ok, " + count_of(s.list_names, "name", "names");
  }
  std::printf("%s\n", list_line.c_str());
  for (const FileInfo &f : s.list_aside)
    std::printf("  %s: set aside (%s)\n", printable(f.name).c_str(),
                bytes_text(f.size).c_str());
  for (const FileInfo &f : s.list_temporaries)
    std::printf("  %s: left by an interrupted write (%s), not used\n",
                printable(f.name).c_str(), bytes_text(f.size).c_str());
  if (s.list_non_strings > 0)
    std::printf("  %s that start-up ignores\n",
                count_of(s.list_non_strings, "element is no name", "elements are no names")
                    .c_str());
  for (const std::string &name : s.ignored_names)
    std::printf("  name %s: start-up ignores it (not a usable directory name)\n",
                quoted(name).c_str());
  for (const std::string &name : s.repeated_names)
    std::printf("  name %s: listed again; start-up opens it twice and uses the first\n",
                quoted(name).c_str());

  for (const IndexState &ix : s.indexes) {
    std::string name = quoted(ix.name);
    std::printf("\nindex %s: ", name.c_str());
    bool opens = s.opens(ix);
    if (opens) {
      std::printf("opens with %s, primary key %s\n",
                  docs_text(ix.docs_usable() ? ix.ids.size() : 0).c_str(),
                  quoted(ix.primary_key).c_str());
    } else if (!ix.listed || !s.list_usable()) {
      std::printf("not in list.json, not opened\n");
      if (ix.has_data())
        problems.push_back({"index " + name + " is not in list.json: start-up does not open it" +
                           (ix.ids.empty() ? "" : " or its " + docs_text(ix.ids.size()))});
    } else if (ix.linked) {
      std::printf("listed, but start-up skips it\n");
    } else {
      std::printf("listed, but start-up skips it (no usable meta.json)\n");
      if (ix.has_data())
        problems.push_back({"index " + name + " is listed but not opened" +
                           (ix.ids.empty() ? "" : ": its " + docs_text(ix.ids.size()) +
                                                      " are out of sight")});
    }
    if (ix.linked) {
      std::printf("  the index directory is a symbolic link, which start-up does not "
                  "follow; left alone\n");
      problems.push_back({"the directory of index " + name +
                         " is a symbolic link: replace it by the directory it points to",
                         false});
      continue;
    }
    if (!ix.has_dir) {
      std::printf("  no directory: nothing is stored\n");
      continue;
    }

    if (ix.meta == StoredFile::State::kMissing)
      std::printf("  meta.json: missing\n");
    else if (!ix.meta_usable())
      std::printf("  meta.json: %s: the next start sets it aside and skips the index\n",
                  file_problem(ix.meta, ix.meta_error, "").c_str());
    else if (!ix.meta_object) {
      std::printf("  meta.json: not an object: the next start sets it aside and uses the "
                  "primary key 'id'\n");
      if (opens && ix.key_misfits == 0)
        problems.push_back({"meta.json of index " + name +
                           " is not an object: once it is set aside, a start without a "
                           "change in between skips the index"});
    }
    else if (!ix.meta_has_key)
      std::printf("  meta.json: ok, without a primary key: 'id' is used\n");
    else
      std::printf("  meta.json: ok\n");
    if (ix.key_misfits > 0 && ix.meta_usable()) {
      std::printf("  the primary key %s does not give the stored id of %s\n",
                  quoted(ix.primary_key).c_str(), docs_text(ix.key_misfits).c_str());
      if (opens && ix.key_lost())
        problems.push_back({"index " + name + " opens with the primary key " +
                           quoted(ix.primary_key) + ", which " +
                           docs_text(ix.key_misfits) + " of it lack"});
    }

    if (ix.docs == StoredFile::State::kMissing) {
      std::printf("  docs.json: missing: the index has no documents\n");
    } else if (!ix.docs_usable()) {
      std::printf("  docs.json: %s, %s still readable: %s\n",
                  file_problem(ix.docs, ix.docs_error, "an array").c_str(),
                  docs_text(ix.ids.size()).c_str(),
                  opens ? "the next start sets it aside and opens the index empty"
                        : "a repair takes them from it");
      if (opens)
        problems.push_back({"docs.json of index " + name +
                           " cannot be used: the next start opens the index empty"});
    } else {
      std::string line = "ok, " + docs_text(ix.ids.size());
      if (ix.entries.size() > ix.ids.size())
        line += " (" + count_of(ix.entries.size() - ix.ids.size(), "id", "ids") +
                " repeated: the later text counts)";
      if (ix.skipped > 0)
        line += ", " + count_of(ix.skipped, "element", "elements") + " start-up ignores";
      std::printf("  docs.json: %s\n", line.c_str());
    }

    for (const AsideDocs &a : ix.aside_docs) {
      bool copy = a.file.name.find(".repair-") != std::string::npos;
      std::printf("  %s: %s (%s), %s%s, %s\n", printable(a.file.name).c_str(),
                  copy ? "former docs.json kept by a repair" : "set aside",
                  bytes_text(a.file.size).c_str(), docs_text(a.entries.size()).c_str(),
                  a.whole ? "" : " still readable",
                  a.missing == 0 ? "all in docs.json"
                                 : (std::to_string(a.missing) + " not in docs.json").c_str());
    }
    if (uint64_t missing = ix.only_aside(); missing > 0)
      problems.push_back({docs_text(missing) + " of index " + name +
                         (missing == 1 ? " is" : " are") + " only in set-aside files"});
    for (const FileInfo &f : ix.aside_meta)
      std::printf("  %s: set aside (%s)\n", printable(f.name).c_str(),
                  bytes_text(f.size).c_str());
    for (const FileInfo &f : ix.temporaries)
      std::printf("  %s: left by an interrupted write (%s), not used\n",
                  printable(f.name).c_str(), bytes_text(f.size).c_str());
    for (const FileInfo &f : ix.others)
      std::printf("  %s: not a file of this version (%s), left alone\n",
                  printable(f.name).c_str(), bytes_text(f.size).c_str());
  }
  return problems;
}

bool any_repairable(const std::vector<Problem> &problems) {
  return std::any_of(problems.begin(), problems.end(),
                     [](const Problem &p) { return p.repairable; });
}

void print_problems(const std::vector<Problem> &problems, bool repaired) {
  if (problems.empty()) {
    std::printf("\nno problems found\n");
    return;
  }
  std::printf("\n%s:\n", count_of(problems.size(), "problem", "problems").c_str());
  for (const Problem &p : problems) std::printf("  - %s\n", p.text.c_str());
  if (!repaired && any_repairable(problems))
    std::printf("run \"lexora check --repair\" to bring back what is still on disk "
                "(set-aside files are kept)\n");
}

// ---- repair --------------------------------------------------------------------

// The primary key of an index whose meta.json is lost: the one a set-aside
// meta.json still names, "id", or a member of its first document, whichever
// gives every document its stored id first; failing that, the one that fits
// the most documents.
std::string infer_primary_key(const std::string &dir, const IndexState &ix,
                              const std::vector<DocEntry> &docs) {
  std::vector<std::string> candidates;
  for (const FileInfo &f : ix.aside_meta) {
    StoredFile file = read_stored_file(dir + "/" + ix.name + "/" + f.name, true);
    size_t at = file.text.find("\"primary_key\"");
    if (at == std::string::npos) continue;
    size_t quote = file.text.find('"', file.text.find(':', at));
    if (quote == std::string::npos) continue;
    Doc key(yyjson_read_opts(file.text.data() + quote, file.text.size() - quote,
                             YYJSON_READ_STOP_WHEN_DONE, nullptr, nullptr));
    if (key && yyjson_is_str(yyjson_doc_get_root(key.get())))
      candidates.push_back(yyjson_get_str(yyjson_doc_get_root(key.get())));
  }
  candidates.push_back("id");
  if (!docs.empty()) {
    Doc first(yyjson_read_opts(const_cast<char *>(docs[0].raw.data()), docs[0].raw.size(), 0,
                               nullptr, nullptr));
    yyjson_val *root = first ? yyjson_doc_get_root(first.get()) : nullptr;
    if (yyjson_is_obj(root)) {
      size_t i, n;
      yyjson_val *key, *value;
      yyjson_obj_foreach(root, i, n, key, value) candidates.push_back(yyjson_get_str(key));
    }
  }
  std::string best = candidates.front();
  size_t best_fit = 0;
  for (const std::string &candidate : candidates) {
    size_t fit = 0;
    std::string id;
    for (const DocEntry &d : docs)
      fit += id_of_document(d.raw, candidate, &id) && id == d.id;
    if (fit == docs.size()) return candidate;
    if (fit > best_fit) best = candidate, best_fit = fit;
  }
  return best;
}

// Copies a file byte for byte; false (with errno set) when it cannot.
bool copy_file(const std::string &from, const std::string &to) {
  FILE *in = std::fopen(from.c_str(), "rb");
  if (in == nullptr) return false;
  FILE *out = std::fopen(to.c_str(), "wbx");
  if (out == nullptr) {
    std::fclose(in);
    return false;
  }
  char buffer[1 << 16];
  size_t got;
  bool ok = true;
  while (ok && (got = std::fread(buffer, 1, sizeof buffer, in)) > 0)
    ok = std::fwrite(buffer, 1, got, out) == got;
  ok = ok && !std::ferror(in);
  std::fclose(in);
  ok = std::fflush(out) == 0 && ok;
  ok = std::fclose(out) == 0 && ok;
  return ok;
}

// A call that succeeded may still have left a message: a file it could not
// write, or one it moved aside. The repair goes on and says so; the report
// after the repair, read from the files, shows whether anything is missing.
void note_library_message(Store &store, const std::string &name) {
  std::string message = store.change_message();
  if (!message.empty())
    std::printf("repair: index %s: the library says: %s\n", name.c_str(),
                printable(message).c_str());
}

// Adds docs[first, last) in one call; when the library refuses it, in
// halves, down to single documents, so that a document it does not take
// (one too large, say) costs only itself. Each refused document is reported
// with the library's message and counted in `refused`. The number added.
uint64_t add_batch(Store &store, const std::string &name,
                   const std::vector<const DocEntry *> &docs, size_t first, size_t last,
                   uint64_t *refused) {
  std::string json = "[";
  for (size_t i = first; i < last; ++i) {
    if (i > first) json += ',';
    json += docs[i]->raw;
  }
  json += ']';
  store.begin_change();
  int count = store.add(name, json);
  if (count >= 0) {
    note_library_message(store, quoted(name));
    return static_cast<uint64_t>(count);
  }
  if (last - first == 1) {
    std::printf("repair: index %s: document %s not restored: %s\n", quoted(name).c_str(),
                quoted(docs[first]->id).c_str(), printable(store.error()).c_str());
    ++*refused;
    return 0;
  }
  size_t mid = first + (last - first) / 2;
  return add_batch(store, name, docs, first, mid, refused) +
         add_batch(store, name, docs, mid, last, refused);
}

// Adds the documents in calls of at most kRepairBatchBytes of JSON.
uint64_t add_documents(Store &store, const std::string &name,
                       const std::vector<const DocEntry *> &docs, uint64_t *refused) {
  uint64_t added = 0;
  for (size_t i = 0; i < docs.size();) {
    size_t first = i, bytes = 2;
    while (i < docs.size() && (i == first || bytes + docs[i]->raw.size() + 1 <= kRepairBatchBytes))
      bytes += docs[i++]->raw.size() + 1;
    added += add_batch(store, name, docs, first, i, refused);
  }
  return added;
}

enum class Mend {
  kAddMissing,  // the index is open: add what only set-aside files hold
  kCreate,      // start-up does not open it: create it, add its documents
  kRecreate,    // open under a fallback key its documents lack: drop, then as kCreate
  kRewrite,     // open, but its meta.json was set aside: have the library write it
};

// Brings one index back; false when something could not be restored.
bool repair_index(const std::string &dir, Store &store, const IndexState &ix, Mend mend) {
  const std::string name = quoted(ix.name);
  if (mend == Mend::kRewrite) {
    // Adding no documents rewrites both files of the index; without it the
    // next start would skip the index for want of a meta.json.
    store.begin_change();
    if (store.add(ix.name, "[]") < 0) {
      std::printf("repair: index %s: cannot write its meta.json: %s\n", name.c_str(),
                  printable(store.error()).c_str());
      return false;
    }
    note_library_message(store, name);
    std::printf("repair: index %s: meta.json written again\n", name.c_str());
    return true;
  }
  const bool open = mend == Mend::kAddMissing;
  // The documents to add, docs.json's first (they are the index's current
  // state), then the ones only set-aside files hold, newest file first.
  std::vector<DocEntry> restore;
  std::set<std::string> seen;
  if (!open) {
    restore = ix.entries;
    seen = ix.ids;
  }
  uint64_t from_docs = restore.size();
  for (const AsideDocs &a : ix.aside_docs)
    for (const DocEntry &e : a.entries) {
      if (seen.count(e.id)) continue;
      seen.insert(e.id);
      if (open && lexora_document_get(ix.name.c_str(), e.id.c_str()) != nullptr) continue;
      restore.push_back(e);
    }
  if (open && restore.empty()) return true;

  std::string key = open              ? store.primary_key(ix.name)
                    : ix.meta_has_key ? ix.primary_key
                                      : infer_primary_key(dir, ix, restore);
  if (mend == Mend::kRecreate && key == ix.primary_key) {
    std::printf("repair: index %s: no primary key gives its documents their ids; left as "
                "it is\n",
                name.c_str());
    return false;
  }
  std::vector<const DocEntry *> valid;
  uint64_t unusable = 0;
  for (const DocEntry &d : restore) {
    std::string id;
    if (id_of_document(d.raw, key, &id) && id == d.id)
      valid.push_back(&d);
    else
      ++unusable;  // its stored id does not follow from its text
  }

  std::string copy;
  if (!open) {
    // Create replaces docs.json, also one that does not parse: keep its
    // bytes until every document of it is back.
    std::string docs_path = dir + "/" + ix.name + "/docs.json";
    if (ix.docs != StoredFile::State::kMissing) {
      for (unsigned n = 1; copy.empty() && n < 100000; ++n) {
        std::string candidate = docs_path + ".repair-" + std::to_string(n);
        if (copy_file(docs_path, candidate))
          copy = candidate;
        else if (errno != EEXIST)
          break;
      }
      if (copy.empty()) {
        std::printf("repair: index %s: cannot copy its docs.json aside (%s); left as it is\n",
                    name.c_str(), std::strerror(errno));
        return false;
      }
    }
    store.begin_change();
    if (mend == Mend::kRecreate && lexora_index_delete(ix.name.c_str()) != 0) {
      std::printf("repair: index %s: cannot drop it to create it again: %s\n", name.c_str(),
                  printable(store.error()).c_str());
      return false;
    }
    if (lexora_index_create(ix.name.c_str(), key.c_str()) != 0) {
      std::printf("repair: index %s: cannot create it: %s\n", name.c_str(),
                  printable(store.error()).c_str());
      return false;
    }
    note_library_message(store, name);
  }
  uint64_t refused = 0;
  uint64_t added = add_documents(store, ix.name, valid, &refused);
  uint64_t found = 0;
  for (const DocEntry *d : valid) found += lexora_document_get(ix.name.c_str(), d->id.c_str()) != nullptr;

  std::string what = open ? "index " + name + ": "
                          : "index " + name + ": created again with primary key " +
                                quoted(key) + ", ";
  what += docs_text(added) + " added";
  if (!open && from_docs < restore.size())
    what += " (" + std::to_string(restore.size() - from_docs) + " from set-aside files)";
  else if (open)
    what += " from set-aside files";
  std::printf("repair: %s\n", what.c_str());
  bool complete = unusable == 0 && refused == 0 && found == valid.size();
  if (unusable > 0)
    std::printf("repair: index %s: %s not restored: the stored id does not follow from "
                "the text under the primary key %s\n",
                name.c_str(), count_of(unusable, "document was", "documents were").c_str(),
                quoted(key).c_str());
  if (!copy.empty()) {
    // A docs.json that did not parse whole may hold more than could be read
    // of it: its copy stays.
    if (complete && ix.docs_usable())
      std::remove(copy.c_str());
    else
      std::printf("repair: index %s: the former docs.json is kept as %s\n", name.c_str(),
                  printable(copy).c_str());
  }
  return complete;
}

void repair(const std::string &dir) {
  std::printf("\n");
  // Start-up sets aside what it cannot use; the repair works from there.
  // (run_check has made sure the directory holds a store or what is left of
  // one: a store whose _indexes directory is gone gets a new one.)
  Store store(dir, Open::kMayCreate, false);
  StoreState s = scan(dir);
  std::set<std::string> open;
  {
    const char *text = lexora_indexes_list_json();
    Doc list(yyjson_read(text, std::strlen(text), 0));
    size_t i, n;
    yyjson_val *entry;
    yyjson_arr_foreach(yyjson_doc_get_root(list.get()), i, n, entry) {
      yyjson_val *v = yyjson_obj_get(entry, "name");
      if (yyjson_is_str(v)) open.insert(yyjson_get_str(v));
    }
  }
  bool any = false;
  for (const IndexState &ix : s.indexes) {
    if (!loadable_index_name(ix.name)) continue;
    Mend mend;
    if (open.count(ix.name) == 0) {
      if (!ix.has_data()) continue;
      mend = Mend::kCreate;
    } else if (ix.key_lost() && ix.key_misfits > 0) {
      mend = Mend::kRecreate;
    } else if (ix.only_aside() > 0) {
      mend = Mend::kAddMissing;  // which rewrites meta.json too
    } else if (!ix.meta_usable()) {
      mend = Mend::kRewrite;
    } else {
      continue;
    }
    any = true;
    repair_index(dir, store, ix, mend);
  }
  if (!any) std::printf("repair: nothing to bring back\n");
}

}  // namespace

int run_check(const Args &args) {
  const std::string &dir = args.dir;
  // A store whose _indexes directory is gone still has its index directories.
  if (!store_exists(dir)) {
    bool any = false;
    for (const std::string &name : entries_of(dir, true)) {
      std::vector<std::string> files = entries_of(dir + "/" + name, false);
      any = any || std::any_of(files.begin(), files.end(), is_index_file);
    }
    if (!any) require_store(dir);
  }
  std::vector<Problem> problems = report(dir, scan(dir));
  if (!args.flag("--repair") || !any_repairable(problems)) {
    print_problems(problems, false);
    return problems.empty() ? 0 : 1;
  }
  repair(dir);
  std::printf("\nafter the repair:\n");
  problems = report(dir, scan(dir));
  print_problems(problems, true);
  return problems.empty() ? 0 : 1;
}

}  // namespace cli
