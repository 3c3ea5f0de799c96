// The pipeline object on the fake device layer.
#include "pipeline/pipeline.h"

#include <gtest/gtest.h>

#include <memory>

#include "platform/audio_host_fake.h"

namespace murmelo::pipeline {
namespace {

TEST(PipelineLevels, TheReceivingEndIsHandedOutOnce) {
  core::FakeClock clock;
  Pipeline pipeline(
      std::make_shared<audio::AudioRecorder>(std::make_shared<platform::FakeAudioHost>(), clock),
      [] { return settings::AppSettings::defaults(); }, std::make_shared<asr::StubBackend>(), clock);
  audio::LevelReceiver first = pipeline.take_level_receiver();
  audio::LevelReceiver second = pipeline.take_level_receiver();
  EXPECT_EQ(first.try_recv().status(), core::RecvStatus::Empty);  // the recorder still holds the sending end
  EXPECT_EQ(second.try_recv().status(), core::RecvStatus::Closed);
}

}  // namespace
}  // namespace murmelo::pipeline
