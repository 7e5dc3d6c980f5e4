#pragma once
// A bounded count of the requests of one kind in progress. The server's
// workers are few and each request holds one until it is answered: the
// image requests, which may wait for memory, take a slot first and are
// answered at once when none is left, so that however many of them come,
// the light routes (/api/status, the session's steps) still find workers.
//
//   auto slot = api.image_requests->try_take();
//   if (!slot) return error_reply(res, ErrorKind::unavailable, "...");   // at once
//   ... decode ...                                                        // slot let go at the end
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "backend/imaging/decode_control.h"
#include "backend/server/request_peer.h"

namespace vorpix {

/// The answer (503) of an image request that finds every slot taken.
inline constexpr std::string_view kImageRequestsBusyText = "正在处理的图片请求过多，请稍后再试";

/// How long an image request may wait for memory before it is answered as
/// busy: sixteen decodes of the largest photos one after the other.
inline constexpr std::chrono::seconds kImageRequestWait{60};

/// The control of an image request's decode: its wait for memory (and a
/// decode outside this process) ends at the request's deadline, or as soon
/// as the page that asked has closed its connection (it went to another
/// view, or was closed), since nobody reads the answer then.
inline DecodeControl image_request_control(const httplib::Request& req) {
  auto peer = std::make_shared<const RequestPeer>(req);
  return DecodeControl{.cancelled = [peer] { return peer->gone(); },
                       .deadline = DecodeControl::Clock::now() + kImageRequestWait};
}

class RequestSlots {
 public:
  explicit RequestSlots(unsigned count) : free_(static_cast<int>(count)) {}
  RequestSlots(const RequestSlots&) = delete;
  RequestSlots& operator=(const RequestSlots&) = delete;

  /// One slot, given back when it goes.
  class Slot {
   public:
    Slot(Slot&& o) noexcept : slots_(std::exchange(o.slots_, nullptr)) {}
    Slot& operator=(Slot&&) = delete;
    ~Slot() {
      if (slots_ != nullptr) slots_->free_.fetch_add(1);
    }

   private:
    friend class RequestSlots;
    explicit Slot(RequestSlots* slots) : slots_(slots) {}
    RequestSlots* slots_;
  };

  /// A slot when one is free; none, at once, when every one is taken.
  std::optional<Slot> try_take() {
    int free = free_.load();
    while (free > 0) {
      if (free_.compare_exchange_weak(free, free - 1)) return Slot(this);
    }
    return std::nullopt;
  }

 private:
  std::atomic<int> free_;
};

}  // namespace vorpix
