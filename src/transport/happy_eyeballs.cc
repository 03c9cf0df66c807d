#include "transport/happy_eyeballs.h"

#include <atomic>
#include <deque>
#include <optional>
#include <string>

#include "base/hostport.h"
#include "base/task.h"
#include "base/timer.h"
#include "transport/direct.h"

namespace korvel::transport {
namespace {

std::function<void()> startTimer(Duration delay, std::function<void()> fire) {
  Timer timer = AfterFunc(delay, std::move(fire));
  return [timer] { timer.Stop(); };
}

std::shared_ptr<Event> firedEvent() {
  auto ev = std::make_shared<Event>();
  ev->Fire();
  return ev;
}

// The coordinating loop of one DialStream for a host name. It runs on the
// caller's task; each attempt runs on a task of its own and hands its result
// over through `results_`, watching the dial context so that it never waits for
// a loop that has returned.
class DialRace {
 public:
  DialRace(StreamDialerPtr dialer, StartDelayFunc start_delay, Context dial_ctx, std::string port)
      : dialer_(std::move(dialer)),
        start_delay_(std::move(start_delay)),
        dial_ctx_(std::move(dial_ctx)),
        port_(std::move(port)) {}

  ~DialRace() {
    if (stop_resolution_delay_) stop_resolution_delay_();
  }

  Result<StreamConnPtr> Run(HappyEyeballsResolutionQueue& resolutions) {
    size_t pending = 1;  // the open resolution queue
    bool resolving = true;
    while (pending > 0) {
      std::optional<Result<StreamConnPtr>> outcome;
      Select sel;
      sel.OnDone(dial_ctx_, [&] { outcome.emplace(dial_ctx_.Err()); });
      sel.OnReceive<DialResult>(*results_, [&](DialResult result) {
        if (result.Err) {
          dial_err_ = Error::Join(dial_err_, result.Err);
          --pending;
        } else {
          outcome.emplace(std::move(result.Conn));
        }
      });
      if (Event* ready = readyToDial(resolving)) sel.OnEvent(*ready, [&] { startNextAttempt(); });
      if (resolving) {
        sel.OnReceive<HappyEyeballsResolution>(
            resolutions, [&](std::optional<HappyEyeballsResolution> item) {
              if (!item) {
                resolving = false;
                --pending;
              } else if (item->Err) {
                lookup_err_ = Error::Join(lookup_err_, item->Err);
              } else {
                for (const IpAddress& ip : item->IPs) (ip.IsV6() ? v6_ : v4_).push_back(ip);
                pending += item->IPs.size();
              }
            });
      }
      sel.Wait();
      if (outcome) return std::move(*outcome);
    }
    if (dial_err_) return dial_err_;
    if (lookup_err_) return lookup_err_;
    return Error::New("address lookup returned no IPs");
  }

 private:
  // The signal that lets the next attempt start, or null when no address waits.
  Event* readyToDial(bool resolving) {
    if (v6_.empty() && v4_.empty()) return nullptr;
    if (attempted_ || !v6_.empty() || !resolving) return attempt_delay_.get();
    // Only IPv4 so far and the lookup still running: give IPv6 a moment.
    if (!resolution_delay_) {
      resolution_delay_ = std::make_shared<Event>();
      stop_resolution_delay_ = start_delay_(HappyEyeballsStreamDialer::kResolutionDelay,
                                            [ev = resolution_delay_] { ev->Fire(); });
    }
    return resolution_delay_.get();
  }

  void startNextAttempt() {
    const bool take_v4 = v6_.empty() || (last_was_v6_ && !v4_.empty());
    std::deque<IpAddress>& from = take_v4 ? v4_ : v6_;
    IpAddress ip = from.front();
    from.pop_front();
    attempted_ = true;
    last_was_v6_ = ip.IsV6();

    // Fires after the attempt delay, or as soon as this attempt ends.
    auto ended = std::make_shared<Event>();
    auto stop_delay = start_delay_(HappyEyeballsStreamDialer::kConnectionAttemptDelay,
                                   [ended] { ended->Fire(); });
    attempt_delay_ = ended;

    Go([dialer = dialer_, ctx = dial_ctx_, results = results_,
        target = JoinHostPort(ip.String(), port_), ended, stop_delay] {
      auto conn = dialer->DialStream(ctx, target);
      DialResult result;
      if (conn) {
        result.Conn = std::move(*conn);
      } else {
        result.Err = conn.error();
      }
      StreamConnPtr got = result.Conn;
      // Fails only once the dial is over; then nobody takes the connection.
      if (results->Send(ctx, std::move(result)) && got) (void)got->Close();
      ended->Fire();
      stop_delay();
    });
  }

  const StreamDialerPtr dialer_;
  const StartDelayFunc start_delay_;
  const Context dial_ctx_;
  const std::string port_;
  const std::shared_ptr<Rendezvous<DialResult>> results_ =
      std::make_shared<Rendezvous<DialResult>>();

  std::deque<IpAddress> v6_, v4_;  // addresses not tried yet
  bool attempted_ = false;
  bool last_was_v6_ = false;
  Error lookup_err_, dial_err_;
  std::shared_ptr<Event> attempt_delay_ = firedEvent();
  std::shared_ptr<Event> resolution_delay_;
  std::function<void()> stop_resolution_delay_;
};

}  // namespace

Result<StreamConnPtr> HappyEyeballsStreamDialer::DialStream(const Context& ctx,
                                                            std::string_view address) {
  auto hp = SplitHostPort(address);
  if (!hp) return Error::Wrap("failed to parse address", hp.error());
  StreamDialerPtr dialer = Dialer ? Dialer : std::make_shared<TCPDialer>();
  if (IpAddress::Parse(hp->host)) return dialer->DialStream(ctx, address);
  if (!Resolve) Panic("HappyEyeballsStreamDialer needs Resolve to dial a host name");

  // Cancelled when `cancel` goes out of scope, on every way out: that stops the
  // lookups and the attempts still running.
  auto [dial_ctx, cancel] = WithCancel(ctx);
  std::shared_ptr<HappyEyeballsResolutionQueue> resolutions = Resolve(dial_ctx, hp->host);
  DialRace race(std::move(dialer), StartDelay ? StartDelay : startTimer, dial_ctx,
                std::move(hp->port));
  return race.Run(*resolutions);
}

HappyEyeballsResolveFunc NewParallelHappyEyeballsResolveFunc(std::vector<LookupIPFunc> lookups) {
  auto shared = std::make_shared<const std::vector<LookupIPFunc>>(std::move(lookups));
  return [shared](const Context& ctx, std::string_view host) {
    // Room for every answer, so no lookup ever waits to deliver.
    auto queue = std::make_shared<HappyEyeballsResolutionQueue>(shared->size());
    if (shared->empty()) {
      queue->Close();
      return queue;
    }
    auto remaining = std::make_shared<std::atomic<size_t>>(shared->size());
    for (const LookupIPFunc& lookup : *shared) {
      Go([lookup, ctx, host = std::string(host), queue, remaining] {
        auto ips = lookup(ctx, host);
        HappyEyeballsResolution item;
        if (ips) {
          item.IPs = std::move(*ips);
        } else {
          item.Err = ips.error();
        }
        (void)queue->TryPush(std::move(item));
        if (remaining->fetch_sub(1) == 1) queue->Close();
      });
    }
    return queue;
  };
}

}  // namespace korvel::transport
