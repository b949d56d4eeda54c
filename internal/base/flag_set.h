// FlagSet: command-line flags with Go's flag-package syntax and messages.
//
// "-name" or "--name"; values as "-name v" or "-name=v"; booleans alone or
// "-name=true|false"; "--" ends the flags; parsing stops at the first
// argument that is not a flag. Unknown flags and bad values print the error
// and the usage; "-h"/"-help" (unless defined) ask for help.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace velmar::base {

class FlagSet {
 public:
  enum class Outcome { kOk, kHelp, kError };

  explicit FlagSet(std::string program_name);

  // Each returns a pointer that stays valid for the FlagSet's life.
  std::string* String(const std::string& name, const std::string& def, const std::string& usage);
  int64_t* Int(const std::string& name, int64_t def, const std::string& usage);
  bool* Bool(const std::string& name, bool def, const std::string& usage);
  std::chrono::nanoseconds* Duration(const std::string& name, std::chrono::nanoseconds def, const std::string& usage);

  // Parses args (without the program name). Errors and help print to `err`
  // (the error line, then the usage). kHelp: exit 0; kError: exit 2.
  Outcome Parse(const std::vector<std::string>& args, std::FILE* err = stderr);

  // The arguments after the flags.
  const std::vector<std::string>& Args() const { return rest_; }
  // Whether the flag was given on the command line.
  bool IsSet(const std::string& name) const;

  // "Usage of <program>:\n" and every flag as Go's PrintDefaults writes it.
  std::string Usage() const;
  // Go lists flags by name; keep_declared_order lists them as declared.
  void SetUsageOrder(bool keep_declared_order) { declared_order_ = keep_declared_order; }
  // The last parse error ("" when none).
  const std::string& LastError() const { return last_error_; }

 private:
  struct Flag;
  Flag* Find(const std::string& name) const;
  Flag& Add(const std::string& name, const std::string& usage);
  std::string program_;
  std::vector<std::unique_ptr<Flag>> flags_;
  std::vector<std::string> rest_;
  std::string last_error_;
  bool declared_order_ = false;

 public:
  ~FlagSet();
};

// Go's time.ParseDuration ("300ms", "1.5h", "2h45m"); error text as Go's.
bool ParseGoDuration(const std::string& text, std::chrono::nanoseconds& out, std::string& error);

}  // namespace velmar::base
