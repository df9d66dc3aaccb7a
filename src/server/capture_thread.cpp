#include "server/capture_thread.hpp"

#include <system_error>
#include <thread>
#include <type_traits>

#include "base/log.hpp"

namespace tavix::server {
namespace {

void execute(capture::CaptureSource& source, CaptureCommand command) {
  std::visit(
      [&](auto& cmd) {
        using T = std::decay_t<decltype(cmd)>;
        if constexpr (std::is_same_v<T, QueryMonitors>) {
          // The requester gets the list, or (source error) a dropped reply sender.
          auto list = source.monitors();
          if (list) std::move(cmd.reply).send(std::move(*list));
        } else {
          if (auto r = source.set_monitor(cmd.index); r) {
            log::server().info("captura cambiada al monitor {}", cmd.index);
          } else {
            log::server().error("set_monitor({}) falló: {}", cmd.index, r.error().chain());
          }
        }
      },
      command);
}

}  // namespace

void capture_thread_main(QueueReceiver<CaptureCommand> commands, FrameSender frames,
                         const CaptureSourceFactory& make_source) {
  auto source = make_source();
  if (!source) {
    log::server().error("no se pudo iniciar la captura: {}", source.error().chain());
    return;
  }
  for (;;) {
    // Commands first, without waiting for more; a source never runs a command
    // during next_frame because only this thread touches it.
    while (auto command = commands.try_recv()) execute(**source, std::move(*command));

    auto frame = (*source)->next_frame();
    if (!frame) {
      log::server().error("error de captura: {}", frame.error().chain());
      return;
    }
    if (!*frame) continue;
    auto shared = std::make_shared<const capture::Frame>(std::move(**frame));
    // Receivers are only copied from receivers, so once none is left no frame
    // can ever be seen again: the thread ends instead of capturing for nobody.
    if (!frames.publish(std::move(shared))) return;
  }
}

Result<> start_capture_thread(QueueReceiver<CaptureCommand> commands, FrameSender frames,
                              CaptureSourceFactory make_source) {
  try {
    std::thread(
        [](QueueReceiver<CaptureCommand> c, FrameSender f, CaptureSourceFactory m) {
          capture_thread_main(std::move(c), std::move(f), m);
        },
        std::move(commands), std::move(frames), std::move(make_source))
        .detach();
  } catch (const std::system_error& e) {
    return fail(Error(e.what()).context("no se pudo crear el hilo de captura"));
  }
  return {};
}

}  // namespace tavix::server
