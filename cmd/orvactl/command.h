// The command table of orvactl: each subcommand has a name, a one-line summary, a usage text and
// a Run function over its arguments. Subcommands live in their own files and are listed in
// Commands() (commands.cpp).
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace orva::cmd::orvactl {

struct Command {
  std::string_view name;
  std::string_view summary;
  std::string_view usage;  // full help text printed by "orvactl NAME --help"
  // Runs with the arguments after the command name; returns the exit status.
  std::function<int(const std::vector<std::string>& args)> run;
};

[[nodiscard]] const std::vector<Command>& Commands();

// True when `args` asks for help ("-h", "--help", "-help" anywhere before a "--").
[[nodiscard]] bool WantsHelp(const std::vector<std::string>& args);

// Command implementations.
int RunJCS(const std::vector<std::string>& args);
int RunKeygen(const std::vector<std::string>& args);
int RunUsageSign(const std::vector<std::string>& args);
int RunSignManifest(const std::vector<std::string>& args);
int RunPack(const std::vector<std::string>& args);
int RunAttachContainer(const std::vector<std::string>& args);
int RunVerify(const std::vector<std::string>& args);
int RunPublisherKey(const std::vector<std::string>& args);
int RunOrg(const std::vector<std::string>& args);
int RunToken(const std::vector<std::string>& args);
int RunGrant(const std::vector<std::string>& args);
int RunAudit(const std::vector<std::string>& args);

}  // namespace orva::cmd::orvactl
