/*
 * Builds one process-wide set of loggers on first use, all writing through a shared distributing
 * sink to standard output. install() makes one of them the default. Capture attaches an extra sink
 * for its lifetime that records each line for inspection.
 */
#include "base/log.hpp"

#include <array>
#include <atomic>
#include <cstdlib>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/spdlog.h>

namespace tavix::log {
namespace {

// Indexed by Target, so this order must follow the enum's order.
constexpr std::array<const char*, 5> kNames = {
    "tavix_asistencia", "rd_server", "rd_server::input", "rd_transport", "rd_transport::filex"};

bool colour_allowed() {
  const char* no_color = std::getenv("NO_COLOR");
  return no_color == nullptr || *no_color == '\0';
}

// All loggers write through one distributing sink: standard output plus any
// capture sinks that tests attach.
struct Facility {
  std::shared_ptr<spdlog::sinks::dist_sink_mt> sinks = std::make_shared<spdlog::sinks::dist_sink_mt>();
  std::array<std::shared_ptr<spdlog::logger>, kNames.size()> loggers;
  std::atomic<bool> installed{false};

  Facility() {
    auto out = std::make_shared<spdlog::sinks::stdout_color_sink_mt>(
        colour_allowed() ? spdlog::color_mode::automatic : spdlog::color_mode::never);
    // Lines read as a UTC timestamp with microseconds, the level (coloured when allowed), the
    // logger name, then the message.
    out->set_formatter(std::make_unique<spdlog::pattern_formatter>(
        "%Y-%m-%dT%H:%M:%S.%fZ %^%l%$ %n: %v", spdlog::pattern_time_type::utc));
    sinks->add_sink(out);
    for (std::size_t i = 0; i < kNames.size(); ++i) {
      loggers[i] = std::make_shared<spdlog::logger>(kNames[i], sinks);
      loggers[i]->set_level(spdlog::level::info);
      // Each line at info or above is flushed at once.
      loggers[i]->flush_on(spdlog::level::info);
    }
  }
};

// A function-local static built on the first call, which is why get() works before install().
Facility& facility() {
  static Facility instance;
  return instance;
}

}  // namespace

const char* target_name(Target target) { return kNames[static_cast<std::size_t>(target)]; }

Result<> install() {
  bool expected = false;
  // Only the first caller, on any thread, turns the flag from false to true; every later call
  // fails.
  if (!facility().installed.compare_exchange_strong(expected, true)) {
    return fail("el registro ya estaba instalado");
  }
  spdlog::set_default_logger(facility().loggers[static_cast<std::size_t>(Target::tavix_asistencia)]);
  return {};
}

spdlog::logger& get(Target target) { return *facility().loggers[static_cast<std::size_t>(target)]; }

struct Capture::Sink : spdlog::sinks::base_sink<std::mutex> {
  std::vector<std::string> lines;  // guarded by base_sink's mutex on write; by `read` on read
  mutable std::mutex read;

  // Builds the line itself from level, logger name and payload, ignoring any formatter, so
  // captured lines carry no timestamp.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    std::string line = std::string(spdlog::level::to_string_view(msg.level).data(),
                                   spdlog::level::to_string_view(msg.level).size());
    line += ' ';
    line.append(msg.logger_name.data(), msg.logger_name.size());
    line += ": ";
    line.append(msg.payload.data(), msg.payload.size());
    // lines() takes read rather than the base sink's mutex, so the push must hold it too.
    std::lock_guard lock(read);
    lines.push_back(std::move(line));
  }
  void flush_() override {}
};

Capture::Capture() : sink_(std::make_shared<Sink>()) { facility().sinks->add_sink(sink_); }
Capture::~Capture() { facility().sinks->remove_sink(sink_); }

// Returns a copy so callers can scan it without holding the lock.
std::vector<std::string> Capture::lines() const {
  std::lock_guard lock(sink_->read);
  return sink_->lines;
}

bool Capture::contains(const std::string& text) const { return count(text) > 0; }

// Counts matching lines, not occurrences: a line holding the text twice adds 1.
std::size_t Capture::count(const std::string& text) const {
  std::size_t n = 0;
  for (const auto& line : lines()) {
    if (line.find(text) != std::string::npos) ++n;
  }
  return n;
}

}  // namespace tavix::log
