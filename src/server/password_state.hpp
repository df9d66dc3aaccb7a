#pragma once
// The password the window shows, shared by every session's answer check.

#include <mutex>
#include <string>
#include <utility>

namespace tavix::server {

struct PasswordState {
  explicit PasswordState(std::string initial) : password(std::move(initial)) {}

  // Held only while an answer is checked, never across a wait.
  std::mutex mutex;
  std::string password;  // ASCII; compared by its bytes, case-sensitively
};

}  // namespace tavix::server
