#pragma once

// The pipeline child's command line (the arguments after --run-pipeline, without a program
// name): built by the workbench's job runner and parsed by the child, both here so that the two
// sides cannot drift apart.

#include <optional>
#include <string>
#include <vector>

namespace tellvane::production {

struct PipelineArgs {
  std::string topic_name;
  std::optional<std::string> template_key;
  std::vector<std::string> steps; // empty: the full list
  bool allow_incomplete_video = false;

  bool operator==(const PipelineArgs&) const = default;
};

// The arguments in the order the job log shows them: topic, --template key, --steps and the
// steps, --allow-incomplete-video. A topic beginning with "-" comes last, behind "--", and a
// channel key beginning with "-" is joined to its option ("--template=-x"), so that neither is
// ever read as an option (a topic named "--help" would otherwise print the help and end).
std::vector<std::string> build_pipeline_command(const PipelineArgs& args);

// What the command line asks for, or the status to exit with after the parser's own output
// (help on standard output: 0; a usage error on standard error: 2).
struct ParsedPipelineCommand {
  std::optional<PipelineArgs> args;
  int exit_status = 0;
  std::string out; // for standard output
  std::string err; // for standard error
};

// Parses like the usual argparse-style tools: long options may be abbreviated to a unique
// prefix, "--opt=value" works, "--steps" takes zero or more names, "--" ends the options.
ParsedPipelineCommand parse_pipeline_command(const std::vector<std::string>& args);

} // namespace tellvane::production
