#pragma once
// Runs one of the command-line tools to its end and keeps what it printed.
#include <chrono>
#include <string>
#include <vector>

namespace tarnvale::testing {

struct ToolRun {
  int status = -1;  // exit status, or -1 when it did not end in time
  std::string out;
  std::string err;
};

// `binaryVariable` names the environment variable holding the tool's path.
ToolRun runTool(const char* binaryVariable, const std::vector<std::string>& args, std::chrono::seconds timeout);

// A file holding `text`, removed with the object.
class TempFile {
 public:
  explicit TempFile(const std::string& text);
  ~TempFile();
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace tarnvale::testing
