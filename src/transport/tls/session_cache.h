#pragma once

#include <cstddef>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "transport/tls/openssl_ptr.h"

namespace korvel::tls {

// Remembers the last session of each server name, for resumption, keeping at
// most `capacity` names (the least recently used goes first). Shared by any
// number of connections.
class ClientSessionCache {
 public:
  explicit ClientSessionCache(size_t capacity = 64) : capacity_(capacity) {}

  // A new reference to the session stored for `key`, or null.
  SslSessionPtr Get(const std::string& key);
  void Put(const std::string& key, SslSessionPtr session);

 private:
  struct Entry {
    std::string key;
    SslSessionPtr session;
  };
  std::mutex mu_;
  size_t capacity_;
  std::list<Entry> entries_;  // most recently used first
  std::unordered_map<std::string, std::list<Entry>::iterator> index_;
};

}  // namespace korvel::tls
