// The injector thread hands every message to the facility in order and ends
// once every sender is gone.

#include <chrono>
#include <future>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "server/input/injector.hpp"

namespace tavix::server::input {
namespace {

using namespace std::chrono_literals;

// Shared between the test and the facility; facility_gone is fulfilled when the injector thread
// destroys its facility.
struct Seen {
  std::mutex mutex;
  std::vector<transport::InputMsg> messages;
  std::promise<void> facility_gone;
};

class RecordingFacility final : public InputFacility {
 public:
  explicit RecordingFacility(std::shared_ptr<Seen> seen) : seen_(std::move(seen)) {}
  ~RecordingFacility() override { seen_->facility_gone.set_value(); }
  void apply(const transport::InputMsg& msg) override {
    std::lock_guard lock(seen_->mutex);
    seen_->messages.push_back(msg);
  }

 private:
  std::shared_ptr<Seen> seen_;
};

TEST(Injector, AppliesMessagesFromEverySenderInOrderAndEndsWithTheLastSender) {
  auto seen = std::make_shared<Seen>();
  auto gone = seen->facility_gone.get_future();
  auto sender = spawn_injector([seen] { return std::make_unique<RecordingFacility>(seen); });
  ASSERT_TRUE(sender);
  std::vector<transport::InputMsg> sent = {
      transport::MouseMove{0.5f, 0.25f}, transport::Text{"hola"}, transport::KeyRaw{true, 0x0D},
      transport::SetClipboardFiles{{"C:\\a.txt", "C:\\b.txt"}}};
  {
    auto second = *sender;  // a session's copy
    // Even indices go through the original sender and odd ones through the copy, all from this one
    // thread.
    for (std::size_t i = 0; i < sent.size(); ++i) ((i % 2) ? second : *sender).send(sent[i]);
  }
  // The copy is gone but the original still exists, so the thread must keep its facility.
  EXPECT_EQ(gone.wait_for(100ms), std::future_status::timeout);  // one sender is still there
  // Assigning an error releases the last sender, after which the thread should end and destroy the
  // facility.
  sender = fail("released");
  ASSERT_EQ(gone.wait_for(20s), std::future_status::ready);
  std::lock_guard lock(seen->mutex);
  // Order holds across both senders because every send happened in sequence on this thread.
  EXPECT_EQ(seen->messages, sent);
}

}  // namespace
}  // namespace tavix::server::input
