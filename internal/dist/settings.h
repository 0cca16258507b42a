// Settings of the `dist` program: the listen port and the storage directory, from the command
// line, the environment (DIST_PORT, DIST_STORAGE_PATH) and built-in defaults, in that order of
// precedence.
//
// The command line takes the flags -port and -storage-dir with one or two dashes, the value
// either as the next argument or after "=", and -h/-help and -version. "--" ends the flags.
// Any other argument, an operand included, is an error (status 2). Pure functions apart from
// DefaultSettings, which reads the environment and the file system.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace orva::dist {

// The deployment web root: the public site of the downloads host. A candidate for both the
// storage directory (also through its "downloads" subdirectory) and the web directory.
inline constexpr std::string_view kDeploymentWebRoot = "/var/www/orva-downloads";

inline constexpr std::string_view kDefaultPort = "8082";

struct Settings {
  std::string port;
  std::string storage_dir;
};

// Environment look-up ("" when unset) and "does this path exist" test; injectable for tests.
using GetEnvFunc = std::function<std::string(const char* name)>;
using ExistsFunc = std::function<bool(const std::string& path)>;

// True when the path's metadata can be read (whether it is a directory is not tested).
[[nodiscard]] bool PathExists(const std::string& path);

// The flags' defaults: a non-empty DIST_PORT / DIST_STORAGE_PATH, else "8082" and the first
// existing of <web root>/downloads and <web root>, else "./downloads" (tested only when
// DIST_STORAGE_PATH is empty).
[[nodiscard]] Settings DefaultSettings(const GetEnvFunc& getenv, const ExistsFunc& exists);
[[nodiscard]] Settings DefaultSettings();

struct CommandLine {
  enum class Outcome { kRun, kHelp, kVersion, kError };
  Outcome outcome = Outcome::kRun;
  Settings settings;
  // For kHelp: the help text, for standard output. For kError: the text for standard error
  // (error line, then the usage text). kVersion: empty (the caller prints its version line).
  std::string message;
  // 0 for kRun, kHelp and kVersion, 2 for kError.
  int exit_status = 0;
};

// Parses the arguments after the program name over `defaults`. `program` names the program
// in the usage text.
[[nodiscard]] CommandLine ParseCommandLine(std::string_view program,
                                           const std::vector<std::string>& args,
                                           const Settings& defaults);

// "Usage of PROGRAM:" and the flags with their help texts and defaults.
[[nodiscard]] std::string UsageText(std::string_view program, const Settings& defaults);

// UsageText followed by what the signals do.
[[nodiscard]] std::string HelpText(std::string_view program, const Settings& defaults);

}  // namespace orva::dist
