// The pipeline object on the fake device layer.
#include "pipeline/pipeline.h"

#include <gtest/gtest.h>

#include <memory>

#include "platform/audio_host_fake.h"

namespace murmelo::pipeline {
namespace {

TEST(PipelineLevels, TheReceivingEndIsHandedOutOnce) {
  FakeClock clock;
  Pipeline pipeline(
      std::make_shared<AudioRecorder>(std::make_shared<platform::FakeAudioHost>(), clock),
      [] { return AppSettings::defaults(); }, std::make_shared<StubBackend>(), clock);
  LevelReceiver first = pipeline.take_level_receiver();
  LevelReceiver second = pipeline.take_level_receiver();
  EXPECT_EQ(first.try_recv().status(), RecvStatus::Empty);  // the recorder still holds the sending end
  EXPECT_EQ(second.try_recv().status(), RecvStatus::Closed);
}

}  // namespace
}  // namespace murmelo::pipeline
