// Device registration: a new user with a broker account, its device and their link.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "accounts/refusal.hpp"
#include "core/context.hpp"
#include "core/error.hpp"
#include "core/ulid.hpp"
#include "store/client.hpp"

namespace boost::asio {
class thread_pool;
}
namespace vask::emqx {
class Client;
}
namespace vask::store {
class Postgres;
}

namespace vask::accounts {

// The budget of one registration: every database and broker call runs within it.
inline constexpr std::chrono::seconds kRegisterLimit{15};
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
  std::atomic<std::int64_t> meanNs_;
  std::atomic<std::size_t> taken_{0};
};

// Writes the user, its device and their link in one transaction (rolled back on every exit
// that does not commit):
//   1. the device (upsertDevice with kRegistrationDevice): serialised on the device's own id, so
//      that two first registrations of one device cannot each create a device row; none →
//      created with every member; found → its osVersion, appVersion, ip, networkType, language
//      and timezone updated (os, model and screen size keep their first values);
//   2. the user (id, hash) with its link to that device; when a user with this id was inserted
//      meanwhile (constraint), the existing user is linked to the device instead
//      ("link user and device after conflict: %w" when that fails);
//   3. commit.
// `db` null: "postgres: data-access client is nil". Other errors are the store's, unchanged.
// Blocking: run on the blocking pool.
Status upsertUserDevice(store::Client* db, const Context& ctx, std::string_view uid, const std::string& hash,
                        const store::DeviceInfo& device);

// A registration as the client sends it.
struct RegistrationRequest {
  ULID id;                   // zero when absent
  store::DeviceInfo device;  // IP: the address the server sees, never the client's word
  std::string clientKey;     // the client's RSA public key (PEM or base64 DER)
};

// A registered user: its id and its broker password, encrypted for the client's key.
struct Registered {
  std::string id;
  std::string encryptedPassword;
  std::string alg;
};

class Registration {
 public:
  // `places`: registrations between their broker account and their hash at most; zero: sized
  // from the cores and the time of a hash (HashQueue).
  Registration(std::shared_ptr<const emqx::Client> broker, std::shared_ptr<store::Postgres> postgres,
               boost::asio::thread_pool& blocking, std::size_t places = 0);
  ~Registration();

  // The steps, in order; the first that fails refuses and ends the registration:
  //   1. the key: "clientPublicKey is required", "clientPublicKey is too large" (Invalid)
  //   2. "id is required"; the id's time within [now - 60 s, now + 10 s], else
  //      "invalid ulid timestamp" (Invalid)
  //   3. the device (validateDevice, Invalid)
  //   4. no user with this id: "user already exists" (Exists); "db query failed: <cause>" (Internal)
  //   5. a broker password (Internal); encrypted for the key (Invalid, the key's error)
  //   6. a place in the hashing queue: "server busy", retry after 1 s (Busy)
  //   7. the broker account: "emqx create user failed: <cause>" (Upstream)
  //   8. the hash: "hash password failed: <cause>" (Internal)
  //   9. upsertUserDevice: "db write failed: <cause>" (Internal)
  // Everything after step 3 runs within kRegisterLimit of `ctx`.
  boost::asio::awaitable<std::expected<Registered, Refusal>> Register(const Context& ctx, RegistrationRequest req);

 private:
  std::shared_ptr<const emqx::Client> broker_;
  std::shared_ptr<store::Postgres> postgres_;
  boost::asio::thread_pool& blocking_;
  // Password hashing (scrypt, ~40 ms of CPU each) runs here, one job per core, so that a burst
  // of registrations neither starves the blocking pool nor oversubscribes the cores; its places
  // are the registrations' admission control.
  std::unique_ptr<HashQueue> hashQueue_;
};

}  // namespace vask::accounts
