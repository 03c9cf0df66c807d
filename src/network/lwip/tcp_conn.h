#pragma once

#include <array>
#include <memory>

#include "transport/interfaces.h"

struct tcp_pcb;

namespace korvel::network::lwip {

class TcpConnState;

// The stack side of one accepted TCP connection, as a StreamConn for the relay.
//
// Read returns the application's bytes in order and the end of the stream after
// its FIN; the receive window reopens only as Read consumes data, so a slow
// reader slows the application instead of filling memory. Write queues towards
// the application and blocks while lwIP's send buffer is full. CloseWrite sends
// a FIN; CloseRead stops delivery (what the application sends later is
// dropped, and the connection is reset at the end if anything was dropped).
// Once our FIN is out and the application's has arrived, the lwIP connection is
// closed. Dropping the last reference closes our side too. Deadlines are
// accepted and ignored.
//
// A registered push sink receives small amounts of data on the thread that
// brought them into the stack, while the reader waits: see PushSource. Pushes
// are arranged only while a Pushes collects them, and run when it goes. After
// a push that left work for the reader, Read returns nothing (n == 0, no
// error) once.
class StackTcpConn final : public transport::StreamConn,
                           public GatherWriter,
                           public ArrivedScatterReader,
                           public PushSource {
 public:
  // The pushes arranged by one input into the stack. Declared before the stack
  // lock is taken, so that they run after it is let go of.
  class Pushes {
   public:
    Pushes() = default;
    Pushes(const Pushes&) = delete;
    Pushes& operator=(const Pushes&) = delete;
    ~Pushes();

    // Collects while it lives; stack lock held.
    class Collect {
     public:
      explicit Collect(Pushes& into);
      ~Collect();
      Collect(const Collect&) = delete;
      Collect& operator=(const Collect&) = delete;
    };

   private:
    friend class TcpConnState;
    bool add(std::shared_ptr<TcpConnState> state);
    // An input packet carries data for one connection.
    std::array<std::shared_ptr<TcpConnState>, 2> states_;
    size_t count_ = 0;
  };

  // Takes over a connection lwIP has just accepted. Stack lock held.
  static std::shared_ptr<StackTcpConn> Accept(struct tcp_pcb* pcb);
  // Resets every connection still attached to lwIP. Stack lock held.
  static void AbortAll();
  // Queues on lwIP what writers staged while another thread held the stack
  // lock (see WriteGather): the stack lock's posted work. Stack lock held.
  static void QueueStagedWrites();

  explicit StackTcpConn(std::shared_ptr<TcpConnState> state) : state_(std::move(state)) {}
  ~StackTcpConn() override;

  IoResult Read(Bytes buf) override;
  // What has arrived, without waiting: also not for the stack lock, since a
  // reader that finds it taken gets the data with its next Read.
  IoResult ReadArrivedScatter(std::span<const Bytes> bufs) override;
  IoResult Write(ConstBytes buf) override;
  // The pieces go out as one write: one hold of the stack lock, and PSH only
  // on the last segment, so a burst leaves as one run of full segments. When
  // another thread holds the lock and lwIP's send buffer has room, the pieces
  // are staged for that thread to queue instead, and the call returns at once.
  IoResult WriteGather(std::span<const ConstBytes> pieces) override;
  void SetPushSink(PushSink* sink) override;
  Error Close() override;
  Error CloseRead() override;
  Error CloseWrite() override;
  transport::NetAddress LocalAddr() const override;
  transport::NetAddress RemoteAddr() const override;
  Error SetDeadline(TimePoint) override { return Error(); }
  Error SetReadDeadline(TimePoint) override { return Error(); }
  Error SetWriteDeadline(TimePoint) override { return Error(); }

  // Resets the connection: the application sees an RST.
  void Abort();

 private:
  std::shared_ptr<TcpConnState> state_;
};

}  // namespace korvel::network::lwip
