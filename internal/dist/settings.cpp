/*
 * Works out the listen port and storage directory. DefaultSettings takes them from the environment
 * or from fallbacks; ParseCommandLine starts from a copy of such defaults and overwrites the
 * fields that flags name. The table kFlags drives both the parsing and the usage text, while help
 * and version are handled apart because they take no value.
 */
#include "internal/dist/settings.h"

#include <sys/stat.h>

#include <cstdlib>

namespace orva::dist {

namespace {

// The member pointer lets one row serve both directions: UsageText reads the default through it
// and ParseCommandLine stores the value through it. A further string flag needs only a field and a
// row.
struct FlagSpec {
  std::string_view name;
  std::string_view help;
  std::string Settings::*field;
};

constexpr FlagSpec kFlags[] = {
    {"port", "Port to listen on (e.g. 8082)", &Settings::port},
    {"storage-dir", "Path to distribution storage directory containing manifest/release.json",
     &Settings::storage_dir},
};

// Matches the exact name, case included. The result points into the static table and is null for
// an unknown name.
const FlagSpec* FindFlag(std::string_view name) {
  for (const FlagSpec& f : kFlags) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

// A text in double quotes with the usual escapes, as defaults are shown in the usage text.
std::string Quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out.push_back(c);
    }
  }
  return out + "\"";
}

}  // namespace

// stat follows symbolic links, so a dangling link counts as missing, as does a path whose parent
// may not be searched.
bool PathExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

Settings DefaultSettings(const GetEnvFunc& getenv, const ExistsFunc& exists) {
  Settings s;
  s.port = getenv("DIST_PORT");
  if (s.port.empty()) s.port = std::string(kDefaultPort);
  s.storage_dir = getenv("DIST_STORAGE_PATH");
  if (s.storage_dir.empty()) {
    const std::string root(kDeploymentWebRoot);
    // The subdirectory must be tested first: whenever it exists the root exists too, so the other
    // order would never reach it.
    if (exists(root + "/downloads")) {
      s.storage_dir = root + "/downloads";
    } else if (exists(root)) {
      s.storage_dir = root;
    } else {
      s.storage_dir = "./downloads";
    }
  }
  return s;
}

Settings DefaultSettings() {
  return DefaultSettings(
      [](const char* name) {
        // A std::string must not be built from a null pointer, which std::getenv returns for an
        // unset variable.
        const char* v = std::getenv(name);
        return std::string(v != nullptr ? v : "");
      },
      PathExists);
}

std::string UsageText(std::string_view program, const Settings& defaults) {
  std::string out = "Usage of " + std::string(program) + ":\n";
  for (const FlagSpec& f : kFlags) {
    out += "  -" + std::string(f.name) + " string\n    \t" + std::string(f.help);
    const std::string& def = defaults.*f.field;
    // An empty default is left out instead of being shown as "".
    if (!def.empty()) out += " (default " + Quoted(def) + ")";
    out += "\n";
  }
  out += "  -version\n    \tPrint the version and exit\n";
  return out;
}

std::string HelpText(std::string_view program, const Settings& defaults) {
  return UsageText(program, defaults) +
         "\nSIGHUP reloads the release manifest (a file that cannot be read or parsed is logged\n"
         "and the manifest in use stays); SIGINT or SIGTERM stops accepting connections and\n"
         "ends the process once the requests in progress have finished (at most 10 seconds).\n";
}

// Reads from left to right, so a repeated flag keeps its last value, and stops at the first help,
// version or error; later arguments are then not looked at.
CommandLine ParseCommandLine(std::string_view program, const std::vector<std::string>& args,
                             const Settings& defaults) {
  CommandLine result;
  result.settings = defaults;
  // Returns a copy of result, in which settings already hold the flags read before the error.
  auto fail = [&](std::string line) {
    result.outcome = CommandLine::Outcome::kError;
    result.exit_status = 2;
    result.message = line + "\n" + UsageText(program, defaults);
    return result;
  };
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    // The program takes no operands: one is a mistake (say a flag written without its dash).
    if (arg.size() < 2 || arg[0] != '-') return fail("unexpected argument: " + std::string(arg));
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {  // "--" ends the flags; no operand may follow
        if (i + 1 < args.size()) return fail("unexpected argument: " + args[i + 1]);
        break;
      }
    }
    std::string_view name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return fail("bad flag syntax: " + std::string(arg));
    }
    std::string_view value;
    bool has_value = false;
    // Splits at the first "=", so the value may contain more of them. "port=7001" gives port and
    // 7001; "port=" gives an empty value, which has_value tells apart from no value at all.
    if (size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    const FlagSpec* flag = FindFlag(name);
    if (flag == nullptr) {
      if ((name == "help" || name == "h") && !has_value) {
        result.outcome = CommandLine::Outcome::kHelp;
        result.exit_status = 0;
        result.message = HelpText(program, defaults);
        return result;
      }
      if (name == "version" && !has_value) {
        result.outcome = CommandLine::Outcome::kVersion;
        result.exit_status = 0;
        return result;
      }
      // Also reached by "-help=1" and "-version=1", since neither takes a value.
      return fail("flag provided but not defined: -" + std::string(name));
    }
    if (!has_value) {
      // A flag taking a value consumes the next argument, whatever it looks like.
      if (i + 1 >= args.size()) return fail("flag needs an argument: -" + std::string(name));
      // Advancing i keeps the value from being read as a flag in the next round.
      value = args[++i];
    }
    // Stored unchecked: an empty text replaces the default, and a port need not be a number.
    result.settings.*flag->field = std::string(value);
  }
  return result;
}

}  // namespace orva::dist
