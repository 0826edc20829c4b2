// The lexora command line: the table of commands with their usage texts, the
// argument parser, and the mapping of outcomes to exit statuses (0 success,
// 1 a failed operation, 2 a wrong command line).
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "cli.h"
#include "display.h"

namespace cli {
namespace {

// An option name that occurs in the rows of several commands must have the same takes_value in
// each of them. parse settles whether an option takes a value before it knows the command, by a
// walk over all rows in which the last match decides.
struct Option {
  const char *name;  // with the leading "--"
  // True makes parse use the text after "=" or else the next word, stored in Args::values. False
  // puts the bare name in Args::flags, and a "=" is then refused.
  bool takes_value;
};

// One row of the command table. The number that run returns becomes the exit status, unless the
// final flush of standard output fails; run reports errors by throwing.
struct Command {
  const char *name;
  int (*run)(const Args &);
  // Counts the operands after the command word, the index name included: get has 2 for INDEX and
  // ID.
  size_t min_operands;
  size_t max_operands;  // SIZE_MAX: any number
  std::vector<Option> options;
  const char *summary;  // one line for the command list
  const char *usage;    // the full text of "lexora COMMAND --help"
};

// Printed after the main usage and after each command's own. These two options stand in no row of
// the table, because parse handles them itself.
const char kGlobalOptions[] =
    "Options of every command:\n"
    "  --dir DIR   storage directory (default ./lexora-data); only create and\n"
    "              add make a new store, the other commands refuse a directory\n"
    "              that holds none\n"
    "  --help      show the help of the command\n";

// The table is built on the first call and lives until the program exits, so pointers to its rows,
// such as Parsed::command, stay valid. The order of the rows is the order of the command list in
// the main usage.
const std::vector<Command> &commands() {
  static const std::vector<Command> table = {
      {"create",
       run_create,
       1,
       1,
       {{"--primary-key", true}},
       "create an index",
       "usage: lexora create INDEX [--primary-key KEY]\n\n"
       "Creates an empty index. Its documents are identified by the member KEY\n"
       "(default \"id\"), whose value must be a string or a number.\n"},
      {"drop",
       run_drop,
       1,
       1,
       {},
       "delete an index with all its documents",
       "usage: lexora drop INDEX\n\n"
       "Deletes the index and its files.\n"},
      {"indexes",
       run_indexes,
       0,
       0,
       {{"--json", false}},
       "list the indexes",
       "usage: lexora indexes [--json]\n\n"
       "Lists the indexes with their primary keys; --json prints the library's\n"
       "JSON list.\n"},
      {"stats",
       run_stats,
       1,
       1,
       {{"--json", false}},
       "show the statistics of an index",
       "usage: lexora stats INDEX [--json]\n\n"
       "Shows the number of documents, terms and tokens of the index; --json\n"
       "prints the library's JSON statistics.\n"},
      {"add",
       run_add,
       1,
       SIZE_MAX,
       {{"--batch", true}, {"--batch-bytes", true}, {"--atomic", false}},
       "add or replace documents from JSON files",
       "usage: lexora add INDEX [FILE...] [--batch-bytes SIZE] [--batch N] [--atomic]\n\n"
       "Adds the documents of each FILE (standard input for \"-\" or no FILE),\n"
       "replacing documents with the same id. A file holds one JSON object, a\n"
       "JSON array of objects, or one JSON object per line. Makes the store if\n"
       "there is none yet; the index must exist.\n\n"
       "Every library call rewrites the index's files, so the documents go in as\n"
       "few calls as the size bound allows: a file of less than SIZE is added in\n"
       "one call, all or nothing. A batch that fails is reported with its place\n"
       "in the input (and the first document without the primary key) and\n"
       "nothing of it is added; the batches before it stay added and nothing\n"
       "after it is tried.\n\n"
       "  --batch-bytes SIZE  JSON bytes per library call (default 256M; K, M and\n"
       "                      G suffixes); a larger document goes alone\n"
       "  --batch N           also at most N documents per call\n"
       "  --atomic            add each file in a single call, whatever its size\n\n"
       "A progress line is shown on standard error when it is a terminal.\n"},
      {"get",
       run_get,
       2,
       2,
       {},
       "print one stored document",
       "usage: lexora get INDEX ID\n\n"
       "Prints the stored JSON text of the document with this id.\n"},
      {"delete",
       run_delete,
       2,
       2,
       {},
       "delete one document",
       "usage: lexora delete INDEX ID\n\n"
       "Deletes the document with this id.\n"},
      {"export",
       run_export,
       1,
       1,
       {{"--format", true}, {"--target", true}},
       "print every stored document as JSON lines",
       "usage: lexora export INDEX [--format ndjson|bulk] [--target NAME]\n\n"
       "Prints every stored document of the index in stored order, as read from\n"
       "the index's docs.json (the library is not opened, so this works beside a\n"
       "process that has the store open).\n\n"
       "  --format ndjson  one JSON object per line, ready for \"lexora add\"\n"
       "                   elsewhere (the default)\n"
       "  --format bulk    the bulk-import form of distributed search engines:\n"
       "                   for each document an action line\n"
       "                   {\"index\":{\"_index\":NAME,\"_id\":ID}}, then the document\n"
       "  --target NAME    the index NAME of the action lines (default INDEX)\n"},
      {"search",
       run_search,
       2,
       SIZE_MAX,
       {{"--limit", true}, {"--offset", true}, {"--json", false}},
       "search an index",
       "usage: lexora search INDEX QUERY... [--limit N] [--offset N] [--json]\n\n"
       "Runs a ranked search (the QUERY words are joined by spaces). Prints the\n"
       "number of hits and the time taken, then for each hit its rank, id,\n"
       "title field and a snippet with the matched words highlighted (bold on\n"
       "a terminal); words matched by prefix or typo count as matched.\n\n"
       "  --limit N    hits to show (default 10; 0 shows all)\n"
       "  --offset N   ranked hits to skip first (default 0)\n"
       "  --json       print the library's result JSON unchanged\n"},
      {"shell",
       run_shell,
       1,
       1,
       {{"--limit", true}},
       "search interactively",
       "usage: lexora shell INDEX [--limit N]\n\n"
       "Reads queries line by line and prints the top hits of each (default 10).\n"
       "Ctrl-D or \":q\" ends it.\n"},
      {"check",
       run_check,
       0,
       0,
       {{"--repair", false}},
       "check a store's files and bring back what is still on disk",
       "usage: lexora check [--repair]\n\n"
       "Reads the store's files the way the library's start-up does, without\n"
       "opening the library, and reports for each index its documents, the\n"
       "files that parse and those that do not, files set aside as\n"
       "FILE.corrupt-N, files left by an interrupted write, other files (such\n"
       "as a snapshot), and index directories that list.json does not name.\n\n"
       "  --repair   open the store and bring back through the library every\n"
       "             index directory that start-up does not open (the index is\n"
       "             created again with its primary key, then its documents\n"
       "             are added), and add to each index the documents that are\n"
       "             only in a set-aside docs.json (the parts of it that still\n"
       "             parse; documents deleted since it was set aside come back\n"
       "             too). Set-aside files are kept.\n\n"
       "The exit status is 0 when nothing needs repair (after --repair: when\n"
       "nothing is left to repair) and 1 otherwise.\n"},
  };
  return table;
}

// Matches the whole name exactly, with no abbreviations, and gives nullptr for anything else. The
// result points into the static table and is not to be freed.
const Command *find_command(const std::string &name) {
  for (const Command &c : commands())
    if (name == c.name) return &c;
  return nullptr;
}

void print_main_usage(FILE *out) {
  std::fputs(
      "usage: lexora [--dir DIR] COMMAND [ARGS...]\n\n"
      "An embedded full-text search engine on the command line.\n\n"
      "Commands:\n",
      out);
  // Pads the names to nine columns; a longer command name would push its summary out of line.
  for (const Command &c : commands()) std::fprintf(out, "  %-9s %s\n", c.name, c.summary);
  std::fputs("\n", out);
  std::fputs(kGlobalOptions, out);
  std::fputs("  --version   print the version\n", out);
  std::fputs(
      "\nA store is a directory of JSON files: DIR/_indexes/list.json names the\n"
      "indexes, and DIR/INDEX holds the meta.json and docs.json of each.\n\n"
      "Exit status: 0 on success, 1 when an operation fails (the message on\n"
      "standard error), 2 for a wrong command line (with the usage).\n",
      out);
  std::fputs("\nRun \"lexora COMMAND --help\" for the options of a command.\n", out);
}

// `out` is standard output when help was asked for and standard error after a usage error.
void print_command_usage(const Command &c, FILE *out) {
  std::fputs(c.usage, out);
  std::fputs("\n", out);
  std::fputs(kGlobalOptions, out);
}

// What parse has found so far. main keeps it outside its try block, so that the handlers can still
// read it after parse or the command has thrown.
struct Parsed {
  Args args;
  // Stays nullptr until the first operand names a command, and also when that word is unknown;
  // main then falls back to the main usage.
  const Command *command = nullptr;
  bool help = false;
  bool version = false;
};

// Options may stand anywhere on the line, also before the command; "--"
// ends them, so that a query may start with "-". A lone "-" is an operand
// (standard input).
// Fills `p` as it goes, so that a usage error can still show the usage of
// the command named before it.
void parse(int argc, char **argv, Parsed &p) {
  // The first entry is the command word and the rest are its operands.
  std::vector<std::string> words;
  // Options wait here until the whole line is read, since the command that decides whether they
  // apply may come after them, as in "lexora --json search INDEX QUERY".
  std::vector<std::pair<std::string, std::string>> options;  // name, value
  // Runs parallel to `options`: entry k tells whether options[k] carries a value.
  std::vector<bool> has_value;
  bool operands_only = false;
  for (int i = 1; i < argc; ++i) {
    std::string word = argv[i];
    // An empty word counts as an operand too, so an empty argument in the command's place is
    // reported as an unknown command.
    if (operands_only || word == "-" || word.empty() || word[0] != '-') {
      words.push_back(word);
      // Only the first operand is looked up. In "lexora search INDEX drop" the last word is plain
      // query text.
      if (words.size() == 1) {
        p.command = find_command(word);
        if (p.command == nullptr) throw UsageError("unknown command '" + word + "'");
        p.args.command = word;
      }
      continue;
    }
    // Only the first "--" gets here; a later one is caught by operands_only above and becomes an
    // operand.
    if (word == "--") {
      operands_only = true;
      continue;
    }
    // Parsing goes on, so a command named later is still found: "lexora --help add" shows the help
    // of add.
    if (word == "-h" || word == "--help") {
      p.help = true;
      continue;
    }
    if (word == "--version") {
      p.version = true;
      continue;
    }
    // Apart from "-" and "-h" there are no single-dash forms, so a query word such as "-5" is
    // refused unless "--" comes before it.
    if (word.rfind("--", 0) != 0) throw UsageError("unknown option '" + word + "'");
    std::string name = word, value;
    bool inline_value = false;
    // Splits at the first "=", so the value may hold more of them: "--dir=a=b" gives the name
    // "--dir" and the value "a=b".
    if (size_t eq = word.find('='); eq != std::string::npos) {
      name = word.substr(0, eq);
      value = word.substr(eq + 1);
      inline_value = true;
    }
    // The command is not known yet: decide by the union of all options
    // whether this one takes a value.
    bool takes_value = name == "--dir";
    bool known = takes_value;
    // No early exit: every row is visited, and the last one with this name sets takes_value.
    for (const Command &c : commands())
      for (const Option &o : c.options)
        if (name == o.name) {
          known = true;
          takes_value = o.takes_value;
        }
    if (!known) throw UsageError("unknown option '" + name + "'");
    if (takes_value && !inline_value) {
      if (i + 1 >= argc) throw UsageError("option '" + name + "' needs a value");
      // Takes the next word whatever it looks like, even with a leading "-": "--limit -5" stores
      // "-5", and Args::number judges it later. The increment keeps the loop from reading the word
      // again.
      value = argv[++i];
    } else if (!takes_value && inline_value) {
      throw UsageError("option '" + name + "' takes no value");
    }
    options.emplace_back(name, value);
    has_value.push_back(takes_value);
  }
  // The guard matters: with no words at all, begin() + 1 would lie past the end.
  if (!words.empty()) p.args.positional.assign(words.begin() + 1, words.end());
  // The second pass runs with the command known. It keeps the order of the line, so for a repeated
  // option the last value wins: "--limit 5 --limit 20" leaves 20.
  for (size_t k = 0; k < options.size(); ++k) {
    const auto &[name, value] = options[k];
    // Must come before the check against the command's options, which never list --dir and would
    // refuse it.
    if (name == "--dir") {
      if (value.empty()) throw UsageError("option '--dir' needs a directory");
      p.args.dir = value;
      continue;
    }
    // Without a command this stays false, so an option other than --dir is then an error unless
    // help was asked for.
    bool allowed = false;
    if (p.command)
      for (const Option &o : p.command->options) allowed = allowed || name == o.name;
    if (!allowed) {
      if (p.help) continue;  // "lexora --json --help" still shows the help
      throw UsageError(
          "option '" + name + "' does not apply to " +
          (p.command ? "'" + p.args.command + "'" : "lexora without a command"));
    }
    if (has_value[k])
      p.args.values[name] = value;
    else
      p.args.flags.insert(name);
  }
  // Operands are not counted under --help, so "lexora get --help" works without INDEX and ID. A
  // missing command is left for main to report.
  if (p.command && !p.help) {
    size_t n = p.args.positional.size();
    if (n < p.command->min_operands) throw UsageError("missing operand");
    // max_operands doubles as the index of the first surplus operand: get allows 2, so with three
    // operands the message quotes positional[2].
    if (n > p.command->max_operands)
      throw UsageError("unexpected operand '" +
                       p.args.positional[p.command->max_operands] + "'");
  }
}

// A message may quote names, ids and file names from a store or an input,
// so it is escaped like the readable output, line by line: the line breaks
// that a message of several lines holds are its own.
std::string shown_message(const std::exception &e) {
  std::string_view text = e.what();
  std::string out;
  for (size_t start = 0;;) {
    size_t nl = text.find('\n', start);
    // On the last line nl is npos, and substr cuts the huge count down to what is left. start is
    // at most text.size(), so a message ending in a line break gives an empty last piece and no
    // exception.
    append_printable(out, text.substr(start, nl - start));
    if (nl == std::string_view::npos) break;
    out += '\n';
    start = nl + 1;
  }
  return out;
}

}  // namespace

// Throws a UsageError, so a bad number found while a command is already running still ends with
// that command's usage and status 2.
int64_t Args::number(const std::string &name, int64_t fallback, int64_t min,
                     int64_t max) const {
  auto it = values.find(name);
  // The fallback is returned as it is, without a check against min and max.
  if (it == values.end()) return fallback;
  const std::string &text = it->second;
  int64_t value = 0;
  // Reads an optional "-" and decimal digits, but no "+", leading blanks or suffix. "12x" stops at
  // the "x", so `end` falls short of the text's end; a number too large for int64_t sets `ec`.
  // Both are refused below.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty() ||
      value < min || value > max)
    throw UsageError("option '" + name + "' needs a whole number from " +
                     std::to_string(min) + " to " + std::to_string(max) + ", not '" +
                     text + "'");
  return value;
}

}  // namespace cli

int main(int argc, char **argv) {
  using namespace cli;
  Parsed p;
  // A reference to the pointer, not a copy, so that the handlers see what parse assigned before it
  // threw.
  const Command *&command = p.command;
  const std::string &command_name = p.args.command;
  try {
    parse(argc, argv, p);
    // --version comes before --help, and both before the demand for a command, so neither runs a
    // command.
    if (p.version) {
      std::printf("lexora %s\n", LEXORA_VERSION);
      return 0;
    }
    if (p.help) {
      if (command)
        print_command_usage(*command, stdout);
      else
        print_main_usage(stdout);
      return 0;
    }
    if (command == nullptr) throw UsageError("no command given");
    int status = command->run(p.args);
    // Output is buffered, so a failed write, on a full disk say, may only show at this flush;
    // ferror also catches one that failed earlier. Either turns the command's own status into 1.
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
      std::fprintf(stderr, "lexora %s: cannot write the output: %s\n",
                   command_name.c_str(), std::strerror(errno));
      return 1;
    }
    return status;
  } catch (const UsageError &e) {
    // This handler must stand before the one for std::exception, from which UsageError derives, or
    // a wrong command line would exit with 1. Without a command the prefix is just "lexora:".
    std::fprintf(stderr, "lexora%s%s: %s\n\n", command ? " " : "",
                 command ? command->name : "", shown_message(e).c_str());
    if (command)
      print_command_usage(*command, stderr);
    else
      print_main_usage(stderr);
    return 2;
  } catch (const std::exception &e) {  // a Failure, or one the tool did not foresee
    // Sends out what the command has already printed before the message, so the two appear in
    // order when both streams go to the same place.
    std::fflush(stdout);
    std::fprintf(stderr, "lexora %s: %s\n", command_name.c_str(), shown_message(e).c_str());
    return 1;
  }
}
