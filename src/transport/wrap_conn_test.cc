#include "transport/wrap_conn.h"

#include <gtest/gtest.h>

#include <string>

namespace korvel::transport {
namespace {

// A stream that only counts the calls that reach it.
class CountingConn final : public StreamConn {
 public:
  IoResult Read(Bytes) override {
    ++reads;
    return {0, kEndOfStream};
  }
  IoResult Write(ConstBytes buf) override {
    ++writes;
    return {buf.size(), Error()};
  }
  Error Close() override {
    ++closes;
    return Error();
  }
  Error CloseRead() override {
    ++read_closes;
    return Error();
  }
  Error CloseWrite() override {
    ++write_closes;
    return Error();
  }
  // The two addresses differ so that a mix-up of local and remote would show.
  NetAddress LocalAddr() const override { return NetAddress::Domain("tcp", "local:1"); }
  NetAddress RemoteAddr() const override { return NetAddress::Domain("tcp", "remote:2"); }
  Error SetDeadline(TimePoint) override { return Error(); }
  Error SetReadDeadline(TimePoint t) override {
    read_deadline = t;
    return Error();
  }
  Error SetWriteDeadline(TimePoint) override { return Error(); }

  int reads = 0, writes = 0, closes = 0, read_closes = 0, write_closes = 0;
  TimePoint read_deadline;
};

// Serves the given text, then the end of the stream.
class TextReader : public Reader {
 public:
  explicit TextReader(std::string text) : text_(std::move(text)) {}
  IoResult Read(Bytes buf) override {
    // The end comes in a read of its own with 0 bytes; the read that delivers the last text still
    // reports no error.
    if (pos_ == text_.size()) return {0, kEndOfStream};
    size_t n = std::min(buf.size(), text_.size() - pos_);
    std::copy_n(text_.data() + pos_, n, buf.data());
    pos_ += n;
    return {n, Error()};
  }

 private:
  std::string text_;
  size_t pos_ = 0;
};

// A reader that also offers the direct transfer, and says whether it was used.
class DirectReader final : public TextReader, public WriterTo {
 public:
  using TextReader::TextReader;
  // Loops over Read with the 3-byte buffer, so a text of 15 bytes takes five reads with data and
  // one for the end. Calling Copy here would lead back to this method.
  IoResult WriteTo(Writer& dst) override {
    used = true;
    return CopyBuffer(dst, *this, buf_);
  }
  bool used = false;

 private:
  uint8_t buf_[3];
};

class TextWriter : public Writer {
 public:
  IoResult Write(ConstBytes buf) override {
    text.append(reinterpret_cast<const char*>(buf.data()), buf.size());
    return {buf.size(), Error()};
  }
  std::string text;
};

// The writing counterpart: it pulls from the source in pieces of 3 bytes and appends them through
// its inherited Write.
class DirectWriter final : public TextWriter, public ReaderFrom {
 public:
  IoResult ReadFrom(Reader& src) override {
    used = true;
    uint8_t buf[3];
    return CopyBuffer(*this, src, buf);
  }
  bool used = false;
};

TEST(WrapConnTest, WrappingAnAdaptorWrapsTheStreamInsideIt) {
  auto inner = std::make_shared<CountingConn>();
  auto r1 = std::make_shared<TextReader>("one");
  auto w1 = std::make_shared<TextWriter>();
  auto r2 = std::make_shared<TextReader>("two");
  auto w2 = std::make_shared<TextWriter>();
  // The inner call gives an adaptor around the counting stream, and the outer call has to take
  // that stream out again and leave r1 and w1 behind.
  StreamConnPtr outer = WrapConn(WrapConn(inner, r1, w1), r2, w2);

  auto* adaptor = dynamic_cast<duplexConnAdaptor*>(outer.get());
  ASSERT_NE(adaptor, nullptr);
  EXPECT_EQ(adaptor->Wrapped(), inner);

  uint8_t buf[8];
  IoResult r = outer->Read(buf);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), r.n), "two");
  EXPECT_EQ(outer->Write(AsBytes("out")).n, 3u);
  EXPECT_EQ(w2->text, "out");
  EXPECT_EQ(w1->text, "");
  // The counters only go up, so a sum of 0 means that neither a read nor a write reached the
  // stream.
  EXPECT_EQ(inner->reads + inner->writes, 0);

  // An Error converts to true when it holds a failure, so false here means success.
  EXPECT_FALSE(outer->CloseRead());
  EXPECT_FALSE(outer->CloseWrite());
  EXPECT_FALSE(outer->Close());
  TimePoint t = Clock::now();
  EXPECT_FALSE(outer->SetReadDeadline(t));
  EXPECT_EQ(inner->read_closes, 1);
  EXPECT_EQ(inner->write_closes, 1);
  EXPECT_EQ(inner->closes, 1);
  EXPECT_EQ(inner->read_deadline, t);
  EXPECT_EQ(outer->RemoteAddr().String(), "remote:2");
  EXPECT_EQ(outer->LocalAddr().String(), "local:1");
}

TEST(WrapConnTest, CopyUsesTheReadersAndWritersOwnDirectTransfers) {
  auto inner = std::make_shared<CountingConn>();
  auto reader = std::make_shared<DirectReader>("from the reader");
  auto writer = std::make_shared<DirectWriter>();
  StreamConnPtr conn = WrapConn(inner, reader, writer);

  // A plain TextWriter has no transfer of its own, so the direct route can only come from the
  // reading side.
  TextWriter sink;
  IoResult out = Copy(sink, *conn);
  EXPECT_FALSE(out.err);
  EXPECT_EQ(out.n, 15u);
  EXPECT_EQ(sink.text, "from the reader");
  EXPECT_TRUE(reader->used);

  // The source is plain this time, so Copy has to go through the adaptor's ReadFrom, which finds
  // the writer's own one.
  TextReader source("into the writer");
  IoResult in = Copy(*conn, source);
  EXPECT_FALSE(in.err);
  EXPECT_EQ(writer->text, "into the writer");
  EXPECT_TRUE(writer->used);
  EXPECT_EQ(inner->reads + inner->writes, 0);
}

// With plain ends the adaptor still offers WriteTo and ReadFrom, but both fall back to an ordinary
// Copy on the reader or writer. The 12 is the length of each text.
TEST(WrapConnTest, CopyWithoutDirectTransfersStillGoesThroughReaderAndWriter) {
  auto inner = std::make_shared<CountingConn>();
  auto reader = std::make_shared<TextReader>("plain reader");
  auto writer = std::make_shared<TextWriter>();
  StreamConnPtr conn = WrapConn(inner, reader, writer);

  TextWriter sink;
  EXPECT_EQ(Copy(sink, *conn).n, 12u);
  EXPECT_EQ(sink.text, "plain reader");
  TextReader source("plain writer");
  EXPECT_EQ(Copy(*conn, source).n, 12u);
  EXPECT_EQ(writer->text, "plain writer");
  EXPECT_EQ(inner->reads + inner->writes, 0);
}

}  // namespace
}  // namespace korvel::transport
