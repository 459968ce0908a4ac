// Device registration: "POST /v1/register" (Handler::Register) and the database write behind it.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/context.hpp"
#include "core/error.hpp"
#include "http/api/device.hpp"

namespace boost::asio {
class thread_pool;
}
namespace vask::store {
class Client;
}

namespace vask::http::api {

// How long a hash may wait for a core once its registration has its broker account: what is
// left of the 15-s budget after the broker's own 10-s limit and the database write.
inline constexpr std::chrono::seconds kHashQueueWait{4};

// Password hashing for registrations (scrypt, ~40 ms of one core each): one thread per core, at
// a lower priority, behind a bounded number of places. A registration takes a place before its
// first step that costs or leaves something behind (the broker account) and holds it until its
// hash is done, so that the queue in front of the cores never holds more than they get through
// in kHashQueueWait; a registration that finds no place is refused at once (503) instead of
// timing out after its broker account exists. A place is not a thread: a registration waiting
// for the broker holds no hashing thread.
class HashQueue {
 public:
  // `places` zero: sized by capacity() from the threads and the time of a hash.
  explicit HashQueue(unsigned threads, std::size_t places = 0);
  ~HashQueue();  // lets the hashes in progress finish, then joins the threads
  HashQueue(const HashQueue&) = delete;
  HashQueue& operator=(const HashQueue&) = delete;

  // A taken place; given back when destroyed (or when its hash is done).
  class Place {
   public:
    Place(Place&& o) noexcept : q_(std::exchange(o.q_, nullptr)) {}
    Place& operator=(Place&& o) noexcept;
    ~Place();

   private:
    friend class HashQueue;
    explicit Place(HashQueue* q) : q_(q) {}
    HashQueue* q_;
  };

  // A place, or none when every place is taken.
  std::optional<Place> reserve();

  // Hashes `password` (crypto::hashPassword) on a hashing thread and gives `place` back when
  // done (the caller keeps the object alive until then). A registration whose context ended while
  // it waited does no hashing: ctx.err().
  boost::asio::awaitable<Result<std::string>> hash(Place&& place, Context ctx, std::string password);

  // The places now: the fixed number, or threads × kHashQueueWait ÷ the mean time of the recent
  // hashes (100 ms until one has been measured), and never fewer than the threads.
  std::size_t capacity() const;
  std::size_t taken() const { return taken_.load(std::memory_order_relaxed); }

 private:
  void giveBack();

  std::unique_ptr<boost::asio::thread_pool> pool_;
  const unsigned threads_;
  const std::size_t fixed_;
  std::atomic<std::size_t> taken_{0};
  std::atomic<std::int64_t> meanNs_;
};

// Writes the user, its device and their link in one transaction (rolled back on every exit
// that does not commit):
//   1. serialise on the device's own id (a transaction-scoped advisory lock), so that two
//      first registrations of one device cannot each create a device row;
//   2. the device with this deviceId: none → created with every member; found → its
//      osVersion, appVersion, ip, networkType, language and timezone updated (os, model and
//      screen size keep their first values);
//   3. the user (id, hash) with its link to that device; when a user with this id was inserted
//      meanwhile (constraint), the existing user is linked to the device instead
//      ("link user and device after conflict: %w" when that fails);
//   4. commit.
// `db` null: "postgres: data-access client is nil". Other errors are the store's, unchanged.
// Blocking: run on the blocking pool.
Status upsertUserDevice(store::Client* db, const Context& ctx, std::string_view uid, const std::string& hash,
                        const DeviceDescription& device);

}  // namespace vask::http::api
