#pragma once
// The input injector: one plain thread applying the viewers' messages one by
// one, in the order they arrive.

#include <functional>
#include <memory>

#include "base/error.hpp"
#include "base/queue.hpp"
#include "server/input/input_facility.hpp"
#include "transport/session_messages.hpp"

namespace tavix::server::input {

// Creates the facility; runs on the injector thread, first thing.
using InputFacilityFactory = std::function<std::unique_ptr<InputFacility>()>;

// Starts the injector thread (detached) and returns the sending end of its
// unbounded channel. The thread ends once every sender is gone. Fails when
// the system refuses the thread.
Result<QueueSender<transport::InputMsg>> spawn_injector(
    InputFacilityFactory make_facility = [] { return std::make_unique<NullInputFacility>(); });

}  // namespace tavix::server::input
