/*
 * Runs a tool found through an environment variable, waits for its end and then collects its
 * status and output; temporary files hand it text.
 */
#include "tool_process.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "support/process.h"
#include "support/test_env.h"

namespace tarnvale::testing {

ToolRun runTool(const char* binaryVariable, const std::vector<std::string>& args, std::chrono::seconds timeout) {
  std::vector<std::string> argv{env(binaryVariable)};
  argv.insert(argv.end(), args.begin(), args.end());
  Process p(argv);
  ToolRun run;
  run.status = p.waitExit(timeout).value_or(-1);
  run.out = p.stdoutText();
  run.err = p.stderrText();
  return run;
}

TempFile::TempFile(const std::string& text) {
  char name[] = "/tmp/tarnvale-tool-XXXXXX";
  // mkstemp replaces the X's in place, so name must be a writable array; path_ takes the result.
  const int fd = ::mkstemp(name);
  if (fd >= 0) ::close(fd);
  path_ = name;
  std::ofstream(path_, std::ios::trunc) << text;
}

TempFile::~TempFile() { ::unlink(path_.c_str()); }

}  // namespace tarnvale::testing
