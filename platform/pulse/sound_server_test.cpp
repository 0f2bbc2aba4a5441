/*
 * Starts a sound server and checks that it answers pactl and plays a generated tone to an existing
 * sink but not to an unknown one.
 */
#include "tests/support/sound_server.h"

#include <gtest/gtest.h>

namespace norvane::test {
namespace {

TEST(SoundServerTest, StartsAndAnswers) {
  auto server = SoundServer::start();
  // Fatal on failure, since the lines below dereference the result.
  ASSERT_TRUE(server.ok()) << server.error().localizedDescription();
  EXPECT_TRUE((*server)->pactl({"list", "short", "sources"}).ok());
  const std::string wav = (*server)->directory() + "/tone.wav";
  ASSERT_TRUE(SoundServer::makeTone(wav, 440, 0.1, 2, 48000).ok());
  EXPECT_TRUE((*server)->play("sys_sink", wav).ok());
  EXPECT_FALSE((*server)->play("no_such_sink", wav).ok());
}

}  // namespace
}  // namespace norvane::test
