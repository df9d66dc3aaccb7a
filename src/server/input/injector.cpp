/*
 * Feeds viewer input messages to an input facility on a detached thread that reads from an
 * unbounded queue. The facility is built on that thread. It then applies each message in order
 * until `recv` yields nothing, which ends the loop and destroys the facility.
 */
#include "server/input/injector.hpp"

#include <system_error>
#include <thread>


namespace tavix::server::input {
namespace {

void injector_main(QueueReceiver<transport::InputMsg> messages, const InputFacilityFactory& make_facility) {
  auto facility = make_facility();
  while (auto msg = messages.recv()) facility->apply(*msg);
}

}  // namespace

Result<QueueSender<transport::InputMsg>> spawn_injector(InputFacilityFactory make_facility) {
  auto [sender, receiver] = make_queue<transport::InputMsg>();
  try {
    std::thread(
        [](QueueReceiver<transport::InputMsg> r, InputFacilityFactory f) { injector_main(std::move(r), f); },
        std::move(receiver), std::move(make_facility))
        .detach();
  } catch (const std::system_error& e) {
    return fail(Error(e.what()).context("no se pudo crear el hilo del inyector"));
  }
  return std::move(sender);
}

}  // namespace tavix::server::input
