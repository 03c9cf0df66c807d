/*
 * Checks the texts and identities of errors as they are wrapped, joined, specialised and
 * formatted, and then the basic contract of Result. Most tests build a small chain from fresh
 * errors and shared sentinels, compare its exact text, and ask which identities are still visible
 * through it. Each test makes its own values and only reads the sentinels, so the order of the
 * tests does not matter.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "base/result.h"

namespace korvel {
namespace {

// Emptiness must not match a sentinel from either side; otherwise a successful read would look
// like the end of a stream.
TEST(ErrorTest, EmptyErrorIsSuccess) {
  Error err;
  EXPECT_FALSE(err);
  EXPECT_TRUE(err.ok());
  EXPECT_EQ(err.Message(), "");
  EXPECT_FALSE(err.Is(kEndOfStream));
  EXPECT_FALSE(kEndOfStream.Is(err));
}

TEST(ErrorTest, WrapPutsCauseAfterColon) {
  Error cause = Error::New("connection refused");
  Error err = Error::Wrap("could not create PacketConn", cause);
  EXPECT_EQ(err.Message(), "could not create PacketConn: connection refused");
  // Equality here compares identity, so Unwrap has to return the very cause, not an error with
  // equal text.
  EXPECT_EQ(err.Unwrap(), cause);
  EXPECT_EQ(Wrapf(cause, "failed to dial {}:{}", "host", 53).Message(),
            "failed to dial host:53: connection refused");
}

TEST(ErrorTest, WrapAsKeepsTheKindAndTheCause) {
  const Error kind = Error::New("receive DNS message failed");
  Error cause = Wrapf(kTimeout, "read message failed");
  Error err = Error::WrapAs(kind, cause);
  EXPECT_EQ(err.Message(), "receive DNS message failed: read message failed: i/o timeout");
  EXPECT_TRUE(err.Is(kind));
  EXPECT_TRUE(err.Is(kTimeout));
  // The kind is stored as a member and the cause as the cause, so Unwrap must not return the kind.
  EXPECT_EQ(err.Unwrap(), cause);
  // Joined with others it stays one member with its own text.
  Error joined = Error::Join(err, Error::New("next"));
  // Had the join opened err up, only its member would remain and the text would be "receive DNS
  // message failed\nnext", without the timeout.
  EXPECT_EQ(joined.Message(), err.Message() + "\nnext");
  EXPECT_TRUE(joined.Is(kind));
  // With no cause the result is the kind itself, which wraps nothing.
  EXPECT_FALSE(Error::WrapAs(kind, Error()).Unwrap());
}

TEST(ErrorTest, WrapOfEmptyCauseIsPlainError) {
  Error err = Error::Wrap("outer", Error());
  // No colon may trail the text when there is nothing to put after it.
  EXPECT_EQ(err.Message(), "outer");
  EXPECT_FALSE(err.Unwrap());
}

TEST(ErrorTest, IsMatchesIdentityNotText) {
  Error lookalike = Error::New("EOF");
  EXPECT_EQ(lookalike.Message(), kEndOfStream.Message());
  EXPECT_FALSE(lookalike.Is(kEndOfStream));
  EXPECT_FALSE(lookalike == kEndOfStream);
  EXPECT_TRUE(kEndOfStream.Is(kEndOfStream));
  // A copy shares the node of the original, which is why it matches where the lookalike does not.
  Error copy = kEndOfStream;
  EXPECT_TRUE(copy.Is(kEndOfStream));
  EXPECT_TRUE(copy == kEndOfStream);
}

TEST(ErrorTest, IsLooksThroughWrappingAndJoining) {
  Error wrapped = Wrapf(Wrapf(kDeviceClosed, "inner"), "outer");
  EXPECT_EQ(wrapped.Message(), "outer: inner: network device already closed");
  EXPECT_TRUE(Is(wrapped, kDeviceClosed));
  EXPECT_FALSE(Is(wrapped, kNetClosed));

  // The sentinel now sits two wraps deep inside the second member, and one more wrap is put around
  // the join below, so the search has to alternate between members and causes.
  Error joined = Error::Join({Error::New("first"), wrapped});
  EXPECT_TRUE(Is(joined, kDeviceClosed));
  Error wrapped_join = Wrapf(joined, "dial failed");
  EXPECT_TRUE(Is(wrapped_join, kDeviceClosed));
  EXPECT_FALSE(Is(wrapped_join, kContextCanceled));
  // Not the other way round: the sentinel does not contain the wrapper.
  EXPECT_FALSE(Is(kDeviceClosed, wrapped));
}

TEST(ErrorTest, JoinWritesOnePerLineAndSkipsEmpty) {
  Error a = Error::New("a failed");
  Error b = Error::New("b failed");
  EXPECT_EQ(Error::Join({a, Error(), b}).Message(), "a failed\nb failed");
  // A join of nothing must count as success, because callers can collect results and test only the
  // joined value.
  EXPECT_FALSE(Error::Join({}));
  EXPECT_FALSE(Error::Join({Error(), Error()}));
  // A join of one is that error's text alone.
  EXPECT_EQ(Error::Join({Error(), a}).Message(), "a failed");
}

TEST(ErrorTest, JoinOntoAccumulatesInOrder) {
  Error a = Error::New("a");
  Error b = Wrapf(kTimeout, "b");
  Error c = Error::New("c");
  Error acc;
  // Empty onto empty stays empty, so an accumulator can start as a default error.
  acc = Error::Join(acc, Error());
  EXPECT_FALSE(acc);
  acc = Error::Join(acc, a);
  EXPECT_EQ(acc, a);  // joining onto nothing yields the new error alone
  acc = Error::Join(acc, b);
  // Joining an empty error midway changes nothing, so no blank line shows up in the text below.
  acc = Error::Join(acc, Error());
  acc = Error::Join(acc, c);
  // The last join opens the list {a, b} and appends c, giving three lines. The wrapped timeout
  // stays one member, so its cause is still found.
  EXPECT_EQ(acc.Message(), "a\nb: i/o timeout\nc");
  EXPECT_TRUE(Is(acc, a));
  EXPECT_TRUE(Is(acc, kTimeout));
  EXPECT_TRUE(Is(acc, c));
}

TEST(ErrorTest, JoinOntoWrappedJoinKeepsItWhole) {
  // A wrapped join is one member, not flattened: its prefix must stay.
  Error inner = Error::Join({Error::New("x"), Error::New("y")});
  // Wrap stores the join as a cause and leaves the new node's member list empty, which is what
  // keeps the next join from opening it.
  Error wrapped = Wrapf(inner, "w");
  Error acc = Error::Join(wrapped, Error::New("z"));
  EXPECT_EQ(acc.Message(), "w: x\ny\nz");
  // The wrapper's own identity survives only because it was added as a whole member.
  EXPECT_TRUE(Is(acc, wrapped));
}

TEST(ErrorTest, FromErrnoNamesOperationAndKeepsNumber) {
  Error err = Error::FromErrno("connect", ECONNREFUSED);
  EXPECT_EQ(err.Message(), "connect: connection refused");
  EXPECT_EQ(err.Errno(), ECONNREFUSED);
  Error wrapped = Wrapf(err, "dial");
  // The wrapper holds no number itself; it is found one step down the chain of causes.
  EXPECT_EQ(wrapped.Errno(), ECONNREFUSED);
  EXPECT_EQ(Error::New("plain").Errno(), 0);
  // Without an operation the ": " is left out too, and the first letter is still lowered.
  EXPECT_EQ(Error::FromErrno("", EPIPE).Message(), "broken pipe");
}

TEST(ErrorTest, SpecialCaseKeepsTextAndErrnoAndMatchesBoth) {
  Error general = Error::New("general");
  Error special = Error::FromErrno("op", EMSGSIZE).SpecialCaseOf(general);
  EXPECT_EQ(special.Message(), "op: message too long");
  EXPECT_EQ(special.Errno(), EMSGSIZE);
  EXPECT_TRUE(Is(special, general));
  EXPECT_TRUE(Is(special, special));
  // The relation runs one way: the general error knows nothing of its special cases.
  EXPECT_FALSE(Is(general, special));
  // Wrapping and joining keep both identities visible.
  Error wrapped = Wrapf(special, "read udp");
  EXPECT_TRUE(Is(wrapped, special));
  EXPECT_TRUE(Is(wrapped, general));
  EXPECT_TRUE(Is(Error::Join(Error::New("other"), wrapped), general));
  // Success has no special cases, so the result stays empty instead of becoming an error without
  // text.
  EXPECT_FALSE(Error().SpecialCaseOf(general));
  // The datagram truncation of every datagram socket is a short buffer.
  EXPECT_TRUE(Is(kDatagramTruncated, kShortBuffer));
  EXPECT_EQ(kDatagramTruncated.Errno(), EMSGSIZE);
}

TEST(ErrorTest, SentinelTexts) {
  // Pointers let the table refer to the sentinels themselves. Only texts are compared, so a
  // changed wording fails here even where the identity tests pass.
  const std::pair<const Error*, const char*> kCases[] = {
      {&kEndOfStream, "EOF"},
      {&kUnexpectedEOF, "unexpected EOF"},
      {&kShortBuffer, "short buffer"},
      {&kDatagramTruncated, "message too long"},
      {&kNetClosed, "use of closed network connection"},
      {&kTimeout, "i/o timeout"},
      {&kDeviceClosed, "network device already closed"},
      {&kContextCanceled, "context canceled"},
      {&kDeadlineExceeded, "context deadline exceeded"},
  };
  for (const auto& [err, text] : kCases) EXPECT_EQ(err->Message(), text);
}

TEST(ErrorTest, FormatsAsItsMessage) {
  // The formatter passes on the message alone, so an error can stand in the middle of a sentence
  // without extra quotes or marks.
  EXPECT_EQ(fmt::format("Failed to load config: {} (using defaults)", Wrapf(kShortBuffer, "read")),
            "Failed to load config: read: short buffer (using defaults)");
}

TEST(ResultTest, HoldsValueOrError) {
  Result<int> good = 7;
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 7);
  // A good result reports the empty error, so error() may be tested without asking ok() first.
  EXPECT_FALSE(good.error());

  Result<int> bad = kTimeout;
  EXPECT_FALSE(bad.ok());
  EXPECT_TRUE(Is(bad.error(), kTimeout));
}

// Each statement runs in a child process, and the text is matched as a regular expression against
// that child's standard error.
TEST(ResultDeathTest, MisuseAborts) {
  // An empty error means success, but there would be no value to go with it, so the construction
  // itself must abort.
  EXPECT_DEATH({ Result<int> r = Error(); }, "Result built from an empty error");
  EXPECT_DEATH(
      {
        Result<int> r = kTimeout;
        (void)r.value();
      },
      "value of a failed Result: i/o timeout");
}

}  // namespace
}  // namespace korvel
