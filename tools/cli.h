// What the pieces of the command-line tool share: the parsed command line,
// the two ways a command ends badly, the open store, and the commands.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace cli {

// A wrong command line: main prints the message and the command's usage and
// exits with status 2.
struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A failed operation (the library refused, an input is bad): main prints
// "lexora COMMAND: message" and exits with status 1.
struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct Args {
  std::string command;
  std::vector<std::string> positional;  // the operands after the command
  std::string dir = "./lexora-data";
  std::map<std::string, std::string> values;  // options given with a value
  std::set<std::string> flags;                // options given without one

  bool flag(const std::string &name) const { return flags.count(name) != 0; }
  // The option's value as an integer in [min, max], or `fallback` when absent.
  int64_t number(const std::string &name, int64_t fallback, int64_t min,
                 int64_t max) const;
};

// Whether a command may make a new store where there is none. Only "create"
// and "add" may: every other command on a mistyped --dir would otherwise
// answer from an empty store made on the spot.
enum class Open { kExisting, kMayCreate };

// Throws a Failure that names `dir` unless it holds a store (storefiles.h).
void require_store(const std::string &dir);

// The library opened on a storage directory for the life of one command.
// Only one Store may exist at a time (the library has one state per process).
class Store {
 public:
  // With Open::kExisting the directory is checked before the library,
  // which creates what is missing, is opened. When start-up set files
  // aside, the warning suggests "lexora check" unless `suggest_check` is
  // false (check itself).
  Store(const std::string &dir, Open open, bool suggest_check = true);
  ~Store();
  Store(const Store &) = delete;
  Store &operator=(const Store &) = delete;

  // The index's primary-key name; fails with the library's message when the
  // index does not exist.
  std::string primary_key(const std::string &index);
  // Adds a JSON text of documents; the count, or -1 with error() set.
  int add(const std::string &index, const std::string &json);
  // The library's last message.
  std::string error() const;
  // Throws the library's message as a Failure.
  [[noreturn]] void fail() const;

  // A change the library reports as done reached the disk whole; it may still
  // have left a note in the error text (a create that set aside the files of
  // an earlier index, say), which success never clears. Call begin_change()
  // before a changing call and end_change() after it succeeded, to pass such
  // a note on as a warning.
  void begin_change();
  void end_change();
  // The message a call since begin_change() left, or "" when there is none.
  std::string change_message() const;

 private:
  std::string error_before_;
};

// The id of a stored document as the library derives it from the primary-key
// member: the string, or a number written with "%.0f".
std::string format_id_number(double value);

bool stdout_is_terminal();

int run_create(const Args &args);
int run_drop(const Args &args);
int run_indexes(const Args &args);
int run_stats(const Args &args);
int run_add(const Args &args);
int run_get(const Args &args);
int run_delete(const Args &args);
int run_export(const Args &args);
int run_search(const Args &args);
int run_shell(const Args &args);
int run_check(const Args &args);

}  // namespace cli
