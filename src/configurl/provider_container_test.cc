/*
 * Exercises the way from config text to a built dialer, and the provider template on its own. A
 * recording dialer keeps its type name and its base, so a finished chain can be printed as text
 * and compared without dialing. One helper returns either that text or the error message, which
 * lets chains that build and chains that fail be checked by the same kind of comparison.
 */
#include "configurl/provider_container.h"

#include <gtest/gtest.h>

#include "configurl/default_providers.h"
#include "transport/direct.h"

namespace korvel::configurl {
namespace {

using transport::StreamDialer;
using transport::StreamDialerPtr;

// A stream dialer that only remembers its type and what it was built on.
class RecordingDialer final : public StreamDialer {
 public:
  RecordingDialer(std::string type, StreamDialerPtr base)
      : type_(std::move(type)), base_(std::move(base)) {}
  Result<transport::StreamConnPtr> DialStream(const Context&, std::string_view) override {
    return Error::New("recording dialer does not dial");
  }

  // "b>a>tcp" for b built over a built over the direct TCP dialer.
  static std::string Describe(const StreamDialerPtr& dialer) {
    // The direct dialer ends the recursion. A null pointer fails both casts and prints as "?",
    // like a dialer of an unexpected class.
    if (std::dynamic_pointer_cast<transport::TCPDialer>(dialer)) return "tcp";
    auto recording = std::dynamic_pointer_cast<RecordingDialer>(dialer);
    if (!recording) return "?";
    return recording->type_ + ">" + Describe(recording->base_);
  }

 private:
  std::string type_;
  StreamDialerPtr base_;
};

// The build function refers to the container, which must outlive it, but holds its own copy of the
// type name, since the caller's string can be a temporary.
void registerRecordingType(ProviderContainer& container, const std::string& type) {
  container.StreamDialers.RegisterType(
      type,
      [&container, type](const Context& ctx,
                         const TransportConfig* config) -> Result<StreamDialerPtr> {
        // This call walks the chain inwards: BaseConfig is the element written to the left, and at
        // the first element it is null, which gives the direct dialer.
        auto base = container.StreamDialers.NewInstance(ctx, config->BaseConfig.get());
        if (!base.ok()) return base.error();
        return StreamDialerPtr(std::make_shared<RecordingDialer>(type, *base));
      });
}

std::string describeChain(const ProviderContainer& container, std::string_view text) {
  auto dialer = container.NewStreamDialer(Context::Background(), text);
  if (!dialer.ok()) return dialer.error().Message();
  return RecordingDialer::Describe(*dialer);
}

TEST(ProviderContainerTest, EmptyTextGivesTheDirectBaseInstances) {
  auto container = NewDefaultProviders();
  // Text of spaces and tabs alone counts as an empty chain, just like the empty string.
  for (std::string text : {"", " \t "}) {
    auto dialer = container->NewStreamDialer(Context::Background(), text);
    ASSERT_TRUE(dialer.ok()) << dialer.error().Message();
    EXPECT_NE(std::dynamic_pointer_cast<transport::TCPDialer>(*dialer), nullptr);
    auto listener = container->NewPacketListener(Context::Background(), text);
    ASSERT_TRUE(listener.ok()) << listener.error().Message();
    EXPECT_NE(std::dynamic_pointer_cast<transport::UDPListener>(*listener), nullptr);
  }
  // Packet dialers cannot be built from text through the container, so the base instance is read
  // from the provider itself.
  EXPECT_NE(
      std::dynamic_pointer_cast<transport::UDPDialer>(container->PacketDialers.BaseInstance()),
      nullptr);
}

TEST(ProviderContainerTest, BuildsChainsFromTheFirstElementOutwards) {
  auto container = NewProviderContainer();
  registerRecordingType(*container, "a");
  registerRecordingType(*container, "b");
  EXPECT_EQ(describeChain(*container, "a"), "a>tcp");
  EXPECT_EQ(describeChain(*container, "a|b"), "b>a>tcp");
  // Letter case, spaces around the bar and the rest of an element do not affect which type is
  // found. B is written first, so it is built first and A wraps it.
  EXPECT_EQ(describeChain(*container, "B:x | A://h:1"), "a>b>tcp");
  EXPECT_EQ(describeChain(*container, "a|b|a"), "a>b>a>tcp");
}

TEST(ProviderContainerTest, FailsForTypesThatAreNotRegistered) {
  auto container = NewProviderContainer();
  registerRecordingType(*container, "a");
  struct Case {
    std::string text;
    std::string message;
  };
  // The message names the type in lower case and leaves out the rest of the element, so the user
  // info of the ss row does not appear in it. The last two rows show a 17-letter name quoted whole
  // and a much longer one replaced.
  const Case cases[] = {
      {"tls", "config type 'tls' is not registered"},
      {"a|other:1", "config type 'other' is not registered"},
      // A failing base fails the whole chain with its own error.
      {"Other:1|a", "config type 'other' is not registered"},
      {"ss://user:secret@host:1|a", "config type 'ss' is not registered"},
      {"a||a", "empty config part"},
      // A legacy key pasted without "ss://" reads as a type name: too long to show.
      {"YWVzLTEyOC1nY206UFdNQVJLQDEuMi4zLjQ6NQ", "config type 'REDACTED' is not registered"},
      {"abcdefghijklmnopq", "config type 'abcdefghijklmnopq' is not registered"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(describeChain(*container, c.text), c.message);
  }
  // "a" has a stream-dialer form only.
  auto listener = container->NewPacketListener(Context::Background(), "a");
  // Each kind has its own table of types, so registering a stream dialer does not make the name
  // known to the packet listeners.
  ASSERT_FALSE(listener.ok());
  EXPECT_EQ(listener.error().Message(), "config type 'a' is not registered");
}

// Types can be added to the default container too, and their chains still end at the direct
// dialer.
TEST(ProviderContainerTest, DefaultProvidersBuildFromTheDirectBases) {
  auto container = NewDefaultProviders();
  registerRecordingType(*container, "a");
  EXPECT_EQ(describeChain(*container, "a|a"), "a>a>tcp");
}

TEST(ExtensibleProviderTest, RegisteringATypeAgainKeepsTheLaterBuildFunction) {
  auto provider = NewExtensibleProvider<StreamDialer>(std::make_shared<transport::TCPDialer>());
  // Makes a build function that fails with its own message, so the error seen at the end tells
  // which registration was used.
  auto failWith = [](std::string message) {
    return [message](const Context&, const TransportConfig*) -> Result<StreamDialerPtr> {
      return Error::New(message);
    };
  };
  provider.RegisterType("x", failWith("first"));
  provider.RegisterType("x", failWith("second"));
  auto config = ParseConfig("x");
  ASSERT_TRUE(config.ok());
  auto dialer = provider.NewInstance(Context::Background(), config->get());
  ASSERT_FALSE(dialer.ok());
  EXPECT_EQ(dialer.error().Message(), "second");
}

TEST(ExtensibleProviderTest, WithoutABaseInstanceAnEmptyChainFails) {
  // A default-constructed provider holds no base instance, so a null config, which stands for an
  // empty chain, has nothing to return and must give an error.
  ExtensibleProvider<StreamDialer> provider;
  auto dialer = provider.NewInstance(Context::Background(), nullptr);
  ASSERT_FALSE(dialer.ok());
  EXPECT_EQ(dialer.error().Message(), "base instance is not configured");
}

}  // namespace
}  // namespace korvel::configurl
