/*
 * Turns a command line into typed values. Declaring a flag stores a heap-allocated record with its
 * default and returns a pointer into it; Parse later finds the record by name and overwrites the
 * value, so callers read results through pointers they already hold. Flags must therefore be
 * declared before Parse runs. The value parsers return false on bad input and leave their output
 * alone. Usage is built from the same records, and Parse prints it on help or an error.
 */
#include "base/flag_set.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <variant>

#include "base/format.h"

namespace velmar::base {

// Only the value field that fits kind is used, and the pointer given to the caller points at that
// field. def_text keeps the default as text because parsing overwrites the value.
struct FlagSet::Flag {
  // The order matters: IsZeroDefault takes the kind as an int and expects string 0, int 1, bool 2
  // and duration 3.
  enum class Kind { kString, kInt, kBool, kDuration } kind;
  std::string name;
  std::string usage;
  std::string def_text;
  std::string str;
  int64_t num = 0;
  bool flag = false;
  std::chrono::nanoseconds dur{0};
  bool set = false;
};

FlagSet::FlagSet(std::string program_name) : program_(std::move(program_name)) {}
// Defined here because destroying the unique_ptr<Flag> elements needs the full type, which the
// header only declares.
FlagSet::~FlagSet() = default;

FlagSet::Flag* FlagSet::Find(const std::string& name) const {
  for (const auto& f : flags_) {
    if (f->name == name) return f.get();
  }
  return nullptr;
}

// Leaves kind unset, so each caller must fill it in. Growth of the vector moves the unique_ptrs
// but not the Flag objects, which keeps pointers returned earlier valid.
FlagSet::Flag& FlagSet::Add(const std::string& name, const std::string& usage) {
  auto f = std::make_unique<Flag>();
  f->name = name;
  f->usage = usage;
  flags_.push_back(std::move(f));
  return *flags_.back();
}

std::string* FlagSet::String(const std::string& name, const std::string& def, const std::string& usage) {
  Flag& f = Add(name, usage);
  f.kind = Flag::Kind::kString;
  f.str = def;
  f.def_text = def;
  return &f.str;
}

int64_t* FlagSet::Int(const std::string& name, int64_t def, const std::string& usage) {
  Flag& f = Add(name, usage);
  f.kind = Flag::Kind::kInt;
  f.num = def;
  f.def_text = std::to_string(def);
  return &f.num;
}

bool* FlagSet::Bool(const std::string& name, bool def, const std::string& usage) {
  Flag& f = Add(name, usage);
  f.kind = Flag::Kind::kBool;
  f.flag = def;
  f.def_text = def ? "true" : "false";
  return &f.flag;
}

std::chrono::nanoseconds* FlagSet::Duration(const std::string& name, std::chrono::nanoseconds def,
                                            const std::string& usage) {
  Flag& f = Add(name, usage);
  f.kind = Flag::Kind::kDuration;
  f.dur = def;
  f.def_text = FormatDuration(def);
  return &f.dur;
}

bool FlagSet::IsSet(const std::string& name) const {
  Flag* f = Find(name);
  return f && f->set;
}

namespace {

bool ParseGoBool(const std::string& s, bool& out) {
  static const char* kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static const char* kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (const char* t : kTrue) {
    if (s == t) return out = true, true;
  }
  for (const char* f : kFalse) {
    // The comma expression stores false in out but returns true, because the parse succeeded.
    if (s == f) return out = false, true;
  }
  return false;
}

// strconv.ParseInt(s, 0, 64): sign, base prefixes, underscores only with a prefix.
bool ParseGoInt(std::string s, int64_t& out, std::string& error) {
  error = "parse error";
  if (s.empty()) return false;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.erase(0, 1);
  }
  int base = 10;
  bool prefixed = false;
  // A leading 0 selects the base: "0x1F" gives 31, "0b101" gives 5 and "017" is octal 15. A lone
  // "0" is empty once its zero is removed, so the digit is put back.
  if (s.size() >= 2 && s[0] == '0') {
    char p = static_cast<char>(std::tolower(static_cast<unsigned char>(s[1])));
    if (p == 'x') base = 16, prefixed = true;
    else if (p == 'o') base = 8, prefixed = true;
    else if (p == 'b') base = 2, prefixed = true;
    else base = 8;
    s.erase(0, prefixed ? 2 : 1);
    if (!prefixed && s.empty()) s = "0";
  }
  if (s.empty()) return false;
  unsigned __int128 v = 0;
  bool any = false;
  for (char c : s) {
    if (c == '_') {
      if (base == 10 && !prefixed) return false;
      continue;
    }
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'z') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'Z') d = c - 'A' + 10;
    else return false;
    if (d >= base) return false;
    v = v * base + d;
    any = true;
    // Keeps v at 2^64 or less before the next digit; times 16 plus 15 then still fits in 128 bits,
    // however long the input is.
    if (v > (static_cast<unsigned __int128>(1) << 64)) {
      error = "value out of range";
      return false;
    }
  }
  if (!any) return false;
  // Negative numbers reach one further: -9223372036854775808 is accepted, 9223372036854775808 is
  // out of range. The negation below is done in 128 bits because 2^63 does not fit in int64_t.
  unsigned __int128 limit = neg ? (static_cast<unsigned __int128>(1) << 63) : ((static_cast<unsigned __int128>(1) << 63) - 1);
  if (v > limit) {
    error = "value out of range";
    return false;
  }
  out = neg ? static_cast<int64_t>(-static_cast<__int128>(v)) : static_cast<int64_t>(v);
  return true;
}

// Lets Usage leave out a default that is the zero value of its kind. It compares text, so it
// depends on how def_text was formatted.
bool IsZeroDefault(const std::string& def, int kind) {
  switch (kind) {
    case 0: return def.empty();
    case 1: return def == "0";
    case 2: return def == "false";
    default: return def == "0s";
  }
}

}  // namespace

bool ParseGoDuration(const std::string& text, std::chrono::nanoseconds& out, std::string& error) {
  error = "time: invalid duration " + Quote(text);
  std::string s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.erase(0, 1);
  }
  // Zero is the one number accepted without a unit, also as "+0" or "-0".
  if (s == "0") {
    out = std::chrono::nanoseconds(0);
    return true;
  }
  if (s.empty()) return false;
  static const std::map<std::string, double> kUnits = {
      {"ns", 1}, {"us", 1e3}, {"\xc2\xb5s", 1e3}, {"\xce\xbcs", 1e3}, {"ms", 1e6}, {"s", 1e9}, {"m", 6e10}, {"h", 3.6e12}};
  long double total = 0;
  size_t i = 0;
  // Each round adds one number times its unit in nanoseconds: "2h45m" gives 7.2e12 + 2.7e12 =
  // 9.9e12. A unit runs to the next digit or dot, so "5 m" fails with the unknown unit " m".
  while (i < s.size()) {
    size_t start = i;
    while (i < s.size() && (std::isdigit(static_cast<unsigned char>(s[i])) || s[i] == '.')) ++i;
    if (i == start) return false;
    std::string num = s.substr(start, i - start);
    if (num == "." ) return false;
    size_t ustart = i;
    while (i < s.size() && !std::isdigit(static_cast<unsigned char>(s[i])) && s[i] != '.') ++i;
    std::string unit = s.substr(ustart, i - ustart);
    if (unit.empty()) {
      error = "time: missing unit in duration " + Quote(text);
      return false;
    }
    auto it = kUnits.find(unit);
    if (it == kUnits.end()) {
      error = "time: unknown unit " + Quote(unit) + " in duration " + Quote(text);
      return false;
    }
    total += std::stold(num) * it->second;
  }
  // Checked before the cast, since converting a value outside the int64_t range is undefined. The
  // cast drops fractions: "1.5ns" becomes 1 and "-1.5ns" becomes -1.
  if (total > 9.223372036854775807e18L) return false;
  out = std::chrono::nanoseconds(static_cast<int64_t>(neg ? -total : total));
  return true;
}

FlagSet::Outcome FlagSet::Parse(const std::vector<std::string>& args, std::FILE* err) {
  rest_.clear();
  last_error_.clear();
  auto fail = [&](const std::string& msg) {
    last_error_ = msg;
    std::fprintf(err, "%s\n%s", msg.c_str(), Usage().c_str());
    return Outcome::kError;
  };
  size_t i = 0;
  while (i < args.size()) {
    const std::string& s = args[i];
    // A lone "-" or an empty argument is no flag; it ends parsing and is kept in rest_.
    if (s.size() < 2 || s[0] != '-') break;
    size_t minuses = 1;
    if (s[1] == '-') {
      minuses = 2;
      if (s.size() == 2) {
        ++i;
        break;
      }
    }
    std::string name = s.substr(minuses);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + s);
    ++i;
    bool has_value = false;
    std::string value;
    // Only the first '=' splits, so "-o=a=b" gives the value "a=b", and "-o=" gives an empty value
    // that still counts as given.
    if (auto eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    Flag* f = Find(name);
    // Help is considered only after the lookup fails, so a declared "h" or "help" flag works like
    // any other.
    if (!f) {
      if (name == "help" || name == "h") {
        std::fputs(Usage().c_str(), err);
        return Outcome::kHelp;
      }
      return fail("flag provided but not defined: -" + name);
    }
    // A boolean never takes the next argument: in "-v false", v becomes true and "false" ends the
    // flags.
    if (f->kind == Flag::Kind::kBool) {
      if (has_value) {
        bool b;
        if (!ParseGoBool(value, b)) return fail("invalid boolean value " + Quote(value) + " for -" + name + ": parse error");
        f->flag = b;
      } else {
        f->flag = true;
      }
      f->set = true;
      continue;
    }
    // The next argument is taken whatever it looks like, so "-n -5" works, and "-n -v" makes "-v"
    // the value.
    if (!has_value && i < args.size()) {
      value = args[i++];
      has_value = true;
    }
    if (!has_value) return fail("flag needs an argument: -" + name);
    std::string why;
    switch (f->kind) {
      case Flag::Kind::kString: f->str = value; break;
      case Flag::Kind::kInt: {
        int64_t v;
        if (!ParseGoInt(value, v, why)) return fail("invalid value " + Quote(value) + " for flag -" + name + ": " + why);
        f->num = v;
        break;
      }
      case Flag::Kind::kDuration: {
        std::chrono::nanoseconds d;
        if (!ParseGoDuration(value, d, why)) return fail("invalid value " + Quote(value) + " for flag -" + name + ": parse error");
        f->dur = d;
        break;
      }
      case Flag::Kind::kBool: break;
    }
    f->set = true;
  }
  // i is at the first argument that is no flag, or just past "--". Help and error returns come
  // earlier and leave rest_ empty.
  rest_.assign(args.begin() + static_cast<long>(i), args.end());
  return Outcome::kOk;
}

std::string FlagSet::Usage() const {
  std::string out = "Usage of " + program_ + ":\n";
  std::vector<const Flag*> order;
  for (const auto& f : flags_) order.push_back(f.get());
  if (!declared_order_) {
    std::sort(order.begin(), order.end(), [](const Flag* a, const Flag* b) { return a->name < b->name; });
  }
  for (const Flag* f : order) {
    std::string line = "  -" + f->name;
    std::string usage = f->usage;
    std::string type;
    // A back-quoted word in the usage names the value, as in Go.
    auto q1 = usage.find('`');
    // "write to `file`" gives the type "file" and the text "write to file". Without a pair of back
    // quotes the kind names the type.
    auto q2 = q1 == std::string::npos ? std::string::npos : usage.find('`', q1 + 1);
    if (q2 != std::string::npos) {
      type = usage.substr(q1 + 1, q2 - q1 - 1);
      usage = usage.substr(0, q1) + type + usage.substr(q2 + 1);
    } else {
      switch (f->kind) {
        case Flag::Kind::kString: type = "string"; break;
        case Flag::Kind::kInt: type = "int"; break;
        case Flag::Kind::kDuration: type = "duration"; break;
        case Flag::Kind::kBool: type = ""; break;
      }
    }
    if (!type.empty()) line += " " + type;
    // Four characters are just "  -v", a one-letter flag with no type, whose usage follows on the
    // same line after a tab. Longer heads put the usage on a new line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    for (char c : usage) {
      if (c == '\n') line += "\n    \t";
      else line.push_back(c);
    }
    if (!IsZeroDefault(f->def_text, static_cast<int>(f->kind))) {
      if (f->kind == Flag::Kind::kString) line += " (default " + Quote(f->def_text) + ")";
      else line += " (default " + f->def_text + ")";
    }
    out += line + "\n";
  }
  return out;
}

}  // namespace velmar::base
