#pragma once
// For tests that run a program as a child: its argument vector and environment as posix_spawn
// takes them, the environment being this process's own without the variables the test sets
// itself, plus the ones it gives.
// Thread-safety: a plain value; the pointers stay valid while it lives and is not copied.

#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace tools::e2e {

class ExecLine {
 public:
  // drop: prefixes of the inherited variables to leave out ("VESK_LOG_LEVEL=", "VESK_").
  ExecLine(const std::string& program, const std::vector<std::string>& args,
           const std::vector<std::string>& env, const std::vector<std::string_view>& drop) {
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string_view var(*e);
      bool dropped = false;
      for (std::string_view prefix : drop) dropped |= var.starts_with(prefix);
      if (!dropped) envText_.emplace_back(var);
    }
    envText_.insert(envText_.end(), env.begin(), env.end());
    argText_.push_back(program);
    argText_.insert(argText_.end(), args.begin(), args.end());
    for (auto& e : envText_) envp_.push_back(e.data());
    envp_.push_back(nullptr);
    for (auto& a : argText_) argv_.push_back(a.data());
    argv_.push_back(nullptr);
  }
  ExecLine(const ExecLine&) = delete;
  ExecLine& operator=(const ExecLine&) = delete;

  char* const* Argv() const { return argv_.data(); }
  char* const* Envp() const { return envp_.data(); }

 private:
  std::vector<std::string> envText_, argText_;
  std::vector<char*> envp_, argv_;
};

}  // namespace tools::e2e
