/*
 * Turns an argument list into flag values and builds the usage text. String and Bool register
 * flags in a map ordered by name and return pointers to the storage that Parse writes, so flags
 * must be defined before Parse runs. Parse moves one index through the arguments until a non-flag,
 * a lone "--" or an error, and on success leaves the remainder in rest_. Its error texts end with
 * Summary, and ParseOrExit turns the outcome into a return or an exit status.
 */
#include "base/flags.h"

#include "base/log.h"

#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <utility>

#include "base/quote.h"

namespace base {
namespace {

// strconv.ParseBool: the only spellings a boolean flag accepts after "=".
std::optional<bool> ParseBool(const std::string& s) {
  static const char* const kTrue[] = {"1", "t", "T", "true", "TRUE", "True"};
  static const char* const kFalse[] = {"0", "f", "F", "false", "FALSE", "False"};
  for (const char* t : kTrue) {
    if (s == t) return true;
  }
  for (const char* f : kFalse) {
    if (s == f) return false;
  }
  // Empty marks a bad spelling, which keeps it apart from a valid false; Parse turns it into an
  // error.
  return std::nullopt;
}


// A back-quoted word in the help text names the flag's value in the summary
// ("the `url` to dial" shows as "-ws url" and "the url to dial"); without
// one, text flags show "string" and boolean flags nothing.
std::pair<std::string, std::string> UnquoteUsage(const std::string& usage, bool is_bool) {
  size_t open = usage.find('`');
  if (open != std::string::npos) {
    size_t close = usage.find('`', open + 1);
    // A single back quote with no partner falls through, and the help text keeps it as written.
    if (close != std::string::npos) {
      std::string name = usage.substr(open + 1, close - open - 1);
      std::string text = usage.substr(0, open) + name + usage.substr(close + 1);
      return {name, text};
    }
  }
  return {is_bool ? "" : "string", usage};
}

}  // namespace

FlagSet::FlagSet(std::string name, Redactor redact)
    : name_(std::move(name)), redact_(std::move(redact)) {}

std::string* FlagSet::String(const std::string& name, const std::string& def,
                             const std::string& usage) {
  Flag& f = flags_[name];
  f.name = name;
  f.usage = usage;
  f.def_text = def;
  f.is_bool = false;
  // A flag owns either str or boolean, not both; is_bool tells Parse which of the two it may
  // dereference.
  f.boolean.reset();
  f.str = std::make_unique<std::string>(def);
  return f.str.get();
}

bool* FlagSet::Bool(const std::string& name, bool def, const std::string& usage) {
  Flag& f = flags_[name];
  f.name = name;
  f.usage = usage;
  f.def_text = def ? "true" : "false";
  f.is_bool = true;
  f.str.reset();
  f.boolean = std::make_unique<bool>(def);
  return f.boolean.get();
}

std::string FlagSet::Summary() const {
  std::string out = "Usage of " + name_ + ":\n";
  for (const auto& [name, f] : flags_) {
    std::string line = "  -" + name;
    auto [value_name, usage] = UnquoteUsage(f.usage, f.is_bool);
    if (!value_name.empty()) line += " " + value_name;
    // A one-letter boolean keeps its help on the same line.
    if (line.size() <= 4) {
      line += "\t";
    } else {
      line += "\n    \t";
    }
    for (char c : usage) {
      if (c == '\n') {
        line += "\n    \t";
      } else {
        line += c;
      }
    }
    if (f.is_bool) {
      // A false default, like an empty text default, gets no "(default ...)" note.
      if (f.def_text == "true") line += " (default true)";
    } else if (!f.def_text.empty()) {
      line += " (default " + base::Quote(f.def_text) + ")";
    }
    out += line;
    out += "\n";
  }
  return out;
}

FlagSet::Outcome FlagSet::Parse(const std::vector<std::string>& args, std::string* diag) {
  rest_.clear();
  auto fail = [&](const std::string& line) {
    // Only the error line is escaped, since the line breaks of the summary have to survive.
    if (diag) *diag = EscapeLogLine(line) + "\n" + Summary();
    return Outcome::Error;
  };
  auto shown = [&](const std::string& text) { return redact_ ? redact_(text) : text; };
  size_t i = 0;
  while (i < args.size()) {
    const std::string& s = args[i];
    if (s.size() < 2 || s[0] != '-') break;  // "-" alone is not a flag
    size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) {  // "--" ends the flags and is consumed
        ++i;
        break;
      }
    }
    std::string name = s.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return fail("bad flag syntax: " + shown(s));
    }
    ++i;
    bool has_value = false;
    std::string value;
    // The name cannot start with "=" (rejected above), so search from 1.
    size_t eq = name.find('=', 1);
    if (eq != std::string::npos) {
      value = name.substr(eq + 1);
      has_value = true;
      name.resize(eq);
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      // Reached only when the map has no such name, so a set can define its own "h" or "help"
      // flag.
      if (name == "help" || name == "h") {
        if (diag) *diag = Summary();
        return Outcome::Help;
      }
      return fail("flag provided but not defined: -" + shown(name));
    }
    Flag& f = it->second;
    if (f.is_bool) {
      if (has_value) {
        std::optional<bool> b = ParseBool(value);
        if (!b) {
          return fail("invalid boolean value " + base::Quote(shown(value)) + " for -" + name +
                      ": parse error");
        }
        *f.boolean = *b;
      } else {
        *f.boolean = true;
      }
      continue;
    }
    // The next argument is taken even when it starts with a dash: "-ws -audit" sets ws to "-audit"
    // and leaves audit alone.
    if (!has_value && i < args.size()) {
      value = args[i++];
      has_value = true;
    }
    // Happens only when a text flag is the last argument. The name needs no masking, because it
    // matched a defined flag.
    if (!has_value) return fail("flag needs an argument: -" + name);
    *f.str = value;
  }
  // By now i stands past the flags, the values they took and a consumed "--".
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return Outcome::Ok;
}

void FlagSet::ParseOrExit(const std::vector<std::string>& args) {
  std::string diag;
  switch (Parse(args, &diag)) {
    case Outcome::Ok:
      return;
    case Outcome::Help:
      WriteAll(STDERR_FILENO, diag);
      std::exit(0);
    case Outcome::Error:
      WriteAll(STDERR_FILENO, diag);
      std::exit(2);
  }
}

}  // namespace base
