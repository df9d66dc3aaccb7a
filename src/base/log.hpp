#pragma once
// The process-wide logging facility: one text line per event on standard
// output, level info and above, one logger per target. Colour codes are left
// out when NO_COLOR is set and not empty.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <spdlog/logger.h>

#include "base/error.hpp"

namespace tavix::log {

enum class Target {
  tavix_asistencia,
  rd_server,
  rd_server_input,     // "rd_server::input"
  rd_transport,
  rd_transport_filex,  // "rd_transport::filex"
};

// The target's name as it appears in a log line.
const char* target_name(Target target);

// Installs the facility. Fails when it was installed already.
Result<> install();

// The logger of a target; usable before install() (then it logs with defaults).
spdlog::logger& get(Target target);

inline spdlog::logger& asistencia() { return get(Target::tavix_asistencia); }
inline spdlog::logger& server() { return get(Target::rd_server); }
inline spdlog::logger& input() { return get(Target::rd_server_input); }
inline spdlog::logger& transport() { return get(Target::rd_transport); }
inline spdlog::logger& filex() { return get(Target::rd_transport_filex); }

// Records every line logged while it lives, as "<level> <target>: <message>"
// (e.g. "warning rd_server: conexión rechazada: ..."). For tests and tools.
class Capture {
 public:
  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  std::vector<std::string> lines() const;
  // True when some line contains `text`.
  bool contains(const std::string& text) const;
  // How many lines contain `text`.
  std::size_t count(const std::string& text) const;

  struct Sink;

 private:
  std::shared_ptr<Sink> sink_;
};

}  // namespace tavix::log
