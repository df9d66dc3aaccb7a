#pragma once
// What the injector thread hands each viewer message to: the platform's
// input simulation, or a stand-in.

#include <memory>

#include "transport/session_messages.hpp"

namespace tavix::server::input {

class InputFacility {
 public:
  virtual ~InputFacility() = default;
  // Gives one viewer message its effect on the host. Called on the injector
  // thread only, in arrival order.
  virtual void apply(const transport::InputMsg& msg) = 0;
};

// Executes nothing: the host has no input simulation on this platform yet.
class NullInputFacility final : public InputFacility {
 public:
  void apply(const transport::InputMsg&) override {}
};

}  // namespace tavix::server::input
