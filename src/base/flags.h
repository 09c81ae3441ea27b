// The command-line flag parser of every command (setup, xiaozhi-store-url,
// agents, bridge). A flag is written with one or two dashes; a text flag
// takes the next argument or the text after "="; a boolean flag alone means
// true and takes a value only after "=". Parsing stops at the first argument
// that is not a flag, or after a lone "--".
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace base {

class FlagSet {
 public:
  enum class Outcome { Ok, Help, Error };

  // Masks secrets in text an error line repeats from the arguments. A
  // mistyped flag can carry one ("---ws=wss://h/?token=..."), and the line
  // goes to a terminal or a log.
  using Redactor = std::function<std::string(std::string_view)>;

  // `redact` is applied to every argument text an error line shows (the
  // argument of "bad flag syntax", the value of "invalid boolean value", the
  // name of an undefined flag); an empty function shows them as written.
  FlagSet(std::string name, Redactor redact);

  // Defines a flag; the returned pointer stays valid for the set's life.
  std::string* String(const std::string& name, const std::string& def,
                      const std::string& usage);
  bool* Bool(const std::string& name, bool def, const std::string& usage);

  // Parses `args` (the arguments after the command word). On Error, `*diag`
  // gets the error line followed by the flag summary; on Help, the summary.
  // The error line is one line: argument text in it is redacted and its
  // control characters escaped as the logger does.
  Outcome Parse(const std::vector<std::string>& args, std::string* diag);

  // Parses `args`; on Help writes the summary to standard error and exits 0,
  // on Error writes the error line and the summary and exits 2.
  void ParseOrExit(const std::vector<std::string>& args);

  // "Usage of NAME:\n" then one entry per flag in ascending name order.
  std::string Summary() const;

  // The arguments left after the flags.
  const std::vector<std::string>& Args() const { return rest_; }

 private:
  struct Flag {
    std::string name;
    std::string usage;
    std::string def_text;
    bool is_bool = false;
    std::unique_ptr<std::string> str;
    std::unique_ptr<bool> boolean;
  };
  std::string name_;
  Redactor redact_;
  std::map<std::string, Flag> flags_;
  std::vector<std::string> rest_;
};

}  // namespace base
